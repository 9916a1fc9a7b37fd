# Regression fit: argument faults, iteration bookkeeping, and agreement with
# the plain-R log-likelihood and Fisher-scoring reference (helper-zadr-ref.R).

# Small fixture, n = 4, D = 3, p = 2, with rows of 3, 2, 1 and 3 components.
small_fixture <- function() {
  y <- rbind(c(0.2, 0.3, 0.5),
             c(0.6, 0, 0.4),
             c(0, 1, 0),
             c(0.1, 0.1, 0.8))
  list(y = y, x = cbind(1, c(-1, 0.5, 2, 1)),
       nonzero = list(1:3, c(1L, 3L), 2L, 1:3), logy = log(y))
}

# Calls the routine on fixture d with some arguments replaced (NULL included).
call_with <- function(d, ...) {
  args <- list(y = d$y, x = d$x, nonzero = d$nonzero, logy = d$logy,
               tol = 1e-10, maxiters = 50L)
  over <- list(...)
  for (nm in names(over)) args[nm] <- list(over[[nm]])
  do.call(zadr_call, args)
}

test_that("argument faults stop with C++Error conditions", {
  d <- small_fixture()
  oob <- "^Mat::operator\\(\\): index out of bounds$"
  cases <- list(
    list(args = list(x = d$x[1:3, ]),
         msg = "copy into submatrix.*4x1 and 3x1"),
    list(args = list(x = rbind(d$x, 1)),
         msg = "copy into submatrix.*4x1 and 5x1"),
    list(args = list(nonzero = list(1:3, NULL, 2L, 1:3)),
         msg = "Not compatible with requested type: \\[type=NULL; target=integer\\]\\."),
    list(args = list(nonzero = list(1:3, c("1", "3"), 2L, 1:3)),
         msg = "\\[type=character; target=integer\\]"),
    list(args = list(nonzero = list(1:3, c(1L, 0L), 2L, 1:3)),
         msg = oob),
    list(args = list(nonzero = list(1:3, -1, 2L, 1:3)),
         msg = oob),
    list(args = list(nonzero = list(1:3, c(1L, NA), 2L, 1:3)),
         msg = oob),
    list(args = list(nonzero = list(1:3, c(1, 4), 2L, 1:3)),
         msg = oob),
    # logy too narrow for row 1, and too short for row 4
    list(args = list(logy = d$logy[, 1:2]),
         msg = oob),
    list(args = list(logy = d$logy[1:3, ]),
         msg = oob),
    # an earlier row's fault comes before the missing elements
    list(args = list(nonzero = list(1:3, 5L)),
         msg = oob),
    list(args = list(y = d$y[, 0], logy = d$logy[, 0]),
         msg = "no columns"),
    # maxiters is converted before tol
    list(args = list(tol = NULL, maxiters = "a"),
         msg = "\\[type=character; target=integer\\]")
  )
  for (cs in cases) {
    expect_error(do.call(call_with, c(list(d), cs$args)), cs$msg,
                 class = "C++Error")
  }
})

test_that("a short nonzero list warns, then stops without reading past its end", {
  d <- small_fixture()
  run <- function(nonzero) {
    warns <- character()
    err <- tryCatch(
      withCallingHandlers(
        call_with(d, nonzero = nonzero),
        warning = function(w) {
          warns <<- c(warns, conditionMessage(w))
          invokeRestart("muffleWarning")
        }),
      error = identity)
    list(warns = warns, err = err)
  }
  cases <- list(
    list(nonzero = d$nonzero[1:3], len = 3),
    list(nonzero = list(), len = 0),
    list(nonzero = NULL, len = 0)  # as.list(NULL) is an empty list
  )
  for (cs in cases) {
    r <- run(cs$nonzero)
    expect_identical(r$warns, sprintf(
      "subscript out of bounds (index %d >= vector size %d)", cs$len, cs$len))
    expect_s3_class(r$err, "C++Error")
    expect_match(conditionMessage(r$err),
                 sprintf("nonzero has %d elements but y has 4 rows", cs$len),
                 fixed = TRUE)
  }
})

test_that("an atomic nonzero goes through as.list", {
  y <- rbind(c(0.5, 0), c(0, 1), c(0.3, 0))
  x <- matrix(0, 3, 0)
  expect_identical(zadr_call(y, x, c(1L, 2L, 1L), log(y), 1e-10, 3L),
                   zadr_call(y, x, list(1L, 2L, 1L), log(y), 1e-10, 3L))
})

