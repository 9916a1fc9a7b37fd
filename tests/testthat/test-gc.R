# Garbage-collection safety: with gctorture(TRUE) R collects garbage at every
# allocation, so any R object the native code or the R layer holds without
# protection (a coerced argument, a coerced list element, a half-built result
# list) is freed under its feet. Each call must give exactly what it gives in
# a normal run, error messages and classes included. gctorture is very slow:
# inputs are tiny and iterations few, and the file is skipped inside
# R CMD check (the project's own test run and CI run it).

skip_on_cran()

# f() with R collecting garbage at every allocation; switched off on the way
# out, also when f() fails.
tortured <- function(f) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  f()
}

# Everything the caller sees of f(): its value or its error (message and
# class), the R warnings it raised and the solver's console notices.
outcome <- function(f, torture = FALSE) {
  run <- if (torture) function() tortured(f) else f
  warned <- character(0)
  val <- NULL
  notices <- utils::capture.output(type = "message", val <- tryCatch(
    withCallingHandlers(run(), warning = function(w) {
      # bookkeeping of the test, not of the code under test: run it untortured
      torture <- gctorture(FALSE)
      on.exit(gctorture(torture))
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) list(message = conditionMessage(e), class = class(e))))
  list(value = val, warnings = warned, notices = notices)
}

expect_same_under_gctorture <- function(cases) {
  for (nm in names(cases)) {
    normal <- outcome(cases[[nm]])
    tortured <- outcome(cases[[nm]], torture = TRUE)
    expect_identical(tortured, normal, info = nm)
  }
}

gc_fixture <- function() {
  y <- matrix(c(0.2, 0.5, 0.3,
                0.6, 0.4, 0,
                0.1, 0.3, 0.6,
                0.5, 0, 0.5,
                0.3, 0.3, 0.4), 5, 3, byrow = TRUE)
  list(y = y, x = cbind(1, c(-1, 0.5, 0, 1, -0.5)),
       nonzero = lapply(1:5, function(j) which(y[j, ] > 0)),
       logy = log(y))
}

test_that("zad_mle_cpp gives the same results and errors under gctorture", {
  f <- gc_fixture()
  y0 <- f$y
  y0[, 1] <- 0
  yint <- matrix(c(1L, 0L, 2L, 1L, 1L, 1L, 2L, 1L, 0L), 3, 3)
  expect_same_under_gctorture(list(
    "fit" = function() .Call(`_Pelvarin_zad_mle_cpp`, f$y, 1e-10, 3L),
    "integer y, coerced scalars" = function() .Call(`_Pelvarin_zad_mle_cpp`, yint, 0L, 2.5),
    "failing solve" = function() .Call(`_Pelvarin_zad_mle_cpp`, y0, 1e-10, 3L),
    "conversion error" = function() .Call(`_Pelvarin_zad_mle_cpp`, yint, c(1, 2), 3L)
  ))
})

test_that("zadr_irls_cpp gives the same results and errors under gctorture", {
  f <- gc_fixture()
  nz_double <- lapply(f$nonzero, as.double)  # every element coerced to integer
  irls <- function(...) .Call(`_Pelvarin_zadr_irls_cpp`, ...)
  expect_same_under_gctorture(list(
    "fit" = function() irls(f$y, f$x, f$nonzero, f$logy, 1e-10, 3L),
    "coerced elements" = function() irls(f$y > 0, f$x, nz_double, f$logy, 1e-10, 2L),
    "list from as.list" = function() irls(f$y[1:2, ], f$x[1:2, ], unlist(f$nonzero[c(1, 3)]),
                                          f$logy[1:2, ], 1e-10, 2L),
    "short list" = function() irls(f$y, f$x, nz_double[1:3], f$logy, 1e-10, 2L),
    "position out of range" = function() irls(f$y, f$x, replace(nz_double, 4, list(9)),
                                              f$logy, 1e-10, 2L),
    "x with too few rows" = function() irls(f$y, f$x[1:4, ], f$nonzero, f$logy, 1e-10, 2L)
  ))
})

# The user functions are R code around one native call. Their R part holds no
# unprotected objects, but under full gctorture it costs seconds per call, so by
# default the torture is switched on only for the native call they make (the
# wrappers are traced), with exactly the arguments they build. Setting
# PELVARIN_GC_FULL=1 tortures the whole call instead (about a minute).
native_tortured <- function(f) {
  ns <- asNamespace("Pelvarin")
  wrappers <- c("zad_mle_cpp", "zadr_irls_cpp")
  on.exit({
    for (w in wrappers) suppressMessages(untrace(w, where = ns))
    gctorture(FALSE)
  })
  for (w in wrappers) {
    suppressMessages(trace(w, tracer = quote(gctorture(TRUE)),
                           exit = quote(gctorture(FALSE)), print = FALSE, where = ns))
  }
  f()
}

test_that("the user functions give the same fits and errors under gctorture", {
  f <- gc_fixture()
  d <- data.frame(x1 = f$x[, 2])
  d$Y <- f$y
  form <- Y ~ x1
  cases <- list(
    "zad_mle" = function() zad_mle(f$y, maxiters = 3L),
    "zad_mle, data frame" = function() zad_mle(as.data.frame(f$y)),
    "zad_mle, negative entry" = function() zad_mle(replace(f$y, 1, -0.2)),
    "zadr.fit" = function() zadr.fit(f$y, f$x, maxiters = 3L),
    "zadr.fit, x with too few rows" = function() zadr.fit(f$y, f$x[1:4, ]),
    "zadr" = function() zadr(form, data = d),
    "zadr, unknown variable" = function() zadr(Y ~ nothere, data = d)
  )
  full <- identical(Sys.getenv("PELVARIN_GC_FULL"), "1")
  if (full) {
    expect_same_under_gctorture(cases)
  } else {
    for (nm in names(cases)) {
      expect_identical(outcome(function() native_tortured(cases[[nm]])),
                       outcome(cases[[nm]]), info = nm)
    }
  }
})
