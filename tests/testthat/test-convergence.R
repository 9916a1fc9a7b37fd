# Convergence of the R engine where Fisher scoring alone crawls (real species
# data with a precision model), of the native routine at very high
# precision, and the warnings of the refits behind drop1() and Anova().

# Species-like compositions of 70 rows: five taxa and "other", a mean model
# in a density, a three-level substrate and a two-level topography, and a
# precision that is not log-linear in the water content, with a fifth of the
# rows far more dispersed than the rest (the model is fitted as if it were
# log-linear: the data stray from the model as real data do).
mite_like <- function(seed = 7) {
  set.seed(seed)
  n <- 70
  d <- data.frame(SubsDens = runif(n, 20, 80), WatrCont = runif(n, 130, 830),
                  Sub3 = factor(sample(c("Sphagn", "Interface", "Other"), n, TRUE,
                                       c(.55, .4, .05))),
                  Topo = factor(sample(c("Blanket", "Hummock"), n, TRUE)))
  eta <- cbind(1 + 0.02 * d$SubsDens, 0.5 - 0.5 * (d$Topo == "Hummock"),
               0.3 + 0.6 * (d$Sub3 == "Interface"), -0.2 + 0.01 * d$SubsDens,
               -0.5 + 0.4 * (d$Topo == "Hummock"))
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- c("other", "LCIL", "ONOV", "SUCT", "LRUG", "TVEL")
  phi <- exp(3 + 2 * sin(d$WatrCont / 150)) * ifelse(runif(n) < 0.2, 0.1, 1)
  y <- rzad(n, mu, phi)
  y[y < 0.01] <- 0
  d$Y <- (y / rowSums(y))[, c(2:6, 1)]
  d
}

# The fit's parameters against optim() on the log-likelihood written afresh
# (indep_loglik(), reference component first): optim started at the estimates
# finds nothing better.
expect_optimum <- function(fit, y, X, Z) {
  yr <- y[, Pelvarin:::reference_first(ncol(y), fit$base)]
  K <- ncol(y) - 1L
  p <- ncol(X)
  f <- function(th) -indep_loglik(yr, X, matrix(th[seq_len(p * K)], p, K),
                                  gamma = th[-seq_len(p * K)], Z = Z)
  th <- c(fit$coefficients, fit$precision$coefficients)
  o <- optim(th, f, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  expect_equal(-f(th), fit$loglik - fit$zero$loglik, tolerance = 1e-10)
  expect_lt(f(th) - o$value, 1e-6)
  se <- sqrt(diag(vcov(fit)))
  expect_lt(max(abs(o$par - th) / se), 1e-3)
}

test_that("a precision model on species-like data converges in a few Newton steps", {
  d <- mite_like()
  fit <- zadr(Y ~ SubsDens + Sub3 + Topo | WatrCont, data = d, base = "other")
  expect_true(fit$converged)
  expect_lte(fit$iters, 12L)
  # without the precision model as well
  expect_lte(zadr(Y ~ SubsDens + Sub3 + Topo | 1, data = d, base = "other")$iters, 12L)
  skip_long_r()
  expect_optimum(fit, d$Y, fit$x, fit$precision$z)
})

test_that("the observed information is minus the Hessian of the log-likelihood", {
  d <- mite_like()
  fit <- zadr(Y ~ SubsDens + Sub3 + Topo | WatrCont, data = d, base = "other")
  y <- fit$y[, Pelvarin:::reference_first(6, fit$base)]
  w <- rep(1:2, 35)
  set.seed(3)
  for (link in c("log", "identity")) {
    z <- if (link == "log") fit$precision$z else matrix(1, 70, 1)
    blk <- Pelvarin:::data_block(y, fit$x, z, w, y > 0)
    # away from the maximum, where the data terms of the Hessian do not vanish
    th <- c(fit$coefficients, if (link == "log") fit$precision$coefficients else 15)
    th <- th + rnorm(length(th), sd = 0.05) * c(rep(1, length(fit$coefficients)),
                                               if (link == "log") c(1, 1e-3) else 10)
    score <- function(t) Pelvarin:::block_pass(t, blk, link, parts = c("rows", "score"))$score
    h <- 1e-5 * pmax(abs(th), 1e-2)
    H <- sapply(seq_along(th), function(k) {
      e <- replace(numeric(length(th)), k, h[k])
      (score(th + e) - score(th - e)) / (2 * h[k])
    })
    obs <- Pelvarin:::block_pass(th, blk, link, parts = c("score", "observed"))$observed
    expect_equal(obs, -(H + t(H)) / 2, tolerance = 1e-6)
  }
})

test_that("the species data with a precision model converge as without it", {
  skip_if_not_installed("vegan")
  skip_long_r()
  e <- new.env()
  utils::data("mite", "mite.env", package = "vegan", envir = e)
  top <- names(sort(colSums(e$mite), decreasing = TRUE))[1:5]
  y <- cbind(as.matrix(e$mite[, top]),
             other = rowSums(e$mite[, setdiff(names(e$mite), top)]))
  d <- e$mite.env
  d$Y <- y / rowSums(y)
  d$Sub3 <- factor(ifelse(grepl("Sphagn", d$Substrate), "Sphagn",
                          ifelse(d$Substrate == "Interface", "Interface", "Other")))
  fit <- zadr(Y ~ SubsDens + Sub3 + Topo | WatrCont, data = d, base = "other")
  expect_true(fit$converged)
  expect_lte(fit$iters, 20L)
  expect_optimum(fit, fit$y, fit$x, fit$precision$z)
})

test_that("warnings of the refits of drop1(), add1() and Anova() name their terms", {
  d <- mite_like()
  fit <- suppressWarnings(zadr(Y ~ SubsDens + Sub3 + Topo | WatrCont, data = d,
                               base = "other", maxiters = 2))
  w <- character()
  withCallingHandlers(drop1(fit), warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("^drop1\\(\\): refit without 'SubsDens': no convergence in 2 iterations", w)))
  expect_true(any(grepl("^drop1\\(\\): refit without 'Topo': ", w)))
  w <- character()
  withCallingHandlers(drop1(fit, model = "precision"), warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("^drop1\\(\\): refit without '\\(phi\\)_WatrCont': ", w)))
  w <- character()
  small <- suppressWarnings(update(fit, . ~ SubsDens + Topo | WatrCont))
  withCallingHandlers(add1(small, ~ . + Sub3), warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("^add1\\(\\): refit with 'Sub3': no convergence in 2 iterations", w)))
  skip_if_not_installed("car")
  w <- character()
  withCallingHandlers(car::Anova(fit), warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("^Anova\\(\\): refit without 'Sub3': no convergence", w)))
})

