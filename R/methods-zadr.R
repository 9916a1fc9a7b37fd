#' Methods for zero-adjusted Dirichlet regressions
#'
#' Printing, summaries, predictions, residuals, likelihood-ratio tests and the
#' usual extractors for [zadr()] and [zadr.fit()] fits.
#'
#' `coef()` returns every estimated parameter as one named vector: the
#' coefficient matrix stacked by columns (names `"component:term"`) followed
#' by the precision parameters: `"(phi)"`, the common precision on its
#' natural scale, or the coefficients of the precision model on the log scale,
#' `"(phi)_(Intercept)"`, `"(phi)_z1"`, ... (the names of the beta regression
#' package). `model = "mean"` or `"precision"` returns one part. The
#' coefficient matrix itself is `object$coefficients`. `vcov()` is the inverse
#' of the expected Fisher information of these parameters at the estimates,
#' cross terms between the mean and the precision parameters included (for a
#' weighted fit, the information of the weighted log-likelihood); its `model`
#' argument selects the block of one part. `logLik()` counts every parameter.
#' `confint()` gives Wald intervals.
#'
#' `predict(type = "precision")` gives the row precisions, `exp(z' gamma)`
#' with a precision model and the common `phi` otherwise.
#'
#' `residuals()` (response, Pearson and quantile residuals) is described in
#' [residuals.zadr()]; `summary()` includes a five-number summary of the
#' quantile residuals of each component.
#'
#' `anova()` compares nested fits to the same response (and the same
#' weights) by likelihood-ratio tests, each model against the one before it
#' in the list; a precision model against a common precision, for instance.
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
#' @param newdata a data frame with the covariates of the formula (for fits by
#'   `zadr.fit()`: a model matrix with the columns of `x`). Omitted: the rows
#'   of the fit.
#' @param type for `predict()`: `"response"` for mean compositions (rows
#'   summing to one), `"link"` for the D - 1 log-ratio predictors
#'   `log(mu_k / mu_1)` or `"precision"` for the row precisions (for a fit
#'   by `zadr.fit()` with a precision model, `newdata` is then a precision
#'   model matrix with the columns of `z`).
#' @param model for `coef()` and `vcov()`: `"full"` for all parameters,
#'   `"mean"` or `"precision"` for one part; for `terms()` and
#'   `model.matrix()`: `"mean"` or `"precision"`.
#' @param na.action for `predict()`: what to do with rows of `newdata` with
#'   missing covariates; the default keeps them, with `NA` predictions.
#' @param digits number of significant digits to print.
#' @param parm parameters for the intervals, by name or position (default
#'   all). A column of the model matrix, such as `"depth"`, stands for its
#'   coefficients in every log-ratio; an unknown name or position is an
#'   error.
#' @param level confidence level.
#' @param ... for `anova()`: further `"zadr"` fits; for the summary's print
#'   method: passed on to [stats::printCoefmat()]; otherwise not used.
#' @return `predict()`, `fitted()` and `residuals()`: matrices with one row
#'   per observation; `coef()`: named vector; `vcov()`: matrix; `logLik()`:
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
#' predict(fit, newdata = data.frame(x = c(-1, 0, 1)))
#' predict(fit, newdata = data.frame(x = 0), type = "link")
#' # a precision model, log(phi) linear in x
#' d$Y2 <- rzad(n, mu, phi = exp(3 + 0.5 * d$x),
#'              patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
#' pfit <- zadr(Y2 ~ x | x, data = d)
#' coef(pfit, model = "precision")
#' sqrt(diag(vcov(pfit, model = "precision")))
#' predict(pfit, newdata = data.frame(x = c(-1, 0, 1)), type = "precision")
#' anova(update(fit, . ~ 1), fit)
#' confint(fit)
#' @name zadr-methods
NULL

# Flat names of the coefficient matrix, stacked by columns.
coef_names <- function(be)
  paste0(colnames(be)[col(be)], ":", rownames(be)[row(be)])

# Log-likelihoods, AIC and BIC with two decimals each, so that the numbers of
# one line read alike whatever their size.
fixed2 <- function(v) formatC(v, format = "f", digits = 2L)

