# zad_control(), the settings of the fits, and convergence messages that say
# what happened.

# The messages of the warnings raised by `expr` (muffled).
warnings_of <- function(expr) {
  w <- character()
  withCallingHandlers(expr, warning = function(cnd) {
    w <<- c(w, conditionMessage(cnd))
    invokeRestart("muffleWarning")
  })
  w
}

control_fixture <- function() {
  set.seed(21)
  n <- 120
  d <- data.frame(t = stats::runif(n))
  eta <- cbind(0.3 + 0.8 * d$t, -0.4 + 0.5 * d$t)
  mu <- cbind(1, exp(eta)) / (1 + rowSums(exp(eta)))
  d$Y <- rzad(n, mu, phi = 25, patterns = rbind(c(1, 1, 1), c(1, 0, 1)), prob = c(0.85, 0.15))
  d
}

test_that("zad_control() gives its defaults and refuses bad settings by name", {
  expect_identical(zad_control(),
                   list(tol = NULL, maxiters = 100L, trace = FALSE, memory_limit = NULL,
                        zero_work_limit = 1e10, mixed_work_limit = 2e9,
                        mixed_maxiters = 200L, mixed_maxevals = 400L, polish_maxiters = 4L,
                        mode_maxiters = 50L, mode_tol = 1e-9))
  bad <- list(
    list(quote(zad_control(tol = -1)), "'tol' must be a single finite non-negative number"),
    list(quote(zad_control(tol = c(1e-8, 1e-6))), "'tol' must be"),
    list(quote(zad_control(tol = "1e-8")), "'tol' must be"),
    list(quote(zad_control(maxiters = 0)), "'maxiters' must be a single whole number of at least 1"),
    list(quote(zad_control(maxiters = 2.5)), "'maxiters' must be"),
    list(quote(zad_control(trace = NA)), "'trace' must be TRUE or FALSE"),
    list(quote(zad_control(trace = "yes")), "'trace' must be"),
    list(quote(zad_control(memory_limit = -1)), "'memory_limit' must be NULL or a single positive number"),
    list(quote(zad_control(mixed_maxiters = 0)), "'mixed_maxiters' must be a single whole number of at least 1"),
    list(quote(zad_control(mixed_maxevals = 10.5)), "'mixed_maxevals' must be a single whole number"),
    list(quote(zad_control(polish_maxiters = NA)), "'polish_maxiters' must be a single whole number"),
    list(quote(zad_control(mode_maxiters = "5")), "'mode_maxiters' must be a single whole number"),
    list(quote(zad_control(mode_tol = 0)), "'mode_tol' must be a single finite positive number"),
    list(quote(zad_control(mode_tol = Inf)), "'mode_tol' must be a single finite positive number"),
    list(quote(zad_control(epsilon = 1e-8)), "unknown setting 'epsilon'; the settings are tol, maxiters"),
    list(quote(zad_mle(matrix(c(0.2, 0.8, 0.5, 0.5), 2, byrow = TRUE), control = 1e-8)),
         "'control' must be a list of settings, as made by zad_control()"),
    list(quote(zad_mle(matrix(c(0.2, 0.8, 0.5, 0.5), 2, byrow = TRUE), control = list(1e-8))),
         "'control' must be a list of named settings"),
    list(quote(zad_mle(matrix(c(0.2, 0.8, 0.5, 0.5), 2, byrow = TRUE), control = list(reltol = 5))),
         "unknown setting 'reltol'"))
  for (cs in bad) expect_error(eval(cs[[1L]]), cs[[2L]], fixed = TRUE, label = deparse(cs[[1L]]))
})

