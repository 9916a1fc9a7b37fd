# Restricted likelihood for group effects: against glmmTMB's REML beta mixed
# model for two components, and against the Laplace approximation over the
# effects and the mean coefficients written afresh (optim() for the joint
# mode, optimHess() for the determinant) for three components with zeros.

test_that("two components: REML is glmmTMB's REML beta mixed model", {
  skip_long_r()
  skip_if_not_installed("glmmTMB")
  cases <- list(
    list(f = Y ~ x + (1 | g), ft = yy ~ x + (1 | g), disp = ~ 1, n = 120, G = 12,
         sd = c(0.5, 0), phi = function(x) rep(20, length(x))),
    list(f = Y ~ x + (1 + x | g) | x, ft = yy ~ x + (1 + x | g), disp = ~ x, n = 300, G = 15,
         sd = c(0.5, 0.3), phi = function(x) exp(3 + 0.4 * x)))
  for (cs in cases) {
    d <- beta_groups(cs$n, cs$G, cs$sd, cs$phi)
    m <- suppressWarnings(glmmTMB::glmmTMB(
      cs$ft, dispformula = cs$disp, data = d, family = glmmTMB::beta_family(), REML = TRUE,
      control = glmmTMB::glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1000,
                                                       iter.max = 1000))))
    fit <- zadr(cs$f, data = d, zero = NULL, REML = TRUE)
    expect_true(fit$converged)
    expect_true(fit$REML)
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(m))), 1e-6)
    expect_equal(attr(logLik(fit), "df"), attr(logLik(m), "df"))
    vc <- VarCorr(fit)$g
    vc_t <- glmmTMB::VarCorr(m)$cond$g
    expect_lt(max(abs(attr(vc, "stddev") - attr(vc_t, "stddev"))), 1e-4)
    if (ncol(vc) > 1L)
      expect_lt(abs(attr(vc, "correlation")[1, 2] - attr(vc_t, "correlation")[1, 2]), 1e-4)
    # the mean coefficients at the joint mode, the precision parameters
    expect_equal(unname(fixef(fit)), unname(glmmTMB::fixef(m)$cond), tolerance = 1e-5)
    prec <- unname(if (length(fit$precision)) coef(fit, model = "precision") else log(fit$phi))
    expect_equal(prec, unname(glmmTMB::fixef(m)$disp), tolerance = 1e-5)
    # standard errors: both from the Gaussian approximation of the joint
    # posterior of the coefficients and the variance parameters
    se <- sqrt(diag(vcov(fit, model = "mean")))
    expect_equal(unname(se), unname(sqrt(diag(vcov(m)$cond))), tolerance = 1e-4)
    if (ncol(vc) == 1L) {
      # the whole covariance, on glmmTMB's scale (log precision, log SD):
      # the random effects' SD enters through theta = SD
      J <- diag(c(rep(1, nrow(fit$random$vcov) - 1L), 1 / fit$random$parts[[1L]]$theta))
      expect_equal(unname(J %*% fit$random$vcov %*% J), unname(vcov(m, full = TRUE)),
                   tolerance = 1e-4)
    }
    # REML raises the SDs above ML's (the point of it, on these data)
    ml <- zadr(cs$f, data = d, zero = NULL)
    expect_true(all(attr(vc, "stddev") > attr(VarCorr(ml)$g, "stddev")))
  }
})

test_that("two components near the boundary: REML finds glmmTMB's small variances", {
  skip_long_r()
  skip_if_not_installed("glmmTMB")
  # (no group effects in the data: the criterion is even in the SD, so its
  # maximum may lie just off zero, where the slope at zero vanishes; seeds
  # 1 and 2 put it at SDs of 0.027 and 0.050)
  for (seed in 1:6) {
    d <- beta_groups(60, 8, c(0, 0), seed = seed)
    m <- suppressWarnings(glmmTMB::glmmTMB(
      yy ~ x + (1 | g), data = d, family = glmmTMB::beta_family(), REML = TRUE,
      control = glmmTMB::glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1000,
                                                       iter.max = 1000))))
    fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL, REML = TRUE)
    expect_true(fit$converged)
    expect_lt(abs(as.numeric(logLik(fit)) - as.numeric(logLik(m))), 1e-6)
    sd_t <- attr(glmmTMB::VarCorr(m)$cond$g, "stddev")
    expect_lt(abs(attr(VarCorr(fit)$g, "stddev") - sd_t), 1e-4)
    expect_identical(fit$random$singular, unname(sd_t < 1e-3))
  }
})

# The REML criterion of a fit with three components, zeros in component c,
# random intercepts on both log-ratios, written afresh: the joint log-density
# of the mean coefficients `be` (2 x 2) and the effects u_g ~ N(0, Sigma),
# its maximum by optim(), the negative Hessian there by optimHess(), the
# criterion log of the integral over both, and the zero part as the
# pattern frequencies. Returns the criterion and the joint mode's be.
reml_afresh <- function(d, phi, Sigma, start = numeric(4)) {
  d$g <- droplevels(d$g)
  y <- d$Y
  X <- cbind(1, d$x)
  gi <- as.integer(d$g)
  G <- nlevels(d$g)
  Si <- solve(Sigma)
  pos <- y > 0
  h <- function(par) {
    be <- matrix(par[1:4], 2)
    u <- matrix(par[-(1:4)], G, 2)
    eta <- X %*% be + u[gi, ]
    mu <- exp(cbind(0, eta)) * pos
    a <- phi * mu / rowSums(mu)
    ll <- sum(lgamma(phi) - rowSums(ifelse(pos, lgamma(a) - (a - 1) * log(y), 0)))
    ll - 0.5 * sum((u %*% Si) * u) - G / 2 * log(det(2 * pi * Sigma))
  }
  o <- optim(c(start, numeric(2 * G)), h, method = "BFGS",
             control = list(fnscale = -1, reltol = 1e-15, maxit = 2000))
  H <- optimHess(o$par, h, control = list(fnscale = -1, ndeps = rep(1e-4, length(o$par))))
  crit <- o$value + length(o$par) / 2 * log(2 * pi) - 0.5 * determinant(-H)$modulus[[1L]]
  pat <- table(apply(y > 0, 1L, paste, collapse = ""))
  list(crit = crit + sum(pat * log(pat / sum(pat))), be = matrix(o$par[1:4], 2))
}

