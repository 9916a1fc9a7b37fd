# zad_mle(): agreement with the native routine, the log-likelihood recomputed
# row by row in plain R, the optimum, convergence reporting and calibrated
# standard errors.

# Log-likelihood written out row by row: Dirichlet density of the positive
# part with the mean renormalised to it, plus the pattern term.
loglik_by_rows <- function(y, mu, phi) {
  ll <- 0
  for (i in seq_len(nrow(y))) {
    s <- y[i, ] > 0
    a <- phi * mu[s] / sum(mu[s])
    ll <- ll + lgamma(phi) - sum(lgamma(a)) + sum((a - 1) * log(y[i, s]))
  }
  f <- table(apply(y > 0, 1, paste, collapse = ""))
  ll + sum(f * log(f / nrow(y)))
}

set.seed(11)
soil <- rzad(250, mu = c(sand = 0.5, silt = 0.3, clay = 0.15, dust = 0.05), phi = 12,
             patterns = rbind(c(1, 1, 1, 1), c(1, 1, 1, 0), c(1, 0, 1, 1), c(0, 1, 1, 1)),
             prob = c(0.6, 0.2, 0.1, 0.1))

test_that("the fit reports the routine's estimates with names", {
  fit <- zad_mle(soil)
  raw <- Pelvarin:::zad_mle_cpp(soil, 1e-10 * nrow(soil), 100L)
  expect_s3_class(fit, "zad_mle")
  expect_equal(fit$mu, setNames(drop(raw$mu), colnames(soil)))
  expect_equal(fit$coefficients,
               setNames(drop(raw$be), c("silt/sand", "clay/sand", "dust/sand")))
  expect_equal(fit$phi, raw$phi)
  expect_equal(fit$loglik, raw$loglik)
  expect_identical(fit$iters, raw$iters)
  expect_true(fit$converged)
  expect_equal(unname(fit$patterns), raw$patterns)
  expect_identical(colnames(fit$patterns), colnames(soil))
  expect_identical(fit$freq, as.integer(raw$freq))
  expect_identical(fit$nobs, 250L)
  expect_identical(fit$call, quote(zad_mle(y = soil)))
  # a data frame gives the same fit
  expect_equal(zad_mle(as.data.frame(soil))[c("mu", "phi", "coefficients", "loglik")],
               fit[c("mu", "phi", "coefficients", "loglik")])
})

