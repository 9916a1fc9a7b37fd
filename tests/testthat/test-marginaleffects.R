# marginaleffects on zadr and zad_mle fits: against the beta regression peer
# (two components) and the plain Dirichlet regression peer (no zeros, three
# components), delta-method standard errors by hand, and by simulation.

# the largest difference relative to the largest entry
rel_err <- function(a, b) max(abs(unname(a) - unname(b))) / max(abs(unname(b)))

test_that("with two components the results equal the beta regression peer's", {
  skip_if_not_installed("marginaleffects")
  skip_if_not_installed("betareg")
  me <- asNamespace("marginaleffects")
  data("GasolineYield", package = "betareg", envir = environment())
  data("ReadingSkills", package = "betareg", envir = environment())
  bctl <- betareg::betareg.control(fstol = 1e-12, fsmaxit = 500L)
  ctl <- zad_control(tol = 1e-10, maxiters = 500L)
  b1 <- betareg::betareg(yield ~ batch + temp, data = GasolineYield, control = bctl)
  z1 <- zadr(cbind(other = 1 - yield, yield) ~ batch + temp, data = GasolineYield, control = ctl)
  b2 <- betareg::betareg(accuracy ~ dyslexia * iq | dyslexia + iq, data = ReadingSkills,
                         control = bctl)
  # (converged as far as rounding allows: a tolerance below the rounding noise
  # of the log-likelihood warns that it cannot be met)
  z2 <- suppressWarnings(zadr(cbind(1 - accuracy, acc = accuracy) ~ dyslexia * iq | dyslexia + iq,
                              data = ReadingSkills, control = zad_control(tol = 1e-14,
                                                                          maxiters = 200L)))
  same <- function(pz, pb, group) {
    pz <- pz[pz$group == group, ]
    # (the peer's side warns that its data were found in its model frame)
    pb <- suppressWarnings(pb)
    expect_lt(rel_err(pz$estimate, pb$estimate), 1e-6)
    expect_lt(rel_err(pz$std.error, pb$std.error), 1e-6)
  }
  nd <- GasolineYield[c(1, 10, 20, 32), ]
  same(me$predictions(z1, newdata = nd), me$predictions(b1, newdata = nd), "yield")
  G <- GasolineYield
  R <- ReadingSkills
  same(me$avg_slopes(z1, variables = "temp", newdata = G, numderiv = "richardson"),
       me$avg_slopes(b1, variables = "temp", newdata = G, numderiv = "richardson"), "yield")
  same(me$avg_comparisons(z1, variables = "batch", newdata = G),
       me$avg_comparisons(b1, variables = "batch", newdata = G), "yield")
  same(me$avg_slopes(z2, variables = "iq", by = "dyslexia", newdata = R, numderiv = "richardson"),
       me$avg_slopes(b2, variables = "iq", by = "dyslexia", newdata = R, numderiv = "richardson"),
       "acc")
  # the precision has no group
  pz <- me$avg_comparisons(z2, variables = "dyslexia", type = "precision", newdata = R)
  pb <- suppressWarnings(me$avg_comparisons(b2, variables = "dyslexia", type = "precision",
                                            newdata = R))
  expect_lt(rel_err(pz$estimate, pb$estimate), 1e-6)
  expect_lt(rel_err(pz$std.error, pb$std.error), 1e-6)
  # the other share is the complement
  s <- me$avg_slopes(z1, variables = "temp", newdata = G)
  expect_equal(s$estimate[s$group == "other"], -s$estimate[s$group == "yield"])
})

