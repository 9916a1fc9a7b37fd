# Simulation study: random-effect standard deviations by ML and by REML
# (zadr(..., REML = TRUE)) in small grouped designs at D = 3 with zeros.
# Per replication both fits of the same data; reported: the relative bias of
# each SD (mean estimate / true - 1) with its Monte Carlo standard error,
# the median relative error, the share of singular fits, and the 95% Wald
# coverage of the mean coefficients.
# Usage (from the repository root, the package installed):
#   OMP_NUM_THREADS=1 Rscript tools/mixed-reml-simulation.R [replications] [groups] \
#     [rows per group] [time limit in seconds]
# (defaults 150, 12, 6, 1200). Replications stop being started once the
# time limit has passed; the output says how many were made.
Sys.setenv(OMP_NUM_THREADS = 1)
suppressPackageStartupMessages(library(Pelvarin))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
R <- if (length(args) >= 1L) args[1L] else 150
G <- if (length(args) >= 2L) args[2L] else 12
each <- if (length(args) >= 3L) args[3L] else 6
budget <- if (length(args) >= 4L) args[4L] else 1200

be <- rbind(c(0.4, -0.2), c(0.6, 0.3))
Sigma <- matrix(c(0.36, 0.12, 0.12, 0.25), 2)
phi <- 20
patterns <- rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1))
prob <- c(0.7, 0.2, 0.1)
truth_sd <- sqrt(diag(Sigma))

one_rep <- function(seed) {
  set.seed(seed)
  n <- G * each
  d <- data.frame(g = factor(rep(seq_len(G), each = each)), x = rnorm(n))
  u <- matrix(rnorm(G * 2), G, 2) %*% chol(Sigma)
  eta <- cbind(1, d$x) %*% be + u[d$g, , drop = FALSE]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- paste0("y", 1:3)
  d$Y <- rzad(n, mu, phi = phi, patterns = patterns, prob = prob)
  fits <- lapply(c(ML = FALSE, REML = TRUE), function(reml)
    tryCatch(suppressWarnings(zadr(Y ~ x + (1 | g), data = d, REML = reml)),
             error = function(e) NULL))
  if (any(vapply(fits, is.null, NA))) return(NULL)
  lapply(fits, function(f) {
    se <- sqrt(diag(vcov(f, model = "mean")))
    list(sd = sqrt(diag(f$random$parts[[1L]]$Sigma)), singular = f$random$singular,
         converged = f$converged,
         cover = abs(c(f$coefficients) - c(be)) <= 1.96 * se)
  })
}

t0 <- proc.time()[["elapsed"]]
reps <- list()
tried <- 0L
for (r in seq_len(R)) {
  if (proc.time()[["elapsed"]] - t0 > budget) break
  tried <- r
  reps[[length(reps) + 1L]] <- one_rep(5000 + r)
}
reps <- Filter(Negate(is.null), reps)
elapsed <- proc.time()[["elapsed"]] - t0
cat(sprintf(paste0("D = 3, %d groups of %d rows, Sigma = [0.36 0.12; 0.12 0.25], phi = %g, ",
                   "zero rows %.0f%%: %d of %d data sets fitted both ways (%.0f s)\n\n"),
            G, each, phi, 100 * (1 - prob[1L]), length(reps), tried, elapsed))
for (meth in c("ML", "REML")) {
  sds <- t(vapply(reps, function(x) x[[meth]]$sd, truth_sd))
  rel <- sweep(sds, 2L, truth_sd, "/") - 1
  cover <- t(vapply(reps, function(x) x[[meth]]$cover, logical(4)))
  cat(sprintf("%-4s  relative bias of the SDs: %s;  median relative error: %s\n", meth,
              paste(sprintf("%+.3f (MC SE %.3f)", colMeans(rel),
                            apply(rel, 2L, sd) / sqrt(nrow(rel))), collapse = ", "),
              paste(sprintf("%+.3f", apply(rel, 2L, median)), collapse = ", ")))
  cat(sprintf("      singular fits %d, not converged %d; Wald 95%% coverage of be: %s\n",
              sum(vapply(reps, function(x) x[[meth]]$singular, NA)),
              sum(!vapply(reps, function(x) x[[meth]]$converged, NA)),
              paste(sprintf("%.3f", colMeans(cover, na.rm = TRUE)), collapse = ", ")))
}
# (the paired difference: both fits are of the same data sets, so its Monte
# Carlo error is smaller than either bias's)
dif <- t(vapply(reps, function(x) (x$REML$sd - x$ML$sd) / truth_sd, truth_sd))
cat(sprintf("REML - ML, relative to the true SD: %s\n",
            paste(sprintf("%+.3f (MC SE %.3f)", colMeans(dif),
                          apply(dif, 2L, sd) / sqrt(nrow(dif))), collapse = ", ")))
