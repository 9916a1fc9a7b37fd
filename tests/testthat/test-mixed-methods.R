# The methods of fits with group effects: intervals (Wald on the log
# standard deviations, the parametric bootstrap through the refit road),
# likelihood-ratio tests with boundary p-values, term deletions, predictions
# and simulations with and without the groups' effects, the diagnostic
# panels, and the marginaleffects and emmeans glue. The evidence is
# computed here: mean maps and delta methods by hand, refits through the
# front end, integrals by integrate().

# Two components (no zeros) in G groups of `each` rows, random intercepts
# of sd 0.6 and slopes in x of sd `slope`.
two_part_groups <- function(G = 6, each = 6, slope = 0, seed = 2) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(G), each = each)), x = runif(G * each),
                  x2 = rnorm(G * each))
  u <- rnorm(G, sd = 0.6)
  s <- rnorm(G, sd = slope)
  mu <- plogis(0.3 + 0.8 * d$x + u[d$g] + s[d$g] * d$x)
  d$Y <- rzad(nrow(d), cbind(a = 1 - mu, b = mu), phi = 25)
  d
}

# The mean composition for log-ratios eta (n x K), reference first.
mean_of <- function(eta) {
  e <- exp(cbind(0, eta))
  e / rowSums(e)
}

test_that("predict() with and without the groups' effects: the mean maps computed here", {
  d <- two_part_groups(slope = 0.4)
  fit <- zadr(Y ~ x + (1 + x | g), data = d, zero = NULL)
  be <- fit$coefficients
  U <- as.matrix(ranef(fit)$g)
  X <- cbind(1, d$x)
  # conditional on the modes, the default: x'be + v'u_g with v = (1, x)
  cond <- mean_of(X %*% be + rowSums(X * U[as.integer(d$g), ]))
  expect_equal(unname(predict(fit, type = "mean")), unname(cond), tolerance = 1e-12)
  expect_equal(unname(predict(fit, type = "mean", re.form = NULL)), unname(cond),
               tolerance = 1e-12)
  # at zero effects
  expect_equal(unname(predict(fit, type = "mean", re.form = NA)), unname(mean_of(X %*% be)),
               tolerance = 1e-12)
  # new data: a fitted group takes its modes, a new one effects of zero
  nd <- data.frame(x = c(0.25, 0.75), g = c("3", "unseen"))
  want <- mean_of(cbind(1, nd$x) %*% be + c(sum(c(1, 0.25) * U["3", ]), 0))
  expect_equal(unname(predict(fit, nd, type = "mean")), unname(want), tolerance = 1e-12)
  expect_error(predict(fit, re.form = ~ (1 | g)), class = "zad_input_error")
})

test_that("simulate(): re.form = NULL draws around the conditional means, NA with new effects", {
  d <- two_part_groups()
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  nsim <- 400
  cond <- simulate(fit, nsim, seed = 7, re.form = NULL)
  ybar <- rowMeans(sapply(cond, function(y) y[, 2L]))
  mu <- predict(fit, type = "mean")[, 2L]
  # (each draw's b share has variance mu (1 - mu) / (phi + 1))
  se <- sqrt(mu * (1 - mu) / (fit$phi + 1) / nsim)
  expect_lt(max(abs(ybar - mu) / se), 4.5)
  # new effects u ~ N(0, s^2): the mean share of a row is the integral of
  # plogis(eta + u) over u, and the rows of a group move together
  marg <- simulate(fit, nsim, seed = 7)
  expect_identical(marg, simulate(fit, nsim, seed = 7, re.form = NA))
  ym <- sapply(marg, function(y) y[, 2L])
  s <- attr(VarCorr(fit)$g, "stddev")
  eta <- drop(cbind(1, d$x) %*% fit$coefficients)
  Ey <- vapply(eta, function(e)
    integrate(function(u) plogis(e + u) * dnorm(u, sd = s), -Inf, Inf, rel.tol = 1e-10)$value, 1)
  sd_m <- apply(ym, 1L, sd) / sqrt(nsim)
  expect_lt(max(abs(rowMeans(ym) - Ey) / sd_m), 4.5)
  # the group's shared effect: two rows of one group are correlated across
  # the draws with new effects, not with the fitted ones
  r_new <- cor(ym[1L, ], ym[2L, ])
  r_fit <- cor(sapply(cond, function(y) y[1L, 2L]), sapply(cond, function(y) y[2L, 2L]))
  expect_gt(r_new, 0.3)
  expect_lt(abs(r_fit), 0.2)
})