test_that("the three fits take control =, store it, and let tol and maxiters override it", {
  d <- control_fixture()
  n <- nrow(d)
  fits <- list(
    zad_mle = function(...) zad_mle(d$Y, ...),
    zadr = function(...) zadr(Y ~ t, data = d, ...),
    zadr.fit = function(...) zadr.fit(d$Y, cbind(1, d$t), ...))
  for (nm in names(fits)) {
    f <- fits[[nm]]
    def <- f()
    # the default tolerance scales with n and is written into the stored settings
    expect_identical(def$control, list(tol = 1e-10 * n, maxiters = 100L, trace = FALSE,
                                       memory_limit = NULL, zero_work_limit = 1e10,
                                       mixed_work_limit = 2e9, mixed_maxiters = 200L,
                                       mixed_maxevals = 400L, polish_maxiters = 4L,
                                       mode_maxiters = 50L, mode_tol = 1e-9), label = nm)
    expect_identical(c(def$tol, def$maxiters), c(1e-10 * n, 100))
    # control = and the loose arguments are the same settings
    a <- f(tol = 1e-4)
    b <- f(control = zad_control(tol = 1e-4))
    expect_identical(a$coefficients, b$coefficients, label = nm)
    expect_identical(a$control, b$control, label = nm)
    expect_identical(a$control$tol, 1e-4)
    expect_lt(a$iters, def$iters)
    # the loose argument wins over control; a plain list of settings works
    short <- suppressWarnings(f(maxiters = 2L, control = list(maxiters = 50L, tol = 1e-6)))
    expect_identical(short$iters, 2L, label = nm)
    expect_identical(short$control[c("tol", "maxiters")], list(tol = 1e-6, maxiters = 2L))
    expect_false(short$converged)
  }
  # update() carries the settings through the call
  fit <- zadr(Y ~ t, data = d, control = zad_control(tol = 1e-4))
  expect_identical(update(fit, . ~ 1)$control$tol, 1e-4)
})

test_that("trace reports each iteration and a last line with the log-likelihood of logLik()", {
  d <- control_fixture()
  messages_of <- function(expr) {
    m <- character()
    value <- withCallingHandlers(expr, message = function(cnd) {
      m <<- c(m, conditionMessage(cnd))
      invokeRestart("muffleMessage")
    })
    list(value = value, lines = sub("\n$", "", m))
  }
  fits <- list(
    zad_mle = quote(zad_mle(d$Y, control = zad_control(trace = TRUE))),
    zadr.fit = quote(zadr.fit(d$Y, cbind(1, d$t), control = zad_control(trace = TRUE))),
    zadr = quote(zadr(Y ~ t, data = d, zero = ~ t, control = zad_control(trace = TRUE))),
    zadr = quote(zadr(Y ~ t | t, data = d, zero = NULL, control = zad_control(trace = TRUE))))
  for (i in seq_along(fits)) {
    fun <- names(fits)[i]
    r <- messages_of(eval(fits[[i]]))
    fit <- r$value
    n_it <- length(r$lines) - 1L
    expect_identical(n_it, as.integer(fit$iters), label = fun)
    expect_match(r$lines[seq_len(n_it)],
                 paste0("^", fun, "\\(\\): iteration \\d+: log-likelihood of the positive parts "),
                 label = fun)
    last <- r$lines[n_it + 1L]
    expect_match(last, paste0("^", fun, "\\(\\): converged after ", fit$iters, " iterations?: ",
                              "log-likelihood -?[0-9.]+ \\(as logLik\\(\\) reports it\\)"))
    reported <- as.numeric(sub(".*: log-likelihood (-?[0-9.]+) .*", "\\1", last))
    expect_equal(reported, as.numeric(logLik(fit)), tolerance = 1e-9, label = fun)
    # the parts add up to it
    parts <- as.numeric(regmatches(last, gregexpr("-?[0-9.]+(?= of)", last, perl = TRUE))[[1]])
    expect_equal(sum(parts), reported, tolerance = 1e-9, label = fun)
  }
  # the traced fit is the fit
  expect_equal(suppressMessages(zad_mle(d$Y, control = zad_control(trace = TRUE)))$mu,
               zad_mle(d$Y)$mu, tolerance = 1e-6)
  expect_silent(zad_mle(d$Y))
})

