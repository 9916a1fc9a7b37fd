# Hostile-argument fuzzing of both native routines and the user functions.
#
# Every call must either return a well-formed result (the documented list with
# the documented element types and shapes) or raise an R error. A crash takes
# the whole test process down, which is exactly what this file is here to
# notice, so the calls run in the test process itself; sizes stay small so a
# run takes a few seconds.
#
# The number of random calls is a few hundred by default and can be raised
# with the environment variable PELVARIN_FUZZ_CALLS (`make fuzz` uses 5000).
# These random runs are long tests, skipped inside R CMD check; the calls with
# every R type in every argument run everywhere.
# Case i is generated from seed FUZZ_SEED + i, so any failing case can be
# replayed on its own. When PELVARIN_FUZZ_TRACE names a file, the id of each
# case is written there before the call, to locate a case that crashes R.

FUZZ_SEED <- 20240611L

fuzz_calls <- function(default = 400L) {
  n <- suppressWarnings(as.integer(Sys.getenv("PELVARIN_FUZZ_CALLS", "")))
  if (is.na(n) || n < 1L) default else n
}

fuzz_trace <- function(id) {
  path <- Sys.getenv("PELVARIN_FUZZ_TRACE", "")
  if (nzchar(path)) writeLines(id, path)
}

MLE_NAMES <- c("loglik", "phi", "mu", "be", "iters", "patterns", "freq")
IRLS_NAMES <- c("be", "phi", "loglik", "iters")

# One value of every R type a caller might pass, for any argument position.
every_type <- function() {
  list(
    NULL = NULL, logical = NA, integer = 1L, double = 0.5, complex = 1i,
    raw = as.raw(1), character = "1", list = list(1), data.frame = data.frame(a = 1),
    "function" = function() 1, environment = new.env(), symbol = quote(x),
    call = quote(f(x)), externalptr = new("externalptr")
  )
}

# Entries that break naive numeric code: missing values, infinities, signed
# and denormal zeros, negatives, and magnitudes near the limits of a double.
HOSTILE_ENTRIES <- c(NA, NaN, Inf, -Inf, 0, -0, -1, -1e-300, 5e-324,
                     2.2250738585072014e-308, 1e-300, 1e300,
                     .Machine$double.xmax, 1, 2)

# Random compositions with exact zeros (flat Dirichlet parts), and rows of
# zeros as often as independent zeros would empty a row.
rcomp <- function(n, D, zero_prob = 0.3) {
  if (n == 0L || D == 0L) return(matrix(numeric(0), n, D))
  empty <- stats::runif(n) < zero_prob^D
  if (D == 1L) return(matrix(as.numeric(!empty), n, 1L))
  y <- unname(sim_zad(n, alpha = rep(1, D), zero_prob = zero_prob)$y)
  y[empty, ] <- 0
  y
}

spoil <- function(m, rate) {
  if (length(m) == 0L || rate <= 0) return(m)
  k <- stats::runif(length(m)) < rate
  m[k] <- sample(HOSTILE_ENTRIES, sum(k), replace = TRUE)
  m
}

pick <- function(xs) xs[[sample.int(length(xs), 1L)]]

# Mostly a double matrix; otherwise the same numbers in another R type or
# shape, or some unrelated object.
retype <- function(m, p_keep = 0.75) {
  if (stats::runif(1) < p_keep) return(m)
  n <- nrow(m); D <- ncol(m)
  switch(pick(c("integer", "logical", "complex", "raw", "character", "vector",
                "array3", "data.frame", "listmatrix", "other")),
    integer = matrix(sample(c(0L, 1L, 2L, NA), n * D, replace = TRUE), n, D),
    logical = matrix(sample(c(TRUE, FALSE, NA), n * D, replace = TRUE), n, D),
    complex = m + sample(c(0, 1), 1L) * 1i,
    raw = matrix(as.raw(sample(0:2, n * D, replace = TRUE)), n, D),
    character = matrix(as.character(m), n, D),
    vector = as.vector(m),
    array3 = array(m, c(n, D, 1L)),
    data.frame = as.data.frame(m),
    listmatrix = matrix(as.list(m), n, D),
    other = pick(every_type()))
}

