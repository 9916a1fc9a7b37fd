# Benchmarks: each row runs both sides in the same R session, their runs
# interleaved, and reports the ratio of median times. Prints the table and
# writes bench/RESULTS.md (with bench/NOTES.md appended).
# Run from the repository root: `make bench` (or Rscript bench/run.R).
# PELVARIN_BENCH_QUICK=1 uses smaller sizes and fewer repetitions.
source("bench/common.R")
quick <- nzchar(Sys.getenv("PELVARIN_BENCH_QUICK"))
reps <- if (quick) 3L else 7L
load_start <- load_average()
collector <- row_collector(c(46L, 24L))
add_row <- collector$add
pos_pattern <- function(y) {
  # nonzero index sets and logs, the routine's inputs, one vector per row
  logy <- log(y)
  pos <- which(t(y > 0))
  nz <- split(as.integer((pos - 1L) %% ncol(y) + 1L),
              factor((pos - 1L) %/% ncol(y) + 1L, levels = seq_len(nrow(y))))
  list(nonzero = unname(nz), logy = logy)
}

## 1. Fit without covariates against one log() over the data ----------------
d1 <- sim_comp(if (quick) 2e5 else 1e6, 10, zero_frac = 0.02)
y1 <- d1$y
tt <- med_times(log = log(y1), sum = sum(y1),
                cpp = .Call("_Pelvarin_zad_mle_cpp", y1, 1e-10 * nrow(y1), 100L),
                user = zad_mle(y1), reps = reps)
t_log <- tt[["log"]]; t_cpp <- tt[["cpp"]]; t_user <- tt[["user"]]; t_sum <- tt[["sum"]]
sz <- sprintf("n=%g D=10 %.0f%% zeros", nrow(y1), 100 * mean(y1 == 0))
add_row("zad_mle routine / log(y)", sz, fmt_time(t_cpp), fmt_time(t_log),
        fmt_ratio(t_cpp / t_log), "<= 1.5", t_cpp / t_log <= 1.5)
add_row("zad_mle() / log(y)", sz, fmt_time(t_user), fmt_time(t_log),
        fmt_ratio(t_user / t_log), "<= 2.5", t_user / t_log <= 2.5)
# the floor: one read pass over the data (the R side: bench/floor.R)
add_row("zad_mle routine / sum(y)", sz, fmt_time(t_cpp), fmt_time(t_sum),
        fmt_ratio(t_cpp / t_sum), "<= 3", t_cpp / t_sum <= 3,
        sprintf("%d threads", min(8L, parallel::detectCores())))
rm(d1, y1); invisible(gc())

## 2. Regression pass against the special functions of its entries ----------
d2 <- sim_comp(1e5, 5, p = 4, zero_frac = 0.15)
a2 <- pos_pattern(d2$y)
passes <- 5L
v <- d2$y[d2$y > 0]
tt <- med_times(irls = .Call("_Pelvarin_zadr_irls_cpp", d2$y, d2$x, a2$nonzero,
                             a2$logy, -1, passes),
                sf = { lgamma(v); digamma(v); trigamma(v) }, reps = reps)
t_irls <- tt[["irls"]] / passes; t_sf <- tt[["sf"]]
add_row("zadr routine: one pass / lgamma+digamma+trigamma",
        sprintf("n=1e5 D=5 p=4 %.0f%% zeros", 100 * mean(d2$y == 0)),
        fmt_time(t_irls), fmt_time(t_sf), fmt_ratio(t_irls / t_sf), "<= 2",
        t_irls / t_sf <= 2)
tt <- med_times(fit = zadr.fit(d2$y, d2$x),
                bare = .Call("_Pelvarin_zadr_irls_cpp", d2$y, d2$x, a2$nonzero,
                             a2$logy, 1e-10 * nrow(d2$y), 100L), reps = reps)
t_zadr <- tt[["fit"]]; t_bare <- tt[["bare"]]
add_row("zadr.fit() / its bare routine", "n=1e5 D=5 p=4", fmt_time(t_zadr),
        fmt_time(t_bare), fmt_ratio(t_zadr / t_bare), "<= 1.5", t_zadr / t_bare <= 1.5)
rm(d2, a2, v); invisible(gc())

