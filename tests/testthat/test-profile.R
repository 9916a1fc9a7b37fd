# Profile likelihoods and profile-likelihood intervals: every limit checked by
# refits with the parameter held fixed that share no code with the package
# (optim on a log-likelihood written afresh, the beta regression peer with an
# offset), where the likelihood-ratio statistic must equal the chi-squared
# cut-off.

glacial_y <- function() as.matrix(glacial[c("redsandstone", "graysandstone", "crystalline",
                                            "misc")])

test_that("profile limits of mean and precision coefficients are where hand refits reach the cut-off", {
  d <- glacial
  d$Y <- glacial_y()
  fit <- zadr(Y ~ log(Count) | log(Count), data = d)
  X <- cbind(1, log(d$Count))
  cf <- coef(fit)
  llhat <- indep_loglik(d$Y, X, matrix(cf[1:6], 2), cf[7:8], X)
  expect_equal(llhat, fit$loglik - fit$zero$loglik, tolerance = 1e-10)
  parm <- c("crystalline:log(Count)", "(phi)_log(Count)", "graysandstone:(Intercept)")
  ci <- confint(fit, parm, method = "profile")
  cut <- qchisq(0.95, 1)
  for (p in parm) {
    k <- match(p, names(cf))
    for (lim in ci[p, ]) {
      # the log-likelihood maximised over the other parameters by optim
      nll <- function(th) {
        full <- append(th, lim, k - 1L)
        -indep_loglik(d$Y, X, matrix(full[1:6], 2), full[7:8], X)
      }
      o <- optim(cf[-k], nll, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
      expect_equal(2 * (llhat + o$value), cut, tolerance = 1e-5, info = p)
    }
  }
  # wider than Wald where the likelihood is skewed, and around the estimate
  expect_true(all(ci[, 1] < cf[parm] & cf[parm] < ci[, 2]))
})

test_that("profile intervals of two-component fits agree with beta regression refits", {
  skip_if_not_installed("betareg")
  data("GasolineYield", package = "betareg")
  d <- GasolineYield
  d$Y <- cbind(1 - d$yield, d$yield)
  fit <- zadr(Y ~ batch + temp | temp, data = d)
  b <- betareg::betareg(yield ~ batch + temp | temp, data = d)
  ci <- confint(fit, c("y2:temp", "(phi)_temp"), method = "profile")
  cut <- qchisq(0.95, 1)
  for (lim in ci["y2:temp", ]) {
    d$off <- lim * d$temp
    b0 <- betareg::betareg(yield ~ batch + offset(off) | temp, data = d)
    expect_equal(2 * (as.numeric(logLik(b)) - as.numeric(logLik(b0))), cut, tolerance = 1e-6)
  }
  for (lim in ci["(phi)_temp", ]) {
    d$off <- lim * d$temp
    b0 <- betareg::betareg(yield ~ batch + temp | offset(off), data = d,
                           control = betareg::betareg.control(start = coef(b)[1:12]))
    expect_equal(2 * (as.numeric(logLik(b)) - as.numeric(logLik(b0))), cut, tolerance = 1e-6)
  }
})

test_that("the profile of a common precision is taken on its natural scale", {
  d <- glacial
  d$Y <- glacial_y()
  fit <- zadr(Y ~ log(Count), data = d)
  X <- cbind(1, log(d$Count))
  cf <- coef(fit)
  llhat <- indep_loglik(d$Y, X, matrix(cf[1:6], 2), phi = cf[[7]])
  ci <- confint(fit, "(phi)", method = "profile", level = 0.9)
  expect_true(ci[1] < cf[[7]] && cf[[7]] < ci[2])
  for (lim in ci[1, ]) {
    o <- optim(cf[1:6], function(th) -indep_loglik(d$Y, X, matrix(th, 2), phi = lim),
               method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
    expect_equal(2 * (llhat + o$value), qchisq(0.9, 1), tolerance = 1e-5)
  }
})

test_that("profile limits of zero-model coefficients are where hand refits reach the cut-off", {
  d <- glacial
  d$Y <- glacial_y()
  fit <- zadr(Y ~ 1, data = d, zero = ~ log(Count))
  ci <- confint(fit, model = "zero", method = "profile")
  cf <- coef(fit, model = "zero")
  expect_identical(rownames(ci), names(cf))
  # the multinomial logit of the patterns written afresh
  pat <- match(apply(d$Y > 0, 1, paste, collapse = ""),
               apply(fit$zero$patterns > 0, 1, paste, collapse = ""))
  W <- cbind(1, log(d$Count))
  ll <- function(th) {
    B <- matrix(th, ncol = 2, byrow = TRUE)
    eta <- cbind(0, W %*% t(B))
    sum(eta[cbind(seq_along(pat), pat)] - log(rowSums(exp(eta))))
  }
  expect_equal(ll(cf), fit$zero$loglik, tolerance = 1e-10)
  for (k in c(2L, 5L)) {
    for (lim in ci[k, ]) {
      o <- optim(cf[-k], function(th) -ll(append(th, lim, k - 1L)), method = "BFGS",
                 control = list(reltol = 1e-14, maxit = 1000))
      expect_equal(2 * (ll(cf) + o$value), qchisq(0.95, 1), tolerance = 1e-5)
    }
  }
})

test_that("zad_mle() fits profile as the intercept-only regression; profile() traces tau", {
  y <- glacial_y()
  m <- zad_mle(y)
  r <- zadr(y ~ 1)
  expect_equal(unname(confint(m, method = "profile")), unname(confint(r, method = "profile")),
               tolerance = 1e-6)
  expect_equal(unname(confint(m, model = "zero", method = "profile")),
               unname(confint(r, model = "zero", method = "profile")), tolerance = 1e-6)
  pr <- profile(r, which = c("(phi)", "misc:(Intercept)"))
  expect_s3_class(pr, "profile.zadr")
  expect_named(pr, c("(phi)", "misc:(Intercept)"))
  for (p in names(pr)) {
    b <- pr[[p]]$par.vals[, p]
    expect_true(all(diff(b) > 0))
    expect_true(all(diff(pr[[p]]$tau) > 0))
    expect_equal(pr[[p]]$tau[which.min(abs(b - coef(r)[p]))], 0)
    expect_true(min(pr[[p]]$tau) < -2.5 && max(pr[[p]]$tau) > 2.5)
  }
  png(f <- tempfile(fileext = ".png"))
  expect_silent(plot(pr))
  dev.off()
  unlink(f)
})

test_that("a profile that never reaches the cut-off is an error naming the parameter and side", {
  set.seed(4)
  n <- 60
  x <- seq(-1, 1, length.out = n)
  y <- rzad(n, c(0.5, 0.3, 0.2), phi = 20)
  # the third component is absent exactly in the rows with the largest x:
  # separation, the zero model's slope runs off to +infinity
  y[x > 0.6, 3] <- 0
  y <- y / rowSums(y)
  fit <- suppressWarnings(zadr.fit(y, matrix(1, n, 1), zero = cbind(1, x)))
  expect_error(confint(fit, model = "zero", parm = 2, method = "profile"),
               "'zero\\(y3\\):x'.*(does not cross the 95% cut-off|cannot be traced)")
  expect_error(confint(fit, "nonsense", method = "profile"), "unknown parameter")
})

# The level whose normal quantile is the profile_br cut-off sqrt(F(0.95; 1, df)):
# F(1, df) is the square of t(df), so the cut-off is t's 97.5% quantile.
br_level <- function(df) 2 * pnorm(qt(0.975, df)) - 1

test_that("profile_br intervals are t-cut-off profile ones moved to the bias-reduced estimates", {
  d <- glacial
  d$Y <- glacial_y()
  fit <- zadr(Y ~ log(Count) | log(Count), data = d, zero = ~ log(Count))
  # the bias-reduced fit made by its own road, zadr(type = "BR")
  br <- zadr(Y ~ log(Count) | log(Count), data = d, zero = ~ log(Count), type = "BR")
  df <- 92 - 8
  pr <- confint(fit, method = "profile", level = br_level(df))
  pb <- confint(fit, method = "profile_br")
  shift <- coef(br) - coef(fit)
  expect_equal(unname(unclass(pb)), unname(unclass(pr) + shift), tolerance = 1e-7)
  expect_true(all(pb[, 1] < coef(br) & coef(br) < pb[, 2]))
  # wider than the plain profile interval at the same level
  p95 <- confint(fit, method = "profile")
  expect_true(all(pb[, 2] - pb[, 1] > p95[, 2] - p95[, 1]))
  # the bias-reduced fit has the same intervals: its profile is the likelihood's
  # about the ML estimates, kept in the fit
  expect_equal(unclass(confint(br, method = "profile_br")), unclass(pb), tolerance = 1e-7)
  # the zero model keeps its ML estimates, and its profile intervals
  expect_identical(confint(fit, model = "zero", method = "profile_br"),
                   confint(fit, model = "zero", method = "profile"))
  # part and parm select as for the other methods
  expect_equal(confint(fit, "(phi)_log(Count)", method = "profile_br"),
               pb["(phi)_log(Count)", , drop = FALSE])
  expect_equal(confint(fit, model = "precision", method = "profile_br"), pb[7:8, ])
  expect_warning(confint(fit, 1, method = "profile_br", R = 9),
                 "argument not used with method = \"profile_br\": R", fixed = TRUE)
  expect_warning(confint(fit, 1, method = "profile_br", vcov = vcov(fit)), "'vcov' is not used")
})

test_that("profile_br: no shift where symmetry leaves the log-ratios unbiased; phi scaled", {
  # every row with its cyclic permutations: the ML and bias-reduced means are
  # the uniform composition, so the log-ratio intervals are the profile ones
  # (at the t cut-off), and the common precision's limits move by the factor
  # phi_BR / phi_ML
  set.seed(4)
  y0 <- rzad(12, c(0.5, 0.3, 0.2), phi = 8)
  y <- rbind(y0, y0[, c(2, 3, 1)], y0[, c(3, 1, 2)])
  colnames(y) <- c("a", "b", "c")
  fit <- zadr(y ~ 1)
  br <- zadr(y ~ 1, type = "BR")
  expect_equal(unname(coef(br)[1:2]), c(0, 0), tolerance = 1e-8)
  pr <- confint(fit, method = "profile", level = br_level(36 - 3))
  pb <- confint(fit, method = "profile_br")
  expect_equal(unname(pb[1:2, ]), unname(pr[1:2, ]), tolerance = 1e-8)
  ratio <- coef(br)[["(phi)"]] / coef(fit)[["(phi)"]]
  expect_lt(ratio, 1)
  expect_equal(unname(pb["(phi)", ]), unname(pr["(phi)", ]) * ratio, tolerance = 1e-8)
  # a zad_mle() fit is the same model: the same intervals
  expect_equal(unname(confint(zad_mle(y), method = "profile_br")), unname(pb),
               tolerance = 1e-6)
  # no residual degrees of freedom: said, not a NaN cut-off
  expect_error(confint(zadr(y[1:3, ] ~ 1), method = "profile_br"), "needs more rows",
               class = "zad_input_error")
})
