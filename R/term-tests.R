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
#' covariance `V` from [vcov()]). The refitted models keep everything else:
#' the other parts of the model, the case weights, the rows and the settings.
#' With `model = "precision"` it drops the terms of a precision model
#' (`Y ~ x | z`), each with one coefficient; their rows are named like their
#' coefficients, `"(phi)_z"`. With `model = "zero"` it drops the terms of the
#' zero-pattern model (`zero = ~ w`), each with one coefficient per
#' non-reference pattern, in rows `"(zero)_w"`; as that part of the
#' likelihood factorises from the rest, only the pattern model is refitted.
#'
#' `add1()` refits the model with each term of `scope` added to the mean
#' model in turn (through [update()]) and gives the same table. With
#' `extractAIC()` they make [stats::step()] work. `step()` selects the terms
#' of the mean model and keeps the precision and zero-pattern parts, the
#' weights and the other arguments of the call as they are, in its refits
#' and in the call of the model it returns. Give its `scope` as the mean
#' terms written out (`scope = list(lower = ~ 1, upper = ~ x + f + g)`): with
#' a precision model, a `.` there would stand for the whole two-part formula.
#' `step()` refits through [update()], so the data must be available as in
#' the original call. The terms of the precision and zero-pattern parts are
#' tested with `drop1(model = )` and [car::Anova()].
#'
#' `Anova.zadr()` is the method for the generic `Anova()` of the car package
#' (registered when car is loaded). It tests the terms of the mean model and,
#' where the fit has them, of the precision model (rows `"(phi)_z"`) and of
#' the zero-pattern model (rows `"(zero)_w"`), each part's marginality taken
#' within the part. Type II tests each term after all terms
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
#' @param scope for `drop1()`, the terms to drop: a character vector of term
#'   labels or a formula whose terms are used (default: every term that can
#'   be dropped without breaking marginality); for `add1()`, the mean terms
#'   to add, as term labels or a formula of the mean model's terms and the
#'   candidates (`~ x + f + g`).
#' @param test `"LRT"` (likelihood ratio, the default; `"Chisq"` is taken as
#'   the same), `"Wald"` (not for `add1()`), or `"none"` for the AIC only.
#' @param k the penalty per parameter of the AIC (2; `log(nobs(fit))` gives
#'   the BIC).
#' @param scale not used (there is no dispersion to fix); present because
#'   [stats::step()] passes it.
#' @param trace if above 1, a line per refitted model (as for [stats::drop1()]).
#' @param model the part of the model whose terms `drop1()` drops: `"mean"`
#'   (the default, the terms [stats::step()] works on), `"precision"` (the
#'   terms after `|` in `Y ~ x | z`) or `"zero"` (the terms of the
#'   zero-pattern model, `zero = ~ w`).
#' @param type `"II"` or `"III"` (or `2`, `3`).
#' @param test.statistic `"LR"` or `"Wald"`.
#' @param ... not used.
#' @return
#' \describe{
#'   \item{`drop1()`, `add1()`, `Anova()`}{an `"anova"` table with one row
#'     per term; `drop1()` and `add1()` put first a row `"<none>"` for the
#'     model itself.}
#'   \item{`extractAIC()`}{the number of parameters and the AIC.}
#' }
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

# The terms of a fit's model parts, `parts` among "mean", "precision" (when
# the fit has a precision model) and "zero" (when it has a zero-pattern
# model). Each is a list with the part it belongs to, its label in that
# part's formula, the name of its row in the tables (the label; for the
# precision and zero-pattern models "(phi)_" or "(zero)_" and the label),
# the columns of the part's design matrix it generates, the positions of its
# coefficients in all_parameters(object)$theta, and the labels of the part's
# terms that contain it (its higher-order relatives).
model_terms <- function(object, parts = c("mean", "precision", "zero")) {
  out <- list()
  if ("mean" %in% parts)
    out <- design_terms(object$x, object$terms, "mean", 0L, ncol(object$coefficients))
  pr <- object$precision
  if ("precision" %in% parts && !is.null(pr))
    out <- c(out, design_terms(pr$z, pr$terms, "precision", length(object$coefficients), 1L))
  zm <- object$zero
  if ("zero" %in% parts && !is.null(zm) && !is.null(zm$w) && nrow(zm$coefficients)) {
    first <- match(zero_parameter_names(object)[1L], names(all_parameters(object)$theta))
    out <- c(out, design_terms(zm$w, zm$terms, "zero", first - 1L, nrow(zm$coefficients)))
  }
  out
}

