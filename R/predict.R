#' Predictions from zero-adjusted Dirichlet fits
#'
#' Predicted compositions, means, precisions, zero-pattern probabilities and
#' linear predictors for [zadr()] and [zad_mle()] fits, for the rows of the
#' fit or for new data.
#'
#' The types:
#' \describe{
#'   \item{`"response"`}{the expected composition including the zeros,
#'     \eqn{E[y \mid x, w] = \sum_a P(a \mid w)\, m_a(x)}, where the sum runs
#'     over the zero patterns, \eqn{P(a \mid w)} is the probability of pattern
#'     `a` from the zero-pattern model and \eqn{m_a(x)} is the mean composition
#'     renormalised over the positive components of pattern `a` (0 at its
#'     zeros). Rows sum to one. Under the component zero model
#'     (`zero_type = "component"`) the patterns are not enumerated: for every
#'     row and component one integral,
#'     \eqn{E[1/(c + X)] = \int_0^\infty e^{-tc} E[e^{-tX}]\,dt}{E[1 / (c + X)] = int exp(-t c) E[exp(-t X)] dt}
#'     with \eqn{X} the sum of the other components' means weighted by their
#'     independent presence indicators, gives the same mixture over all
#'     \eqn{2^K} patterns with at least one positive part.}
#'   \item{`"mean"`}{the mean composition `mu` of the Dirichlet part, the one
#'     the positive components are renormalised from.}
#'   \item{`"precision"`}{the precision of every row: `exp(z' gamma)` with a
#'     precision model (`Y ~ x | z`), the common `phi` otherwise.}
#'   \item{`"pattern"`}{the zero-pattern probabilities: a matrix with one
#'     column per pattern observed in the fit (named like `"zero(clay)"`,
#'     `"zero(none)"`; the first column is the reference pattern). Under the
#'     component zero model these are the probabilities of the patterns
#'     observed in the fit, which need not sum to one (other patterns are
#'     possible); the probability of a row's own pattern is the entry of its
#'     pattern's column.}
#'   \item{`"zero"`}{each component's probability of being zero, a matrix
#'     with one column per component: the sum of the probabilities of the
#'     patterns where it is zero under the pattern model, and
#'     \eqn{(\pi_k - P) / (1 - P)}, the logit's \eqn{\pi_k} given at least one
#'     positive part (\eqn{P = \prod_k \pi_k}), under the component model. A
#'     fit that conditions on the patterns gives the observed 0/1 zeros of its
#'     rows.}
#'   \item{`"link"`}{the D - 1 log-ratios `log(mu_k / mu_1)` (for `zad_mle`
#'     fits the same for every row).}
#' }
#'
#' A fit that conditions on the zero patterns (`zadr(..., zero = NULL)`) has
#' no model for them. For the rows of the fit, `"response"` is then the
#' expected composition given the row's observed pattern (the mean
#' renormalised over its positive components) and `"pattern"` the 0/1 matrix
#' of the observed patterns; for `newdata` these two types stop with an error
#' explaining that the fit conditions on the patterns.
#'
#' `fitted()` is `predict(type = "response")` without new data: the expected
#' compositions of the rows, zeros included (the mean compositions `mu` are
#' `predict(type = "mean")` and, for `zadr` fits, `object$fitted.values`).
#' For `zad_mle` fits, which have no covariates, every row has the same
#' prediction; `newdata` then only gives the number of rows. `residuals()` of
#' a `zad_mle` fit work as for `zadr` fits (see [zadr-methods]).
#'
#' @param object a `"zadr"` or `"zad_mle"` fit.
#' @param newdata for `zadr()` fits, a data frame with the covariates of the
#'   parts the type needs: the mean formula for `"mean"` and `"link"`, the
#'   `zero` formula for `"pattern"`, both for `"response"`, the precision
#'   formula for `"precision"`; for fits by `zadr.fit()`, the
#'   model matrix of the mean, or a list with elements `x` (that matrix) and
#'   `zero` (the zero-pattern model matrix), and for `type = "precision"`
#'   with a precision model the precision model matrix; for `zad_mle` fits, any data
#'   frame or matrix (only its number of rows is used). Omitted: the rows of
#'   the fit.
#' @param type the kind of prediction, see Details.
#' @param na.action what to do with rows of `newdata` with missing covariates;
#'   the default keeps them, with `NA` predictions.
#' @param ... not used.
#' @return A matrix with one row per observation (for `"precision"`, a
#'   vector). Rows dropped for missing values by `na.action = na.exclude` in
#'   the fit come back as `NA` rows when `newdata` is omitted.
#' @seealso [zadr-methods], [zad_mle-methods], [simulate.zadr()].
#' @examples
#' set.seed(4)
#' n <- 400
#' d <- data.frame(depth = runif(n, 0, 2))
#' eta <- cbind(0.2 + 0.6 * d$depth, -0.8 + 0.9 * d$depth)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("sand", "silt", "clay")
#' # clay is more often absent at depth
#' noclay <- runif(n) < plogis(-2 + 1.5 * d$depth)
#' d$Y <- rzad(n, mu, phi = 30)
#' d$Y[noclay, "clay"] <- 0
#' d$Y <- d$Y / rowSums(d$Y)
#' fit <- zadr(Y ~ depth, data = d, zero = ~ depth)
#' nd <- data.frame(depth = c(0, 1, 2))
#' predict(fit, nd, type = "pattern")    # chance that clay is absent
#' predict(fit, nd)                      # expected composition, zeros included
#' predict(fit, nd, type = "mean")       # mean of the Dirichlet part
#' predict(fit, nd, type = "zero")       # each component's chance of a zero
#' # one logit per component for its absence: the same questions for wide data
#' cfit <- update(fit, zero_type = "component")
#' predict(cfit, nd, type = "zero")
#' predict(cfit, nd)
#' @name predict.zadr
NULL

