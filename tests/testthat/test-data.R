# The shipped data sets: closed compositions with the documented zeros.

test_that("glacial and payments hold closed compositions with zeros", {
  cases <- list(
    list(glacial, c("redsandstone", "graysandstone", "crystalline", "misc"), 92L,
         c(0L, 0L, 12L, 36L)),
    list(payments, c("spay_wc", "spay_bc", "spay_traintrade", "spay_home", "spay_traincomm"),
         535L, c(0L, 0L, 99L, 464L, 51L)))
  for (cs in cases) {
    y <- as.matrix(cs[[1]][cs[[2]]])
    expect_identical(nrow(y), cs[[3]])
    expect_equal(unname(rowSums(y)), rep(1, cs[[3]]), tolerance = 1e-12)
    expect_true(all(y >= 0))
    expect_equal(unname(colSums(y == 0)), cs[[4]])
  }
  expect_true(all(glacial$percent > 84 & glacial$percent < 111))
  expect_identical(levels(payments$nace), c("10", "17", "24", "35", "36"))
  # home workers get nothing in three industries
  expect_identical(names(which(tapply(payments$spay_home, payments$nace, max) == 0)),
                   c("24", "35", "36"))
})

test_that("the data sets fit", {
  fit <- zadr(cbind(redsandstone, graysandstone, crystalline, misc) ~ log(Count),
              data = glacial)
  expect_true(fit$converged)
  expect_identical(dim(residuals(fit, type = "quantile")), c(92L, 4L))
  parts <- c("spay_wc", "spay_bc", "spay_traintrade", "spay_home", "spay_traincomm")
  expect_true(zad_mle(payments[payments$nace == "17", parts])$converged)
})

test_that("mites holds the closed counts of the vegan data", {
  expect_identical(dim(mites$Y), c(70L, 35L))
  expect_equal(unname(rowSums(mites$Y)), rep(1, 70), tolerance = 1e-12)
  expect_identical(sum(mites$Y == 0), 1392L)
  expect_equal(unname(mites$Y * mites$count), round(unname(mites$Y * mites$count)),
               tolerance = 1e-10)
  skip_if_not_installed("vegan")
  e <- new.env()
  utils::data("mite", "mite.env", package = "vegan", envir = e)
  expect_equal(unname(mites$Y * mites$count), unname(as.matrix(e$mite)), tolerance = 1e-12)
  expect_identical(as.character(mites$Substrate), as.character(e$mite.env$Substrate))
})
