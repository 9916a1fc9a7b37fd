# The caller's objects are read, never written: after every call, successful or
# not, each argument is identical to a deep copy taken before the call. Double
# matrices are read in place by the native code, so a stray write would show
# up here; integer, logical and raw inputs are read through a coerced copy,
# which must not leak back either.

deep_copy <- function(x) unserialize(serialize(x, NULL))

# A formula's environment does not survive a deep copy as the same object;
# compare formulas without it.
drop_env <- function(v) {
  if (inherits(v, "formula")) attr(v, ".Environment") <- NULL
  v
}

# Runs f on args (warnings muffled, solver notices captured) and returns the
# positions of the arguments that differ afterwards from their copies taken
# beforehand.
changed_args <- function(f, args) {
  before <- deep_copy(args)
  utils::capture.output(type = "message", res <- tryCatch(
    withCallingHandlers(do.call(f, args, quote = TRUE),
                        warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) NULL))
  unname(which(!mapply(function(a, b) identical(drop_env(a), drop_env(b)), args, before)))
}

untouched_fixture <- function() {
  y <- sim_zad(8, alpha = c(2, 2, 2), zero_prob = 0, seed = 11)$y
  x <- cbind(1, stats::rnorm(8))
  y[c(2, 5), 3] <- 0
  y[7, 2] <- 0
  y <- y / rowSums(y)
  dimnames(y) <- list(NULL, c("a", "b", "c"))
  nonzero <- lapply(1:8, function(j) which(y[j, ] > 0))
  logy <- log(y)  # -Inf at the zeros, which must stay -Inf
  list(y = y, x = x, nonzero = nonzero, logy = logy)
}

test_that("zad_mle_cpp leaves its arguments untouched, on success and on failure", {
  f <- untouched_fixture()
  y0 <- f$y
  y0[, 1] <- 0  # reference component absent everywhere: the solve fails
  yint <- matrix(c(1L, 0L, 1L, 1L, 0L, 1L, 1L, 1L, 1L), 3, 3)
  cases <- list(
    "double, converges" = list(f$y, 1e-10, 50L),
    "double, no pass" = list(f$y, 1e-10, 0L),
    "double with NaN and negatives" = list(replace(f$y, c(1, 10, 20), c(NaN, -0.5, NA)), 1e-10, 5L),
    "failing solve" = list(y0, 1e-10, 5L),
    "integer y" = list(yint, 1e-10, 5L),
    "logical y" = list(yint > 0L, 1e-10, 5L),
    "raw y" = list(matrix(as.raw(c(1, 0, 1, 1, 2, 1)), 2, 3), 1e-10, 5L),
    "integer tol, double maxiters" = list(f$y, 1L, 3.9),
    "bad maxiters" = list(f$y, 1e-10, "5"),
    "single column" = list(f$y[, 1, drop = FALSE], 1e-10, 5L)
  )
  for (nm in names(cases)) {
    expect_identical(changed_args(function(...) .Call(`_Pelvarin_zad_mle_cpp`, ...),
                                  cases[[nm]]), integer(0), info = nm)
  }
})

test_that("zadr_irls_cpp leaves its arguments untouched, on success and on failure", {
  f <- untouched_fixture()
  nz_coerced <- lapply(f$nonzero, as.double)
  nz_coerced[[2]] <- as.logical(c(1, 1))  # TRUE, TRUE: component 1 twice
  nz_coerced[[3]] <- as.raw(f$nonzero[[3]])
  nz_coerced[[4]] <- f$nonzero[[4]] + 0i
  bad_late <- f$nonzero
  bad_late[[8]] <- 4L  # out of range, found only at the last row
  xint <- matrix(c(rep(1L, 8), 0:7), 8, 2)
  cases <- list(
    "double, converges" = list(f$y, f$x, f$nonzero, f$logy, 1e-10, 50L),
    "coerced list elements" = list(f$y, f$x, nz_coerced, f$logy, 1e-10, 5L),
    "integer x, logical y" = list(f$y > 0, xint, f$nonzero, f$logy, 1e-10, 5L),
    "position out of range" = list(f$y, f$x, bad_late, f$logy, 1e-10, 5L),
    "character element" = list(f$y, f$x, replace(f$nonzero, 5, list("1")), f$logy, 1e-10, 5L),
    "short list" = list(f$y, f$x, f$nonzero[1:5], f$logy, 1e-10, 5L),
    "x with too few rows" = list(f$y, f$x[1:7, ], f$nonzero, f$logy, 1e-10, 5L),
    "logy too narrow" = list(f$y, f$x, f$nonzero, f$logy[, 1:2], 1e-10, 5L),
    "list as a vector" = list(f$y, f$x, unlist(f$nonzero), f$logy, 1e-10, 5L),
    "data frame as list" = list(f$y, f$x, as.data.frame(f$y), f$logy, 1e-10, 5L),
    "overflowing predictors" = list(f$y, f$x * 1e300, f$nonzero, f$logy, 1e-10, 5L)
  )
  for (nm in names(cases)) {
    expect_identical(changed_args(function(...) .Call(`_Pelvarin_zadr_irls_cpp`, ...),
                                  cases[[nm]]), integer(0), info = nm)
  }
})

test_that("the user functions leave their arguments untouched, on success and on failure", {
  f <- untouched_fixture()
  yint <- matrix(c(1L, 0L, 1L, 0L, 1L, 0L, 0L, 0L, 1L, 1L, 0L, 0L), 4, 3, byrow = TRUE)
  d <- data.frame(x1 = f$x[, 2], g = factor(rep(c("u", "v"), 4)))
  d$Y <- f$y
  dbad <- d
  dbad$x1[3] <- NA
  cases <- list(
    zad_mle = list(f$y),
    zad_mle = list(as.data.frame(f$y), maxiters = 1L),
    zad_mle = list(yint),
    zad_mle = list(replace(f$y, 4, -0.1)),
    zad_mle = list(cbind(f$y, 0)),  # a component absent from every row
    zadr.fit = list(f$y, f$x),
    zadr.fit = list(as.data.frame(f$y), matrix(c(rep(1L, 8), 1:8), 8, 2), maxiters = 2L),
    zadr.fit = list(f$y, f$x[, c(1, 1)]),  # rank deficient
    zadr.fit = list(f$y * 2, f$x),         # rows do not sum to one
    zadr = list(Y ~ x1 + g, data = d),
    zadr = list(Y ~ x1, data = dbad, na.action = stats::na.exclude),
    zadr = list(Y ~ x1, data = dbad, na.action = stats::na.fail),
    zadr = list(cbind(Y[, 1], Y[, 2], Y[, 3]) ~ g, data = d, subset = d$x1 > -2)
  )
  for (i in seq_along(cases)) {
    fun <- get(names(cases)[i], asNamespace("Pelvarin"))
    expect_identical(changed_args(fun, cases[[i]]), integer(0),
                     info = paste(names(cases)[i], "case", i))
  }
})