# The parameters `parm` of confint() as positions in coef(object). A name may
# be a coefficient name (`"silt:depth"`, `"(phi)"`) or, for a regression, a
# column of the model matrix (`"depth"`), which stands for its coefficients in
# every log-ratio. Unknown names and positions are an error.
expand_parm <- function(object, parm) {
  cf <- names(coef(object))
  if (missing(parm) || is.null(parm)) return(seq_along(cf))
  if (is.numeric(parm)) {
    bad <- parm[is.na(parm) | parm < 1 | parm > length(cf) | parm != round(parm)]
    if (length(bad))
      stop_input(sprintf("'parm': no parameter at position%s %s (there are %d)",
                         if (length(bad) > 1L) "s" else "",
                         paste(bad, collapse = ", "), length(cf)))
    return(as.integer(parm))
  }
  if (!is.character(parm))
    stop_input("'parm' must give parameters by name or position")
  # a coefficient name wins; else a column of the model matrix stands for its
  # coefficients over the log-ratios (`xcol` gives each coefficient's column
  # of the model matrix; coef() stacks the coefficient matrix by columns)
  terms <- character()
  xcol <- rep(NA_integer_, length(cf))
  if (inherits(object, "zadr")) {
    be <- object$coefficients
    terms <- rownames(be)
    xcol[seq_along(be)] <- as.vector(row(be))
  }
  out <- lapply(parm, function(p) {
    k <- match(p, cf)
    if (!is.na(k)) return(k)
    r <- match(p, terms)
    if (!is.na(r)) return(which(xcol == r))
    integer()
  })
  bad <- parm[lengths(out) == 0L]
  if (length(bad))
    stop_input(sprintf(paste0("'parm': unknown parameter%s %s; the parameters are %s%s"),
                       if (length(bad) > 1L) "s" else "",
                       paste0("\"", bad, "\"", collapse = ", "),
                       paste0("\"", cf, "\"", collapse = ", "),
                       if (length(terms)) paste0(", or a term of the model matrix (",
                                                 paste0("\"", terms, "\"", collapse = ", "),
                                                 ") for its coefficients in every log-ratio")
                       else ""))
  unlist(out)
}

#' @rdname zadr-methods
#' @export
print.zadr <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Zero-adjusted Dirichlet regression\n\nCall:\n",
      paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Log-ratio coefficients against '", colnames(x$fitted.values)[fit_base(x)],
      "' (one column per component):\n", sep = "")
  # headers right-aligned over the right-aligned numbers
  print.default(format(x$coefficients, digits = digits), print.gap = 2L,
                quote = FALSE, right = TRUE)
  if (is.null(x$precision)) {
    cat("\nPrecision phi:", format(x$phi, digits = digits), "\n")
  } else {
    cat("\nPrecision model coefficients, log(phi) (log link):\n")
    print.default(format(x$precision$coefficients, digits = digits), print.gap = 2L,
                  quote = FALSE, right = TRUE)
  }
  cat(sprintf("%d observations; log-likelihood %s\n", x$nobs,
              format(x$loglik, digits = digits)))
  if (!isTRUE(x$converged))
    cat(sprintf("Did not converge in %d iterations.\n", x$iters))
  invisible(x)
}

#' @rdname zadr-methods
#' @export
coef.zadr <- function(object, model = c("full", "mean", "precision"), ...) {
  model <- match.arg(model)
  be <- object$coefficients
  mean <- stats::setNames(as.vector(be), coef_names(be))
  prec <- if (is.null(object$precision)) c("(phi)" = object$phi) else
    object$precision$coefficients
  switch(model, full = c(mean, prec), mean = mean, precision = prec)
}

#' @rdname zadr-methods
#' @export
vcov.zadr <- function(object, model = c("full", "mean", "precision"), ...) {
  model <- match.arg(model)
  info <- zadr_pass(object, "info")$info
  v <- invert_information(info, names(coef(object)))
  k <- length(object$coefficients)
  keep <- switch(model, full = seq_len(nrow(v)), mean = seq_len(k),
                 precision = seq.int(k + 1L, nrow(v)))
  v[keep, keep, drop = FALSE]
}

#' @rdname zadr-methods
#' @export
logLik.zadr <- function(object, ...) {
  structure(object$loglik, df = length(coef(object)),
            nobs = object$nobs, class = "logLik")
}

#' @rdname zadr-methods
#' @export
nobs.zadr <- function(object, ...) object$nobs

#' @rdname zadr-methods
#' @export
confint.zadr <- function(object, parm, level = 0.95, ...)
  stats::confint.default(object, expand_parm(object, parm), level, ...)

#' @rdname zadr-methods
#' @export
fitted.zadr <- function(object, ...)
  stats::napredict(object$na.action, object$fitted.values)

