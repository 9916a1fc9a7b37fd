# Coverage of Wald, profile-likelihood and parametric bootstrap intervals,
# and the bias of ML and bias-corrected (BC) estimates, by simulation from
# the glacial tills fit (precision model on log Count, pattern frequencies for
# the zeros) at its own design (n = 92) and at a subset of 40 of its rows.
#
# Usage: Rscript tools/inference-simulation.R [datasets] [bootstrap R] [cores] [bias datasets]
# (defaults 200 199 2 2000). Prints the tables (and saves them to the file
# named by the environment variable PELVARIN_SIM_OUT, when set). Needs the
# installed package.
suppressPackageStartupMessages(library(Pelvarin))
args <- as.integer(commandArgs(trailingOnly = TRUE))
nsim <- if (length(args) >= 1L) args[1L] else 200L
R <- if (length(args) >= 2L) args[2L] else 199L
cores <- if (length(args) >= 3L) args[3L] else 2L
nbias <- if (length(args) >= 4L) args[4L] else 2000L
level <- 0.95

parts <- c("redsandstone", "graysandstone", "crystalline", "misc")
form <- Y ~ log(Count) | log(Count)
g <- glacial
g$Y <- as.matrix(g[parts])
truth_fit <- zadr(form, data = g)
truth <- coef(truth_fit)

designs <- list("n = 92 (glacial)" = seq_len(nrow(g)))
set.seed(40)
designs[["n = 40 (subset)"]] <- sort(sample(nrow(g), 40L))

# The fit whose parameters generate the data of a design: the glacial fit's
# parameters on the design's rows (its simulate() draws the patterns with the
# glacial pattern frequencies).
generator <- function(rows) {
  f <- truth_fit
  f$fitted.values <- f$fitted.values[rows, , drop = FALSE]
  f$phi <- f$phi[rows]
  f$y <- f$y[rows, , drop = FALSE]
  f$na.action <- NULL
  f
}

one <- function(i, rows, gen) {
  d <- g[rows, ]
  d$Y <- simulate(gen, seed = 1e5 + i)[[1L]]
  fit <- tryCatch(zadr(form, data = d), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(fit)) return(NULL)
  cover <- function(ci) as.numeric(ci[, 1L] <= truth & truth <= ci[, 2L])
  wald <- cover(confint(fit, level = level))
  prof <- tryCatch(cover(confint(fit, level = level, method = "profile")),
                   error = function(e) rep(NA_real_, length(truth)))
  bt <- suppressWarnings(confint(fit, level = level, method = "boot", R = R, seed = i,
                                 progress = FALSE))
  t <- attr(bt, "replicates")
  a <- (1 - level) / 2
  basic <- t(sapply(seq_along(truth), function(k)
    2 * coef(fit)[k] - stats::quantile(t[, k], c(1 - a, a), type = 6, names = FALSE)))
  list(wald = wald, profile = prof, perc = cover(bt), basic = cover(basic),
       failed = length(attr(bt, "failed")))
}

bias_one <- function(i, rows, gen) {
  d <- g[rows, ]
  d$Y <- simulate(gen, seed = 2e5 + i)[[1L]]
  ml <- tryCatch(zadr(form, data = d), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(ml)) return(NULL)
  bc <- tryCatch(zadr(form, data = d, type = "BC"), error = function(e) NULL,
                 warning = function(w) NULL)
  if (is.null(bc)) return(NULL)
  rbind(ML = coef(ml), BC = coef(bc), se = sqrt(diag(vcov(ml))))
}

results <- list()
# the bias first (cheap), then the coverage
for (dn in names(designs)) {
  rows <- designs[[dn]]
  gen <- generator(rows)
  t0 <- proc.time()[["elapsed"]]
  bs <- parallel::mclapply(seq_len(nbias), bias_one, rows = rows, gen = gen, mc.cores = cores)
  nfail <- sum(vapply(bs, is.null, NA))
  bs <- bs[!vapply(bs, is.null, NA)]
  est <- function(k) do.call(rbind, lapply(bs, function(b) b[k, ]))
  sd_ml <- apply(est("ML"), 2L, sd)
  bias <- rbind(ML = colMeans(est("ML")) - truth, BC = colMeans(est("BC")) - truth)
  mcse <- sd_ml / sqrt(length(bs))
  cat(sprintf("\n%s: bias in units of the sd of the ML estimates, %d datasets (%d failed; %.0f s)\n",
              dn, length(bs), nfail, proc.time()[["elapsed"]] - t0))
  print(round(rbind(sweep(bias, 2L, sd_ml, "/"), "MC s.e." = mcse / sd_ml,
                    "SE/sd (Wald)" = colMeans(est("se")) / sd_ml), 3))
  k <- "(phi)_(Intercept)"
  cat(sprintf("share of the ML bias of %s removed by BC: %.2f\n", k,
              1 - abs(bias["BC", k]) / abs(bias["ML", k])))
  results[[dn]] <- list(bias = bias, sd = sd_ml, n_bias = length(bs))
}

for (dn in names(designs)) {
  rows <- designs[[dn]]
  gen <- generator(rows)
  t0 <- proc.time()[["elapsed"]]
  cov <- parallel::mclapply(seq_len(nsim), one, rows = rows, gen = gen, mc.cores = cores)
  ok <- !vapply(cov, is.null, NA)
  tab <- sapply(c("wald", "profile", "perc", "basic"), function(m)
    colMeans(do.call(rbind, lapply(cov[ok], `[[`, m)), na.rm = TRUE))
  rownames(tab) <- names(truth)
  nprof_fail <- sum(vapply(cov[ok], function(r) anyNA(r$profile), NA))
  boot_failed <- sum(vapply(cov[ok], function(r) r$failed, 0))
  cat(sprintf("\n%s: coverage of %g%% intervals, %d datasets (%d failed to fit), bootstrap R = %d\n",
              dn, 100 * level, sum(ok), sum(!ok), R))
  print(round(tab, 3))
  cat(sprintf("profile intervals not determined in %d datasets; %d of %d bootstrap refits failed; %.0f s\n",
              nprof_fail, boot_failed, sum(ok) * R, proc.time()[["elapsed"]] - t0))
  results[[dn]] <- c(results[[dn]], list(coverage = tab, n_cov = sum(ok),
                                         boot_failed = boot_failed,
                                         profile_failed = nprof_fail))
}
if (nzchar(out <- Sys.getenv("PELVARIN_SIM_OUT"))) saveRDS(results, out)
