# Results must not depend on the number of OpenMP threads or on the run. The
# row passes of both routines run over fixed blocks of rows on up to eight
# threads and add the blocks' sums in block order. The same fits of 20000 rows
# run in fresh R processes with one, two and three threads (twice with two)
# and in this process, and every result must be identical. The child
# processes load the same installed package as this one (the library paths go
# through R_LIBS) and simulate their data with this directory's simulator.
# Long tests: skipped inside R CMD check.

# The fits, as source text shared by the child processes and this one. With
# n = 20000 the regression has five blocks of rows and the fit without
# covariates two. Besides the plain fits: a row whose index set is complex
# (its coercion warns in every pass, in row order, so its block runs on R's
# thread), and an outlying covariate whose row's Dirichlet parameters fall
# below the range of the package's own special functions from the third pass
# on (that row needs R's functions, which only R's thread may call).
determinism_fits_src <- c(
  "determinism_fits <- function() {",
  "  d <- sim_zad(20000L, 4L, 3L, phi = 15, zero_prob = 0.15, first_positive = TRUE, seed = 7)",
  "  y <- d$y; x <- d$x",
  "  pos <- y > 0",
  "  nonzero <- unname(split(col(pos)[pos], factor(row(pos)[pos], levels = seq_len(nrow(y)))))",
  "  logy <- log(y)",
  "  fit <- suppressWarnings(zadr.fit(y, x, maxiters = 4L))",
  "  cplx <- nonzero",
  "  cplx[[9000L]] <- as.complex(cplx[[9000L]]) + 1i",
  "  warned <- character(0)",
  "  irls_cplx <- withCallingHandlers(",
  "    .Call('_Pelvarin_zadr_irls_cpp', y, x, cplx, logy, 0, 4L),",
  "    warning = function(w) {",
  "      warned <<- c(warned, conditionMessage(w))",
  "      invokeRestart('muffleWarning')",
  "    })",
  "  xo <- x",
  "  xo[12345L, 2L] <- 150",
  "  outlier <- .Call('_Pelvarin_zadr_irls_cpp', y, xo, nonzero, logy, 0, 4L)",
  "  two_steps <- .Call('_Pelvarin_zadr_irls_cpp', y, xo, nonzero, logy, 0, 2L)",
  "  mu <- c(1, exp(xo[12345L, ] %*% two_steps$be))[nonzero[[12345L]]]",
  "  outlier_alpha <- min(two_steps$phi * mu / sum(mu))  # in the third pass",
  "  list(",
  "    irls = .Call('_Pelvarin_zadr_irls_cpp', y, x, nonzero, logy, 0, 4L),",
  "    mle = .Call('_Pelvarin_zad_mle_cpp', y, 1e-8, 100L),",
  "    zadr.fit = fit[c('coefficients', 'phi', 'loglik', 'iters', 'fitted.values')],",
  "    zad_mle = unclass(zad_mle(y))[c('mu', 'phi', 'coefficients', 'loglik', 'iters')],",
  "    irls_cplx = irls_cplx, warned = warned, outlier = outlier,",
  "    outlier_alpha = outlier_alpha)",
  "}"
)

determinism_script <- c(
  "suppressPackageStartupMessages(library(Pelvarin))",
  sprintf("source(%s)", deparse(normalizePath(test_path("helper-sim.R")))),
  determinism_fits_src,
  "saveRDS(determinism_fits(), commandArgs(trailingOnly = TRUE)[1])"
)

# Names of the fits whose elements are not all identical (a plain
# expect_identical() would diff the large matrices at length when they differ).
differing <- function(a, b) {
  nm <- union(names(a), names(b))
  nm[!vapply(nm, function(k) identical(a[[k]], b[[k]]), NA)]
}

run_child <- function(script, threads, timeout = 0) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  env <- c(paste0("OMP_NUM_THREADS=", threads),
           paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(script), shQuote(out)),
                                  env = env, stdout = TRUE, stderr = TRUE,
                                  timeout = timeout))
  if (!file.exists(out)) stop("child R process failed:\n", paste(log, collapse = "\n"))
  readRDS(out)
}

test_that("fits are identical with 1, 2 and 3 threads, from run to run and in-process", {
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(determinism_script, script)

  one <- run_child(script, 1L)
  two <- run_child(script, 2L)
  two_again <- run_child(script, 2L)
  three <- run_child(script, 3L)

  # the fits themselves must have run (not failed the same way everywhere)
  expect_identical(names(one), c("irls", "mle", "zadr.fit", "zad_mle", "irls_cplx",
                                 "warned", "outlier", "outlier_alpha"))
  expect_true(all(is.finite(one$irls$be)) && is.finite(one$irls$loglik))
  expect_identical(one$irls$iters, 4L)
  expect_identical(one$zadr.fit$iters, 4L)
  # the complex index set warns once per pass, and fits as its integer copy
  expect_identical(one$warned, rep("imaginary parts discarded in coercion", 4L))
  expect_identical(one$irls_cplx, one$irls)
  expect_true(all(is.finite(one$outlier$be)) && is.finite(one$outlier$loglik))
  expect_lt(one$outlier_alpha, 1e-8)

  expect_identical(differing(two, one), character(0))
  expect_identical(differing(two_again, two), character(0))
  expect_identical(differing(three, one), character(0))

  # Under valgrind (tools/memcheck.R) this process computes with emulated
  # floating point (no 80-bit long double), so its sums differ in the last bits.
  skip_if(nzchar(Sys.getenv("PELVARIN_MEMCHECK")), "in-process run under valgrind")
  env <- new.env()
  eval(parse(text = determinism_fits_src), envir = env)
  expect_identical(differing(env$determinism_fits(), one), character(0))
})

test_that("fits in forked workers after a threaded fit in the parent complete", {
  skip_on_cran()
  skip_on_os("windows")  # no fork
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(Pelvarin))",
    "set.seed(8)",
    "y <- rzad(20000, c(0.5, 0.3, 0.2), phi = 20,",
    "          patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))",
    "x <- cbind(1, stats::rnorm(20000))",
    "parent <- zadr.fit(y, x)$coefficients",
    "mle <- zad_mle(y)$coefficients",
    "kids <- parallel::mclapply(1:4, function(i)",
    "  list(zadr.fit(y, x)$coefficients, zad_mle(y)$coefficients), mc.cores = 2L)",
    "saveRDS(list(parent = parent, mle = mle, kids = kids),",
    "        commandArgs(trailingOnly = TRUE)[1])"), script)
  # a child that hangs is stopped after two minutes, and then fails here
  res <- run_child(script, 2L, timeout = 120)
  expect_length(res$kids, 4L)
  for (k in res$kids) {
    expect_identical(k[[1]], res$parent)
    expect_identical(k[[2]], res$mle)
  }
})
