#' Simulate zero-adjusted Dirichlet compositions
#'
#' Draws `n` compositions from the zero-adjusted Dirichlet model: each row
#' first gets a zero pattern, drawn with probabilities `prob` from the rows of
#' `patterns`; its positive components then follow a Dirichlet distribution
#' with parameters `phi * m`, where `m` is the mean `mu` renormalised over
#' those components, and the other components are exactly zero.
#'
#' The Dirichlet draws are normalised gamma variates ([stats::rgamma()]). For
#' shape parameters below one the gamma variate is drawn on the log scale as
#' `Gamma(a + 1) * U^(1/a)`, which has the same distribution but does not
#' underflow to zero, so a positive component of the pattern stays positive
#' (at least the smallest positive double) however small its parameter.
#'
#' @param n number of rows.
#' @param mu mean composition: a vector of D positive proportions, or an
#'   n x D matrix with one mean composition per row (as from
#'   [predict()][zadr-methods]). Values are renormalised to sum to one; names (column
#'   names) name the components.
#' @param phi precision: a single positive number, or one per row (`n` values,
#'   e.g. the row precisions of a fit with a precision model).
#' @param patterns zero patterns, a P x D matrix of 0/1 (or logical) values, 1
#'   marking a positive component; every pattern needs a positive component.
#'   Default: one pattern with every component positive.
#' @param prob probabilities of the patterns (non-negative, renormalised).
#'   Default: equal.
#' @return An n x D matrix of compositions, rows summing to one.
#' @examples
#' set.seed(1)
#' y <- rzad(5, mu = c(a = 0.5, b = 0.3, c = 0.2), phi = 10,
#'           patterns = rbind(c(1, 1, 1), c(1, 0, 1)), prob = c(0.6, 0.4))
#' y
#' rowSums(y)
#' @export
rzad <- function(n, mu, phi, patterns = NULL, prob = NULL) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 || n != round(n) ||
      n > .Machine$integer.max)
    stop_input("'n' must be a single whole number, at least 0")
  n <- as.integer(n)
  if (!is.numeric(mu) || !length(mu) || anyNA(mu) || any(!is.finite(mu)) || any(mu <= 0))
    stop_input("'mu' must hold positive finite proportions")
  if (is.matrix(mu)) {
    if (nrow(mu) != n)
      stop_input(sprintf("'mu' as a matrix must have n = %d rows, not %d", n, nrow(mu)))
    nm <- colnames(mu)
  } else {
    nm <- names(mu)
    mu <- matrix(rep(mu, each = n), n, length(mu))
  }
  D <- ncol(mu)
  if (D < 2L) stop_input("'mu' must have at least two components")
  mu <- mu / rowSums(mu)
  if (!is.numeric(phi) || !(length(phi) == 1L || length(phi) == n) || anyNA(phi) ||
      any(phi <= 0) || !all(is.finite(phi)))
    stop_input(sprintf("'phi' must be a single positive finite number or n = %d of them", n))
  if (is.null(patterns)) patterns <- matrix(1, 1L, D)
  if (is.data.frame(patterns)) patterns <- as.matrix(patterns)
  if (!is.matrix(patterns)) patterns <- matrix(patterns, 1L)
  if (!(is.numeric(patterns) || is.logical(patterns)) || anyNA(patterns) ||
      !all(patterns == 0 | patterns == 1))
    stop_input("'patterns' must be a matrix of 0/1 values (1 = positive component)")
  if (ncol(patterns) != D)
    stop_input(sprintf("'patterns' must have %d columns, one per component of 'mu'", D))
  if (!nrow(patterns) || any(rowSums(patterns == 1) == 0))
    stop_input("every row of 'patterns' needs at least one positive component")
  P <- nrow(patterns)
  if (is.null(prob)) prob <- rep(1 / P, P)
  if (!is.numeric(prob) || length(prob) != P || anyNA(prob) || any(prob < 0) ||
      !is.finite(sum(prob)) || sum(prob) <= 0)
    stop_input(sprintf("'prob' must hold %d non-negative probabilities, one per pattern", P))

  g <- sample.int(P, n, replace = TRUE, prob = prob)
  pos <- patterns[g, , drop = FALSE] == 1
  y <- draw_compositions(mu, pos, phi)
  if (is.null(nm)) nm <- paste0("y", seq_len(D))
  dimnames(y) <- list(NULL, nm)
  y
}
