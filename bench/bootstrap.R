# Benchmark of the parametric bootstrap: confint(method = "boot") with 999
# replicates of the glacial tills fit (precision model on log Count), on one
# core and on two (forked refits). Prints the table and writes
# bench/BOOT-RESULTS.md.
# Run from the repository root: Rscript bench/bootstrap.R
# PELVARIN_BENCH_QUICK=1 uses fewer repetitions.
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
tt <- med_times(one = boot(1L), two = boot(2L), reps = reps)
size <- "n=92 D=4 p=2 q=2 R=999"
add_row("confint(method = \"boot\"), 1 core", size, fmt_time(tt[["one"]]), "-", "-", "-", NA,
        sprintf("%.1f ms per refit", 1e3 * tt[["one"]] / 999))
add_row("confint(method = \"boot\"): 1 core / 2 cores", size, fmt_time(tt[["two"]]),
        fmt_time(tt[["one"]]), fmt_ratio(tt[["one"]] / tt[["two"]]), ">= 1.5",
        tt[["one"]] / tt[["two"]] >= 1.5 && same,
        if (same) "same intervals on 1 and 2 cores" else "INTERVALS DIFFER between 1 and 2 cores")

md <- c(results_header("the parametric bootstrap", load_start),
        sprintf("- median of %d repetitions per side; runs interleaved%s", reps,
                if (quick) "; QUICK run" else ""),
        "",
        results_md(collector$table()),
        "",
        paste("The draws are made in the calling process; only the refits are forked, so",
              "the two runs give the same intervals. The speed-up is bounded by the share",
              "of the time spent drawing and by the load of the machine."))
writeLines(md, "bench/BOOT-RESULTS.md")
cat("\nWrote bench/BOOT-RESULTS.md\n")
