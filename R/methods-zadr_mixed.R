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
#' Several terms may be given, crossed (`(1 | site) + (1 | year)`) or
#' nested (`(1 | site/plot)`, the terms of `site` and of `plot:site`), each
#' with its own covariance; case weights weight every row's term.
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
#' non-negative), starting from the fixed-effects fit, by the quasi-Newton
#' search of [stats::nlminb()] with the exact gradient of the Laplace
#' log-likelihood (the envelope theorem at the modes, and the derivative of
#' the log-determinant through the modes); Newton steps with the Hessian from
#' central differences of that gradient then polish the estimates, and the
#' inverse of that Hessian is the covariance of the estimates (as in
#' \pkg{glmmTMB}). For two components the model is the
#' beta mixed model of `glmmTMB(y ~ x + (1 | g), family = beta_family())`, and
#' the two give the same log-likelihood and estimates.
#'
#' @section Restricted likelihood (REML):
#' `zadr(..., REML = TRUE)` estimates the precision parameters and
#' \eqn{\Sigma} by maximising the restricted likelihood: the Laplace
#' approximation of the integral over the group effects and the mean
#' coefficients together (a flat prior on the coefficients), as \pkg{glmmTMB}
#' does with `REML = TRUE` for non-Gaussian families. The criterion is
#' \deqn{h(\hat\beta, \hat b) - \frac12 \log\det H + \frac{pK}{2}\log(2\pi),}
#' \eqn{(\hat\beta, \hat b)} the joint mode of the log-density \eqn{h} of
#' the coefficients and the effects, \eqn{H} its negative Hessian there (the
#' observed information) and \eqn{pK} the number of mean coefficients; with
#' the zero-pattern model's log-likelihood added, `logLik()` reports it. For
#' two components it equals glmmTMB's REML criterion for the beta family. The
#' joint Hessian is a group-block matrix with a dense border for the
#' coefficients, so its determinant is taken through the Schur complement
#' \eqn{S} over the coefficients; the joint mode is found by Newton steps in
#' the coefficients with the groups' modes found at each. The outer search
#' (in the precision parameters and \eqn{L}) uses a gradient by central
#' differences of the criterion, and the same Newton polish as the ML fit.
#'
#' The fit reports the coefficients at the joint mode (as glmmTMB does) and
#' `fit$REML` is `TRUE`; `print()` and `summary()` say "REML". `vcov()` is
#' the covariance of the Gaussian approximation of the joint posterior of
#' the coefficients and the variance parameters (glmmTMB's): for the
#' coefficients \eqn{S^{-1} + J V J'}, \eqn{V} the inverse of minus the
#' criterion's Hessian in the precision and covariance parameters and \eqn{J}
#' the derivative of the joint mode in them; `ranef()`'s conditional
#' covariances are given the coefficients. The criterion is the likelihood
#' of the data with the mean part's information removed, so criteria,
#' `AIC()` and `BIC()` are comparable only between REML fits with the same
#' mean part: `anova()` compares REML fits that differ in their group
#' effects or precision part and stops with an error of class
#' `"zad_input_error"` for REML fits of different mean parts or a mix of
#' REML and ML fits (refit with `REML = FALSE`, as for lme4's comparisons of
#' fixed effects), and `drop1()` of mean terms stops likewise. Refits
#' (`update()`, the bootstrap, `drop1()` of precision or zero terms) keep
#' `REML`.
#'
#' Which to use: ML estimates of the standard deviations are biased low when
#' the groups are few, because they ignore the degrees of freedom spent on
#' the mean coefficients; REML corrects that to first order. In
#' `tools/mixed-reml-simulation.R` (D = 3, random intercepts on both
#' log-ratios, 30\% of rows with a zero; results in
#' `tools/MIXED-REML-SIMULATION.md`) ML's SDs were biased low by 8-11\% with
#' 10 groups of 5 or 12 of 6 rows and by 4-7\% with 15 groups of 10; REML
#' raised them by 4-7\% of the true SD, leaving biases of -0.4\% to -4\%
#' (Monte Carlo standard errors 1.3-2.3\%; negative in every case, so not
#' shown to be zero), and raised the Wald coverage of the mean coefficients
#' by amounts of the order of the Monte Carlo error.
#' Use REML for the variances (and so the standard errors that depend on
#' them) with few groups; use ML (the default) to compare mean parts by
#' likelihood-ratio tests or AIC. With many groups the two agree closely.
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
#' parameters. A fit whose estimated count of operations exceeds
#' `zad_control(mixed_work_limit = )` (2e9 by default, about a minute or two)
#' stops before it starts with an error of class `"zad_cost_error"` that
#' names the sizes; the work is also counted while the fit runs (every pass
#' over the rows), and a fit that needs more passes than estimated stops with
#' the same error once its count exceeds the limit. A larger limit (`Inf` for
#' none) lets it run; the limits of the search itself are in [zad_control()].
#'
#' @section Methods:
#' `fixef()` gives the fixed coefficients, `ranef()` the predicted group
#' effects (conditional modes) with their conditional covariances (attribute
#' `"condVar"`, and standard errors in `as.data.frame()`), `VarCorr()` the
#' estimated \eqn{\Sigma} with standard deviations and correlations; the
#' three generics are those of \pkg{nlme}, re-exported as \pkg{lme4} does.
#' `ranef()` and `VarCorr()` have one entry per group-effect term, in the
#' order of the formula and named as \pkg{lme4} names the grouping factors
#' (`"site"`, `"plot:site"` for the plots of `(1 | site/plot)`), and the
#' `grpvar` column of `as.data.frame(ranef(fit))` says which. `print()` and
#' `summary()` give a block per term with its number of groups.
#' `coef()` and `vcov()` cover the mean and precision parameters (`model`
#' as for [zadr()] fits; the covariance is the inverse Hessian of the Laplace
#' log-likelihood, variance parameters included). `logLik()` is the Laplace
#' log-likelihood with the zero-pattern part; its degrees of freedom count
#' the variance parameters, so `AIC()` and `BIC()` work as usual.
#'
#' `confint()` gives Wald intervals (the default) for the fixed parameters
#' and, after them, for the standard deviations of the effects, in rows
#' named `"sd__"` and the effect (`model = "random"` gives these alone);
#' with several terms the term follows, `"sd__b:(Intercept)|site"`.
#' Those are computed on the log scale, as \pkg{glmmTMB} does:
#' \eqn{\exp(\log s \mp z\, se(\log s))}, with \eqn{se(\log s)} by the
#' delta method from the covariance of the free entries of \eqn{L}; a
#' standard deviation estimated as zero has none (`NA`). `vcov` serves the
#' fixed parameters' rows only. `method = "boot"` gives parametric bootstrap
#' intervals (arguments `R`, `type`, `seed`, `cores` and `progress` as for
#' [confint.zadr()]): each replicate draws new group effects from
#' \eqn{N(0, \hat\Sigma)} and a response as `simulate()` does, and is
#' refitted with the fit's formula, weights, zero model and settings; the
#' replicates do not depend on `cores`.
#'
#' `method = "profile"` gives profile-likelihood intervals for the mean and
#' precision parameters and the standard deviations of the effects: the
#' values where the likelihood-ratio statistic, with every other outer
#' parameter (coefficients, precision, all of \eqn{\Sigma}) re-maximised,
#' reaches `qchisq(level, 1)`, found by root finding as for [zadr()] fits
#' (see [profile.zadr()]). Each point of the profile is a Laplace fit with
#' one parameter held, by the fit's search and polish from the neighbouring
#' point, so an interval costs some tens of such fits. The standard deviation
#' of an effect is profiled on its own scale: with an unstructured
#' \eqn{\Sigma} it is held by writing \eqn{\Sigma} with the Cholesky factor
#' of the effects taken with that effect first, whose first diagonal entry
#' is the standard deviation, the correlations and the other standard
#' deviations free. Its lower limit is 0 where the fit with that effect
#' removed is within the cut-off (as for a standard deviation estimated as
#' zero), as \pkg{lme4} and \pkg{glmmTMB} report it. The profile is
#' counted against the fit's `zad_control(mixed_work_limit = )`, before it
#' starts and while it runs, and stops with an error of class
#' `"zad_cost_error"` above it (choose fewer parameters with `parm`).
#' `profile()` traces the same profiles (arguments as for
#' [profile.zadr()]; `which` may name the standard deviations), with the
#' points in `par.vals` on the scales `confint()` reports (a common
#' precision on its natural scale, the standard deviations). The
#' zero-pattern model's profile intervals (`model = "zero"`), which do not
#' involve the effects, are those of the fit without group effects.
#'
#' `anova(fixed, mixed)` compares fits by likelihood-ratio tests. Under the
#' smaller model the added variances are zero, on the boundary of their
#' space, where the statistic is not chi-square on the difference of
#' degrees of freedom. Fits are nested when every grouping factor of the
#' smaller is one of the larger's, with its entries of \eqn{\Sigma} among
#' the larger's for that factor (two terms on one factor, such as
#' `(1 | g) + (0 + x | g)`, are one block-diagonal covariance); other pairs
#' stop with an error of class `"zad_unsupported_error"` (compare them by
#' `AIC()`). Where the larger fit adds one effect (the same fixed part, the
#' other factors alike, one effect more for one factor, such as
#' `(1 | year)` beside `(1 | site)` for two components): for a
#' single variance, as with `(1 | g)` for
#' two components or one more term of a diagonal covariance, the p-value is
#' that of the 50:50 mixture of chi-squares on 0 and 1 degrees of freedom,
#' `0.5 * pchisq(lr, 1, lower.tail = FALSE)`; for an effect added with its
#' covariances with the m effects already there, such as a random slope
#' beside a random intercept for two components, the 50:50 mixture of
#' chi-squares on m and m + 1 (Self and Liang 1987; Stram and Lee 1994).
#' A comparison that adds several variances at once (random intercepts on
#' several log-ratios) keeps the chi-square p-value, which is conservative,
#' and the table's heading says which rule each test used. Comparisons of
#' the fixed part between fits with the same effects are the usual tests.
#' `drop1()` drops each fixed term (or, with `model =`, each term of the
#' precision or zero-pattern model) and refits the fit with its group
#' effects, and `add1()` adds each term of `scope` to the fixed part likewise;
#' `step()` works through them in both directions.
#'
#' `predict(re.form = NULL)`, the default, predicts with the groups'
#' conditional modes of every term (a level of a term that the fit has not
#' seen gets effects of zero for that term), `re.form = NA` (or `~ 0`) at
#' effects of zero, and, as in \pkg{lme4}, a one-sided formula of some of the
#' fit's terms with the modes of those terms only, the others' effects at
#' zero: `re.form = ~ (1 | site)` for a fit with `(1 | site) + (1 | year)`
#' (new data then need only the grouping variables of the terms named).
#' The formula's terms are read as the fit's (`(1 | site/plot)` is the terms
#' of `site` and `plot:site`) and matched to them by their design and
#' grouping factor; a term the fit does not have is an error of class
#' `"zad_input_error"`. `fitted()`, `residuals()`, `augment()` and the
#' residual panels of `plot()` are conditional on the modes of every term
#' and take the same `re.form` (the residuals then from the predictions with
#' the terms named, the others' effects at zero).
#' `simulate()` draws for the same groups and their modes
#' (`re.form = NULL`) or for new groups, effects of every term drawn from
#' its \eqn{N(0, \Sigma)} (`re.form = NA`, the default, as in \pkg{lme4});
#' with a formula, the terms named keep their modes and the others get new
#' effects drawn from their \eqn{N(0, \Sigma_t)}.
#' marginaleffects' functions are conditional on the modes by default, as
#' `predict()`, and take `re.form` as `predict()` does (marginaleffects
#' warns that it does not know the argument, and passes it on); emmeans'
#' reference grids are over the fixed part and its estimates at effects of
#' zero, as `predict(re.form = NA)`, and take no other `re.form` (see
#' [zad-marginaleffects], [zad-emmeans]). Both
#' take standard errors by the delta method over the fixed parameters'
#' covariance, the modes held at their estimates.
#'
#' `estfun()` and so the sandwich estimators (`sandwich()`, `vcovCL()`) and
#' `bread()` are not offered: the rows of a group share its effects, and
#' their scores are not separate terms of the Laplace likelihood. They stop
#' with an error of class `"zad_unsupported_error"` that points to
#' `vcov()` and the bootstrap.
#'
#' @param object,x a `"zadr_mixed"` fit (from [zadr()] with a group term).
#' @param model which parameters, as for [zadr()] fits: `"full"` (mean and
#'   precision; for `confint()` the effects' standard deviations too),
#'   `"mean"`, `"precision"` or `"zero"`, and for `confint()` `"random"`
#'   (the standard deviations alone); for `drop1()`, the part whose terms
#'   are dropped, as for [drop1.zadr()].
#' @param condVar for `ranef()`: whether to attach the conditional
#'   covariances of the effects.
#' @param newdata optional data frame for predictions (`predict()`,
#'   `augment()`).
#' @param formula for `model.frame()`: the fit.
#' @param type for `predict()`: as for [predict.zadr()] (`"response"`,
#'   `"mean"`, `"link"`, `"precision"`, `"pattern"`, `"zero"`; the last three
#'   do not involve the group effects); for `car::Anova()`, the type of the
#'   tests, `"II"` or `"III"`.
#' @param vcov,method for `confint()`: as for [confint.zadr()], see the
#'   section Methods.
#' @param re.form which group-effect terms to condition on: `NULL` (the
#'   conditional modes of every term, the default of `predict()`,
#'   `fitted()`, `residuals()`, `augment()` and `plot()`), `NA` or `~ 0`
#'   (none: effects of zero), or a one-sided formula of some of the fit's
#'   terms, such as `~ (1 | site)` (the modes of those terms, the others'
#'   effects at zero), as in \pkg{lme4}. For `simulate()` the terms
#'   conditioned on keep their modes and the others get new effects drawn
#'   from their \eqn{N(0, \Sigma_t)}: `NULL` draws with every term's modes,
#'   `NA` (its default) new effects of every term.
#' @param na.action for `predict()` on new data, as for [predict.zadr()].
#' @param nsim,seed as for [simulate.zadr()].
#' @param digits number of significant digits to print.
#' @param parm,level for `confint()`, as for [zadr()] fits (`parm` may name
#'   the standard deviations, `"sd__b:(Intercept)"`); `level` also sets the
#'   intervals of the conditional modes in `plot()`.
#' @param ... for `anova()`: further fits; for `confint(method = "boot")`
#'   the bootstrap's settings (`R`, `type`, `seed`, `cores`, `progress`, as
#'   for [confint.zadr()]); otherwise not used.
#' @return
#' \describe{
#'   \item{`fixef()`}{the fixed coefficients, a named vector;}
#'   \item{`ranef()`}{a list of class `"ranef.zadr_mixed"` with, for each
#'     term, a data frame of the predicted effects (rows: groups) and, with
#'     `condVar`, their conditional covariances as its attribute
#'     `"condVar"`;}
#'   \item{`VarCorr()`}{a list of class `"VarCorr.zadr_mixed"` with the
#'     covariance matrix of each term's effects;}
#'   \item{`tidy()`, `glance()`}{tibbles, `tidy()` with a column `effect`
#'     (`"fixed"` or `"ran_pars"`) and the term in `group`, as for lme4
#'     fits; `glance()` has `ngroups`, with several terms one column per
#'     term, `ngroups_<term>`;}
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
#' # Wald intervals, the standard deviations of the effects included
#' confint(fit)
#' # the conditional modes of the groups with 95% intervals
#' plot(fit, which = 3)
#' \donttest{
#' # profile-likelihood intervals of a slope and a standard deviation
#' confint(fit, parm = c("y2:x", "sd__y2:(Intercept)"), method = "profile")
#' anova(zadr(Y ~ x, data = d), fit)
#' summary(zadr(Y ~ x + diag(1 | site), data = d))
#' # restricted likelihood: the SDs corrected for the mean coefficients
#' VarCorr(zadr(Y ~ x + (1 | site), data = d, REML = TRUE))
#' # a second, crossed grouping: a term each, tested by anova()
#' d$year <- factor(rep(1:4, length.out = nrow(d)))
#' fit2 <- zadr(Y ~ x + (1 | site) + diag(1 | year), data = d)
#' VarCorr(fit2)
#' # with the site modes only, the years' effects at zero
#' head(predict(fit2, re.form = ~ (1 | site), type = "mean"))
#' confint(fit2, model = "random")
#' anova(fit, fit2)
#' plot(fit2, which = 3)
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

