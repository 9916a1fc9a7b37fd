# Profile-likelihood intervals of fits with group effects. The evidence is
# computed here: glmmTMB's beta mixed model at two components (its own
# profile intervals, and its refits with one parameter held through an
# offset or a map), and at three components refits by optim() with the
# parameter held, a standard deviation held by scaling its row of L (not
# the factor that the profile uses).

# Two components (no zeros) in G groups of `each` rows, random intercepts of
# sd `sd`.
profile_groups <- function(G = 12, each = 8, sd = 0.6, seed = 5) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(G), each = each)), x = runif(G * each))
  u <- rnorm(G, sd = sd)
  mu <- plogis(0.3 + 0.8 * d$x + u[d$g])
  d$Y <- rzad(nrow(d), cbind(a = 1 - mu, b = mu), phi = 25)
  d$y <- d$Y[, 2L]
  d
}

# glmmTMB's beta mixed model of y ~ x + (1 | g), its optimiser stopping
# tighter than by default; `fix` holds one parameter: "(Intercept)" or "x"
# (through an offset), "phi" or "sd" (through a map), at `value`.
tmb_fit <- function(d, fix = NULL, value = NULL) {
  ctl <- glmmTMB::glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1000,
                                                iter.max = 1000))
  fam <- glmmTMB::beta_family()
  fit <- function(f, ...) suppressWarnings(glmmTMB::glmmTMB(f, data = d, family = fam,
                                                             control = ctl, ...))
  if (is.null(fix)) return(fit(y ~ x + (1 | g)))
  d$off <- if (fix == "x") value * d$x else rep(value, nrow(d))
  switch(fix,
         "(Intercept)" = fit(y ~ 0 + x + offset(off) + (1 | g)),
         x = fit(y ~ 1 + offset(off) + (1 | g)),
         phi = fit(y ~ x + (1 | g), map = list(betad = factor(NA)),
                   start = list(betad = log(value))),
         sd = fit(y ~ x + (1 | g), map = list(theta = factor(NA)),
                  start = list(theta = log(value))))
}

test_that("two components: profile limits are glmmTMB's, and its held refits are at the cut-off", {
  skip_long_r()
  skip_if_not_installed("glmmTMB")
  d <- profile_groups()
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  ci <- confint(fit, method = "profile")
  expect_equal(rownames(ci), c("b:(Intercept)", "b:x", "(phi)", "sd__b:(Intercept)"))
  m <- tmb_fit(d)
  ref <- confint(m, method = "profile")
  # glmmTMB interpolates its profile by a spline over a grid of points, and
  # its limits are within 5e-4 (relative) of the crossings when written
  expect_equal(unname(ci[1:2, ]), unname(ref[1:2, 1:2]), tolerance = 1e-3)
  expect_equal(unname(ci[4L, ]), unname(exp(ref[3L, 1:2])), tolerance = 1e-3)
  # the likelihood ratio of glmmTMB's refit with the parameter held at each
  # limit is the cut-off (its log-likelihood and ours agree to 1e-9 at the
  # estimates)
  ll <- as.numeric(logLik(m))
  expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-8)
  held <- c("(Intercept)", "x", "phi", "sd")
  for (i in seq_along(held)) for (side in 1:2) {
    mi <- tmb_fit(d, held[i], ci[i, side])
    expect_lt(abs(2 * (ll - as.numeric(logLik(mi))) - qchisq(0.95, 1)), 1e-6,
              label = sprintf("glmmTMB's likelihood ratio at the %s limit of %s, off the cut-off,",
                              c("lower", "upper")[side], rownames(ci)[i]))
  }
})