test_that("Wald intervals of the standard deviations: exp(log sd -/+ z se) by hand", {
  z <- qnorm(0.95)
  # one variance: sd = theta, se(log sd) = se(theta) / theta
  d <- two_part_groups()
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  th <- fit$random$parts[[1L]]$theta
  vth <- fit$random$vcov["theta1", "theta1"]
  ci <- confint(fit, level = 0.9)
  expect_equal(unname(ci["sd__b:(Intercept)", ]), th * exp(c(-1, 1) * z * sqrt(vth) / th),
               tolerance = 1e-12)
  # the fixed rows are the Wald intervals of vcov()
  cf <- coef(fit)
  expect_equal(ci[names(cf), ], confint(fit, parm = names(cf), level = 0.9))
  # a column of the model matrix stands for its coefficients, as for fits
  # without group effects
  expect_equal(confint(fit, parm = "x", level = 0.9), ci["b:x", , drop = FALSE])
  expect_equal(unname(ci[names(cf), 2L]), unname(cf + z * sqrt(diag(vcov(fit)))))
  expect_equal(confint(fit, model = "random", level = 0.9), ci["sd__b:(Intercept)", , drop = FALSE])
  # the method's name in any case, as drop1()'s test = "Wald"
  expect_identical(confint(fit, method = "Wald", level = 0.9), ci)
  expect_error(confint(fit, method = "bogus"), "should be one of", class = "zad_input_error")
  # an unstructured 2 x 2 covariance: sd_2 = sqrt(L21^2 + L22^2); the
  # gradient of log sd in the entries of L by numerical differentiation
  d3 <- three_part_groups()
  f3 <- zadr(Y ~ x + (1 | g), data = d3)
  th <- f3$random$parts[[1L]]$theta
  V <- f3$random$vcov[paste0("theta", 1:3), paste0("theta", 1:3)]
  logsd <- function(t) log(c(abs(t[1L]), sqrt(t[2L]^2 + t[3L]^2)))
  J <- num_jacobian(logsd, th)
  se <- sqrt(diag(J %*% V %*% t(J)))
  want <- exp(logsd(th) + outer(se, qnorm(c(0.025, 0.975))))
  ci3 <- confint(f3, model = "random")
  expect_equal(unname(ci3), want, tolerance = 1e-8)
  expect_equal(unname(exp(logsd(th))), unname(attr(VarCorr(f3)$g, "stddev")))
  # tidy() reports the same intervals and sd * se(log sd)
  td <- tidy(f3, conf.int = TRUE)
  ran <- td[td$effect == "ran_pars" & startsWith(td$term, "sd__"), ]
  expect_equal(ran$conf.low, want[, 1L], tolerance = 1e-8)
  expect_equal(ran$std.error, exp(logsd(th)) * se, tolerance = 1e-8)
  # a 'vcov' that cannot serve the standard deviations is said to be unused
  expect_warning(confint(f3, model = "random", vcov = vcov(f3)), "not used")
})

test_that("Wald intervals of the standard deviation against glmmTMB's", {
  skip_long_r()
  skip_if_not_installed("glmmTMB")
  d <- two_part_groups(G = 12, each = 8, seed = 5)
  d$y <- d$Y[, 2L]
  m <- suppressWarnings(glmmTMB::glmmTMB(
    y ~ x + (1 | g), data = d, family = glmmTMB::beta_family(),
    control = glmmTMB::glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1000,
                                                     iter.max = 1000))))
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  ref <- confint(m, parm = "theta_", method = "wald")
  # (2e-6 apart when written: a numerical Hessian against TMB's exact one)
  expect_equal(unname(confint(fit, model = "random")[1L, ]), unname(ref[1L, 1:2]),
               tolerance = 1e-4)
})

