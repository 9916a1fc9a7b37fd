#' Zero-adjusted Dirichlet regression with group effects
#'
#' Rows measured repeatedly on the same units (sites, subjects, households)
#' share an unobserved effect. A random-effects term in the mean part of the
#' [zadr()] formula, in the syntax of \pkg{lme4}, gives the log-ratios
#' Gaussian group effects:
#' \deqn{\log(\mu_{jk} / \mu_{jb}) = x_j' \beta_k + v_j' u_{g(j),k},
#'   \quad u_g \sim N(0, \Sigma),}
#' with `zadr(Y ~ x + (1 | site), data = d)` for random intercepts (one per
#' log-ratio, so `D - 1` effects per group) and `(1 + x | site)` for random
#' intercepts and slopes. \eqn{\Sigma} is unstructured across the log-ratios
#' and terms by default; `diag(1 | site)` makes it diagonal (independent
#' effects, one variance each), which keeps the number of variance
#' parameters linear in the number of components. The precision is common or
#' follows a fixed-effects model (`Y ~ x + (1 | site) | z`), and the
#' zero-pattern model (`zero`) stays a fixed-effects model fitted on its own,
#' so the log-likelihood is still the zero part plus the Dirichlet part.
#' One grouping factor is supported; case weights weight every row's term.
#'
#' @section Estimation:
#' Maximum likelihood with the Laplace approximation of the integral over
#' each group's effects. Writing \eqn{\Sigma = L L'} and \eqn{u_g = L b_g},
#' the inner step finds every group's mode \eqn{\hat b_g} by Newton's method
#' with the observed Hessian of the group's log-density (all groups at once);
#' the approximation to the group's log-likelihood is
#' \eqn{h_g(\hat b_g) - \frac12 \log\det(I + L' A_g L)}, with \eqn{A_g} the
#' observed information of the group's rows about their effects. The outer
#' step maximises the sum over the groups in the fixed coefficients, the log
#' precision parameters and the entries of \eqn{L} (diagonal entries kept
#' non-negative), starting from the fixed-effects fit, by [stats::nlminb()];
#' Newton steps with the numerical Hessian of the Laplace log-likelihood then
#' polish the estimates, and the inverse of that Hessian is the covariance of
#' the estimates (as in \pkg{glmmTMB}). For two components the model is the
#' beta mixed model of `glmmTMB(y ~ x + (1 | g), family = beta_family())`, and
#' the two give the same log-likelihood and estimates.
#'
#' Variances estimated as zero (a diagonal entry of \eqn{L} at its bound)
#' make a singular fit: `print()`, `summary()`, `glance()` and the field
#' `fit$random$singular` report it as such, not as a failure to converge, and
#' the other estimates are those of the model with that effect removed (with
#' all variances zero, the fixed-effects [zadr()] fit).
#'
#' That fixed-effects fit is the model with all variances zero, so its
#' log-likelihood is a lower bound for the mixed fit's: a search that ends
#' below it is restarted from it, and the fit is reported as converged
#' (`fit$converged`) only at a point where the Hessian of the Laplace
#' log-likelihood is negative definite and no higher value lies within a
#' Newton step. Otherwise the fit warns and says so when printed.
#'
#' The work of a fit grows with the rows and groups times the square of the
#' number of effects per group, and with the square of the number of
#' parameters. A fit whose count of operations exceeds
#' `zad_control(mixed_work_limit = )` (2e9 by default, about a minute or two)
#' stops before it starts with an error of class `"zad_cost_error"` that
#' names the sizes; a larger limit (`Inf` for none) lets it run.
#'
#' @section Methods:
#' `fixef()` gives the fixed coefficients, `ranef()` the predicted group
#' effects (conditional modes) with their conditional covariances (attribute
#' `"condVar"`, and standard errors in `as.data.frame()`), `VarCorr()` the
#' estimated \eqn{\Sigma} with standard deviations and correlations; the
#' three generics are those of \pkg{nlme}, re-exported as \pkg{lme4} does.
#' `coef()`, `vcov()` and `confint()` cover the mean and precision
#' parameters (`model` as for [zadr()] fits; the covariance is the inverse
#' Hessian of the Laplace log-likelihood, variance parameters included).
#' `logLik()` is the Laplace log-likelihood with the zero-pattern part; its
#' degrees of freedom count the variance parameters, so `AIC()` and `BIC()`
#' work as usual.
#'
#' `anova(fixed, mixed)` compares the fit with the fixed-effects fit of the
#' same formula without the group term by a likelihood-ratio test. Its
#' p-value is conservative: under the null hypothesis the variances are on
#' the boundary of their space, where the statistic is a mixture of
#' chi-squares rather than the chi-square with the number of variance
#' parameters as degrees of freedom (for one variance, halving the p-value
#' gives the right test).
#'
#' `predict(re.form = NULL)` predicts with the groups' effects (new levels
#' get effects of zero), `re.form = NA` at effects of zero; `fitted()` and
#' `residuals()` are conditional on the effects. `simulate()` draws for the
#' same groups and their predicted effects (`re.form = NULL`) or for new
#' groups, effects drawn from \eqn{N(0, \Sigma)} (`re.form = NA`, the
#' default, as in \pkg{lme4}).
#'
#' @param object,x a `"zadr_mixed"` fit (from [zadr()] with a group term).
#' @param model which parameters, as for [zadr()] fits: `"full"` (mean and
#'   precision), `"mean"`, `"precision"` or `"zero"`.
#' @param condVar for `ranef()`: whether to attach the conditional
#'   covariances of the effects.
#' @param newdata optional data frame for predictions (`predict()`,
#'   `augment()`).
#' @param formula for `model.frame()`: the fit.
#' @param type for `predict()`: as for [predict.zadr()] (`"response"`,
#'   `"mean"`, `"link"`, `"precision"`, `"pattern"`, `"zero"`; the last three
#'   do not involve the group effects).
#' @param vcov,method for `confint()`: as for [confint.zadr()]; only Wald
#'   intervals (`method = "wald"`) are offered for fits with group effects,
#'   the others stop with an error of class `"zad_unsupported_error"`.
#' @param re.form `NULL` (with the group effects) or `NA` (effects of zero);
#'   for `simulate()`, `NA` draws new effects for every group.
#' @param na.action for `predict()` on new data, as for [predict.zadr()].
#' @param nsim,seed as for [simulate.zadr()].
#' @param digits number of significant digits to print.
#' @param parm,level for `confint()`, as for [zadr()] fits.
#' @param ... for `anova()`: further fits; otherwise not used.
#' @return
#' \describe{
#'   \item{`fixef()`}{the fixed coefficients, a named vector;}
#'   \item{`ranef()`}{a list of class `"ranef.zadr_mixed"` with one data
#'     frame of the predicted effects (rows: groups) and, with `condVar`,
#'     their conditional covariances as its attribute `"condVar"`;}
#'   \item{`VarCorr()`}{a list of class `"VarCorr.zadr_mixed"` with the
#'     covariance matrix of the grouping factor's effects;}
#'   \item{`tidy()`, `glance()`}{tibbles, `tidy()` with a column `effect`
#'     (`"fixed"` or `"ran_pars"`) as for lme4 fits;}
#'   \item{the others}{as for [zadr()] fits.}
#' }
#' @examples
#' set.seed(4)
#' G <- 30
#' d <- data.frame(site = factor(rep(seq_len(G), each = 12)), x = runif(G * 12))
#' u <- matrix(rnorm(2 * G, sd = 0.4), G)
#' eta <- cbind(0.3 + 0.8 * d$x, -0.2 + 0.5 * d$x) + u[d$site, ]
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' d$Y <- rzad(nrow(d), mu, phi = 25, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.85, 0.15))
#' fit <- zadr(Y ~ x + (1 | site), data = d)
#' fit
#' VarCorr(fit)
#' head(ranef(fit)$site)
#' head(predict(fit, re.form = NA))
#' \donttest{
#' anova(zadr(Y ~ x, data = d), fit)
#' summary(zadr(Y ~ x + diag(1 | site), data = d))
#' }
#' @name zadr_mixed
NULL

