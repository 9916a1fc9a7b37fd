# Fitting helpers shared by zad_mle() and zadr(): the verdict on convergence,
# the test for data without spread (whose likelihood has no maximum in the
# precision), the rounding floor of the log-likelihood, and the handling of
# the native routines' console output and failures.

# Decides convergence from what the native routine returns, and says why a
# fit is not to be trusted. A stop on the stopping test leaves fewer than
# `maxiters` passes; a run that used all of them either met the test on its
# last pass or ran out, and the routine then reports the log-likelihood from
# before its last update. Evaluating the log-likelihood at the returned
# estimates settles both cases: it is the stopping test of the next pass,
# and it gives the log-likelihood that belongs to the estimates.
#
# `estimates` ends with phi. `at_estimates()` returns the log-likelihood at
# the estimates. `no_spread()` tells from the data whether the model fits
# the positive parts of every row exactly (data_without_spread()); the
# likelihood then grows without bound in phi and there is no maximum, so the
# state at `maxiters` (or wherever the stopping test happened to hold) means
# nothing: that is said whatever `maxiters`, and the fit is not converged.
# A run out of passes whose last change of the log-likelihood is within its
# rounding noise was stopped by a `tol` that cannot be met; more passes
# would not help, and the message says so. The noise is taken generously as
# 1e-13 |loglik| (a few hundred units of rounding of a sum of n terms), and
# at least 1e-13 n for a log-likelihood near zero.
settle_convergence <- function(loglik, iters, control, estimates, at_estimates,
                               fun, n, no_spread = function() FALSE) {
  converged <- TRUE
  change <- noise <- NA_real_
  if (iters >= control$maxiters) {
    now <- at_estimates()
    change <- abs(now - loglik)
    converged <- isTRUE(control$tol > change)
    loglik <- now
    noise <- 1e-13 * max(abs(now), n)
  }
  phi <- estimates[length(estimates)]
  if (isTRUE(no_spread())) {
    converged <- FALSE
    warning(sprintf(paste0("%s(): the precision phi is %.3g after %d iterations, an arbitrary value: ",
                           "the model fits the positive parts of every row exactly (the data do not ",
                           "vary around the means), so the likelihood grows without bound in phi and ",
                           "the maximum-likelihood estimate of phi may not exist"),
                    fun, phi, iters), call. = FALSE)
  } else if (!all(is.finite(estimates)) || !is.finite(loglik)) {
    converged <- FALSE
    warning(sprintf("%s(): the fit did not give finite estimates", fun),
            call. = FALSE)
  } else if (!converged && isTRUE(change <= noise)) {
    warning(sprintf(paste0("%s(): no convergence in %d iterations: the last change of the ",
                           "log-likelihood, %.3g, is within its rounding noise (about %.3g), and ",
                           "tol = %.3g is below that, so the stopping test cannot be met and more ",
                           "iterations will not help; use a larger 'tol' (the default scales with ",
                           "the number of rows)"), fun, iters, change, noise, control$tol),
            call. = FALSE)
  } else if (!converged) {
    warning(sprintf(paste0("%s(): no convergence in %d iterations (the last change of ",
                           "the log-likelihood, %.3g, is not below tol = %.3g); ",
                           "increase 'maxiters'"), fun, iters, change, control$tol),
            call. = FALSE)
  }
  list(loglik = loglik, converged = converged)
}

# TRUE when the data leave no spread for the precision: some coefficients
# give every row with several positive components a renormalised mean equal
# to the row itself. Then each row's Dirichlet density at its mean grows
# without bound in phi, and so does the likelihood. Such data are a single
# row, identical rows, or log-ratios that the design fits exactly.
#
# With the reference component positive, a row matches its mean exactly
# when log(y_k / y_1) = x' b_k for each positive k; that is K least-squares
# fits, one per component over the rows where it is positive with the
# reference, all of which must leave no residual (the first fit with a
# residual ends the check; as a fit to some of the rows is tried first, data
# with spread cost a fit to a few dozen rows). Rows where the
# reference is zero must then have log(y_k) - x' b_k equal across their
# positive components. Where the fits do not determine b_k, the answer is
# FALSE (the data may have spread). `x` NULL stands for an intercept only;
# `npos` is the number of positive components of each row, or a function
# that gives it (called only when the first rows show no spread).
#
# A residual on some rows is one on all of them, so data with spread are
# settled on their first rows before any work on all n rows.
data_without_spread <- function(y, x, npos, tol = 1e-7, first = 1000L) {
  # (a design whose least-squares fit overflows cannot settle it either)
  tryCatch({
    if (nrow(y) > first) {
      head <- seq_len(first)
      yh <- y[head, , drop = FALSE]
      xh <- if (!is.null(x)) x[head, , drop = FALSE]
      if (!data_without_spread_in(yh, xh, rowSums(yh > 0), tol, spread_only = TRUE)) return(FALSE)
    }
    if (is.function(npos)) npos <- npos()
    data_without_spread_in(y, x, npos, tol)
  }, error = function(e) FALSE)
}

