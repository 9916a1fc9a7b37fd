# The precision model (Y ~ x | z, log link) and the R engine: agreement with
# the native routine, with the Dirichlet and beta regression packages, with a
# log-likelihood written afresh, and the methods on the new models.

d <- sim_precision(300, 41)
Xd <- model.matrix(~ x, d)
Zd <- model.matrix(~ z + g, d)
# (zero = NULL: the zero patterns taken as given, so that the log-likelihoods
# below are those of the Dirichlet part)
pfit <- zadr(Y ~ x | z + g, data = d, zero = NULL)

test_that("the R engine reaches the native routine's fit on a common precision", {
  cases <- list(
    list(d = sim_precision(300, 42, D = 4L), form = ~ x + g),
    list(d = sim_precision(250, 43, D = 3L, zeros = FALSE), form = ~ x),
    list(d = sim_precision(200, 44, D = 2L, zeros = FALSE), form = ~ x + z + g))
  for (cs in cases) {
    X <- model.matrix(cs$form, cs$d)
    n <- nrow(X)
    # both iterated to the limit of the arithmetic (tol = 0: the stopping
    # test is never met, hence the warnings)
    nat <- suppressWarnings(zadr.fit(cs$d$Y, X, tol = 0, maxiters = 400L, zero = NULL))
    eng <- Pelvarin:::zadr_engine_fit(cs$d$Y, X, tol = 0, maxiters = 40L)
    expect_equal(eng$be, unname(nat$coefficients), tolerance = 1e-8)
    expect_equal(eng$phi, nat$phi, tolerance = 1e-8)
    expect_equal(eng$loglik_final, nat$loglik, tolerance = 1e-10)
    # and at the default tolerances the fits differ by far less than the SEs
    se <- sqrt(diag(vcov(nat)))
    def <- Pelvarin:::zadr_engine_fit(cs$d$Y, X, tol = 1e-10 * n)
    expect_lt(max(abs(c(def$be, def$phi) - coef(nat)) / se), 1e-3)
  }
})

test_that("the log-likelihood is maximised: optim cannot improve a precision-model fit", {
  ll <- function(th) indep_loglik(d$Y, Xd, matrix(th[1:4], 2), th[5:7], Zd)
  start <- coef(pfit)
  expect_equal(ll(start), pfit$loglik, tolerance = 1e-10)
  expect_equal(as.numeric(logLik(pfit)), pfit$loglik)
  opt <- optim(start, ll, method = "BFGS",
               control = list(fnscale = -1, reltol = 1e-14, maxit = 1000))
  expect_lt(opt$value - pfit$loglik, 1e-6)
  # the independent log-likelihood and the fit agree away from the optimum too
  th <- start + seq(-0.1, 0.2, length.out = 7)
  expect_equal(Pelvarin:::fit_pass(pfit, "rows", th)$loglik, ll(th), tolerance = 1e-12)
})

test_that("the score is the gradient of the log-likelihood, for both precision links", {
  h <- 1e-5
  numgrad <- function(f, th) vapply(seq_along(th), function(i) {
    e <- replace(numeric(length(th)), i, h)
    (f(th + e) - f(th - e)) / (2 * h)
  }, 0)
  w <- rep(c(0.5, 2, 1), length.out = nrow(d))
  th <- coef(pfit) + c(0.05, -0.1, 0.08, 0.02, -0.2, 0.1, 0.3)
  blk <- Pelvarin:::data_block(d$Y, Xd, Zd, w)
  ll <- function(t) indep_loglik(d$Y, Xd, matrix(t[1:4], 2), t[5:7], Zd, w = w)
  expect_equal(Pelvarin:::block_pass(th, blk, "log")$score, numgrad(ll, th), tolerance = 1e-6)
  # a common precision on its natural scale
  th1 <- c(th[1:4], 9)
  blk1 <- Pelvarin:::data_block(d$Y, Xd, NULL, w)
  ll1 <- function(t) indep_loglik(d$Y, Xd, matrix(t[1:4], 2), phi = t[5], w = w)
  expect_equal(Pelvarin:::block_pass(th1, blk1, "identity")$score, numgrad(ll1, th1),
               tolerance = 1e-6)
})