#' @importFrom nlme fixef ranef VarCorr
#' @export
nlme::fixef
#' @export
nlme::ranef
#' @export
nlme::VarCorr

# The estimated parameters on the scale the optimiser used (log precision
# parameters) with their covariance, and the map to the reported scale (a
# common precision on its natural scale).
mixed_vcov_full <- function(object) {
  vc <- object$random$vcov
  nt <- object$random$npar
  k <- nrow(vc) - nt
  v <- vc[seq_len(k), seq_len(k), drop = FALSE]
  if (is.null(object$precision)) {
    # d phi / d log(phi) = phi
    J <- c(rep(1, k - 1L), object$phi)
    v <- v * outer(J, J)
  }
  v
}

#' @rdname zadr_mixed
#' @export
fixef.zadr_mixed <- function(object, model = c("mean", "full", "precision"), ...) {
  model <- match.arg(model)
  coef.zadr_mixed(object, model = model)
}

#' @rdname zadr_mixed
#' @export
coef.zadr_mixed <- function(object, model = c("full", "mean", "precision", "zero"), ...)
  coef.zadr(object, model = match.arg(model))

#' @rdname zadr_mixed
#' @export
vcov.zadr_mixed <- function(object, model = c("full", "mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  if (model == "zero") return(zero_vcov(object$zero))
  v <- mixed_vcov_full(object)
  nm <- names(coef(object))
  dimnames(v) <- list(nm, nm)
  k <- length(object$coefficients)
  keep <- switch(model, full = seq_len(nrow(v)), mean = seq_len(k),
                 precision = seq.int(k + 1L, nrow(v)))
  v[keep, keep, drop = FALSE]
}

#' @rdname zadr_mixed
#' @export
confint.zadr_mixed <- function(object, parm, level = 0.95,
                               model = c("full", "mean", "precision", "zero"), vcov = NULL,
                               method = c("wald", "profile", "profile_br", "boot"), ...) {
  method <- match.arg(method)
  if (method != "wald")
    refuse_for_mixed(object, sprintf("confint(method = \"%s\")", method),
                     "use method = \"wald\" (Wald intervals of the fixed effects)")
  confint_fit(object, parm, level, match.arg(model), vcov, method, ...)
}

#' @rdname zadr_mixed
#' @export
ranef.zadr_mixed <- function(object, condVar = TRUE, ...) {
  U <- as.data.frame(object$random$modes, check.names = FALSE)
  if (condVar) attr(U, "condVar") <- object$random$condvar
  out <- stats::setNames(list(U), deparse1(object$random$terms$group))
  class(out) <- "ranef.zadr_mixed"
  out
}

#' @export
print.ranef.zadr_mixed <- function(x, ...) {
  for (g in names(x)) {
    cat("$", g, "\n", sep = "")
    y <- x[[g]]
    attr(y, "condVar") <- NULL
    print(y, ...)
  }
  invisible(x)
}

#' @rdname zadr_mixed
#' @param row.names,optional not used.
#' @export
as.data.frame.ranef.zadr_mixed <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- lapply(names(x), function(g) {
    U <- x[[g]]
    cv <- attr(U, "condVar")
    se <- if (!is.null(cv)) sqrt(t(apply(cv, 3L, diag))) else
      matrix(NA_real_, nrow(U), ncol(U))
    se <- matrix(se, nrow(U), ncol(U))
    data.frame(grpvar = g, term = rep(names(U), each = nrow(U)),
               grp = rep(rownames(U), ncol(U)), condval = unlist(U, use.names = FALSE),
               condsd = as.vector(se), stringsAsFactors = FALSE)
  })
  do.call(rbind, out)
}

