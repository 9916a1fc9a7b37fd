# Simulation: do varying covariates recover known parameters?
#
# 300 data sets of n = 200 rows, three components (a, b, c), a covariate x
# and a price per component; component c's log-ratio has only an intercept
# (specific = list(c = ~ 1)), the price slope is common (gamma = -0.7), the
# precision 20, and a fifth of the rows lack c, where its price is missing
# (the component was not available). For every parameter: the mean
# estimate, its bias with the Monte Carlo standard error, and the coverage
# of the 95% Wald interval; then the same over 3000 data sets, which tells a
# real bias from a chance one. Results go to tools/sim-varying-results.md.
#
# Run from the package root with the package installed:
#   OMP_NUM_THREADS=1 Rscript tools/sim-varying.R
# It stops drawing new data sets after `budget` seconds (a few minutes).
Sys.setenv(OMP_NUM_THREADS = 1)
library(Pelvarin)
n <- 200L
budget <- 900
truth <- c("b:(Intercept)" = 0.3, "b:x" = 0.8, "c:(Intercept)" = -0.2, price = -0.7,
           "(phi)" = 20)
one_set <- function(seed) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n))
  w <- matrix(runif(3 * n, 1, 3), n, 3, dimnames = list(NULL, c("a", "b", "c")))
  eta <- cbind(truth[["b:(Intercept)"]] + truth[["b:x"]] * d$x +
                 truth[["price"]] * (w[, "b"] - w[, "a"]),
               truth[["c:(Intercept)"]] + truth[["price"]] * (w[, "c"] - w[, "a"]))
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  colnames(mu) <- c("a", "b", "c")
  d$Y <- rzad(n, mu, phi = truth[["(phi)"]], patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
              prob = c(0.8, 0.2))
  w[d$Y == 0] <- NA
  d$price <- w
  fit <- zadr(Y ~ x, data = d, specific = list(c = ~ 1), varying = ~ price)
  if (!isTRUE(fit$converged)) return(NULL)
  ci <- confint(fit)[names(truth), ]
  list(est = coef(fit)[names(truth)], cover = ci[, 1] <= truth & truth <= ci[, 2])
}
run <- function(nsets) {
  start <- proc.time()[["elapsed"]]
  res <- list()
  tried <- 0L
  for (s in seq_len(nsets)) {
    if (proc.time()[["elapsed"]] - start > budget) break
    tried <- tried + 1L
    r <- tryCatch(one_set(1000L + s), error = function(e) NULL)
    if (!is.null(r)) res[[length(res) + 1L]] <- r
  }
  elapsed <- proc.time()[["elapsed"]] - start
  est <- do.call(rbind, lapply(res, `[[`, "est"))
  cover <- do.call(rbind, lapply(res, `[[`, "cover"))
  m <- nrow(est)
  tab <- data.frame(parameter = names(truth), truth = unname(truth),
                    mean = colMeans(est), bias = colMeans(est) - truth,
                    mc_se = apply(est, 2, sd) / sqrt(m),
                    coverage = colMeans(cover), check.names = FALSE)
  tab$bias_in_2se <- abs(tab$bias) <= 2 * tab$mc_se
  fmt <- function(v) formatC(v, format = "f", digits = 4)
  lines <- c("# Varying covariates: recovery of known parameters", "",
             sprintf("%d data sets of n = %d (of %d asked; %d fits failed or did not converge), %.0f s, %s.",
                     m, n, nsets, tried - m, elapsed,
                     format(Sys.time(), "%Y-%m-%d")),
             "Model: zadr(Y ~ x, specific = list(c = ~ 1), varying = ~ price), a fifth of the rows",
             "without component c (its price missing there), zero = ~ 1.", "",
             "| parameter | truth | mean | bias | MC s.e. | bias within 2 MC s.e. | Wald 95% coverage |",
             "|---|---|---|---|---|---|---|",
             sprintf("| %s | %s | %s | %s | %s | %s | %.3f |", tab$parameter, fmt(tab$truth),
                     fmt(tab$mean), fmt(tab$bias), fmt(tab$mc_se), tab$bias_in_2se, tab$coverage),
             "", sprintf("Monte Carlo s.e. of a coverage of 0.95 over %d sets: %.3f.", m,
                         sqrt(0.95 * 0.05 / m)),
    paste("(The maximum-likelihood precision is biased upwards at this size, as for every",
          "fit of the package: see the Bias correction section of ?zadr.)"))
  lines
}
lines <- c(run(300L), "", "## The same over 3000 data sets", "", run(3000L)[-(1:2)])
writeLines(lines, "tools/sim-varying-results.md")
cat(lines, sep = "\n")