test_that("the expected information is the covariance of the score, cross terms included", {
  # scores of data sets drawn from the model at fixed parameters and designs
  n <- 40
  set.seed(45)
  x <- rnorm(n)
  z <- runif(n)
  X <- cbind(1, x)
  Z <- cbind(1, z)
  be <- cbind(c(0.2, 0.5), c(-0.3, 0.4))
  gam <- c(1.5, 1)
  eta <- cbind(0, X %*% be)
  mu <- exp(eta) / rowSums(exp(eta))
  th <- c(be, gam)
  pats <- rbind(c(1, 1, 1), c(1, 1, 0), c(0, 1, 1))
  info <- NULL
  scores <- replicate(3000, {
    y <- rzad(n, mu, exp(drop(Z %*% gam)), pats, c(0.6, 0.2, 0.2))
    pass <- Pelvarin:::block_pass(th, Pelvarin:::data_block(y, X, Z), "log")
    # the information depends on the zero patterns only through which entries
    # are positive: average it over the draws as well
    info <<- if (is.null(info)) pass$info else info + pass$info
    pass$score
  })
  info <- info / 3000
  S <- cov(t(scores))
  expect_lt(max(abs(rowMeans(scores)) / sqrt(diag(info) / 3000)), 4.5)
  # relative to the scale of each pair of parameters
  scale <- sqrt(outer(diag(info), diag(info)))
  expect_lt(max(abs(S - info) / scale), 0.1)
})

test_that("zadr() matches the Dirichlet regression package's alternative model", {
  skip_if_not_installed("DirichletReg")
  dd <- sim_precision(300, 46, D = 4L, zeros = FALSE)
  dd$DY <- suppressWarnings(DirichletReg::DR_data(dd$Y, trafo = FALSE))
  ctl <- list(tol1 = 1e-12, tol2 = 1e-14, iterlim = 5000L)
  cases <- list(list(DY ~ x | z, Y ~ x | z), list(DY ~ x | z + g, Y ~ x | z + g),
                list(DY ~ x + g | 1, Y ~ x + g | 1))
  for (cs in cases) {
    dr <- eval(bquote(DirichletReg::DirichReg(.(cs[[1]]), data = dd, model = "alternative",
                                              control = ctl)))
    ours <- zadr(cs[[2]], data = dd, tol = 1e-12)
    expect_equal(ours$loglik, dr$logLik, tolerance = 1e-6 / abs(dr$logLik))
    expect_lt(abs(ours$loglik - dr$logLik), 1e-6)
    expect_equal(unname(coef(ours)), unname(unlist(coef(dr))), tolerance = 1e-4)
  }
})

test_that("two components give the beta regression package's fit and standard errors", {
  skip_if_not_installed("betareg")
  bd <- sim_precision(250, 47, D = 2L, zeros = FALSE)
  bd$y2 <- bd$Y[, 2]
  bd$w <- rep(1:3, length.out = nrow(bd))
  ctl <- betareg::betareg.control(fstol = 1e-13)
  cases <- list(list(y2 ~ x | z, Y ~ x | z, NULL), list(y2 ~ x | z + g, Y ~ x | z + g, NULL),
                list(y2 ~ x + g | 1, Y ~ x + g | 1, NULL), list(y2 ~ x + z, Y ~ x + z, NULL),
                list(y2 ~ x | z, Y ~ x | z, "w"), list(y2 ~ x, Y ~ x, "w"))
  for (cs in cases) {
    wt <- if (is.null(cs[[3]])) NULL else bd[[cs[[3]]]]
    b <- betareg::betareg(cs[[1]], data = bd, weights = wt, control = ctl)
    ours <- zadr(cs[[2]], data = bd, weights = wt, tol = 1e-13)
    # betareg's default vcov: the inverse of the expected information
    expect_identical(b$type, "ML")
    expect_false(b$control$hessian)
    np <- length(coef(b, "precision"))
    expect_identical(names(coef(ours, "precision")), tail(names(coef(b)), np))
    expect_equal(unname(coef(ours)), unname(coef(b)), tolerance = 1e-5)
    expect_equal(unname(sqrt(diag(vcov(ours)))), unname(sqrt(diag(vcov(b)))),
                 tolerance = 1e-5)
    expect_equal(as.numeric(logLik(ours)), as.numeric(logLik(b)), tolerance = 1e-8)
    expect_identical(attr(logLik(ours), "df"), attr(logLik(b), "df"))
    expect_identical(nobs(ours), nobs(b))
  }
})

