# Benchmark of the parametric bootstrap: confint(method = "boot") with 999
# replicates of the glacial tills fit (precision model on log Count), on one
# core and on two (forked tasks, each drawing and refitting its chunks of
# replicates). Records the wall-clock time, the CPU seconds (this process
# and its children) and the load of the machine around each run, prints the
# table and writes bench/BOOT-RESULTS.md.
# Run from the repository root: Rscript bench/bootstrap.R
# PELVARIN_BENCH_QUICK=1 uses fewer repetitions.
Sys.setenv(OMP_NUM_THREADS = 1)
source("bench/common.R")
quick <- nzchar(Sys.getenv("PELVARIN_BENCH_QUICK"))
reps <- if (quick) 1L else 3L
load_start <- load_average()
collector <- row_collector(c(44L, 26L))
add_row <- collector$add

g <- glacial
g$Y <- as.matrix(g[c("redsandstone", "graysandstone", "crystalline", "misc")])
fit <- zadr(Y ~ log(Count) | log(Count), data = g)
boot <- function(cores) confint(fit, method = "boot", R = 999, seed = 1, cores = cores,
                                progress = FALSE)
same <- identical(unclass(boot(1L))[, ], unclass(boot(2L))[, ])

# one run: wall-clock and CPU seconds (user + system, children included), and
# the 1-minute load average just before it
timed <- function(cores) {
  la <- load_average()
  p0 <- proc.time()
  t0 <- bench::hires_time()
  boot(cores)
  wall <- as.numeric(bench::hires_time() - t0)
  # (forked children are reaped, and their CPU time counted, a moment after
  # they return their results)
  Sys.sleep(0.5)
  p <- proc.time() - p0
  c(wall = wall, cpu = sum(p[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE),
    load = as.numeric(strsplit(la, " ")[[1L]][1L]))
}
runs <- list(one = list(), two = list())
for (r in seq_len(reps)) {
  runs$one[[r]] <- timed(1L)
  runs$two[[r]] <- timed(2L)
}
med <- lapply(runs, function(x) apply(do.call(rbind, x), 2, stats::median))
size <- "n=92 D=4 p=2 q=2 R=999"
ratio <- med$one[["wall"]] / med$two[["wall"]]
add_row("confint(method = \"boot\"), 1 core", size, fmt_time(med$one[["wall"]]), "-", "-", "-",
        NA, sprintf("%.1f ms per refit; %.2f CPU s", 1e3 * med$one[["wall"]] / 999,
                    med$one[["cpu"]]))
add_row("confint(method = \"boot\"): 1 core / 2 cores", size, fmt_time(med$two[["wall"]]),
        fmt_time(med$one[["wall"]]), fmt_ratio(ratio), ">= 1.6", ratio >= 1.6 && same,
        paste0(sprintf("%.2f CPU s; ", med$two[["cpu"]]),
               if (same) "same intervals on 1 and 2 cores" else
                 "INTERVALS DIFFER between 1 and 2 cores"))

loads <- sprintf("%.2f", unlist(lapply(runs, function(x) vapply(x, `[[`, 0, "load"))))
md <- c(results_header("the parametric bootstrap", load_start),
        sprintf("- median of %d repetitions per side; runs interleaved%s", reps,
                if (quick) "; QUICK run" else ""),
        sprintf("- 1-minute load average before each run (1 core runs, then 2 core runs): %s",
                paste(loads, collapse = ", ")),
        "",
        results_md(collector$table()),
        "",
        paste("Each chunk of 20 replicates is drawn and refitted by one task from its own",
              "L'Ecuyer-CMRG stream, and the tasks are spread over the forked processes, so",
              "both runs give the same intervals. The load averages above say how busy",
              "the machine was; the CPU seconds show the work done, which a second core does not reduce: they are the better",
              "measure of the cost of the refits."))
writeLines(md, "bench/BOOT-RESULTS.md")
cat("\nWrote bench/BOOT-RESULTS.md\n")
