# Thread scaling of the row passes: zadr() and its native routine in two R
# processes, one started with OMP_NUM_THREADS=1 and one with 2, on the same
# data; the runs of the two alternate, so that a change in the load of the
# machine affects both alike. Run from the repository root:
# `Rscript bench/threads.R` (also part of `make bench` through bench/run.R).
if (!exists("med_times")) source("bench/common.R")

# An R process (a one-node socket cluster) whose OpenMP runtime starts with
# `threads` threads: the variable is read when the process starts.
thread_worker <- function(threads) {
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  Sys.setenv(OMP_NUM_THREADS = threads)
  on.exit(if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS") else
    Sys.setenv(OMP_NUM_THREADS = old))
  cl <- parallel::makePSOCKcluster(1L)
  parallel::clusterCall(cl, function(lib, wd) {
    .libPaths(lib)
    setwd(wd)
    source("bench/common.R")
    NULL
  }, .libPaths(), getwd())
  cl
}

thread_bench <- function(n = 1e6, D = 4, p = 3, reps = 3L) {
  cls <- list(one = thread_worker(1L), two = thread_worker(2L))
  on.exit(lapply(cls, parallel::stopCluster))
  for (cl in cls) parallel::clusterCall(cl, function(n, D, p) {
    d <- sim_comp(n, D, p = p, zero_frac = 0.1)
    df <- data.frame(x1 = d$x[, 2], x2 = d$x[, 3])
    df$Y <- d$y
    pos <- d$y > 0
    nz <- unname(split(col(pos)[pos], factor(row(pos)[pos], levels = seq_len(n))))
    assign("bench_data", list(d = d, df = df, nz = nz, logy = log(d$y)), globalenv())
    invisible(zadr(Y ~ x1 + x2, data = df[1:100, ]))
    NULL
  }, n, D, p)
  run <- function(cl, what) parallel::clusterCall(cl, function(what) {
    b <- get("bench_data", globalenv())
    t0 <- bench::hires_time()
    f <- if (what == "zadr") zadr(Y ~ x1 + x2, data = b$df) else
      .Call("_Pelvarin_zadr_irls_cpp", b$d$y, b$d$x, b$nz, b$logy,
            1e-10 * nrow(b$d$y), 100L)
    list(time = as.numeric(bench::hires_time() - t0), loglik = f$loglik)
  }, what)[[1L]]
  out <- list()
  for (what in c("zadr", "routine")) {
    t <- list(one = numeric(0), two = numeric(0))
    ll <- list()
    for (r in seq_len(reps)) for (k in names(cls)) {
      res <- run(cls[[k]], what)
      t[[k]] <- c(t[[k]], res$time)
      ll[[k]] <- res$loglik
    }
    out[[what]] <- data.frame(what = what, n = n, one = stats::median(t$one),
                              two = stats::median(t$two),
                              identical = identical(ll$one, ll$two))
  }
  res <- do.call(rbind, out)
  res$speedup <- res$one / res$two
  res
}

if (sys.nframe() == 0L) {
  res <- thread_bench()
  print(res, row.names = FALSE)
}