test_that("Y ~ x | z is a precision model, never a logical covariate", {
  db <- d
  db$b <- as.numeric(db$g == "b")
  fit <- zadr(Y ~ x | b, data = db)
  expect_identical(rownames(fit$coefficients), c("(Intercept)", "x"))
  expect_identical(names(coef(fit, model = "precision")), c("(phi)_(Intercept)", "(phi)_b"))
  raw <- zadr.fit(db$Y, Xd, z = cbind("(Intercept)" = 1, b = db$b))
  expect_equal(coef(fit), coef(raw))
  expect_equal(fit$loglik, raw$loglik)
  # the precision of each group is free: the same as fitting each group's phi
  expect_equal(unname(coef(fit, "precision")),
               unname(coef(zadr(Y ~ x | g, data = db), "precision")))
  # the two-part formula, not the terms, is what formula() returns
  expect_equal(formula(fit), Y ~ x | b, ignore_attr = TRUE)
})

test_that("Y ~ x | 1 is the common precision on the log scale", {
  # both iterated to the limit of the arithmetic (tol = 0: the stopping test
  # is never met, hence the warnings)
  common <- suppressWarnings(zadr(Y ~ x, data = d, tol = 0, maxiters = 400L))
  logged <- suppressWarnings(zadr(Y ~ x | 1, data = d, tol = 0, maxiters = 40L))
  expect_equal(logged$loglik, common$loglik, tolerance = 1e-10)
  expect_equal(coef(logged, "mean"), coef(common, "mean"), tolerance = 1e-8)
  expect_equal(unname(exp(coef(logged, "precision"))), common$phi, tolerance = 1e-8)
  expect_equal(logged$phi, rep(common$phi, nrow(d)), tolerance = 1e-8)
  # the expected information transforms exactly: var(log phi) = var(phi) / phi^2
  expect_equal(vcov(logged, "mean"), vcov(common, "mean"), tolerance = 1e-6)
  expect_equal(unname(vcov(logged, "precision")),
               unname(vcov(common, "precision")) / common$phi^2, tolerance = 1e-6)
  expect_identical(attr(logLik(logged), "df"), attr(logLik(common), "df"))
})

test_that("zadr.fit() with z is zadr() with the precision model matrix", {
  raw <- zadr.fit(d$Y, Xd, z = Zd)
  expect_equal(coef(raw), coef(pfit))
  expect_equal(vcov(raw), vcov(pfit))
  expect_identical(raw$precision$z, Zd)
  expect_identical(names(coef(raw, "precision")), paste0("(phi)_", colnames(Zd)))
  # without column names the precision columns are named z1, z2, ...
  expect_identical(names(coef(zadr.fit(d$Y, Xd, z = unname(Zd)), "precision")),
                   paste0("(phi)_z", 1:3))
  expect_equal(raw$phi, exp(drop(Zd %*% coef(raw, "precision"))), ignore_attr = TRUE)
  expect_identical(Pelvarin:::row_precision(raw), raw$phi)
  expect_identical(Pelvarin:::row_precision(zadr.fit(d$Y, Xd)),
                   rep(zadr.fit(d$Y, Xd)$phi, nrow(d)))
})

