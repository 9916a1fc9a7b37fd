#' Tests of model terms over all log-ratios
#'
#' Tests of whole terms of a [zadr()] regression. A term of the mean model
#' (a covariate, a factor, an interaction) has one coefficient per column of
#' the model matrix it generates in every one of the D - 1 log-ratios, so its
#' test is a joint test of all of them, on (columns of the term) x (D - 1)
#' degrees of freedom. The tests do not depend on the reference component
#' chosen by `base`.
#'
#' `drop1()` drops each term in turn (by default those that can be dropped
#' without breaking the marginality of the model, see [stats::drop.scope()])
#' and gives the AIC of every smaller model with a likelihood-ratio test
#' (`test = "LRT"`, the default: twice the log-likelihood difference against
#' the fit refitted without the term's model-matrix columns) or a Wald test
#' (`test = "Wald"`: `b' V^{-1} b` of the term's coefficients `b` with their
#' covariance `V` from [vcov()]). `extractAIC()` makes [stats::step()] work;
#' `step()` refits through [update()], so the data must be available as in
#' the original call.
#'
#' `Anova.zadr()` is the method for the generic `Anova()` of the car package
#' (registered when car is loaded). Type II tests each term after all terms
#' that do not contain it; type III tests each term after all the others.
#' Likelihood-ratio tests (`test.statistic = "LR"`, the default) compare
#' refitted models; Wald tests use the covariance of the full fit, for type
#' II with the term's hypothesis made orthogonal, in the metric of the
#' covariance, to the coefficients of the terms that contain it (as car does
#' for other models). The intercept is not tested.
#'
#' Fits made by [zadr.fit()] have no formula: their terms are the columns of
#' the model matrix other than an intercept named `"(Intercept)"`, none of
#' them marginal to another.
#'
#' @param object,mod,fit a `"zadr"` fit.
#' @param scope the terms to drop: a character vector of term labels or a
#'   formula whose terms are used (default: every term that can be dropped
#'   without breaking marginality).
#' @param test `"LRT"` (likelihood ratio, the default; `"Chisq"` is taken as
#'   the same), `"Wald"`, or `"none"` for the AIC only.
#' @param k the penalty per parameter of the AIC (2; `log(nobs(fit))` gives
#'   the BIC).
#' @param scale not used (there is no dispersion to fix); present because
#'   [stats::step()] passes it.
#' @param trace if above 1, a line per refitted model (as for [stats::drop1()]).
#' @param type `"II"` or `"III"` (or `2`, `3`).
#' @param test.statistic `"LR"` or `"Wald"`.
#' @param ... not used.
#' @return `drop1()` and `Anova()`: an `"anova"` table with one row per term
#'   (and, for `drop1()`, a first row `"<none>"` for the model itself);
#'   `extractAIC()`: the number of parameters and the AIC.
#' @examples
#' set.seed(2)
#' n <- 300
#' d <- data.frame(depth = runif(n), site = factor(sample(c("A", "B"), n, TRUE)))
#' eta <- cbind(0.5 + 1.0 * d$depth, -0.3 + 0.8 * (d$site == "B"))
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("sand", "silt", "clay")
#' d$Y <- rzad(n, mu, phi = 15, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.8, 0.2))
#' d$noise <- rnorm(n)
#' fit <- zadr(Y ~ depth * site + noise, data = d)
#' drop1(fit)
#' drop1(fit, test = "Wald")
#' step(fit, trace = 0)
#' if (requireNamespace("car", quietly = TRUE))
#'   car::Anova(fit)
#' @name zadr-term-tests
NULL

# The terms of a fit's model parts. Each is a list with the part it belongs
# to, its label, the columns of the part's design matrix it generates, the
# positions of its coefficients in coef(object), and the names of the
# part's terms that contain it (its higher-order relatives). Only the mean
# part has terms today; a precision or zero-pattern part with covariates adds
# its terms here with part = "precision" or "zero", and refit_without()
# refits without their columns.
model_terms <- function(object) mean_terms(object)