test_that("confint(method = \"boot\") refits draws with new effects, the same for any cores", {
  skip_long_r()
  d <- two_part_groups()
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  b1 <- confint(fit, method = "boot", R = 12, seed = 4)
  expect_equal(rownames(b1), c(names(coef(fit)), "sd__b:(Intercept)"))
  reps <- attr(b1, "replicates")
  expect_equal(nrow(reps), 12L)
  expect_true(all(reps[, "sd__b:(Intercept)"] >= 0))
  # the first replicate is the front end's fit of the first draw (the first
  # chunk of replicates is drawn from the L'Ecuyer-CMRG stream of the seed)
  y1 <- withr::with_preserve_seed({
    set.seed(4, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
    y <- simulate(fit, 12)$sim_1
    RNGkind("Mersenne-Twister", "Inversion", "Rejection")
    y
  })
  d1 <- d
  d1$Y <- y1
  f1 <- zadr(Y ~ x + (1 | g), data = d1, zero = NULL)
  expect_equal(unname(reps[1L, ]), unname(c(coef(f1), attr(VarCorr(f1)$g, "stddev"))),
               tolerance = 1e-8)
  skip_on_os("windows")
  b2 <- confint(fit, method = "boot", R = 12, seed = 4, cores = 2)
  expect_identical(unclass(b1), unclass(b2))
  # parm may name the standard deviation alone
  b3 <- confint(fit, parm = "sd__b:(Intercept)", method = "boot", R = 12, seed = 4)
  expect_equal(unclass(b3)[1L, ], unclass(b1)["sd__b:(Intercept)", ])
})

test_that("a mixed fit with whole-number weights is bootstrapped as its rows replicated", {
  skip_long_r()
  d <- two_part_groups()
  d$w <- rep(c(1, 2), length.out = nrow(d))
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL, weights = w)
  long <- d[rep(seq_len(nrow(d)), d$w), ]
  flat <- zadr(Y ~ x + (1 | g), data = long, zero = NULL)
  expect_equal(coef(fit), coef(flat), tolerance = 1e-6)
  bw <- confint(fit, method = "boot", R = 6, seed = 9)
  bl <- confint(flat, method = "boot", R = 6, seed = 9)
  expect_equal(unclass(bw), unclass(bl), tolerance = 1e-6, ignore_attr = TRUE)
})

test_that("estfun() and the sandwiches say what to use instead", {
  d <- two_part_groups()
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  skip_if_not_installed("sandwich")
  for (call in list(quote(sandwich::estfun(fit)), quote(sandwich::vcovCL(fit, cluster = ~ g)),
                    quote(sandwich::sandwich(fit)), quote(sandwich::bread(fit))))
    expect_error(eval(call), "use vcov\\(fit\\)", class = "zad_unsupported_error")
})

test_that("anova(): boundary p-values where one group effect is added", {
  d <- two_part_groups(slope = 0.5, seed = 6)
  f0 <- zadr(Y ~ x + x2, data = d, zero = NULL)
  f1 <- zadr(Y ~ x + x2 + (1 | g), data = d, zero = NULL)
  f2 <- suppressWarnings(zadr(Y ~ x + x2 + (1 + x | g), data = d, zero = NULL))
  f1s <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  lr <- function(a, b) 2 * (b$loglik - a$loglik)
  cases <- list(
    # one variance: 50:50 mixture of chi-square on 0 and 1 df
    list(fits = list(f0, f1), p = 0.5 * pchisq(lr(f0, f1), 1, lower.tail = FALSE),
         note = "mixture"),
    # a slope with its covariance with the intercept: chi-square on 1 and 2 df
    list(fits = list(f1, f2), p = 0.5 * pchisq(lr(f1, f2), 1, lower.tail = FALSE) +
           0.5 * pchisq(lr(f1, f2), 2, lower.tail = FALSE), note = "mixture"),
    # a fixed term between fits with the same effects: the plain chi-square
    list(fits = list(f1s, f1), p = pchisq(lr(f1s, f1), 1, lower.tail = FALSE), note = NA))
  for (cs in cases) {
    a <- do.call(anova, cs$fits)
    expect_equal(a[["Pr(>Chisq)"]][2L], cs$p, tolerance = 1e-12)
    head <- paste(attr(a, "heading"), collapse = " ")
    if (is.na(cs$note)) expect_false(grepl("boundary", head)) else
      expect_match(head, "50:50 mixture")
  }
  # the larger model first gives the same test
  expect_equal(anova(f1, f0)[["Pr(>Chisq)"]][2L], cases[[1L]]$p, tolerance = 1e-12)
  # several variances at once (two log-ratios' intercepts and their
  # covariance): the chi-square p-value, said to be conservative
  d3 <- three_part_groups()
  g0 <- zadr(Y ~ x, data = d3)
  g1 <- zadr(Y ~ x + (1 | g), data = d3)
  a3 <- anova(g0, g1)
  expect_equal(a3$Df[2L], 3)
  expect_equal(a3[["Pr(>Chisq)"]][2L], pchisq(lr(g0, g1), 3, lower.tail = FALSE))
  expect_match(paste(attr(a3, "heading"), collapse = " "), "conservative")
})

