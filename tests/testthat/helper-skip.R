# Long tests written wholly in R (simulation studies, bootstraps, many refits):
# they run in `make unit` and CI's suite, and skip inside R CMD check and in the
# in-process run under valgrind (tools/memcheck.R), where they exercise no
# native code that the other tests do not already reach.
skip_long_r <- function() {
  testthat::skip_on_cran()
  testthat::skip_if(nzchar(Sys.getenv("PELVARIN_MEMCHECK")), "pure-R test, skipped under valgrind")
}

# marginaleffects 1.0.0 calls `%||%`, which base R has only from 4.4.0: on
# older R it fails with any model unless the operator is found in the global
# environment, so the tests provide it there. Users on current R are not
# affected.
if (getRversion() < "4.4.0" && !exists("%||%", envir = globalenv()))
  assign("%||%", function(x, y) if (is.null(x)) y else x, envir = globalenv())
