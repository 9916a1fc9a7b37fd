# Runs the testthat suite against the installed package, prints the summary,
# writes "passed failed" to .test-counts and fails when anything failed.
# The long tests (gctorture, large n, the random fuzz runs, threads) skip
# themselves inside R CMD check through skip_on_cran(); here they run.
Sys.setenv(NOT_CRAN = "true")
library(testthat)
res <- test_dir("tests/testthat", package = "Pelvarin",
                load_package = "installed", stop_on_failure = FALSE,
                reporter = ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
writeLines(paste(passed, failed), ".test-counts")
cat(sprintf("%d passed, %d failed\n", passed, failed))
if (failed > 0L) quit(status = 1L)
