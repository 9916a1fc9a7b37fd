# The cost of the road every fit takes (checks, model structure, the fitting
# function) over the work it wraps. Prints its table and writes
# bench/ROAD-RESULTS.md. Run from the repository root: Rscript bench/road.R
# (PELVARIN_BENCH_QUICK=1: fewer runs).
#
# 1. zadr() with a formula on n = 20000, D = 5, p = 4 against its registered
#    routine alone (given the routine's inputs ready made).
# 2. zad_mle() on n = 1e6, D = 10 against one read pass over the data
#    (sum(y)), with the routine alone beside it: the road's share is the
#    difference of the two.
source("bench/common.R")
quick <- nzchar(Sys.getenv("PELVARIN_BENCH_QUICK"))
reps <- if (quick) 5L else 15L
load_start <- load_average()

routine_inputs <- function(y) {
  pos <- which(t(y > 0))
  nz <- split(as.integer((pos - 1L) %% ncol(y) + 1L),
              factor((pos - 1L) %/% ncol(y) + 1L, levels = seq_len(nrow(y))))
  list(nonzero = unname(nz), logy = log(y))
}

rows <- list()
add <- function(what, size, ours, other, goal) {
  r <- ours / other
  rows[[length(rows) + 1L]] <<- data.frame(
    comparison = what, size = size, ours = fmt_time(ours), other = fmt_time(other),
    ratio = fmt_ratio(r), goal = sprintf("<= %g", goal), met = if (r <= goal) "yes" else "NO",
    note = "")
}

## 1. zadr() against its routine ---------------------------------------------
d <- sim_comp(20000, 5, p = 4, zero_frac = 0.15)
df <- data.frame(d$x[, -1L])
df$Y <- d$y
a <- routine_inputs(d$y)
tol <- 1e-10 * nrow(d$y)
tt <- med_times(zadr = zadr(Y ~ x1 + x2 + x3, data = df),
                routine = .Call("_Pelvarin_zadr_irls_cpp", d$y, d$x, a$nonzero, a$logy,
                                tol, 100L),
                reps = reps)
add("zadr() / its routine alone", "n=20000 D=5 p=4", tt[["zadr"]], tt[["routine"]], 1.3)
rm(d, df, a); invisible(gc())

## 2. zad_mle() against one read pass ----------------------------------------
d <- sim_comp(1e6, 10, zero_frac = 0.02)
y <- d$y
rm(d)
tt <- med_times(zad_mle = zad_mle(y), read = sum(y),
                routine = .Call("_Pelvarin_zad_mle_cpp", y, 1e-10 * nrow(y), 100L),
                reps = reps)
add("zad_mle() / sum(y)", "n=1e6 D=10", tt[["zad_mle"]], tt[["read"]], 3)
add("zad_mle routine alone / sum(y)", "n=1e6 D=10", tt[["routine"]], tt[["read"]], 3)
add("zad_mle() / its routine alone", "n=1e6 D=10", tt[["zad_mle"]], tt[["routine"]], 1.5)

tab <- do.call(rbind, rows)
print(tab[, c("comparison", "ours", "other", "ratio", "goal", "met")], row.names = FALSE)
md <- c(results_header("the road of every fit", load_start),
        sprintf("- median of %d interleaved runs of each side", reps), "",
        results_md(tab), "",
        paste0("The routine alone is given its inputs ready made; zadr() builds the model ",
               "frame, checks the data, builds the model structure and the fit object. ",
               "zad_mle()'s checks read the data three times (row sums, the smallest entry, ",
               "column sums for parts below the floor of the doubles) before the routine ",
               "reads it."))
writeLines(md, "bench/ROAD-RESULTS.md")
