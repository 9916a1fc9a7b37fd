# Results must not depend on the number of OpenMP threads or on the run:
# whatever the native routines spread over threads has to add up its parts in
# a fixed order. The same fits of 20000 rows run in fresh R processes with one
# and with two threads (twice with two) and in this process, and every result
# must be identical. The child processes load the same installed package as
# this one (the library paths go through R_LIBS) and simulate their data with
# this directory's simulator. A long test: skipped inside R CMD check.

# The fits, as source text shared by the child processes and this one.
determinism_fits_src <- c(
  "determinism_fits <- function() {",
  "  d <- sim_zad(20000L, 4L, 3L, phi = 15, zero_prob = 0.15, first_positive = TRUE, seed = 7)",
  "  y <- d$y; x <- d$x",
  "  pos <- y > 0",
  "  nonzero <- unname(split(col(pos)[pos], factor(row(pos)[pos], levels = seq_len(nrow(y)))))",
  "  logy <- log(y)",
  "  fit <- suppressWarnings(zadr.fit(y, x, maxiters = 4L))",
  "  list(",
  "    irls = .Call('_Pelvarin_zadr_irls_cpp', y, x, nonzero, logy, 0, 4L),",
  "    mle = .Call('_Pelvarin_zad_mle_cpp', y, 1e-8, 100L),",
  "    zadr.fit = fit[c('coefficients', 'phi', 'loglik', 'iters', 'fitted.values')],",
  "    zad_mle = unclass(zad_mle(y))[c('mu', 'phi', 'coefficients', 'loglik', 'iters')])",
  "}"
)

determinism_script <- c(
  "suppressPackageStartupMessages(library(Pelvarin))",
  sprintf("source(%s)", deparse(normalizePath(test_path("helper-sim.R")))),
  determinism_fits_src,
  "saveRDS(determinism_fits(), commandArgs(trailingOnly = TRUE)[1])"
)

# Names of the fits whose elements are not all identical (a plain
# expect_identical() would diff the large matrices at length when they differ).
differing <- function(a, b) {
  nm <- union(names(a), names(b))
  nm[!vapply(nm, function(k) identical(a[[k]], b[[k]]), NA)]
}

run_child <- function(script, threads) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  env <- c(paste0("OMP_NUM_THREADS=", threads),
           paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(script), shQuote(out)),
                                  env = env, stdout = TRUE, stderr = TRUE))
  if (!file.exists(out)) stop("child R process failed:\n", paste(log, collapse = "\n"))
  readRDS(out)
}

test_that("fits are identical with 1 and 2 threads, from run to run and in-process", {
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(determinism_script, script)

  one <- run_child(script, 1L)
  two <- run_child(script, 2L)
  two_again <- run_child(script, 2L)

  # the fits themselves must have run (not failed the same way everywhere)
  expect_identical(names(one), c("irls", "mle", "zadr.fit", "zad_mle"))
  expect_true(all(is.finite(one$irls$be)) && is.finite(one$irls$loglik))
  expect_identical(one$irls$iters, 4L)
  expect_identical(one$zadr.fit$iters, 4L)

  expect_identical(differing(two, one), character(0))
  expect_identical(differing(two_again, two), character(0))

  # Under valgrind (tools/memcheck.R) this process computes with emulated
  # floating point (no 80-bit long double), so its sums differ in the last bits.
  skip_if(nzchar(Sys.getenv("PELVARIN_MEMCHECK")), "in-process run under valgrind")
  env <- new.env()
  eval(parse(text = determinism_fits_src), envir = env)
  expect_identical(differing(env$determinism_fits(), one), character(0))
})