test_that("the log-likelihood is the row-by-row one and no other parameters improve it", {
  fit <- zad_mle(soil)
  expect_equal(fit$loglik, loglik_by_rows(soil, fit$mu, fit$phi), tolerance = 1e-10)
  ll <- function(th) loglik_by_rows(soil, exp(c(0, th[1:3])) / sum(exp(c(0, th[1:3]))),
                                    exp(th[4]))
  start <- c(fit$coefficients, log(fit$phi))
  opt <- optim(start, ll, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
  expect_lt(opt$value - fit$loglik, 1e-6)
})

test_that("a symmetric fixture gives the uniform mean and the hand-solved precision", {
  perms <- rbind(c(.2, .3, .5), c(.2, .5, .3), c(.3, .2, .5), c(.3, .5, .2),
                 c(.5, .2, .3), c(.5, .3, .2))
  pairs <- rbind(c(.4, .6, 0), c(.6, .4, 0), c(.4, 0, .6), c(.6, 0, .4),
                 c(0, .4, .6), c(0, .6, .4))
  y <- rbind(perms, perms, pairs)
  fit <- zad_mle(y)
  expect_equal(unname(fit$coefficients), c(0, 0), tolerance = 1e-8)
  expect_equal(unname(fit$mu), rep(1 / 3, 3), tolerance = 1e-8)
  # d/dphi of the log-likelihood at the uniform mean: 12 full rows with m = 1/3,
  # 6 rows with two components and m = 1/2.
  score <- function(phi)
    12 * (digamma(phi) - digamma(phi / 3)) + sum(log(perms)) * 2 / 3 +
      6 * (digamma(phi) - digamma(phi / 2)) + sum(log(pairs[pairs > 0])) / 2
  phi <- uniroot(score, c(0.1, 1000), tol = 1e-12)$root
  expect_equal(fit$phi, phi, tolerance = 1e-7)
  # pattern term: 12 full rows, and 2 rows of each two-component pattern
  dir <- 12 * (lgamma(phi) - 3 * lgamma(phi / 3)) + (phi / 3 - 1) * 2 * sum(log(perms)) +
    6 * (lgamma(phi) - 2 * lgamma(phi / 2)) + (phi / 2 - 1) * sum(log(pairs[pairs > 0]))
  expect_equal(fit$loglik, dir + 12 * log(12 / 18) + 3 * 2 * log(2 / 18), tolerance = 1e-9)
  expect_identical(fit$freq, c(12L, 2L, 2L, 2L))
})

test_that("running into maxiters is told apart from converging on the last pass", {
  fit <- zad_mle(soil)
  k <- fit$iters
  cases <- data.frame(maxiters = c(k, k - 1L, k - 2L, 1L),
                      converged = c(TRUE, TRUE, FALSE, FALSE))
  for (i in seq_len(nrow(cases))) {
    run <- function() zad_mle(soil, maxiters = cases$maxiters[i])
    if (cases$converged[i]) {
      expect_no_warning(f <- run())
      # the estimates are those of the converged fit
      expect_equal(f$coefficients, fit$coefficients, tolerance = 1e-12)
      expect_equal(f$phi, fit$phi, tolerance = 1e-12)
    } else {
      expect_warning(f <- run(), "no convergence in \\d+ iterations.*increase 'maxiters'")
    }
    expect_identical(f$converged, cases$converged[i])
    # whatever happened, the log-likelihood belongs to the returned estimates
    expect_equal(f$loglik, loglik_by_rows(soil, f$mu, f$phi), tolerance = 1e-10)
  }
})

test_that("the default tolerance is tight at many rows without spurious non-convergence", {
  skip_on_cran()  # large n: a long test
  set.seed(12)
  n <- 2e5
  y <- rzad(n, mu = c(0.4, 0.3, 0.2, 0.1), phi = 50,
            patterns = rbind(c(1, 1, 1, 1), c(1, 0, 1, 1)), prob = c(0.9, 0.1))
  expect_no_warning(fit <- zad_mle(y))
  expect_true(fit$converged)
  # reference: many more passes than needed, with no stopping test
  ref <- Pelvarin:::zad_mle_cpp(y, -1, 60L)
  se <- sqrt(diag(vcov(fit)))
  expect_lt(max(abs(coef(fit) - c(ref$be, ref$phi)) / se), 0.01)
})

test_that("standard errors match the spread of the estimates over replicates", {
  set.seed(13)
  mu <- c(0.5, 0.3, 0.2)
  pats <- rbind(c(1, 1, 1), c(1, 1, 0))
  reps <- replicate(200, {
    fit <- zad_mle(rzad(150, mu, 8, pats, c(0.75, 0.25)))
    c(coef(fit), sqrt(diag(vcov(fit))))
  })
  est_sd <- apply(reps[1:3, ], 1, sd)
  mean_se <- rowMeans(reps[4:6, ])
  expect_true(all(abs(est_sd / mean_se - 1) < 0.2), label = paste(round(est_sd / mean_se, 3)))
})

test_that("data without variation around the mean are flagged: phi has no maximum", {
  warnings_of <- function(expr) {
    w <- character()
    withCallingHandlers(expr, warning = function(cnd) {
      w <<- c(w, conditionMessage(cnd))
      invokeRestart("muffleWarning")
    })
    w
  }
  same <- matrix(c(0.2, 0.3, 0.5), 6, 3, byrow = TRUE)
  for (w in list(warnings_of(zad_mle(same)),
                 warnings_of(zad_mle(same[1, , drop = FALSE]))))
    expect_match(w, "precision phi is .*may not exist", all = FALSE)
  # the regression's precision grows more slowly; it runs out of iterations
  expect_match(warnings_of(zadr.fit(same, cbind(1, 1:6))),
               "may not exist|no convergence", all = FALSE)
})

test_that("identical rows give the same warning and result whatever the number of components", {
  for (D in 2:8) for (n in c(1L, 5L)) {
    row <- seq_len(D) / sum(seq_len(D))
    y <- matrix(row, n, D, byrow = TRUE)
    w <- character()
    fit <- withCallingHandlers(zad_mle(y), warning = function(cnd) {
      w <<- c(w, conditionMessage(cnd))
      invokeRestart("muffleWarning")
    })
    label <- sprintf("D = %d, n = %d", D, n)
    expect_length(w, 1L)
    expect_match(w, "^zad_mle\\(\\): the precision phi is .* estimate of phi may not exist$",
                 label = label)
    expect_false(fit$converged, label = label)
    expect_equal(unname(fit$mu), row, tolerance = 1e-6, label = label)
  }
})

test_that("case weights mean what they mean in zadr(): replicated rows, zero weights drop rows", {
  set.seed(31)
  y <- rzad(120, c(a = 0.5, b = 0.3, c = 0.2), 20, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
            prob = c(0.8, 0.2))
  w <- rep(c(0, 1, 3), 40)
  fw <- zad_mle(y, weights = w)
  fr <- zad_mle(y[rep(seq_len(120), w), ])
  expect_equal(fw$mu, fr$mu, tolerance = 1e-6)
  expect_equal(fw$phi, fr$phi, tolerance = 1e-6)
  expect_equal(as.numeric(logLik(fw)), as.numeric(logLik(fr)), tolerance = 1e-8)
  expect_identical(attr(logLik(fw), "df"), attr(logLik(fr), "df"))
  expect_equal(vcov(fw), vcov(fr), tolerance = 1e-5)
  expect_equal(coef(fw, model = "zero"), coef(fr, model = "zero"))
  expect_identical(nobs(fw), 80L)
  expect_identical(fw$weights, w)
  # the intercept-only regression with the same weights
  fz <- zadr(y ~ 1, weights = w)
  expect_equal(as.numeric(logLik(fw)), as.numeric(logLik(fz)), tolerance = 1e-8)
  expect_equal(unname(vcov(fw)), unname(vcov(fz)), tolerance = 1e-5)
  expect_silent(anova(fw, zadr(y ~ 1 + I(seq_len(120) > 60), weights = w)))
  # weights are checked as in zadr()
  expect_error(zad_mle(y, weights = -w), "'weights' must be non-negative")
  expect_error(zad_mle(y, weights = w[-1]), "'weights' has 119 values but there are 120 rows")
  # a component positive only in rows of weight zero
  y2 <- y
  y2[, "c"] <- 0
  y2[1, ] <- c(0.3, 0.3, 0.4)
  y2 <- y2 / rowSums(y2)
  expect_error(zad_mle(y2, weights = w), "'c' of 'y' is zero in every row of positive weight")
})

test_that("nearly every row with its own pattern warns as in zadr()", {
  set.seed(32)
  y <- matrix(stats::rgamma(60, 2), 10, 6)
  y[cbind(1:10, c(1:6, 1:4) %% 6 + 1)] <- 0
  y[cbind(1:10, c(3, 5, 1, 2, 4, 6, 2, 3, 5, 4))] <- 0
  y <- y / rowSums(y)
  expect_warning(zad_mle(y), paste0("zad_mle\\(\\): 10 rows show \\d+ different zero patterns, so ",
                                    "nearly every row .*zadr\\(y ~ 1, zero = NULL\\)"))
  expect_warning(zad_mle(y, weights = rep(2, 10)), "nearly every row has a pattern of its own")
})

test_that("positive parts below the floor of the doubles are refused, naming the components", {
  # y2 = 1 in both rows, the other parts positive at 1e-150: the fit ended
  # at a mean of (1, 2e-9, 7e-17) and phi = 5e-84
  tiny2 <- rbind(c(0, 1, 1e-150), c(1e-150, 1, 1e-150))
  set.seed(1)
  y10 <- matrix(runif(30), 10)
  y10[, 3] <- y10[, 3] * 1e-200
  y10 <- y10 / rowSums(y10)
  # the one row where y3 is not tiny takes no part
  yw <- rbind(y10, c(0.3, 0.3, 0.4))
  cases <- list(
    list(call = quote(zad_mle(tiny2)), comps = c("y1", "y3")),
    list(call = quote(zad_mle(tiny2, weights = c(1, 2))), comps = c("y1", "y3")),
    list(call = quote(zad_mle(tiny2, control = zad_control(trace = TRUE))), comps = c("y1", "y3")),
    list(call = quote(zad_mle(y10)), comps = "y3"),
    list(call = quote(zad_mle(y10, weights = rep(2, 10))), comps = "y3"),
    list(call = quote(zad_mle(y10, base = 3)), comps = "y3"),
    list(call = quote(zad_mle(yw, weights = c(rep(1, 10), 0))), comps = "y3"))
  for (cs in cases) {
    e <- tryCatch(suppressMessages(eval(cs$call)), error = identity)
    expect_s3_class(e, "zad_underflow_error")
    expect_identical(e$components, cs$comps, label = deparse1(cs$call))
    expect_match(conditionMessage(e), "are all below 2.8e-103", fixed = TRUE)
    expect_match(conditionMessage(e), "set them to zero and close the rows", fixed = TRUE)
  }
  # tiny parts of a component that is not tiny elsewhere are data like any other
  y <- y10
  y[, 3] <- c(rep(1e-200, 5), rep(0.3, 5))
  expect_no_error(suppressWarnings(zad_mle(y / rowSums(y))))
  expect_no_error(suppressWarnings(zad_mle(yw, weights = rep(1, 11))))
  # a failure of the fit is blamed on parts below the floor only when there are some
  fail <- simpleError("solve(): solution not found")
  e <- tryCatch(Pelvarin:::stop_if_underflow(fail, y / rowSums(y), "y", "zad_mle"),
                error = identity)
  expect_s3_class(e, "zad_underflow_error")
  expect_match(conditionMessage(e), "solution not found.*below 2.8e-103 \\(the smallest is 1e-200, in rows 1, 2, 3, 4, 5\\)")
  expect_identical(tryCatch(Pelvarin:::stop_if_underflow(fail, y10 * 0 + 1 / 3, "y", "zad_mle"),
                            error = identity), fail)
})