# The number of groups in glance(): `ngroups` for one term, and with several
# terms one column per term, "ngroups_<term>".
glance_ngroups <- function(x) {
  n <- random_ngroups(x)
  if (length(n) == 1L) return(list(ngroups = unname(n)))
  stats::setNames(as.list(unname(n)), paste0("ngroups_", names(n)))
}

# ---- the group effects of a fit: one entry per term ---------------------------
#
# A mixed fit's `random` holds the terms of its formula (`terms`,
# random_terms()'s result) and, in `parts`, one entry per group-effect term
# in formula order, named as lme4 names grouping factors ("site",
# "plot:site"). The entries of L of every term, term after term, follow the
# fixed parameters in the fit's covariance `vcov`.

# One term's entry from its pieces: the term's design `rd` (grouping factor
# g over the rows, design V, its xlevels and contrasts), the bar `term`
# (list(lhs, group, diag)), its `name`, the lower-triangular factor `L` of
# Sigma and its free entries `theta`, the modes `modes` (G x m, u_g = L b_g)
# and their conditional covariances `condvar` (m x m x G), the entries of
# theta held on the boundary `at_zero`, and the log-ratios' names `lr`. The
# effects are named "<log-ratio>:<design column>" (effect (k - 1) q + a of
# log-ratio k and design column a). Singular: an entry held at zero or an
# eigenvalue of Sigma at zero.
random_term_part <- function(rd, term, name, L, theta, modes, condvar, at_zero, lr) {
  eff <- paste0(rep(lr, each = ncol(rd$V)), ":", rep(colnames(rd$V), length(lr)))
  Sigma <- L %*% t(L)
  dimnames(Sigma) <- list(eff, eff)
  dimnames(modes) <- list(levels(rd$g), eff)
  dimnames(condvar) <- list(eff, eff, levels(rd$g))
  singular <- any(at_zero) || min(eigen(Sigma, TRUE, TRUE)$values) <=
    1e-10 * max(1, max(diag(Sigma)))
  list(name = name, term = term, group = rd$g, V = rd$V, xlevels = rd$xlevels,
       contrasts = rd$contrasts, Sigma = Sigma, L = L, theta = theta, modes = modes,
       condvar = condvar, diag = isTRUE(term$diag), npar = length(theta),
       singular = singular)
}

