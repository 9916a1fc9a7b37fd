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
#' error: drop it, or choose another reference. Estimation is by Fisher scoring for
#' the log-ratios and Newton steps for the precision, in compiled code, on the
#' distinct zero patterns of `y`: its cost hardly depends on the number of rows.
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
#' `FALSE`. In both cases the reported log-likelihood belongs to the returned
#' estimates.
#'
#' Data that do not vary around their means (a single row, identical rows)
#' have no maximum of the likelihood: it grows without bound in `phi`. A
#' precision above 1e10 is therefore flagged by a warning.
#'
#' @param y numeric matrix or data frame of compositions: one row per
#'   observation, non-negative proportions that sum to one (within 1e-6),
#'   exact zeros allowed. The column names name the components.
#' @param tol tolerance of the stopping test on the absolute change of the
#'   log-likelihood between passes. The default scales with `n`, the number of
#'   rows of `y`.
#' @param maxiters largest number of passes (at least 1).
#' @param base the reference component of the log-ratios, by name or
#'   position among the columns of `y` (default the first). It changes the
#'   log-ratio coefficients only; `mu`, `phi` and the log-likelihood are the
#'   same for every reference.
#' @return An object of class `"zad_mle"`, a list with
#'   \item{mu}{the estimated mean composition, named by the columns of `y`;}
#'   \item{phi}{the estimated precision;}
#'   \item{coefficients}{the log-ratios `log(mu[k] / mu[b])` of the
#'     components other than the reference, in their order, named like
#'     `"clay/sand"`;}
#'   \item{base}{the position of the reference component among the columns
#'     of `y`;}
#'   \item{loglik}{the log-likelihood at the estimates, including the zero
#'     pattern term `sum(freq * log(freq / n))`;}
#'   \item{iters}{the number of passes;}
#'   \item{converged}{whether the stopping test was met;}
#'   \item{patterns}{the distinct zero patterns in order of first appearance,
#'     a 0/1 matrix (1 = positive) with the component names;}
#'   \item{freq}{the number of rows with each pattern;}
#'   \item{nobs}{the number of rows;}
#'   \item{y}{the response matrix;}
#'   \item{tol, maxiters}{the settings used;}
#'   \item{call}{the matched call.}
#' @seealso [zadr()] for the regression, [rzad()] to simulate,
#'   [zad_mle-methods] for summaries and the other methods.
#' @examples
#' set.seed(1)
#' y <- rzad(300, mu = c(sand = 0.5, silt = 0.3, clay = 0.2), phi = 20,
#'           patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
#' fit <- zad_mle(y)
#' fit
#' summary(fit)
#' confint(fit)
#' @export
zad_mle <- function(y, tol = 1e-10 * max(n, 1), maxiters = 100L, base = 1L) {
  cl <- match.call()
  comp <- as_compositions(y, "y")
  y <- comp$y
  n <- nrow(y)
  tol <- check_tol(tol)
  maxiters <- check_maxiters(maxiters)
  nm <- component_names(y)
  base <- check_base(base, nm)
  check_identifiable(zero_structure(comp$zeros, n, ncol(y)), nm, "y", base)
  comp <- NULL

  # the routine takes the reference as the first column; its means and
  # patterns are put back in the user's column order
  ord <- reference_first(ncol(y), base)
  back <- order(ord)
  fit <- zad_mle_cpp(if (base == 1L) y else y[, ord, drop = FALSE], tol, maxiters)

  mu <- drop(fit$mu)[back]
  names(mu) <- nm
  be <- drop(fit$be)
  names(be) <- paste0(nm[ord[-1L]], "/", nm[base])
  freq <- drop(fit$freq)
  patterns <- fit$patterns[, back, drop = FALSE]
  dimnames(patterns) <- list(NULL, nm)
  loglik <- fit$loglik
  iters <- fit$iters
  conv <- settle_convergence(
    loglik, iters, maxiters, tol, c(mu, fit$phi),
    function() {
      pos <- y > 0
      m <- renormalise(matrix(mu, n, length(mu), byrow = TRUE), pos)
      dirichlet_loglik(m, pos, fit$phi, log(y)) + sum(freq * log(freq / n))
    },
    "zad_mle")

  structure(list(mu = mu, phi = fit$phi, coefficients = be,
                 loglik = conv$loglik, iters = iters, converged = conv$converged,
                 patterns = patterns, freq = as.integer(round(freq)), nobs = n,
                 y = y, tol = tol, maxiters = maxiters, base = base, call = cl),
            class = "zad_mle")
}

# Decides convergence from what the native routine returns. A stop on the
# stopping test leaves fewer than `maxiters` passes; a run that used all of them
# either met the test on its last pass or ran out, and the routine then reports
# the log-likelihood from before its last update. Evaluating the log-likelihood
# at the returned estimates settles both cases: it is the stopping test of the
# next pass, and it gives the log-likelihood that belongs to the estimates.
# `estimates` ends with phi.
settle_convergence <- function(loglik, iters, maxiters, tol, estimates,
                               loglik_at_estimates, fun) {
  converged <- TRUE
  change <- NA_real_
  if (iters >= maxiters) {
    now <- loglik_at_estimates()
    change <- abs(now - loglik)
    converged <- isTRUE(tol > change)
    loglik <- now
  }
  if (!all(is.finite(estimates)) || !is.finite(loglik)) {
    converged <- FALSE
    warning(sprintf("%s(): the fit did not give finite estimates", fun),
            call. = FALSE)
  } else if (!converged) {
    warning(sprintf(paste0("%s(): no convergence in %d iterations (the last change of ",
                           "the log-likelihood, %.3g, is not below tol = %.3g); ",
                           "increase 'maxiters'"), fun, iters, change, tol),
            call. = FALSE)
  }
  # Compositions that do not vary around their means (a single row, identical
  # rows) make the likelihood grow without bound in phi: there is no maximum,
  # and the iteration only stops because the steps in phi become huge.
  phi <- estimates[length(estimates)]
  if (is.finite(phi) && phi > 1e10)
    warning(sprintf(paste0("%s(): the precision phi is %.3g: the data hardly vary around the ",
                           "fitted means, so the maximum-likelihood estimate may not exist"),
                    fun, phi), call. = FALSE)
  list(loglik = loglik, converged = converged)
}
