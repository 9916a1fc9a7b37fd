# Simulation study of the sandwich and cluster-robust standard errors of
# zadr() fits (the sandwich package's estimators, through estfun() and
# bread()).
#
# Usage: Rscript tools/sim-robust-se.R [reps]   (default 500; about 2 s per
# 10 replicates on one core)
#
# Rows come in G = 40 clusters of 10. The covariate x is constant within a
# cluster, and every cluster shifts both log-ratios (sd 0.5) and the logit
# of the chance that component c is zero (sd 1). The model without cluster
# effects then estimates population-averaged ("pseudo-true") parameters,
# found here from one fit to 20000 clusters; the 95% Wald intervals for the
# slopes of x are checked for coverage with
#   model-based   vcov(fit)
#   sandwich      sandwich::sandwich(fit)
#   clustered     sandwich::vcovCL(fit, cluster = ~ g)
# A second study draws rows without cluster effects (the model holds) and
# compares the standard errors' averages with the sd of the estimates.
suppressPackageStartupMessages({
  library(Pelvarin)
  library(sandwich)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 500L

simulate_clusters <- function(G, m = 10, cluster_sd = 0.5, zero_sd = 1) {
  g <- rep(seq_len(G), each = m)
  xg <- rnorm(G)
  u <- matrix(rnorm(2 * G, sd = cluster_sd), G, 2)
  v <- rnorm(G, sd = zero_sd)
  eta <- cbind(0.4 + 0.5 * xg[g] + u[g, 1], -0.3 + 0.4 * xg[g] + u[g, 2])
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  y <- rzad(length(g), mu, phi = 30)
  colnames(y) <- c("a", "b", "c")
  y[runif(length(g)) < plogis(-1 + 0.5 * xg[g] + v[g]), "c"] <- 0
  d <- data.frame(x = xg[g], g = g)
  d$Y <- y / rowSums(y)
  d
}

targets <- c("b:x", "c:x", "zero(c):x")
set.seed(2024)
big <- zadr(Y ~ x, data = simulate_clusters(20000), zero = ~ x)
truth <- c(coef(big), coef(big, model = "zero"))[targets]

cover <- function(est, se) abs(est - truth) <= qnorm(0.975) * se
res <- replicate(reps, {
  d <- simulate_clusters(40)
  fit <- zadr(Y ~ x, data = d, zero = ~ x)
  est <- c(coef(fit), coef(fit, model = "zero"))[targets]
  se_model <- c(sqrt(diag(vcov(fit))), sqrt(diag(vcov(fit, model = "zero"))))[targets]
  se_sand <- sqrt(diag(sandwich(fit)))[targets]
  se_cl <- sqrt(diag(vcovCL(fit, cluster = ~ g)))[targets]
  c(cover(est, se_model), cover(est, se_sand), cover(est, se_cl))
})
cov_tab <- matrix(rowMeans(res), 3, 3, dimnames = list(targets, c("model", "sandwich", "clustered")))
cat(sprintf("Coverage of 95%% Wald intervals, %d replicates, 40 clusters of 10 rows with cluster effects\n",
            reps))
print(round(cov_tab, 3))
cat(sprintf("(Monte Carlo standard error of a coverage of 0.95: %.3f)\n\n", sqrt(0.95 * 0.05 / reps)))

# the model holds: no cluster effects
set.seed(2025)
res2 <- replicate(reps, {
  d <- simulate_clusters(40, cluster_sd = 0, zero_sd = 0)
  fit <- zadr(Y ~ x, data = d, zero = ~ x)
  est <- c(coef(fit), coef(fit, model = "zero"))[targets]
  c(est, c(sqrt(diag(vcov(fit))), sqrt(diag(vcov(fit, model = "zero"))))[targets],
    sqrt(diag(sandwich(fit)))[targets])
})
tab2 <- cbind(sd_estimates = apply(res2[1:3, ], 1, sd), model_se = rowMeans(res2[4:6, ]),
              sandwich_se = rowMeans(res2[7:9, ]))
rownames(tab2) <- targets
cat(sprintf("Without cluster effects (the model holds), %d replicates of 400 rows:\n", reps))
print(round(tab2, 4))