test_that("anova() refuses group effects that are not nested, and keeps the nested ones", {
  d3 <- three_part_groups()
  d3$h <- factor(rep(1:4, length.out = nrow(d3)))
  fits <- list(
    un = zadr(Y ~ x + (1 | g), data = d3),             # two variances and their covariance
    dg = suppressWarnings(zadr(Y ~ x + diag(1 + x | g), data = d3)),  # four variances
    h = suppressWarnings(zadr(Y ~ x + (1 + x | h), data = d3)),
    fixed = zadr(Y ~ x, data = d3),
    poly = zadr(Y ~ poly(x, 4), data = d3))             # more parameters, no group effects
  # the diagonal covariance has no covariance of the intercepts and the
  # unstructured one no slopes: neither is a special case of the other,
  # though the second has one parameter more; nor are effects of different
  # grouping factors nested, nor group effects in a fit without them
  bad <- list(c("un", "dg"), c("dg", "un"), c("un", "h"), c("un", "poly"))
  for (b in bad)
    expect_error(anova(fits[[b[1]]], fits[[b[2]]]), "not nested", class = "zad_unsupported_error")
  # nested: the fit without group effects inside either, and diagonal
  # intercepts inside unstructured intercepts and slopes
  dgi <- zadr(Y ~ x + diag(1 | g), data = d3)
  un2 <- suppressWarnings(zadr(Y ~ x + (1 + x | g), data = d3))
  for (ok in list(list(fits$fixed, fits$un), list(fits$un, fits$fixed), list(dgi, fits$dg),
                  list(fits$fixed, dgi, fits$un, un2))) {
    a <- do.call(anova, ok)
    p <- a[["Pr(>Chisq)"]][-1L]
    expect_true(all(p >= 0 & p <= 1))
  }
})

test_that("drop1() on a mixed fit refits it without each fixed term", {
  d <- two_part_groups()
  fit <- zadr(Y ~ x + x2 + (1 | g), data = d, zero = NULL)
  dr <- drop1(fit)
  # the same smaller models through the front end
  lls <- c(x = zadr(Y ~ x2 + (1 | g), data = d, zero = NULL)$loglik,
           x2 = zadr(Y ~ x + (1 | g), data = d, zero = NULL)$loglik)
  expect_equal(rownames(dr), c("<none>", "x", "x2"))
  expect_equal(dr$LRT[-1L], unname(2 * (fit$loglik - lls)), tolerance = 1e-6)
  expect_equal(dr$Df[-1L], c(1, 1))
  expect_match(attr(dr, "heading")[2L], "(1 | g)", fixed = TRUE)
  # Wald: b^2 / var(b) from the Laplace covariance
  dw <- drop1(fit, test = "Wald")
  b <- coef(fit)[c("b:x", "b:x2")]
  expect_equal(dw$Wald[-1L], unname(b^2 / diag(vcov(fit))[names(b)]), tolerance = 1e-10)
  # the zero-pattern model's terms: the mixed part stands, only the pattern
  # model is refitted
  d3 <- three_part_groups()
  f3 <- zadr(Y ~ x + (1 | g), data = d3, zero = ~ x)
  dz <- drop1(f3, model = "zero")
  f3z <- zadr(Y ~ x + (1 | g), data = d3)
  expect_equal(dz$logLik[2L], f3z$loglik, tolerance = 1e-6)
  # a group-effect term is not added by add1(): anova() tests it
  expect_error(add1(fit, ~ . + (1 | x2)), "anova", class = "zad_unsupported_error")
  expect_warning(drop1(fit, test = "Wald", bogus = 1), "not used: bogus")
})

test_that("plot() of a mixed fit draws the conditional modes with their intervals", {
  d <- three_part_groups()
  fit <- zadr(Y ~ x + (1 | g), data = d)
  # the segments drawn in the modes' panels: the modes -/+ z sd, groups in
  # the order of their modes
  rec <- segments_recorder()
  expect_invisible(plot(fit, which = 3, level = 0.9))
  U <- as.matrix(ranef(fit)$g)
  cv <- attr(ranef(fit)$g, "condVar")
  expect_length(rec$drawn, 2L)
  for (e in 1:2) {
    o <- order(U[, e])
    sd <- sqrt(cv[e, e, ])[o]
    expect_equal(unname(rec$drawn[[e]]$x0), unname(U[o, e] - qnorm(0.95) * sd))
    expect_equal(unname(rec$drawn[[e]]$x1), unname(U[o, e] + qnorm(0.95) * sd))
  }
  # only the effects of the chosen components
  rec$drawn <- list()
  plot(fit, which = 3, components = "c")
  expect_length(rec$drawn, 1L)
  expect_error(plot(fit, which = 3, components = "a"), "reference", class = "zad_input_error")
  expect_error(plot(fit, which = 4), class = "zad_input_error")
  expect_error(plot(fit, level = 2), class = "zad_input_error")
  expect_invisible(plot(fit))
})