mean_terms <- function(object) {
  x <- object$x
  p <- ncol(x)
  K <- ncol(object$coefficients)
  asgn <- attr(x, "assign")
  if (!is.null(object$terms) && !is.null(asgn)) {
    labels <- attr(object$terms, "term.labels")
    factors <- attr(object$terms, "factors")
  } else {
    # a fit from a model matrix: each column but the intercept is a term
    labels <- setdiff(colnames(x), "(Intercept)")
    asgn <- match(colnames(x), labels, 0L)
    factors <- NULL
  }
  lapply(seq_along(labels), function(t) {
    cols <- which(asgn == t)
    contains <- if (is.null(factors) || !length(factors)) character() else {
      own <- factors[, labels[t]] > 0
      others <- setdiff(labels, labels[t])
      others[vapply(others, function(o) all(factors[own, o] > 0), NA)]
    }
    list(part = "mean", label = labels[t], cols = cols,
         coef = as.vector(outer(cols, (seq_len(K) - 1L) * p, "+")),
         relatives = contains)
  })
}

# The log-likelihood and number of parameters of the fit refitted without
# the mean-model columns `drop` (positions in the model matrix), on the same
# rows, settings and reference component.
refit_without <- function(object, drop, fun) {
  x <- object$x
  keep <- setdiff(seq_len(ncol(x)), drop)
  y <- object$y
  if (!length(keep)) return(fit_precision_only(object))
  control <- object$control
  if (is.null(control))
    control <- fit_control(list(), object$tol, object$maxiters, nrow(y))
  f <- zadr_work(y, x[, keep, drop = FALSE], control, "y", fun, "'x'", NULL, fit_base(object))
  list(loglik = f$loglik, df = attr(logLik(f), "df"))
}

# The model without mean coefficients (every log-ratio 0, so the mean is the
# equal composition): only the precision is estimated, by a one-dimensional
# search on log(phi).
fit_precision_only <- function(object) {
  y <- object$y
  pos <- y > 0
  m <- renormalise(matrix(1, nrow(y), ncol(y)), pos)
  logy <- log(y)
  ll <- function(lphi) dirichlet_loglik(m, pos, exp(lphi), logy)
  opt <- stats::optimize(ll, c(-10, 25), maximum = TRUE, tol = 1e-10)
  list(loglik = opt$objective, df = 1L)
}

# Wald statistic of the linear hypothesis L theta = 0 for the parameters
# theta = coef(object) with covariance V.
wald_statistic <- function(theta, V, L) {
  Lb <- L %*% theta
  drop(crossprod(Lb, solve(L %*% V %*% t(L), Lb)))
}

# Rows of the identity selecting the parameters `idx` of `npar`.
selector <- function(idx, npar) {
  L <- matrix(0, length(idx), npar)
  L[cbind(seq_along(idx), idx)] <- 1
  L
}

# Term labels from a drop1() scope, checked against the fit's terms.
scope_labels <- function(object, scope, labels) {
  if (missing(scope) || is.null(scope)) {
    if (is.null(object$terms)) return(labels)
    return(stats::drop.scope(object))
  }
  if (!is.character(scope)) {
    if (is.null(object$terms))
      stop_input("'scope': a fit by zadr.fit() takes the columns to drop by name")
    scope <- attr(stats::terms(stats::update.formula(stats::formula(object), scope)),
                  "term.labels")
  }
  bad <- setdiff(scope, labels)
  if (length(bad))
    stop_input(sprintf("'scope': %s %s not among the terms of the model (%s)",
                       paste0("'", bad, "'", collapse = ", "),
                       if (length(bad) > 1L) "are" else "is",
                       paste0("'", labels, "'", collapse = ", ")))
  scope
}

#' @rdname zadr-term-tests
#' @export
drop1.zadr <- function(object, scope, test = c("LRT", "Wald", "none", "Chisq"), k = 2,
                       scale = 0, trace = FALSE, ...) {
  test <- match.arg(test)
  if (test == "Chisq") test <- "LRT"
  terms <- model_terms(object)
  labels <- vapply(terms, `[[`, "", "label")
  scope <- scope_labels(object, if (missing(scope)) NULL else scope, labels)
  terms <- terms[match(scope, labels)]
  ll0 <- as.numeric(logLik(object))
  df0 <- attr(logLik(object), "df")
  ns <- length(terms)
  ll <- df <- stat <- numeric(ns)
  for (i in seq_len(ns)) {
    if (trace > 1) cat("trying -", terms[[i]]$label, "\n")
    r <- refit_without(object, terms[[i]]$cols, "drop1")
    ll[i] <- r$loglik
    df[i] <- df0 - r$df
  }
  tab <- data.frame(Df = c(NA, df), logLik = c(ll0, ll),
                    AIC = -2 * c(ll0, ll) + k * c(df0, df0 - df))
  if (test != "none") {
    if (test == "LRT") {
      stat <- 2 * (ll0 - ll)
    } else {
      theta <- coef(object)
      V <- vcov(object)
      stat <- vapply(terms, function(t)
        wald_statistic(theta, V, selector(t$coef, length(theta))), 1)
    }
    tab[[test]] <- c(NA, stat)
    tab[["Pr(>Chi)"]] <- c(NA, stats::pchisq(pmax(stat, 0), df, lower.tail = FALSE))
  }
  rownames(tab) <- c("<none>", scope)
  structure(tab, heading = c(
    sprintf("Single term deletions%s\n",
            switch(test, LRT = " (likelihood-ratio tests over all log-ratios)",
                   Wald = " (Wald tests over all log-ratios)", "")),
    paste0("Model: ", model_label(object))),
    class = c("anova", "data.frame"))
}