test_that("maxiters below 1 returns the starting state and reads nothing", {
  cases <- list(c(n = 4, D = 3, p = 2), c(n = 3, D = 2, p = 1),
                c(n = 2, D = 1, p = 2), c(n = 2, D = 3, p = 0))
  for (cs in cases) {
    n <- cs[["n"]]; D <- cs[["D"]]; p <- cs[["p"]]
    for (mi in c(0L, -3L, NA_integer_)) {
      # x has the wrong row count, nonzero and logy are empty: none is used
      r <- zadr_call(matrix(0, n, D), matrix(1, n + 1, p), list(),
                     matrix(0, 0, 0), 1e-8, mi)
      expect_identical(r, list(be = matrix(0, p, D - 1), phi = 1,
                               loglik = NA_real_, iters = 0L))
    }
  }
})

test_that("one pass evaluates the log-likelihood at be = 0, phi = 1", {
  d <- small_fixture()
  r <- call_with(d, maxiters = 1L)
  # every m_jk = 1/K_j, so alpha_jk = 1/K_j and lgamma(phi) = 0
  K <- lengths(d$nonzero)
  hand <- sum(vapply(seq_along(K), function(j) {
    -K[j] * lgamma(1 / K[j]) + (1 / K[j] - 1) * sum(d$logy[j, d$nonzero[[j]]])
  }, 0))
  expect_equal(r$loglik, hand, tolerance = 1e-13)
  expect_identical(r$iters, 1L)
  expect_equal(r[c("be", "phi")],
               zadr_ref_fit(d$x, d$nonzero, d$logy, 3, maxiters = 1L)[c("be", "phi")],
               tolerance = 1e-12)
})

test_that("tol that is NaN, zero or negative never stops the loop", {
  d <- small_fixture()
  for (tol in c(NaN, 0, -1)) {
    expect_identical(call_with(d, tol = tol, maxiters = 7L)$iters, 7L)
  }
})

test_that("results agree with the plain-R reference pass by pass and at convergence", {
  fixtures <- list(sim_zad(30, 3, 2, seed = 1, native = TRUE),
                   sim_zad(30, 4, 3, seed = 2, native = TRUE),
                   sim_zad(20, 2, 1, seed = 3, native = TRUE),
                   sim_zad(25, 5, 2, seed = 4, zero_prob = 0.5, native = TRUE))
  for (d in fixtures) {
    for (mi in c(1L, 2L, 5L, 200L)) {
      got <- zadr_call(d$y, d$x, d$nonzero, d$logy, 1e-9, mi)
      ref <- zadr_ref_fit(d$x, d$nonzero, d$logy, ncol(d$y), 1e-9, mi)
      expect_equal(got, ref, tolerance = 1e-10)
      expect_identical(got$iters, ref$iters)
      expect_identical(dim(got$be), c(ncol(d$x), ncol(d$y) - 1L))
    }
    expect_lt(got$iters, 200L)
  }
})

test_that("rows with one or no listed component match the reference", {
  d <- sim_zad(30, 3, 2, seed = 5, native = TRUE)
  d$nonzero[c(3, 20)] <- list(integer(0))          # empty index sets
  d$nonzero[c(4, 11)] <- list(2L, 3L)              # single components
  d$logy[c(4, 11), ] <- 0                          # proportion 1
  for (mi in c(1L, 3L, 6L)) {
    got <- zadr_call(d$y, d$x, d$nonzero, d$logy, 1e-9, mi)
    ref <- zadr_ref_fit(d$x, d$nonzero, d$logy, 3, 1e-9, mi)
    expect_equal(got, ref, tolerance = 1e-10)
    expect_identical(got$iters, ref$iters)
  }
})

test_that("a converged fit maximises the plain-R log-likelihood", {
  d <- sim_zad(80, 3, 2, seed = 6, native = TRUE)
  r <- zadr_call(d$y, d$x, d$nonzero, d$logy, 1e-10, 100L)
  expect_lt(r$iters, 100L)
  expect_equal(r$loglik,
               zadr_ref_loglik(d$x, d$nonzero, d$logy, r$be, r$phi),
               tolerance = 1e-12)
  negll <- function(par) {
    -zadr_ref_loglik(d$x, d$nonzero, d$logy, matrix(par[-1], 2), exp(par[1]))
  }
  start <- c(log(r$phi), r$be)
  opt <- optim(start, negll, method = "BFGS", control = list(reltol = 1e-14))
  expect_gte(r$loglik, -opt$value - 1e-8 * abs(r$loglik))
  # stopping in iteration k leaves the state after k - 1 updates
  r1 <- zadr_call(d$y, d$x, d$nonzero, d$logy, 1e-10, r$iters - 1L)
  expect_identical(r1[c("be", "phi")], r[c("be", "phi")])
})

