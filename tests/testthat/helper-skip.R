# Long tests written wholly in R (simulation studies, bootstraps, many refits):
# they run in `make unit` and CI's suite, and skip inside R CMD check and in the
# in-process run under valgrind (tools/memcheck.R), where they exercise no
# native code that the other tests do not already reach.
skip_long_r <- function() {
  testthat::skip_on_cran()
  testthat::skip_if(nzchar(Sys.getenv("PELVARIN_MEMCHECK")), "pure-R test, skipped under valgrind")
}
