#' Fits with covariates that belong to a component
#'
#' A [zadr()] fit with `specific` (a covariate set per component) or
#' `varying` (covariates whose value differs by component) has class
#' `c("zadr_constrained", "zadr")`. Its coefficients are the ones inside
#' each component's set (named `b:x` as usual) followed by the slopes of the
#' varying covariates (named `price` for a slope common to all components,
#' `b:price` for component b's own slope); `coef()`, `vcov()`, `confint()`
#' (Wald and bootstrap), `summary()`, `logLik()`, `anova()`, `update()`,
#' `predict()`, `residuals()`, `simulate()`, the sandwich estimators and the
#' tidiers work on them as on other fits. The coefficient matrix
#' `fit$coefficients` holds zeros outside each component's set (printed as
#' "."), so that it maps the union design to the log-ratios.
#'
#' `predict()` takes new values of the varying covariates as matrix columns
#' of `newdata` (one column per component): changing one component's column
#' gives the effect of its covariate on every component's share, the own
#' effect and the cross-effects. A missing value in `newdata` says the
#' component is not available in that row: its mean is zero and the other
#' means are renormalised over the available ones.
#'
#' `drop1()` refits without each term of the mean part (out of every set
#' that holds it) and without each varying covariate, with likelihood-ratio
#' tests. Not available for these fits (each stops with an error of class
#' `"zad_unsupported_error"` that says what to use): Wald tests in
#' `drop1()`, `add1()` and `car::Anova()` (compare fits with `anova()`
#' instead),
#' emmeans and marginaleffects (use `predict()` on a grid of new values),
#' and bias-adjusted estimates (`type = "BC"` or `"BR"`).
#'
#' @param object,mod,model,x a `"zadr_constrained"` fit.
#' @param newdata for `predict()`: new rows, with the variables of every
#'   component's set and the varying covariates as matrix columns.
#' @param type,na.action for `predict()`: as in [predict.zadr()].
#' @param nsim,seed for `simulate()`: as in [simulate.zadr()].
#' @param ... passed on, or not used.
#' @return `predict()`: as [predict.zadr()]; `simulate()`: as
#'   [simulate.zadr()].
#' @examples
#' set.seed(3)
#' n <- 200
#' d <- data.frame(x = rnorm(n))
#' d$price <- matrix(runif(3 * n, 1, 2), n, 3, dimnames = list(NULL, c("a", "b", "c")))
#' eta <- cbind(0.5 * d$x, 0.2) - 1.5 * (d$price[, 2:3] - d$price[, 1])
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("a", "b", "c")
#' d$Y <- rzad(n, mu, phi = 30, patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ x, data = d, specific = list(c = ~ 1), varying = ~ price)
#' summary(fit)
#' # the effect of component b's price on every share: own and cross-effects
#' nd <- d[1:2, ]
#' up <- nd
#' up$price[, "b"] <- up$price[, "b"] + 0.01
#' (predict(fit, up, type = "mean") - predict(fit, nd, type = "mean")) / 0.01
#' @name zadr_constrained
NULL

#' @rdname zadr_constrained
#' @export
predict.zadr_constrained <- function(object, newdata,
                                     type = c("response", "mean", "link", "precision", "pattern",
                                              "zero"),
                                     na.action = stats::na.pass, ...) {
  type <- match.arg(type)
  if (type %in% c("precision", "pattern", "zero")) return(NextMethod())
  warn_unused("predict", ...)
  new <- !missing(newdata) && !is.null(newdata)
  if (new && type == "response" && is.null(object$zero))
    stop_input(paste0("predict(): this fit conditions on the observed zero patterns ",
                      "(zero = NULL), so it has no model for the zero patterns of new rows ",
                      "and type = \"response\" is only available for the rows of the fit; ",
                      "use type = \"mean\", or refit with zero = ~ 1 or zero = ~ covariates"))
  if (new) {
    x <- new_designs(object, newdata, na.action, "mean")$x
    W <- new_varying(object, newdata, rownames(x))
  } else {
    x <- object$x
    W <- object$constraint$W
  }
  out <- switch(type, link = constrained_eta(object, x, W),
                constrained_means(object, x, W))
  if (type == "response") {
    out <- if (is.null(object$zero)) renormalise(out, object$y > 0) else
      expected_with_zeros(object, out, if (new) newdata, na.action)
  }
  if (new) out else stats::napredict(object$na.action, out)
}

