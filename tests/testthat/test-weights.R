# Case weights: replicated rows, zero weights, scaling, the optimum, and the
# checks of bad weights.

d <- sim_precision(240, 51)
d$w <- rep(c(1, 2, 3, 1, 2), length.out = nrow(d))
rep_rows <- rep(seq_len(nrow(d)), d$w)
X <- model.matrix(~ x + g, d)
Z <- model.matrix(~ z, d)

test_that("integer weights give the fit of the replicated rows", {
  cases <- list(list(Y ~ x + g | z, "precision model"), list(Y ~ x + g, "common precision"))
  for (cs in cases) {
    # iterated to the limit of the arithmetic on both sides (tol = 0)
    wfit <- suppressWarnings(zadr(cs[[1]], data = d, weights = w, tol = 0, maxiters = 40L))
    rfit <- suppressWarnings(zadr(cs[[1]], data = d[rep_rows, ], tol = 0, maxiters = 400L))
    expect_equal(coef(wfit), coef(rfit), tolerance = 1e-8, label = cs[[2]])
    expect_equal(wfit$loglik, rfit$loglik, tolerance = 1e-10, label = cs[[2]])
    expect_equal(vcov(wfit), vcov(rfit), tolerance = 1e-7, label = cs[[2]])
    expect_identical(attr(logLik(wfit), "df"), attr(logLik(rfit), "df"))
    expect_identical(wfit$weights, d$w)
    # at the default tolerances, the same fit well within the standard errors
    wdef <- zadr(cs[[1]], data = d, weights = w)
    rdef <- zadr(cs[[1]], data = d[rep_rows, ])
    expect_lt(max(abs(coef(wdef) - coef(rdef)) / sqrt(diag(vcov(rdef)))), 1e-3)
  }
  # zadr.fit() takes the weights as a vector
  wfit <- zadr(Y ~ x + g | z, data = d, weights = w)
  expect_equal(coef(zadr.fit(d$Y, X, z = Z, weights = d$w)), coef(wfit))
})

test_that("a weighted fit cannot be improved by optim", {
  set.seed(52)
  w <- d$w / 2 + runif(nrow(d))
  dw <- d
  dw$cw <- w
  cases <- list(list(Y ~ x + g | z, TRUE), list(Y ~ x + g, FALSE))
  for (cs in cases) {
    fit <- zadr(cs[[1]], data = dw, weights = cw, zero = NULL)
    ll <- if (cs[[2]]) {
      function(th) indep_loglik(d$Y, X, matrix(th[1:6], 3), th[7:8], Z, w = w)
    } else {
      function(th) indep_loglik(d$Y, X, matrix(th[1:6], 3), phi = th[7], w = w)
    }
    expect_equal(ll(unname(coef(fit))), fit$loglik, tolerance = 1e-10)
    opt <- optim(coef(fit), ll, method = "BFGS",
                 control = list(fnscale = -1, reltol = 1e-14, maxit = 1000))
    expect_lt(opt$value - fit$loglik, 1e-6)
  }
})

test_that("rows of weight zero take no part", {
  w0 <- replace(d$w, c(2, 7, 30), 0)
  fit <- zadr(Y ~ x + g | z, data = d, weights = w0)
  drop <- zadr(Y ~ x + g | z, data = d[-c(2, 7, 30), ], weights = w)
  expect_equal(coef(fit), coef(drop), tolerance = 1e-10)
  expect_equal(fit$loglik, drop$loglik, tolerance = 1e-10)
  expect_equal(vcov(fit), vcov(drop), tolerance = 1e-10)
  # as for lm() and glm(), nobs() counts the rows of positive weight
  expect_identical(nobs(fit), nrow(d) - 3L)
  expect_identical(nobs(zadr(Y ~ x, data = d, weights = w0)), nrow(d) - 3L)
  # they still have fitted values, precisions and residuals
  expect_identical(dim(fitted(fit)), c(nrow(d), 3L))
  expect_equal(predict(fit, type = "precision")[2],
               exp(sum(Z[2, ] * coef(fit, "precision"))), ignore_attr = TRUE)
  expect_false(anyNA(residuals(fit)))

  # nor in the identifiability checks: a component positive only in rows of
  # weight zero is refused
  dz <- d
  only <- c(5, 6)
  dz$Y[, 3] <- 0
  dz$Y[only, 3] <- 0.2
  dz$Y <- dz$Y / rowSums(dz$Y)
  wz <- replace(d$w, only, 0)
  expect_error(zadr(Y ~ x, data = dz, weights = wz),
               "component 'c3' of 'Y' is zero in every row of positive weight, so its mean")
  # the reference likewise
  expect_error(zadr(Y ~ x, data = dz, weights = wz, base = 3),
               "the reference of the log-ratios, is zero in every row of positive weight")
  expect_s3_class(zadr(Y ~ x, data = dz, weights = w), "zadr")
  # a design that is rank deficient among the rows of positive weight
  expect_error(zadr(Y ~ x + g, data = d, weights = ifelse(d$g == "b", 0, 1)),
               "the mean design \\(the model matrix\\) is rank deficient among the rows of positive weight.*gb")
  expect_error(zadr.fit(d$Y, X[, 1:2], z = cbind(1, d$g == "b"),
                        weights = ifelse(d$g == "b", 0, 1)),
               "the precision design 'z' is rank deficient among the rows of positive weight.*z2")
  # the zero-pattern design: the term is named
  expect_error(zadr(Y ~ x, data = d, weights = ifelse(d$g == "b", 0, 1), zero = ~ x + g),
               paste0("zadr(): the zero-pattern model matrix 'zero' is rank deficient among the ",
                      "rows of positive weight (rank 2 of 3 columns), so its coefficient is not ",
                      "identifiable; aliased term: gb"), fixed = TRUE)
  # positive weights where the precision design has full rank, but not over
  # the rows that inform it
  dl <- d
  dl$Y[dl$g == "b", ] <- matrix(c(1, 0, 0), sum(dl$g == "b"), 3, byrow = TRUE)
  expect_error(zadr(Y ~ x | g, data = dl, weights = replace(w, 1, 0)),
               "leave the precision design \\(the precision model matrix\\) rank deficient")
})