test_that("three components: at every limit a refit with the parameter held is at the cut-off", {
  skip_long_r()
  d <- three_part_groups(G = 10)
  fit <- zadr(Y ~ x + (1 | g), data = d)
  expect_true(fit$converged)
  parm <- c("b:x", "(phi)", "sd__b:(Intercept)", "sd__c:(Intercept)")
  level <- 0.9
  ci <- confint(fit, parm = parm, level = level, method = "profile")
  expect_equal(rownames(ci), parm)
  expect_true(all(ci[, 1L] > 0 & ci[, 1L] < ci[, 2L]))
  # the Laplace log-likelihood in the outer parameters c(vec(beta), log phi,
  # L11, L21, L22), its maximum the fit's
  S <- Pelvarin:::mixed_setup(fit$fixed$y, fit$fixed$x, NULL, NULL, fit$random$parts[[1L]]$group,
                              fit$random$parts[[1L]]$V, Pelvarin:::fit_base(fit$fixed), FALSE)
  obj <- Pelvarin:::laplace_objective(S)
  est <- c(as.vector(fit$coefficients), log(fit$phi), fit$random$parts[[1L]]$theta)
  llmax <- obj$f(est)
  expect_equal(llmax + fit$zero$loglik, fit$loglik, tolerance = 1e-10)
  # each parameter held at `value` through a map from the free ones: a
  # coefficient or log phi left out; a standard deviation by scaling its
  # row of L to that norm (the row's direction free)
  holder <- function(name, value) {
    if (name %in% c("b:x", "(phi)")) {
      k <- if (name == "b:x") 2L else 5L
      v <- if (name == "(phi)") log(value) else value
      return(list(start = est[-k], map = function(f) append(f, v, after = k - 1L),
                  back = function(g) g[-k]))
    }
    i <- if (name == "sd__b:(Intercept)") 1L else 2L
    th <- est[6:8]
    if (i == 1L) {
      # row 1 of L is (L11, 0): L11 = value
      return(list(start = est[-6L], map = function(f) append(f, value, after = 5L),
                  back = function(g) g[-6L]))
    }
    # row 2 is (L21, L22) = value * r / |r|
    list(start = est, map = function(f) {
      r <- f[7:8]
      c(f[1:6], value * r / sqrt(sum(r^2)))
    }, back = function(g, f) {
      r <- f[7:8]
      nr <- sqrt(sum(r^2))
      u <- r / nr
      c(g[1:6], value / nr * (g[7:8] - u * sum(u * g[7:8])))
    })
  }
  for (name in parm) for (side in 1:2) {
    h <- holder(name, ci[name, side])
    fn <- function(f) -obj$f(h$map(f))
    gr <- function(f) {
      g <- -obj$grad(h$map(f))
      if (length(formals(h$back)) == 2L) h$back(g, f) else h$back(g)
    }
    # (L11 stays positive from the estimates' side: its sign is free)
    op <- optim(h$start, fn, gr, method = "BFGS",
                control = list(reltol = 1e-15, maxit = 2000, parscale = rep(0.1, length(h$start))))
    expect_equal(op$convergence, 0L)
    lr <- 2 * (llmax + op$value)
    if (nzchar(Sys.getenv("PELVARIN_PROFILE_LOG")))
      message(sprintf("%s %s: %.3g", name, side, lr - qchisq(level, 1)))
    expect_lt(abs(lr - qchisq(level, 1)), 1e-6,
              label = sprintf("the likelihood ratio at the %s limit of %s, off the cut-off,",
                              c("lower", "upper")[side], name))
  }
})

test_that("a diagonal covariance: the limits of a standard deviation are held refits at the cut-off", {
  skip_long_r()
  set.seed(4)
  G <- 10
  d <- data.frame(g = factor(rep(seq_len(G), each = 6)), x = runif(G * 6))
  u <- matrix(rnorm(2 * G, sd = 0.5), G)
  eta <- cbind(0.3 + 0.8 * d$x, -0.2 + 0.5 * d$x) + u[d$g, ]
  mu <- exp(cbind(0, eta))
  d$Y <- rzad(nrow(d), mu / rowSums(mu), phi = 25)
  fit <- zadr(Y ~ x + diag(1 | g), data = d, zero = NULL)
  ci <- confint(fit, parm = "sd__y3:(Intercept)", method = "profile")
  S <- Pelvarin:::mixed_setup(fit$fixed$y, fit$fixed$x, NULL, NULL, fit$random$parts[[1L]]$group,
                              fit$random$parts[[1L]]$V, Pelvarin:::fit_base(fit$fixed), TRUE)
  obj <- Pelvarin:::laplace_objective(S)
  # c(vec(beta), log phi, sd1, sd2): the second standard deviation held
  est <- c(as.vector(fit$coefficients), log(fit$phi), fit$random$parts[[1L]]$theta)
  llmax <- obj$f(est)
  for (side in 1:2) {
    full <- function(f) c(f, ci[1L, side])
    op <- optim(est[-7L], function(f) -obj$f(full(f)), function(f) -obj$grad(full(f))[-7L],
                method = "BFGS", control = list(reltol = 1e-15, maxit = 2000,
                                                parscale = rep(0.1, 6L)))
    expect_lt(abs(2 * (llmax + op$value) - qchisq(0.95, 1)), 1e-6)
  }
})