#' @rdname predict.zadr
#' @export
predict.zadr <- function(object, newdata,
                         type = c("response", "mean", "link", "precision", "pattern", "zero"),
                         na.action = stats::na.pass, ...) {
  warn_unused("predict", ...)
  type <- match.arg(type)
  if (type == "precision") return(predict_precision(object, newdata, na.action))
  if (type == "zero") {
    if (is.null(object$zero)) {
      if (!missing(newdata) && !is.null(newdata))
        stop_input(paste0("predict(): this fit conditions on the observed zero patterns ",
                          "(zero = NULL), so it has no model for the zeros of new rows; ",
                          "refit with zero = ~ 1 or zero = ~ covariates"))
      out <- (object$y == 0) * 1
      dimnames(out) <- list(rownames(object$x), colnames(object$fitted.values))
      return(stats::napredict(object$na.action, out))
    }
    if (missing(newdata) || is.null(newdata))
      return(stats::napredict(object$na.action, zero_chances(object)))
    return(zero_chances(object, newdata, na.action))
  }
  if (missing(newdata) || is.null(newdata)) {
    out <- switch(type,
                  response = fitted_composition(object),
                  mean = object$fitted.values,
                  link = {
                    eta <- object$x %*% object$coefficients
                    dimnames(eta) <- list(rownames(object$x), colnames(object$coefficients))
                    eta
                  },
                  pattern = if (is.null(object$zero)) observed_patterns(object) else
                    pattern_probabilities(object))
    return(stats::napredict(object$na.action, out))
  }
  if (type %in% c("response", "pattern") && is.null(object$zero))
    stop_input(paste0("predict(): this fit conditions on the observed zero patterns ",
                      "(zero = NULL), so it has no model for the zero patterns of new rows ",
                      "and type = \"", type, "\" is only available for the rows of the fit; ",
                      "use type = \"mean\", or refit with zero = ~ 1 or zero = ~ covariates"))
  # each type needs the variables of its own parts only
  des <- new_designs(object, newdata, na.action,
                     switch(type, pattern = "zero", response = c("mean", "zero"), "mean"))
  if (type %in% c("response", "pattern") && !is.null(attr(des$w, "error")))
    stop_input(attr(des$w, "error"))
  if (type == "pattern") return(pattern_probabilities(object, newdata, na.action))
  eta <- des$x %*% object$coefficients
  dimnames(eta) <- list(rownames(des$x), colnames(object$coefficients))
  if (type == "link") return(eta)
  mu <- mean_map(eta, fit_base(object))
  dimnames(mu) <- list(rownames(des$x), colnames(object$fitted.values))
  if (type == "mean") return(mu)
  expected_with_zeros(object, mu, newdata, na.action,
                      function(i) log_mean_map(eta[i, , drop = FALSE], fit_base(object)))
}