#' @rdname zadr_mixed
#' @export
VarCorr.zadr_mixed <- function(x, ...) {
  S <- x$random$Sigma
  sd <- sqrt(diag(S))
  cr <- S / outer(sd, sd)
  cr[!is.finite(cr)] <- 0
  diag(cr) <- 1
  out <- stats::setNames(list(structure(S, stddev = sd, correlation = cr)),
                         deparse1(x$random$terms$group))
  structure(out, diagonal = x$random$diag, class = "VarCorr.zadr_mixed")
}

#' @export
print.VarCorr.zadr_mixed <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  for (g in names(x)) {
    S <- x[[g]]
    sd <- attr(S, "stddev")
    cat("Group effects '", g, "'", if (isTRUE(attr(x, "diagonal"))) " (diagonal covariance)",
        ":\n", sep = "")
    tab <- cbind("Std.Dev." = format(sd, digits = digits))
    cr <- attr(S, "correlation")
    if (length(sd) > 1L && !isTRUE(attr(x, "diagonal"))) {
      cc <- format(round(cr, 2L), nsmall = 2L)
      cc[upper.tri(cc, diag = TRUE)] <- ""
      tab <- cbind(tab, "Corr" = "", cc[, -ncol(cc), drop = FALSE])
      colnames(tab)[-(1:2)] <- ""
    }
    rownames(tab) <- names(sd)
    print(tab, quote = FALSE, right = TRUE)
  }
  invisible(x)
}

