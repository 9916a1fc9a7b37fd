library(testthat)
library(Pelvarin)

test_check("Pelvarin")