# With `spread_only`, FALSE when the rows show spread and TRUE otherwise
# (whether or not the fits determine the coefficients).
data_without_spread_in <- function(y, x, npos, tol, spread_only = FALSE) {
  D <- ncol(y)
  multi <- npos > 1
  ref <- y[, 1L] > 0
  A <- which(multi & ref)
  p <- if (is.null(x)) 1L else ncol(x)
  B <- matrix(NA_real_, p, D - 1L)
  # least-squares fit of the log-ratios v on x over `rows`: its residuals and,
  # when x has full rank there, its coefficients
  ls_fit <- function(rows, v) {
    if (is.null(x)) return(list(res = v - mean(v), b = mean(v)))
    q <- qr(x[rows, , drop = FALSE])
    list(res = qr.resid(q, v), b = if (q$rank == p) qr.coef(q, v))
  }
  spread <- function(res, v) !all(is.finite(res)) || max(abs(res)) > tol * max(1, abs(v))
  for (k in seq_len(D)[-1L]) {
    rows <- A[y[A, k] > 0]
    if (!length(rows)) next
    v <- log(y[rows, k]) - log(y[rows, 1L])
    # a residual on some of the rows is one on all of them: try a few first
    few <- seq_len(min(length(rows), 4L * p + 10L))
    if (length(few) < length(rows) && spread(ls_fit(rows[few], v[few])$res, v[few]))
      return(FALSE)
    f <- ls_fit(rows, v)
    if (spread(f$res, v)) return(FALSE)
    if (!is.null(f$b)) B[, k - 1L] <- f$b
  }
  if (spread_only) return(TRUE)
  other <- which(multi & !ref)
  if (!length(other)) return(TRUE)
  xo <- if (is.null(x)) matrix(1, length(other), 1L) else x[other, , drop = FALSE]
  yo <- y[other, -1L, drop = FALSE]
  pos <- yo > 0
  eta <- xo %*% B
  if (anyNA(eta[pos])) return(FALSE)
  dev <- log(yo) - eta
  hi <- dev
  hi[!pos] <- -Inf
  lo <- -dev
  lo[!pos] <- -Inf
  i <- seq_along(other)
  top <- hi[cbind(i, max.col(hi, ties.method = "first"))]
  bottom <- -lo[cbind(i, max.col(lo, ties.method = "first"))]
  all(top - bottom <= tol * pmax(1, abs(top)))
}

# Evaluates a call of a compiled fit with R's message stream diverted to a
# text connection. The linear-algebra library prints its solver warnings on
# R's error console; captured, they reach the user as one R warning
# (warn_console()) instead of console lines that nothing can silence. A sink
# the caller had on the message stream is put back, also when the call fails.
run_native <- function(expr) {
  con <- textConnection(NULL, "w")
  prev <- sink.number(type = "message")
  sink(con, type = "message")
  restored <- FALSE
  restore <- function() {
    if (!restored) {
      restored <<- TRUE
      if (prev == 2L) sink(type = "message") else sink(getConnection(prev), type = "message")
    }
  }
  on.exit({
    restore()
    close(con)
  })
  value <- expr
  restore()
  list(value = value, console = textConnectionValue(con))
}

# A failure of the compiled fit. On data without spread
# (data_without_spread()) the precision runs away until the arithmetic breaks
# down; that is the cause to report. Other failures are passed on as they are.
stop_native <- function(e, fun, no_spread) {
  if (isTRUE(no_spread()))
    stop_input(sprintf(paste0("%s(): the model fits the positive parts of every row exactly (the data ",
                              "do not vary around the means), so the likelihood grows without bound in ",
                              "phi and the maximum-likelihood estimate of phi does not exist; the ",
                              "iteration broke down (%s)"), fun, conditionMessage(e)))
  stop(e)
}

# One R warning for the console lines of a compiled fit, if any.
warn_console <- function(lines, iters, fun) {
  lines <- trimws(lines)
  lines <- lines[nzchar(lines)]
  if (!length(lines)) return(invisible(NULL))
  solver <- grepl("^warning: solve\\(\\)", lines)
  texts <- unique(sub("^warning: ", "", lines))
  if (all(solver)) {
    warning(sprintf(paste0("%s(): the information matrix of the mean coefficients was singular or ",
                           "nearly so in %d of %d iterations, and the solver took approximate steps ",
                           "(\"%s\"): some coefficients are not determined by the data, and their ",
                           "estimates and standard errors cannot be trusted"),
                    fun, sum(solver), iters, texts[1L]), call. = FALSE)
  } else {
    warning(sprintf("%s(): the compiled fit printed: %s", fun,
                    paste(texts, collapse = " | ")), call. = FALSE)
  }
  invisible(NULL)
}

