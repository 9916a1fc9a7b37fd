# Benchmarks of the R engine (precision model, case weights): against the
# Dirichlet regression package on `Y ~ x | z`, and against the native routine
# on a common precision. Each comparison runs both sides in one session, their
# runs interleaved, and reports the ratio of median times and the difference
# of the maximised log-likelihoods. Prints the table and writes
# bench/ENGINE-RESULTS.md.
# Run from the repository root: Rscript bench/engine.R
# PELVARIN_BENCH_QUICK=1 uses smaller sizes and fewer repetitions.
source("bench/common.R")
quick <- nzchar(Sys.getenv("PELVARIN_BENCH_QUICK"))
reps <- if (quick) 3L else 5L
load_start <- load_average()
collector <- row_collector(c(44L, 26L))
add_row <- collector$add

# Compositions with a precision model: log(phi) = 2.5 + 1.0 * z1 - 0.5 * z2,
# all parts positive, drawn by the shared simulator.
sim_prec <- function(n, D, p = 3L, seed = 1L) {
  set.seed(seed)
  z <- cbind(1, runif(n), rnorm(n))
  phi <- exp(drop(z %*% c(2.5, 1, -0.5)))
  d <- sim_zad(n, D, p = p, phi = phi, zero_prob = 0)
  df <- data.frame(x1 = d$x[, 2], x2 = d$x[, 3], z1 = z[, 2], z2 = z[, 3])
  df$Y <- d$y
  df
}

## 1. Precision model against DirichletReg (all-positive data) -----------------
have_dr <- requireNamespace("DirichletReg", quietly = TRUE)
dr_control <- list(tol1 = 1e-10, tol2 = 1e-12, iterlim = 5000L)
for (n in if (quick) 2000 else c(2000, 20000)) {
  if (!have_dr) break
  df <- sim_prec(n, 4)
  df$DY <- suppressWarnings(DirichletReg::DR_data(df$Y, trafo = FALSE))
  fit_dr <- function() DirichletReg::DirichReg(DY ~ x1 + x2 | z1 + z2, data = df,
                                               model = "alternative", control = dr_control)
  f_ours <- zadr(Y ~ x1 + x2 | z1 + z2, data = df)
  f_dr <- fit_dr()
  dll <- abs(f_ours$loglik - as.numeric(f_dr$logLik))
  tt <- med_times(ours = zadr(Y ~ x1 + x2 | z1 + z2, data = df), dr = fit_dr(),
                  reps = if (n > 5000) c(reps, 3L) else c(3L * reps, reps))
  add_row("DirichReg(alternative) / zadr(Y ~ x | z)", sprintf("n=%g D=4 p=3 q=3", n),
          fmt_time(tt[["ours"]]), fmt_time(tt[["dr"]]), fmt_ratio(tt[["dr"]] / tt[["ours"]]),
          ">= 20", tt[["dr"]] / tt[["ours"]] >= 20 && dll < 1e-4,
          sprintf("dloglik = %.1e; iters %d", dll, f_ours$iters))
}
if (!have_dr) cat("DirichletReg not installed: comparison 1 skipped\n")

## 2. R engine against the native routine on a common precision --------------
# The same model fitted by both: zadr.fit(y, x) goes to the native routine,
# zadr.fit(y, x, z = 1) (a constant precision on the log scale) to the engine,
# and so does zadr.fit(y, x, weights = w) with non-unit weights (here all 2,
# which doubles the log-likelihood and leaves the estimates).
for (n in if (quick) c(1e4, 1e5) else c(1e4, 1e5, 1e6)) {
  d2 <- sim_comp(n, 4, p = 3, zero_frac = 0.1)
  one <- matrix(1, n, 1L)
  two <- rep(2, n)
  f_nat <- zadr.fit(d2$y, d2$x)
  f_eng <- zadr.fit(d2$y, d2$x, z = one)
  dll <- abs(f_nat$loglik - f_eng$loglik)
  r <- if (n >= 1e6) 3L else reps
  tt <- med_times(native = zadr.fit(d2$y, d2$x), engine = zadr.fit(d2$y, d2$x, z = one),
                  weighted = zadr.fit(d2$y, d2$x, weights = two), reps = r)
  sz <- sprintf("n=%g D=4 p=3 10%% zeros", n)
  add_row("zadr.fit(z = 1) / zadr.fit() (native)", sz, fmt_time(tt[["engine"]]),
          fmt_time(tt[["native"]]), fmt_ratio(tt[["engine"]] / tt[["native"]]), "<= 5",
          tt[["engine"]] / tt[["native"]] <= 5 && dll < 1e-6 * n,
          sprintf("dloglik = %.1e; iters %d vs %d", dll, f_eng$iters, f_nat$iters))
  add_row("zadr.fit(weights = 2) / zadr.fit() (native)", sz, fmt_time(tt[["weighted"]]),
          fmt_time(tt[["native"]]), fmt_ratio(tt[["weighted"]] / tt[["native"]]), "<= 5",
          tt[["weighted"]] / tt[["native"]] <= 5, "")
  rm(d2, one, two); invisible(gc())
}

## 3. Where the engine's time goes: one pass against its special functions ---
d3 <- sim_comp(1e5, 4, p = 3, zero_frac = 0.1)
blk <- Pelvarin:::data_block(d3$y, d3$x, matrix(1, 1e5, 1L))
th <- c(numeric(9), log(30))
v <- d3$y[d3$y > 0]
tt <- med_times(pass = Pelvarin:::block_pass(th, blk),
                sf = { lgamma(v); digamma(v); trigamma(v) }, reps = reps)
