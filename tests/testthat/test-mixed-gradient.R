# The exact gradient of the Laplace log-likelihood of group-effects fits,
# the limits of their optimisation, and their guards against runaway work.

# Compositions in groups: D components (zeros in components 3..D where
# `zeros`), covariate x, group effects on every log-ratio.
gradient_data <- function(n, D, G, zeros = FALSE, seed = 1) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), u = runif(n), g = factor(rep(seq_len(G), length.out = n)))
  K <- D - 1L
  eta <- outer(d$x, seq(0.5, -0.5, length.out = K)) + matrix(rnorm(G * K, sd = 0.4), G)[d$g, ]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- paste0("y", seq_len(D))
  pats <- if (zeros && D > 2L) rbind(rep(1, D), c(1, 1, rep(0, D - 2L)), c(1, 1, 0, rep(1, D - 3L)))
  d$Y <- if (is.null(pats)) rzad(n, mu, phi = 25) else rzad(n, mu, phi = 25, patterns = pats,
                                                             prob = c(0.7, 0.15, 0.15))
  d
}

# A fit's Laplace objective, its modes solved tightly so that central
# differences of it are accurate to 1e-9 or so, with the structure S and the
# fit's estimates `par` and whether it converged.
laplace_case <- function(d, f, weights = NULL) {
  ns <- asNamespace("Pelvarin")
  d$wt <- if (is.null(weights)) 1 else weights
  fit <- suppressWarnings(if (is.null(weights)) zadr(f, data = d) else
    zadr(f, data = d, weights = wt))
  S <- ns$mixed_setup(fit$fixed$y, fit$fixed$x, fit$fixed$precision$z, fit$fixed$weights,
                      fit$random$parts[[1L]]$group, fit$random$parts[[1L]]$V, 1L, fit$random$parts[[1L]]$diag)
  prec <- if (S$common) log(fit$phi[1L]) else fit$precision$coefficients
  list(obj = ns$laplace_objective(S, zad_control(mode_tol = 1e-13, mode_maxiters = 200L)),
       S = S, par = c(fit$coefficients, prec, fit$random$parts[[1L]]$theta), converged = fit$converged)
}