# The rounding floor of the Dirichlet log-likelihood at coefficients `be` and
# precision `phi`: the log-likelihood sums, over the rows, terms
# lgamma(phi), -lgamma(alpha_k) and (alpha_k - 1) log y_k whose size grows
# like phi log(phi) while their sum stays moderate, so its rounding error is
# a few units of 1e-16 times the sum of their absolute values. Taken
# generously: 1e-14 times that sum.
loglik_floor <- function(y, x, be, phi) {
  pos <- y > 0
  m <- renormalise(linear_mean_map(x, be), pos)
  a <- phi * m[pos]
  1e-14 * (nrow(y) * abs(lgamma(phi)) + sum(abs(lgamma(a))) + sum(abs((a - 1) * log(y[pos]))))
}

# Derivatives by central differences, the numerical derivatives of the
# package. central_jacobian(): the Jacobian of a vector function f at theta,
# one column per parameter, with steps h (by default 1e-5 max(1, |theta_j|));
# NULL where f gives NULL (not finite) at a step.
central_jacobian <- function(f, theta, h = 1e-5 * pmax(1, abs(theta))) {
  npar <- length(theta)
  cols <- vector("list", npar)
  for (j in seq_len(npar)) {
    e <- numeric(npar)
    e[j] <- h[j]
    up <- f(theta + e)
    dn <- f(theta - e)
    if (is.null(up) || is.null(dn)) return(NULL)
    cols[[j]] <- (up - dn) / (2 * h[j])
  }
  matrix(unlist(cols), ncol = npar)
}

# The Hessian of a scalar function f at x: central differences of central
# differences with steps h, (f(x + h_i + h_j) - f(x + h_i - h_j)
# - f(x - h_i + h_j) + f(x - h_i - h_j)) / (4 h_i h_j), which on the diagonal
# is (f(x + 2 h_i) - 2 f(x) + f(x - 2 h_i)) / (4 h_i^2).
central_hessian <- function(f, x, h) {
  n <- length(x)
  H <- matrix(0, n, n)
  f0 <- f(x)
  for (i in seq_len(n)) {
    ei <- numeric(n)
    ei[i] <- h[i]
    H[i, i] <- (f(x + 2 * ei) - 2 * f0 + f(x - 2 * ei)) / (4 * h[i]^2)
    if (i < n) for (j in (i + 1L):n) {
      ej <- numeric(n)
      ej[j] <- h[j]
      H[i, j] <- H[j, i] <- (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) +
                               f(x - ei - ej)) / (4 * h[i] * h[j])
    }
  }
  H
}

# Ascent with step halving: the one iterative loop of the fits R computes
# (the R engine and its start, both zero models, profile refits, the polish
# of estimates before a bias adjustment and the bias-reduced estimates).
# From `theta`, each iteration takes the derivatives at the current point,
# `derivs(state, theta, last)` (a list with `score` and `info`; NULL where
# they are not finite), and its step, `direction(d, state, theta, last)` (by
# default Fisher scoring's, spd_solve(d$info, d$score)). It stops when
# `converged(step, theta, dec, state)` holds, by default when the Newton
# decrement dec = |score' step| (twice the gain the step promises) is at
# most `tol(loglik)`; otherwise it halves the step, down to `min_step`, until
# the log-likelihood (`value(theta)$loglik`) does not decrease (increases())
# and the point is `feasible()`. With `final`, the step at the stopping point
# is still taken when it does not lower the log-likelihood (Newton's last
# step squares the error).
#
# A fit that stops on the change of its log-likelihood instead gives
# `settled(loglik, previous)`, tested at the top of each iteration before any
# derivative is taken; where no step along the direction gains, the point
# then stays and the change, zero, stops the next iteration. `trace(it,
# loglik, change)` reports each iteration. An iteration with no objective
# (a fixed number of scoring steps, the root of an adjusted score) has a
# constant `value()$loglik`, so that every step is taken in full.
#
# A direction that may be approximate (an information kept from an earlier
# point) is told, as `last`, the fraction `t` of the last step taken, its
# decrement, the log-likelihood before it and the derivatives it was taken
# with (NULL at first); `retry()`, called where the iteration would stop, may
# ask for the iteration to be made again (with an exact direction). Returns
# `theta`, its `state` (value()), `iters`, the last `decrement`, the
# log-likelihood at the start of the last iteration (`previous`) and the
# `status`: "converged" (the test held), "stuck" (no step along the
# direction gains), "maxit" or "failed" (the log-likelihood, its derivatives
# or the step not finite).
maximise <- function(theta, value, derivs, tol, maxit = 100L, direction = NULL,
                     feasible = NULL, min_step = 1e-10, final = FALSE, state = value(theta),
                     retry = function() FALSE, converged = NULL, settled = NULL,
                     trace = NULL) {
  if (is.null(direction)) direction <- function(d, state, theta, last) spd_solve(d$info, d$score)
  if (is.null(converged)) converged <- function(step, theta, dec, state) dec <= tol(state$loglik)
  out <- function(status, iters, dec = NA_real_)
    list(theta = theta, state = state, iters = iters, decrement = dec, previous = previous,
         status = status)
  dec <- NA_real_
  last <- NULL
  previous <- -Inf
  for (it in seq_len(maxit)) {
    if (!is.null(trace)) trace(it, state$loglik, state$loglik - previous)
    if (!is.null(settled) && settled(state$loglik, previous)) return(out("converged", it, dec))
    if (is.null(settled) && !is.finite(state$loglik)) return(out("failed", it, dec))
    d <- derivs(state, theta, last)
    if (is.null(d)) return(out("failed", it, dec))
    step <- direction(d, state, theta, last)
    if (!all(is.finite(step))) return(out("failed", it, dec))
    dec <- abs(sum(d$score * step))
    if (!is.finite(dec)) return(out("failed", it, dec))
    if (is.null(settled) && converged(step, theta, dec, state)) {
      if (retry()) {
        last <- NULL
        next
      }
      if (final) {
        cand <- value(theta + step)
        if (increases(cand$loglik, state$loglik)) {
          theta <- theta + step
          state <- cand
        }
      }
      return(out("converged", it, dec))
    }
    t <- line_search(theta, step, state$loglik, value, feasible, min_step)
    if (is.null(t)) {
      if (retry()) {
        last <- NULL
        next
      }
      if (is.null(settled)) return(out("stuck", it, dec))
      # stay: the change, zero, stops the next iteration
      previous <- state$loglik
      next
    }
    last <- list(t = t$t, decrement = dec, loglik = state$loglik, d = d)
    previous <- state$loglik
    theta <- theta + t$t * step
    state <- t$state
  }
  out("maxit", maxit, dec)
}

