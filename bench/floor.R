# The R side of the user functions against the memory floor: one read pass
# over the data. Prints its tables and writes bench/FLOOR.md.
# Run from the repository root: `make bench` (after bench/run.R) or
# Rscript bench/floor.R. PELVARIN_BENCH_QUICK=1 uses smaller sizes.
#
# 1. zad_mle() and its native routine at n = 1e6, D = 10 against one sum(Y)
#    pass (the time of reading every entry once), with the pieces of the R
#    side, and the peak extra memory of the calls over the size of Y.
# 2. The R side of zadr() and zad_mle() on wide sparse data (n = 2000,
#    D = 100..800, 85% zeros): its time per entry must stay flat as D grows.
source("bench/common.R")
quick <- nzchar(Sys.getenv("PELVARIN_BENCH_QUICK"))
reps <- if (quick) 5L else 11L
ns <- asNamespace("Pelvarin")
load_start <- load_average()
md <- character(0)
emit <- function(...) {
  line <- paste0(...)
  cat(line, "\n", sep = "")
  md <<- c(md, line)
}

## 2. Wide sparse data (measured first, in a fresh session; reported below) --
# zadr()'s R side before the routine (checks, zero structure, identifiability
# of the means and of the design, index list) and zad_mle()'s (checks,
# identifiability evidence).
zadr_side <- function(y, x) {
  y <- ns$as_compositions(y)$y
  zs <- ns$zero_structure(y)
  nm <- ns$component_names(y)
  ns$check_identifiable(zs, nm)
  ns$check_identifiable_design(zs, x, nm)
  ns$positive_columns(zs)
}
zad_mle_side <- function(y) {
  y <- ns$as_compositions(y)$y
  ns$identifiable_in_first_rows(y)
}
wide <- list()
for (D in c(100, 200, 400, 800)) {
  d <- sim_comp(2000, D, p = 3, zero_frac = 0.85, seed = 2)
  y <- d$y
  invisible(gc())
  tt <- med_times(read = sum(y), zadr = zadr_side(y, d$x), zad_mle = zad_mle_side(y),
                  reps = 3L * reps)
  wide[[length(wide) + 1L]] <- data.frame(D = D, entries = length(y),
                                          zeros = mean(y == 0),
                                          read = tt[["read"]], zadr = tt[["zadr"]],
                                          zad_mle = tt[["zad_mle"]])
}
wide <- do.call(rbind, wide)

## 1. Against one read pass --------------------------------------------------
n1 <- if (quick) 2e5 else 1e6
d <- sim_comp(n1, 10, zero_frac = 0.02)
y <- d$y
rm(d)
tol <- 1e-10 * nrow(y)
# the R side's pieces: the checks of every call, zad_mle()'s identifiability
# evidence, and zadr()'s zero structure with its index list
zs <- ns$zero_structure(y)
tt <- med_times(read = sum(y),
                native = .Call("_Pelvarin_zad_mle_cpp", y, tol, 100L),
                zad_mle = zad_mle(y),
                checks = ns$as_compositions(y),
                first_rows = ns$identifiable_in_first_rows(y),
                zero_structure = ns$zero_structure(y),
                index_list = ns$positive_columns(zs),
                reps = reps)
rm(zs)
r <- tt / tt[["read"]]
goal <- c(native = 3, zad_mle = 5)
emit(sprintf("## zad_mle() against one read pass (n = %g, D = 10, %.1f%% zeros)", n1,
             100 * mean(y == 0)))
emit("")
emit("| what | time | / sum(Y) | goal | met |")
emit("|---|---|---|---|---|")
for (k in names(tt)) {
  g <- if (k %in% names(goal)) goal[[k]] else NA
  emit(sprintf("| %s | %s | %s | %s | %s |", k, fmt_time(tt[[k]]), fmt_ratio(r[[k]]),
               if (is.na(g)) "-" else paste("<=", g),
               if (is.na(g)) "-" else if (r[[k]] <= g) "yes" else "NO"))
}
emit("")
emit(paste("read = sum(Y); native = the routine alone; zad_mle = the whole user function;",
           "checks = its composition checks; first_rows = its evidence of identifiable means;",
           "zero_structure and index_list = what zadr() adds to the checks before the routine."))
size_y <- as.numeric(object.size(y))
rm(y); invisible(gc())

setup <- sprintf(paste0("y <- sim_comp(%g, 10, zero_frac = 0.02)$y; ",
                        "invisible(zad_mle(y[1:50, ])); ",
                        "invisible(zadr.fit(y[1:50, ], matrix(1, 50)))"), n1)
mem <- c(zad_mle = peak_mem(setup, "f <- zad_mle(y)"),
         checks = peak_mem(setup, "f <- Pelvarin:::as_compositions(y)"),
         index_list = peak_mem(setup, paste0("f <- Pelvarin:::positive_columns(",
                                             "Pelvarin:::zero_structure(y))")))
emit("")
emit(sprintf("Peak extra memory over the size of Y (%.0f MB):", size_y / 2^20))
emit("")
emit("| call | peak extra | / size(Y) |")
emit("|---|---|---|")
for (k in names(mem))
  emit(sprintf("| %s | %.1f MB | %s |", k, mem[[k]] / 2^20, fmt_ratio(mem[[k]] / size_y)))

## 2. reported ------------------------------------------------------------------
slope <- function(t, m) unname(stats::coef(stats::lm(log(t) ~ log(m)))[2L])
emit("")
emit("## R side on wide sparse data (n = 2000, 85% zeros)")
emit("")
emit("| D | zeros | read | zadr() R side | per 1e6 entries | zad_mle() R side | per 1e6 entries |")
emit("|---|---|---|---|---|---|---|")
for (i in seq_len(nrow(wide))) {
  w <- wide[i, ]
  emit(sprintf("| %d | %.0f%% | %s | %s | %s | %s | %s |", w$D, 100 * w$zeros,
               fmt_time(w$read), fmt_time(w$zadr), fmt_time(w$zadr * 1e6 / w$entries),
               fmt_time(w$zad_mle), fmt_time(w$zad_mle * 1e6 / w$entries)))
}
b_zadr <- slope(wide$zadr, wide$entries)
b_mle <- slope(wide$zad_mle, wide$entries)
emit("")
emit(sprintf(paste("Growth with the number of entries, time ~ entries^b: zadr() b = %s,",
                   "zad_mle() b = %s (goal: about 1, linear; met: %s)."),
             fmt_ratio(b_zadr), fmt_ratio(b_mle),
             if (b_zadr < 1.2 && b_mle < 1.2) "yes" else "NO"))

## Results file ---------------------------------------------------------------
load_end <- load_average()
head <- c("# Floor benchmark: the R side of the user functions", "",
          sprintf("- date: %s; %s; BLAS: %s", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
                  R.version.string, tryCatch(sessionInfo()$BLAS, error = function(e) NA)),
          sprintf("- %d cores; load average %s at the start, %s at the end; median of %d runs, the sides interleaved%s",
                  parallel::detectCores(), load_start, load_end, reps,
                  if (quick) "; QUICK run (smaller n)" else ""),
          "")
writeLines(c(head, md), "bench/FLOOR.md")
cat("\nWrote bench/FLOOR.md\n")