# The names of the zero-pattern model's coefficients (none without one).
zero_parameter_names <- function(object) {
  if (is.null(object$zero)) return(character())
  names(coef(object, model = "zero"))
}

# All estimated parameters of a fit and their covariance: those of coef() and
# vcov(), and the zero-pattern model's when coef() leaves them out (the
# pattern likelihood factorises from the rest, so the covariance is block
# diagonal).
all_parameters <- function(object) {
  theta <- coef(object)
  V <- vcov(object)
  zn <- zero_parameter_names(object)
  if (length(zn) && !all(zn %in% names(theta))) {
    Vz <- vcov(object, model = "zero")
    k <- length(theta)
    theta <- c(theta, coef(object, model = "zero"))
    V0 <- V
    V <- matrix(0, length(theta), length(theta), dimnames = list(names(theta), names(theta)))
    V[seq_len(k), seq_len(k)] <- V0
    V[k + seq_along(zn), k + seq_along(zn)] <- Vz
  }
  list(theta = theta, V = V)
}

# The terms of one design matrix `x` whose coefficients sit in coef() after
# `offset` others, K columns of coefficients for each of its columns (one per
# log-ratio for the mean). Without `terms` (a fit from zadr.fit()) each
# column but the intercept is a term of its own.
design_terms <- function(x, terms, part, offset, K) {
  p <- ncol(x)
  asgn <- attr(x, "assign")
  if (!is.null(terms) && !is.null(asgn)) {
    labels <- attr(terms, "term.labels")
    factors <- attr(terms, "factors")
  } else {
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
    list(part = part, label = labels[t],
         name = switch(part, mean = labels[t], precision = paste0("(phi)_", labels[t]),
                       zero = paste0("(zero)_", labels[t])),
         cols = cols, coef = offset + as.vector(outer(cols, (seq_len(K) - 1L) * p, "+")),
         relatives = contains)
  })
}

# The columns to drop from each part's design for the terms `terms` (a list
# of model_terms() entries): list(mean = , precision = , zero = ).
drop_columns <- function(terms) {
  out <- list()
  for (t in terms) out[[t$part]] <- c(out[[t$part]], t$cols)
  out
}

# The log-likelihood and number of parameters of the fit refitted without
# the columns `drop` (from drop_columns()) of its designs, on the same rows,
# weights, settings and reference component. With `terms` (model_terms()
# entries: the terms dropped), a warning of the refit says which refit it
# comes from.
refit_without <- function(object, drop, fun, terms = NULL) {
  if (!is.null(terms))
    return(name_refit_warnings(refit_without(object, drop, fun), fun,
                               vapply(terms, `[[`, "", "name")))
  zm <- object$zero
  if (length(drop$zero) && length(drop$zero) == ncol(zm$w))
    stop_input(sprintf(paste0("%s(): the zero-pattern model has no intercept, and without its ",
                              "last term it would have no coefficients: not tested"), fun))
  z <- object$precision$z
  if (!is.null(z) && length(drop$precision) == ncol(z))
    stop_input(sprintf(paste0("%s(): the precision model has no intercept, and without its ",
                              "last term it would fix phi at 1: not tested"), fun))
  if (length(drop$mean) && length(drop$mean) == ncol(object$x)) {
    if (inherits(object, "zadr_mixed"))
      stop_unsupported(sprintf(paste0("%s(): the mean model has no intercept, and without its ",
                                      "last term it has no fixed coefficients: not tested with ",
                                      "group effects"), fun))
    if (!is.null(z))
      stop_input(sprintf(paste0("%s(): the mean model has no intercept, and without its last ",
                                "term it has no coefficients: not tested with a precision model"),
                         fun))
    r <- fit_precision_only(object)
    zero_ll <- if (is.null(zm)) 0 else zm$loglik
    return(list(loglik = r$loglik + zero_ll, df = r$df + zero_df(zm)))
  }
  # (maximum likelihood: the refit conditions on the zero patterns as the
  # fit does, and the zero model, which factorises from the rest, is the
  # fit's own unless its terms are dropped)
  f <- refit(object, drop = drop, type = "ML", fun = fun)
  ll <- logLik(f)
  list(loglik = as.numeric(ll), df = attr(ll, "df"))
}