TOL_POOL <- list(1e-8, 1e-8, 1e-6, 0, -1, NA, NaN, Inf, -Inf, 1e308, 5e-324,
                 c(1e-8, 1), NULL, numeric(0), "1e-8", TRUE, 1L, 1e-8 + 0i,
                 as.raw(1), list(1e-8))
MAXITERS_POOL <- list(0L, 1L, 2L, 3L, 5L, 10L, 25L, 25L, -1L, NA_integer_, 3.7,
                      1e10, -Inf, NaN, "5", TRUE, FALSE, 5 + 0i, as.raw(3),
                      NULL, integer(0), c(2L, 3L), list(5L))

# Scalars: mostly sensible ones, so that most calls reach the fitting code.
GOOD_TOL <- list(1e-8, 1e-6, 0, NaN)
GOOD_MAXITERS <- list(0L, 1L, 2L, 5L, 25L, 25L, 3.7)
pick_tol <- function() if (stats::runif(1) < 0.7) pick(GOOD_TOL) else pick(TOL_POOL)
pick_maxiters <- function() {
  if (stats::runif(1) < 0.7) pick(GOOD_MAXITERS) else pick(MAXITERS_POOL)
}

# The integer a scalar maxiters arrives as (NA when the value is not one).
as_maxiters <- function(m) {
  if (is.atomic(m) && length(m) == 1L) suppressWarnings(as.integer(m)) else NA_integer_
}

# Evaluates a call with warnings muffled and the console's error stream (where
# the solver prints its notices) captured; returns the value or the condition.
attempt <- function(expr) {
  val <- NULL
  utils::capture.output(type = "message", val <- tryCatch(
    withCallingHandlers(expr, warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) e))
  val
}

is_num1 <- function(v) is.double(v) && length(v) == 1L && is.null(attributes(v))
is_int1 <- function(v) is.integer(v) && length(v) == 1L && is.null(attributes(v))
is_dmat <- function(v, nr, nc) {
  is.double(v) && identical(attributes(v), list(dim = c(as.integer(nr), as.integer(nc))))
}

# Problems with a raised error: it must be an R error with a real message, and
# from the native routines a "C++Error", except for an R error raised while the
# routine coerces a non-list `nonzero` with as.list().
error_problems <- function(e, native, nonzero_is_list = TRUE) {
  out <- character(0)
  if (!inherits(e, "error")) return("a condition that is not an error")
  msg <- conditionMessage(e)
  if (!is.character(msg) || length(msg) != 1L || !nzchar(msg)) out <- c(out, "empty error message")
  if (grepl("unknown reason", msg, fixed = TRUE)) out <- c(out, "an exception of unknown type")
  if (native && nonzero_is_list &&
      !identical(utils::tail(class(e), 3L), c("C++Error", "error", "condition")))
    out <- c(out, paste("native error without class C++Error:", msg))
  out
}

# Zero patterns of a matrix in order of first appearance, computed in R: an
# entry counts as present only when it is > 0 (NaN, NA and negatives do not).
patterns_of <- function(y) {
  pos <- !is.na(y) & y > 0
  key <- apply(pos, 1L, function(r) paste(as.integer(r), collapse = ""))
  first <- !duplicated(key)
  list(patterns = pos[first, , drop = FALSE] + 0,
       freq = as.vector(table(factor(key, levels = unique(key)))))
}

