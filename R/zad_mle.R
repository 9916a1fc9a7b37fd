#' Zero-adjusted Dirichlet fit without covariates
#'
#' Estimates one mean composition and one precision from compositions that may
#' hold exact zeros. The positive components of every row follow a Dirichlet
#' distribution with parameters `phi * m`, where `m` is the mean composition
#' `mu` renormalised over the components that are positive in that row. The
#' zero patterns themselves are modelled by their observed frequencies.
#'
#' The mean is parametrised by the log-ratios `log(mu[k] / mu[b])` of the
#' other components against a reference component `b` (`base`, the first
#' column by default), which must be positive in at least some rows. A
#' component that is never positive together with another component (zero in
#' every row, say) has no information about its mean and is refused with an
#' error: drop it, or choose another reference. A component whose positive
#' parts are all below about 2.8e-103 (the cube root of the smallest normal
#' double) is beyond the arithmetic of the fit and is refused with an error
#' of class `"zad_underflow_error"`: such parts are zeros at any measurable
#' precision (set them to zero and close the rows). Estimation is by Fisher scoring for
#' the log-ratios and Newton steps for the precision, in compiled code, on the
#' distinct zero patterns of `y`: its cost hardly depends on the number of rows.
#'
#' Before fitting, a model whose information matrix would not fit in memory
#' (it has about `D^2` entries for `D` components) stops with an error
#' naming the sizes; see [zad_control()].
#'
#' `weights` are case weights with the same meaning as in [zadr()]: every
#' row's log-likelihood term, score and information are multiplied by its
#' weight (integer weights give the fit of the rows replicated), the pattern
#' frequencies are the sums of the weights of their rows, and rows of weight
#' zero take no part in the fit nor in the checks ([nobs()] counts the rows
#' of positive weight). A weighted fit, like a fit with `trace = TRUE` in
#' [zad_control()], runs by Fisher scoring in R (the same estimates). As for
#' [zadr()], a warning says when nearly every row has a zero pattern of its
#' own (more patterns than half the number of rows): the pattern
#' frequencies then dominate the log-likelihood, and `zadr(y ~ 1, zero =
#' NULL)` fits the same model conditioning on the observed patterns.
#'
#' @section Convergence:
#' The iteration stops when a pass changes the log-likelihood by less than
#' `tol` in absolute value. The log-likelihood is a sum over rows, so the
#' default tolerance grows with the number of rows `n`; this keeps the final
#' change of the estimates at a small, constant fraction of their standard
#' errors whatever `n`. When all `maxiters` passes are used, the
#' log-likelihood is evaluated once more at the returned estimates; the fit
#' counts as converged when this last change is below `tol` too (the stopping
#' test one pass later), and otherwise a warning is given and `converged` is
#' `FALSE`. The warning asks for more iterations, or, when the last change
#' is already within the rounding noise of the log-likelihood (so that `tol`
#' is too small to be met), for a larger `tol`. In all cases the reported
#' log-likelihood belongs to the returned estimates.
#'
#' At very high precision (around `phi = 1e7` and above) the log-likelihood
#' is a sum of terms of the size of `phi log(phi)` that cancel, and its
#' rounding floor can exceed the default `tol`: a compiled run that ends its
#' iterations with a last change within that floor is fitted again in R,
#' which stops where no step increases the log-likelihood (and `zadr()`
#' sends data whose first estimate of `phi` is 1e5 or more to R directly).
#' Both give the same estimates as the compiled fit where it converges.
#'
#' Data that do not vary around means the model can fit (a single row,
#' identical rows, log-ratios that the design fits exactly) have no maximum
#' of the likelihood: it grows without bound in `phi`. This is found out from
#' the data, whatever the number of iterations: a warning says that the
#' maximum-likelihood estimate of `phi` may not exist, and `converged` is
#' `FALSE` (for `zad_mle()`, whatever the number of components: where the
#' compiled iteration breaks down on such data, the fit in R takes over).
#'
#' The compiled fit's linear-algebra library prints a line on the console
#' when it meets a singular system; such lines are captured and turned into
#' a single R warning.
#'
#' @param y numeric matrix or data frame of compositions: one row per
#'   observation, non-negative proportions that sum to one (within 1e-6),
#'   exact zeros allowed. The column names name the components.
#' @param tol tolerance of the stopping test on the absolute change of the
#'   log-likelihood between passes; by default the one in `control`, whose
#'   default scales with `n`, the number of rows of `y`.
#' @param maxiters largest number of passes (at least 1); by default the one
#'   in `control`.
#' @param control a list of settings made by [zad_control()]; `tol` and
#'   `maxiters`, when given, take precedence over its values.
#' @param base the reference component of the log-ratios, by name or
#'   position among the columns of `y` (default the first). It changes the
#'   log-ratio coefficients only; `mu`, `phi` and the log-likelihood are the
#'   same for every reference.
#' @param zero_type the model of the zero patterns: `"pattern"` (default), the
#'   observed frequencies of the patterns, or `"component"`, one probability
#'   of being zero per component with zeros, the components independent given
#'   at least one positive part (see [zadr()], section Zero patterns).
#' @param weights optional case weights: non-negative, finite, one per row
#'   of `y` (see Details).
#' @return An object of class `"zad_mle"`, a list with
#'   \item{mu}{the estimated mean composition, named by the columns of `y`;}
#'   \item{phi}{the estimated precision;}
#'   \item{coefficients}{the log-ratios `log(mu[k] / mu[b])` of the
#'     components other than the reference, in their order, named like
#'     `"clay/sand"`;}
#'   \item{base}{the position of the reference component among the columns
#'     of `y`;}
#'   \item{loglik}{the log-likelihood at the estimates, including the zero
#'     pattern term `sum(freq * log(freq / n))` (with `zero_type =
#'     "component"` the component model's log-likelihood instead);}
#'   \item{iters}{the number of passes;}
#'   \item{converged}{whether the stopping test was met;}
#'   \item{patterns}{the distinct zero patterns in order of first appearance,
#'     a 0/1 matrix (1 = positive) with the component names;}
#'   \item{freq}{the number of rows with each pattern (of positive weight);}
#'   \item{wfreq}{for a weighted fit, the sum of the weights of each
#'     pattern's rows;}
#'   \item{weights}{the case weights, or `NULL`;}
#'   \item{nobs}{the number of rows (of positive weight);}
#'   \item{y}{the response matrix;}
#'   \item{tol, maxiters}{the tolerance and iteration limit used;}
#'   \item{control}{the [zad_control()] settings used, with `tol` resolved
#'     to the number used;}
#'   \item{call}{the matched call;}
#'   \item{zero}{the zero-pattern model, the pattern frequencies in the form
#'     of [zadr()]'s `zero = ~ 1` model (a `"zad_zero"` list, see [zadr()];
#'     its patterns are sorted by decreasing frequency, the reference first,
#'     and `fitted` holds one row of probabilities that stands for every
#'     observation).}
#' @seealso [zad_control()] for the settings, [zadr()] for the regression,
#'   [rzad()] and [simulate.zad_mle()] to simulate, [predict.zad_mle()] for
#'   predictions, [zad_mle-methods] for summaries and the other methods.
#' @examples
#' set.seed(1)
#' y <- rzad(300, mu = c(sand = 0.5, silt = 0.3, clay = 0.2), phi = 20,
#'           patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
#' fit <- zad_mle(y)
#' fit
#' summary(fit)
#' confint(fit)
#' @export
zad_mle <- function(y, tol = control$tol, maxiters = control$maxiters,
                    control = zad_control(), base = 1L, weights = NULL,
                    zero_type = c("pattern", "component")) {
  cl <- match.call()
  zero_type <- match.arg(zero_type)
  comp <- as_compositions(y, "y")
  y <- comp$y
  n <- nrow(y)
  w <- check_weights(weights, n)
  control <- fit_control(control, tol, maxiters, if (is.null(w)) n else sum(w))
  nm <- component_names(y)
  base <- check_base(base, nm)
  check_sizes(ncol(y), 1L, 1L, "zad_mle", "y", control$memory_limit, "zad_mle")
  comp <- NULL
  check_underflow(if (is.null(w)) y else y[w > 0, , drop = FALSE], "y", "zad_mle")
  # (a failure of the fit on positive parts near the floor of the doubles is
  # reported as theirs)
  engine <- function() {
    tryCatch(zad_mle_engine(y, w, control, base, cl),
             error = function(e) stop_if_underflow(e, y, "y", "zad_mle"))
  }
  if ((!is.null(w) && any(w != 1)) || isTRUE(control$trace))
    return(mle_zero_model(engine(), zero_type))
  # Most data show identifiable means within their first rows; otherwise the
  # zero patterns of all rows are checked. They are tabulated at most once,
  # and only when needed (the routine groups the rows by pattern itself).
  zp <- NULL
  patterns_of_y <- function() {
    if (is.null(zp)) zp <<- zero_patterns(y)
    zp
  }
  if (!identifiable_in_first_rows(y)) check_identifiable(patterns_of_y(), nm, "y", base)
  fit <- zad_mle_native(y, w, control, base, cl, patterns_of_y)
  mle_zero_model(if (is.null(fit)) engine() else fit, zero_type)
}

