# Memory check of the installed package under valgrind (run by `make memcheck`
# from the package root, after `make install`).
#
# Runs the test suite, the long fuzz runs included, in one R process under valgrind's
# memcheck and reads valgrind's XML report. Every error whose stack has a frame
# in the package's shared library (Pelvarin.so) counts against the package:
# invalid reads and writes, uses of uninitialised values, bad frees and
# definitely lost blocks allocated there. Reports that lie wholly inside R or
# other libraries are listed but do not count.
#
# Usage: Rscript tools/memcheck.R [--fuzz-calls=N] [--filter=REGEX] [--keep]
#   --fuzz-calls  random calls per fuzz test (default: the fuzz file's own)
#   --filter      run only the test files whose name matches REGEX
#   --keep        keep valgrind's XML and text logs (their path is printed)
#
# The gctorture tests are left out: gctorture under valgrind takes hours, and
# valgrind already sees every access to freed memory without it. So are the
# test files of models and methods computed wholly in R (the precision model
# and case weights, which the R engine fits, the component zero model, the
# pattern model, group effects (their gradient, methods, profiles and
# REML), covariates of a component, bias correction, profiles, the
# bootstrap, the ecosystem's inference tools, the tidiers, term tests,
# predictions, residuals, simulation, printing and plots, refits and the
# table of every method against every kind of fit): they reach the
# native routines only through ordinary fits that the other files already
# make, and under valgrind they would take most of the run.
#
# Exit status: 0 when the package has no memory error, 1 when it has, 2 when
# the check itself could not be completed (no valgrind, or R crashed under it).
# Test failures under valgrind are reported but do not decide the status:
# valgrind emulates floating point without 80-bit long doubles, so results
# checked to the last bits can legitimately differ there.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[length(hit)]) else default
}
fuzz_calls <- opt("fuzz-calls")
filter <- opt("filter")
keep <- "--keep" %in% args

give_up <- function(...) {
  cat("memcheck: ", ..., "\n", sep = "")
  quit(save = "no", status = 2L)
}

if (!nzchar(Sys.which("valgrind"))) give_up("valgrind is not installed")
tests <- normalizePath(file.path("tests", "testthat"), mustWork = FALSE)
if (!dir.exists(tests)) give_up("run me from the package root (no tests/testthat here)")
if (!requireNamespace("Pelvarin", quietly = TRUE))
  give_up("the package is not installed (run `make install` first)")

work <- tempfile("memcheck-")
dir.create(work)
xml <- file.path(work, "valgrind.xml")
log <- file.path(work, "valgrind.log")
status_file <- file.path(work, "tests.status")
out_file <- file.path(work, "tests.out")
driver <- file.path(work, "driver.R")
left_out <- paste0("^(", paste(c("gc", "zero-component", "zero-model", "mixed", "bias",
                                 "profile", "bootstrap", "sandwich", "emmeans",
                                 "marginaleffects", "tidiers", "term-tests", "mixed-re-form",
                                 "predict", "residuals", "simulate", "methods", "output",
                                 "plot", "components", "data", "rzad", "precision", "weights",
                                 "refit", "method-matrix", "prediction-jacobian",
                                 "mixed-gradient", "mixed-methods", "mixed-profile",
                                 "mixed-reml", "mixed-quadrature", "component-covariates",
                                 "mixed-terms", "mixed-several-methods"),
                               collapse = "|"), ")$")

writeLines(c(
  "library(testthat)",
  "res <- test_dir(",
  sprintf("  %s, package = 'Pelvarin', load_package = 'installed',", deparse(tests)),
  sprintf("  filter = %s, invert = %s,",
          deparse(if (is.null(filter)) left_out else filter), is.null(filter)),
  "  reporter = 'summary', stop_on_failure = FALSE)",
  "df <- as.data.frame(res)",
  "failed <- sum(df$failed) + sum(df$error)",
  sprintf("writeLines(paste(sum(df$passed), failed), %s)", deparse(status_file))
), driver)

valgrind <- paste(
  "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite",
  "--errors-for-leak-kinds=definite --num-callers=50 --xml=yes",
  paste0("--xml-file=", xml), paste0("--log-file=", log))
# valgrind runs one thread at a time, so OpenMP workers that spin while they
# wait would burn the time slices of the others: let them sleep instead.
env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
         "OMP_WAIT_POLICY=passive", "PELVARIN_MEMCHECK=1", "NOT_CRAN=true",
         if (!is.null(fuzz_calls)) paste0("PELVARIN_FUZZ_CALLS=", fuzz_calls))