# The group effects of a fit from its terms' entries `parts` (in formula
# order), the formula's random_terms() result `terms`, the covariance of
# c(fixed, precision, theta of every term) `vcov`, whether the precision is
# common (on the log scale in vcov, `log_phi`), and the search's counts.
random_parts <- function(parts, terms, vcov = NULL, log_phi = TRUE, evaluations = NULL,
                         work = NULL) {
  names(parts) <- vapply(parts, `[[`, "", "name")
  list(terms = terms, parts = parts,
       singular = any(vapply(parts, function(p) isTRUE(p$singular), NA)), vcov = vcov,
       npar = sum(vapply(parts, `[[`, 1L, "npar")), log_phi = log_phi,
       evaluations = evaluations, work = work)
}

# The entries of L of every term of a fit's group effects, term after term
# (their order in the covariance).
random_theta <- function(random) unlist(lapply(random$parts, `[[`, "theta"), use.names = FALSE)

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
                               model = c("full", "mean", "precision", "zero", "random"),
                               vcov = NULL,
                               method = c("wald", "profile", "profile_br", "boot"), ...) {
  method <- interval_method(method)
  model <- match.arg(model)
  if (method == "profile_br")
    refuse_for_mixed(object, "confint(method = \"profile_br\")",
                     "use method = \"profile\" (profiles of the Laplace likelihood) or \"boot\"")
  # (the zero-pattern model is the fit's without group effects, whose
  # likelihood factorises from the rest: its profiles are that fit's)
  if (method == "profile" && model == "zero")
    return(confint(object$fixed, if (missing(parm)) NULL else parm, level, model = "zero",
                   vcov = vcov, method = "profile", ...))
  if (method == "profile")
    return(mixed_profile_confint(object, if (missing(parm)) NULL else parm, level, model,
                                 vcov, ...))
  if (method != "wald" || !model %in% c("full", "random"))
    return(confint_fit(object, if (missing(parm)) NULL else parm, level, model, vcov, method,
                       ...))
  level <- check_level(level, "confint")
  warn_unused("confint", ..., where = " with method = \"wald\"")
  if (!is.null(vcov) && model == "random")
    warning("confint(): 'vcov' is not used for the standard deviations of the group effects, ",
            "whose intervals come from the Laplace fit's covariance", call. = FALSE)
  tab <- rbind(if (model == "full") confint_fit(object, NULL, level, "full", vcov, "wald"),
               random_sd_table(object, level)$ci)
  tab[expand_parm(object, if (missing(parm)) NULL else parm, rownames(tab)), , drop = FALSE]
}

