#' Residuals of zero-adjusted Dirichlet fits
#'
#' Residuals of [zadr()] and [zad_mle()] fits, one per entry of the response:
#' an n x D matrix with the component names.
#'
#' In row j the positive components `S_j` follow a Dirichlet distribution with
#' parameters `phi_j * m_j`, where `m_j` is the fitted mean composition `mu_j`
#' renormalised over `S_j` and `phi_j` the row's precision. Component k of
#' `S_j` is then marginally Beta distributed with parameters
#' `phi_j * m_jk` and `phi_j * (1 - m_jk)`, with mean `m_jk` and variance
#' `m_jk (1 - m_jk) / (phi_j + 1)`.
#'
#' * `"response"` (or its synonym `"raw"`): `y - E(y)`, the observed
#'   composition minus the expected one. For a fit that conditions on the
#'   zero patterns (a [zadr()] fit without a zero-pattern model) the expected
#'   composition of a row is `m_j`, so the residual is 0 at the zeros. When
#'   the zero patterns are modelled (the pattern frequencies of a [zad_mle()]
#'   fit, or a zero-pattern model of a [zadr()] fit) it is the expected
#'   composition including the zeros, the sum over the patterns `p` of
#'   `P(p) * m^(p)`, with `m^(p)` the mean renormalised over the positive
#'   components of `p`; the residual of a zero is then `-E(y_k)`.
#' * `"pearson"`: the response residual divided by the standard deviation of
#'   `y_k` under the same model. Conditioning on the pattern it is
#'   `sqrt(m_jk (1 - m_jk) / (phi_j + 1))`; with a pattern model it is the
#'   standard deviation of the mixture over the patterns,
#'   `E(y_k^2) - E(y_k)^2` with `E(y_k^2)` the sum over the patterns of
#'   `P(p) * m_k^(p) (1 + phi_j m_k^(p)) / (phi_j + 1)`. An entry whose
#'   variance is 0 (a zero, or the only positive component of its row, when
#'   conditioning on the pattern) gets the residual 0.
#' * `"quantile"`: for every positive entry `qnorm(F(y_jk))`, with `F` the
#'   Beta distribution function above, given the row's zero pattern. Under
#'   the model these are standard normal (independent across rows, dependent
#'   within a row because the parts sum to one), whatever the pattern model.
#'   They are `NA` at the zeros, and also for a component that is the only
#'   positive part of its row: it is 1 by construction and carries no
#'   information about the fit.
#'
#' Rows dropped for missing values by `na.action = na.exclude` come back as
#' `NA` rows.
#'
#' @param object a `"zadr"` or `"zad_mle"` fit.
#' @param type the type of residual: `"response"` (the default, also called
#'   `"raw"`), `"pearson"` or `"quantile"`.
#' @param ... not used.
#' @return An n x D numeric matrix with the component names as column names.
#' @seealso [plot.zadr()] for the diagnostic plots built on the quantile
#'   residuals.
#' @examples
#' set.seed(3)
#' n <- 300
#' d <- data.frame(x = rnorm(n))
#' eta <- cbind(0.2 + 0.5 * d$x, -0.4 + 0.3 * d$x)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' d$Y <- rzad(n, mu, phi = 20, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ x, data = d)
#' rq <- residuals(fit, type = "quantile")
#' head(rq)
#' colMeans(rq, na.rm = TRUE)     # about 0
#' apply(rq, 2, sd, na.rm = TRUE) # about 1
#' head(residuals(fit, type = "pearson"))
#' head(residuals(zad_mle(d$Y), type = "quantile"))
#' @name residuals.zadr
NULL

#' @rdname residuals.zadr
#' @export
residuals.zadr <- function(object, type = c("response", "pearson", "quantile", "raw"),
                           ...) {
  warn_unused("residuals", ...)
  type <- match_residual_type(type)
  stats::naresid(object$na.action, residual_matrix(object, type))
}

#' @rdname residuals.zadr
#' @export
residuals.zad_mle <- function(object, type = c("response", "pearson", "quantile", "raw"),
                              ...) {
  warn_unused("residuals", ...)
  type <- match_residual_type(type)
  residual_matrix(object, type)
}

match_residual_type <- function(type) {
  if (!is.character(type) || !length(type) || anyNA(type))
    stop_input("'type' must be one of \"response\", \"pearson\", \"quantile\", \"raw\"")
  type <- tryCatch(match.arg(type, c("response", "pearson", "quantile", "raw")),
                   error = function(e)
                     stop_input(sprintf(paste0("'type' must be one of \"response\", ",
                                               "\"pearson\", \"quantile\", \"raw\", not \"%s\""),
                                        paste(type, collapse = "\", \""))))
  if (type == "raw") "response" else type
}