#' @rdname zadr_mixed
#' @export
logLik.zadr_mixed <- function(object, ...) {
  structure(object$loglik, df = length(coef(object)) + object$random$npar +
              zero_df(object$zero), nobs = object$nobs, class = "logLik")
}

#' @rdname zadr_mixed
#' @export
nobs.zadr_mixed <- function(object, ...) object$nobs

#' @rdname zadr_mixed
#' @export
anova.zadr_mixed <- function(object, ...) zad_anova(c(list(object), list(...)))

#' @rdname zadr_mixed
#' @param formula. for `update()`: changes to the formula, as in
#'   [stats::update.formula()].
#' @param evaluate for `update()`: `FALSE` returns the new call unevaluated.
#' @export
update.zadr_mixed <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  if (!missing(formula.))
    call$formula <- stats::update.formula(formula(object), stats::as.formula(formula.))
  for (a in names(extras)) call[a] <- list(extras[[a]])
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname zadr_mixed
#' @export
formula.zadr_mixed <- function(x, ...) x$random$terms$formula

#' @rdname zadr_mixed
#' @export
model.frame.zadr_mixed <- function(formula, ...) formula$model

#' @rdname zadr_mixed
#' @export
print.zadr_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header("Zero-adjusted Dirichlet regression with group effects (Laplace)", x$call)
  print_estimates(x, digits)
  cat("\n")
  print(VarCorr(x), digits = digits)
  cat(sprintf("%d observations in %d groups\n", x$nobs, nlevels(x$random$group)))
  cat_wrapped(zero_model_line(x))
  cat(sprintf("Log-likelihood (Laplace) %s\n", format(x$loglik, digits = digits)))
  mixed_notes(x)
  invisible(x)
}

mixed_notes <- function(x) {
  if (isTRUE(x$random$singular))
    cat("Singular fit: some variances (or combinations of the effects) are estimated as zero.\n")
  if (!isTRUE(x$converged))
    cat("The Laplace likelihood may not be at its maximum (see the warning of the fit).\n")
}

