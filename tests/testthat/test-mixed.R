# Group effects in the mean (Laplace): against glmmTMB's beta mixed model for
# two components, against a Laplace approximation written afresh with optim()
# for three components with zeros, and in the limit of zero variances.

# Three components with zeros in component c, random intercepts on both
# log-ratios.
grouped_zeros <- function(G = 20, each = 8, sd = c(0.5, 0.3), seed = 2) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(G), each = each)), x = runif(G * each))
  u <- cbind(rnorm(G, sd = sd[1L]), rnorm(G, sd = sd[2L]))
  eta <- cbind(0.3 + 0.8 * d$x, -0.2 + 0.5 * d$x) + u[d$g, ]
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  colnames(mu) <- c("a", "b", "c")
  d$Y <- rzad(nrow(d), mu, phi = 25, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
              prob = c(0.8, 0.2))
  d
}

test_that("two components: the Laplace fit is glmmTMB's beta mixed model", {
  skip_long_r()
  skip_if_not_installed("glmmTMB")
  cases <- list(
    list(f = Y ~ x + (1 | g), ft = yy ~ x + (1 | g), disp = ~ 1, sd = c(0.5, 0)),
    list(f = Y ~ x + (1 + x | g) | x, ft = yy ~ x + (1 + x | g), disp = ~ x,
         sd = c(0.5, 0.3), phi = function(x) exp(3 + 0.4 * x)))
  for (cs in cases) {
    d <- beta_groups(600, 30, cs$sd, if (is.null(cs$phi)) function(x) rep(20, length(x)) else cs$phi)
    # (glmmTMB's optimiser stops tighter than by default, so that its
    # estimates are good to the digits compared)
    m <- suppressWarnings(glmmTMB::glmmTMB(
      cs$ft, dispformula = cs$disp, data = d, family = glmmTMB::beta_family(),
      control = glmmTMB::glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1000,
                                                       iter.max = 1000))))
    fit <- zadr(cs$f, data = d, zero = NULL)
    expect_true(fit$converged)
    expect_lt(abs(fit$loglik - as.numeric(logLik(m))), 1e-6)
    expect_equal(unname(fixef(fit)), unname(glmmTMB::fixef(m)$cond), tolerance = 1e-5)
    # beta_family: precision exp(disp), logit link = log(mu_b / mu_a)
    prec <- unname(if (length(fit$precision)) coef(fit, model = "precision") else log(fit$phi))
    expect_equal(prec, unname(glmmTMB::fixef(m)$disp), tolerance = 1e-5)
    vc_t <- glmmTMB::VarCorr(m)$cond$g
    vc <- VarCorr(fit)$g
    expect_equal(unname(attr(vc, "stddev")), unname(attr(vc_t, "stddev")), tolerance = 1e-5)
    expect_equal(unname(as.matrix(ranef(fit)$g)), unname(as.matrix(glmmTMB::ranef(m)$cond$g)),
                 tolerance = 1e-5)
    # standard errors of the fixed part: both invert the Hessian of the
    # Laplace log-likelihood (a numerical one here)
    k <- length(fixef(fit))
    expect_equal(unname(sqrt(diag(vcov(fit, model = "mean")))),
                 unname(sqrt(diag(vcov(m)$cond))), tolerance = 1e-3)
  }
})