#' @rdname predict.zadr
#' @export
fitted.zadr <- function(object, ...)
  stats::napredict(object$na.action, fitted_composition(object))

# Expected compositions of the rows of a fit: over the modelled patterns, or
# given the observed pattern when the fit conditions on them.
fitted_composition <- function(object) {
  mu <- object$fitted.values
  if (is.null(object$zero)) return(renormalise(mu, object$y > 0))
  expected_with_zeros(object, mu, NULL, stats::na.pass,
                      function(i) log_mean_map(object$x[i, , drop = FALSE] %*%
                                                 object$coefficients, fit_base(object)))
}

# The observed patterns of the rows of a fit as a 0/1 matrix, one column per
# pattern.
observed_patterns <- function(object) {
  zp <- fit_patterns(object)
  out <- matrix(0, length(zp$pattern), nrow(zp$patterns),
                dimnames = list(rownames(object$x), rownames(zp$patterns)))
  out[cbind(seq_along(zp$pattern), zp$pattern)] <- 1
  out
}

# Design matrices of new rows for the parts `parts` of a fit: `x` (mean), `w`
# (zero pattern model; NULL without one) and `z` (precision; NULL for a
# common precision); a part not asked for is NULL. For zadr() fits the
# variables of the parts asked for come from one model frame, so that
# `na.action` drops the same rows for each of them; `newdata` needs only
# those variables.
new_designs <- function(object, newdata, na.action = stats::na.pass,
                        parts = c("mean", "zero", "precision")) {
  zero <- object$zero
  prec <- object$precision
  if (is.null(object$terms)) {
    # zadr.fit(): model matrices
    x <- if (is.list(newdata) && !is.data.frame(newdata)) newdata$x else newdata
    p <- nrow(object$coefficients)
    if (!is.matrix(x) || !is.numeric(x) || ncol(x) != p)
      stop_input(sprintf(paste0("for a fit by zadr.fit(), 'newdata' must be a numeric ",
                                "model matrix with %d columns"), p))
    w <- NULL
    if (!is.null(zero)) {
      w <- if (is.list(newdata) && !is.data.frame(newdata)) newdata$zero else NULL
      r <- ncol(zero$w)
      if (is.null(w) && r == 1L && all(zero$w == zero$w[1L]))
        w <- matrix(zero$w[1L], nrow(x), 1L)
      bad <- is.null(w) || !is.matrix(w) || !is.numeric(w) || ncol(w) != r ||
        nrow(w) != nrow(x)
      # (checked when the pattern model is needed)
      if (bad)
        w <- structure(list(), error = sprintf(paste0(
          "for a fit by zadr.fit() with a zero-pattern model matrix, 'newdata' must be a ",
          "list with elements 'x' (%d columns) and 'zero' (%d columns) with the same number ",
          "of rows"), p, r))
    }
    z <- if (is.list(newdata) && !is.data.frame(newdata)) newdata$z else NULL
    return(list(x = x, w = w, z = z))
  }
  want <- parts
  if (!"zero" %in% want) zero <- NULL
  if (!"precision" %in% want) prec <- NULL
  parts <- list(if ("mean" %in% want) stats::delete.response(object$terms), zero$terms,
                prec$terms)
  parts <- parts[!vapply(parts, is.null, NA)]
  # the variables of all parts, each with the expression that computes it on
  # new data ("predvars": poly(), scale() and the like keep their fitted
  # coefficients)
  vars <- list()
  for (tt in parts) {
    v <- as.list(attr(tt, "variables"))[-1L]
    pv <- attr(tt, "predvars")
    pv <- if (is.null(pv)) v else as.list(pv)[-1L]
    names(pv) <- vapply(v, deparse1, "")
    vars <- c(vars, pv[setdiff(names(pv), names(vars))])
  }
  ff <- stats::terms(stats::reformulate(if (length(vars)) names(vars) else "1",
                                        env = environment(object$terms)))
  fv <- vapply(as.list(attr(ff, "variables"))[-1L], deparse1, "")
  if (all(fv %in% names(vars)))
    attr(ff, "predvars") <- as.call(c(quote(list), unname(vars[fv])))
  xlev <- c(object$xlevels, zero$xlevels, prec$xlevels)
  # only the factors of the parts asked for: a level list for a variable not in
  # the frame makes model.frame() warn that it is not a factor
  xlev <- xlev[!duplicated(names(xlev)) & names(xlev) %in% fv]
  mf <- newdata_frame(ff, newdata, na.action, xlev)
  for (tt in parts) check_newdata_classes(attr(tt, "dataClasses"), mf)
  mm <- function(tt, contrasts) stats::model.matrix(tt, mf, contrasts.arg = contrasts)
  list(x = if ("mean" %in% want) mm(parts[[1L]], object$contrasts),
       w = if (!is.null(zero)) mm(zero$terms, zero$contrasts),
       z = if (!is.null(prec)) mm(prec$terms, prec$contrasts))
}