# zad_mle() by the compiled routine, from the checked compositions `y` (and
# unit weights `w`, or NULL); `patterns_of_y()` tabulates their zero
# patterns when asked. NULL where the fit in R is to be made instead: on
# data without spread, where the compiled iteration breaks down, and where
# its iterations missed the stopping test within the log-likelihood's
# rounding floor.
zad_mle_native <- function(y, w, control, base, cl, patterns_of_y) {
  n <- nrow(y)
  nm <- component_names(y)
  # the routine takes the reference as the first column; its means and
  # patterns are put back in the user's column order
  ord <- reference_first(ncol(y), base)
  back <- order(ord)
  yf <- if (base == 1L) y else y[, ord, drop = FALSE]
  no_spread <- function() data_without_spread(yf, NULL, function() row_positives(patterns_of_y()))
  run <- tryCatch(run_native(zad_mle_cpp(yf, control$tol, control$maxiters)),
                  error = function(e) {
                    # on data without spread the precision runs away until the
                    # compiled iteration breaks down; the fit in R, which steps
                    # only while the log-likelihood grows, gives the result
                    # such data give elsewhere (a warning and converged FALSE)
                    if (isTRUE(no_spread())) return(NULL)
                    stop_if_underflow(e, y, "y", "zad_mle")
                  })
  if (is.null(run)) return(NULL)
  fit <- run$value
  if (missed_within_floor(fit, yf, control)) return(NULL)
  mu <- drop(fit$mu)[back]
  names(mu) <- nm
  be <- drop(fit$be)
  names(be) <- paste0(nm[ord[-1L]], "/", nm[base])
  freq <- drop(fit$freq)
  patterns <- fit$patterns[, back, drop = FALSE]
  dimnames(patterns) <- list(NULL, nm)
  warn_console(run$console, fit$iters, "zad_mle")
  conv <- settle_convergence(
    fit$loglik, fit$iters, control, c(mu, fit$phi),
    function() {
      pos <- y > 0
      m <- renormalise(matrix(mu, n, length(mu), byrow = TRUE), pos)
      dirichlet_loglik(m, pos, fit$phi, log(y)) + sum(freq * log(freq / n))
    },
    "zad_mle", n, no_spread)
  structure(list(mu = mu, phi = fit$phi, coefficients = be,
                 loglik = conv$loglik, iters = fit$iters, converged = conv$converged,
                 patterns = patterns, freq = as.integer(round(freq)), nobs = n,
                 y = y, tol = control$tol, maxiters = control$maxiters, control = control,
                 call = cl, zero = zero_model_counts(patterns, freq), base = base,
                 weights = w),
            class = "zad_mle")
}