# The Laplace log-likelihood of a fit with three components and zeros,
# written afresh: each group's mode by optim(), the Hessian by optimHess(),
# the Dirichlet density of the positive parts, and the zero part as the
# pattern frequencies.
laplace_afresh <- function(d, be, phi, Sigma, detail = FALSE) {
  d$g <- droplevels(d$g)
  y <- d$Y
  X <- cbind(1, d$x)
  ldir <- function(yr, m) {
    s <- yr > 0
    a <- phi * m[s] / sum(m[s])
    lgamma(phi) - sum(lgamma(a)) + sum((a - 1) * log(yr[s]))
  }
  Si <- solve(Sigma)
  total <- 0
  for (g in levels(d$g)) {
    rows <- which(d$g == g)
    h <- function(u) {
      eta <- X[rows, , drop = FALSE] %*% be + matrix(u, length(rows), 2L, byrow = TRUE)
      mu <- exp(cbind(0, eta))
      sum(vapply(seq_along(rows), function(i) ldir(y[rows[i], ], mu[i, ]), 1)) -
        0.5 * sum(u * (Si %*% u)) - 0.5 * log(det(2 * pi * Sigma))
    }
    o <- optim(c(0, 0), h, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
    H <- optimHess(o$par, h, control = list(fnscale = -1, ndeps = c(1e-4, 1e-4)))
    total <- total + o$value + log(2 * pi) - 0.5 * log(det(-H))
    if (detail) return(list(mode = o$par, condvar = solve(-H)))
  }
  pat <- table(apply(y > 0, 1L, paste, collapse = ""))
  total + sum(pat * log(pat / sum(pat)))
}

test_that("three components with zeros: the Laplace log-likelihood recomputed afresh", {
  skip_long_r()
  d <- grouped_zeros()
  fit <- zadr(Y ~ x + (1 | g), data = d)
  expect_true(fit$converged)
  expect_false(fit$random$singular)
  ll <- laplace_afresh(d, fit$coefficients, fit$phi, fit$random$parts[[1L]]$Sigma)
  expect_lt(abs(fit$loglik - ll), 1e-6)
  # the modes and conditional covariances of the first group
  g1 <- laplace_afresh(d[d$g == "1", ], fit$coefficients, fit$phi, fit$random$parts[[1L]]$Sigma,
                       detail = TRUE)
  expect_equal(unname(unlist(ranef(fit)$g[1, ])), g1$mode, tolerance = 1e-5)
  expect_equal(unname(attr(ranef(fit)$g, "condVar")[, , 1]), g1$condvar, tolerance = 1e-4)
  # the estimates maximise it: no small change of the parameters increases it
  set.seed(3)
  for (i in 1:4) {
    db <- matrix(rnorm(4, sd = 0.02), 2)
    L <- t(chol(fit$random$parts[[1L]]$Sigma)) * exp(rnorm(1, sd = 0.02))
    expect_lt(laplace_afresh(d, fit$coefficients + db, fit$phi * exp(rnorm(1, sd = 0.02)),
                             L %*% t(L)), fit$loglik)
  }
  # a diagonal Sigma: fewer parameters, a lower likelihood
  dfit <- zadr(Y ~ x + diag(1 | g), data = d)
  expect_equal(attr(logLik(fit), "df") - attr(logLik(dfit), "df"), 1)
  expect_lte(dfit$loglik, fit$loglik + 1e-6)
  expect_equal(VarCorr(dfit)$g[1, 2], 0)
})

test_that("as the variances go to zero the fit becomes the fixed-effects fit", {
  d <- grouped_zeros(G = 15, each = 10, sd = c(0, 0), seed = 7)
  fix <- zadr(Y ~ x, data = d)
  fit <- zadr(Y ~ x + diag(1 | g), data = d)
  # the Laplace log-likelihood at the fixed fit's estimates tends to its
  # log-likelihood as Sigma = s^2 I shrinks (the error is of order s^2)
  ns <- asNamespace("Pelvarin")
  S <- ns$mixed_setup(fit$y, fit$x, NULL, NULL, fit$random$parts[[1L]]$group, fit$random$parts[[1L]]$V, 1L, TRUE)
  lap <- ns$laplace_objective(S)$f
  par0 <- c(fix$coefficients, log(fix$phi))
  gap <- vapply(c(1e-2, 1e-3, 0), function(s) lap(c(par0, s, s)), 1) +
    fix$zero$loglik - fix$loglik
  expect_lt(abs(gap[3L]), 1e-8)
  expect_lt(abs(gap[2L]), abs(gap[1L]) / 50)
  # here both variances are estimated as zero: a singular fit, reported as
  # such, with the fixed fit's estimates and log-likelihood
  expect_equal(fit$random$parts[[1L]]$theta, c(0, 0))
  expect_true(fit$random$singular)
  expect_true(fit$converged)
  expect_true(any(grepl("Singular fit", capture.output(print(fit)))))
  expect_equal(fit$coefficients, fix$coefficients, tolerance = 1e-5)
  expect_equal(fit$phi, fix$phi, tolerance = 1e-5)
  expect_lt(abs(fit$loglik - fix$loglik), 1e-6)
  a <- anova(fix, fit)
  expect_equal(a$Df[2L], 2)
})

test_that("predictions, simulations and residuals of a mixed fit", {
  d <- grouped_zeros(G = 10, each = 8)
  fit <- zadr(Y ~ x + (1 | g), data = d)
  X <- cbind(1, d$x)
  # at zero effects: the fixed part's means
  mu0 <- exp(cbind(0, X %*% fit$coefficients))
  mu0 <- mu0 / rowSums(mu0)
  expect_equal(unname(predict(fit, re.form = NA, type = "mean")), unname(mu0))
  # with the effects: each group's modes added to the log-ratios
  U <- as.matrix(ranef(fit)$g)
  mu1 <- exp(cbind(0, X %*% fit$coefficients + U[as.integer(d$g), ]))
  mu1 <- mu1 / rowSums(mu1)
  expect_equal(unname(predict(fit, type = "mean")), unname(mu1))
  expect_equal(predict(fit, newdata = d[1:5, ], type = "mean"), predict(fit, type = "mean")[1:5, ])
  # a new group gets no effect
  nd <- data.frame(x = 0.5, g = "new")
  expect_equal(unname(predict(fit, nd, type = "link")),
               unname(cbind(1, 0.5) %*% fit$coefficients))
  expect_equal(rowSums(predict(fit)), rep(1, nrow(d)), ignore_attr = TRUE)
  expect_equal(dim(residuals(fit, "quantile")), dim(d$Y))
  s1 <- simulate(fit, 2, seed = 5)
  expect_identical(s1, simulate(fit, 2, seed = 5))
  expect_equal(dim(s1$sim_1), dim(d$Y))
  expect_equal(rowSums(s1$sim_2), rep(1, nrow(d)), ignore_attr = TRUE)
  s2 <- simulate(fit, 1, seed = 5, re.form = NULL)
  expect_equal(dim(s2$sim_1), dim(d$Y))
  ## conditional covariances: one m x m matrix per group
  expect_equal(dim(attr(ranef(fit)$g, "condVar")), c(2L, 2L, 10L))
  td <- tidy(fit)
  expect_setequal(unique(td$effect), c("fixed", "ran_pars"))
  expect_equal(glance(fit)$df, attr(logLik(fit), "df"))
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * attr(logLik(fit), "df"))
})

