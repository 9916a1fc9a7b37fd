# Simulation study of the mixed model (group effects in the mean, Laplace)
# at D = 3 and D = 4 with zeros: bias and 95% Wald coverage of the fixed
# coefficients and the precision, and the recovery of Sigma (mean estimate,
# relative bias of the standard deviations, share of singular fits).
# Usage (from the repository root):
#   Rscript tools/mixed-simulation.R [replications] [groups] [rows per group] [D]
# (defaults 100, 40, 10, both D = 3 and D = 4).
suppressPackageStartupMessages(library(Pelvarin))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
R <- if (length(args) >= 1L) args[1L] else 100
G <- if (length(args) >= 2L) args[2L] else 40
each <- if (length(args) >= 3L) args[3L] else 10

cases <- list(
  list(D = 3, be = rbind(c(0.4, -0.2), c(0.6, 0.3)),
       Sigma = matrix(c(0.36, 0.12, 0.12, 0.25), 2),
       patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1)), prob = c(0.7, 0.2, 0.1)),
  list(D = 4, be = rbind(c(0.4, -0.2, 0.1), c(0.6, 0.3, -0.4)),
       Sigma = matrix(c(0.36, 0.12, 0.06, 0.12, 0.25, 0.05, 0.06, 0.05, 0.16), 3),
       patterns = rbind(c(1, 1, 1, 1), c(1, 1, 0, 1), c(1, 1, 1, 0)),
       prob = c(0.7, 0.15, 0.15)))
phi <- 20
if (length(args) >= 4L) cases <- Filter(function(cs) cs$D == args[4L], cases)

one_rep <- function(cs, seed) {
  set.seed(seed)
  n <- G * each
  K <- cs$D - 1L
  d <- data.frame(g = factor(rep(seq_len(G), each = each)), x = rnorm(n))
  u <- matrix(rnorm(G * K), G, K) %*% chol(cs$Sigma)
  eta <- cbind(1, d$x) %*% cs$be + u[d$g, , drop = FALSE]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- paste0("y", seq_len(cs$D))
  d$Y <- rzad(n, mu, phi = phi, patterns = cs$patterns, prob = cs$prob)
  fit <- tryCatch(suppressWarnings(zadr(Y ~ x + (1 | g), data = d)),
                  error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  cf <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  list(cf = cf, se = se, Sigma = fit$random$parts[[1L]]$Sigma, singular = fit$random$singular,
       converged = fit$converged)
}

for (cs in cases) {
  t0 <- proc.time()[["elapsed"]]
  reps <- lapply(seq_len(R), function(r) one_rep(cs, 1000 * cs$D + r))
  ok <- !vapply(reps, is.null, NA)
  reps <- reps[ok]
  truth <- c(as.vector(cs$be), phi)
  est <- t(vapply(reps, function(r) r$cf, truth))
  se <- t(vapply(reps, function(r) r$se, truth))
  cover <- abs(est - rep(truth, each = nrow(est))) <= 1.96 * se
  tab <- data.frame(parameter = colnames(est), true = truth,
                    mean = colMeans(est), bias = colMeans(est) - truth,
                    rel_bias = (colMeans(est) - truth) / abs(truth),
                    sd_est = apply(est, 2L, sd), mean_se = colMeans(se, na.rm = TRUE),
                    coverage = colMeans(cover, na.rm = TRUE), row.names = NULL)
  Sig <- Reduce(`+`, lapply(reps, `[[`, "Sigma")) / length(reps)
  sds <- t(vapply(reps, function(r) sqrt(diag(r$Sigma)), numeric(cs$D - 1L)))
  cat(sprintf("\n== D = %d: %d groups of %d rows, %d of %d fits made (%.0f s) ==\n",
              cs$D, G, each, sum(ok), R, proc.time()[["elapsed"]] - t0))
  print(tab, digits = 3, row.names = FALSE)
  cat("True Sigma:\n"); print(cs$Sigma)
  cat("Mean estimated Sigma:\n"); print(round(unname(Sig), 4))
  cat("Relative bias of the SDs (mean of the estimated SD / true SD - 1):",
      round(colMeans(sds) / sqrt(diag(cs$Sigma)) - 1, 3), "\n")
  cat(sprintf("Singular fits: %d; not converged: %d\n",
              sum(vapply(reps, `[[`, NA, "singular")),
              sum(!vapply(reps, `[[`, NA, "converged"))))
}