test_that("coef, vcov, logLik, confint and summary cover the precision parameters", {
  k <- 4L
  est <- coef(pfit)
  expect_identical(names(est), c("c2:(Intercept)", "c2:x", "c3:(Intercept)", "c3:x",
                                 "(phi)_(Intercept)", "(phi)_z", "(phi)_gb"))
  expect_identical(coef(pfit, model = "mean"), est[1:k])
  expect_identical(coef(pfit, model = "precision"), est[-(1:k)])
  expect_identical(pfit$precision$coefficients, est[-(1:k)])
  V <- vcov(pfit)
  expect_identical(dimnames(V), list(names(est), names(est)))
  expect_equal(vcov(pfit, model = "mean"), V[1:k, 1:k])
  expect_equal(vcov(pfit, model = "precision"), V[-(1:k), -(1:k)])
  expect_true(isSymmetric(V))
  # the cross terms are there: the mean and precision blocks are correlated
  # through the zero patterns and the precisions
  expect_gt(max(abs(V[1:k, -(1:k)])), 0)
  ll <- logLik(pfit)
  expect_identical(attr(ll, "df"), 7L)
  expect_equal(AIC(pfit), -2 * pfit$loglik + 14)
  ci <- confint(pfit, c("(phi)_z", "(phi)_gb"), level = 0.9)
  se <- sqrt(diag(V))[c("(phi)_z", "(phi)_gb")]
  expect_equal(ci[, 2], est[c("(phi)_z", "(phi)_gb")] + qnorm(0.95) * se)

  s <- summary(pfit)
  expect_equal(s$precision[, "Estimate"], est[-(1:k)])
  expect_equal(s$precision[, "Std. Error"], sqrt(diag(V))[-(1:k)])
  expect_equal(s$coefficients[, "Std. Error"], sqrt(diag(V))[1:k])
  expect_null(s$phi)
  expect_output(print(s), "Precision model, log\\(phi\\) \\(log link\\):")
  expect_output(print(s), "\\(Intercept\\) .*\nz .*\ngb ")
  expect_output(print(pfit), "\\(phi\\)_z")
  # a common precision keeps its line
  expect_output(print(summary(zadr(Y ~ x, data = d))), "Precision phi: .*std. error")
})

test_that("predict() gives the row precisions, from the fit and for new data", {
  nd <- data.frame(x = c(-1, 0, 2), z = c(0.1, 0.5, 0.9), g = factor(c("b", "a", "b")))
  gam <- coef(pfit, "precision")
  by_hand <- exp(gam[1] + gam[2] * nd$z + gam[3] * (nd$g == "b"))
  expect_equal(predict(pfit, newdata = nd, type = "precision"), by_hand, ignore_attr = TRUE)
  expect_equal(predict(pfit, type = "precision"), pfit$phi, ignore_attr = TRUE)
  # the mean part does not depend on the precision model
  mu <- predict(pfit, newdata = nd, type = "mean")
  eta <- cbind(1, nd$x) %*% pfit$coefficients
  expect_equal(mu, exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta))), ignore_attr = TRUE)
  # the precision model's factor needs only its own variables in new data
  expect_equal(predict(pfit, newdata = nd[c("z", "g")], type = "precision"), by_hand,
               ignore_attr = TRUE)
  # a common precision: one value per row of new data
  common <- zadr(Y ~ x, data = d)
  expect_identical(predict(common, newdata = nd, type = "precision"), rep(common$phi, 3))
  # a fit by zadr.fit() predicts from a precision model matrix
  raw <- zadr.fit(d$Y, Xd, z = Zd)
  Zn <- cbind(1, nd$z, nd$g == "b")
  expect_equal(predict(raw, newdata = Zn, type = "precision"), by_hand, ignore_attr = TRUE)
  expect_error(predict(raw, newdata = Zn[, 1:2], type = "precision"),
               "precision model matrix with 3 columns")
  # rows dropped by na.exclude come back as NA
  dm <- d
  dm$z[c(4, 9)] <- NA
  ex <- zadr(Y ~ x | z + g, data = dm, na.action = na.exclude)
  pr <- predict(ex, type = "precision")
  expect_length(pr, nrow(d))
  expect_true(all(is.na(pr[c(4, 9)])))
  expect_identical(nobs(ex), nrow(d) - 2L)
  expect_equal(coef(ex), coef(zadr(Y ~ x | z + g, data = dm[-c(4, 9), ])))
})