# Problems with a returned value of zad_mle_cpp(y, tol, maxiters).
mle_result_problems <- function(res, y, maxiters) {
  if (!is.list(res) || !identical(attributes(res), list(names = MLE_NAMES)))
    return("not the seven-element named list")
  y <- suppressWarnings(`storage.mode<-`(y, "double"))  # as the routine reads it
  n <- nrow(y); D <- ncol(y)
  ref <- patterns_of(y)
  P <- nrow(ref$patterns)
  mi <- as_maxiters(maxiters)
  c(if (!is_num1(res$loglik)) "loglik is not one double",
    if (!is_num1(res$phi)) "phi is not one double",
    if (!is_dmat(res$mu, D, 1L)) "mu is not a D x 1 double matrix",
    if (!is_dmat(res$be, D - 1L, 1L)) "be is not a (D-1) x 1 double matrix",
    if (!is_int1(res$iters) || is.na(res$iters) || res$iters < 0L) "iters is not a count",
    if (is_int1(res$iters) && !is.na(mi) && res$iters > max(mi, 0L)) "more passes than maxiters",
    if (is_int1(res$iters) && identical(res$iters, 0L) && !identical(res$loglik, NA_real_))
      "no pass ran but loglik is not NA",
    if (!is_dmat(res$patterns, P, D) || !isTRUE(all(res$patterns == ref$patterns)))
      "patterns differ from the zero patterns of y in order of first appearance",
    if (!is_dmat(res$freq, P, 1L) || !isTRUE(all(res$freq == ref$freq)))
      "freq differs from the pattern counts")
}

# Problems with a returned value of zadr_irls_cpp(y, x, nonzero, logy, tol, maxiters).
irls_result_problems <- function(res, y, x, maxiters) {
  if (!is.list(res) || !identical(attributes(res), list(names = IRLS_NAMES)))
    return("not the four-element named list")
  D <- ncol(y); p <- ncol(x)
  mi <- as_maxiters(maxiters)
  c(if (!is_dmat(res$be, p, D - 1L)) "be is not a p x (D-1) double matrix",
    if (!is_num1(res$phi)) "phi is not one double",
    if (!is_num1(res$loglik)) "loglik is not one double",
    if (!is_int1(res$iters) || is.na(res$iters) || res$iters < 0L) "iters is not a count",
    if (is_int1(res$iters) && !is.na(mi) && res$iters > max(mi, 0L)) "more passes than maxiters",
    if (is_int1(res$iters) && identical(res$iters, 0L) &&
        !(identical(res$loglik, NA_real_) && identical(res$phi, 1) && all(res$be == 0)))
      "no pass ran but the starting state was not returned")
}

call_mle <- function(y, tol, maxiters) {
  res <- attempt(.Call(`_Pelvarin_zad_mle_cpp`, y, tol, maxiters))
  if (inherits(res, "condition")) error_problems(res, native = TRUE)
  else mle_result_problems(res, y, maxiters)
}

call_irls <- function(y, x, nonzero, logy, tol, maxiters) {
  res <- attempt(.Call(`_Pelvarin_zadr_irls_cpp`, y, x, nonzero, logy, tol, maxiters))
  if (inherits(res, "condition")) error_problems(res, native = TRUE, is.list(nonzero))
  else irls_result_problems(res, y, x, maxiters)
}

# ---- random cases for the native routines ---------------------------------

rand_dims <- function() {
  list(n = pick(list(0L, 1L, 2L, 3L, 4L, 7L, 12L, 12L, 12L)),
       D = pick(list(0L, 1L, 2L, 3L, 3L, 4L, 4L, 6L)))
}

mle_case <- function(i) {
  set.seed(FUZZ_SEED + i)
  d <- rand_dims()
  y <- spoil(rcomp(d$n, d$D), pick(list(0, 0, 0.05, 0.3, 1)))
  list(y = retype(y), tol = pick_tol(), maxiters = pick_maxiters())
}

BAD_INDEX_ELEMENTS <- list(NULL, "1", list(1L), function() 1, new.env(), integer(0),
                           0L, -1L, NA_integer_, NA, .Machine$integer.max,
                           -.Machine$integer.max, c(1L, 1L), 1.5, 2^31, 1e10, -Inf,
                           NaN, TRUE, FALSE, as.raw(0), as.raw(1), 1 + 0i, 1 + 1i,
                           factor("a"), data.frame(a = 1L), quote(x),
                           matrix(1L, 1L, 1L), new("externalptr"))

