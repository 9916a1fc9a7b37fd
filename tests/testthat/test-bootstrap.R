# Parametric bootstrap intervals: the replicates are refits of simulate()'s
# draws, reproducible from a seed whatever the number of cores, and refits
# that fail are reported.

boot_fit <- function() {
  d <- sim_precision(60, seed = 21)
  zadr(Y ~ x | z, data = d, zero = ~ x)
}

test_that("the replicates are refits of simulate()'s draws, and the intervals their quantiles", {
  fit <- boot_fit()
  ci <- confint(fit, method = "boot", R = 22, seed = 3, progress = FALSE)
  t <- attr(ci, "replicates")
  expect_identical(dim(t), c(22L, length(coef(fit))))
  # the first two of the first chunk, and the first and second of the next
  for (i in c(1, 2, 21, 22)) {
    refit <- zadr.fit(boot_draw(fit, 3, i), fit$x, fit$precision$z, zero = fit$zero$w)
    expect_equal(t[i, ], coef(refit), tolerance = 1e-12)
  }
  a <- 0.025
  expect_equal(unname(ci[, 1]), unname(apply(t, 2, quantile, a, type = 6)))
  basic <- confint(fit, method = "boot", R = 22, seed = 3, type = "basic", progress = FALSE)
  expect_equal(unname(basic[, 1]), unname(2 * coef(fit) - ci[, 2]))
  expect_equal(unname(basic[, 2]), unname(2 * coef(fit) - ci[, 1]))
  norm <- confint(fit, "(phi)_z", method = "boot", R = 22, seed = 3, type = "norm",
                  progress = FALSE)
  tz <- t[, "(phi)_z"]
  est <- coef(fit)[["(phi)_z"]]
  expect_equal(unname(norm[1, ]), 2 * est - mean(tz) + c(-1, 1) * qnorm(0.975) * sd(tz))
  expect_output(print(ci), "percentile intervals from 22 parametric bootstrap refits")
  # zero-model coefficients, expressed against the fit's own patterns
  cz <- suppressWarnings(confint(fit, model = "zero", method = "boot", R = 20, seed = 3,
                                 progress = FALSE))
  expect_identical(rownames(cz), names(coef(fit, model = "zero")))
  expect_true(all(cz[, 1] < coef(fit, model = "zero") & coef(fit, model = "zero") < cz[, 2]))
})

test_that("seeds reproduce the intervals without touching the session's stream; cores do not matter", {
  fit <- boot_fit()
  set.seed(99)
  before <- .Random.seed
  a <- confint(fit, c("x", "(phi)_z"), method = "boot", R = 45, seed = 7, progress = FALSE)
  # the caller's state and kind of generator are as they were
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
  b <- confint(fit, c("x", "(phi)_z"), method = "boot", R = 45, seed = 7, progress = FALSE)
  expect_identical(unclass(a), unclass(b))
  # the replicates of a shorter run are the first of a longer one
  short <- confint(fit, c("x", "(phi)_z"), method = "boot", R = 12, seed = 7, progress = FALSE)
  expect_identical(attr(short, "replicates"), attr(a, "replicates")[1:12, ])
  # without a seed: one number drawn from the session's stream seeds the
  # streams; it is reported, and reproduces the run
  set.seed(5)
  c1 <- confint(fit, method = "boot", R = 12, progress = FALSE)
  after <- .Random.seed
  set.seed(5)
  runif(1)
  expect_identical(.Random.seed, after)
  set.seed(5)
  c2 <- confint(fit, method = "boot", R = 12, progress = FALSE)
  expect_identical(unclass(c1)[, ], unclass(c2)[, ])
  c3 <- confint(fit, method = "boot", R = 12, seed = attr(c1, "seed"), progress = FALSE)
  expect_identical(unclass(c3)[, ], unclass(c1)[, ])
  skip_on_os("windows")
  # on 2 cores (three chunks of 20, 20 and 5 replicates, split unevenly
  # between the processes), with and without the progress bar's rounds
  p <- confint(fit, c("x", "(phi)_z"), method = "boot", R = 45, seed = 7, cores = 2,
               progress = FALSE)
  expect_identical(attr(p, "replicates"), attr(a, "replicates"))
  expect_identical(unclass(p)[, ], unclass(a)[, ])
  expect_output(p <- confint(fit, c("x", "(phi)_z"), method = "boot", R = 45, seed = 7,
                             cores = 2, progress = TRUE), "100%")
  expect_identical(unclass(p)[, ], unclass(a)[, ])
  expect_identical(.Random.seed, after)
})

test_that("failed refits are counted and named, not dropped silently", {
  # the third component is positive in two rows only: many draws lose it,
  # and its coefficients cannot be estimated from them
  set.seed(8)
  n <- 40
  y <- rzad(n, c(0.5, 0.3, 0.2), phi = 20)
  y[-(1:2), 3] <- 0
  y <- y / rowSums(y)
  fit <- zadr.fit(y, matrix(1, n, 1, dimnames = list(NULL, "(Intercept)")))
  expect_warning(ci <- confint(fit, method = "boot", R = 30, seed = 2, progress = FALSE),
                 "[0-9]+ of 30 bootstrap refits failed.*never positive|[0-9]+ of 30 bootstrap refits failed")
  nf <- length(attr(ci, "failed"))
  expect_gt(nf, 0)
  expect_identical(nrow(attr(ci, "replicates")), 30L - nf)
  expect_true(all(!is.na(attr(ci, "messages")[attr(ci, "failed")])))
  expect_output(print(ci), sprintf("of 30; %d failed", nf))
  expect_error(confint(fit, method = "boot", R = 1), "'R' must be")
  expect_error(confint(fit, method = "boot", R = 5, cores = 0), "'cores' must be")
})

test_that("zad_mle() and bias-corrected fits bootstrap like their own refits", {
  y <- as.matrix(glacial[c("redsandstone", "graysandstone", "crystalline", "misc")])
  m <- zad_mle(y)
  ci <- confint(m, method = "boot", R = 10, seed = 4, progress = FALSE)
  s <- boot_draw(m, 4, 1)
  expect_equal(attr(ci, "replicates")[1, ], coef(zad_mle(s)), tolerance = 1e-12)
  d <- sim_precision(60, seed = 21)
  bc <- zadr(Y ~ x | z, data = d, type = "BC")
  cb <- confint(bc, method = "boot", R = 3, seed = 4, progress = FALSE)
  s <- boot_draw(bc, 4, 1)
  refit <- zadr.fit(s, bc$x, bc$precision$z, type = "BC")
  expect_equal(attr(cb, "replicates")[1, ], coef(refit), tolerance = 1e-12)
})