test_that("a standard deviation estimated as zero has the profile lower limit 0", {
  skip_long_r()
  # no group effects in the data: the fit is singular
  d <- profile_groups(G = 10, each = 6, sd = 0, seed = 8)
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  expect_true(fit$random$singular)
  expect_equal(unname(fit$random$parts[[1L]]$theta), 0)
  ci <- confint(fit, model = "random", method = "profile")
  expect_identical(ci[1L, 1L], 0)
  expect_gt(ci[1L, 2L], 0)
  skip_if_not_installed("glmmTMB")
  # the upper limit is where glmmTMB's likelihood ratio with the sd held
  # reaches the cut-off (glmmTMB's fit is on the boundary too)
  ll <- as.numeric(logLik(fit))
  mi <- tmb_fit(d, "sd", ci[1L, 2L])
  expect_lt(abs(2 * (ll - as.numeric(logLik(mi))) - qchisq(0.95, 1)), 1e-6)
})

test_that("profile intervals keep confint()'s arguments, checks and work limit", {
  d <- profile_groups(G = 6, each = 6, seed = 2)
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  c95 <- confint(fit, parm = c("b:x", "sd__b:(Intercept)"), method = "profile")
  expect_equal(rownames(c95), c("b:x", "sd__b:(Intercept)"))
  # a lower level gives a shorter interval around the estimate
  c80 <- confint(fit, parm = "b:x", level = 0.8, method = "profile")
  expect_true(c95[1L, 1L] < c80[1L, 1L] && c80[1L, 1L] < coef(fit)["b:x"] &&
                coef(fit)["b:x"] < c80[1L, 2L] && c80[1L, 2L] < c95[1L, 2L])
  expect_equal(colnames(c80), c("10 %", "90 %"))
  # model = "random" gives the standard deviations; parm by position
  expect_equal(unclass(confint(fit, model = "random", method = "profile")),
               unclass(c95[2L, , drop = FALSE]), tolerance = 1e-8)
  expect_equal(rownames(confint(fit, parm = 2, method = "Profile")), "b:x")
  expect_error(confint(fit, parm = "nope", method = "profile"), class = "zad_input_error")
  expect_error(confint(fit, level = 1.5, method = "profile"), class = "zad_input_error")
  expect_warning(confint(fit, parm = "b:x", method = "profile", vcov = vcov(fit)),
                 "'vcov' is not used")
  expect_warning(confint(fit, parm = "b:x", method = "profile", R = 10), "not used.*: R")
  # the profiles count their work against the fit's limit before they start
  small <- fit
  small$control$mixed_work_limit <- 1e6
  expect_error(confint(small, method = "profile"), "mixed_work_limit",
               class = "zad_cost_error")
  expect_error(profile(small), class = "zad_cost_error")
})

test_that("profile() of a mixed fit traces tau through the estimates", {
  d <- profile_groups(G = 6, each = 6, seed = 2)
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  pr <- profile(fit, which = c("b:x", "(phi)", "sd__b:(Intercept)"))
  expect_s3_class(pr, "profile.zadr")
  expect_equal(names(pr), c("b:x", "(phi)", "sd__b:(Intercept)"))
  est <- c(coef(fit), attr(VarCorr(fit)$g, "stddev"))
  for (p in names(pr)) {
    tr <- pr[[p]]
    at <- which(tr$tau == 0)
    # the estimates on confint()'s scales ((phi) natural, the sd a row norm)
    expect_equal(unname(tr$par.vals[at, ]), unname(est), tolerance = 1e-8)
    # tau increases with the parameter, and its crossings are the intervals'
    expect_true(all(diff(tr$tau) > 0))
    expect_true(max(tr$tau) > qnorm(0.975))
    ci <- confint(fit, parm = p, method = "profile")
    expect_true(approx(tr$par.vals[, p], tr$tau, ci[1L, 2L])$y > qnorm(0.975) - 0.1)
  }
  expect_warning(profile(fit, which = "b:x", maxsteps = 1, foo = 1), "not used.*foo")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(pr))
})

test_that("the profile of a standard deviation whose interval starts at zero reaches zero, where it is the fit without the effects", {
  # at sd = 0 the Laplace likelihood is the fixed-effects model's, so tau
  # there is minus the signed root of the likelihood ratio of the two fits
  for (seed in 1:2) {
    d <- profile_groups(G = 6, each = 6, sd = 0.1, seed = seed)
    fit <- suppressWarnings(zadr(Y ~ x + (1 | g), data = d, zero = NULL))
    f0 <- zadr(Y ~ x, data = d, zero = NULL)
    expect_equal(unname(confint(fit, parm = "sd__b:(Intercept)", method = "profile")[1L]), 0,
                 info = seed)
    tr <- profile(fit, which = "sd__b:(Intercept)")[[1L]]
    sd <- tr$par.vals[, "sd__b:(Intercept)"]
    expect_identical(sd[1L], 0, info = seed)
    expect_true(all(diff(sd) > 0), info = seed)
    expect_equal(tr$tau[1L], -sqrt(2 * as.numeric(logLik(fit) - logLik(f0))), tolerance = 1e-6,
                 info = seed)
  }
})