irls_case <- function(i) {
  set.seed(FUZZ_SEED + 100000L + i)
  d <- rand_dims()
  n <- d$n; D <- d$D
  y <- rcomp(n, D)
  nonzero <- lapply(seq_len(n), function(j) which(y[j, ] > 0))
  if (stats::runif(1) < 0.5 && n > 0L) {
    for (k in seq_len(sample.int(3L, 1L))) {
      j <- sample.int(n, 1L)
      el <- pick(c(BAD_INDEX_ELEMENTS, list(D + 1L, seq_len(D), rev(seq_len(D)))))
      if (is.null(el)) nonzero[j] <- list(NULL) else nonzero[[j]] <- el
    }
  }
  nonzero <- switch(pick(c(rep("keep", 7L), "short", "long", "other")),
    keep = nonzero,
    short = nonzero[seq_len(max(0L, n - sample.int(n + 1L, 1L)))],
    long = c(nonzero, pick(BAD_INDEX_ELEMENTS)),
    other = pick(list(NULL, seq_len(D), as.character(seq_len(n)), new.env(),
                      function(a) 1, quote(x), as.data.frame(y), new("externalptr"))))
  logy <- suppressWarnings(log(y))
  logy <- spoil(logy, pick(list(0, 0, 0.1)))
  if (stats::runif(1) < 0.15) {
    logy <- logy[seq_len(max(0L, n - sample(0:1, 1L))),
                 seq_len(max(0L, D - sample(0:1, 1L))), drop = FALSE]
  }
  p <- pick(list(0L, 1L, 1L, 2L, 3L, 4L))
  nx <- if (stats::runif(1) < 0.85) n else pick(list(0L, n + 1L, max(0L, n - 1L)))
  x <- matrix(stats::rnorm(nx * p), nx, p)
  if (nx > 0L && p > 0L) x[, 1L] <- 1
  x <- spoil(x, pick(list(0, 0, 0, 0.1)))
  list(y = retype(spoil(y, pick(list(0, 0.2))), 0.85), x = retype(x, 0.85),
       nonzero = nonzero, logy = retype(logy, 0.85),
       tol = pick_tol(), maxiters = pick_maxiters())
}

test_that("zad_mle_cpp survives every R type in every argument", {
  set.seed(1)
  y <- rcomp(6L, 3L)
  good <- list(y = y, tol = 1e-8, maxiters = 10L)
  problems <- character(0)
  for (arg in names(good)) {
    for (type in names(every_type())) {
      args <- good
      args[arg] <- list(every_type()[[type]])
      fuzz_trace(paste("mle type", arg, type))
      pr <- do.call(call_mle, args, quote = TRUE)
      if (length(pr)) problems <- c(problems, paste0(arg, " = ", type, ": ", pr))
    }
  }
  expect_identical(problems, character(0))
})

test_that("zadr_irls_cpp survives every R type in every argument", {
  set.seed(2)
  y <- rcomp(6L, 3L)
  good <- list(y = y, x = cbind(1, stats::rnorm(6L)),
               nonzero = lapply(1:6, function(j) which(y[j, ] > 0)),
               logy = log(y), tol = 1e-8, maxiters = 10L)
  problems <- character(0)
  for (arg in names(good)) {
    for (type in names(every_type())) {
      args <- good
      args[arg] <- list(every_type()[[type]])
      fuzz_trace(paste("irls type", arg, type))
      pr <- do.call(call_irls, args, quote = TRUE)
      if (length(pr)) problems <- c(problems, paste0(arg, " = ", type, ": ", pr))
    }
  }
  expect_identical(problems, character(0))
})

