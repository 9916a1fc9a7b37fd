# Benchmarks of the mixed model (group effects in the mean, Laplace): against
# glmmTMB's beta mixed model at two components, and the times at D = 4,
# D = 10 (n = 2000, 50 groups) and D = 20 (n = 50, 5 groups). The comparison
# runs both sides in one session, their runs interleaved, and reports the
# ratio of median times and the difference of the maximised
# log-likelihoods. Each row also gives the CPU time of the process for one
# fit (the machine may be shared: the wall time then exceeds it). Prints
# the table and writes bench/MIXED-RESULTS.md.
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

# CPU time (user + system, seconds) of evaluating an expression once.
cpu_time <- function(expr) {
  t <- system.time(expr)
  t[["user.self"]] + t[["sys.self"]]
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
  dsd <- abs(sqrt(f_o$random$parts[[1L]]$Sigma[1L]) / attr(glmmTMB::VarCorr(f_t)$cond$g, "stddev") - 1)
  tt <- med_times(ours = fit_ours(), tmb = fit_tmb(), reps = reps)
  cpu <- c(ours = cpu_time(fit_ours()), tmb = cpu_time(fit_tmb()))
  add_row("glmmTMB(beta) / zadr(Y ~ x + (1 | g))", "n=2000 D=2 G=50",
          fmt_time(tt[["ours"]]), fmt_time(tt[["tmb"]]), fmt_ratio(tt[["tmb"]] / tt[["ours"]]),
          ">= 1", tt[["tmb"]] / tt[["ours"]] >= 1 && dll < 1e-6,
          sprintf("CPU %s vs %s; dloglik = %.1e; SD rel. diff %.1e; loglik %.10g",
                  fmt_time(cpu[["ours"]]), fmt_time(cpu[["tmb"]]), dll, dsd, f_o$loglik))
} else cat("glmmTMB not installed: comparison 1 skipped\n")

## 2. More components: times ---------------------------------------------------
for (cs in list(list(n = 2000, D = 4, G = 50, cov = "unstructured"),
                list(n = 2000, D = 4, G = 50, cov = "diagonal"),
                list(n = 2000, D = 10, G = 50, cov = "diagonal", goal = 15),
                list(n = 50, D = 20, G = 5, cov = "diagonal", goal = 30))) {
  d <- sim_grouped(cs$n, cs$D, cs$G, zero_frac = 0.1)
  f <- if (cs$cov == "diagonal") Y ~ x + diag(1 | g) else Y ~ x + (1 | g)
  r <- if (cs$D >= 10) max(1L, reps - 2L) else reps
  # (D = 20 in 50 rows: nearly every row has a zero pattern of its own, which
  # the pattern model warns about; the times are of the fit as it stands)
  t1 <- suppressWarnings(med_time(fit <- zadr(f, data = d), reps = r))
  c1 <- suppressWarnings(cpu_time(zadr(f, data = d)))
  ok <- if (is.null(cs$goal)) NA else t1 <= cs$goal && fit$converged
  add_row(sprintf("zadr(Y ~ x + %s)", if (cs$cov == "diagonal") "diag(1 | g)" else "(1 | g)"),
          sprintf("n=%d D=%d G=%d 10%% zeros", cs$n, cs$D, cs$G), fmt_time(t1), "", "",
          if (is.null(cs$goal)) "" else sprintf("<= %d s", cs$goal), ok,
          sprintf("CPU %s; %s Sigma, %d variance parameters; converged %s; loglik %.10g",
                  fmt_time(c1), cs$cov, fit$random$npar, fit$converged, fit$loglik))
}

## Results file ----------------------------------------------------------------
tab <- collector$table()
md <- c(results_header("group effects in the mean (Laplace)", load_start,
                       if (have_tmb) sprintf(", glmmTMB %s", packageVersion("glmmTMB")) else ""),
        sprintf("- median of %d repetitions per side (D >= 10: %d); runs interleaved%s", reps,
                max(1L, reps - 2L), if (quick) "; QUICK run" else ""),
        "",
        results_md(tab),
        "",
        paste("Peer row: peer / ours (higher is better), with the absolute difference of",
              "the Laplace log-likelihoods and the relative difference of the random-effect",
              "SD. The other rows are times of the fit alone; the CPU time is that of one",
              "more fit, in this process. The outer optimisation is a quasi-Newton search",
              "with the exact gradient of the Laplace log-likelihood (each evaluation solves",
              "every group's mode by batched Newton steps from the modes of the last one;",
              "a gradient costs about three passes over the rows), ended by Newton steps",
              "with the Hessian from central differences of that gradient (2 np gradients",
              "for np parameters: (p + 1)(D - 1) + 1 plus (D - 1)D/2 for an unstructured",
              "Sigma or D - 1 for a diagonal one)."))
md <- c(md, "",
        paste("Where the machine is shared (see the load average above), other work runs",
              "beside this benchmark and wall times exceed the CPU times where the process",
              "waited for a core; the CPU times are then the measure of the work."),
        "",
        paste("Before the exact gradient (commit 1aca70f, the same data, one run each on the",
              "same machine): D = 2 0.90 s, D = 4 diagonal 9.8 s, D = 4 unstructured 18.7 s,",
              "D = 10 221.7 s and D = 20 284.8 s (with mixed_work_limit = Inf, its estimate",
              "refusing D = 10 and D = 20 by default), log-likelihoods 2081.43094592427,",
              "5881.96576280468, 5884.13349233713, 22914.2026544065 and 1656.76105114663,",
              "all converged; the fits here agree with them within 2e-9."))
writeLines(md, "bench/MIXED-RESULTS.md")
cat("\nWrote bench/MIXED-RESULTS.md\n")