test_that("scaling the weights scales the log-likelihood, not the estimates", {
  a <- zadr(Y ~ x + g | z, data = d, weights = w, tol = 1e-10)
  b <- zadr(Y ~ x + g | z, data = transform(d, w = 10 * w), weights = w, tol = 1e-9)
  expect_equal(coef(b), coef(a), tolerance = 1e-7)
  expect_equal(b$loglik, 10 * a$loglik, tolerance = 1e-10)
  expect_equal(vcov(b), vcov(a) / 10, tolerance = 1e-6)
  # at the default tolerance, which scales with the sum of the weights, the
  # iteration does not depend on their scale at all
  for (k in c(1e-6, 1e4)) {
    dk <- d
    dk$w <- k * d$w
    fk <- zadr(Y ~ x + g | z, data = dk, weights = w)
    f1 <- zadr(Y ~ x + g | z, data = d, weights = w)
    expect_identical(fk$iters, f1$iters)
    expect_equal(coef(fk), coef(f1), tolerance = 1e-10)
  }
  # unit weights: the unweighted fit, by the native routine
  one <- zadr(Y ~ x + g, data = d, weights = rep(1, nrow(d)))
  plain <- zadr(Y ~ x + g, data = d)
  expect_identical(coef(one), coef(plain))
  expect_identical(one$iters, plain$iters)
})

test_that("weights are found in data, then in the formula's environment", {
  fit <- zadr(Y ~ x | z, data = d, weights = w)
  ww <- d$w
  expect_equal(coef(zadr(Y ~ x | z, data = d, weights = ww)), coef(fit))
  expect_equal(coef(zadr(Y ~ x | z, data = d, weights = d$w)), coef(fit))
  expect_equal(coef(zadr(Y ~ x | z, data = d, weights = w * 1)), coef(fit))
  # with subset, the weights of the selected rows
  sub <- zadr(Y ~ x | z, data = d, weights = w, subset = x > -1)
  expect_equal(coef(sub), coef(zadr(Y ~ x | z, data = d[d$x > -1, ], weights = w)))
  expect_identical(sub$weights, d$w[d$x > -1])
  # a row dropped for a missing covariate takes its weight with it
  dm <- d
  dm$x[3] <- NA
  om <- zadr(Y ~ x | z, data = dm, weights = w)
  expect_equal(coef(om), coef(zadr(Y ~ x | z, data = d[-3, ], weights = w)))
  expect_identical(om$weights, d$w[-3])
  # update() keeps them; anova() wants the same weights
  up <- update(fit, . ~ . | 1)
  expect_identical(up$weights, fit$weights)
  expect_s3_class(anova(up, fit), "anova")
  expect_error(anova(zadr(Y ~ x | 1, data = d), fit), "different case weights")
  expect_output(print(summary(fit)), "observations \\(with case weights\\)")
})

test_that("bad weights stop with an error naming the argument and the rows", {
  dn <- d
  dn$w[c(4, 9)] <- NA
  cases <- list(
    list(quote(zadr(Y ~ x, data = d, weights = -w)), "'weights' must be non-negative; negative in rows 1, 2, 3, 4, 5 and 235 more"),
    list(quote(zadr(Y ~ x, data = d, weights = replace(w, 7, -1))), "'weights' must be non-negative; negative in row 7$"),
    list(quote(zadr(Y ~ x, data = dn, weights = w)), "'weights' has missing values in rows 4, 9"),
    list(quote(zadr(Y ~ x, data = dn, weights = w, na.action = na.exclude)), "'weights' has missing values in rows 4, 9"),
    list(quote(zadr(Y ~ x, data = d, weights = replace(w, 3, Inf))), "'weights' has infinite values in row 3"),
    list(quote(zadr(Y ~ x, data = d, weights = w[-1])), "'weights' must have one value per row"),
    list(quote(zadr(Y ~ x, data = d, weights = 0 * w)), "'weights' are all zero"),
    list(quote(zadr(Y ~ x, data = d, weights = as.character(w))), "'weights' must be a numeric vector"),
    list(quote(zadr.fit(d$Y, X, weights = d$w[-1])), "'weights' has 239 values but there are 240 rows"),
    list(quote(zadr.fit(d$Y, X, weights = replace(d$w, 5, NaN))), "'weights' has missing values in row 5$"),
    list(quote(zadr.fit(d$Y, X, weights = factor(d$w))), "'weights' must be a numeric vector"),
    list(quote(zadr.fit(d$Y, X, weights = cbind(d$w, d$w))), "'weights' must be a numeric vector"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  # weights so large that the arithmetic overflows are named, not the covariates
  expect_error(zadr(Y ~ x, data = d, weights = replace(w, 3, 1e300)),
               "case weights this large \\(the largest is 1e\\+300\\) overflow .* rescale 'weights'")
  expect_error(zadr.fit(d$Y, X * 1e200, weights = d$w), "covariates this large overflow")
  # row names of the data name the rows
  dr <- dn
  rownames(dr) <- paste0("s", seq_len(nrow(dr)))
  expect_error(zadr(Y ~ x, data = dr, weights = w), "rows s4, s9")
  # subset rows with missing weights that are not selected do not matter
  expect_s3_class(zadr(Y ~ x, data = dn, weights = w, subset = -c(4, 9)), "zadr")
})