## 3. Against DirichletReg on all-positive data ------------------------------
# DR_data() would shift every proportion towards 1/D when any is below its
# `trafo` threshold (simulated data have a few tiny entries); with
# trafo = FALSE both fits see the same data, and the tight tolerances make
# DirichReg's optimiser run to the same optimum.
have_dr <- requireNamespace("DirichletReg", quietly = TRUE)
dr_control <- list(tol1 = 1e-10, tol2 = 1e-12, iterlim = 5000L)
for (n in c(2000, 20000)) {
  if (!have_dr) break
  d3 <- sim_comp(n, 4, p = 3)
  df <- data.frame(x1 = d3$x[, 2], x2 = d3$x[, 3])
  df$Y <- d3$y
  df$DY <- suppressWarnings(DirichletReg::DR_data(d3$y, trafo = FALSE))
  fit_dr <- function() DirichletReg::DirichReg(DY ~ x1 + x2 | 1, data = df,
                                               model = "alternative",
                                               control = dr_control)
  f_ours <- zadr(Y ~ x1 + x2, data = df)
  f_dr <- fit_dr()
  dll <- abs(as.numeric(logLik(f_ours)) - as.numeric(f_dr$logLik))
  # (the routine alone, on the inputs zadr() hands it, shows what the R side
  # of zadr() adds)
  a3 <- pos_pattern(d3$y)
  tt <- med_times(ours = zadr(Y ~ x1 + x2, data = df), dr = fit_dr(),
                  bare = .Call("_Pelvarin_zadr_irls_cpp", d3$y, d3$x, a3$nonzero, a3$logy,
                               1e-10 * n, 100L),
                  reps = if (n > 5000) c(reps, 3L, reps) else c(5L * reps, reps, 5L * reps))
  t_ours <- tt[["ours"]]; t_dr <- tt[["dr"]]
  add_row("DirichReg(alternative) / zadr()", sprintf("n=%g D=4 p=3", n),
          fmt_time(t_ours), fmt_time(t_dr), fmt_ratio(t_dr / t_ours),
          ">= 100, dll<1e-4", t_dr / t_ours >= 100 && dll < 1e-4,
          sprintf("dloglik = %.1e; the routine alone %s (DirichReg / routine %s)", dll,
                  fmt_time(tt[["bare"]]), fmt_ratio(t_dr / tt[["bare"]])))
}
if (!have_dr) cat("DirichletReg not installed: comparison 3 skipped\n")

## 4. Against optim(BFGS) on the same log-likelihood -------------------------
d4 <- sim_comp(1e4, 4, p = 3, zero_frac = 0.1)
y4 <- d4$y; x4 <- d4$x
M <- y4 > 0; ly <- ifelse(M, log(y4), 0)
nll <- function(par, x) {
  p <- ncol(x); K <- ncol(y4) - 1L
  be <- matrix(par[seq_len(p * K)], p, K); phi <- exp(par[p * K + 1L])
  mu <- cbind(1, exp(x %*% be)); mu <- mu / rowSums(mu)
  mm <- mu * M; mm <- mm / rowSums(mm); al <- phi * mm
  -(nrow(y4) * lgamma(phi) - sum(lgamma(al[M])) + sum((al[M] - 1) * ly[M]))
}
bfgs <- function(x, npar) optim(rep(0, npar), nll, x = x, method = "BFGS",
                                control = list(maxit = 1000, reltol = 1e-12))
x1 <- matrix(1, nrow(y4), 1L)
f_z1 <- zad_mle(y4)
o1 <- bfgs(x1, ncol(y4))
# zad_mle()'s log-likelihood includes the zero-pattern term, which optim's does not
dll1 <- abs(f_z1$loglik - sum(f_z1$freq * log(f_z1$freq / nrow(y4))) + o1$value)
tt <- med_times(ours = zad_mle(y4), optim = bfgs(x1, ncol(y4)), reps = c(3L * reps, 3L))
t_z1 <- tt[["ours"]]; t_o1 <- tt[["optim"]]
add_row("optim(BFGS) / zad_mle()", "n=1e4 D=4", fmt_time(t_z1), fmt_time(t_o1),
        fmt_ratio(t_o1 / t_z1), "-", NA, sprintf("dloglik = %.1e", dll1))