test_that("three components with zeros: the REML criterion recomputed afresh", {
  skip_long_r()
  set.seed(7)
  G <- 6
  d <- data.frame(g = factor(rep(seq_len(G), each = 6)), x = runif(6 * G))
  u <- cbind(rnorm(G, sd = 0.6), rnorm(G, sd = 0.4))
  eta <- cbind(0.3 + 0.8 * d$x, -0.2 + 0.5 * d$x) + u[d$g, ]
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  colnames(mu) <- c("a", "b", "c")
  d$Y <- rzad(nrow(d), mu, phi = 25, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
              prob = c(0.8, 0.2))
  expect_true(any(d$Y == 0))
  fit <- zadr(Y ~ x + (1 | g), data = d, REML = TRUE)
  expect_true(fit$converged)
  ref <- reml_afresh(d, fit$phi, fit$random$parts[[1L]]$Sigma)
  expect_lt(abs(as.numeric(logLik(fit)) - ref$crit), 1e-5)
  # the coefficients reported are the joint mode
  expect_equal(unname(fit$coefficients), ref$be, tolerance = 1e-5)
  # the variance parameters maximise it: small changes of the precision
  # and of Sigma lower the criterion
  set.seed(3)
  L <- t(chol(fit$random$parts[[1L]]$Sigma))
  for (i in 1:3) {
    L1 <- L * exp(rnorm(1, sd = 0.05))
    L1[2, 1] <- L1[2, 1] + rnorm(1, sd = 0.05)
    expect_lt(reml_afresh(d, fit$phi * exp(rnorm(1, sd = 0.05)), L1 %*% t(L1),
                          c(fit$coefficients))$crit, as.numeric(logLik(fit)))
  }
})

test_that("REML is refused where it does not apply, and REML fits are compared only as valid", {
  d <- beta_groups(120, 12, c(0.5, 0))
  expect_error(zadr(Y ~ x, data = d, zero = NULL, REML = TRUE),
               "needs group effects", class = "zad_input_error")
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1))
    expect_error(zadr(Y ~ x + (1 | g), data = d, zero = NULL, REML = bad),
                 "'REML' must be TRUE or FALSE", class = "zad_input_error")
  skip_long_r()
  r1 <- zadr(Y ~ x + (1 | g), data = d, zero = NULL, REML = TRUE)
  r0 <- zadr(Y ~ 1 + (1 | g), data = d, zero = NULL, REML = TRUE)
  ml <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  fx <- zadr(Y ~ x, data = d, zero = NULL)
  expect_error(anova(r0, r1), "mean \\(fixed\\) parts", class = "zad_input_error")
  expect_error(anova(ml, r1), "REML = FALSE", class = "zad_input_error")
  expect_error(anova(fx, r1), "REML = FALSE", class = "zad_input_error")
  # the same mean part with different group effects: compared
  rs <- zadr(Y ~ x + (1 + x | g), data = d, zero = NULL, REML = TRUE)
  a <- suppressWarnings(anova(r1, rs))
  expect_equal(a$LogLik, c(as.numeric(logLik(r1)), as.numeric(logLik(rs))))
  # drop1() of mean terms: refits of other mean parts, refused whatever the test
  for (test in c("LRT", "Wald", "none"))
    expect_error(drop1(r1, test = test), "REML = FALSE", class = "zad_input_error")
  # Wald intervals of the SDs from the REML covariance of theta
  ci <- confint(r1, model = "random")
  expect_true(ci[1, 1] < attr(VarCorr(r1)$g, "stddev") && attr(VarCorr(r1)$g, "stddev") < ci[1, 2])
  # profiles: the criterion integrates over the mean coefficients, so none
  # is given (rather than a profile of the ML likelihood about REML estimates)
  expect_error(confint(r1, method = "profile"), "REML = TRUE", class = "zad_unsupported_error")
  expect_error(profile(r1), "REML = TRUE", class = "zad_unsupported_error")
  # printers say which criterion; update() and refits keep REML
  expect_output(print(r1), "REML")
  expect_output(print(summary(r1)), "REML criterion")
  expect_false(any(grepl("REML", capture.output(print(ml)))))
  u <- update(r1, . ~ . - x + x)
  expect_true(isTRUE(u$REML))
  expect_equal(as.numeric(logLik(u)), as.numeric(logLik(r1)), tolerance = 1e-8)
  rf <- Pelvarin:::refit(r1)
  expect_true(isTRUE(rf$REML))
  expect_equal(as.numeric(logLik(rf)), as.numeric(logLik(r1)), tolerance = 1e-8)
})