test_that("group-effect terms the fit does not take are refused", {
  d <- grouped_zeros(G = 5, each = 4)
  d$h <- factor(rep(1:2, length.out = nrow(d)))
  expect_error(zadr(Y ~ x + (1 | g) + (1 | h), data = d), "one grouping factor|group-effect terms")
  expect_error(zadr(Y ~ x + (1 + x || g), data = d), "diag")
  expect_error(zadr(Y ~ x | x + (1 | g), data = d), "mean part")
  expect_error(zadr(Y ~ x + (1 | g / h), data = d), "nested")
})

test_that("real grouped data: white- against blue-collar pay by industry, as glmmTMB", {
  skip_long_r()
  skip_if_not_installed("glmmTMB")
  p <- payments[payments$spay_wc > 0 & payments$spay_bc > 0, ]
  p$Y <- cbind(bc = p$spay_bc, wc = p$spay_wc) / (p$spay_bc + p$spay_wc)
  p$y <- p$Y[, 2L]
  p$nace <- factor(p$nace)
  p$yr <- p$year - 2004
  m <- suppressWarnings(glmmTMB::glmmTMB(
    y ~ yr + (1 | nace), data = p, family = glmmTMB::beta_family(),
    control = glmmTMB::glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1000,
                                                     iter.max = 1000))))
  fit <- zadr(Y ~ yr + (1 | nace), data = p, zero = NULL)
  expect_lt(abs(fit$loglik - as.numeric(logLik(m))), 1e-6)
  # (five industries: the likelihood is flat along the intercept and the
  # effects, where the two optimisers stop a few 1e-6 apart)
  expect_equal(unname(fixef(fit)), unname(glmmTMB::fixef(m)$cond), tolerance = 1e-4)
  expect_equal(unname(log(fit$phi)), unname(glmmTMB::fixef(m)$disp), tolerance = 1e-5)
  expect_equal(unname(attr(VarCorr(fit)$nace, "stddev")),
               unname(attr(glmmTMB::VarCorr(m)$cond$nace, "stddev")), tolerance = 1e-5)
  expect_equal(unname(as.matrix(ranef(fit)$nace)),
               unname(as.matrix(glmmTMB::ranef(m)$cond$nace)), tolerance = 1e-4)
})

test_that("bias-adjusted estimates are refused with group effects", {
  set.seed(11)
  d <- data.frame(x = rnorm(60), g = factor(rep(1:12, 5)))
  d$Y <- rzad(60, c(A = .3, B = .3, C = .4), 20)
  expect_error(zadr(Y ~ x + (1 | g), data = d, type = "BC"), "not available with group effects")
})