f_z2 <- zadr.fit(y4, x4)
o2 <- bfgs(x4, 3L * 3L + 1L)
dll2 <- abs(f_z2$loglik + o2$value)
tt <- med_times(ours = zadr.fit(y4, x4), optim = bfgs(x4, 3L * 3L + 1L),
                reps = c(reps, 3L))
t_z2 <- tt[["ours"]]; t_o2 <- tt[["optim"]]
add_row("optim(BFGS) / zadr.fit()", "n=1e4 D=4 p=3", fmt_time(t_z2),
        fmt_time(t_o2), fmt_ratio(t_o2 / t_z2), "-", NA, sprintf("dloglik = %.1e", dll2))
rm(d4, y4, x4, M, ly); invisible(gc())

## 5. Scaling in n, D and p; peak memory ------------------------------------
# Peak memory is the extra resident memory of one call in a fresh process,
# after the data are built and after a call on 50 rows (so that loading the
# code of the package and of R's model functions is not counted).
ns <- if (quick) c(1e3, 1e4, 1e5) else c(1e3, 1e4, 1e5, 1e6)
sim_setup <- function(n) sprintf(paste0(
  "d <- sim_comp(%g, 4, p = 3, zero_frac = 0.1); ",
  "df <- data.frame(x1 = d$x[, 2], x2 = d$x[, 3]); df$Y <- d$y; ",
  "invisible(zadr(Y ~ x1 + x2, data = df[1:50, ])); ",
  "invisible(zadr.fit(d$y[1:50, ], d$x[1:50, ]))"), n)
scal <- list()
for (n in ns) {
  d5 <- sim_comp(n, 4, p = 3, zero_frac = 0.1)
  df <- data.frame(x1 = d5$x[, 2], x2 = d5$x[, 3]); df$Y <- d5$y
  r5 <- if (n >= 1e6) 3L else reps
  tz <- med_time(zad_mle(d5$y), r5)
  tr <- med_time(zadr(Y ~ x1 + x2, data = df), r5)
  mem <- peak_mem(sim_setup(n), "f <- zadr(Y ~ x1 + x2, data = df)")
  mem_fit <- peak_mem(sim_setup(n), "f <- zadr.fit(d$y, d$x)")
  base <- as.numeric(object.size(d5$y)) + as.numeric(object.size(d5$x))
  scal[[length(scal) + 1L]] <- data.frame(n = n, D = 4, p = 3, zad_mle = tz, zadr = tr,
                                          peak_zadr = mem / base, peak_fit = mem_fit / base)
}
for (D in c(3, 6, 12)) for (p in c(2, 8)) {
  d5 <- sim_comp(1e5, D, p = p, zero_frac = 0.1)
  tr <- med_time(zadr.fit(d5$y, d5$x), 3L)
  scal[[length(scal) + 1L]] <- data.frame(n = 1e5, D = D, p = p, zad_mle = NA,
                                          zadr = tr, peak_zadr = NA, peak_fit = NA)
}
rm(d5, df); invisible(gc())
scal <- do.call(rbind, scal)
cat("\nScaling (seconds; peak extra memory over the size of y plus x):\n")
print(scal, row.names = FALSE)
big <- scal[scal$D == 4 & scal$p == 3, ]
k <- nrow(big)
# growth of the time with n: the slope of log(time) on log(n) from n = 1e4 on
# (below that fixed costs dominate), 1 for linear scaling
slope <- function(t, n) unname(stats::coef(stats::lm(log(t) ~ log(n)))[2L])
fit_n <- big$n >= 1e4
for (side in c("zadr", "zad_mle")) {
  b <- slope(big[[side]][fit_n], big$n[fit_n])
  add_row(sprintf("%s() time ~ n^b: b", side),
          sprintf("n=%g..%g", min(big$n[fit_n]), max(big$n[fit_n])), "-", "-",
          fmt_ratio(b), "~1 (linear)", b > 0.8 && b < 1.2)
}
add_row("zadr() peak memory / size(y + x)", sprintf("D=4 p=3 n=%g", big$n[k]), "-", "-",
        fmt_ratio(big$peak_zadr[k]), "<= 3", big$peak_zadr[k] <= 3,
        sprintf("zadr.fit(): %s", fmt_ratio(big$peak_fit[k])))