cat("memcheck: running the tests under valgrind (this takes a while)...\n")
started <- Sys.time()
rc <- system2(file.path(R.home("bin"), "R"),
              c("-d", shQuote(valgrind), "--vanilla", "--no-echo", "-f", shQuote(driver)),
              env = env, stdout = out_file, stderr = out_file)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
cat(sprintf("memcheck: valgrind run took %.1f minutes (exit status %d)\n", elapsed, rc))

# ---- read valgrind's XML report ------------------------------------------

if (!file.exists(xml)) give_up("valgrind wrote no report; see ", out_file)
lines <- readLines(xml, warn = FALSE)
if (!any(grepl("</valgrindoutput>", lines, fixed = TRUE)))
  give_up("valgrind's report is incomplete (R crashed under valgrind?); see ", out_file)

tag_values <- function(block, tag) {
  hit <- regmatches(block, regexpr(sprintf("<%s>[^<]*</%s>", tag, tag), block))
  unescape <- function(s) {
    s <- gsub("&lt;", "<", s, fixed = TRUE)
    s <- gsub("&gt;", ">", s, fixed = TRUE)
    s <- gsub("&quot;", "\"", s, fixed = TRUE)
    s <- gsub("&apos;", "'", s, fixed = TRUE)
    gsub("&amp;", "&", s, fixed = TRUE)
  }
  unescape(sub(sprintf("^<%s>(.*)</%s>$", tag, tag), "\\1", hit))
}

starts <- grep("^\\s*<error>\\s*$", lines)
ends <- grep("^\\s*</error>\\s*$", lines)
if (length(starts) != length(ends)) give_up("could not parse valgrind's report ", xml)

# One line per frame of an error's stacks: function (file:line or library).
frames_of <- function(block) {
  fs <- grep("<frame>", block, fixed = TRUE)
  fe <- grep("</frame>", block, fixed = TRUE)
  vapply(seq_along(fs), function(k) {
    fr <- block[fs[k]:fe[k]]
    fn <- c(tag_values(fr, "fn"), "???")[1L]
    file <- tag_values(fr, "file")
    where <- if (length(file)) paste0(file[1L], ":", tag_values(fr, "line")[1L])
             else basename(c(tag_values(fr, "obj"), "?")[1L])
    paste0(fn, " (", where, ")")
  }, "")
}

errors <- lapply(seq_along(starts), function(i) {
  block <- lines[starts[i]:ends[i]]
  what <- c(tag_values(block, "what"), tag_values(block, "text"))
  list(kind = tag_values(block, "kind")[1L],
       what = what[1L],
       package = any(basename(tag_values(block, "obj")) == "Pelvarin.so"),
       stack = head(frames_of(block), 8L))
})

kinds <- vapply(errors, `[[`, "", "kind")
in_pkg <- vapply(errors, `[[`, NA, "package")

cat("\nmemcheck: valgrind reports", length(errors), "error(s) in total,",
    sum(in_pkg), "with a frame in Pelvarin.so\n")
if (length(errors) && any(!in_pkg)) {
  cat("Reports outside the package (R or other libraries; not counted):\n")
  print(table(kind = kinds[!in_pkg]))
}

finished <- file.exists(status_file)
counts <- if (finished) scan(status_file, quiet = TRUE) else c(NA, NA)
if (finished) {
  cat(sprintf("memcheck: tests under valgrind: %d passed, %d failed\n", counts[1], counts[2]))
}
if (keep) cat("memcheck: logs kept in", work, "\n")

if (any(in_pkg)) {
  cat("\nMEMORY ERRORS IN THE PACKAGE:\n")
  for (e in errors[in_pkg]) {
    cat("\n", e$kind, ": ", e$what, "\n", sep = "")
    cat(paste0("    ", e$stack, collapse = "\n"), "\n")
  }
  if (!keep) cat("\n(rerun with --keep to keep the full valgrind logs)\n")
  quit(save = "no", status = 1L)
}
if (!finished) {
  cat(readLines(out_file, warn = FALSE), sep = "\n")
  give_up("the test run stopped before its end (output above), so not all code was checked")
}
if (counts[2] > 0) {
  cat("memcheck: some tests did not pass under valgrind (output below); valgrind's",
      "floating point differs from the native one, so check them natively\n")
  cat(readLines(out_file, warn = FALSE), sep = "\n")
}
cat("memcheck: OK, no memory error in the package's code\n")
if (!keep) unlink(work, recursive = TRUE)