# The standard deviations of the group effects, sqrt(diag(Sigma)) = the row
# norms of L, named "sd__<effect>" (as tidy() names them), and with several
# terms "sd__<effect>|<term>"; NULL for a fit without group effects.
random_sd <- function(object) {
  if (!inherits(object, "zadr_mixed")) return(NULL)
  sd <- lapply(object$random$parts, function(p) sqrt(rowSums(p$L^2)))
  stats::setNames(unlist(sd, use.names = FALSE), random_sd_names(object))
}

# The names of random_sd(): "sd__<effect>", with several terms
# "sd__<effect>|<term>".
random_sd_names <- function(object) {
  parts <- object$random$parts
  several <- length(parts) > 1L
  unlist(lapply(parts, function(p)
    paste0("sd__", rownames(p$Sigma), if (several) paste0("|", p$name))), use.names = FALSE)
}

# Wald intervals of the standard deviations of the group effects, on the log
# scale (as glmmTMB gives them): with theta the free entries of a term's L
# (column by column, all of the lower triangle or the diagonal only) and V
# their block of the Laplace covariance, d log sd_i / d L_ic = L_ic / sd_i^2,
# so se(log sd_i) = sqrt(g_i' V g_i) and the interval is
# exp(log sd_i -/+ z se). A standard deviation estimated as zero (its
# entries held on the boundary, without a covariance) has no Wald interval:
# NA. Returns the intervals `ci`, the estimates `sd` and their standard
# errors `se` (sd * se(log sd)), the terms one after another.
random_sd_table <- function(object, level) {
  sd <- random_sd(object)
  r <- object$random
  first <- nrow(r$vcov) - r$npar
  se_log <- unlist(lapply(r$parts, function(p) {
    th <- first + seq_len(p$npar)
    first <<- first + p$npar
    random_se_log(p, r$vcov[th, th, drop = FALSE])
  }), use.names = FALSE)
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- exp(log(sd) + outer(se_log, stats::qnorm(c(a, 1 - a))))
  dimnames(ci) <- list(names(sd), pct)
  list(ci = ci, sd = sd, se = sd * se_log)
}

# The standard errors of the log standard deviations of one term's effects
# (`p`, its entries of L with covariance V; see random_sd_table()).
random_se_log <- function(p, V) {
  m <- nrow(p$L)
  sd <- sqrt(rowSums(p$L^2))
  idx <- if (p$diag) cbind(seq_len(m), seq_len(m)) else
    which(lower.tri(diag(m), diag = TRUE), arr.ind = TRUE)
  g <- matrix(0, m, p$npar)
  g[cbind(idx[, 1L], seq_len(p$npar))] <- p$L[idx] / sd[idx[, 1L]]^2
  # (entries of L held at zero have no covariance and take no part)
  vapply(seq_len(m), function(i) {
    nz <- g[i, ] != 0
    if (!(sd[i] > 0) || !any(nz)) return(NA_real_)
    sqrt(sum(g[i, nz] * (V[nz, nz, drop = FALSE] %*% g[i, nz])))
  }, 1)
}

#' @rdname zadr_mixed
#' @export
ranef.zadr_mixed <- function(object, condVar = TRUE, ...) {
  out <- lapply(object$random$parts, function(p) {
    U <- as.data.frame(p$modes, check.names = FALSE)
    if (condVar) attr(U, "condVar") <- p$condvar
    U
  })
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
  out <- lapply(x$random$parts, function(p) {
    S <- p$Sigma
    sd <- sqrt(diag(S))
    cr <- S / outer(sd, sd)
    cr[!is.finite(cr)] <- 0
    diag(cr) <- 1
    structure(S, stddev = sd, correlation = cr)
  })
  # (whether each term's covariance is diagonal, in the terms' order)
  diagonal <- unname(vapply(x$random$parts, `[[`, NA, "diag"))
  structure(out, diagonal = diagonal, class = "VarCorr.zadr_mixed")
}