#' @rdname zadr-methods
#' @export
predict.zadr <- function(object, newdata, type = c("response", "link", "precision"),
                         na.action = stats::na.pass, ...) {
  type <- match.arg(type)
  if (type == "precision") return(predict_precision(object, newdata, na.action))
  be <- object$coefficients
  if (missing(newdata) || is.null(newdata)) {
    if (type == "response") return(fitted(object))
    X <- object$x
  } else if (is.null(object$terms)) {
    if (!is.matrix(newdata) || !is.numeric(newdata) || ncol(newdata) != nrow(be))
      stop_input(sprintf(paste0("for a fit by zadr.fit(), 'newdata' must be a numeric ",
                                "model matrix with %d columns"), nrow(be)))
    X <- newdata
  } else {
    X <- new_design(object$terms, newdata, na.action, object$xlevels, object$contrasts,
                    attr(attr(object$model, "terms"), "dataClasses"))
  }
  eta <- X %*% be
  dimnames(eta) <- list(rownames(X), colnames(be))
  if (type == "link")
    return(if (missing(newdata) || is.null(newdata))
      stats::napredict(object$na.action, eta) else eta)
  mu <- mean_map(eta, fit_base(object))
  dimnames(mu) <- list(rownames(X), colnames(object$fitted.values))
  mu
}

# The model matrix of one part of a fit's formula for new data.
new_design <- function(terms, newdata, na.action, xlevels, contrasts, classes = NULL) {
  tt <- stats::delete.response(terms)
  mf <- stats::model.frame(tt, newdata, na.action = na.action, xlev = xlevels)
  if (is.null(classes)) classes <- attr(tt, "dataClasses")
  if (!is.null(classes)) stats::.checkMFClasses(classes, mf)
  stats::model.matrix(tt, mf, contrasts.arg = contrasts)
}

# Row precisions of a fit (newdata missing) or for new data: exp(z' gamma)
# with a precision model, the common phi otherwise.
predict_precision <- function(object, newdata, na.action) {
  if (missing(newdata) || is.null(newdata)) {
    phi <- row_precision(object)
    names(phi) <- rownames(object$x)
    return(stats::napredict(object$na.action, phi))
  }
  prec <- object$precision
  if (is.null(prec)) {
    rows <- if (is.null(object$terms)) {
      if (!is.matrix(newdata) || !is.numeric(newdata))
        stop_input("for a fit by zadr.fit(), 'newdata' must be a numeric model matrix")
      nrow(newdata)
    } else {
      nrow(new_design(object$terms, newdata, na.action, object$xlevels, object$contrasts,
                      attr(attr(object$model, "terms"), "dataClasses")))
    }
    return(rep(object$phi, rows))
  }
  gamma <- prec$coefficients
  if (is.null(prec$terms)) {
    if (!is.matrix(newdata) || !is.numeric(newdata) || ncol(newdata) != length(gamma))
      stop_input(sprintf(paste0("for a fit by zadr.fit(), type = \"precision\" needs 'newdata' ",
                                "as a numeric precision model matrix with %d columns"),
                         length(gamma)))
    Z <- newdata
  } else {
    Z <- new_design(prec$terms, newdata, na.action, prec$xlevels, prec$contrasts,
                    attr(attr(object$model, "terms"), "dataClasses"))
  }
  phi <- exp(drop(Z %*% gamma))
  names(phi) <- rownames(Z)
  phi
}

