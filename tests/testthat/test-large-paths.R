# Paths taken only for large inputs or for complete data, checked against the
# plain computation they shortcut.

test_that("the mean map of large inputs, built a block of rows at a time, equals the one-block map", {
  set.seed(11)
  # n chosen so that the last block is partial and n * D exceeds one block
  n <- 70001L
  x <- cbind(1, rnorm(n), runif(n))
  for (K in c(1L, 3L)) {
    be <- matrix(rnorm(3 * K, sd = 2), 3, K)
    be[1L, 1L] <- 40  # large predictors: the row maximum must be subtracted
    big <- Pelvarin:::linear_mean_map(x, be)
    eta <- x %*% be
    ref <- exp(cbind(0, eta) - pmax(0, apply(eta, 1, max)))
    ref <- ref / rowSums(ref)
    expect_equal(dim(big), c(n, K + 1L))
    expect_equal(unname(big), unname(ref), tolerance = 1e-14)
    expect_equal(unname(Pelvarin:::mean_map(eta)), unname(ref), tolerance = 1e-14)
    expect_true(all(abs(rowSums(big) - 1) < 1e-14))
  }
})

test_that("zadr() handles missing values as its na.action says, complete data or not", {
  d <- sim_zad(300, 3, 2, phi = 20, zero_prob = 0.1, first_positive = TRUE, seed = 3)
  set.seed(3)
  df <- data.frame(x1 = d$x[, 2], f = factor(sample(c("a", "b", "c"), 300, TRUE)))
  df$Y <- d$y
  complete <- zadr(Y ~ x1 + f, data = df)
  expect_null(complete$na.action)
  expect_equal(nrow(complete$model), 300L)

  df$f <- factor(as.character(df$f), levels = c("a", "b", "c", "d"))
  df$x1[5] <- NA
  df$f[7] <- NA
  df$Y[9, 2] <- NA
  df$f[11] <- "d"  # a level present only in a row that is dropped
  df$x1[11] <- NA
  omitted <- zadr(Y ~ x1 + f, data = df)
  expect_equal(as.vector(omitted$na.action), c(5L, 7L, 9L, 11L))
  expect_s3_class(omitted$na.action, "omit")
  expect_equal(rownames(omitted$coefficients), c("(Intercept)", "x1", "fb", "fc"))
  ref <- zadr(Y ~ x1 + f, data = droplevels(df[-c(5, 7, 9, 11), ]))
  expect_equal(coef(omitted), coef(ref), tolerance = 1e-12)
  excluded <- zadr(Y ~ x1 + f, data = df, na.action = na.exclude)
  expect_s3_class(excluded$na.action, "exclude")
  expect_equal(nrow(fitted(excluded)), 300L)
  expect_error(zadr(Y ~ x1 + f, data = df, na.action = "na.fail"), "missing values")
  df$w <- rep(1:2, 150)
  weighted <- zadr(Y ~ x1 + f, data = df, weights = w)
  expect_equal(as.vector(weighted$na.action), c(5L, 7L, 9L, 11L))
})