# Evaluates `expr` (a refit), passing on its warnings with the terms the
# refit left out (or, with `how = "with"`, added) named:
# "drop1(): refit without 'x': no convergence ...". The refit's own prefix
# ("zadr(): ", "drop1(): ") gives way to it.
name_refit_warnings <- function(expr, fun, names, how = "without") {
  prefix <- sprintf("%s(): refit %s %s: ", fun, how, paste0("'", names, "'", collapse = ", "))
  withCallingHandlers(expr, warning = function(w) {
    msg <- sub("^[[:alnum:]_.]+\\(\\): ", "", conditionMessage(w))
    warning(paste0(prefix, msg), call. = FALSE)
    invokeRestart("muffleWarning")
  })
}

# The model without mean coefficients (every log-ratio 0, so the mean is the
# equal composition) and a common precision: only the precision is
# estimated, by a one-dimensional search on log(phi).
fit_precision_only <- function(object) {
  y <- object$y
  pos <- y > 0
  m <- renormalise(matrix(1, nrow(y), ncol(y)), pos)
  logy <- log(y)
  ll <- function(lphi) dirichlet_loglik(m, pos, exp(lphi), logy, object$weights)
  opt <- stats::optimize(ll, c(-10, 25), maximum = TRUE, tol = 1e-10)
  list(loglik = opt$objective, df = 1L)
}

# Wald statistic of the linear hypothesis L theta = 0 for the parameters
# theta = coef(object) with covariance V. When the covariance of L theta is
# not finite or is singular (a part of the fit that did not converge, or
# coefficients running off at separation), the statistic is not defined:
# an error with the message `fail`.
wald_statistic <- function(theta, V, L, fail = "the Wald statistic is not defined") {
  Lb <- L %*% theta
  M <- L %*% V %*% t(L)
  s <- if (all(is.finite(M)) && all(is.finite(Lb)))
    tryCatch(drop(crossprod(Lb, solve(M, Lb))), error = function(e) NULL)
  if (is.null(s) || !is.finite(s)) stop_input(fail)
  s
}

# The message for a term whose Wald statistic is not defined, naming the
# term and, when that part of the fit did not converge, saying so.
wald_failure <- function(fun, object, term, lr) {
  part <- term$part
  unconverged <- if (part == "zero") !isTRUE(object$zero$converged) else !isTRUE(object$converged)
  sprintf(paste0("%s(): no Wald test for '%s': the covariance of its coefficients is singular ",
                 "or not finite%s; use the likelihood-ratio test (%s)"),
          fun, term$name,
          if (unconverged) sprintf(" (the %s did not converge)",
                                   if (part == "zero") "zero-pattern model" else "fit")
          else "",
          lr)
}

# Rows of the identity selecting the parameters `idx` of `npar`.
selector <- function(idx, npar) {
  L <- matrix(0, length(idx), npar)
  L[cbind(seq_along(idx), idx)] <- 1
  L
}