#' @rdname zadr-methods
#' @export
summary.zadr <- function(object, ...) {
  v <- vcov(object)
  se <- sqrt(diag(v))
  est <- coef(object)
  table <- function(i) {
    z <- est[i] / se[i]
    cbind(Estimate = est[i], "Std. Error" = se[i], "z value" = z,
          "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  }
  k <- length(object$coefficients)
  prec <- seq.int(k + 1L, length(est))
  ll <- logLik(object)
  be <- object$coefficients
  structure(list(call = object$call, coefficients = table(seq_len(k)),
                 components = colnames(object$fitted.values),
                 reference = colnames(object$fitted.values)[fit_base(object)],
                 block = rep(colnames(be), each = nrow(be)),
                 terms = rep(rownames(be), ncol(be)),
                 phi = if (is.null(object$precision))
                   c(Estimate = object$phi, "Std. Error" = unname(se[k + 1L])),
                 precision = table(prec),
                 link = fit_link(object), weighted = !is.null(object$weights),
                 loglik = object$loglik, df = attr(ll, "df"),
                 aic = stats::AIC(ll), bic = stats::BIC(ll), nobs = object$nobs,
                 iters = object$iters, converged = object$converged,
                 residuals = quantile_residual_summary(object)),
            class = "summary.zadr")
}

#' @rdname zadr-methods
#' @export
print.summary.zadr <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Zero-adjusted Dirichlet regression\n\nCall:\n",
      paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  print_residual_summary(x$residuals, digits)
  ref <- if (is.null(x$reference)) x$components[1L] else x$reference
  blocks <- unique(x$block)
  submodel <- identical(x$link, "log")
  for (comp in blocks) {
    sel <- x$block == comp
    tab <- x$coefficients[sel, , drop = FALSE]
    rownames(tab) <- x$terms[sel]
    cat(sprintf("\nlog(%s/%s):\n", comp, ref))
    # one significance legend, after the last table
    stats::printCoefmat(tab, digits = digits,
                        signif.legend = !submodel && comp == blocks[length(blocks)], ...)
  }
  if (submodel) {
    cat("\nPrecision model, log(phi) (log link):\n")
    tab <- x$precision
    rownames(tab) <- sub("^\\(phi\\)_", "", rownames(tab))
    stats::printCoefmat(tab, digits = digits, signif.legend = TRUE, ...)
  } else {
    cat(sprintf("\nPrecision phi: %s (std. error %s)\n",
                format(x$phi[1L], digits = digits), format(x$phi[2L], digits = digits)))
  }
  cat(sprintf("\nLog-likelihood: %s on %d df; AIC: %s; BIC: %s\n",
              fixed2(x$loglik), x$df, fixed2(x$aic), fixed2(x$bic)))
  cat(sprintf("%d observations%s; %s after %d iterations\n", x$nobs,
              if (isTRUE(x$weighted)) " (with case weights)" else "",
              if (isTRUE(x$converged)) "converged" else "did NOT converge", x$iters))
  invisible(x)
}

#' @rdname zadr-methods
#' @export
anova.zadr <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    stop_input("anova() needs two or more nested zadr fits of the same response")
  if (!all(vapply(fits, inherits, NA, what = "zadr")))
    stop_input("anova(): every argument must be a zadr fit")
  n <- vapply(fits, nobs, 1)
  if (any(n != n[1L]))
    stop_input("anova(): the fits use different numbers of observations")
  y1 <- unname(fits[[1L]]$y)
  w1 <- fits[[1L]]$weights
  for (f in fits[-1L]) {
    if (!isTRUE(all.equal(y1, unname(f$y), check.attributes = FALSE)))
      stop_input("anova(): the fits are not to the same response")
    if (!identical(is.null(w1), is.null(f$weights)) ||
        !isTRUE(all.equal(w1, f$weights, check.attributes = FALSE)))
      stop_input("anova(): the fits use different case weights")
  }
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
  forms <- vapply(fits, function(f) {
    if (!is.null(f$terms)) deparse1(stats::formula(f)) else deparse1(f$call)
  }, "")
  structure(tab, heading = c("Likelihood-ratio tests of zero-adjusted Dirichlet regressions\n",
                             paste0("Model ", seq_along(fits), ": ", forms, collapse = "\n")),
            class = c("anova", "data.frame"))
}

#' @rdname zadr-methods
#' @param formula. for `update()`: changes to the formula, as in
#'   [stats::update.formula()]; both parts of `Y ~ x | z` can be changed
#'   (`. ~ . | . + z2`), and `. ~ . | z` adds a precision model.
#' @param evaluate for `update()`: `FALSE` returns the new call unevaluated.
#' @export
update.zadr <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  if (is.null(call)) stop_input("this fit has no call to update")
  extras <- match.call(expand.dots = FALSE)$...
  # (step() and drop1() pass the change as text, "~ . - x")
  if (!missing(formula.))
    call$formula <- stats::formula(stats::update(Formula::as.Formula(formula(object)),
                                                 stats::as.formula(formula.)))
  if (length(extras)) {
    existing <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) {
      call <- c(as.list(call), extras[!existing])
      call <- as.call(call)
    }
  }
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname zadr-methods
#' @export
terms.zadr <- function(x, model = c("mean", "precision"), ...) {
  model <- match.arg(model)
  if (is.null(x$terms)) stop_input("this fit was made by zadr.fit() and has no terms")
  if (model == "mean") return(x$terms)
  if (is.null(x$precision))
    stop_input("this fit has a common precision and no precision model")
  x$precision$terms
}

#' @rdname zadr-methods
#' @export
formula.zadr <- function(x, ...) {
  if (!is.null(x$formula)) return(x$formula)
  stats::formula(terms(x))
}

#' @rdname zadr-methods
#' @export
model.frame.zadr <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  stop_input("this fit was made by zadr.fit() and has no model frame")
}

#' @rdname zadr-methods
#' @export
model.matrix.zadr <- function(object, model = c("mean", "precision"), ...) {
  model <- match.arg(model)
  if (model == "mean") return(object$x)
  if (is.null(object$precision))
    stop_input("this fit has a common precision and no precision model matrix")
  object$precision$z
}