# The varying covariates of a fit for new rows (`rows`: their names, as
# the new mean design has them): each a matrix column of `newdata` with one
# column per component, in the response's column order; missing values
# (components not available) kept.
new_varying <- function(object, newdata, rows) {
  W <- object$constraint$W
  if (!length(W)) return(NULL)
  nm <- component_names(object$y)
  miss <- setdiff(names(W), names(newdata))
  if (is.list(newdata) && length(miss))
    stop_input(sprintf(paste0("predict(): 'newdata' has no %s: the varying covariates are ",
                              "needed as matrix columns, one column per component"),
                       paste0("'", miss, "'", collapse = ", ")))
  vf <- stats::model.frame(stats::reformulate(names(W)), newdata, na.action = stats::na.pass)
  at <- match(rows, row.names(vf))
  if (anyNA(at)) stop_input("predict(): the rows of the varying covariates do not match 'newdata'")
  lapply(stats::setNames(names(W), names(W)), function(l) {
    w <- vf[[l]]
    if (!is.matrix(w) || !is.numeric(w) || !setequal(colnames(w), nm) || ncol(w) != length(nm))
      stop_input(sprintf(paste0("predict(): '%s' in 'newdata' must be a numeric matrix column ",
                                "with one column per component (%s)"),
                         l, paste0("'", nm, "'", collapse = ", ")))
    w[at, nm, drop = FALSE]
  })
}

#' @rdname zadr_constrained
#' @export
formula.zadr_constrained <- function(x, ...) {
  # (the formula as given: its mean part is that of the components not
  # named in `specific`; the union of the sets is terms(fit))
  if (is.null(x$constraint$formula)) NextMethod() else full_formula(x$constraint$formula)
}

