# rzad(): draws follow the zero patterns and the renormalised Dirichlet.

test_that("draws have the requested zero patterns, frequencies and moments", {
  set.seed(41)
  mu <- c(a = 0.5, b = 0.3, c = 0.2)
  phi <- 9
  pats <- rbind(c(1, 1, 1), c(1, 0, 1))
  y <- rzad(20000, mu, phi, pats, c(0.75, 0.25))
  expect_identical(colnames(y), c("a", "b", "c"))
  expect_equal(rowSums(y), rep(1, 20000))
  full <- rowSums(y > 0) == 3
  expect_true(all(full | (y[, 2] == 0 & y[, 1] > 0 & y[, 3] > 0)))
  expect_gt(chisq.test(c(sum(full), sum(!full)), p = c(0.75, 0.25))$p.value, 0.001)
  # Dirichlet moments: mean m, variance m (1 - m) / (phi + 1)
  cases <- list(list(full, mu), list(!full, c(a = 0.5, c = 0.2) / 0.7))
  for (cs in cases) {
    part <- y[cs[[1]], names(cs[[2]]), drop = FALSE]
    m <- cs[[2]]
    k <- nrow(part)
    expect_true(all(abs(colMeans(part) - m) < 4 * sqrt(m * (1 - m) / (phi + 1) / k)))
    expect_equal(apply(part, 2, var), m * (1 - m) / (phi + 1), tolerance = 0.05)
  }
})

test_that("tiny Dirichlet parameters keep positive components positive", {
  set.seed(42)
  a <- c(0.02, 0.05)
  y <- rzad(20000, mu = a / sum(a), phi = sum(a))
  expect_true(all(y > 0) && all(is.finite(y)))
  # E log y_1 of a Beta(a1, a2) is digamma(a1) - digamma(a1 + a2)
  l1 <- log(y[, 1])
  expect_lt(abs(mean(l1) - (digamma(a[1]) - digamma(sum(a)))),
            4 * sqrt(trigamma(a[1]) - trigamma(sum(a))) / sqrt(20000))
})

test_that("a matrix of means gives one mean per row", {
  set.seed(43)
  mu <- rbind(c(0.8, 0.1, 0.1), c(0.1, 0.1, 0.8))[rep(1:2, each = 5000), ]
  y <- rzad(10000, mu, phi = 50)
  expect_equal(unname(colMeans(y[1:5000, ])), c(0.8, 0.1, 0.1), tolerance = 0.02)
  expect_equal(unname(colMeans(y[5001:10000, ])), c(0.1, 0.1, 0.8), tolerance = 0.02)
  expect_identical(dim(rzad(0, c(0.5, 0.5), 1)), c(0L, 2L))
})

test_that("bad arguments are refused", {
  cases <- list(
    list(quote(rzad(-1, c(.5, .5), 1)), "'n' must be"),
    list(quote(rzad(3, c(.5, -.5), 1)), "'mu' must hold positive"),
    list(quote(rzad(3, 1, 1)), "at least two components"),
    list(quote(rzad(3, matrix(0.5, 2, 2), 1)), "n = 3 rows"),
    list(quote(rzad(3, c(.5, .5), 0)), "'phi' must be a single positive"),
    list(quote(rzad(3, c(.5, .5), 1, rbind(c(1, 2)))), "0/1 values"),
    list(quote(rzad(3, c(.5, .5), 1, rbind(c(1, 0, 1)))), "must have 2 columns"),
    list(quote(rzad(3, c(.5, .5), 1, rbind(c(1, 1), c(0, 0)))), "at least one positive"),
    list(quote(rzad(3, c(.5, .5), 1, rbind(c(1, 1), c(1, 0)), prob = 1)), "2 non-negative probabilities")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse1(cs[[1]]))
})
