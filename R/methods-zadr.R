#' Methods for zero-adjusted Dirichlet regressions
#'
#' Printing, summaries, likelihood-ratio tests and the usual extractors for
#' [zadr()] and [zadr.fit()] fits; predictions are described in
#' [predict.zadr()], residuals in [residuals.zadr()].
#'
#' `coef()` returns the parameters of the Dirichlet part as one named vector:
#' the coefficient matrix stacked by columns (names `"component:term"`)
#' followed by the precision `"(phi)"`; the coefficient matrix itself is
#' `object$coefficients`. `vcov()` is the inverse of the expected Fisher
#' information of these parameters at the estimates, cross terms between the
#' coefficients and the precision included. With `model = "mean"` or
#' `"precision"` both give that block only; with `model = "zero"` they give
#' the coefficients of the zero-pattern model (named like
#' `"zero(clay):depth"`, stacked by pattern) and their covariance (the two
#' parts are independent: the likelihood factorises). `logLik()` counts
#' p (D - 1) + 1 parameters plus those of the zero-pattern model.
#' `confint()` gives Wald intervals for the parameters of `model`.
#'
#' `residuals()` (response, Pearson and quantile residuals) is described in
#' [residuals.zadr()]; `summary()` includes a five-number summary of the
#' quantile residuals of each component.
#'
#' `anova()` compares nested fits to the same response by likelihood-ratio
#' tests, each model against the one before it in the list. The log-likelihood
#' includes the zero-pattern model, so fits with different mean models, zero
#' models or both can be compared, and `zad_mle()` fits (the model without
#' covariates, `zero = ~ 1`) mix with `zadr()` fits; fits that condition on the
#' patterns (`zero = NULL`) can only be compared with each other.
#'
#' Rows dropped for missing values by `na.action = na.exclude` come back as
#' `NA` rows in `fitted()`, `residuals()` and `predict()` without `newdata`.
#'
#' `update()`, `terms()`, `formula()`, `model.frame()` and `model.matrix()`
#' work as for [stats::glm()]; the ones that need the formula are available
#' for fits made by `zadr()`, not `zadr.fit()`.
#'
#' @param object,x a `"zadr"` fit (or, for `print.summary.zadr()`, its
#'   summary).
#' @param formula a `"zadr"` fit.
#' @param model which parameters: `"full"` (mean and precision), `"mean"`,
#'   `"precision"` or `"zero"` (the zero-pattern model).
#' @param digits number of significant digits to print.
#' @param parm parameters for the intervals, by name or position (default
#'   all).
#' @param level confidence level.
#' @param ... for `anova()`: further `"zadr"` or `"zad_mle"` fits; for the summary's print
#'   method: passed on to [stats::printCoefmat()]; otherwise not used.
#' @return `coef()`: named vector; `vcov()`: matrix; `logLik()`:
#'   a `"logLik"` object; `anova()`: an `"anova"` table; `summary()`: an
#'   object of class `"summary.zadr"`; the print methods return their
#'   argument invisibly.
#' @examples
#' set.seed(3)
#' n <- 300
#' d <- data.frame(x = rnorm(n))
#' eta <- cbind(0.2 + 0.5 * d$x, -0.4 + 0.3 * d$x)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' d$Y <- rzad(n, mu, phi = 20, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ x, data = d)
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' coef(fit, model = "zero")
#' head(residuals(fit, type = "pearson"))
#' anova(update(fit, . ~ 1), fit)
#' confint(fit)
#' @name zadr-methods
NULL

# Flat names of the coefficient matrix, stacked by columns.
coef_names <- function(be)
  paste0(colnames(be)[col(be)], ":", rownames(be)[row(be)])

#' @rdname zadr-methods
#' @export
print.zadr <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Zero-adjusted Dirichlet regression\n\nCall:\n",
      paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Log-ratio coefficients against '", colnames(x$fitted.values)[1L],
      "' (one column per component):\n", sep = "")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L,
                quote = FALSE)
  cat("\nPrecision phi:", format(x$phi, digits = digits), "\n")
  cat(zero_model_line(x), "\n", sep = "")
  cat(sprintf("%d observations; log-likelihood %s\n", x$nobs,
              format(x$loglik, digits = digits)))
  if (!isTRUE(x$converged))
    cat(sprintf("Did not converge in %d iterations.\n", x$iters))
  invisible(x)
}