#' @rdname zadr_constrained
#' @param formula.,evaluate for `update()`: as in [update.zadr()]. A change
#'   relative to the formula (`. ~ . - x2`) also removes the terms it drops
#'   from every component's set and from `varying` (so that [stats::step()]
#'   drops them); a new right-hand side replaces the main formula only.
#' @export
update.zadr_constrained <- function(object, formula., ..., evaluate = TRUE) {
  call <- if (missing(formula.)) update.zadr(object, evaluate = FALSE) else
    update.zadr(object, formula., evaluate = FALSE)
  dots <- match.call(expand.dots = FALSE)$...
  # (as update.zadr(): call[a] <- list(NULL) keeps an argument set to NULL)
  for (a in names(dots)) call[a] <- list(dots[[a]])
  extras <- names(dots)
  if (!missing(formula.)) {
    change <- stats::as.formula(formula.)
    relative <- "." %in% all.names(change[[length(change)]])
    cs <- object$constraint
    kept <- function(label) {
      f <- stats::update(stats::as.formula(paste("y ~", label)), change)
      label %in% attr(stats::terms(f), "term.labels")
    }
    if (relative && !is.null(cs$specific) && !"specific" %in% extras) {
      sets <- lapply(cs$specific, function(f) {
        labels <- attr(stats::terms(f), "term.labels")
        gone <- labels[!vapply(labels, kept, NA)]
        if (!length(gone)) return(f)
        stats::update(f, stats::as.formula(paste("~ . -", paste(gone, collapse = " - ")),
                                           env = environment(f)))
      })
      call$specific <- as.call(c(quote(list), sets))
    }
    if (relative && !is.null(cs$varying) && !"varying" %in% extras) {
      labels <- attr(stats::terms(cs$varying), "term.labels")
      keep <- labels[vapply(labels, kept, NA)]
      call["varying"] <- list(if (length(keep)) stats::reformulate(keep))
    }
  }
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname zadr_constrained
#' @export
simulate.zadr_constrained <- function(object, nsim = 1, seed = NULL, ...) {
  if (!is.null(available_components(object$constraint$W)) && !is.null(object$zero))
    stop_unsupported(paste0("simulate(): in some rows a component was not available (its ",
                            "varying covariate is missing), which the zero-pattern model does ",
                            "not know; refit with zero = NULL to simulate with the observed ",
                            "zero patterns"))
  NextMethod()
}

# The coefficients of the mean part of a constrained fit, named.
constrained_coef <- function(object) {
  map <- object$constraint$map
  stats::setNames(constrained_theta(object)[seq_len(map$nmean)], map$names)
}

# How many of coef()'s parameters belong to the mean part (the slopes of the
# varying covariates included).
mean_parameter_count <- function(object) {
  if (is.null(object$constraint)) length(object$coefficients) else object$constraint$map$nmean
}

# The block (component) and term of each mean parameter, as summary() lists
# them: the varying slopes in a block of their own.
mean_parameter_labels <- function(object) {
  be <- object$coefficients
  if (is.null(object$constraint))
    return(list(block = rep(colnames(be), each = nrow(be)), terms = rep(rownames(be), ncol(be))))
  map <- object$constraint$map
  beta <- seq_len(map$nbeta)
  list(block = c(map$component[beta], rep("(varying)", map$nmean - map$nbeta)),
       terms = c(map$term[beta], map$names[-beta]))
}

# What anova() headings add for a fit with component covariates: its sets
# and varying covariates ("" for other fits).
constraint_label <- function(f) {
  cs <- f$constraint
  if (is.null(cs)) return("")
  sets <- if (!is.null(cs$specific))
    paste0(", specific = list(", paste0(sprintf("`%s` = %s", names(cs$specific),
                                                vapply(cs$specific, deparse1, "")),
                                        collapse = ", "), ")")
  vary <- if (!is.null(cs$varying))
    paste0(", varying = ", deparse1(cs$varying),
           if (cs$slopes == "component") " (slopes by component)")
  paste0(sets, vary)
}

# The title of summary()'s block of varying slopes.
varying_block_title <- function(x) {
  "\nVarying covariates (w_k in component k's predictor, less w_ref in every log-ratio):\n"
}

# print() of a constrained fit: the slopes of its varying covariates.
print_varying <- function(x, digits) {
  sl <- x$constraint$coefficients
  if (!length(sl)) return(invisible())
  cat("\nVarying covariates (slopes):\n")
  print.default(format(sl, digits = digits), print.gap = 2L, quote = FALSE, right = TRUE)
}

# The methods a constrained fit does not offer stop with a classed error.
refuse_constrained <- function(object, what, instead = "compare fits with anova()") {
  stop_unsupported(sprintf(paste0("%s is not available for fits with 'specific' or 'varying' ",
                                  "covariates; %s"), what, instead))
}

#' @rdname zadr_constrained
#' @param scope,test,trace,k,scale for `drop1()` and `add1()`: as in
#'   [drop1.zadr()]; `drop1()` also drops each varying covariate (likelihood-
#'   ratio tests only).
#' @export
drop1.zadr_constrained <- function(object, scope, test = c("LRT", "none", "Chisq", "Wald"),
                                   k = 2, scale = 0, trace = FALSE,
                                   model = c("mean", "precision", "zero"), ...) {
  test <- match.arg(test)
  model <- match.arg(model)
  if (test == "Wald")
    refuse_constrained(object, "drop1(test = \"Wald\")", "use test = \"LRT\"")
  vary <- if (model == "mean") names(object$constraint$W) else character()
  if (!missing(scope)) {
    labels <- if (inherits(scope, "formula")) attr(stats::terms(scope), "term.labels") else scope
    vary <- intersect(vary, labels)
    scope <- setdiff(labels, vary)
  }
  tab <- if (!missing(scope) && !length(scope)) NULL else
    drop1.zadr(object, scope, test, k, scale, trace, model, ...)
  if (!length(vary)) return(tab)
  ll0 <- as.numeric(logLik(object))
  df0 <- attr(logLik(object), "df")
  rows <- lapply(vary, function(v) {
    ll <- logLik(refit(object, drop = list(varying = v), type = "ML", fun = "drop1"))
    df <- df0 - attr(ll, "df")
    r <- data.frame(Df = df, logLik = as.numeric(ll), AIC = -2 * as.numeric(ll) + k * (df0 - df),
                    row.names = v)
    if (test != "none") {
      r$LRT <- 2 * (ll0 - as.numeric(ll))
      r[["Pr(>Chi)"]] <- stats::pchisq(pmax(r$LRT, 0), df, lower.tail = FALSE)
    }
    r
  })
  if (is.null(tab))
    tab <- structure(data.frame(Df = NA, logLik = ll0, AIC = -2 * ll0 + k * df0,
                                row.names = "<none>"),
                     heading = c("Single term deletions\n",
                                 paste0("Model: ", fit_formula_label(object))),
                     class = c("anova", "data.frame"))
  if (test != "none" && is.null(tab$LRT)) tab[c("LRT", "Pr(>Chi)")] <- NA_real_
  heading <- attr(tab, "heading")
  out <- rbind(as.data.frame(tab), do.call(rbind, rows))
  structure(out, heading = heading, class = c("anova", "data.frame"))
}

#' @rdname zadr_constrained
#' @export
add1.zadr_constrained <- function(object, scope, test = "LRT", k = 2, scale = 0, trace = FALSE,
                                  ...)
  refuse_constrained(object, "add1()", "compare fits with anova(fit, update(fit, ...))")

#' @rdname zadr_constrained
#' @exportS3Method car::Anova
Anova.zadr_constrained <- function(mod, ...)
  refuse_constrained(mod, "Anova()", "compare fits with anova(fit, update(fit, ...))")

#' @rdname zadr_constrained
#' @exportS3Method marginaleffects::sanitize_model_specific
sanitize_model_specific.zadr_constrained <- function(model, ...) {
  # (marginaleffects' data grids hold vectors, not the matrix columns of
  # varying covariates)
  if (length(model$constraint$W))
    refuse_constrained(model, "marginaleffects with 'varying' covariates",
                       paste0("use varying_effects() for the average effects of a component's ",
                              "varying covariate, or predict(fit, newdata) with new values of the ",
                              "covariates (a varying covariate is a matrix column, one value per ",
                              "component)"))
  if (is.null(attr(model, "marginaleffects_modeldata")))
    attr(model, "marginaleffects_modeldata") <- fit_data(model)
  model
}

#' @rdname zadr_constrained
#' @param coefs for `set_coef()`: the parameters, named as `get_coef()` names them.
#' @exportS3Method marginaleffects::set_coef
set_coef.zadr_constrained <- function(model, coefs, ...) {
  theta <- replace_coef(all_coef(model), coefs)
  k <- model$constraint$map$nmean
  model <- with_mean_parameters(model, theta[seq_len(k)])
  model <- set_other_coef(model, theta, k)
  model$fitted.values[] <- constrained_means(model, model$x, model$constraint$W)
  model
}

#' @rdname zadr_constrained
#' @exportS3Method emmeans::recover_data
recover_data.zadr_constrained <- function(object, ...) {
  # (emmeans reports a character result of recover_data() as its error)
  tryCatch(refuse_constrained(object, "emmeans(): a reference grid",
                              "use predict(fit, newdata) on a grid of the covariates"),
           zad_unsupported_error = function(e) conditionMessage(e))
}

#' Own- and cross-effects of a varying covariate
#'
#' The average effect of a unit increase in one component's value of a
#' varying covariate (the price of brand b, say) on the mean share of every
#' component: the own effect on that component and the cross-effects on the
#' others, with delta-method standard errors and Wald intervals.
#'
#' For row j the derivative of the mean composition (the multinomial logit,
#' renormalised over the available components) is
#' \deqn{\partial\mu_{jk}/\partial w_{jc} = \gamma_c\,\mu_{jk}(1[k = c] - \mu_{jc})}{
#'   d mu_jk / d w_jc = gamma_c mu_jk (1[k = c] - mu_jc)}
#' (\eqn{\gamma_c}{gamma_c} the slope of component c: the common one, or its
#' own); the effects are its averages over the rows where component c is
#' available, and they sum to zero over k. The standard errors propagate
#' the covariance of the mean parameters (`vcov(fit, model = "mean")`)
#' through central differences of the averages.
#'
#' @param object a fit of [zadr()] with `varying` covariates.
#' @param variable the varying covariate, by name (default the first).
#' @param component the component whose value of it changes, by name.
#' @param newdata rows to average over (default the rows of the fit), with
#'   the variables of the mean part and the varying covariates as matrix
#'   columns.
#' @param level the confidence level of the intervals.
#' @return A data frame with one row per component (whose mean share is
#'   affected): `component`, `estimate`, `std.error`, `statistic`, `p.value`,
#'   `conf.low`, `conf.high`.
#' @examples
#' set.seed(3)
#' n <- 200
#' d <- data.frame(x = rnorm(n))
#' d$price <- matrix(runif(3 * n, 1, 2), n, 3, dimnames = list(NULL, c("a", "b", "c")))
#' eta <- cbind(0.5 * d$x, 0.2) - 1.5 * (d$price[, 2:3] - d$price[, 1])
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("a", "b", "c")
#' d$Y <- rzad(n, mu, phi = 30, patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ x, data = d, varying = ~ price)
#' varying_effects(fit, "price", "b")
#' @export
varying_effects <- function(object, variable = NULL, component, newdata = NULL, level = 0.95) {
  W <- object$constraint$W
  if (!inherits(object, "zadr_constrained") || !length(W))
    stop_input("varying_effects(): the fit has no varying covariates (zadr(..., varying = ~ w))")
  if (is.null(variable)) variable <- names(W)[1L]
  if (!is.character(variable) || length(variable) != 1L || !(variable %in% names(W)))
    stop_input(sprintf("varying_effects(): 'variable' must be one of %s",
                       paste0("'", names(W), "'", collapse = ", ")))
  nm <- component_names(object$y)
  if (missing(component) || !is.character(component) || length(component) != 1L ||
      !(component %in% nm))
    stop_input(sprintf("varying_effects(): 'component' must be one of %s",
                       paste0("'", nm, "'", collapse = ", ")))
  level <- check_level(level, "varying_effects")
  if (is.null(newdata)) {
    x <- object$x
  } else {
    x <- new_designs(object, newdata, stats::na.pass, "mean")$x
    W <- new_varying(object, newdata, rownames(x))
  }
  c <- match(component, nm)
  rows <- !is.na(W[[variable]][, c])
  map <- object$constraint$map
  slope <- which(map$term[-seq_len(map$nbeta)] == variable &
                   map$component[-seq_len(map$nbeta)] %in% c("(varying)", component))
  effect <- function(theta) {
    f <- with_mean_parameters(object, theta)
    mu <- constrained_means(f, x, W)[rows, , drop = FALSE]
    g <- theta[map$nbeta + slope]
    g * colMeans(mu * (outer(rep(1, nrow(mu)), as.numeric(seq_along(nm) == c)) - mu[, c]))
  }
  theta <- coef(object, model = "mean")
  est <- effect(theta)
  J <- central_jacobian(effect, theta)
  se <- sqrt(pmax(diag(J %*% stats::vcov(object, model = "mean") %*% t(J)), 0))
  q <- stats::qnorm((1 + level) / 2)
  data.frame(component = nm, estimate = est, std.error = se, statistic = est / se,
             p.value = 2 * stats::pnorm(-abs(est / se)), conf.low = est - q * se,
             conf.high = est + q * se, row.names = NULL)
}

# A constrained fit with other values `theta` of its mean parameters (in the
# order of coef(object, model = "mean")).
with_mean_parameters <- function(object, theta) {
  map <- object$constraint$map
  be <- object$coefficients
  be[map$beta_at] <- theta[seq_len(map$nbeta)]
  object$coefficients <- be
  object$constraint$coefficients[] <- theta[map$nbeta + seq_len(map$nmean - map$nbeta)]
  object
}