test_that("sizes past 32-bit element counts give an R error, cheaply", {
  # With no rows the data matrices are empty, yet the coefficient matrix, the
  # information matrix p(D-1) x p(D-1) or the per-row Jacobian D x (D-1) would
  # need 2^32 or more elements. Each must stop at the size check of the
  # linear-algebra library instead of wrapping a count or trying to allocate.
  big <- list(
    "I of 65536^2" = list(D = 2L, p = 65536L),
    "I of 70000^2" = list(D = 2L, p = 70000L),
    "G of 65537 x 65536" = list(D = 65537L, p = 1L),
    "p(D-1) = 2^32" = list(D = 65537L, p = 65536L),
    "p(D-1) past 2^32" = list(D = 70001L, p = 70000L)
  )
  for (nm in names(big)) {
    D <- big[[nm]]$D; p <- big[[nm]]$p
    y <- matrix(0, 0L, D)
    for (maxiters in c(3L, 0L)) {
      fuzz_trace(paste("big irls", nm, maxiters))
      res <- attempt(.Call(`_Pelvarin_zadr_irls_cpp`, y, matrix(0, 0L, p), list(),
                           y, 1e-8, maxiters))
      if (maxiters > 0L || as.numeric(p) * (D - 1) >= 2^32) {
        expect_s3_class(res, "C++Error")
        expect_match(conditionMessage(res), "too large|elements", info = nm)
      } else {
        # no pass: only the p x (D-1) zero coefficients are needed
        expect_identical(irls_result_problems(res, y, matrix(0, 0L, p), maxiters),
                         NULL, info = nm)
      }
    }
  }
  # The fit without covariates needs a (D-1) x (D-1) information matrix.
  for (D in c(65537L, 70000L)) {
    fuzz_trace(paste("big mle", D))
    res <- attempt(.Call(`_Pelvarin_zad_mle_cpp`, matrix(1 / D, 1L, D), 1e-8, 5L))
    expect_s3_class(res, "C++Error")
    expect_match(conditionMessage(res), "too large", info = D)
  }
  # The same through the user functions: an R error, whoever raises it.
  y <- matrix(1 / 70000, 2L, 70000L)
  fuzz_trace("big user functions")
  expect_s3_class(attempt(zad_mle(y)), "error")
  expect_s3_class(attempt(zadr.fit(y, matrix(1, 2L, 1L))), "error")
})

test_that("zad_mle_cpp returns a well-formed list or an R error on random hostile input", {
  skip_on_cran()
  problems <- character(0)
  for (i in seq_len(fuzz_calls())) {
    args <- mle_case(i)
    fuzz_trace(paste("mle case", i))
    pr <- do.call(call_mle, args, quote = TRUE)
    if (length(pr)) problems <- c(problems, paste0("case ", i, ": ", pr))
  }
  expect_identical(problems, character(0))
})

test_that("zadr_irls_cpp returns a well-formed list or an R error on random hostile input", {
  skip_on_cran()
  problems <- character(0)
  for (i in seq_len(fuzz_calls())) {
    args <- irls_case(i)
    fuzz_trace(paste("irls case", i))
    pr <- do.call(call_irls, args, quote = TRUE)
    if (length(pr)) problems <- c(problems, paste0("case ", i, ": ", pr))
  }
  expect_identical(problems, character(0))
})

# ---- the user functions ----------------------------------------------------

# Problems with a raised error from a user function: besides being a proper R
# error, bad input must be caught by the checks in R. The only native error
# allowed through is a numerical breakdown of the fit on input that passed
# them (such as a single informative row, where the precision diverges).
user_error_problems <- function(e) {
  c(error_problems(e, native = FALSE),
    if (inherits(e, "C++Error") && conditionMessage(e) != "solve(): solution not found")
      paste("native error reached the user:", conditionMessage(e)))
}

is_num_named <- function(v, nms) is.double(v) && identical(names(v), nms)