test_that("residuals, anova, update and the model parts work with a precision model", {
  rp <- residuals(pfit, type = "pearson")
  m <- Pelvarin:::renormalise(fitted(pfit), d$Y > 0)
  i <- which(rowSums(d$Y > 0) == 3)[1:3]
  expect_equal(unname(rp[i, ]),
               unname((d$Y[i, ] - m[i, ]) / sqrt(m[i, ] * (1 - m[i, ]) / (pfit$phi[i] + 1))))

  common <- zadr(Y ~ x, data = d, zero = NULL)
  a <- anova(common, pfit)
  expect_equal(a$Chisq[2], 2 * (pfit$loglik - common$loglik))
  expect_identical(a$Df[2], 2)
  expect_match(attr(a, "heading")[2], "Model 2: Y ~ x | z + g", fixed = TRUE)

  up <- update(pfit, . ~ . | . - g)
  expect_equal(coef(up), coef(zadr(Y ~ x | z, data = d)))
  up2 <- update(common, . ~ . | z + g)
  expect_equal(coef(up2), coef(pfit))
  expect_equal(coef(update(pfit, . ~ . - x)), coef(zadr(Y ~ 1 | z + g, data = d)))

  expect_identical(model.matrix(pfit, model = "precision"), Zd)
  expect_identical(model.matrix(pfit), Xd)
  expect_identical(attr(terms(pfit, model = "precision"), "term.labels"), c("z", "g"))
  expect_identical(attr(terms(pfit), "term.labels"), "x")
  expect_error(model.matrix(common, model = "precision"), "no precision model")
  expect_identical(names(model.frame(pfit)), c("Y", "x", "z", "g"))
})

test_that("'.' in the precision and zero formulas stands for the other columns of data", {
  dd <- d[c("Y", "x", "z", "g")]
  dot <- zadr(Y ~ x | ., data = dd, zero = ~ .)
  ref <- zadr(Y ~ x | x + z + g, data = dd, zero = ~ x + z + g)
  expect_identical(names(coef(dot)), names(coef(ref)))
  expect_equal(coef(dot), coef(ref))
  expect_equal(coef(dot, model = "zero"), coef(ref, model = "zero"))
  expect_equal(logLik(dot), logLik(ref))
  expect_identical(attr(terms(dot, model = "precision"), "term.labels"), c("x", "z", "g"))
  expect_equal(predict(dot, dd[1:5, ]), predict(ref, dd[1:5, ]))
  # without an intercept, and with the response built from columns of data
  expect_identical(names(coef(zadr(Y ~ x | 0 + ., data = dd, zero = NULL), model = "precision")),
                   c("(phi)_x", "(phi)_z", "(phi)_ga", "(phi)_gb"))
  dc <- data.frame(a = dd$Y[, 1], b = dd$Y[, 2], c = dd$Y[, 3], x = dd$x, z = dd$z)
  fc <- zadr(cbind(a, b, c) ~ x | ., data = dc, zero = ~ 0 + .)
  expect_identical(names(coef(fc, model = "precision")), c("(phi)_(Intercept)", "(phi)_x",
                                                           "(phi)_z"))
  expect_identical(colnames(model.matrix(fc, model = "zero")), c("x", "z"))
})