## 6. Wide, sparse compositions: an iteration against one chol() ----------
source("bench/wide.R")
wb <- wide_bench(Ds = if (quick) c(100, 200, 400) else c(100, 200, 400, 800),
                 reps = if (quick) 3L else 5L)
for (i in seq_len(nrow(wb))) {
  at_goal <- wb$D[i] == 400
  add_row("zadr routine: iteration / chol() of its size",
          sprintf("D=%g n=%g p=%g %.0f%% zeros", wb$D[i], wb$n[i], wb$p[i],
                  100 * wb$zeros[i]),
          fmt_time(wb$iteration[i]), fmt_time(wb$chol[i]), fmt_ratio(wb$ratio[i]),
          if (at_goal) "<= 1.1" else "-", if (at_goal) wb$ratio[i] <= 1.1 else NA,
          sprintf("matrix %d x %d", wb$size[i], wb$size[i]))
}

## 7. Thread scaling of the row passes ---------------------------------------
source("bench/threads.R")
tb <- thread_bench(n = if (quick) 2e5 else 1e6, reps = if (quick) 2L else 3L)
for (i in seq_len(nrow(tb))) {
  user <- tb$what[i] == "zadr"
  add_row(sprintf("%s: 1 thread / 2 threads", if (user) "zadr()" else "zadr routine"),
          sprintf("n=%g D=4 p=3", tb$n[i]), fmt_time(tb$two[i]), fmt_time(tb$one[i]),
          fmt_ratio(tb$speedup[i]), if (user) ">= 1.7" else "-",
          if (user) tb$speedup[i] >= 1.7 else NA,
          if (tb$identical[i]) "same loglik" else "loglik DIFFERS")
}

## Results file ---------------------------------------------------------------
load_end <- load_average()
tab <- collector$table()
si <- sessionInfo()
blas <- tryCatch(si$BLAS, error = function(e) NA)
cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
                error = function(e) NA)
commit <- git_commit()
md <- c("# Benchmark results", "",
        sprintf("- date: %s%s", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
                if (!is.na(commit) && nzchar(commit)) sprintf(" (commit %s)", commit) else ""),
        sprintf("- machine: %s, %d cores, %s; load average %s at the start, %s at the end",
                cpu, parallel::detectCores(), R.version$platform, load_start, load_end),
        sprintf("- %s; BLAS: %s", R.version.string, blas),
        sprintf("- Pelvarin %s, Rcpp %s, RcppArmadillo %s, bench %s%s",
                packageVersion("Pelvarin"), packageVersion("Rcpp"),
                packageVersion("RcppArmadillo"), packageVersion("bench"),
                if (have_dr) sprintf(", DirichletReg %s", packageVersion("DirichletReg")) else ""),
        sprintf("- median of %d repetitions per side (more for our fast sides, 3 for the slowest peers and the largest n); both sides in the same run, their repetitions interleaved%s",
                reps, if (quick) "; QUICK run (smaller n)" else ""),
        "",
        results_md(tab),
        "",
        paste("Ratios in the first rows are ours / floor (lower is better); peer rows are",
              "peer / ours (higher is better). dloglik: absolute difference of the maximised",
              "log-likelihoods of the two sides."),
        "",
        "## Scaling", "",
        "| n | D | p | zad_mle() s | zadr() s | peak extra memory / size(y + x): zadr() | zadr.fit() |",
        "|---|---|---|---|---|---|---|",
        sprintf("| %g | %g | %g | %s | %.4f | %s | %s |", scal$n, scal$D, scal$p,
                ifelse(is.na(scal$zad_mle), "-", sprintf("%.4f", scal$zad_mle)),
                scal$zadr, ifelse(is.na(scal$peak_zadr), "-", sprintf("%.2f", scal$peak_zadr)),
                ifelse(is.na(scal$peak_fit), "-", sprintf("%.2f", scal$peak_fit))))
notes <- "bench/NOTES.md"
if (file.exists(notes)) md <- c(md, "", readLines(notes))
writeLines(md, "bench/RESULTS.md")
cat("\nWrote bench/RESULTS.md\n")