test_that("marginaleffects on a mixed fit: predictions as predict(), delta method by hand", {
  skip_if_not_installed("marginaleffects")
  d <- three_part_groups()
  fit <- zadr(Y ~ x + (1 | g), data = d)
  nd <- data.frame(x = c(0.2, 0.7, 0.9), g = factor(c("1", "4", "8"), levels = levels(d$g)))
  U <- as.matrix(ranef(fit)$g)
  V <- vcov(fit, model = "mean")
  be <- fit$coefficients
  for (re in list(NULL, NA)) {
    off <- if (is.null(re)) U[as.character(nd$g), ] else 0
    pred <- function(b) as.vector(mean_of(cbind(1, nd$x) %*% matrix(b, 2L) + off))
    mp <- suppressWarnings(marginaleffects::predictions(fit, newdata = nd, type = "mean",
                                                        re.form = re))
    expect_equal(mp$estimate, pred(as.vector(be)), tolerance = 1e-10)
    expect_equal(mp$estimate, as.vector(predict(fit, nd, type = "mean", re.form = re)))
    J <- num_jacobian(pred, as.vector(be))
    expect_equal(mp$std.error, sqrt(diag(J %*% V %*% t(J))), tolerance = 1e-4)
  }
  # average slopes in x, conditional on the modes by default: the mean over
  # the rows of the derivative of each share
  sl <- marginaleffects::avg_slopes(fit, variables = "x", type = "mean")
  h <- 1e-5
  up <- predict(fit, transform(d, x = x + h), type = "mean")
  dn <- predict(fit, transform(d, x = x - h), type = "mean")
  expect_equal(sl$estimate, unname(colMeans((up - dn) / (2 * h))), tolerance = 1e-5)
})

test_that("emmeans on a mixed fit: at zero effects, as predict(re.form = NA)", {
  skip_if_not_installed("emmeans")
  d <- three_part_groups()
  fit <- zadr(Y ~ x + (1 | g), data = d)
  xs <- c(0.2, 0.8)
  em <- summary(emmeans::emmeans(fit, ~ x | component, at = list(x = xs), mode = "mean"))
  want <- predict(fit, data.frame(x = xs), type = "mean", re.form = NA)
  expect_equal(em$emmean, as.vector(want), tolerance = 1e-10)
  pred <- function(b) as.vector(mean_of(cbind(1, xs) %*% matrix(b, 2L)))
  J <- num_jacobian(pred, as.vector(fit$coefficients))
  expect_equal(em$SE, sqrt(diag(J %*% vcov(fit, model = "mean") %*% t(J))), tolerance = 1e-4)
  # on the log-ratio scale: linear in the coefficients
  el <- summary(emmeans::emmeans(fit, ~ x | component, at = list(x = xs), mode = "link"))
  expect_equal(el$emmean, as.vector(cbind(1, xs) %*% fit$coefficients), tolerance = 1e-10)
  expect_error(emmeans::emmeans(fit, ~ x, re.form = NULL), "effects of zero",
               class = "zad_unsupported_error")
})

test_that("a bootstrap of a fit with group effects is refused where its refits exceed the work limit", {
  d <- three_part_groups()
  w <- zadr(Y ~ x + (1 | g), data = d)$random$work
  expect_gt(w, 0)
  # the same fit with a limit of three times its own work: five refits of
  # that work are refused before any starts, two are not
  f <- zadr(Y ~ x + (1 | g), data = d, control = zad_control(mixed_work_limit = 3 * w))
  expect_equal(f$random$work, w)
  expect_error(confint(f, method = "boot", R = 5, seed = 1),
               "R = 5 bootstrap refits .* above the limit", class = "zad_cost_error")
  expect_no_error(suppressWarnings(confint(f, method = "boot", R = 2, seed = 1)))
})