#' @export
print.VarCorr.zadr_mixed <- function(x, digits = max(3L, getOption("digits") - 2L),
                                     ngroups = NULL, ...) {
  for (i in seq_along(x)) {
    S <- x[[i]]
    sd <- attr(S, "stddev")
    diagonal <- isTRUE(attr(x, "diagonal")[i])
    extra <- c(if (!is.null(ngroups)) sprintf("%d groups", ngroups[[i]]),
               if (diagonal) "diagonal covariance")
    cat("Group effects '", names(x)[i], "'",
        if (length(extra)) paste0(" (", paste(extra, collapse = ", "), ")"), ":\n", sep = "")
    tab <- cbind("Std.Dev." = format(sd, digits = digits))
    cr <- attr(S, "correlation")
    if (length(sd) > 1L && !diagonal) {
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

# The p-values of anova()'s likelihood-ratio tests (`stat`, on `ddf`
# degrees of freedom, each fit against the one before it; `p` the plain
# chi-square p-values) where a comparison adds group effects. Under the
# smaller model the added variances are zero, on the boundary of their
# space, and the statistic is not chi-square on ddf. Where the larger fit
# adds one effect to the smaller's (the same fixed part, the same entries of
# every other term, and one effect more in one term, or a new term of one
# effect): with a diagonal covariance one variance, ddf = 1, and the
# statistic is the 50:50 mixture of chi-square on 0 and 1 degrees of
# freedom; with an unstructured covariance its variance and its covariances
# with the m effects already in the term, ddf = m + 1, and the statistic is
# the 50:50 mixture of chi-square on m and m + 1 (Self and Liang 1987;
# Stram and Lee 1994). Other comparisons that add variances (several
# effects at once) keep the chi-square on ddf, which is conservative, and
# say so. Returns the p-values `p` and the lines `notes` for the table's
# heading.
boundary_tests <- function(fits, stat, ddf, p) {
  mixture <- conservative <- rep(FALSE, length(fits))
  for (i in seq_along(fits)[-1L]) {
    if (is.na(ddf[i]) || ddf[i] == 0) next
    pair <- fits[c(i - 1L, i)]
    if (ddf[i] < 0) pair <- rev(pair)
    k <- one_effect_added(pair[[1L]], pair[[2L]])
    if (is.na(k)) next
    if (k > 0L && abs(ddf[i]) == k && !is.na(stat[i])) {
      s <- pmax(stat[i], 0)
      p[i] <- 0.5 * stats::pchisq(s, k - 1L, lower.tail = FALSE) +
        0.5 * stats::pchisq(s, k, lower.tail = FALSE)
      mixture[i] <- TRUE
    } else conservative[i] <- TRUE
  }
  notes <- c(
    if (any(mixture))
      sprintf(paste0("Model%s %s against the one before: one group effect added, its ",
                     "variance on the boundary under the smaller model; p-value from the ",
                     "50:50 mixture of chi-squares on Df - 1 and Df degrees of freedom"),
              if (sum(mixture) > 1L) "s" else "", paste(which(mixture), collapse = ", ")),
    if (any(conservative))
      sprintf(paste0("Model%s %s against the one before: several variances added, on the ",
                     "boundary under the smaller model; the chi-square p-value is conservative"),
              if (sum(conservative) > 1L) "s" else "", paste(which(conservative),
                                                           collapse = ", ")))
  list(p = p, notes = if (length(notes)) c("", strwrap(notes, 80L, exdent = 2L)))
}

# How the group effects of `large` extend those of `small` (see
# boundary_tests()), by grouping factor (random_entries()): NA where
# `large` has no more effects; where it adds one effect e to the smaller
# model, the number k of entries of the covariance it adds, all of them
# involving e (its variance, and its covariances that are free: 1 with a
# diagonal covariance, m + 1 beside m effects with an unstructured one);
# 0 otherwise (several effects added, or other differences).
one_effect_added <- function(small, large) {
  effects <- function(f) if (inherits(f, "zadr_mixed"))
    by_factor(f, lapply(f$random$parts, function(p) rownames(p$Sigma))) else list()
  es <- effects(small)
  el <- effects(large)
  if (sum(lengths(el)) <= sum(lengths(es))) return(NA_integer_)
  if (!identical(names(coef(small)), names(coef(large))) ||
      zero_df(small$zero) != zero_df(large$zero) || !all(names(es) %in% names(el)))
    return(0L)
  ns <- stats::setNames(lengths(es)[names(el)], names(el))
  ns[is.na(ns)] <- 0L
  grown <- names(el)[lengths(el) > ns]
  if (length(grown) != 1L || lengths(el)[[grown]] != ns[[grown]] + 1L ||
      !all(es[[grown]] %in% el[[grown]]))
    return(0L)
  new_effect <- setdiff(el[[grown]], es[[grown]])
  ent_s <- random_entries(small)
  ent_l <- random_entries(large)
  # the other factors' entries alike, and the grown factor's the smaller's
  # and entries of the new effect
  same <- vapply(setdiff(names(es), grown), function(g)
    setequal(ent_s[[g]], ent_l[[g]]), NA)
  added <- setdiff(ent_l[[grown]], ent_s[[grown]])
  pair <- strsplit(added, " ~ ", fixed = TRUE)
  if (!all(same) || !all(ent_s[[grown]] %in% ent_l[[grown]]) ||
      !all(vapply(pair, function(e) new_effect %in% e, NA)))
    return(0L)
  length(added)
}

#' @rdname zadr_mixed
#' @param formula. for `update()`: changes to the formula, as in
#'   [stats::update.formula()].
#' @param evaluate for `update()`: `FALSE` returns the new call unevaluated.
#' @export
update.zadr_mixed <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  extras <- match.call(expand.dots = FALSE)$...
  # (the fit's formula, with its group-effect terms, rather than the call's:
  # stats::step() writes the fixed part's terms back into the call). The
  # change is applied part by part, as update.zadr() does: on the whole
  # two-part `Y ~ x + (1 | g) | z`, `~ . + x2` would make the bar of the
  # precision part the grouping bar of a term `(x + (1 | g) | z)`.
  call$formula <- if (missing(formula.)) formula(object) else
    stats::formula(stats::update(Formula::as.Formula(formula(object)),
                                 stats::as.formula(formula.)))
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
  print_header(sprintf("Zero-adjusted Dirichlet regression with group effects (%s)",
                       mixed_method(x$REML)), mixed_call(x))
  print_estimates(x, digits)
  cat("\n")
  print(VarCorr(x), digits = digits, ngroups = block_ngroups(random_ngroups(x)))
  cat(groups_line(x$nobs, random_ngroups(x)))
  cat_wrapped(zero_model_line(x))
  cat(sprintf("%s (Laplace) %s\n", if (isTRUE(x$REML)) "REML criterion" else "Log-likelihood",
              format(x$loglik, digits = digits)))
  mixed_notes(x)
  invisible(x)
}

# The number of groups of every term of a fit's group effects, named by term.
random_ngroups <- function(x) vapply(x$random$parts, function(p) nlevels(p$group), 1L)

# summary()'s `ngroups`: the number of groups, named by term with several.
summary_ngroups <- function(x) {
  n <- random_ngroups(x)
  if (length(n) == 1L) unname(n) else n
}

# The line of the printers on the observations and groups: "n observations
# in G groups" for one term, with several "n observations; groups: <term1>,
# G1; <term2>, G2" (as lme4 gives them).
groups_line <- function(nobs, ngroups) {
  if (length(ngroups) == 1L) return(sprintf("%d observations in %d groups\n", nobs, ngroups))
  sprintf("%d observations; groups: %s\n", nobs,
          paste(sprintf("%s, %d", names(ngroups), ngroups), collapse = "; "))
}

# The numbers of groups the printers give in each term's block: with
# several terms (one term's are on the line of groups_line()).
block_ngroups <- function(ngroups) if (length(ngroups) > 1L) ngroups

# The call of a mixed fit for the printers: stats::step() writes the fixed
# part's terms into the call of a fit it keeps, and the fit's own formula,
# with its group-effect terms, is shown in their place.
mixed_call <- function(x) {
  call <- x$call
  if (!is.null(call$formula) && inherits(call$formula, "terms")) call$formula <- formula(x)
  call
}

# How a mixed fit was estimated, for the printers' headings.
mixed_method <- function(REML) if (isTRUE(REML)) "Laplace, REML" else "Laplace"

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
  structure(list(call = mixed_call(object), coefficients = tab, varcor = VarCorr(object),
                 ngroups = summary_ngroups(object), nobs = object$nobs,
                 logLik = ll, AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                 zero_line = zero_model_line(object), zero = object$zero,
                 singular = object$random$singular, converged = object$converged,
                 REML = isTRUE(object$REML),
                 base = colnames(object$fitted.values)[fit_base(object)]),
            class = "summary.zadr_mixed")
}

#' @rdname zadr_mixed
#' @export
print.summary.zadr_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header(sprintf("Zero-adjusted Dirichlet regression with group effects (%s)",
                       mixed_method(x$REML)), x$call)
  cat("Fixed effects (log-ratios against '", x$base, "'; precision):\n", sep = "")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "", ...)
  cat("\n")
  print(x$varcor, digits = digits, ngroups = block_ngroups(x$ngroups))
  cat(groups_line(x$nobs, x$ngroups))
  cat_wrapped(x$zero_line)
  cat(loglik_line(as.numeric(x$logLik), attr(x$logLik, "df"), x$AIC, x$BIC,
                  before = if (isTRUE(x$REML)) " (REML criterion, Laplace)" else " (Laplace)",
                  lead = ""))
  mixed_notes(list(random = list(singular = x$singular), converged = x$converged))
  invisible(x)
}

