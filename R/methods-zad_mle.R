#' Methods for zero-adjusted Dirichlet fits without covariates
#'
#' Printing, summaries and the usual extractors for [zad_mle()] fits.
#'
#' The estimated parameters are the log-ratios `log(mu[k] / mu[1])` and the
#' precision `phi`; `coef()` returns them in this order, with the precision
#' named `"(phi)"`, and `vcov()` is the inverse of their expected Fisher
#' information at the estimates (cross terms included). The zero-pattern
#' probabilities are estimated by the observed frequencies: they enter the
#' log-likelihood and its degrees of freedom (`logLik()` counts the P - 1 free
#' pattern probabilities). As log-ratios against the most frequent pattern
#' they are `coef(fit, model = "zero")`, with covariance
#' `vcov(fit, model = "zero")`; `model = "mean"` and `"precision"` select the
#' other blocks. `confint()` gives Wald, profile-likelihood
#' (`method = "profile"`), bias-adjusted profile (`method = "profile_br"`) or
#' parametric bootstrap (`method = "boot"`)
#' intervals for the parameters of `model`, as for [zadr()] fits (see
#' [zadr-methods] and [profile.zadr()]).
#'
#' `anova()` compares the fit with nested [zadr()] fits of the same data by
#' likelihood-ratio tests (see [zadr-methods]). `residuals()` is described
#' in [residuals.zadr()], `fitted()` and `predict()` in [predict.zadr()].
#'
#' @param object,x a `"zad_mle"` fit (or, for `print.summary.zad_mle()`, its
#'   summary).
#' @param digits number of significant digits to print.
#' @param all for the summary's print: `TRUE` prints every table in full.
#'   By default, with more than eight log-ratio components the coefficients
#'   are printed as one table of their first 30 rows, the residuals of all
#'   components together, and the zero patterns and zero-model coefficients
#'   are cut to their first rows, each with a count of the rest.
#' @param parm parameters for the intervals, by name or position (default
#'   all); an unknown name or position is an error.
#' @param level confidence level.
#' @param method for `confint()`: `"wald"`, `"profile"`, `"profile_br"` or
#'   `"boot"`.
#' @param vcov for `summary()` and `confint()`: `NULL` (the default) for the
#'   model-based covariance `vcov(object)`, or another covariance matrix of
#'   the parameters, or a function computing one from the fit, such as
#'   `sandwich::sandwich` or `function(f) sandwich::vcovCL(f, cluster = ~ site)`
#'   (see [zad-sandwich]). A matrix may cover the parameters of `coef()` or
#'   those of every part, the zero-pattern model's included; unnamed, its rows
#'   are taken in that order.
#' @param model which parameters: `"full"` (mean and precision), `"mean"`,
#'   `"precision"` or `"zero"` (the pattern frequencies as log-ratios).
#' @param ... for `anova()`: further fits; passed on to [stats::printCoefmat()] by the summary's print
#'   method; for `confint()` with `method = "boot"`, the bootstrap settings
#'   described in [zadr-methods]; otherwise not used.
#' @return `coef()`: named vector; `vcov()`: matrix; `logLik()`: a
#'   `"logLik"` object; `nobs()`: the number of rows; `confint()`: a matrix of
#'   lower and upper limits; `summary()`: an object of class
#'   `"summary.zad_mle"`; the print methods return their argument invisibly.
#' @examples
#' set.seed(1)
#' y <- rzad(200, mu = c(a = 0.6, b = 0.3, c = 0.1), phi = 10,
#'           patterns = rbind(c(1, 1, 1), c(1, 0, 1)), prob = c(0.9, 0.1))
#' fit <- zad_mle(y)
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' logLik(fit)
#' AIC(fit)
#' confint(fit, level = 0.9)
#' coef(fit, model = "zero")
#' @name zad_mle-methods
NULL

#' @rdname zad_mle-methods
#' @export
print.zad_mle <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header("Zero-adjusted Dirichlet fit without covariates", x$call)
  cat("Mean composition:\n")
  print.default(x$mu, digits = digits, print.gap = 2L)
  cat("\nPrecision phi:", format(x$phi, digits = digits), "\n")
  cat(sprintf("%d observations, %d zero pattern%s; log-likelihood %s\n",
              x$nobs, nrow(x$patterns), if (nrow(x$patterns) > 1L) "s" else "",
              format(x$loglik, digits = digits)))
  if (!isTRUE(x$converged))
    cat(sprintf("Did not converge in %d iterations.\n", x$iters))
  invisible(x)
}