test_that("very high precision: the native path converges to the R engine's estimates", {
  set.seed(3)
  n <- 200
  d <- data.frame(x = rnorm(n))
  eta <- cbind(0.3 + 0.5 * d$x, -0.2 + 0.3 * d$x)
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- c("a", "b", "c")
  for (phi in c(1e7, 1e9)) {
    d$Y <- rzad(n, mu, phi)
    expect_no_warning(fit <- zadr(Y ~ x, data = d))
    expect_true(fit$converged)
    expect_lt(fit$iters, 30L)
    eng <- zadr(Y ~ x | 1, data = d)
    expect_equal(fit$coefficients, eng$coefficients, tolerance = 1e-10)
    expect_equal(fit$phi, exp(unname(eng$precision$coefficients)), tolerance = 1e-6)
    expect_equal(fit$loglik, eng$loglik, tolerance = 1e-10)
    # a precision of this size is estimated, not run away: within a few
    # standard errors of the truth
    expect_lt(abs(log(fit$phi / phi)), 0.5)
  }
  # the fit without covariates: a run out of iterations within the rounding
  # floor is refitted in R, to the estimates of the intercept-only regression
  set.seed(3)
  y <- rzad(200, c(a = .3, b = .3, c = .4), 1e6)
  y <- rzad(200, c(a = .3, b = .3, c = .4), 1e7)
  expect_no_warning(mle <- zad_mle(y))
  expect_true(mle$converged)
  reg <- zadr(Y ~ 1 | 1, data = list(Y = y))
  expect_equal(unname(mle$coefficients), unname(reg$coefficients[1, ]), tolerance = 1e-10)
  expect_equal(mle$phi, exp(unname(reg$precision$coefficients)), tolerance = 1e-8)
  expect_equal(mle$loglik, reg$loglik, tolerance = 1e-12)
  # (the refit in R keeps the kind of zero model asked for)
  expect_s3_class(zad_mle(y, zero_type = "component")$zero, "zad_zero_component")
  # when the first estimate of the precision misses, a native run that ends
  # within the rounding floor of the log-likelihood is handed over too
  ns <- asNamespace("Pelvarin")
  old <- get("high_precision", ns)
  unlockBinding("high_precision", ns)
  assign("high_precision", Inf, ns)
  on.exit({
    assign("high_precision", old, ns)
    lockBinding("high_precision", ns)
  })
  expect_no_warning(late <- zadr(Y ~ x, data = d))
  expect_true(late$converged)
  expect_equal(late$coefficients, fit$coefficients, tolerance = 1e-10)
})