# Term labels from a drop1() scope, checked against the fit's terms.
scope_labels <- function(object, scope, labels, model = "mean") {
  tt <- switch(model, mean = object$terms, precision = object$precision$terms,
               zero = object$zero$terms)
  if (missing(scope) || is.null(scope)) {
    if (is.null(tt)) return(labels)
    return(stats::drop.scope(tt))
  }
  if (!is.character(scope)) {
    if (is.null(tt))
      stop_input("'scope': a fit by zadr.fit() takes the columns to drop by name")
    scope <- attr(stats::terms(stats::update.formula(stats::formula(tt), scope)),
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
                       scale = 0, trace = FALSE, model = c("mean", "precision", "zero"),
                       ...) {
  warn_unused("drop1", ...)
  test <- match.arg(test)
  if (test == "Chisq") test <- "LRT"
  model <- match.arg(model)
  if (model == "precision" && is.null(object$precision))
    stop_input("drop1(): model = \"precision\" needs a fit with a precision model (Y ~ x | z)")
  if (model == "zero" && is.null(object$zero))
    stop_input("drop1(): model = \"zero\" needs a fit with a zero-pattern model (zero = ~ w)")
  terms <- model_terms(object, model)
  labels <- vapply(terms, `[[`, "", "label")
  scope <- scope_labels(object, if (missing(scope)) NULL else scope, labels, model)
  terms <- terms[match(scope, labels)]
  ll0 <- as.numeric(logLik(object))
  df0 <- attr(logLik(object), "df")
  ns <- length(terms)
  ll <- df <- stat <- numeric(ns)
  for (i in seq_len(ns)) {
    if (trace > 1) cat("trying -", terms[[i]]$label, "\n")
    r <- refit_without(object, drop_columns(terms[i]), "drop1", terms[i])
    ll[i] <- r$loglik
    df[i] <- df0 - r$df
  }
  tab <- data.frame(Df = c(NA, df), logLik = c(ll0, ll),
                    AIC = -2 * c(ll0, ll) + k * c(df0, df0 - df))
  if (test != "none") {
    if (test == "LRT") {
      stat <- 2 * (ll0 - ll)
    } else {
      pars <- all_parameters(object)
      theta <- pars$theta
      V <- pars$V
      stat <- vapply(terms, function(t)
        wald_statistic(theta, V, selector(t$coef, length(theta)),
                       wald_failure("drop1", object, t, "test = \"LRT\"")), 1)
    }
    tab[[test]] <- c(NA, stat)
    tab[["Pr(>Chi)"]] <- c(NA, stats::pchisq(pmax(stat, 0), df, lower.tail = FALSE))
  }
  rownames(tab) <- c("<none>", vapply(terms, `[[`, "", "name"))
  structure(tab, heading = c(
    sprintf("Single term deletions%s\n",
            switch(test, LRT = " (likelihood-ratio tests over all log-ratios)",
                   Wald = " (Wald tests over all log-ratios)", "")),
    paste0("Model: ", fit_formula_label(object),
           switch(model, precision = "\nTerms of the precision model",
                  zero = "\nTerms of the zero-pattern model", ""))),
    class = c("anova", "data.frame"))
}

#' @rdname zadr-term-tests
#' @export
add1.zadr <- function(object, scope, test = c("LRT", "none", "Chisq"), k = 2, scale = 0,
                      trace = FALSE, ...) {
  test <- match.arg(test)
  if (test == "Chisq") test <- "LRT"
  if (is.null(object$terms))
    stop_input("add1(): a fit by zadr.fit() has no formula to add terms to")
  if (missing(scope) || is.null(scope) || !length(scope))
    stop_input("add1(): no terms in 'scope' to add")
  mean_formula <- stats::formula(object$terms)
  if (!is.character(scope))
    scope <- stats::add.scope(object$terms,
                              stats::terms(stats::update.formula(mean_formula, scope)))
  if (!length(scope))
    stop_input("add1(): no terms in 'scope' to add")
  bars <- grepl("|", scope, fixed = TRUE)
  if (any(bars))
    stop_input(sprintf(paste0("add1(): 'scope' holds %s; give the mean terms to add without '.' ",
                              "(e.g. scope = ~ x + f + g): a '.' there stands for the whole ",
                              "two-part formula Y ~ x | z"),
                       paste0("'", scope[bars], "'", collapse = ", ")))
  ll0 <- as.numeric(logLik(object))
  df0 <- attr(logLik(object), "df")
  env <- environment(mean_formula)
  if (is.null(env)) env <- parent.frame()
  ns <- length(scope)
  ll <- df <- numeric(ns)
  for (i in seq_len(ns)) {
    if (trace > 1) cat("trying +", scope[i], "\n")
    call <- stats::update(object, stats::as.formula(paste("~ . +", scope[i])), evaluate = FALSE)
    # a term the data cannot identify (a component absent in one of its
    # levels, say) is skipped with a note: its row stays empty, and step()
    # passes over it
    nfit <- tryCatch(name_refit_warnings(eval(call, env), "add1", scope[i], "with"),
                     zad_identifiability_error = function(e) {
                       warning(sprintf("add1(): '%s' is skipped: %s", scope[i],
                                       sub("^[[:alnum:]_.]+\\(\\): ", "",
                                           conditionMessage(e))),
                               call. = FALSE)
                       NULL
                     })
    if (is.null(nfit)) {
      ll[i] <- df[i] <- NA
      next
    }
    if (nobs(nfit) != nobs(object))
      stop_input(sprintf(paste0("add1(): the model with '%s' uses %d rows, not %d (missing ",
                                "values in it?): remove the rows with missing values first"),
                         scope[i], nobs(nfit), nobs(object)))
    ll[i] <- as.numeric(logLik(nfit))
    df[i] <- attr(logLik(nfit), "df") - df0
  }
  tab <- data.frame(Df = c(NA, df), logLik = c(ll0, ll),
                    AIC = -2 * c(ll0, ll) + k * c(df0, df0 + df))
  if (test == "LRT") {
    stat <- 2 * (ll - ll0)
    tab$LRT <- c(NA, stat)
    tab[["Pr(>Chi)"]] <- c(NA, stats::pchisq(pmax(stat, 0), df, lower.tail = FALSE))
  }
  rownames(tab) <- c("<none>", scope)
  structure(tab, heading = c(
    sprintf("Single term additions%s\n",
            if (test == "LRT") " (likelihood-ratio tests over all log-ratios)" else ""),
    paste0("Model: ", fit_formula_label(object))),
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
    stop_input("Anova(): the model has no terms to test besides the intercepts")
  nt <- length(terms)
  # for type II, each term's relatives: the terms of its own part containing it
  relatives <- lapply(terms, function(t) {
    if (type == "III") return(integer())
    which(vapply(terms, function(u) u$part == t$part && u$label %in% t$relatives, NA))
  })
  coef_of <- function(idx) unlist(lapply(terms[idx], `[[`, "coef"))
  stat <- df <- numeric(nt)
  if (test.statistic == "LR") {
    full <- list(loglik = as.numeric(logLik(mod)), df = attr(logLik(mod), "df"))
    for (i in seq_len(nt)) {
      rel <- relatives[[i]]
      big <- if (length(rel))
        refit_without(mod, drop_columns(terms[rel]), "Anova", terms[rel]) else full
      small <- refit_without(mod, drop_columns(terms[c(i, rel)]), "Anova", terms[c(i, rel)])
      stat[i] <- 2 * (big$loglik - small$loglik)
      df[i] <- big$df - small$df
    }
  } else {
    pars <- all_parameters(mod)
    theta <- pars$theta
    V <- pars$V
    np <- length(theta)
    for (i in seq_len(nt)) {
      rel <- relatives[[i]]
      L <- selector(c(coef_of(rel), terms[[i]]$coef), np)
      if (length(rel)) {
        # the combinations of the term's and its relatives' coefficients
        # orthogonal, in the metric V, to the relatives' coefficients alone
        L1 <- selector(coef_of(rel), np)
        q <- qr(L %*% V %*% t(L1))
        L <- t(qr.Q(q, complete = TRUE)[, -seq_len(q$rank), drop = FALSE]) %*% L
      }
      stat[i] <- wald_statistic(theta, V, L,
                                wald_failure("Anova", mod, terms[[i]], "test.statistic = \"LR\""))
      df[i] <- nrow(L)
    }
  }
  p <- stats::pchisq(pmax(stat, 0), df, lower.tail = FALSE)
  tab <- data.frame(stat, df, p, check.names = FALSE)
  names(tab) <- c(if (test.statistic == "LR") "LR Chisq" else "Chisq", "Df", "Pr(>Chisq)")
  rownames(tab) <- vapply(terms, `[[`, "", "name")
  structure(tab, heading = c(
    sprintf("Analysis of Deviance Table (Type %s %s tests over all log-ratios)\n", type,
            if (test.statistic == "LR") "likelihood-ratio" else "Wald"),
    paste0("Response: ", response_label(mod))),
    class = c("anova", "data.frame"))
}

# The model and response as the user wrote them, for table headings.
fit_formula_label <- function(object) {
  # (a fit with group effects: its whole formula, the effects' term with it)
  if (inherits(object, "zadr_mixed")) return(deparse1(stats::formula(object)))
  if (!is.null(object$constraint)) return(paste0(deparse1(stats::formula(object)),
                                                 constraint_label(object)))
  if (!is.null(object$terms)) deparse1(stats::formula(object$terms)) else deparse1(object$call)
}

response_label <- function(object) {
  if (!is.null(object$terms)) deparse1(stats::formula(object$terms)[[2L]]) else "y"
}