test_that("a single row warns that phi has no maximum, whatever maxiters", {
  y1 <- matrix(c(0.2, 0.3, 0.5), 1L)
  for (maxiters in c(50L, 200L, 10000L)) {
    for (fun in c("zadr.fit", "zad_mle")) {
      w <- NULL
      w <- warnings_of(fit <- if (fun == "zad_mle") zad_mle(y1, maxiters = maxiters)
                              else zadr.fit(y1, matrix(1), maxiters = maxiters))
      label <- paste(fun, maxiters)
      expect_length(w, 1L)
      expect_match(w, paste0("^", fun, "\\(\\): the precision phi is .*the maximum-likelihood ",
                             "estimate of phi may not exist$"), label = label)
      expect_no_match(w, "maxiters", label = label)
      expect_false(fit$converged, label = label)
    }
  }
})

test_that("data the model fits exactly are found from the data, not from the size of phi", {
  # rows that differ, with log-ratios linear in t and zeros in some rows,
  # including rows where the reference component is zero
  n <- 30
  t <- seq(0, 1, length.out = n)
  x <- cbind(1, t)
  eta <- x %*% cbind(c(0.2, 1), c(-0.5, 0.7), c(0.1, -1))
  y <- cbind(1, exp(eta))
  y[1:5, 1] <- 0
  y[6:8, 3] <- 0
  y <- y / rowSums(y)
  w <- warnings_of(fit <- zadr.fit(y, x))
  expect_length(w, 1L)
  expect_match(w, "maximum-likelihood estimate of phi may not exist")
  # 0.1% noise on the same rows: the maximum exists (phi is in the millions)
  set.seed(1)
  yn <- y * exp(matrix(stats::rnorm(n * 4, sd = 1e-3), n))
  yn <- yn / rowSums(yn)
  w <- warnings_of(fit <- zadr.fit(yn, x, maxiters = 500L))
  expect_length(w, 0L)
  expect_true(fit$converged)
  expect_gt(fit$phi, 1e6)
  # with too few iterations for that, the advice is to iterate more (a few,
  # while phi still climbs: near the optimum the stopping test meets the
  # rounding noise of the log-likelihood, which may let it pass by chance)
  w <- warnings_of(zadr.fit(yn, x, maxiters = 5L))
  expect_match(w, "no convergence in 5 iterations.*increase 'maxiters'")
  # without covariates: identical rows, also with a zero in some of them
  same <- matrix(c(0.2, 0.3, 0.5), 6, 3, byrow = TRUE)
  same[1:2, ] <- rep(c(2, 0, 5) / 7, each = 2)
  # (here the runaway precision breaks the compiled arithmetic: the same
  # warning and result as elsewhere)
  w <- warnings_of(fit <- zad_mle(same))
  expect_length(w, 1L)
  expect_match(w, "zad_mle\\(\\): the precision phi is .* estimate of phi may not exist")
  expect_false(fit$converged)
  expect_match(warnings_of(zad_mle(same[-1, ])), "estimate of phi may not exist")
  same[1, ] <- c(0.4, 0.01, 0.59)
  expect_length(warnings_of(zad_mle(same)), 0L)
})

test_that("a tol below the rounding noise of the log-likelihood is blamed, not maxiters", {
  d <- control_fixture()
  fits <- list(zad_mle = function(...) zad_mle(d$Y, ...),
               zadr.fit = function(...) zadr.fit(d$Y, cbind(1, d$t), ...))
  for (nm in names(fits)) {
    conv <- fits[[nm]]()
    # tol = 0 can never be met: the fit runs to maxiters at the maximum
    w <- warnings_of(f0 <- fits[[nm]](tol = 0, maxiters = 60L))
    expect_length(w, 1L)
    expect_match(w, "within its rounding noise .* use a larger 'tol'", label = nm)
    expect_no_match(w, "increase 'maxiters'", label = nm)
    expect_false(f0$converged)
    expect_equal(f0$loglik, conv$loglik, tolerance = 1e-12)
    # a real shortage of iterations is still called one
    w <- warnings_of(fits[[nm]](tol = 0, maxiters = 2L))
    expect_match(w, "increase 'maxiters'", label = nm)
    expect_no_match(w, "rounding noise", label = nm)
  }
})