# The fit without group effects is the model with all variances zero, so its
# log-likelihood bounds the mixed fit's from below; a fit reported as
# converged is at a maximum (its covariance has positive variances). The
# random slope on a covariate of scale 1e6 is the same model as on the
# covariate divided by 1e6: the same log-likelihood.
test_that("group-effects fits reach at least the fit without group effects", {
  set.seed(1)
  n <- 12
  d1 <- data.frame(x = rnorm(n), g = factor(rep(1:3, 4)))
  Y <- matrix(rexp(n * 3), n) + 50
  d1$Y <- Y / rowSums(Y)
  set.seed(3)
  d2 <- data.frame(g = factor(rep(1:8, each = 6)), x = rnorm(48) * 1e6)
  eta <- cbind(0.3 + 0.4e-6 * d2$x, -0.2 + 0.2e-6 * d2$x) + rnorm(8, sd = 0.4)[d2$g]
  mu <- exp(cbind(0, eta))
  d2$Y <- rzad(48, mu / rowSums(mu), phi = 30)
  d2$xs <- d2$x / 1e6
  cases <- list(
    list(d = d1, f = Y ~ x + (1 | g), f0 = Y ~ x),
    list(d = d2, f = Y ~ x + diag(1 + x | g), f0 = Y ~ x, same = Y ~ xs + diag(1 + xs | g)))
  for (cs in cases) {
    f0 <- zadr(cs$f0, data = cs$d)
    fit <- zadr(cs$f, data = cs$d)
    expect_true(is.finite(fit$loglik))
    expect_gte(fit$loglik, f0$loglik - 1e-6)
    expect_true(fit$converged)
    v <- diag(fit$random$vcov)
    expect_true(all(v[!is.na(v)] > 0))
    expect_gte(anova(f0, fit)$Chisq[2L], -1e-6)
    if (!is.null(cs$same)) {
      fs <- zadr(cs$same, data = cs$d)
      expect_equal(fit$loglik, fs$loglik, tolerance = 1e-6)
      expect_equal(unname(attr(VarCorr(fit)$g, "stddev")[c(1, 3)]),
                   unname(attr(VarCorr(fs)$g, "stddev")[c(1, 3)]), tolerance = 1e-3)
    }
  }
})

test_that("errors inside the Laplace likelihood (time limits, interrupts) stop the fit", {
  d <- grouped_zeros(G = 5, each = 4)
  fix <- zadr(Y ~ x, data = d)
  ns <- asNamespace("Pelvarin")
  S <- ns$mixed_setup(fix$y, fix$x, NULL, NULL, d$g, matrix(1, nrow(d), 1L), 1L, TRUE)
  lap <- ns$laplace_objective(S)$f
  par <- c(fix$coefficients, log(fix$phi), 0.3, 0.3)
  expect_true(is.finite(lap(par)))
  # what setTimeLimit() signals from inside the computation
  suppressMessages(trace("mixed_modes", quote(stop("reached elapsed time limit")),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("mixed_modes", where = ns)))
  expect_error(lap(par), "reached elapsed time limit")
})

test_that("predictions with group effects use the fitted levels of the design's factors", {
  set.seed(5)
  d <- data.frame(g = factor(rep(1:6, each = 6)), f = factor(rep(c("a", "b", "c"), 12)))
  d$Y <- rzad(36, c(.3, .4, .3), phi = 30)
  fit <- suppressWarnings(zadr(Y ~ f + (1 + f | g), data = d))
  want <- predict(fit, type = "mean")
  rows <- c(1, 2, 3, 4)
  cases <- list(
    reordered = factor(as.character(d$f[rows]), levels = c("c", "b", "a")),
    one_level = factor(rep("a", 4)),
    character = rep("b", 4))
  for (nm in names(cases)) {
    nd <- d[rows, ]
    nd$f <- cases[[nm]]
    keep <- as.character(d$f[rows]) == as.character(nd$f)
    expect_equal(predict(fit, nd, type = "mean")[keep, ], want[rows[keep], ], info = nm)
  }
  # with no grouping variable: say so, and how to predict without the effects
  expect_error(predict(fit, data.frame(f = "a")),
               "lacks the grouping variable 'g'.*re.form = NA")
  expect_equal(dim(predict(fit, data.frame(f = "a"), re.form = NA, type = "mean")), c(1L, 3L))
})