# The pieces every residual is built from, for the rows used in the fit:
# y, the positive entries, the mean compositions mu (n x D) and the row
# precisions phi (n-vector).
residual_inputs <- function(object) {
  y <- object$y
  if (is.null(y))
    stop_input("the fit holds no response: refit it to compute residuals")
  n <- nrow(y)
  mu <- if (inherits(object, "zad_mle"))
    matrix(object$mu, n, length(object$mu), byrow = TRUE) else object$fitted.values
  nm <- if (inherits(object, "zad_mle")) names(object$mu) else colnames(mu)
  list(y = y, pos = y > 0, mu = mu, phi = rep_len(object$phi, n),
       names = list(rownames(mu), nm))
}

residual_matrix <- function(object, type) {
  r <- residual_inputs(object)
  res <- switch(type,
    response = r$y - expected_response(object, r),
    pearson = {
      mom <- response_moments(object, r)
      e <- r$y - mom$mean
      ifelse(mom$var > 0, e / sqrt(mom$var), 0)
    },
    quantile = quantile_residuals(r))
  dimnames(res) <- r$names
  res
}

# E(y) for the rows of the fit: the mean renormalised over the row's positive
# components when the fit conditions on the patterns, else the expected
# composition including the zeros (the mixture over the zero model).
expected_response <- function(object, r = residual_inputs(object)) {
  zero <- object$zero
  if (is.null(zero)) return(renormalise(r$mu, r$pos))
  zero_expected(zero, r$mu, zero_row_probs(zero, object))
}

# E(y) and Var(y) for the rows of the fit (`mean`, `var`). Given the row's
# pattern the positive parts are Beta with variance m (1 - m) / (phi + 1);
# over a zero model, Var(y_k) = E(y_k^2) - E(y_k)^2.
response_moments <- function(object, r = residual_inputs(object)) {
  zero <- object$zero
  if (is.null(zero)) {
    m <- renormalise(r$mu, r$pos)
    return(list(mean = m, var = m * (1 - m) / (r$phi + 1)))
  }
  mom <- zero_moments(zero, r$mu, zero_row_probs(zero, object), r$phi)
  list(mean = mom$mean, var = pmax(mom$second - mom$mean^2, 0))
}

# qnorm of the Beta(phi m, phi (1 - m)) distribution function at each
# positive entry; NA at the zeros and where the row has a single positive
# part. The smaller of the two tails is transformed, on the log scale, so
# that entries far in either tail keep their size instead of becoming
# +-Inf. The upper tail P(Y > y) is P(1 - Y < 1 - y), evaluated at the sum of
# the row's other parts: for the largest part of a row, 1 - y would lose the
# digits of a small remainder (or be 0 when y rounds to 1).
quantile_residuals <- function(r) {
  m <- renormalise(r$mu, r$pos)
  ok <- r$pos & m < 1
  n <- nrow(m)
  out <- matrix(NA_real_, n, ncol(m))
  top <- cbind(seq_len(n), max.col(r$y, ties.method = "first"))
  rest <- rowSums(r$y) - r$y
  others <- r$y
  others[top] <- 0
  rest[top] <- rowSums(others)
  a <- (r$phi * m)[ok]
  b <- (r$phi * (1 - m))[ok]
  lo <- stats::pbeta(r$y[ok], a, b, log.p = TRUE)
  hi <- stats::pbeta(rest[ok], b, a, log.p = TRUE)
  out[ok] <- ifelse(lo < hi, stats::qnorm(lo, log.p = TRUE),
                    stats::qnorm(hi, lower.tail = FALSE, log.p = TRUE))
  out
}

# Five-number summary of the quantile residuals of each component (rows) and
# of all of them together, for summary().
quantile_residual_summary <- function(object) {
  rq <- tryCatch(residual_matrix(object, "quantile"), error = function(e) NULL)
  if (is.null(rq)) return(NULL)
  five <- function(v) {
    v <- v[!is.na(v)]
    if (!length(v)) return(rep(NA_real_, 5L))
    stats::quantile(v, names = FALSE)
  }
  tab <- rbind(t(apply(rq, 2L, five)), all = five(rq))
  colnames(tab) <- c("Min", "1Q", "Median", "3Q", "Max")
  tab
}

print_residual_summary <- function(tab, digits) {
  if (is.null(tab)) return(invisible())
  cat("\nQuantile residuals:\n")
  print(tab, digits = digits)
  invisible()
}