test_that("the precision model must be identifiable and well formed", {
  # a factor level whose rows have a single positive component: nothing
  # determines its precision
  ds <- d
  lone <- ds$g == "b"
  ds$Y[lone, ] <- matrix(c(1, 0, 0), sum(lone), 3, byrow = TRUE)
  cases <- list(
    list(quote(zadr(Y ~ x | g, data = ds)),
         "leave the precision design \\(the precision model matrix\\) rank deficient: the coefficient for gb"),
    list(quote(zadr(Y ~ x | z + I(2 * z), data = d)), "aliased term: I\\(2 \\* z\\)"),
    list(quote(zadr(Y ~ x | z | g, data = d)), "at most two: the mean model and"),
    list(quote(zadr.fit(d$Y, Xd, z = Zd[-1, ])), "'z' has 299 rows but the response has 300"),
    list(quote(zadr.fit(d$Y, Xd, z = cbind(Zd, Zd[, 2]))), "'z' is rank deficient"),
    list(quote(zadr.fit(d$Y, Xd, z = "z")), "'z' must be a numeric matrix"),
    list(quote(zadr(Y ~ x | z, data = transform(d, z = z * 1e200))),
         "zadr\\(\\): the score or the expected information is not finite at iteration 1"),
    list(quote(zadr.fit(d$Y, Xd * 1e200, weights = rep(2, nrow(d)))),
         "zadr.fit\\(\\): the score or the expected information is not finite"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
})

test_that("standard errors of the precision coefficients match the spread of the estimates", {
  skip_on_cran()
  set.seed(48)
  n <- 200
  x <- rnorm(n)
  z <- runif(n)
  X <- cbind(1, x)
  Z <- cbind(1, z)
  eta <- cbind(0, X %*% cbind(c(0.3, 0.6), c(-0.2, 0.4)))
  mu <- exp(eta) / rowSums(exp(eta))
  phi <- exp(2 + 1.5 * z)
  reps <- replicate(200, {
    y <- rzad(n, mu, phi, rbind(c(1, 1, 1), c(1, 1, 0)), c(0.8, 0.2))
    fit <- zadr.fit(y, X, z = Z)
    c(coef(fit), sqrt(diag(vcov(fit))))
  })
  k <- 6L
  ratio <- apply(reps[1:k, ], 1, sd) / rowMeans(reps[k + 1:k, ])
  expect_true(all(abs(ratio - 1) < 0.15), label = paste(round(ratio, 3), collapse = " "))
  # and the estimates are centred on the truth
  truth <- c(0.3, 0.6, -0.2, 0.4, 2, 1.5)
  bias <- (rowMeans(reps[1:k, ]) - truth) / (apply(reps[1:k, ], 1, sd) / sqrt(200))
  expect_true(all(abs(bias) < 4), label = paste(round(bias, 2), collapse = " "))
})

test_that("a pass over the whole data is the sum of passes over blocks of rows", {
  w <- rep(c(1, 0.5, 2), length.out = nrow(d))
  th <- coef(pfit) + 0.05
  whole <- Pelvarin:::block_pass(th, Pelvarin:::data_block(d$Y, Xd, Zd, w))
  parts <- lapply(split(seq_len(nrow(d)), rep(1:3, length.out = nrow(d))), function(i)
    Pelvarin:::block_pass(th, Pelvarin:::data_block(d$Y[i, ], Xd[i, ], Zd[i, ], w[i])))
  expect_equal(Reduce(`+`, lapply(parts, `[[`, "loglik")), whole$loglik, tolerance = 1e-12)
  expect_equal(Reduce(`+`, lapply(parts, `[[`, "score")), whole$score, tolerance = 1e-10)
  expect_equal(Reduce(`+`, lapply(parts, `[[`, "info")), whole$info, tolerance = 1e-12)
  expect_equal(sum(w * whole$rows), whole$loglik)
})

test_that("the engine follows zad_control(): iteration limit, tolerance and trace", {
  expect_warning(f <- zadr(Y ~ x | z + g, data = d, control = zad_control(maxiters = 2),
                           zero = NULL),
                 "zadr\\(\\): no convergence in 2 iterations")
  expect_false(f$converged)
  expect_equal(f$loglik, Pelvarin:::fit_pass(f, "rows")$loglik)
  expect_identical(f$control$maxiters, 2L)
  # the function's own maxiters overrides the one in control
  f2 <- suppressWarnings(zadr(Y ~ x | z + g, data = d, maxiters = 2,
                              control = zad_control(maxiters = 50)))
  expect_identical(f2$maxiters, 2L)
  tight <- zadr(Y ~ x | z + g, data = d, control = zad_control(tol = 1e-9))
  expect_identical(tight$control$tol, 1e-9)
  expect_gte(tight$iters, pfit$iters)
  msgs <- capture_messages(zadr(Y ~ x | z + g, data = d, control = zad_control(trace = TRUE)))
  expect_match(msgs[1L], "^zadr\\(\\): iteration 1: log-likelihood of the positive parts")
  expect_match(msgs[length(msgs)], "^zadr\\(\\): converged after \\d+ iterations: log-likelihood")
  msgs <- capture_messages(zadr.fit(d$Y, Xd, weights = rep(2, nrow(d)),
                                    control = zad_control(trace = TRUE)))
  expect_match(msgs[length(msgs)], "^zadr.fit\\(\\): converged after \\d+ iterations")
})

test_that("a fit whose start uses a subset of the rows still reaches the maximum", {
  big <- sim_precision(6000, 49)
  fit <- zadr(Y ~ x + g | z + g, data = big, zero = NULL)
  pass <- Pelvarin:::fit_pass(fit)
  # the Newton decrement s' I^-1 s: twice the gain one more step would bring
  expect_lt(drop(crossprod(pass$score, solve(pass$info, pass$score))), 1e-6)
  expect_equal(fit$loglik, pass$loglik, tolerance = 1e-12)
  X <- model.matrix(~ x + g, big)
  Z <- model.matrix(~ z + g, big)
  expect_equal(indep_loglik(big$Y, X, fit$coefficients, coef(fit, "precision"), Z),
               fit$loglik, tolerance = 1e-10)
})

test_that("precisions that run away are reported, and the fit is not converged", {
  # rows of one group all alike: the precision of that group grows without bound
  db <- d
  b <- db$g == "b"
  db$Y[b, ] <- matrix(c(0.2, 0.3, 0.5), sum(b), 3, byrow = TRUE)
  expect_warning(f <- zadr(Y ~ 1 | g, data = db), "some row precisions exceed 1e10")
  expect_false(f$converged)
  expect_gt(min(f$phi[b]), 1e10)
  # every row alike: the data have no spread at all
  same <- matrix(c(0.2, 0.3, 0.5), 10, 3, byrow = TRUE)
  for (fit in list(function() zadr.fit(same, matrix(1, 10, 1), z = cbind(1, 1:10)),
                   function() zadr.fit(same, matrix(1, 10, 1), weights = rep(2, 10)))) {
    expect_warning(f <- fit(), "the data do not vary around the means")
    expect_false(f$converged)
  }
})

test_that("on small wide data a precision model starts from, and cannot end below, the common precision", {
  # the shape of a vegetation survey: n = 24 plots, ~40 species, most cover
  # values zero, a precision that varies with pH
  set.seed(11)
  n <- 24
  D <- 44
  d <- data.frame(pH = rnorm(n, 3, 0.25), Baresoil = rexp(n, 1 / 20))
  B <- matrix(rnorm(3 * (D - 1), 0, 0.8), 3)
  M <- exp(cbind(0, cbind(1, scale(d$pH), scale(d$Baresoil)) %*% B))
  M <- M / rowSums(M)
  phi <- exp(3 + 0.8 * scale(d$pH))
  Y <- t(vapply(seq_len(n), function(i) {
    g <- rgamma(D, phi[i] * M[i, ])
    g / sum(g)
  }, numeric(D)))
  Y[Y < 0.01] <- 0
  Y <- Y[, colSums(Y > 0) >= 3]
  d$Y <- Y / rowSums(Y)
  expect_gte(ncol(d$Y), 35)
  common <- zadr(Y ~ pH + Baresoil, data = d, zero = NULL)
  one <- zadr(Y ~ pH + Baresoil | 1, data = d, zero = NULL)
  ph <- zadr(Y ~ pH + Baresoil | pH, data = d, zero = NULL)
  # `| 1` is the common-precision model: the same fit (the fitted means; the
  # coefficients of species seen in a few plots only are barely determined)
  expect_equal(fitted(one), fitted(common), tolerance = 1e-6)
  expect_equal(exp(unname(one$precision$coefficients)), common$phi, tolerance = 1e-6)
  expect_equal(logLik(one)[1], logLik(common)[1], tolerance = 1e-10)
  # the model with a slope in pH nests it: its maximum is no lower, and
  # Newton's steps from the nested fit reach it quickly
  expect_true(ph$converged)
  expect_lte(ph$iters, 30L)
  expect_gte(logLik(ph)[1], logLik(common)[1] - 1e-8)
  expect_gte(anova(common, ph)$Chisq[2], 0)
})

test_that("a breakdown of the iteration blames the covariates only where they are large", {
  ns <- asNamespace("Pelvarin")
  y <- rbind(c(.2, .8), c(.5, .5), c(.7, .3))
  cause <- function(x) ns$overflow_cause(ns$data_block(y, x, matrix(1, 3, 1)))
  expect_match(cause(cbind(1, c(-1, 0, 1))), "estimates run off")
  expect_match(cause(cbind(1, c(-1, 0, 1) * 1e6)), "covariates this large overflow.*1e\\+06")
})
