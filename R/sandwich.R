#' Sandwich and cluster-robust covariances
#'
#' Methods for the generics `estfun()` and `bread()` of the \pkg{sandwich}
#' package, registered when it is loaded, so that its covariance estimators
#' (`sandwich()`, `sandwich(fit, adjust = TRUE)`, `vcovCL()`, `vcovOPG()`)
#' work on [zadr()] and [zad_mle()] fits, and with them
#' `lmtest::coeftest(fit, vcov = ...)`, `summary(fit, vcov = ...)` and
#' `confint(fit, vcov = ...)`.
#'
#' Both cover every estimated parameter, in the order of
#' `c(coef(fit), coef(fit, model = "zero"))`: the log-ratio coefficients,
#' the precision parameters (`"(phi)"` on its natural scale, or the
#' coefficients of the precision model on the log scale) and the
#' coefficients of the zero-pattern model. `estfun()` is the matrix of the
#' rows' contributions to the score, one row per row of the fit, each
#' multiplied by its case weight (rows of weight zero contribute zeros);
#' `bread()` is the number of rows times the inverse expected information,
#' block diagonal across the Dirichlet part and the zero-pattern model (the
#' likelihood factorises). The sandwich `bread %*% meat %*% bread / n` is then
#' the usual `V (sum_j w_j^2 s_j s_j') V`, with `V` the model-based
#' covariance.
#'
#' Under the model, the sandwich estimate agrees with `vcov()` in large
#' samples; it stays consistent when the Dirichlet or pattern model is wrong
#' in its variance (the means being right). With `vcovCL()`, rows that share a
#' cluster (a site, a subject) may be correlated, which the model-based
#' standard errors ignore. A formula `cluster = ~ site` is looked up in the
#' fit's data, as for [stats::glm()] fits.
#'
#' @param x a `"zadr"` or `"zad_mle"` fit.
#' @param ... not used.
#' @return `estfun()`: an n x k matrix with the parameter names as column
#'   names; `bread()`: a k x k matrix.
#' @examplesIf requireNamespace("sandwich", quietly = TRUE)
#' set.seed(5)
#' n <- 300
#' d <- data.frame(x = rnorm(n), site = factor(sample(letters[1:15], n, TRUE)))
#' eta <- cbind(0.2 + 0.5 * d$x, -0.4 + 0.3 * d$x)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' d$Y <- rzad(n, mu, phi = 20, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ x, data = d)
#' cbind(model = sqrt(diag(vcov(fit))),
#'       sandwich = sqrt(diag(sandwich::sandwich(fit)))[names(coef(fit))],
#'       cluster = sqrt(diag(sandwich::vcovCL(fit, cluster = ~ site)))[names(coef(fit))])
#' summary(fit, vcov = sandwich::sandwich)
#' confint(fit, vcov = function(f) sandwich::vcovCL(f, cluster = ~ site))
#' @name zad-sandwich
NULL

#' @rdname zad-sandwich
#' @exportS3Method sandwich::estfun
estfun.zadr <- function(x, ...) {
  ef <- fit_pass(x, "estfun")$estfun
  zero <- if (is.null(x$zero)) NULL else zero_estfun(x$zero, x$zero$pattern, x$weights)
  out <- cbind(ef, zero, deparse.level = 0)
  dimnames(out) <- list(rownames(x$x), names(all_coef(x)))
  out
}

#' @rdname zad-sandwich
#' @exportS3Method sandwich::estfun
estfun.zad_mle <- function(x, ...) {
  y <- x$y
  n <- nrow(y)
  ord <- reference_first(ncol(y), fit_base(x))
  blk <- data_block(y[, ord, drop = FALSE], matrix(1, n, 1L), w = x$weights)
  ef <- block_pass(unname(coef(x)), blk, "identity", "estfun")$estfun
  # each row's pattern among those of the zero model (NA for a row of weight
  # zero whose pattern the fit does not hold)
  pattern <- match_patterns(y, x$zero$patterns)
  out <- cbind(ef, zero_estfun(x$zero, pattern, x$weights), deparse.level = 0)
  dimnames(out) <- list(rownames(y), names(all_coef(x)))
  out
}

#' @rdname zad-sandwich
#' @exportS3Method sandwich::bread
bread.zadr <- function(x, ...) all_vcov(x) * nrow(x$y)

#' @rdname zad-sandwich
#' @exportS3Method sandwich::bread
bread.zad_mle <- function(x, ...) all_vcov(x) * nrow(x$y)
