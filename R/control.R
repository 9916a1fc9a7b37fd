#' Settings of the fitting functions
#'
#' Collects the options that steer [zad_mle()], [zadr()] and [zadr.fit()]: the
#' stopping rule, the iteration limit, progress messages and the memory the
#' fit may plan for. The fits take the result as `control =` and return the
#' settings they used as `fit$control`, in the manner of
#' [stats::glm.control()].
#'
#' The iteration stops when a pass changes the log-likelihood by less than
#' `tol` in absolute value. The log-likelihood is a sum over rows, so by
#' default (`tol = NULL`) the tolerance is `1e-10 * n` for `n` rows; this keeps
#' the final change of the estimates at a small, constant fraction of their
#' standard errors whatever `n`. A `tol` below the rounding noise of the
#' log-likelihood (a few units of `1e-15 * |loglik|`) cannot be met; a fit that
#' stops for that reason says so.
#'
#' Before fitting, the size of the expected information matrix and of the
#' fit's working matrices is compared with `memory_limit`; a model that
#' would not fit stops with an error naming the sizes.
#'
#' Models whose cost grows faster than the data are counted before any work:
#' a zero-pattern model with covariates whose Newton steps would take more
#' than `zero_work_limit` operations (each forms an information matrix of
#' `((P - 1) r)^2` entries over the rows, `P` patterns and `r` covariate
#' columns) and a fit with group effects whose estimated work exceeds
#' `mixed_work_limit` stop with an error of class `"zad_cost_error"` that
#' names the sizes and what to change. The defaults stand for a minute or two
#' of computing; `Inf` turns a check off.
#'
#' The `tol` and `maxiters` arguments of the fitting functions, when given,
#' override the values in `control`.
#'
#' @section Group effects:
#' A fit with group effects (`(1 | g)` in the formula of [zadr()]) maximises
#' the Laplace approximation of its likelihood in three nested loops, each
#' with its own limits here. The innermost finds every group's mode of its
#' effects by Newton steps, at most `mode_maxiters` of them, until the
#' largest step (in the effects standardised by their covariance) is below
#' `mode_tol` (with several terms, such as crossed factors, the modes of all
#' the terms' groups together, with the sparse factor of their joint
#' Hessian). The outer search is a quasi-Newton one ([stats::nlminb()] with
#' the exact gradient of the Laplace log-likelihood) from the fit without
#' group effects, of at most `mixed_maxiters` iterations and
#' `mixed_maxevals` evaluations of the likelihood. It ends in at most
#' `polish_maxiters` rounds of Newton steps with the Hessian by central
#' differences of the exact gradient, which also gives the covariance of the
#' estimates. A fit that stops at one of these limits warns, naming the
#' limit and the setting to raise. While the fit runs, the work of its
#' evaluations is counted against `mixed_work_limit`; a fit that reaches it
#' stops with an error of class `"zad_cost_error"`. With `trace = TRUE`, each
#' outer iteration reports the Laplace log-likelihood and the norm of its
#' gradient.
#'
#' @section Computation:
#' A [zadr()] model with a common precision and no weights is fitted in
#' compiled code (Fisher scoring for the coefficients, Newton steps for the
#' precision), except for data of very high precision (a first estimate of
#' 1e5 or more), whose log-likelihood is a sum of large terms that cancel:
#' its rounding floor then exceeds the tolerance, and they are fitted in R,
#' which stops where no step increases the log-likelihood. Models with a
#' precision model or case weights are fitted in R by Newton's method on all
#' parameters jointly, with the observed information (cross terms between
#' the mean and the precision parameters included), and Fisher scoring's
#' expected information where the observed one is not positive definite; on
#' the models both can fit, the two give the same estimates. A model whose
#' information matrix (squared number of parameters) would not fit in
#' `memory_limit` stops with an error naming the sizes.
#'
#' @inheritSection zad_mle Convergence
#'
#' @param tol tolerance of the stopping test on the absolute change of the
#'   log-likelihood between passes (a single non-negative number), or `NULL`
#'   (the default) for `1e-10 * n`, `n` being the number of rows of the fit
#'   (for a weighted fit, the sum of the weights).
#' @param maxiters largest number of passes (a whole number, at least 1).
#' @param trace `TRUE` to report, through [message()], the log-likelihood of
#'   the positive parts (given the zero patterns) at every iteration, and at
#'   the end the log-likelihood as [logLik()] reports it, the sum of that part
#'   and the zero-pattern model's. The iterations are then those of the fit
#'   in R, which gives the same estimates as the compiled routines.
#' @param memory_limit the largest number of bytes the information matrix
#'   and the working matrices of a fit may take, or `NULL` (the default) for
#'   the physical memory of the machine where it can be found out (on Linux,
#'   including a container's memory limit, and on macOS), and no limit
#'   otherwise.
#' @param zero_work_limit,mixed_work_limit the largest work (arithmetic
#'   operations, estimated before the fit) of a zero-pattern model's Newton
#'   step and of a fit with group effects; `Inf` for no limit. The work of a
#'   fit with group effects is also counted while it runs, and the fit stops
#'   where it exceeds `mixed_work_limit`.
#' @param mixed_maxiters,mixed_maxevals the largest numbers of iterations and
#'   of evaluations of the Laplace log-likelihood in the outer search of a
#'   fit with group effects (whole numbers, at least 1).
#' @param polish_maxiters the largest number of rounds of Newton steps (each
#'   with a new Hessian) that end a fit with group effects (a whole number,
#'   at least 1).
#' @param mode_maxiters,mode_tol the largest number of Newton steps, and the
#'   tolerance on the largest step, of the search for the groups' modes of
#'   their effects at each evaluation of the Laplace log-likelihood (a whole
#'   number at least 1, and a positive number).
#' @param ... not used; naming any other argument is an error.
#' @return A list with the elements
#' \describe{
#'   \item{tol}{`NULL` or the number;}
#'   \item{maxiters}{an integer;}
#'   \item{trace}{`TRUE` or `FALSE`;}
#'   \item{memory_limit, zero_work_limit, mixed_work_limit}{`NULL` or the
#'     numbers;}
#'   \item{mixed_maxiters, mixed_maxevals, polish_maxiters, mode_maxiters}{integers;}
#'   \item{mode_tol}{the number.}
#' }
#'   In a fit, `fit$control$tol` is the tolerance actually used.
#' @seealso [zad_mle()], [zadr()].
#' @examples
#' str(zad_control())
#' set.seed(1)
#' y <- rzad(100, mu = c(a = 0.5, b = 0.3, c = 0.2), phi = 20)
#' fit <- zad_mle(y, control = zad_control(tol = 1e-12, maxiters = 200))
#' fit$control$tol
#' fit$iters
#' # a fit with group effects that reports each outer iteration
#' set.seed(2)
#' d <- data.frame(x = rnorm(60), g = factor(rep(1:6, 10)))
#' d$Y <- rzad(60, mu = c(a = 0.5, b = 0.3, c = 0.2), phi = 30)
#' mfit <- zadr(Y ~ x + diag(1 | g), data = d,
#'              control = zad_control(trace = TRUE, mixed_maxiters = 50))
#' @export
zad_control <- function(tol = NULL, maxiters = 100L, trace = FALSE,
                        memory_limit = NULL, zero_work_limit = 1e10, mixed_work_limit = 2e9,
                        mixed_maxiters = 200L, mixed_maxevals = 400L, polish_maxiters = 4L,
                        mode_maxiters = 50L, mode_tol = 1e-9, ...) {
  extra <- list(...)
  if (length(extra)) {
    nm <- names(extra)
    nm[is.null(nm) | nm == ""] <- "(unnamed)"
    stop_input(sprintf("zad_control(): unknown setting%s %s; the settings are %s",
                       if (length(extra) > 1L) "s" else "",
                       paste0("'", nm, "'", collapse = ", "),
                       paste(setdiff(names(formals(zad_control)), "..."), collapse = ", ")))
  }
  if (!is.null(tol)) tol <- check_tol(tol)
  maxiters <- check_maxiters(maxiters)
  if (!is.logical(trace) && !is.numeric(trace) || length(trace) != 1L || is.na(trace))
    stop_input("'trace' must be TRUE or FALSE")
  if (!is.null(memory_limit) &&
      (!is.numeric(memory_limit) || length(memory_limit) != 1L || is.na(memory_limit) ||
       memory_limit <= 0))
    stop_input("'memory_limit' must be NULL or a single positive number of bytes")
  for (lim in c("zero_work_limit", "mixed_work_limit")) {
    v <- get(lim)
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || v <= 0)
      stop_input(sprintf("'%s' must be a single positive number (or Inf)", lim))
  }
  counts <- c("mixed_maxiters", "mixed_maxevals", "polish_maxiters", "mode_maxiters")
  for (lim in counts) assign(lim, check_count(get(lim), lim))
  if (!is.numeric(mode_tol) || length(mode_tol) != 1L || !is.finite(mode_tol) || mode_tol <= 0)
    stop_input("'mode_tol' must be a single finite positive number")
  list(tol = tol, maxiters = maxiters, trace = as.logical(trace),
       memory_limit = if (is.null(memory_limit)) NULL else as.double(memory_limit),
       zero_work_limit = as.double(zero_work_limit),
       mixed_work_limit = as.double(mixed_work_limit),
       mixed_maxiters = mixed_maxiters, mixed_maxevals = mixed_maxevals,
       polish_maxiters = polish_maxiters, mode_maxiters = mode_maxiters,
       mode_tol = as.double(mode_tol))
}

# A limit on a number of iterations or evaluations: a whole number of at
# least 1, as an integer.
check_count <- function(v, name) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 1 || v != round(v) ||
      v > .Machine$integer.max - 1)
    stop_input(sprintf("'%s' must be a single whole number of at least 1", name))
  as.integer(v)
}

# The settings of one fit: `control` (a list as made by zad_control(), or a
# plain list of its settings) validated, the fitting function's own `tol` and
# `maxiters` put in (they default to the values in `control`), and the
# tolerance resolved for `n` rows (for a weighted fit, `n` is the sum of the
# weights: the tolerance then scales with the weights as the log-likelihood
# does).
fit_control <- function(control, tol, maxiters, n) {
  if (!is.list(control) || is.object(control))
    stop_input("'control' must be a list of settings, as made by zad_control()")
  if (length(control) && (is.null(names(control)) || any(names(control) == "")))
    stop_input("'control' must be a list of named settings, as made by zad_control()")
  control["tol"] <- list(tol)
  if (!is.null(maxiters)) control$maxiters <- maxiters
  control <- do.call(zad_control, control)
  if (is.null(control$tol)) control$tol <- 1e-10 * n
  control
}