#' @rdname zadr_mixed
#' @export
summary.zadr_mixed <- function(object, ...) {
  cf <- coef(object)
  se <- sqrt(diag(vcov(object)))
  z <- cf / se
  tab <- cbind(Estimate = cf, "Std. Error" = se, "z value" = z,
               "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  if (is.null(object$precision)) tab["(phi)", 3:4] <- NA
  ll <- logLik(object)
  structure(list(call = object$call, coefficients = tab, varcor = VarCorr(object),
                 ngroups = nlevels(object$random$group), nobs = object$nobs,
                 logLik = ll, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                 zero_line = zero_model_line(object), zero = object$zero,
                 singular = object$random$singular, converged = object$converged,
                 base = colnames(object$fitted.values)[fit_base(object)]),
            class = "summary.zadr_mixed")
}

#' @rdname zadr_mixed
#' @export
print.summary.zadr_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header("Zero-adjusted Dirichlet regression with group effects (Laplace)", x$call)
  cat("Fixed effects (log-ratios against '", x$base, "'; precision):\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "", ...)
  cat("\n")
  print(x$varcor, digits = digits)
  cat(sprintf("%d observations in %d groups\n", x$nobs, x$ngroups))
  cat_wrapped(x$zero_line)
  cat(loglik_line(as.numeric(x$logLik), attr(x$logLik, "df"), x$AIC, x$BIC,
                  before = " (Laplace)", lead = ""))
  mixed_notes(list(random = list(singular = x$singular), converged = x$converged))
  invisible(x)
}

# The group effects' contribution to the predictors of rows with grouping
# values `g` (matched to the fitted levels; others get zero) and design V.
group_offset <- function(object, g, V) {
  U <- object$random$modes
  K <- ncol(object$coefficients)
  q <- ncol(V)
  i <- match(as.character(g), rownames(U))
  Ug <- U[ifelse(is.na(i), 1L, i), , drop = FALSE]
  Ug[is.na(i), ] <- 0
  out <- matrix(0, length(g), K)
  for (k in seq_len(K)) for (a in seq_len(q))
    out[, k] <- out[, k] + V[, a] * Ug[, (k - 1L) * q + a]
  out
}

#' @rdname zadr_mixed
#' @export
predict.zadr_mixed <- function(object, newdata, re.form = NULL,
                               type = c("response", "mean", "link", "precision", "pattern",
                                        "zero"),
                               na.action = stats::na.pass, ...) {
  warn_unused("predict", ...)
  type <- match.arg(type)
  with_re <- is.null(re.form)
  if (!with_re && !(length(re.form) == 1L && is.na(re.form)))
    stop_input("predict(): 're.form' must be NULL (with the group effects) or NA (without them)")
  if (type %in% c("precision", "pattern", "zero"))
    return(predict.zadr(object, newdata, type = type, na.action = na.action))
  base <- fit_base(object)
  if (missing(newdata) || is.null(newdata)) {
    x <- object$x
    off <- if (with_re) group_offset(object, object$random$group, object$random$V)
    w_probs <- if (!is.null(object$zero)) zero_row_probs(object$zero, object)
    keep_na <- TRUE
  } else {
    des <- new_designs(object, newdata, na.action)
    x <- des$x
    off <- NULL
    if (with_re) {
      nd <- newdata
      if (nrow(x) != nrow(newdata)) nd <- newdata[match(rownames(x), rownames(newdata)), ,
                                                   drop = FALSE]
      rd <- random_design_new(object$random$terms, nd, object$random$xlevels,
                              object$random$contrasts)
      off <- group_offset(object, rd$g, rd$V)
    }
    if (type == "response") {
      if (is.null(object$zero))
        stop_input(paste0("predict(): this fit conditions on the observed zero patterns ",
                          "(zero = NULL), so type = \"response\" is only available for the ",
                          "rows of the fit; use type = \"mean\""))
      w_probs <- zero_row_probs(object$zero, object, newdata, na.action)
    }
    keep_na <- FALSE
  }
  eta <- x %*% object$coefficients
  if (!is.null(off)) eta <- eta + off
  dimnames(eta) <- list(rownames(x), colnames(object$coefficients))
  fin <- function(v) if (keep_na) stats::napredict(object$na.action, v) else v
  if (type == "link") return(fin(eta))
  mu <- mean_map(eta, base)
  dimnames(mu) <- list(rownames(x), colnames(object$fitted.values))
  if (type == "mean") return(fin(mu))
  if (is.null(object$zero)) return(fin(renormalise(mu, object$y > 0)))
  # (the log-means from the predictors, for rows whose means underflow)
  fin(zero_expected(object$zero, mu, w_probs,
                    function(i) log_mean_map(eta[i, , drop = FALSE], base)))
}

# The grouping factor (as character, NA allowed) and random-effects design of
# new rows. The design is built with the levels and contrasts of the fit's
# factors (`xlev`, `contrasts`), so that a factor of `newdata` holding some
# of the levels, or all of them in another order, gives the columns the
# fitted effects belong to.
random_design_new <- function(re, newdata, xlev = NULL, contrasts = NULL) {
  gv <- all.vars(re$group)
  miss <- setdiff(gv, names(newdata))
  if (length(miss))
    stop_input(sprintf(paste0("predict(): 'newdata' lacks the grouping variable%s %s of the ",
                              "group effects; add %s, or use re.form = NA to predict without ",
                              "the group effects"),
                       if (length(miss) > 1L) "s" else "", paste0("'", miss, "'", collapse = ", "),
                       if (length(miss) > 1L) "them" else "it"))
  g <- group_values(re, newdata)
  tt <- stats::terms(re$lhs)
  mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = xlev)
  V <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
  if (length(g) != nrow(V))
    stop_input(sprintf("'newdata' must hold the grouping variable '%s'", deparse1(re$group)))
  list(g = as.character(g), V = V)
}