test_that("the gradient of the Laplace log-likelihood is its derivative, by central differences", {
  skip_long_r()
  ns <- asNamespace("Pelvarin")
  cases <- list(
    list(d = gradient_data(60, 2, 6), f = Y ~ x + (1 | g)),
    list(d = gradient_data(80, 4, 8, zeros = TRUE), f = Y ~ x + (1 | g)),
    list(d = gradient_data(80, 4, 8), f = Y ~ x + (1 + x | g), w = TRUE),
    list(d = gradient_data(90, 3, 6, zeros = TRUE), f = Y ~ x + diag(1 + x | g) | u),
    list(d = gradient_data(100, 10, 5, zeros = TRUE), f = Y ~ x + diag(1 | g)),
    list(d = gradient_data(60, 2, 6), f = Y ~ x + (1 + x | g) | u, w = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    set.seed(i)
    w <- if (isTRUE(cs$w)) runif(nrow(cs$d), 0.5, 2)
    lc <- laplace_case(cs$d, cs$f, w)
    # away from the estimates, where the gradient is far from zero, with
    # the diagonal of L positive and off zero
    nt <- nrow(lc$S$Lidx)
    par <- lc$par + rnorm(length(lc$par), sd = 0.1)
    th <- lc$par[length(par) - nt + seq_len(nt)]
    th[lc$S$Ldiag] <- abs(th[lc$S$Ldiag]) + 0.2
    th[!lc$S$Ldiag] <- th[!lc$S$Ldiag] + 0.1
    par[length(par) - nt + seq_len(nt)] <- th
    g <- lc$obj$grad(par)
    gn <- drop(ns$central_jacobian(lc$obj$f, par, 1e-5 * pmax(1, abs(par))))
    expect_lt(max(abs(g - gn)) / max(abs(gn)), 1e-6, label = paste("case", i))
    # at the estimates of a converged fit the gradient vanishes (relative to
    # its size away from them), but for variances held at their bound
    held <- length(par) - nt + which(lc$S$Ldiag & lc$par[length(par) - nt + seq_len(nt)] == 0)
    if (lc$converged)
      expect_lt(max(abs(lc$obj$grad(lc$par)[setdiff(seq_along(par), held)])) / max(abs(gn)), 1e-3,
                label = paste("case", i))
  }
})

# A fit of 48 rows in 8 groups with random intercepts on two log-ratios.
limits_data <- function() {
  set.seed(2)
  d <- data.frame(g = factor(rep(1:8, each = 6)), x = runif(48))
  eta <- cbind(0.3 + 0.8 * d$x, -0.2 + 0.5 * d$x) + matrix(rnorm(16, sd = 0.4), 8)[d$g, ]
  mu <- exp(cbind(0, eta))
  d$Y <- rzad(48, mu / rowSums(mu), phi = 30)
  d
}

test_that("a mixed fit stopped by a limit says which, and which setting to raise", {
  d <- limits_data()
  full <- zadr(Y ~ x + (1 | g), data = d)
  expect_true(full$converged)
  cases <- list(
    list(ctl = zad_control(mixed_maxiters = 1, polish_maxiters = 1),
         msg = c("limit of 1 iterations: raise zad_control\\(mixed_maxiters =\\)",
                 "limit of 1 rounds: raise zad_control\\(polish_maxiters =\\)")),
    list(ctl = zad_control(mixed_maxevals = 2, polish_maxiters = 1),
         msg = "limit of 2 evaluations: raise zad_control\\(mixed_maxevals =\\)"),
    list(ctl = zad_control(mode_maxiters = 1, mode_tol = 1e-300),
         msg = "limit of 1 Newton steps: raise zad_control\\(mode_maxiters =\\) or mode_tol"))
  for (cs in cases) {
    w <- character()
    fit <- withCallingHandlers(zadr(Y ~ x + (1 | g), data = d, control = cs$ctl),
                               warning = function(cnd) {
                                 w <<- c(w, conditionMessage(cnd))
                                 invokeRestart("muffleWarning")
                               })
    expect_false(fit$converged)
    expect_length(w, 1L)
    for (m in cs$msg) expect_match(w, m)
    # (a fit short of the maximum is below it)
    expect_lte(fit$loglik, full$loglik + 1e-8)
  }
  # the default limits: the polish completes a search cut short
  short <- zadr(Y ~ x + (1 | g), data = d, control = zad_control(mixed_maxiters = 2))
  expect_true(short$converged)
  expect_equal(short$loglik, full$loglik, tolerance = 1e-10)
})

test_that("trace reports each outer iteration of a mixed fit and its end", {
  d <- limits_data()
  msgs <- character()
  fit <- withCallingHandlers(zadr(Y ~ x + diag(1 | g), data = d,
                                  control = zad_control(trace = TRUE)),
                             message = function(cnd) {
                               msgs <<- c(msgs, conditionMessage(cnd))
                               invokeRestart("muffleMessage")
                             })
  outer <- grep("outer iteration", msgs, value = TRUE)
  expect_gt(length(outer), 2L)
  expect_match(outer[1L], paste0("^zadr\\(\\): outer iteration 1: Laplace log-likelihood of the ",
                                 "positive parts -?[0-9.]+, gradient norm [0-9.e+-]+\\n?$"))
  # the log-likelihoods reported rise to the fit's (the zero part aside)
  lls <- as.numeric(sub(".*positive parts (-?[0-9.e+-]+),.*", "\\1", outer))
  zero <- fit$zero$loglik
  expect_equal(lls[length(lls)], fit$loglik - zero, tolerance = 1e-8)
  expect_match(msgs[length(msgs)], sprintf("converged after [0-9]+ evaluations.*log-likelihood %s",
                                           format(fit$loglik, digits = 10)))
})

# Fits of a handful of rows that ran for minutes: each either fits or stops
# at the work limit with the classed error, within a bound that fails the
# test instead of hanging it.
test_that("tiny mixed fits fit fast or stop at the work limit", {
  skip_long_r()
  set.seed(1)
  d8 <- data.frame(x = rnorm(8), f = factor(rep(1:2, 4)))
  d8$Y <- rzad(8, c(.3, .3, .4), 20)
  set.seed(2)
  d30 <- data.frame(x = rnorm(30), g = factor(rep(1:5, 6)))
  d30$Y <- rzad(30, rep(.2, 5), 15, patterns = rbind(rep(1, 5), c(1, 1, 1, 0, 1)),
                prob = c(.8, .2))
  set.seed(1)
  d4 <- data.frame(x = rnorm(4), g = factor(c(1, 1, 2, 2)))
  d4$Y <- rzad(4, c(.3, .3, .4), 20)
  cases <- list(list(f = Y ~ x + (1 | f), d = d8), list(f = Y ~ x + (1 + x | g), d = d30),
                list(f = Y ~ x + (1 + x | g), d = d4))
  for (cs in cases) {
    setTimeLimit(elapsed = 60, transient = TRUE)
    r <- tryCatch(suppressWarnings(zadr(cs$f, data = cs$d)), zad_cost_error = function(e) e)
    setTimeLimit()
    if (inherits(r, "zad_cost_error")) {
      expect_match(conditionMessage(r), "stopped after [0-9]+ evaluations.*mixed_work_limit")
      expect_gt(r$work, r$limit)
    } else {
      expect_true(is.finite(r$loglik))
      expect_gte(r$loglik, zadr(update(cs$f, . ~ x), data = cs$d)$loglik - 1e-6)
    }
  }
  # the 4 rows with random slopes: no maximum to reach (the variances run
  # off), so the work limit stops it, as a smaller limit stops it sooner
  expect_error(zadr(Y ~ x + (1 + x | g), data = d4, control = zad_control(mixed_work_limit = 1e8)),
               class = "zad_cost_error")
})

test_that("a time limit during a mixed fit stops it with R's time-limit error", {
  skip_long_r()
  d <- gradient_data(2000, 4, 50, zeros = TRUE)
  setTimeLimit(elapsed = 0.3, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  expect_error(zadr(Y ~ x + (1 | g), data = d), "reached elapsed time limit")
})

# The work counted before a fit is the work it then does, to a small factor:
# the count that refuses a fit up front does not understate it (it ignored
# R's own cost of a pass and undercounted the evaluations).
test_that("the work estimated before a mixed fit is the work counted while it runs", {
  ns <- asNamespace("Pelvarin")
  d <- limits_data()
  set.seed(1)
  d8 <- data.frame(x = rnorm(8), f = factor(rep(1:2, 4)))
  d8$Y <- rzad(8, c(.3, .3, .4), 20)
  fits <- list(zadr(Y ~ x + (1 | g), data = d), zadr(Y ~ x + diag(1 + x | g), data = d),
               zadr(Y ~ x + (1 | f), data = d8))
  for (fit in fits) {
    expect_true(fit$converged)
    S <- ns$mixed_setup(fit$fixed$y, fit$fixed$x, NULL, NULL, fit$random$parts[[1L]]$group, fit$random$parts[[1L]]$V,
                        1L, fit$random$parts[[1L]]$diag)
    est <- ns$mixed_work(S, length(fit$coefficients) + 1L + length(fit$random$parts[[1L]]$theta))
    expect_gt(fit$random$evaluations, 10L)
    expect_gt(fit$random$work / est, 1 / 4)
    expect_lt(fit$random$work / est, 3)
  }
})