zad_mle_problems <- function(fit) {
  if (!inherits(fit, "zad_mle") || !is.list(fit)) return("not a \"zad_mle\" object")
  D <- length(fit$mu)
  n <- fit$nobs
  c(if (D < 2L || !is_num_named(fit$mu, names(fit$mu))) "mu is not a numeric vector",
    if (!is.double(fit$coefficients) || length(fit$coefficients) != D - 1L) "coefficients not D - 1 numbers",
    if (!is.double(fit$phi) || length(fit$phi) != 1L) "phi is not one number",
    if (!is.double(fit$loglik) || length(fit$loglik) != 1L) "loglik is not one number",
    if (!is_int1(fit$iters) || is.na(fit$iters) || fit$iters < 1L) "iters is not a positive count",
    if (!is.logical(fit$converged) || length(fit$converged) != 1L || is.na(fit$converged))
      "converged is not TRUE or FALSE",
    if (!is.matrix(fit$patterns) || ncol(fit$patterns) != D ||
        nrow(fit$patterns) != length(fit$freq)) "patterns and freq do not match",
    if (!is.numeric(n) || length(n) != 1L || sum(fit$freq) != n) "freq does not add up to nobs",
    if (isTRUE(fit$converged) && !(all(is.finite(c(fit$mu, fit$phi, fit$loglik))) &&
                                   abs(sum(fit$mu) - 1) < 1e-12))
      "converged, yet the estimates are not a finite composition")
}

zadr_problems <- function(fit) {
  if (!inherits(fit, "zadr") || !is.list(fit)) return("not a \"zadr\" object")
  be <- fit$coefficients
  fv <- fit$fitted.values
  c(if (!is.matrix(be) || !is.double(be)) "coefficients are not a numeric matrix",
    if (!is.matrix(fv) || nrow(fv) != fit$nobs || (is.matrix(be) && ncol(fv) != ncol(be) + 1L))
      "fitted values are not n x D",
    if (!is.double(fit$phi) || length(fit$phi) != 1L) "phi is not one number",
    if (!is.double(fit$loglik) || length(fit$loglik) != 1L) "loglik is not one number",
    if (!is_int1(fit$iters) || is.na(fit$iters) || fit$iters < 1L) "iters is not a positive count",
    if (!is.logical(fit$converged) || length(fit$converged) != 1L || is.na(fit$converged))
      "converged is not TRUE or FALSE",
    if (isTRUE(fit$converged) &&
        !(all(is.finite(c(be, fit$phi, fit$loglik, fv))) && all(abs(rowSums(fv) - 1) < 1e-12)))
      "converged, yet the estimates or fitted means are not finite compositions")
}

call_user <- function(f, args, check) {
  res <- attempt(do.call(f, args, quote = TRUE))
  if (inherits(res, "condition")) user_error_problems(res) else check(res)
}

# A data frame of compositions in columns a, b, c (also as the matrix column
# Y), with a numeric covariate x1, a factor f and optional hostile entries.
user_data <- function(n) {
  y <- rcomp(n, 3L, zero_prob = 0.2)
  if (n > 0L) y[, 1L] <- pmax(y[, 1L], 0.05)
  y <- y / pmax(rowSums(y), 1e-300)
  d <- data.frame(x1 = stats::rnorm(n), f = factor(sample(c("u", "v"), n, replace = TRUE)))
  d$a <- y[, 1L]; d$b <- y[, 2L]; d$c <- y[, 3L]
  d$Y <- y
  d
}

GOOD_FORMULAS <- list(Y ~ x1, Y ~ x1 + f, Y ~ 1, Y ~ x1 * f, cbind(a, b, c) ~ x1, "Y ~ x1")
BAD_FORMULAS <- list(Y ~ 0, cbind(a, b) ~ f, Y ~ log(x1), Y ~ nothere, x1 ~ f, a ~ x1, ~ x1,
                     "Y ~", NULL, 1, Y ~ I(x1^400), cbind(a, b, c, x1) ~ 1)

