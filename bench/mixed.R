# Benchmarks of the mixed model (group effects in the mean, Laplace): against
# glmmTMB's beta mixed model at two components, and the times at D = 4 and
# D = 10. Each comparison runs both sides in one session, their runs
# interleaved, and reports the ratio of median times and the difference of
# the maximised log-likelihoods. Prints the table and writes
# bench/MIXED-RESULTS.md.
# Run from the repository root: Rscript bench/mixed.R
# PELVARIN_BENCH_QUICK=1 uses fewer repetitions.
source("bench/common.R")
quick <- nzchar(Sys.getenv("PELVARIN_BENCH_QUICK"))
reps <- if (quick) 2L else 5L
load_start <- load_average()
collector <- row_collector(c(44L, 30L))
add_row <- collector$add

# Grouped compositions: random intercepts N(0, 0.5^2) on every log-ratio
# (independent), a covariate, precision 30, zeros in components 3..D with
# chance `zero_frac` each (the first two always positive).
sim_grouped <- function(n, D, G, zero_frac = 0, seed = 1L) {
  set.seed(seed)
  g <- factor(sample(G, n, TRUE), levels = seq_len(G))
  x <- rnorm(n)
  K <- D - 1L
  u <- matrix(rnorm(G * K, sd = 0.5), G, K)
  eta <- outer(rep(1, n), seq(0.3, -0.3, length.out = K)) + outer(x, rep(0.5, K)) + u[g, ]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  pos <- matrix(TRUE, n, D)
  if (zero_frac > 0 && D > 2L) pos[, 3:D] <- matrix(runif(n * (D - 2L)) > zero_frac, n)
  y <- matrix(0, n, D)
  a <- (30 * Pelvarin:::renormalise(mu, pos))[pos]
  y[pos] <- rgamma(length(a), a)
  y <- y / rowSums(y)
  colnames(y) <- paste0("y", seq_len(D))
  d <- data.frame(g = g, x = x)
  d$Y <- y
  d
}

## 1. Two components against glmmTMB -------------------------------------------
have_tmb <- requireNamespace("glmmTMB", quietly = TRUE)
if (have_tmb) {
  d <- sim_grouped(2000, 2, 50)
  d$yy <- d$Y[, 2]
  fit_tmb <- function() suppressWarnings(glmmTMB::glmmTMB(yy ~ x + (1 | g), data = d,
                                                          family = glmmTMB::beta_family()))
  fit_ours <- function() zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  f_t <- fit_tmb()
  f_o <- fit_ours()
  dll <- abs(f_o$loglik - as.numeric(stats::logLik(f_t)))
  dsd <- abs(sqrt(f_o$random$Sigma[1L]) / attr(glmmTMB::VarCorr(f_t)$cond$g, "stddev") - 1)
  tt <- med_times(ours = fit_ours(), tmb = fit_tmb(), reps = reps)
  add_row("glmmTMB(beta) / zadr(Y ~ x + (1 | g))", "n=2000 D=2 G=50",
          fmt_time(tt[["ours"]]), fmt_time(tt[["tmb"]]), fmt_ratio(tt[["tmb"]] / tt[["ours"]]),
          ">= 1", tt[["tmb"]] / tt[["ours"]] >= 1 && dll < 1e-6,
          sprintf("dloglik = %.1e; SD rel. diff %.1e", dll, dsd))
} else cat("glmmTMB not installed: comparison 1 skipped\n")

## 2. More components: times ---------------------------------------------------
# (D = 10 with an unstructured Sigma, 45 variance parameters, takes many
# minutes: the numerical derivatives of the Laplace log-likelihood cost about
# the square of the number of parameters in evaluations; not run here)
for (cs in list(list(D = 4, cov = "unstructured"), list(D = 4, cov = "diagonal"),
                list(D = 10, cov = "diagonal"))) {
  d <- sim_grouped(2000, cs$D, 50, zero_frac = 0.1)
  f <- if (cs$cov == "diagonal") Y ~ x + diag(1 | g) else Y ~ x + (1 | g)
  r <- if (cs$D >= 10) 1L else max(1L, reps - 2L)
  t1 <- med_time(fit <- zadr(f, data = d), reps = r)
  K <- cs$D - 1L
  add_row(sprintf("zadr(Y ~ x + %s)", if (cs$cov == "diagonal") "diag(1 | g)" else "(1 | g)"),
          sprintf("n=2000 D=%d G=50 10%% zeros", cs$D), fmt_time(t1), "", "", "", NA,
          sprintf("%s Sigma, %d variance parameters; converged %s", cs$cov,
                  fit$random$npar, fit$converged))
}

## Results file ----------------------------------------------------------------
tab <- collector$table()
md <- c(results_header("group effects in the mean (Laplace)", load_start,
                       if (have_tmb) sprintf(", glmmTMB %s", packageVersion("glmmTMB")) else ""),
        sprintf("- median of %d repetitions per side; runs interleaved%s", reps,
                if (quick) "; QUICK run" else ""),
        "",
        results_md(tab),
        "",
        paste("Peer row: peer / ours (higher is better), with the absolute difference of",
              "the Laplace log-likelihoods and the relative difference of the random-effect",
              "SD. The other rows are times of the fit alone. Where the time goes: the",
              "outer optimisation differentiates the Laplace log-likelihood numerically",
              "(each evaluation solves every group's mode by batched Newton steps, one",
              "pass of the likelihood function per step), so the cost grows with the",
              "number of parameters: (p + 1)(D - 1) + 1 plus (D - 1)D/2 for an",
              "unstructured Sigma or D - 1 for a diagonal one."))
writeLines(md, "bench/MIXED-RESULTS.md")
cat("\nWrote bench/MIXED-RESULTS.md\n")