# Data of very high precision: the log-likelihood's rounding floor can exceed
# the tolerance. TRUE for a run of the native routine (`fit`, on the columns
# `yf` in reference-first order) out of iterations that missed the stopping
# test within that floor: the fit in R, which stops where no step increases
# the log-likelihood, is to be made instead.
missed_within_floor <- function(fit, yf, control) {
  if (fit$iters < control$maxiters) return(FALSE)
  n <- nrow(yf)
  x1 <- matrix(1, n, 1L)
  be1 <- matrix(fit$be, 1L)
  pos <- yf > 0
  change <- abs(dirichlet_loglik(renormalise(linear_mean_map(x1, be1), pos), pos, fit$phi,
                                 log(yf)) + sum(fit$freq * log(fit$freq / n)) - fit$loglik)
  isTRUE(change >= control$tol) && isTRUE(change <= loglik_floor(yf, x1, be1, fit$phi))
}

# zad_mle() by the R engine (an intercept-only regression with a common
# precision): for case weights, for a trace of the iterations, and for data
# without spread on which the compiled iteration breaks down. Rows of weight
# zero take no part; the pattern frequencies are weighted.
zad_mle_engine <- function(y, w, control, base, cl) {
  n <- nrow(y)
  nm <- component_names(y)
  keep <- positive_rows(w)
  yk <- if (is.null(keep)) y else y[keep, , drop = FALSE]
  wk <- if (is.null(keep)) w else w[keep]
  zs <- kept_patterns(zero_patterns(y, keep))
  check_identifiable(zs, nm, "y", base, weighted = !is.null(keep))
  P <- nrow(zs$patterns)
  ord <- reference_first(ncol(y), base)
  yf <- if (base == 1L) yk else yk[, ord, drop = FALSE]
  x1 <- matrix(1, nrow(yk), 1L)
  res <- zadr_engine_fit(yf, x1, NULL, wk, control$tol, control$maxiters, fun = "zad_mle",
                         trace = isTRUE(control$trace))
  mu <- drop(mean_map(matrix(res$be, 1L), base))
  names(mu) <- nm
  be <- drop(res$be)
  names(be) <- paste0(nm[ord[-1L]], "/", nm[base])
  # the fit reports its patterns in order of first appearance
  first <- order(match(seq_len(P), zs$pattern))
  freq <- zs$freq[first]
  wfreq <- if (is.null(wk)) as.double(freq) else as.double(rowsum(wk, zs$pattern)[first, 1L])
  patterns <- zs$patterns[first, , drop = FALSE]
  rownames(patterns) <- NULL
  zero <- zero_model_counts(patterns, wfreq, freq)
  no_spread <- function() data_without_spread(yf, NULL, row_positives(zs))
  conv <- settle_convergence(res$loglik + zero$loglik, res$iters, control, c(mu, res$phi),
                             function() res$loglik_final + zero$loglik, "zad_mle",
                             sum(wfreq), no_spread)
  fit <- structure(list(mu = mu, phi = res$phi, coefficients = be,
                        loglik = conv$loglik, iters = res$iters, converged = conv$converged,
                        patterns = patterns, freq = as.integer(freq),
                        wfreq = if (!is.null(w)) wfreq, nobs = nrow(yk),
                        y = y, tol = control$tol, maxiters = control$maxiters,
                        control = control, call = cl, zero = zero, base = base, weights = w),
                   class = "zad_mle")
  trace_result(fit, "zad_mle")
  fit
}

# The number of rows of a zad_mle() fit: those of its compositions (rows of
# weight zero included, as for zadr() fits), or nobs for a fit that holds none.
mle_rows <- function(object) if (!is.null(object$y)) nrow(object$y) else object$nobs