#' @rdname zadr-term-tests
#' @export
extractAIC.zadr <- function(fit, scale = 0, k = 2, ...) {
  ll <- logLik(fit)
  edf <- attr(ll, "df")
  c(edf, -2 * as.numeric(ll) + k * edf)
}

#' @rdname zadr-term-tests
#' @exportS3Method car::Anova
Anova.zadr <- function(mod, type = c("II", "III", 2, 3), test.statistic = c("LR", "Wald"),
                       ...) {
  type <- as.character(type)
  type <- match.arg(type)
  type <- c("2" = "II", "3" = "III", II = "II", III = "III")[[type]]
  test.statistic <- match.arg(test.statistic)
  terms <- model_terms(mod)
  if (!length(terms))
    stop_input("Anova(): the model has no terms to test besides the intercept")
  labels <- vapply(terms, `[[`, "", "label")
  cols_of <- function(labs) unlist(lapply(terms[match(labs, labels)], `[[`, "cols"))
  coef_of <- function(labs) unlist(lapply(terms[match(labs, labels)], `[[`, "coef"))
  nt <- length(terms)
  stat <- df <- numeric(nt)
  if (test.statistic == "LR") {
    ll_full <- as.numeric(logLik(mod))
    df_full <- attr(logLik(mod), "df")
    for (i in seq_len(nt)) {
      rel <- if (type == "II") terms[[i]]$relatives else character()
      big <- if (length(rel)) refit_without(mod, cols_of(rel), "Anova") else
        list(loglik = ll_full, df = df_full)
      small <- refit_without(mod, cols_of(c(labels[i], rel)), "Anova")
      stat[i] <- 2 * (big$loglik - small$loglik)
      df[i] <- big$df - small$df
    }
  } else {
    theta <- coef(mod)
    V <- vcov(mod)
    np <- length(theta)
    for (i in seq_len(nt)) {
      rel <- if (type == "II") terms[[i]]$relatives else character()
      L <- selector(c(coef_of(rel), terms[[i]]$coef), np)
      if (length(rel)) {
        # the combinations of the term's and its relatives' coefficients
        # orthogonal, in the metric V, to the relatives' coefficients alone
        L1 <- selector(coef_of(rel), np)
        q <- qr(L %*% V %*% t(L1))
        L <- t(qr.Q(q, complete = TRUE)[, -seq_len(q$rank), drop = FALSE]) %*% L
      }
      stat[i] <- wald_statistic(theta, V, L)
      df[i] <- nrow(L)
    }
  }
  p <- stats::pchisq(pmax(stat, 0), df, lower.tail = FALSE)
  tab <- data.frame(stat, df, p, check.names = FALSE)
  names(tab) <- c(if (test.statistic == "LR") "LR Chisq" else "Chisq", "Df", "Pr(>Chisq)")
  rownames(tab) <- labels
  structure(tab, heading = c(
    sprintf("Analysis of Deviance Table (Type %s %s tests over all log-ratios)\n", type,
            if (test.statistic == "LR") "likelihood-ratio" else "Wald"),
    paste0("Response: ", response_label(mod))),
    class = c("anova", "data.frame"))
}

# The model and response as the user wrote them, for table headings.
model_label <- function(object) {
  if (!is.null(object$terms)) deparse1(stats::formula(object$terms)) else deparse1(object$call)
}

response_label <- function(object) {
  if (!is.null(object$terms)) deparse1(stats::formula(object$terms)[[2L]]) else "y"
}