# One term's contribution to the predictors of rows with grouping values
# `g` (matched to the term's levels; others get zero) and design V: the
# effects U (G x m, default the term's modes), effect (k - 1) q + a of
# log-ratio k and design column a.
group_offset <- function(part, g, V, U = part$modes) {
  q <- ncol(V)
  K <- ncol(U) %/% q
  i <- match(as.character(g), rownames(U))
  Ug <- U[ifelse(is.na(i), 1L, i), , drop = FALSE]
  Ug[is.na(i), ] <- 0
  out <- matrix(0, length(g), K)
  for (k in seq_len(K)) for (a in seq_len(q))
    out[, k] <- out[, k] + V[, a] * Ug[, (k - 1L) * q + a]
  out
}

# The group effects' contribution to the predictors, summed over the terms
# `keep` (logical, one per term; default all): of the fit's rows (`newdata`
# NULL), or of the rows of `newdata` (each kept term's grouping factor and
# design built from them, so that a term left out needs no columns), with
# the effects `effects` (a list over the terms, default their modes). NULL
# when no term is kept.
random_offset <- function(object, newdata = NULL,
                          effects = lapply(object$random$parts, `[[`, "modes"),
                          keep = rep(TRUE, length(object$random$parts))) {
  parts <- object$random$parts
  if (!any(keep)) return(NULL)
  offs <- lapply(which(keep), function(i) {
    p <- parts[[i]]
    if (is.null(newdata)) return(group_offset(p, p$group, p$V, effects[[i]]))
    rd <- random_design_new(p$term, newdata, p$xlevels, p$contrasts)
    group_offset(p, rd$g, rd$V, effects[[i]])
  })
  Reduce(`+`, offs)
}

# The terms a `re.form` keeps (logical, one per term of the fit, in order):
# NULL all of them, NA or `~ 0` none, and a one-sided formula of bar terms
# those it names, as lme4 reads it. The formula is parsed as the fit's own
# (random_terms(): `(1 | site/plot)` stands for the terms of site and of
# plot:site), and each of its terms is matched to the fit's by its bar: the
# design's terms (an intercept and the same covariates) and the grouping
# factor (the same variables, in any order of an interaction); a diag() or
# us() around it does not matter, and a lone term may be written without
# its parentheses. `fun` names the method in messages.
re_form_terms <- function(object, re.form, fun) {
  parts <- object$random$parts
  if (is.null(re.form)) return(rep(TRUE, length(parts)))
  if (!inherits(re.form, "formula")) {
    if (is.atomic(re.form) && length(re.form) == 1L && is.na(re.form))
      return(rep(FALSE, length(parts)))
    stop_input(sprintf(paste0("%s(): 're.form' must be NULL (every group-effect term), NA ",
                              "(none) or a one-sided formula of the fit's terms, such as %s"),
                       fun, bar_label(parts[[1L]]$term)))
  }
  if (length(re.form) != 2L)
    stop_input(sprintf("%s(): 're.form' must be a one-sided formula, such as ~ %s, not %s", fun,
                       bar_label(parts[[1L]]$term), deparse1(re.form)))
  rhs <- re.form[[2L]]
  if (is.numeric(rhs) && identical(as.numeric(rhs), 0)) return(rep(FALSE, length(parts)))
  # (a single bar without its parentheses, ~ 1 | site, is that term: in a
  # model formula the top-level bar would start the precision part)
  if (is.call(rhs) && deparse1(rhs[[1L]]) %in% c("|", "||")) rhs <- call("(", rhs)
  rt <- tryCatch(random_terms(stats::as.formula(call("~", quote(.re), rhs),
                                                env = environment(re.form))),
                 zad_input_error = function(e)
                   stop_input(sprintf("%s(): 're.form': %s", fun,
                                      sub("^'formula': ", "", conditionMessage(e)))))
  rest <- if (is.null(rt)) rhs else rt$fixed[[3L]]
  if (is.null(rt) || !(is.numeric(rest) && as.numeric(rest) %in% c(0, 1)))
    stop_input(sprintf(paste0("%s(): 're.form' holds %s, which is not a group-effect term; ",
                              "give terms of the fit such as ~ %s, or NA for none"),
                       fun, deparse1(rest), bar_label(parts[[1L]]$term)))
  keep <- rep(FALSE, length(parts))
  for (b in rt$bars) {
    hit <- vapply(parts, function(p) same_bar(b, p$term), NA)
    if (!any(hit))
      stop_input(sprintf(paste0("%s(): 're.form' names the term %s, which the fit does not ",
                                "have; its terms are %s"), fun, bar_label(b),
                         paste(vapply(parts, function(p) bar_label(p$term), ""),
                               collapse = ", ")))
    keep <- keep | hit
  }
  keep
}

# Whether two group-effect terms (lists with `lhs`, a one-sided formula of
# the design, and `group`, the grouping expression) have the same bar.
same_bar <- function(a, b) {
  design <- function(f) {
    tt <- stats::terms(f)
    list(sort(attr(tt, "term.labels")), attr(tt, "intercept"))
  }
  grouping <- function(g) sort(trimws(strsplit(deparse1(g), ":", fixed = TRUE)[[1L]]))
  identical(design(a$lhs), design(b$lhs)) && identical(grouping(a$group), grouping(b$group))
}

# A group-effect term as written in a formula: "(1 | site)".
bar_label <- function(term) sprintf("(%s | %s)", deparse1(term$lhs[[2L]]), deparse1(term$group))