# The step fraction of maximise(): 1, 1/2, 1/4, ... down to `min_step`, the
# first at which the log-likelihood does not decrease and the point is
# feasible, with the state there; NULL where none is.
line_search <- function(theta, step, loglik, value, feasible, min_step) {
  t <- 1
  while (t >= min_step) {
    cand_theta <- theta + t * step
    cand <- value(cand_theta)
    if (increases(cand$loglik, loglik) && (is.null(feasible) || feasible(cand_theta)))
      return(list(t = t, state = cand))
    t <- t / 2
  }
  NULL
}

# A symmetric positive semi-definite matrix A (an information) prepared for
# solving A x = b: its Cholesky factor where A is numerically positive
# definite (with `rcond`, also a factor whose smallest squared diagonal
# entry is above rcond times the largest), else its eigen-decomposition kept
# to the eigenvalues above 1e-12 of the largest, which gives the
# minimum-norm solution in the directions A determines (a singular A:
# parameters the data do not determine; without `fallback`, NULL instead).
# NULL where A is not finite.
spd_factor <- function(A, rcond = 0, fallback = TRUE) {
  if (!all(is.finite(A))) return(NULL)
  R <- tryCatch(chol(A), error = function(e) NULL)
  if (!is.null(R) && (rcond == 0 || min(diag(R))^2 > rcond * max(diag(R))^2))
    return(list(R = R))
  if (!fallback) return(NULL)
  e <- eigen(A, symmetric = TRUE)
  keep <- e$values > max(e$values, 0) * 1e-12
  list(vectors = e$vectors[, keep, drop = FALSE], values = e$values[keep])
}

# The solution of A x = b (b a vector) for a factor f of spd_factor(); NA
# where A or b is not finite, zero where A determines no direction.
spd_solve <- function(A, b, f = spd_factor(A)) {
  if (is.null(f) || !all(is.finite(b))) return(rep(NA_real_, length(b)))
  if (!is.null(f$R)) return(backsolve(f$R, backsolve(f$R, b, transpose = TRUE)))
  if (!length(f$values)) return(numeric(length(b)))
  drop(f$vectors %*% (crossprod(f$vectors, b) / f$values))
}

# The inverse of a symmetric positive-definite A (a covariance from an
# information) through spd_factor(); NULL where A is not finite or is
# singular (an eigenvalue at or below 1e-12 of the largest, or negative),
# so that no variance is reported for a parameter the data do not determine.
spd_inverse <- function(A) {
  f <- spd_factor(A)
  if (is.null(f)) return(NULL)
  if (!is.null(f$R)) return(chol2inv(f$R))
  if (length(f$values) < nrow(A)) return(NULL)
  f$vectors %*% (t(f$vectors) / f$values)
}