#' @rdname zadr-methods
#' @export
coef.zadr <- function(object, model = c("full", "mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  if (model == "zero") return(zero_coef(object$zero))
  be <- object$coefficients
  cf <- stats::setNames(c(as.vector(be), object$phi), c(coef_names(be), "(phi)"))
  switch(model, full = cf, mean = cf[seq_along(be)], precision = cf[length(be) + 1L])
}

#' @rdname zadr-methods
#' @export
vcov.zadr <- function(object, model = c("full", "mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  if (model == "zero") return(zero_vcov(object$zero))
  pos <- object$y > 0
  m <- renormalise(object$fitted.values, pos)
  info <- zad_information(m, pos, object$phi, object$x)
  v <- invert_information(info, names(coef(object)))
  keep <- names(coef(object, model = model))
  v[keep, keep, drop = FALSE]
}

#' @rdname zadr-methods
#' @export
logLik.zadr <- function(object, ...) {
  structure(object$loglik,
            df = length(object$coefficients) + 1L + zero_df(object$zero),
            nobs = object$nobs, class = "logLik")
}

#' @rdname zadr-methods
#' @export
nobs.zadr <- function(object, ...) object$nobs

#' @rdname zadr-methods
#' @export
confint.zadr <- function(object, parm, level = 0.95,
                         model = c("full", "mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  wald_intervals(coef(object, model = model), vcov(object, model = model), parm, level)
}

# Wald intervals est -/+ z se, as stats::confint.default() computes them, for
# a chosen block of parameters.
wald_intervals <- function(cf, v, parm, level) {
  pnames <- names(cf)
  if (missing(parm)) parm <- pnames else if (is.numeric(parm)) parm <- pnames[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- array(NA_real_, dim = c(length(parm), 2L), dimnames = list(parm, pct))
  ses <- sqrt(diag(v))[parm]
  ci[] <- cf[parm] + ses %o% stats::qnorm(a)
  ci
}

#' @rdname zadr-methods
#' @export
summary.zadr <- function(object, ...) {
  v <- vcov(object)
  se <- sqrt(diag(v))
  est <- coef(object, model = "full")
  k <- length(est) - 1L
  z <- est[seq_len(k)] / se[seq_len(k)]
  tab <- cbind(Estimate = est[seq_len(k)], "Std. Error" = se[seq_len(k)],
               "z value" = z, "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  ll <- logLik(object)
  be <- object$coefficients
  structure(list(call = object$call, coefficients = tab,
                 components = colnames(object$fitted.values),
                 block = rep(colnames(be), each = nrow(be)),
                 terms = rep(rownames(be), ncol(be)),
                 phi = c(Estimate = object$phi, "Std. Error" = unname(se[k + 1L])),
                 loglik = object$loglik, df = attr(ll, "df"),
                 aic = stats::AIC(ll), bic = stats::BIC(ll), nobs = object$nobs,
                 iters = object$iters, converged = object$converged,
                 zero = zero_summary(object),
                 residuals = quantile_residual_summary(object)),
            class = "summary.zadr")
}

#' @rdname zadr-methods
#' @export
print.summary.zadr <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Zero-adjusted Dirichlet regression\n\nCall:\n",
      paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  print_residual_summary(x$residuals, digits)
  ref <- x$components[1L]
  blocks <- unique(x$block)
  for (comp in blocks) {
    sel <- x$block == comp
    tab <- x$coefficients[sel, , drop = FALSE]
    rownames(tab) <- x$terms[sel]
    cat(sprintf("\nlog(%s/%s):\n", comp, ref))
    # one significance legend, after the last block
    stats::printCoefmat(tab, digits = digits,
                        signif.legend = comp == blocks[length(blocks)], ...)
  }
  cat(sprintf("\nPrecision phi: %s (std. error %s)\n",
              format(x$phi[1L], digits = digits), format(x$phi[2L], digits = digits)))
  print_zero_summary(x$zero, digits, ...)
  cat(sprintf("\nLog-likelihood%s: %s on %d df; AIC: %s; BIC: %s\n",
              if (x$zero$conditional) "" else " (zero-pattern model included)",
              format(x$loglik, digits = digits + 2L), x$df,
              format(x$aic, digits = digits + 2L), format(x$bic, digits = digits + 2L)))
  cat(sprintf("%d observations; %s after %d iterations\n", x$nobs,
              if (isTRUE(x$converged)) "converged" else "did NOT converge", x$iters))
  invisible(x)
}

#' @rdname zadr-methods
#' @export
anova.zadr <- function(object, ...) zad_anova(c(list(object), list(...)))

# Likelihood-ratio tests of nested fits, "zadr" and "zad_mle" alike, each
# model against the one before it in the list. The log-likelihoods compared
# must be of the same data: the same compositions, and either all fits model
# the zero patterns or all condition on them.
zad_anova <- function(fits) {
  if (length(fits) < 2L)
    stop_input("anova() needs two or more nested zadr or zad_mle fits of the same response")
  if (!all(vapply(fits, inherits, NA, what = c("zadr", "zad_mle"))))
    stop_input("anova(): every argument must be a zadr or zad_mle fit")
  n <- vapply(fits, nobs, 1)
  if (any(n != n[1L]))
    stop_input("anova(): the fits use different numbers of observations")
  y1 <- unname(fits[[1L]]$y)
  for (f in fits[-1L])
    if (is.null(f$y) || !isTRUE(all.equal(y1, unname(f$y), check.attributes = FALSE)))
      stop_input("anova(): the fits are not to the same response")
  cond <- vapply(fits, function(f) is.null(f$zero), NA)
  if (any(cond) && !all(cond))
    stop_input(sprintf(paste0("anova(): fit%s %s condition%s on the zero patterns (zero = NULL) ",
                              "while the others model them, so their log-likelihoods are not ",
                              "comparable; refit with the same 'zero' choice"),
                       if (sum(cond) > 1L) "s" else "", paste(which(cond), collapse = ", "),
                       if (sum(cond) > 1L) "" else "s"))
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), 1)
  df <- vapply(fits, function(f) attr(logLik(f), "df"), 1)
  ddf <- c(NA, diff(df))
  stat <- c(NA, 2 * (ll[-1L] - ll[-length(ll)]) * sign(diff(df)))
  if (any(stat < 0 | ddf == 0, na.rm = TRUE))
    warning(paste0("anova(): a larger model has the lower log-likelihood or two models ",
                   "have the same number of parameters: the fits are not nested ",
                   "(or one did not converge)"), call. = FALSE)
  pval <- ifelse(!is.na(stat) & stat >= 0 & ddf != 0,
                 stats::pchisq(pmax(stat, 0), abs(ddf), lower.tail = FALSE), NA)
  tab <- data.frame("#Df" = df, LogLik = ll, Df = ddf, Chisq = stat,
                    "Pr(>Chisq)" = pval, check.names = FALSE)
  rownames(tab) <- seq_along(fits)
  forms <- vapply(fits, model_label, "")
  structure(tab, heading = c("Likelihood-ratio tests of zero-adjusted Dirichlet regressions\n",
                             paste0("Model ", seq_along(fits), ": ", forms, collapse = "\n")),
            class = c("anova", "data.frame"))
}

# One-line description of a fit for anova headings: its formula and the zero
# model ("zero = NULL" when it conditions on the patterns).
model_label <- function(f) {
  if (inherits(f, "zad_mle")) return(paste0(deparse1(f$call), " (no covariates, zero = ~1)"))
  main <- if (!is.null(f$terms)) deparse1(stats::formula(f$terms)) else deparse1(f$call)
  zero <- if (is.null(f$zero)) "NULL" else if (!is.null(f$zero$formula))
    deparse1(f$zero$formula) else
    paste0("~ ", paste(colnames(f$zero$w), collapse = " + "))
  paste0(main, ", zero = ", zero)
}

# One line of print() on the zero model of a fit.
zero_model_line <- function(x) {
  if (is.null(x$zero))
    return("Zero patterns: taken as given (zero = NULL)")
  z <- x$zero
  P <- nrow(z$patterns)
  sprintf("Zero-pattern model %s: %d pattern%s, log-likelihood %s on %d df",
          if (is.null(z$formula)) "(from a model matrix)" else deparse1(z$formula),
          P, if (P > 1L) "s" else "", format(z$loglik, digits = 6L), z$df)
}

#' @rdname zadr-methods
#' @param formula. for `update()`: changes to the formula, as in
#'   [stats::update.formula()].
#' @param evaluate for `update()`: evaluate the new call (default) or return
#'   it.
#' @export
update.zadr <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  if (is.null(call)) stop_input("update(): the fit holds no call")
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.))
    call$formula <- stats::update.formula(stats::formula(object), formula.)
  # call[a] <- list(NULL) keeps an argument set to NULL (zero = NULL means
  # "condition on the patterns", not the default), where call[[a]] <- NULL
  # would drop it
  for (a in names(extras)) call[a] <- list(extras[[a]])
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname zadr-methods
#' @export
terms.zadr <- function(x, ...) {
  if (is.null(x$terms)) stop_input("this fit was made by zadr.fit() and has no terms")
  x$terms
}

#' @rdname zadr-methods
#' @export
formula.zadr <- function(x, ...) stats::formula(terms(x))

#' @rdname zadr-methods
#' @export
model.frame.zadr <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  stop_input("this fit was made by zadr.fit() and has no model frame")
}

#' @rdname zadr-methods
#' @export
model.matrix.zadr <- function(object, ...) object$x
