# zad_mle_cpp: the zero-adjusted Dirichlet fit without covariates.

catch <- function(expr) tryCatch(expr, error = identity)

# Small composition with every kind of pattern: complete rows, two-part rows
# and a single-component row.
toy <- rbind(c(0.20, 0.30, 0.50),
             c(0.10, 0.60, 0.30),
             c(0.25, 0.25, 0.50),
             c(0.40, 0.00, 0.60),
             c(0.00, 0.70, 0.30),
             c(0.35, 0.00, 0.65),
             c(0.00, 0.00, 1.00),
             c(0.15, 0.45, 0.40))

test_that("arguments are converted or refused with the binding's messages", {
  ok <- zad_mle_cpp(toy, 1e-10, 50L)
  y_int <- matrix(c(1L, 2L, 3L, 0L, 2L, 1L, 3L, 4L), 4)
  expect_identical(zad_mle_cpp(y_int, 1e-10, 0L), zad_mle_cpp(y_int + 0, 1e-10, 0L))
  y_lgl <- matrix(c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE), 3)
  expect_identical(zad_mle_cpp(y_lgl, 1e-10, 0L), zad_mle_cpp(y_lgl + 0, 1e-10, 0L))
  expect_identical(zad_mle_cpp(toy, 1e-10, 50), ok)   # double maxiters coerced

  bad_y <- matrix(letters[1:6], 3)
  cases <- list(
    list(y = c(0.2, 0.8), tol = 1e-8, it = 10L, msg = "Not a matrix."),
    list(y = bad_y, tol = 1e-8, it = 10L,
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(y = as.data.frame(toy), tol = 1e-8, it = 10L,
         msg = "Not compatible with requested type: [type=list; target=double]."),
    list(y = toy, tol = c(1e-8, 1e-6), it = 10L, msg = "Expecting a single value: [extent=2]."),
    list(y = toy, tol = NULL, it = 10L, msg = "Expecting a single value: [extent=0]."),
    list(y = toy, tol = 1e-8, it = "10",
         msg = "Not compatible with requested type: [type=character; target=integer]."),
    # integer argument converted before the real one, the matrix first of all
    list(y = toy, tol = NULL, it = "10",
         msg = "Not compatible with requested type: [type=character; target=integer]."),
    list(y = bad_y, tol = NULL, it = "10",
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(y = toy[0, ], tol = 1e-8, it = 10L, msg = "y has no rows"),
    list(y = toy[, 1, drop = FALSE], tol = 1e-8, it = 10L,
         msg = "y must have at least two columns (components)")
  )
  for (cs in cases) {
    cnd <- catch(zad_mle_cpp(cs$y, cs$tol, cs$it))
    expect_s3_class(cnd, "error")
    expect_identical(conditionMessage(cnd), cs$msg)
    expect_identical(tail(class(cnd), 3), c("C++Error", "error", "condition"))
  }
})

test_that("the caller's matrix is left untouched", {
  y <- toy
  y[2, 2] <- -0.1
  before <- y
  zad_mle_cpp(y, 1e-10, 5L)
  expect_identical(y, before)
})

test_that("rows are grouped by zero pattern in order of first appearance", {
  # p, q, p, r where p = (1,1,0) sorts after q = (1,0,1) as bytes.
  y <- rbind(c(0.5, 0.5, 0.0),
             c(0.3, 0.0, 0.7),
             c(0.6, 0.4, 0.0),
             c(0.0, 0.2, 0.8))
  r <- zad_mle_cpp(y, 1e-10, 0L)
  expect_identical(r$patterns, rbind(c(1, 1, 0), c(1, 0, 1), c(0, 1, 1)))
  expect_identical(r$freq, matrix(c(2, 1, 1)))

  # Zeros, negative entries and NaN are all absent components; a row with a
  # single positive entry forms its own group.
  y <- rbind(c(0.4, 0.0, 0.6),
             c(0.5, NaN, 0.5),
             c(0.0, 1.0, 0.0),
             c(0.7, -0.2, 0.5),
             c(0.2, 0.3, 0.5))
  r <- zad_mle_cpp(y, 1e-10, 0L)
  expect_identical(r$patterns, rbind(c(1, 0, 1), c(0, 1, 0), c(1, 1, 1)))
  expect_identical(r$freq, matrix(c(3, 1, 1)))
  expect_identical(sum(r$freq), nrow(y) + 0)
})

test_that("all-positive data give one pattern and the plain Dirichlet likelihood", {
  set.seed(11)
  y <- sim_zad(60, alpha = c(2, 3, 1.5, 4), zero_prob = 0)$y
  r <- zad_mle_cpp(y, 1e-10, 100L)
  expect_identical(r$patterns, matrix(1, 1, 4))
  expect_identical(r$freq, matrix(60))
  expect_lt(r$iters, 100L)
  expect_equal(r$loglik, zad_ref_dirichlet_ll(y, drop(r$mu), r$phi), tolerance = 1e-12)
})

test_that("no pass: moment starting values, NA log-likelihood, zero iterations", {
  complete3 <- rbind(c(0.2, 0.3, 0.5), c(0.1, 0.6, 0.3), c(0.3, 0.3, 0.4))
  spread <- rbind(c(0.98, 0.01, 0.01), c(0.01, 0.98, 0.01), c(0.01, 0.01, 0.98))
  mom <- function(yc) {
    mc <- colMeans(yc)
    sum(mc * (1 - mc)) / sum(apply(yc, 2, var)) - 1
  }
  cases <- list(
    list(y = toy, phi = mom(toy[c(1, 2, 3, 8), ])),           # four complete rows
    list(y = rbind(complete3, c(0, 0.5, 0.5)), phi = mom(complete3)),
    list(y = toy[c(1, 2, 4, 5), ], phi = 1),                   # two complete rows
    list(y = rbind(toy[1, ], toy[1, ], toy[1, ], toy[4, ]), phi = 1),  # B = 0
    list(y = spread, phi = 1)                                  # A / B - 1 <= 0
  )
  expect_lt(mom(spread), 0)
  for (cs in cases) {
    for (it in c(0L, -3L)) {
      r <- zad_mle_cpp(cs$y, 1e-10, it)
      m <- colMeans(cs$y) / sum(colMeans(cs$y))
      expect_identical(names(r), c("loglik", "phi", "mu", "be", "iters", "patterns", "freq"))
      expect_identical(r$loglik, NA_real_)
      expect_identical(r$iters, 0L)
      expect_equal(r$phi, cs$phi, tolerance = 1e-13)
      expect_equal(r$be, matrix(log(m[-1] / m[1])), tolerance = 1e-13)
      expect_equal(r$mu, matrix(m), tolerance = 1e-13)
    }
  }
})

test_that("one pass reports the likelihood of the starting values and one update", {
  r0 <- zad_mle_cpp(toy, 1e-10, 0L)
  r1 <- zad_mle_cpp(toy, 1e-10, 1L)
  expect_identical(r1$iters, 1L)
  expect_equal(r1$loglik, zad_ref_loglik(toy, drop(r0$be), r0$phi), tolerance = 1e-12)
})

test_that("a precision step that would end at or below zero halves phi", {
  # Three nearly equal complete rows make the moment estimate huge; the
  # two-part rows want a small precision, so the Newton step overshoots.
  y <- rbind(c(0.30, 0.30, 0.40), c(0.301, 0.299, 0.40), c(0.30, 0.301, 0.399),
             c(0.6, 0.4, 0), c(0.2, 0, 0.8), c(0, 0.7, 0.3), c(0.9, 0.1, 0),
             c(0, 0.25, 0.75))
  phi0 <- zad_mle_cpp(y, 1e-10, 0L)$phi
  expect_gt(phi0, 1e5)
  for (it in 1:3) expect_identical(zad_mle_cpp(y, 1e-10, it)$phi, phi0 / 2^it)
  r <- zad_mle_cpp(y, 1e-10, 200L)
  expect_lt(r$phi, 10)
  expect_equal(r, zad_ref_fit(y, 1e-10, 200L), tolerance = 1e-9)
})

test_that("a tolerance that cannot be met runs every pass", {
  for (tol in c(0, -1, NaN, NA_real_)) {
    expect_identical(zad_mle_cpp(toy, tol, 7L)$iters, 7L)
  }
})

test_that("a converged fit is consistent with itself and with the data", {
  set.seed(5)
  y <- sim_zad(80, alpha = c(1.2, 2, 0.8, 3), zero_prob = 0.25)$y
  r <- zad_mle_cpp(y, 1e-10, 200L)
  expect_gt(r$iters, 2L)
  expect_lt(r$iters, 200L)
  # the reported likelihood belongs to the reported estimates
  expect_equal(r$loglik, zad_ref_loglik(y, drop(r$be), r$phi), tolerance = 1e-12)
  expect_equal(drop(r$mu), zad_ref_mu(drop(r$be)), tolerance = 1e-14)
  expect_equal(sum(r$mu), 1, tolerance = 1e-14)
  # stopping after exactly that many passes gives the same list
  expect_identical(zad_mle_cpp(y, 1e-10, r$iters), r)
  # no direction of (be, log phi) improves the likelihood
  pl <- zad_ref_pattern_ll(y)
  ll <- function(p) zad_ref_dirichlet_ll(y, zad_ref_mu(p[-length(p)]), exp(p[length(p)])) + pl
  start <- c(drop(r$be), log(r$phi))
  for (method in c("Nelder-Mead", "BFGS")) {
    o <- optim(start, ll, method = method, control = list(fnscale = -1, reltol = 1e-14))
    expect_lt(o$value - r$loglik, 1e-6)
  }
})

test_that("the fit agrees with a plain-R transcription of the algorithm", {
  set.seed(2024)
  sets <- list(
    sim_zad(40, alpha = c(0.8, 1.5, 2.5), zero_prob = 0.3)$y,
    sim_zad(120, alpha = c(3, 1, 2, 0.6, 1.4), zero_prob = 0.15)$y,
    sim_zad(25, alpha = c(5, 0.5), zero_prob = 0.2)$y,
    sim_zad(701, alpha = c(1.5, 2, 2.5, 1), zero_prob = 0.1)$y,  # several row blocks, odd n
    sim_zad(40, alpha = runif(70, 1, 3), zero_prob = 0.1)$y       # patterns wider than 64 columns
  )
  for (i in seq_along(sets)) {
    y <- sets[[i]]
    its <- if (ncol(y) > 10) c(0L, 1L) else c(0L, 1L, 3L, 200L)
    for (it in its) {
      r <- zad_mle_cpp(y, 1e-9, it)
      ref <- zad_ref_fit(y, 1e-9, it)
      expect_identical(r$iters, ref$iters, label = paste("set", i, "maxiters", it))
      expect_equal(r, ref, tolerance = 1e-9, label = paste("set", i, "maxiters", it))
    }
  }
})

test_that("a component absent from every row keeps mean 0 while the rest are fitted", {
  set.seed(9)
  y3 <- sim_zad(60, alpha = c(2, 1, 3), zero_prob = 0.15)$y
  y <- cbind(y3[, 1:2], 0, y3[, 3])
  out <- capture.output(r <- zad_mle_cpp(y, 1e-10, 100L), type = "message")
  expect_match(out, "solve\\(\\): system is (close to )?singular", all = FALSE)
  expect_identical(r$be[2], -Inf)
  expect_identical(r$mu[3], 0)
  expect_true(all(is.finite(r$be[-2])))
  expect_true(all(r$patterns[, 3] == 0))
  # the other components reach the optimum of the data without that column
  r3 <- zad_mle_cpp(y3, 1e-10, 100L)
  expect_equal(r$be[-2], drop(r3$be), tolerance = 1e-6)
  expect_equal(r$phi, r3$phi, tolerance = 1e-6)
  expect_equal(r$loglik, r3$loglik, tolerance = 1e-8)
})

test_that("the reference component absent from every row stops the fit", {
  set.seed(9)
  y <- cbind(0, sim_zad(30, alpha = c(2, 1, 3), zero_prob = 0.1)$y)
  out <- capture.output(cnd <- catch(zad_mle_cpp(y, 1e-10, 100L)), type = "message")
  expect_match(out, "solve\\(\\): system is (close to )?singular", all = FALSE)
  expect_identical(conditionMessage(cnd), "solve(): solution not found")
  expect_identical(tail(class(cnd), 3), c("C++Error", "error", "condition"))
})
