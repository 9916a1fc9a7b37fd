# Shared pieces of the benchmark scripts: data simulation, timing and memory.
suppressPackageStartupMessages({
  library(Pelvarin)
  library(bench)
})

# Data come from the tests' simulator (built on rzad()); see its header.
source("tests/testthat/helper-sim.R")

# The benchmarks' shorthand for it: `zero_frac` is the chance of a zero for
# each entry of components 2..D (the first, the reference, is always
# positive), and the model matrix has an intercept and p - 1 normal
# covariates.
sim_comp <- function(n, D, p = 1L, zero_frac = 0, phi = 30, seed = 1L) {
  sim_zad(n, D, p, phi = phi, zero_prob = zero_frac, first_positive = TRUE, seed = seed)
}

# Median wall time (seconds) of an expression over `reps` runs.
med_time <- function(expr, reps = 5L) {
  expr <- substitute(expr)
  env <- parent.frame()
  b <- bench::mark(eval(expr, env), iterations = reps, check = FALSE,
                   memory = FALSE, filter_gc = FALSE)
  as.numeric(stats::median(b$time[[1L]]))
}

# Median wall times (seconds) of several expressions whose runs are
# interleaved: the runs of each are spread evenly over the same rounds, so a
# change in the load of the machine during the benchmark affects every side
# alike and their ratio stays fair. `reps` gives the runs of each expression
# (recycled); the result is named like the arguments.
med_times <- function(..., reps = 5L) {
  exprs <- as.list(substitute(list(...)))[-1L]
  env <- parent.frame()
  reps <- rep_len(as.integer(reps), length(exprs))
  rounds <- max(reps)
  times <- lapply(reps, function(r) numeric(0))
  for (r in seq_len(rounds)) {
    for (i in seq_along(exprs)) {
      # run in the rounds where its share of runs steps up
      if (floor(r * reps[i] / rounds) > floor((r - 1) * reps[i] / rounds)) {
        t0 <- bench::hires_time()
        eval(exprs[[i]], env)
        times[[i]] <- c(times[[i]], as.numeric(bench::hires_time() - t0))
      }
    }
  }
  structure(vapply(times, stats::median, 0), names = names(exprs))
}

# Peak extra resident memory (bytes) of running `code` in a fresh R process
# after `setup` has run: the kernel's high-water mark is reset between them.
peak_mem <- function(setup, code) {
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  writeLines(c(
    "suppressPackageStartupMessages(library(Pelvarin))",
    "source('bench/common.R')",
    setup,
    "invisible(gc(full = TRUE))",
    "status <- function(key) { l <- grep(key, readLines('/proc/self/status'), value = TRUE); as.numeric(gsub('[^0-9]', '', l)) * 1024 }",
    "writeLines('5', '/proc/self/clear_refs')",
    "base <- status('^VmRSS')",
    code,
    sprintf("writeLines(format(status('^VmHWM') - base), '%s')", out)
  ), script)
  rc <- system2(file.path(R.home("bin"), "Rscript"), script,
                env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  if (rc != 0L || !file.exists(out)) return(NA_real_)
  as.numeric(readLines(out))
}

# The 1-, 5- and 15-minute load averages, as text ("-" where unknown).
load_average <- function() {
  la <- tryCatch(strsplit(readLines("/proc/loadavg", warn = FALSE), " ")[[1L]][1:3],
                 error = function(e) NULL, warning = function(w) NULL)
  if (is.null(la)) "-" else paste(la, collapse = " ")
}

fmt_ratio <- function(x) formatC(x, format = "f", digits = 2)
fmt_time <- function(s) ifelse(s < 1, sprintf("%.1f ms", 1e3 * s), sprintf("%.2f s", s))

# Rows of a results table: add(...) prints one row (the first two columns
# `widths` wide) and keeps it; table() binds the rows kept so far.
row_collector <- function(widths = c(46L, 24L)) {
  rows <- list()
  fmt <- sprintf("%%-%ds %%-%ds %%10s %%10s %%8s %%-12s %%s\n", widths[1L], widths[2L])
  add <- function(comparison, size, ours, other, ratio, goal, met, note = "") {
    rows[[length(rows) + 1L]] <<- data.frame(
      comparison = comparison, size = size, ours = ours, other = other,
      ratio = ratio, goal = goal, met = if (is.na(met)) "-" else if (met) "yes" else "NO",
      note = note, stringsAsFactors = FALSE)
    cat(sprintf(fmt, comparison, size, ours, other, ratio, goal, note))
  }
  list(add = add, table = function() do.call(rbind, rows))
}

# The results table in markdown.
results_md <- function(tab) {
  c("| comparison | size | ours | other | ratio | goal | met | note |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |",
            gsub("|", "\\|", tab$comparison, fixed = TRUE), tab$size,
            tab$ours, tab$other, tab$ratio, tab$goal, tab$met, tab$note))
}

# The short hash of the checked-out commit, or NA.
git_commit <- function()
  tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE,
                   stderr = FALSE)[1L], error = function(e) NA, warning = function(w) NA)

# The opening lines of a results file: its title, the date and commit, the
# machine with its load average at the start and now, and the versions of R
# and Pelvarin (`versions`: text that follows, such as a peer's version).
results_header <- function(title, load_start, versions = "") {
  commit <- git_commit()
  c(sprintf("# Benchmark results: %s", title), "",
    sprintf("- date: %s%s", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
            if (!is.na(commit) && nzchar(commit)) sprintf(" (commit %s)", commit) else ""),
    sprintf("- %d cores, %s; load average %s at the start, %s at the end",
            parallel::detectCores(), R.version$platform, load_start, load_average()),
    sprintf("- %s; Pelvarin %s%s", R.version.string, packageVersion("Pelvarin"), versions))
}
