# Interpretation of a wide fit: marginaleffects' avg_slopes(), predictions()
# and avg_comparisons() and emmeans' emmeans() with delta-method standard
# errors, at D = 88 components and n = 50 rows under the component zero
# model (523 parameters). "generic" perturbs each parameter and predicts
# again (options(Pelvarin.prediction_jacobian = FALSE)); "jacobian" takes
# the Jacobian of the predictions from the derivatives with respect to the
# linear predictors (R/jacobian.R). Both run in this process, interleaved,
# so that their ratio is fair on a shared machine; the estimates must be
# identical and the standard errors equal up to the rounding of the
# numerical derivatives. Run from the repository root:
# `Rscript bench/interpret.R` (writes bench/INTERPRET-RESULTS.md).
suppressPackageStartupMessages({
  library(Pelvarin)
  library(marginaleffects)
  library(emmeans)
})

# Species-like data: 88 species, the first present everywhere, the others
# absent with a chance of about one half that depends on x, each present
# in some row of every habitat (so that its habitat coefficients are
# identifiable).
wide_data <- function(n = 50, D = 88, seed = 88) {
  set.seed(seed)
  d <- data.frame(x = round(stats::runif(n, -1, 1), 3),
                  habitat = factor(sample(c("bog", "fen", "heath"), n, TRUE)))
  X <- stats::model.matrix(~ x + habitat, d)
  B <- rbind(stats::rnorm(D - 1, 0, 1), stats::rnorm(D - 1, 0, 0.8),
             matrix(stats::rnorm(2 * (D - 1), 0, 0.4), 2))
  eta <- cbind(0, X %*% B)
  mu <- exp(eta) / rowSums(exp(eta))
  Y <- rzad(n, mu, phi = 40)
  a <- stats::rnorm(D, 0.4, 0.7)
  b <- stats::rnorm(D, 0, 0.8)
  Z <- matrix(stats::runif(n * D), n, D) < stats::plogis(outer(rep(1, n), a) + outer(d$x, b))
  Z[, 1] <- FALSE
  none <- which(rowsum((!Z) * 1, d$habitat) == 0, arr.ind = TRUE)
  Z[cbind(match(levels(d$habitat)[none[, 1]], d$habitat), none[, 2])] <- FALSE
  Y[Z] <- 0
  Y <- Y / rowSums(Y)
  colnames(Y) <- sprintf("sp%02d", seq_len(D))
  d$Y <- Y
  d
}

d <- wide_data()
fit <- zadr(Y ~ x + habitat, data = d, zero = ~ x, zero_type = "component")
nd <- d[1:3, c("x", "habitat")]
calls <- list(
  `avg_slopes(fit, variables = "x")` = function() avg_slopes(fit, variables = "x"),
  `predictions(fit, newdata = <3 rows>)` = function() predictions(fit, newdata = nd),
  `avg_comparisons(fit, variables = "habitat")` =
    function() avg_comparisons(fit, variables = "habitat"),
  `emmeans(fit, ~ habitat | component)` =
    function() summary(emmeans(fit, ~ habitat | component)))

# elapsed and CPU seconds of one run, with the result
timed <- function(f, generic) {
  old <- options(Pelvarin.prediction_jacobian = !generic)
  on.exit(options(old))
  t0 <- proc.time()
  out <- f()
  t1 <- proc.time() - t0
  list(out = out, elapsed = t1[["elapsed"]], cpu = t1[["user.self"]] + t1[["sys.self"]])
}

# warm-up: load the namespaces, compute the covariance once each way
invisible(timed(calls[[2L]], FALSE))
invisible(timed(calls[[2L]], TRUE))

# the generic road once (a minute each), the Jacobian road three times
# around it (the median)
reps <- 3L
res <- lapply(names(calls), function(nm) {
  f <- calls[[nm]]
  fast <- list(timed(f, FALSE))
  slow <- timed(f, TRUE)
  fast <- c(fast, lapply(seq_len(reps - 1L), function(i) timed(f, FALSE)))
  est <- function(x) if (is.null(x$estimate)) x$emmean else x$estimate
  se <- function(x) if (is.null(x$std.error)) x$SE else x$std.error
  a <- fast[[1L]]$out
  b <- slow$out
  data.frame(call = nm,
             generic_s = slow$elapsed, jacobian_s = stats::median(vapply(fast, `[[`, 0, "elapsed")),
             generic_cpu = slow$cpu, jacobian_cpu = stats::median(vapply(fast, `[[`, 0, "cpu")),
             same_estimates = identical(est(a), est(b)),
             se_rel_diff = max(abs(se(a) - se(b)) / abs(se(b))),
             check.names = FALSE)
})
res <- do.call(rbind, res)
res$speedup <- res$generic_cpu / res$jacobian_cpu

fmt <- function(x, d = 2) formatC(x, digits = d, format = "f")
lines <- c(
  "# Interpretation of a wide fit: the Jacobian road against perturbing each parameter",
  "",
  sprintf("Produced by `Rscript bench/interpret.R` on %s, R %s, marginaleffects %s, emmeans %s.",
          format(Sys.Date()), getRversion(), utils::packageVersion("marginaleffects"),
          utils::packageVersion("emmeans")),
  "",
  sprintf(paste0("Data: simulated species shares, n = %d rows, D = %d components, %.0f%% zeros; ",
                 "fit `zadr(Y ~ x + habitat, zero = ~ x, zero_type = \"component\")`, ",
                 "%d parameters."),
          nrow(d), ncol(d$Y), 100 * mean(d$Y == 0), length(coef(fit)) +
            length(coef(fit, model = "zero"))),
  "",
  paste0("Both roads run in one process on a machine shared with other work: seconds are ",
         "wall time (elapsed) and CPU time (user + system) of one run of the generic road ",
         "and the median of ", reps, " runs of the Jacobian road; the speed-up is the ",
         "ratio of the CPU times, which the load of the machine disturbs less."),
  "",
  paste("| call | generic (s) | Jacobian (s) | generic CPU (s) | Jacobian CPU (s) | speed-up |",
        "same estimates | SE rel. difference |"),
  "| --- | ---: | ---: | ---: | ---: | ---: | :---: | ---: |",
  sprintf("| `%s` | %s | %s | %s | %s | %s | %s | %s |", gsub("|", "\\|", res$call, fixed = TRUE),
          fmt(res$generic_s, 1),
          fmt(res$jacobian_s), fmt(res$generic_cpu, 1), fmt(res$jacobian_cpu),
          fmt(res$speedup, 0), ifelse(res$same_estimates, "yes", "no"),
          formatC(res$se_rel_diff, digits = 1, format = "e")),
  "",
  paste0("The standard errors differ by the rounding of marginaleffects' forward ",
         "differences (steps of 1.5e-8 |theta|), which for slopes, differences of ",
         "differences, is 1e-3 and more on the generic road itself; the Jacobian road's ",
         "derivatives are exact (tests/testthat/test-prediction-jacobian.R checks them ",
         "against plain-R delta-method standard errors to 1e-7). emmeans' Jacobian was ",
         "central differences with steps of 1e-6 on the generic road."))
writeLines(lines, "bench/INTERPRET-RESULTS.md")
print(res, row.names = FALSE)