test_that("grouping by an interaction of non-factors: the observed combinations", {
  d <- grouped_zeros(G = 6, each = 6, seed = 4)
  d$a <- rep(1:3, 12)
  d$b <- rep(1:2, each = 18)
  d$ab <- interaction(d$a, d$b, drop = TRUE)
  fit <- zadr(Y ~ x + diag(1 | a:b), data = d)
  ref <- zadr(Y ~ x + diag(1 | ab), data = d)
  expect_equal(nlevels(fit$random$parts[[1L]]$group), 6L)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-8)
  nd <- data.frame(x = 0.5, a = 2, b = 1)
  expect_equal(predict(fit, nd, type = "link"),
               predict(ref, data.frame(x = 0.5, ab = "2.1"), type = "link"), ignore_attr = TRUE)
})

test_that("simulate() on a mixed fit checks the number and size of its draws first", {
  d <- grouped_zeros(G = 5, each = 4)
  fit <- zadr(Y ~ x + diag(1 | g), data = d)
  expect_error(simulate(fit, 2^31), "'nsim' = 2147483648 is too large")
  fit$control$memory_limit <- 1e6
  expect_error(simulate(fit, 1e8), "nsim = 100000000 draws.*memory")
})

test_that("mixed fits too large to start stop at once with a classed error", {
  d <- grouped_zeros(G = 5, each = 4)
  small <- zad_control(mixed_work_limit = 1e4)
  expect_error(zadr(Y ~ x + (1 | g), data = d, control = small), class = "zad_cost_error")
  expect_error(zadr(Y ~ x + (1 | g), data = d, control = small),
               "20 rows in 5 groups of 'g'.*mixed_work_limit")
  # 1e5 groups of one row: refused by default
  set.seed(1)
  G <- 1e5
  big <- data.frame(g = factor(seq_len(G)), x = rnorm(G))
  big$Y <- rzad(G, c(.3, .3, .4), 20)
  expect_error(zadr(Y ~ x + (1 | g), data = big), class = "zad_cost_error")
})

test_that("group effects need two groups among the rows that take part", {
  set.seed(3)
  n <- 40
  d <- data.frame(x = rnorm(n), g = factor(rep(1:10, each = 4)))
  d$Y <- rzad(n, c(0.3, 0.3, 0.4), 30)
  # weights that leave a single group: refused as a single level is
  d$w <- as.numeric(d$g == "1")
  expect_error(zadr(Y ~ x + (1 | g), data = d, weights = w),
               "has 1 level among the rows of positive weight")
  expect_error(zadr(Y ~ x + (1 | g), data = d[d$g == "1", ]), "has 1 level")
})

test_that("predictions of a mixed fit stay compositions at large covariates, for both zero models", {
  d <- grouped_data()
  nd <- data.frame(x = c(-3000, -300, 0, 300, 3000), g = factor(c(1, 2, 3, 1, 2)))
  for (zt in c("pattern", "component")) {
    m <- suppressWarnings(zadr(Y ~ x + (1 | g), data = d, zero_type = zt))
    for (re in list(NULL, NA)) {
      p <- predict(m, nd, re.form = re)
      expect_false(anyNA(p))
      expect_equal(unname(rowSums(p)), rep(1, nrow(nd)), tolerance = 1e-10)
    }
  }
})

test_that("group effects are not fitted where the fit without them has no maximum", {
  d <- data.frame(x = c(-0.5, 0.3, 1.2), x2 = c(0.1, -1, 0.7), g = factor(c("a", "b", "c")))
  d$Y <- cbind(y1 = c(0.3, 0.6, 0.45), y2 = c(0.7, 0.4, 0.55))
  # three rows fitted exactly by three coefficients: phi runs away
  expect_error(suppressWarnings(zadr(Y ~ x + x2 + (1 | g), data = d, zero = NULL)),
               class = "zad_input_error")
})

test_that("an infinite covariate in the group effects' design is refused naming its rows", {
  # (only in a random slope: the fixed part, which would refuse it, has no x)
  set.seed(1)
  d <- data.frame(x = c(-Inf, rnorm(11)), g = factor(rep(c("a", "b", "c"), 4)))
  d$Y <- rzad(12, cbind(a = 0.3, b = 0.3, c = 0.4)[rep(1, 12), ], phi = 20)
  expect_error(zadr(Y ~ 1 + (1 + x | g), data = d),
               "group effects' design .* infinite values in row 1", class = "zad_input_error")
})