#' @rdname zadr_mixed
#' @export
fitted.zadr_mixed <- function(object, ...) predict(object)

#' @rdname zadr_mixed
#' @export
residuals.zadr_mixed <- function(object, type = c("response", "pearson", "quantile", "raw"),
                                 ...) {
  warn_unused("residuals", ...)
  type <- match_residual_type(type)
  stats::naresid(object$na.action, residual_matrix(object, type))
}

#' @rdname zadr_mixed
#' @export
simulate.zadr_mixed <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  warn_unused("simulate", ...)
  rng <- simulation_seed(seed)
  if (!is.null(rng$restore)) on.exit(rng$restore())
  nsim <- check_nsim(nsim)
  with_re <- is.null(re.form)
  if (!with_re && !(length(re.form) == 1L && is.na(re.form)))
    stop_input("simulate(): 're.form' must be NULL (the fitted groups' effects) or NA (new effects)")
  check_simulation_size(nsim, nrow(object$fitted.values), ncol(object$fitted.values),
                        object$control$memory_limit)
  eta0 <- object$x %*% object$coefficients
  g <- object$random$group
  L <- object$random$L
  base <- fit_base(object)
  one <- object
  class(one) <- "zadr"
  sims <- lapply(seq_len(nsim), function(i) {
    U <- if (with_re) object$random$modes else {
      G <- nlevels(g)
      m <- ncol(L)
      matrix(stats::rnorm(G * m), G, m) %*% t(L)
    }
    dimnames(U) <- dimnames(object$random$modes)
    obj <- object
    obj$random$modes <- U
    mu <- mean_map(eta0 + group_offset(obj, g, object$random$V), base)
    dimnames(mu) <- dimnames(object$fitted.values)
    one$fitted.values <- mu
    simulate.zadr(one, 1L)[[1L]]
  })
  simulation_frame(sims, rownames(sims[[1L]]), rng$seed)
}

#' @rdname zadr_mixed
#' @export
tidy.zadr_mixed <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  # every part: mean and precision, and the zero model's coefficients
  pars <- all_parameters(x)
  fixed <- cbind(effect = "fixed", group = NA_character_,
                 wald_table(structure(x, class = "zadr"), pars$theta, sqrt(diag(pars$V)),
                            conf.int, conf.level),
                 stringsAsFactors = FALSE)
  vc <- VarCorr(x)[[1L]]
  sd <- attr(vc, "stddev")
  cr <- attr(vc, "correlation")
  ij <- which(lower.tri(cr), arr.ind = TRUE)
  rn <- names(sd)
  ran <- data.frame(effect = "ran_pars", group = deparse1(x$random$terms$group),
                    component = NA_character_,
                    term = c(paste0("sd__", rn),
                             if (!x$random$diag && nrow(ij))
                               paste0("cor__", rn[ij[, 2L]], ".", rn[ij[, 1L]])),
                    estimate = c(unname(sd), if (!x$random$diag && nrow(ij)) cr[ij]),
                    std.error = NA_real_, statistic = NA_real_, p.value = NA_real_,
                    stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) ran$conf.low <- ran$conf.high <- NA_real_
  tibble::as_tibble(rbind(fixed, ran))
}

#' @rdname zadr_mixed
#' @export
glance.zadr_mixed <- function(x, ...) {
  ll <- logLik(x)
  tibble::tibble(nobs = as.integer(nobs(x)), ngroups = nlevels(x$random$group),
                 df = as.integer(attr(ll, "df")), logLik = as.numeric(ll),
                 AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                 singular = isTRUE(x$random$singular), converged = isTRUE(x$converged))
}