test_that("only the listed entries and the first n elements and rows are read", {
  d <- sim_zad(30, 4, 2, seed = 7, native = TRUE)
  base <- zadr_call(d$y, d$x, d$nonzero, d$logy, 1e-9, 50L)
  y2 <- matrix(runif(length(d$y)), nrow(d$y))
  logy_nan <- d$logy
  logy_nan[d$y == 0] <- NaN
  logy_big <- d$logy
  logy_big[d$y == 0] <- 1e300
  x0 <- d$x
  logy0 <- d$logy
  variants <- list(
    zadr_call(y2, d$x, d$nonzero, d$logy, 1e-9, 50L),
    zadr_call(d$y, d$x, d$nonzero, logy_nan, 1e-9, 50L),
    zadr_call(d$y, d$x, d$nonzero, logy_big, 1e-9, 50L),
    zadr_call(d$y, d$x, c(d$nonzero, list(NULL, "a", 0L)),
              rbind(d$logy, NA, -Inf), 1e-9, 50L),
    # doubles, logicals and raw are coerced to the same positions
    zadr_call(d$y, d$x, lapply(d$nonzero, as.numeric), d$logy, 1e-9, 50L),
    zadr_call(d$y, d$x, lapply(d$nonzero, as.raw), d$logy, 1e-9, 50L)
  )
  for (v in variants) expect_identical(v, base)
  expect_identical(d$x, x0)
  expect_identical(d$logy, logy0)
  # a row with no listed component needs no logy row
  nz <- d$nonzero
  nz[[30]] <- integer(0)
  expect_silent(zadr_call(d$y, d$x, nz, d$logy[1:29, ], 1e-9, 3L))
})

test_that("the order within an index set matters only by rounding", {
  d <- sim_zad(50, 4, 3, seed = 8, native = TRUE)
  base <- zadr_call(d$y, d$x, d$nonzero, d$logy, 1e-9, 100L)
  rev_fit <- zadr_call(d$y, d$x, lapply(d$nonzero, rev), d$logy, 1e-9, 100L)
  expect_equal(rev_fit, base, tolerance = 1e-10)
})

test_that("complex elements repeat their coercion warning on every pass", {
  d <- small_fixture()
  d$nonzero[[2]] <- c(1, 3) + 1i
  warns <- character()
  r <- withCallingHandlers(
    call_with(d, maxiters = 3L, tol = -1),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warns, rep("imaginary parts discarded in coercion", 3))
  d$nonzero[[2]] <- c(1L, 3L)
  expect_identical(r, call_with(d, maxiters = 3L, tol = -1))
})

test_that("without coefficients only the precision is fitted", {
  # Empty rows add lgamma(phi) and single-component rows with log y = 0 add
  # nothing, so phi solves digamma(phi) = 0.
  root <- uniroot(digamma, c(1, 2), tol = 1e-14)$root
  cases <- list(c(D = 1, p = 2), c(D = 3, p = 0))
  for (cs in cases) {
    D <- cs[["D"]]; p <- cs[["p"]]
    n <- 5
    y <- matrix(0, n, D)
    nonzero <- list(integer(0), 1L, integer(0), D, integer(0))
    r <- zadr_call(y, matrix(1, n, p), nonzero, matrix(0, n, D), 1e-12, 50L)
    expect_identical(dim(r$be), c(as.integer(p), as.integer(D - 1)))
    expect_equal(r$phi, root, tolerance = 1e-10)
    expect_equal(r$loglik, 3 * lgamma(root), tolerance = 1e-12)
    expect_lt(r$iters, 50L)
  }
})

test_that("a precision step at or below zero is floored at 1e-4", {
  # logy of -50 everywhere drives the Newton step far below zero
  y <- matrix(0.5, 2, 2)
  r <- zadr_call(y, matrix(1, 2, 1), list(1:2, 1:2), matrix(-50, 2, 2),
                 1e-8, 1L)
  expect_identical(r$phi, 1e-4)
})

test_that("no rows give NaN precision and stop in iteration 2", {
  msgs <- capture.output(
    r <- zadr_call(matrix(0, 0, 3), matrix(0, 0, 2), list(), matrix(0, 0, 3),
                   1e-8, 10L),
    type = "message")
  expect_match(paste(msgs, collapse = "\n"),
               "solve\\(\\): system is (close to )?singular")
  expect_identical(r$be, matrix(0, 2, 2))
  expect_true(is.nan(r$phi))
  expect_identical(r$loglik, 0)
  expect_identical(r$iters, 2L)
})

test_that("single-component rows leave the coefficient system at zero", {
  y <- diag(3)[c(1, 2, 3, 2), ]
  msgs <- capture.output(
    r <- zadr_call(y, cbind(1, 1:4), list(1L, 2L, 3L, 2L), log(y), 1e-8, 1L),
    type = "message")
  expect_match(paste(msgs, collapse = "\n"),
               "solve\\(\\): system is (close to )?singular")
  expect_identical(r$be, matrix(0, 2, 2))
  expect_identical(r$loglik, 0)
})