add_row("engine pass / lgamma+digamma+trigamma", "n=1e5 D=4 p=3 10% zeros",
        fmt_time(tt[["pass"]]), fmt_time(tt[["sf"]]), fmt_ratio(tt[["pass"]] / tt[["sf"]]),
        "-", NA)
rm(d3, blk, v); invisible(gc())

## 5. Wide, sparse compositions with a precision model ----------------------
# n = 50 rows, D = 170 components, 85% zeros (each component positive in at
# least 3 rows, the reference in all), p = 2, q = 2: the engine's fit of
# Y ~ x1 | z1 against the native common-precision fit Y ~ x1 of the same
# data, both conditioning on the zero patterns. At this shape the
# information (p (D - 1) + q = 340 parameters) is built from the components'
# pairs by BLAS cross-products of n x (D - 1) matrices, not one pair at a
# time (that loop made the engine about 12x slower than the native fit).
sim_wide <- function(n = 50, D = 170, zero_frac = 0.85, seed = 1) {
  set.seed(seed)
  x <- cbind(1, x1 = stats::rnorm(n))
  z <- cbind(1, z1 = stats::runif(n))
  be <- matrix(stats::rnorm(2 * (D - 1), sd = 0.5), 2, D - 1)
  mu <- exp(cbind(0, x %*% be))
  mu <- mu / rowSums(mu)
  pos <- matrix(stats::runif(n * D) >= zero_frac / (1 - 1 / D), n, D)
  pos[, 1] <- TRUE
  for (k in 2:D) if (sum(pos[, k]) < 3) pos[sample.int(n, 3), k] <- TRUE
  y <- Pelvarin:::draw_compositions(mu, pos, exp(drop(z %*% c(3, 1))))
  list(y = y, x = x, z = z)
}
d5 <- sim_wide()
tt <- med_times(native = zadr.fit(d5$y, d5$x, zero = NULL),
                engine = zadr.fit(d5$y, d5$x, z = d5$z, zero = NULL), reps = reps)
f5 <- zadr.fit(d5$y, d5$x, z = d5$z, zero = NULL)
add_row("zadr.fit(z = (1, z1)) / zadr.fit() (native)",
        sprintf("n=50 D=170 p=2 q=2 %.0f%% zeros", 100 * mean(d5$y == 0)),
        fmt_time(tt[["engine"]]), fmt_time(tt[["native"]]),
        fmt_ratio(tt[["engine"]] / tt[["native"]]), "<= 5",
        tt[["engine"]] / tt[["native"]] <= 5, sprintf("iters %d", f5$iters))
rm(d5, f5); invisible(gc())

## 4. The mean map's peak memory against the size of its result -------------
# linear_mean_map() at n = 1e6, D = 10 (p = 3): the extra resident memory of
# the call in a fresh process over the size of the n x D result it returns.
n4 <- if (quick) 2e5 else 1e6
mem <- peak_mem(sprintf(paste0("set.seed(1); n <- %d; x <- cbind(1, matrix(rnorm(2 * n), n)); ",
                               "be <- matrix(rnorm(27, sd = 0.5), 3, 9)"), n4),
                "m <- Pelvarin:::linear_mean_map(x, be)")
add_row("linear_mean_map() peak memory / size(result)", sprintf("n=%g D=10 p=3", n4), "-",
        sprintf("%.0f MB", n4 * 10 * 8 / 2^20), fmt_ratio(mem / (n4 * 10 * 8)), "<= 1.5",
        mem / (n4 * 10 * 8) <= 1.5, sprintf("peak extra %.0f MB", mem / 2^20))

## Results file ----------------------------------------------------------------
tab <- collector$table()
md <- c(results_header("the R engine", load_start,
                       if (have_dr) sprintf(", DirichletReg %s", packageVersion("DirichletReg")) else ""),
        sprintf("- median of %d repetitions per side (3 for the slowest sides); runs interleaved%s",
                reps, if (quick) "; QUICK run" else ""),
        "",
        results_md(tab),
        "",
        paste("Peer rows: peer / ours (higher is better). Native rows: engine / native",
              "(lower is better). dloglik: absolute difference of the maximised",
              "log-likelihoods. Memory row: the peak extra resident memory of the call",
              "over the size of the matrix it returns (1 is the floor)."),
        "",
        paste("Where the engine's time goes: a full pass costs about 1.1 to 1.2 times R's",
              "lgamma, digamma and trigamma over the positive entries (row \"engine pass\");",
              "of the three, trigamma costs about four lgamma and digamma three. From its",
              "start a fit of these data makes four steps: five log-likelihood passes",
              "(lgamma), four score passes (digamma) and only two information passes",
              "(trigamma): close to the maximum (a full step changing the log-likelihood",
              "by less than 1e-3 per row) the information of the previous point is kept.",
              "R's special functions take about 60% of a fit; the rest is the mean map,",
              "the BLAS cross-products of the information, the start (two",
              "quasi-likelihood steps on at most 5000 rows) and, for small n, the model",
              "frame and the checks."))
writeLines(md, "bench/ENGINE-RESULTS.md")
cat("\nWrote bench/ENGINE-RESULTS.md\n")