#' @rdname zadr_mixed
#' @param data for `augment()`: the data the fit was made on (default
#'   its model frame); with `newdata`, new data are predicted with the group
#'   effects.
#' @param type.residuals for `augment()`: the residual type.
#' @param conf.int,conf.level for `tidy()`: Wald intervals of the fixed
#'   effects.
#' @export
augment.zadr_mixed <- function(x, data = NULL, newdata = NULL, type.residuals = "quantile",
                               ...)
  augment.zadr(x, data = data, newdata = newdata, type.residuals = type.residuals)

#' @rdname zadr_mixed
#' @param which for `plot()`: the panels, 1 (quantile residuals against
#'   fitted means, one colour per component) and 2 (their normal Q-Q plot).
#' @param ask,col,components,legend for `plot()`: as for [plot.zadr()].
#' @export
plot.zadr_mixed <- function(x, which = 1:2, ask = NULL, col = NULL, components = NULL,
                            legend = TRUE, ...) {
  which <- check_which(which, 1:2, 2L, ncol(x$y))
  nm <- colnames(x$y)
  comp <- select_components(components, nm)
  pal <- component_palette(nm, comp, x$y, col)
  legend <- check_legend(legend)
  rq <- residuals(x, type = "quantile")
  mu <- predict(x, type = "mean")
  with_ask(length(which), ask, {
    for (w in which) switch(w,
      residuals_vs_fitted(mu, rq, comp, pal, legend, ...),
      residual_qq(rq, comp, pal, legend, ...))
  })
  invisible(x)
}

#' @rdname zadr_mixed
#' @param fit for `extractAIC()`: the fit.
#' @param scale,k for `extractAIC()`: as in [stats::extractAIC()].
#' @export
extractAIC.zadr_mixed <- function(fit, scale = 0, k = 2, ...) extractAIC.zadr(fit, scale, k)

#' @rdname zadr_mixed
#' @param fitted for `profile()`: the fit.
#' @export
profile.zadr_mixed <- function(fitted, ...)
  refuse_for_mixed(fitted, "profile()", "use confint(fit) for Wald intervals")

#' @rdname zadr_mixed
#' @exportS3Method sandwich::estfun
estfun.zadr_mixed <- function(x, ...)
  refuse_for_mixed(x, "estfun() (score contributions of the rows)",
                   paste0("the rows of a group share its effects, so use vcov(fit), ",
                          "whose Laplace information accounts for that"))

#' @rdname zadr_mixed
#' @exportS3Method sandwich::bread
bread.zadr_mixed <- function(x, ...)
  refuse_for_mixed(x, "bread()", "use vcov(fit)")

#' @rdname zadr_mixed
#' @exportS3Method marginaleffects::sanitize_model_specific
sanitize_model_specific.zadr_mixed <- function(model, ...)
  refuse_for_mixed(model, "marginaleffects",
                   paste0("use predict(fit, newdata) for predictions with or without ",
                          "the group effects (re.form = NA)"))

#' @rdname zadr_mixed
#' @exportS3Method emmeans::recover_data
recover_data.zadr_mixed <- function(object, ...) {
  # (emmeans reports a character result of recover_data() as its error)
  tryCatch(refuse_for_mixed(object, "emmeans(): a reference grid",
                            "use predict(fit, newdata, re.form = NA) on a grid of the covariates"),
           zad_unsupported_error = function(e) conditionMessage(e))
}

#' @rdname zadr_mixed
#' @param scope,test,trace for `drop1()` and `add1()`: not used; these
#'   methods are not available for fits with group effects.
#' @export
drop1.zadr_mixed <- function(object, scope, test, k = 2, trace = FALSE, ...)
  refuse_for_mixed(object, "drop1()",
                   "compare fits with anova(fit, update(fit, . ~ . - term))")

#' @rdname zadr_mixed
#' @export
add1.zadr_mixed <- function(object, scope, test, k = 2, trace = FALSE, ...)
  refuse_for_mixed(object, "add1()",
                   "compare fits with anova(fit, update(fit, . ~ . + term))")

#' @rdname zadr_mixed
#' @export
VarCorr.zadr <- function(x, ...)
  stop_unsupported("VarCorr(): this fit has no group effects; add a term such as (1 | g) ",
                   "to the formula to estimate their variances")

#' @rdname zadr_mixed
#' @export
VarCorr.zad_mle <- VarCorr.zadr