#' @rdname zadr_mixed
#' @export
predict.zadr_mixed <- function(object, newdata, re.form = NULL,
                               type = c("response", "mean", "link", "precision", "pattern",
                                        "zero"),
                               na.action = stats::na.pass, ...) {
  warn_unused("predict", ...)
  type <- match.arg(type)
  keep <- re_form_terms(object, re.form, "predict")
  with_re <- any(keep)
  if (type %in% c("precision", "pattern", "zero"))
    return(predict.zadr(object, newdata, type = type, na.action = na.action))
  base <- fit_base(object)
  if (missing(newdata) || is.null(newdata)) {
    x <- object$x
    off <- random_offset(object, keep = keep)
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
      off <- random_offset(object, nd, keep = keep)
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
                              "the group effects (or, for some of them, a formula of the ",
                              "terms whose variables it has)"),
                       if (length(miss) > 1L) "s" else "", paste0("'", miss, "'", collapse = ", "),
                       if (length(miss) > 1L) "them" else "it"))
  g <- group_values(re, newdata)
  tt <- stats::terms(re$lhs)
  mf <- newdata_frame(tt, newdata, stats::na.pass, xlev)
  V <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
  if (length(g) != nrow(V))
    stop_input(sprintf("'newdata' must hold the grouping variable '%s'", deparse1(re$group)))
  list(g = as.character(g), V = V)
}

#' @rdname zadr_mixed
#' @export
fitted.zadr_mixed <- function(object, re.form = NULL, ...) {
  warn_unused("fitted", ...)
  re_form_terms(object, re.form, "fitted")
  predict(object, re.form = re.form)
}

#' @rdname zadr_mixed
#' @export
residuals.zadr_mixed <- function(object, type = c("response", "pearson", "quantile", "raw"),
                                 re.form = NULL, ...) {
  warn_unused("residuals", ...)
  type <- match_residual_type(type)
  stats::naresid(object$na.action, residual_matrix(at_re_form(object, re.form), type))
}

# The fit with its fitted means (the rows of the fit) conditional on the
# terms `re.form` keeps, the others' effects at zero, for the residuals
# computed from them; the fit itself where every term is kept.
at_re_form <- function(object, re.form) {
  keep <- re_form_terms(object, re.form, "residuals")
  if (all(keep)) return(object)
  object$na.action <- NULL
  object$fitted.values[] <- predict(object, re.form = re.form, type = "mean")
  object
}