#' @rdname zad_mle-methods
#' @export
coef.zad_mle <- function(object, model = c("full", "mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  switch(model,
         full = c(object$coefficients, "(phi)" = object$phi),
         mean = object$coefficients,
         precision = c("(phi)" = object$phi),
         zero = zero_coef(object$zero))
}

#' @rdname zad_mle-methods
#' @export
vcov.zad_mle <- function(object, model = c("full", "mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  if (model == "zero") return(zero_vcov(object$zero))
  pos <- object$patterns > 0
  P <- nrow(pos)
  m <- renormalise(matrix(object$mu, P, length(object$mu), byrow = TRUE), pos)
  # (the information takes the columns with the reference first)
  ord <- reference_first(ncol(m), fit_base(object))
  # (a weighted fit: the patterns weighted by the weights of their rows)
  info <- zad_information(m[, ord, drop = FALSE], pos[, ord, drop = FALSE], object$phi,
                          matrix(1, P, 1L),
                          if (is.null(object$wfreq)) object$freq else object$wfreq)
  v <- invert_information(info, names(coef(object)))
  keep <- names(coef(object, model = model))
  v[keep, keep, drop = FALSE]
}

#' @rdname zad_mle-methods
#' @export
logLik.zad_mle <- function(object, ...) {
  structure(object$loglik,
            df = length(object$coefficients) + 1L + zero_df(object$zero),
            nobs = object$nobs, class = "logLik")
}

#' @rdname zad_mle-methods
#' @export
nobs.zad_mle <- function(object, ...) object$nobs

#' @rdname zad_mle-methods
#' @export
confint.zad_mle <- function(object, parm, level = 0.95,
                            model = c("full", "mean", "precision", "zero"), vcov = NULL,
                            method = c("wald", "profile", "profile_br", "boot"), ...) {
  confint_fit(object, parm, level, match.arg(model), vcov, interval_method(method), ...)
}

#' @rdname zad_mle-methods
#' @export
anova.zad_mle <- function(object, ...) zad_anova(c(list(object), list(...)))

#' @rdname zad_mle-methods
#' @export
summary.zad_mle <- function(object, vcov = NULL, ...) {
  if (is.function(vcov)) vcov <- vcov(object)
  v <- chosen_vcov(object, vcov, "full", "summary")
  se <- sqrt(diag(v))
  K <- length(object$coefficients)
  est <- object$coefficients
  z <- est / se[seq_len(K)]
  tab <- cbind(Estimate = est, "Std. Error" = se[seq_len(K)], "z value" = z,
               "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  ll <- logLik(object)
  structure(list(call = object$call, coefficients = tab, mu = object$mu,
                 reference = names(object$mu)[fit_base(object)],
                 phi = c(Estimate = object$phi, "Std. Error" = unname(se[K + 1L])),
                 loglik = object$loglik, df = attr(ll, "df"),
                 aic = stats::AIC(ll), bic = stats::BIC(ll),
                 patterns = cbind(object$patterns, freq = object$freq),
                 nobs = object$nobs, iters = object$iters,
                 converged = object$converged,
                 zero = zero_summary(object, if (!is.null(vcov))
                   chosen_vcov(object, vcov, "zero", "summary", optional = TRUE)),
                 vcov_given = !is.null(vcov),
                 residuals = quantile_residual_summary(object)),
            class = "summary.zad_mle")
}

#' @rdname zad_mle-methods
#' @export
print.summary.zad_mle <- function(x, digits = max(3L, getOption("digits") - 3L), all = FALSE,
                                  ...) {
  print_header("Zero-adjusted Dirichlet fit without covariates", x$call)
  cat("Mean composition:\n")
  print.default(x$mu, digits = digits, print.gap = 2L)
  print_residual_summary(x$residuals, digits)
  if (isTRUE(x$vcov_given)) cat("\nStandard errors from the covariance matrix given as 'vcov'.\n")
  ref <- if (is.null(x$reference)) names(x$mu)[1L] else x$reference
  cat("\nLog-ratio coefficients against '", ref, "':\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  cat(sprintf("\nPrecision phi: %s (std. error %s)\n",
              format(x$phi[1L], digits = digits), format(x$phi[2L], digits = digits)))
  print_zero_summary(x$zero, digits, all = all, ...)
  cat(loglik_line(x$loglik, x$df, x$aic, x$bic, after = " (pattern term included)"))
  cat(sprintf("%d observations; %s after %d iterations\n", x$nobs,
              if (isTRUE(x$converged)) "converged" else "did NOT converge", x$iters))
  invisible(x)
}