user_case <- function(i) {
  set.seed(FUZZ_SEED + 200000L + i)
  n <- pick(list(0L, 1L, 2L, 3L, 5L, 8L, 15L, 15L, 30L))
  d <- user_data(n)
  hostile <- stats::runif(1) < 0.3
  if (hostile && n > 0L) {
    col <- pick(c("x1", "a", "b", "c", "Y"))
    if (col == "Y") d$Y <- spoil(d$Y, 0.2) else d[[col]] <- spoil(d[[col]], 0.3)
  }
  opt <- function(v) if (stats::runif(1) < 0.6) list() else v
  tm <- c(opt(list(tol = pick_tol())), opt(list(maxiters = pick_maxiters())))
  which_fun <- pick(c("zad_mle", "zadr.fit", "zadr"))
  y <- switch(pick(c("matrix", "matrix", "data.frame", "retyped")),
              matrix = d$Y, data.frame = d[c("a", "b", "c")], retyped = retype(d$Y, 0))
  if (which_fun == "zad_mle") {
    return(list(f = zad_mle, args = c(list(y = y), tm), check = zad_mle_problems))
  }
  if (which_fun == "zadr.fit") {
    x <- cbind(rep(1, n), d$x1)[, seq_len(pick(list(1L, 2L, 2L))), drop = FALSE]
    x <- switch(pick(c("keep", "keep", "keep", "rows", "retype", "wide")),
                keep = x, rows = x[-1L, , drop = FALSE], retype = retype(x, 0),
                wide = cbind(x, x))
    return(list(f = zadr.fit, args = c(list(y = y, x = x), tm), check = zadr_problems))
  }
  data <- switch(pick(c("df", "df", "df", "df", "df", "list", "env", "NULL", "other")),
                 df = d, list = as.list(d), env = list2env(as.list(d)), `NULL` = NULL,
                 other = pick(every_type()))
  formula <- if (stats::runif(1) < 0.6) pick(GOOD_FORMULAS) else pick(BAD_FORMULAS)
  args <- c(list(formula = formula, data = data), tm,
            opt(list(subset = pick(list(-1L, 1:2, n:1, c(TRUE, FALSE), "a", NA, 0L)))),
            opt(list(na.action = pick(list(stats::na.omit, stats::na.fail, stats::na.exclude,
                                           "na.pass", function(x) stop("refused"))))),
            opt(list(extra = 1)))
  list(f = zadr, args = args, check = zadr_problems)
}

test_that("zad_mle, zadr.fit and zadr return a fit or a clear R error on random hostile input", {
  skip_on_cran()
  problems <- character(0)
  for (i in seq_len(max(1L, fuzz_calls() %/% 2L))) {
    case <- user_case(i)
    fuzz_trace(paste("user case", i))
    pr <- call_user(case$f, case$args, case$check)
    if (length(pr)) problems <- c(problems, paste0("case ", i, ": ", pr))
  }
  expect_identical(problems, character(0))
})

test_that("the user functions survive every R type in every argument", {
  set.seed(3)
  d <- user_data(10L)
  good <- list(
    zad_mle = list(f = zad_mle, check = zad_mle_problems,
                   args = list(y = d$Y, tol = 1e-8, maxiters = 20L)),
    zadr.fit = list(f = zadr.fit, check = zadr_problems,
                    args = list(y = d$Y, x = cbind(1, d$x1), tol = 1e-8, maxiters = 20L)),
    zadr = list(f = zadr, check = zadr_problems,
                args = list(formula = Y ~ x1, data = d, subset = 1:8, na.action = stats::na.omit,
                            tol = 1e-8, maxiters = 20L)))
  problems <- character(0)
  for (fun in names(good)) {
    g <- good[[fun]]
    for (arg in names(g$args)) {
      for (type in names(every_type())) {
        args <- g$args
        args[arg] <- list(every_type()[[type]])
        fuzz_trace(paste("user type", fun, arg, type))
        pr <- call_user(g$f, args, g$check)
        if (length(pr)) problems <- c(problems, paste0(fun, "(", arg, " = ", type, "): ", pr))
      }
    }
  }
  expect_identical(problems, character(0))
})