#' @rdname zadr_mixed
#' @export
simulate.zadr_mixed <- function(object, nsim = 1, seed = NULL, re.form = NA, ...) {
  warn_unused("simulate", ...)
  rng <- simulation_seed(seed)
  if (!is.null(rng$restore)) on.exit(rng$restore())
  nsim <- check_nsim(nsim)
  keep <- re_form_terms(object, re.form, "simulate")
  check_simulation_size(nsim, nrow(object$fitted.values), ncol(object$fitted.values),
                        object$control$memory_limit)
  eta0 <- object$x %*% object$coefficients
  parts <- object$random$parts
  base <- fit_base(object)
  one <- object
  class(one) <- "zadr"
  sims <- lapply(seq_len(nsim), function(i) {
    # the fitted modes of the terms kept, and new effects u_g = L b_g,
    # b_g ~ N(0, I), of the others in turn
    U <- lapply(seq_along(parts), function(t) {
      p <- parts[[t]]
      if (keep[t]) return(p$modes)
      G <- nlevels(p$group)
      m <- ncol(p$L)
      u <- matrix(stats::rnorm(G * m), G, m) %*% t(p$L)
      dimnames(u) <- dimnames(p$modes)
      u
    })
    mu <- mean_map(eta0 + random_offset(object, effects = U), base)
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
  vcs <- VarCorr(x)
  ran <- do.call(rbind, lapply(seq_along(vcs), function(i) {
    sd <- attr(vcs[[i]], "stddev")
    cr <- attr(vcs[[i]], "correlation")
    ij <- if (!isTRUE(attr(vcs, "diagonal")[i])) which(lower.tri(cr), arr.ind = TRUE) else
      matrix(0L, 0L, 2L)
    rn <- names(sd)
    data.frame(effect = "ran_pars", group = names(vcs)[i], component = NA_character_,
               term = c(paste0("sd__", rn),
                        if (nrow(ij)) paste0("cor__", rn[ij[, 2L]], ".", rn[ij[, 1L]])),
               estimate = c(unname(sd), if (nrow(ij)) cr[ij]),
               std.error = NA_real_, statistic = NA_real_, p.value = NA_real_,
               stringsAsFactors = FALSE)
  }))
  # (the standard deviations' standard errors and Wald intervals as
  # confint() gives them, on the log scale, the terms in the same order;
  # none for the correlations)
  st <- random_sd_table(x, if (isTRUE(conf.int)) conf.level else 0.95)
  is_sd <- startsWith(ran$term, "sd__")
  ran$std.error[is_sd] <- unname(st$se)
  if (isTRUE(conf.int)) {
    ran$conf.low <- ran$conf.high <- NA_real_
    ran$conf.low[is_sd] <- unname(st$ci[, 1L])
    ran$conf.high[is_sd] <- unname(st$ci[, 2L])
  }
  tibble::as_tibble(rbind(fixed, ran))
}

#' @rdname zadr_mixed
#' @export
glance.zadr_mixed <- function(x, ...) {
  ll <- logLik(x)
  tibble::as_tibble(c(list(nobs = as.integer(nobs(x))), glance_ngroups(x),
                      list(df = as.integer(attr(ll, "df")), logLik = as.numeric(ll),
                           AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                           singular = isTRUE(x$random$singular),
                           converged = isTRUE(x$converged))))
}

#' @rdname zadr_mixed
#' @param data for `augment()`: the data the fit was made on (default
#'   its model frame); with `newdata`, new data are predicted with the group
#'   effects.
#' @param type.residuals for `augment()`: the residual type.
#' @param conf.int,conf.level for `tidy()`: Wald intervals of the fixed
#'   effects and of the effects' standard deviations (as `confint()`).
#' @export
augment.zadr_mixed <- function(x, data = NULL, newdata = NULL, type.residuals = "quantile",
                               re.form = NULL, ...) {
  warn_unused("augment", ...)
  re_form_terms(x, re.form, "augment")
  augment_fit(x, data, newdata, type.residuals, re.form = re.form)
}

#' @rdname zadr_mixed
#' @param which for `plot()`: the panels, 1 (quantile residuals against
#'   fitted means, one colour per component), 2 (their normal Q-Q plot) and
#'   3 (the conditional modes of every group, one panel per effect, with
#'   intervals of `level` from the conditional variances; the effects of the
#'   components chosen by `components`; with several terms, the panels of
#'   every term in one layout, titled `"<effect> | <term>"`). The default is all three. For
#'   `profile()`: the parameters to profile, as for [profile.zadr()] (the
#'   standard deviations too, by name: `"sd__b:(Intercept)"`).
#' @param ask,col,components,legend for `plot()`: as for [plot.zadr()].
#' @export
plot.zadr_mixed <- function(x, which = 1:3, ask = NULL, col = NULL, components = NULL,
                            legend = TRUE, level = 0.95, re.form = NULL, ...) {
  which <- check_which(which, 1:3, 3L, ncol(x$y))
  re_form_terms(x, re.form, "plot")
  level <- check_level(level, "plot")
  nm <- colnames(x$y)
  comp <- select_components(components, nm)
  pal <- component_palette(nm, comp, x$y, col)
  legend <- check_legend(legend)
  # the effects of the chosen components (the reference has none), of every
  # term (effect (k - 1) q + a belongs to the k-th log-ratio, components in
  # reference-first order)
  lr <- nm[reference_first(length(nm), fit_base(x))[-1L]]
  parts <- x$random$parts
  eff <- lapply(parts, function(p) which(rep(lr, each = ncol(p$V)) %in% nm[comp]))
  if (3L %in% which && !length(unlist(eff)))
    stop_input("plot(): the components chosen have no group effects (the reference ",
               "component '", nm[fit_base(x)], "' has none); choose others with 'components'")
  rq <- residuals(x, type = "quantile", re.form = re.form)
  mu <- predict(x, type = "mean", re.form = re.form)
  panels <- length(which) + (3L %in% which) * (length(unlist(eff)) - 1L)
  # (with several terms, a set of panels per term, each titled with its term)
  term <- if (length(parts) > 1L) names(parts)
  with_ask(panels, ask, {
    for (w in which) switch(w,
      residuals_vs_fitted(mu, rq, comp, pal, legend, ...),
      residual_qq(rq, comp, pal, legend, ...),
      small_multiples(length(unlist(eff)), function()
        for (i in seq_along(parts)) if (length(eff[[i]]))
          group_modes(parts[[i]], eff[[i]], level, term = term[i], ...)))
  })
  invisible(x)
}

#' @rdname zadr_mixed
#' @param fit for `extractAIC()`: the fit.
#' @param scale,k for `extractAIC()`: as in [stats::extractAIC()].
#' @export
extractAIC.zadr_mixed <- function(fit, scale = 0, k = 2, ...) extractAIC.zadr(fit, scale, k)

#' @rdname zadr_mixed
#' @exportS3Method sandwich::estfun
estfun.zadr_mixed <- function(x, ...)
  refuse_for_mixed(x, paste0("estfun() (score contributions of the rows), and so ",
                             "sandwich::sandwich() and sandwich::vcovCL(),"),
                   paste0("the rows of a group share its effects and their scores are not ",
                          "separate terms of the Laplace likelihood; use vcov(fit), whose ",
                          "Laplace information accounts for the grouping, or ",
                          "confint(fit, method = \"boot\") for intervals that do not rest on it"))

#' @rdname zadr_mixed
#' @exportS3Method sandwich::bread
bread.zadr_mixed <- function(x, ...)
  refuse_for_mixed(x, "bread()", "use vcov(fit)")

#' @rdname zadr_mixed
#' @param scope,test,trace for `drop1()` and `add1()`: as for
#'   [drop1.zadr()] and [add1.zadr()] (each term of the fixed part dropped or
#'   added in turn, the fit with all its group effects refitted without or
#'   with it). Group-effect terms are compared by `anova()`, not `drop1()`
#'   or `add1()`, which stop with an error of class
#'   `"zad_unsupported_error"` for them; REML fits are not compared across
#'   mean parts.
#' @export
drop1.zadr_mixed <- function(object, scope, test = c("LRT", "Wald", "none", "Chisq"), k = 2,
                             scale = 0, trace = FALSE, model = c("mean", "precision", "zero"),
                             ...) {
  if (isTRUE(object$REML)) check_reml_drop1(match.arg(model))
  if (!missing(scope)) refuse_group_scope(scope, "drop1", "-")
  drop1.zadr(object, scope, test, k, scale, trace, model, ...)
}

#' @rdname zadr_mixed
#' @param mod,test.statistic for `car::Anova()`: the fit, and `"LR"`
#'   (refits without each term, with all the group effects) or `"Wald"`
#'   (from the Laplace covariance), as for [Anova.zadr()].
#' @exportS3Method car::Anova
Anova.zadr_mixed <- function(mod, type = c("II", "III", 2, 3), test.statistic = c("LR", "Wald"),
                             ...) {
  warn_unused("Anova", ...)
  test.statistic <- match.arg(test.statistic)
  if (isTRUE(mod$REML) && test.statistic == "LR")
    stop_input(paste0("Anova(): the refits without each term would be REML fits of different ",
                      "mean parts, whose criteria are not comparable; use ",
                      "test.statistic = \"Wald\", or refit with REML = FALSE"))
  # (car's default method would pair the coefficients of all log-ratios with
  # the columns of one model matrix: each term's tests are over all
  # log-ratios, as for fits without group effects)
  Anova.zadr(mod, type, test.statistic)
}

# A `scope` of drop1() or add1() (`fun`) that names group-effect terms is
# refused, pointing to anova() (`sign` "+" or "-" for the update shown): a
# term's variance is on its boundary under the smaller model, and anova()
# gives its test the boundary's p-value.
refuse_group_scope <- function(scope, fun, sign) {
  if (any(grepl("|", deparse1(scope), fixed = TRUE)))
    stop_unsupported(sprintf(paste0("%s(): group-effect terms are not %s by %s(); compare the ",
                                    "fits with anova(fit, update(fit, . ~ . %s (1 | g))), whose ",
                                    "p-value allows for the variance on its boundary"),
                             fun, if (sign == "+") "added" else "dropped", fun, sign))
  invisible()
}

#' @rdname zadr_mixed
#' @export
add1.zadr_mixed <- function(object, scope, test = c("LRT", "none", "Chisq"), k = 2, scale = 0,
                            trace = FALSE, ...) {
  warn_unused("add1", ...)
  if (isTRUE(object$REML))
    stop_input(paste0("add1(): the refits with each mean term would be REML fits of different ",
                      "mean parts, whose criteria and AICs are not comparable; refit with ",
                      "REML = FALSE to add mean terms"))
  if (!missing(scope)) refuse_group_scope(scope, "add1", "+")
  # each fixed term added in turn, the fit with its group effects refitted
  # through update() (which keeps every group-effect term)
  add1.zadr(object, scope, test, k, scale, trace)
}

#' @rdname zadr_mixed
#' @export
VarCorr.zadr <- function(x, ...)
  stop_unsupported("VarCorr(): this fit has no group effects; add a term such as (1 | g) ",
                   "to the formula to estimate their variances")

#' @rdname zadr_mixed
#' @export
VarCorr.zad_mle <- VarCorr.zadr