test_that("without zeros the results equal the plain Dirichlet regression peer's", {
  skip_if_not_installed("marginaleffects")
  skip_if_not_installed("DirichletReg")
  me <- asNamespace("marginaleffects")
  set.seed(21)
  n <- 200
  d <- data.frame(x = rnorm(n), z = runif(n), f = factor(sample(c("u", "v"), n, TRUE)))
  eta <- cbind(0.3 + 0.5 * d$x, -0.2 + 0.4 * d$x + 0.3 * (d$f == "v"), 0.1 - 0.2 * d$x)
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  y <- rzad(n, mu, phi = exp(2 + d$z))
  d[c("a", "b", "c", "e")] <- as.data.frame(y)
  dd <- d
  dd$DY <- DirichletReg::DR_data(d[c("a", "b", "c", "e")])
  dr <- suppressWarnings(DirichletReg::DirichReg(DY ~ x + f | z, data = dd, model = "alternative",
                                                 base = 1, control = list(tol1 = 1e-12,
                                                                          tol2 = 1e-12)))
  zf <- suppressWarnings(zadr(cbind(a, b, c, e) ~ x + f | z, data = d,
                              control = zad_control(tol = 1e-14, maxiters = 200L)))
  expect_lt(rel_err(coef(zf), unlist(coef(dr))), 1e-6)
  # The peer's covariance is the inverse of the observed information, ours of
  # the expected one; the delta method is compared at the peer's covariance
  # (same parameters, same order).
  V <- unname(vcov(dr))
  cases <- list(
    list(fun = "avg_slopes", args = list(variables = "x", numderiv = "richardson")),
    list(fun = "avg_comparisons", args = list(variables = "f")),
    list(fun = "predictions", args = list(newdata = d[1:4, c("x", "z", "f")])),
    list(fun = "avg_predictions", args = list(by = "f")))
  for (cs in cases) {
    pd <- suppressWarnings(do.call(me[[cs$fun]], c(list(dr), cs$args)))
    pz <- do.call(me[[cs$fun]], c(list(zf, vcov = V), cs$args))
    key <- function(p) paste(p$group, if (!is.null(p$rowid)) p$rowid, if (!is.null(p$f)) p$f)
    pz <- pz[match(key(pd), key(pz)), ]
    expect_lt(rel_err(pz$estimate, pd$estimate), 1e-6)
    expect_lt(rel_err(pz$std.error, pd$std.error), 1e-6)
  }
  # without zeros the expected composition is the mean
  p1 <- me$predictions(zf, newdata = d[1:3, ])
  p2 <- me$predictions(zf, newdata = d[1:3, ], type = "mean")
  expect_equal(p1$estimate, p2$estimate)
  expect_equal(p1$std.error, p2$std.error, tolerance = 1e-6)
})

# Fixture: zeros in the last component, more often with x; a precision model.
zero_fixture <- function(n = 300, seed = 22) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = runif(n))
  eta <- cbind(0.4 + 0.5 * d$x, -0.3 + 0.4 * d$x)
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  y <- rzad(n, mu, phi = exp(2.5 + 0.8 * d$z))
  colnames(y) <- c("a", "b", "c")
  y[runif(n) < plogis(-1 + 0.8 * d$x), "c"] <- 0
  d$Y <- y / rowSums(y)
  d
}

test_that("standard errors come from the covariance of every part, the zero model's included", {
  skip_if_not_installed("marginaleffects")
  me <- asNamespace("marginaleffects")
  d <- zero_fixture()
  fit <- zadr(Y ~ x | z, data = d, zero = ~ x)
  theta <- c(coef(fit), coef(fit, model = "zero"))
  expect_equal(me$get_coef(fit), theta)
  V <- me$get_vcov(fit)
  expect_equal(rownames(V), names(theta))
  expect_equal(V[names(coef(fit)), names(coef(fit))], vcov(fit))
  zn <- names(coef(fit, model = "zero"))
  expect_equal(V[zn, zn], vcov(fit, model = "zero"))
  # the chance that c is absent at x0: plogis(g0 + g1 x0), whose gradient is
  # p (1 - p) (1, x0)
  x0 <- c(-1, 0.5, 2)
  p <- me$predictions(fit, newdata = data.frame(x = x0, z = 0.5), type = "pattern")
  p <- p[p$group == "zero(c)", ]
  g <- coef(fit, model = "zero")
  pr <- plogis(g[1] + g[2] * x0)
  se <- sqrt(pr^2 * (1 - pr)^2 * (V[zn[1], zn[1]] + 2 * x0 * V[zn[1], zn[2]] + x0^2 * V[zn[2], zn[2]]))
  expect_equal(p$estimate, unname(pr), tolerance = 1e-8)
  expect_equal(p$std.error, unname(se), tolerance = 1e-5)
  # the expected composition with zeros depends on the zero model: dropping
  # its block from the covariance shrinks the standard errors
  V0 <- V
  V0[zn, ] <- V0[, zn] <- 0
  s1 <- me$avg_slopes(fit, variables = "x")
  s0 <- me$avg_slopes(fit, variables = "x", vcov = V0)
  expect_true(all(s0$std.error < s1$std.error))
  expect_equal(as.character(s1$group), c("a", "b", "c"))
  expect_equal(sum(s1$estimate), 0, tolerance = 1e-6)
  # the types of predict(); a wrong one names them
  for (type in c("mean", "link", "precision"))
    expect_true(all(is.finite(me$avg_predictions(fit, type = type)$std.error)))
  expect_error(me$predictions(fit, type = "probs"), "must be one of")
  # clustered and sandwich covariances by name
  skip_if_not_installed("sandwich")
  d$site <- rep(1:30, length.out = nrow(d))
  fit <- update(fit, data = d)
  s2 <- me$avg_slopes(fit, variables = "x", vcov = ~ site)
  s3 <- me$avg_slopes(fit, variables = "x", vcov = sandwich::vcovCL(fit, cluster = ~ site))
  expect_equal(s2$std.error, s3$std.error)
  s4 <- me$avg_slopes(fit, variables = "x", vcov = "HC0")
  s5 <- me$avg_slopes(fit, variables = "x", vcov = sandwich::sandwich)
  expect_equal(s4$std.error, s5$std.error)
})