#' @rdname predict.zadr
#' @export
predict.zad_mle <- function(object, newdata,
                            type = c("response", "mean", "link", "precision", "pattern",
                                     "zero"),
                            ...) {
  warn_unused("predict", ...)
  type <- match.arg(type)
  n <- if (missing(newdata) || is.null(newdata)) mle_rows(object) else NROW(newdata)
  D <- length(object$mu)
  one <- matrix(object$mu, 1L, D, dimnames = list(NULL, names(object$mu)))
  switch(type,
         response = {
           e <- zero_expected(object$zero, one, zero_row_probs(object$zero, object, one))
           dimnames(e) <- dimnames(one)
           e[rep(1L, n), , drop = FALSE]
         },
         zero = zero_chances(object, if (missing(newdata)) NULL else newdata),
         mean = matrix(object$mu, n, D, byrow = TRUE, dimnames = list(NULL, names(object$mu))),
         link = matrix(object$coefficients, n, D - 1L, byrow = TRUE,
                       dimnames = list(NULL, names(object$mu)[-1L])),
         precision = rep(object$phi, n),
         pattern = pattern_probabilities(object, if (missing(newdata)) NULL else newdata))
}

#' @rdname predict.zadr
#' @export
fitted.zad_mle <- function(object, ...) predict(object, type = "response")

# The model matrix of one part of a fit's formula for new data.
new_design <- function(terms, newdata, na.action, xlevels, contrasts, classes = NULL) {
  tt <- stats::delete.response(terms)
  mf <- newdata_frame(tt, newdata, na.action, xlevels)
  if (is.null(classes)) classes <- attr(tt, "dataClasses")
  check_newdata_classes(classes, mf)
  stats::model.matrix(tt, mf, contrasts.arg = contrasts)
}

# The model frame of new rows for the terms `tt`, factors taking the fitted
# levels `xlev`. A level that the fit did not see has no coefficient, and a
# variable that newdata lacks no values: both are refused naming the
# variable (model.frame() would stop with its own message).
newdata_frame <- function(tt, newdata, na.action, xlev) {
  if (is.list(newdata)) for (v in intersect(names(xlev), names(newdata))) {
    x <- newdata[[v]]
    if (!is.factor(x) && !is.character(x)) next
    new <- setdiff(unique(as.character(x[!is.na(x)])), xlev[[v]])
    if (length(new))
      stop_input(sprintf(paste0("predict(): the factor '%s' of 'newdata' has level%s %s that ",
                                "the fit did not see (its levels: %s)"),
                         v, if (length(new) > 1L) "s" else "", paste(new, collapse = ", "),
                         paste(xlev[[v]], collapse = ", ")))
  }
  tryCatch(stats::model.frame(tt, newdata, na.action = na.action, xlev = xlev),
           error = function(e) {
             vars <- all.vars(tt)
             env <- environment(tt)
             if (is.null(env)) env <- globalenv()
             miss <- if (is.list(newdata))
               vars[!vars %in% names(newdata) & !vapply(vars, exists, NA, envir = env)]
             if (!length(miss)) stop(e)
             stop_input(sprintf("predict(): 'newdata' lacks %s of the fit: %s not found",
                                if (length(miss) > 1L) "variables" else "a variable",
                                paste0("'", miss, "'", collapse = ", ")))
           })
}

# The classes of the variables of new rows against those of the fit
# (`classes`, the terms' "dataClasses"), refused with the variable named.
check_newdata_classes <- function(classes, mf) {
  if (is.null(classes)) return(invisible())
  tryCatch(stats::.checkMFClasses(classes, mf), error = function(e)
    stop_input("predict(): in 'newdata', ", conditionMessage(e)))
  invisible()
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
