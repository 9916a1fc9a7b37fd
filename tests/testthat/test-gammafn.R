# The fits evaluate lgamma, digamma and trigamma with their own code
# (src/gammafn.h, src/gammafn.cpp), which must agree with R's functions. These
# sources need nothing but R's library, so this file builds them into a small
# shared library and compares them with lgamma(), digamma() and trigamma() on
# a dense grid and in the awkward regions. It needs the package sources (it
# is skipped where they are not at hand, as under R CMD check) and a compiler.

special_lib <- local({
  lib <- NULL
  function() {
    if (!is.null(lib)) return(lib)
    src_dir <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
    srcs <- file.path(src_dir, c("gammafn.h", "gammafn.cpp"))
    skip_if_not(all(file.exists(srcs)), "package sources not available")
    dir <- tempfile("special")
    dir.create(dir)
    file.copy(srcs, dir)
    writeLines("CXX_STD = CXX14", file.path(dir, "Makevars"))
    writeLines(c(
      "#include \"gammafn.h\"",
      "#include <Rinternals.h>",
      "extern \"C\" SEXP special_gamma3(SEXP xs) {",
      "  const R_xlen_t n = XLENGTH(xs);",
      "  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, 3));",
      "  double* o = REAL(out);",
      "  const double* x = REAL(xs);",
      "  for (R_xlen_t i = 0; i < n; ++i)",
      "    pelvarin::gamma3(x[i], o[i], o[i + n], o[i + 2 * n]);",
      "  UNPROTECT(1);",
      "  return out;",
      "}",
      "extern \"C\" SEXP special_one(SEXP xs) {",
      "  const R_xlen_t n = XLENGTH(xs);",
      "  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, 3));",
      "  double* o = REAL(out);",
      "  const double* x = REAL(xs);",
      "  for (R_xlen_t i = 0; i < n; ++i) {",
      "    o[i] = pelvarin::lgam(x[i]);",
      "    o[i + n] = pelvarin::digam(x[i]);",
      "    o[i + 2 * n] = pelvarin::trigam(x[i]);",
      "  }",
      "  UNPROTECT(1);",
      "  return out;",
      "}",
      "extern \"C\" SEXP special_off_r(SEXP xs) {",
      "  const R_xlen_t n = XLENGTH(xs);",
      "  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, 3));",
      "  double* o = REAL(out);",
      "  const double* x = REAL(xs);",
      "  for (R_xlen_t i = 0; i < n; ++i)",
      "    if (!pelvarin::gamma3_off_r(x[i], o[i], o[i + n], o[i + 2 * n]))",
      "      o[i] = o[i + n] = o[i + 2 * n] = NA_REAL;",
      "  UNPROTECT(1);",
      "  return out;",
      "}"), file.path(dir, "wrap.cpp"))
    so <- file.path(dir, paste0("special", .Platform$dynlib.ext))
    old <- setwd(dir)
    on.exit(setwd(old))
    out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                    c("CMD", "SHLIB", "-o", shQuote(so), "wrap.cpp",
                                      "gammafn.cpp"),
                                    stdout = TRUE, stderr = TRUE))
    skip_if_not(file.exists(so), paste("could not compile:", paste(out, collapse = "\n")))
    lib <<- dyn.load(so)
    lib
  }
})

fast3 <- function(x) .Call(special_lib()$special_gamma3, as.double(x))
r3 <- function(x) suppressWarnings(cbind(lgamma(x), digamma(x), trigamma(x)))

# Largest error of each function in units of the allowed error: relative
# 1e-14, plus an absolute term where a relative bound means nothing, near the
# zeros of lgamma (1 and 2) and of digamma (1.4616...). That term is of the
# order of the rounding of the terms that cancel there: R's lgamma is
# log(gamma(x)) for x <= 10, exact to about 1e-16 absolute near its zeros,
# and R's digamma near its zero to about 1e-15. Equal values (infinities,
# NaN) count as agreement.
worst <- function(x) {
  f <- fast3(x)
  r <- r3(x)
  tol <- 1e-14 * abs(r) + rep(c(4e-16, 1.5e-15, 0), each = length(x))
  err <- abs(f - r) / tol
  err[(is.nan(f) & is.nan(r)) | (!is.nan(f) & !is.nan(r) & f == r)] <- 0
  apply(err, 2L, max)
}

# x and its neighbours up to k ulps away on either side.
around <- function(x, k = 8) {
  as.vector(vapply(x, function(v) v + (-k:k) * 2^(floor(log2(v)) - 52), numeric(2 * k + 1)))
}

test_that("lgamma, digamma and trigamma agree with R's on a dense grid", {
  set.seed(1)
  grid <- c(10^seq(-300, 300, length.out = 20001),
            exp(runif(20000, log(1e-9), log(1e4))),
            seq(1e-3, 40, length.out = 40001))
  expect_true(all(worst(grid) <= 1))
})

test_that("they agree near the zeros, the region boundaries and the range ends", {
  roots <- c(1, 2, 1.4616321449683623)
  near_roots <- as.vector(outer(roots, c(-1, 1) %o% 10^seq(-16, -1, length.out = 400), "+"))
  edges <- c(0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.25, 3.5,
             4:12, 1e-8, 1e15)
  cases <- list(near_roots = near_roots,
                edges = around(edges),
                integers_and_halves = c(seq(0.5, 200, by = 0.5), 2^(0:40)))
  for (nm in names(cases)) {
    expect_true(all(worst(cases[[nm]]) <= 1), info = nm)
  }
  # at the zeros themselves
  expect_identical(fast3(c(1, 2))[, 1], c(0, 0))
})

test_that("outside the fast range R's own values come back unchanged", {
  x <- c(0, -0, -1, -2.5, -1e-300, NaN, NA, Inf, -Inf, 5e-324, 1e-310, 1e-300,
         9.9e-9, 1.01e15, 1e300, .Machine$double.xmax)
  expect_identical(fast3(x), r3(x))
})

test_that("each function alone gives the value of the joint evaluation", {
  x <- c(10^seq(-12, 20, length.out = 3001), 1, 2, 0, NaN, -1)
  expect_identical(.Call(special_lib()$special_one, x), fast3(x))
})

test_that("the evaluation for any thread matches inside the fast range and declines outside", {
  x <- c(10^seq(-12, 20, length.out = 3001), 1, 2, 1e-8, 1e15, 0, NaN, -1, Inf)
  inside <- x >= 1e-8 & x <= 1e15 & !is.na(x)
  got <- .Call(special_lib()$special_off_r, x)
  expect_identical(got[inside, ], fast3(x)[inside, ])
  expect_true(all(is.na(got[!inside, ])))
})