test_that("zad_mle fits: predictions of every part, and hypotheses on the parameters", {
  skip_if_not_installed("marginaleffects")
  me <- asNamespace("marginaleffects")
  d <- zero_fixture(seed = 23)
  m <- zad_mle(d$Y)
  p <- me$avg_predictions(m)
  expect_equal(p$estimate, unname(fitted(m)[1, ]), tolerance = 1e-10)
  # the same model as the intercept-only regression
  p0 <- me$avg_predictions(zadr(Y ~ 1, data = d))
  expect_equal(p$std.error, p0$std.error, tolerance = 1e-5)
  h <- suppressWarnings(me$hypotheses(m, hypothesis = "b1 = 0"))
  expect_equal(h$std.error, sqrt(vcov(m)[1, 1]), tolerance = 1e-8)
})

test_that("delta-method standard errors of average marginal effects match their spread over simulated fits", {
  skip_if_not_installed("marginaleffects")
  skip_long_r()
  me <- asNamespace("marginaleffects")
  set.seed(24)
  reps <- 150
  n <- 200
  d <- data.frame(x = rnorm(n), z = runif(n))
  eta <- cbind(0.4 + 0.5 * d$x, -0.3 + 0.4 * d$x)
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  pc <- plogis(-1 + 0.8 * d$x)
  res <- t(replicate(reps, {
    y <- rzad(n, mu, phi = 20)
    colnames(y) <- c("a", "b", "c")
    y[runif(n) < pc, "c"] <- 0
    d$Y <- y / rowSums(y)
    fit <- zadr(Y ~ x, data = d, zero = ~ x)
    s <- me$avg_slopes(fit, variables = "x")
    c(s$estimate, s$std.error)
  }))
  ratio <- apply(res[, 1:3], 2, sd) / colMeans(res[, 4:6])
  # the sd of 150 draws is within about 12% of the truth (two standard errors)
  expect_true(all(abs(ratio - 1) < 0.15), info = paste(round(ratio, 3), collapse = " "))
})

test_that("each component's chance of being zero, where predict() offers it", {
  skip_if_not_installed("marginaleffects")
  skip_if_not("zero" %in% eval(formals(predict.zadr)$type), "predict() has no type \"zero\"")
  me <- asNamespace("marginaleffects")
  d <- zero_fixture(seed = 25)
  fit <- zadr(Y ~ x, data = d, zero = ~ x)
  nd <- data.frame(x = c(-1, 1), z = 0.5)
  p <- me$predictions(fit, newdata = nd, type = "zero")
  expect_equal(p$estimate[order(p$group, p$rowid)],
               as.vector(predict(fit, nd, type = "zero")), tolerance = 1e-10)
  expect_true(all(is.finite(p$std.error[p$group == "c"])))
})

test_that("marginal effects and emmeans warn when the zero model is separated", {
  skip_if_not_installed("marginaleffects")
  d <- separated_data()          # r absent in every row of level a
  sep <- suppressWarnings(zadr(Y ~ x, data = d, zero = ~ f, zero_type = "component"))
  w <- tryCatch(marginaleffects::avg_slopes(sep, variables = "x"),
                zad_separation_warning = function(w) w)
  expect_s3_class(w, "zad_separation_warning")
  expect_identical(w$components, "r")
  # without the separating covariate: no warning
  ok <- zadr(Y ~ x, data = d, zero = ~ 1, zero_type = "component")
  expect_no_warning(marginaleffects::avg_slopes(ok, variables = "x"))
  skip_if_not_installed("emmeans")
  expect_warning(emmeans::emmeans(sep, ~ x), class = "zad_separation_warning")
})
