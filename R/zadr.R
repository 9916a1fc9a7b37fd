#' Zero-adjusted Dirichlet regression
#'
#' Regresses compositions that may hold exact zeros on covariates. The mean
#' composition is a multinomial logit of the covariates, the precision is
#' common to all rows or follows a regression of its own, and which
#' components of a row are zero (its zero pattern) has a model of its own.
#'
#' @details
#' The positive components of row \eqn{j} follow a Dirichlet distribution
#' with parameters \eqn{\phi_j m_j}, where \eqn{m_j} is the row's mean
#' composition \eqn{\mu_j} renormalised over its positive components. The
#' mean is a multinomial logit against a reference component \eqn{b}
#' (`base`, the first column by default):
#' \deqn{\log(\mu_{jk} / \mu_{jb}) = x_j^\top \beta_k}{log(mu_jk / mu_jb) = x_j' beta_k}
#' for the other components \eqn{k}. The precision is common to all rows
#' (`Y ~ x`) or, with a second part of the formula (`Y ~ x | z`), follows a
#' regression with a log link, \eqn{\log \phi_j = z_j^\top \gamma}{log(phi_j) = z_j' gamma}.
#'
#' `zadr()` builds the model frame and model matrices from a formula in the
#' usual way (intercept by default, factors, interactions, `subset`,
#' `na.action`, `weights`) and calls `zadr.fit()`, which works on a response
#' matrix and ready model matrices, as [stats::lm.fit()] does for [stats::lm()].
#' The formula has one or two parts on the right (read with the
#' \pkg{Formula} package, as in the beta and Dirichlet regression packages):
#' `Y ~ x1 + x2` for a common precision, `Y ~ x1 + x2 | z1 + z2` for a
#' precision model (`Y ~ x | 1` is a constant precision fitted on the log
#' scale).
#'
#' The response is a matrix: either a matrix column of `data` (`Y ~ x`) or
#' built in the formula, as in `cbind(sand, silt, clay) ~ depth`. Its rows must
#' be non-negative proportions summing to one (within 1e-6). Every component
#' must be positive together with another component in some row, and the
#' rows where it is must carry a full-rank model matrix: a component that is
#' zero in every row of some level of a factor, say, has no information
#' about its coefficients for that level, and the call stops with an error
#' naming the component, the levels and the coefficients (merge the levels,
#' drop the component, or pool it: [screen_components()] finds such
#' components before fitting). Likewise the precision model matrix must have
#' full rank over the rows with two or more positive components.
#'
#' @section Zero models:
#' The likelihood of a row is the probability of its zero pattern times the
#' Dirichlet density of its positive part, so the two parts are fitted
#' separately, and the log-likelihood, `logLik()`, `AIC()`, `BIC()` and
#' `anova()` add up both parts and their parameters. `zero` and `zero_type`
#' choose the model of the patterns:
#' \describe{
#'   \item{`zero = ~ 1` (the default)}{the pattern probabilities are the
#'     observed frequencies of the patterns, as in [zad_mle()] (the
#'     intercept-only `zadr(Y ~ 1)` and `zad_mle(Y)` report the same
#'     log-likelihood).}
#'   \item{`zero = ~ w`}{a multinomial logit of the pattern on covariates of
#'     its own, over the patterns observed in the data, with the most
#'     frequent one as reference: does the chance that a component is
#'     absent change with `w`?}
#'   \item{`zero_type = "component"`}{one logistic regression per component
#'     with zeros for its absence, whatever the number of patterns: the
#'     choice for many components when nearly every row has a pattern of
#'     its own, as with species data.}
#'   \item{`zero = NULL`}{no model for the patterns: the fit conditions on
#'     the observed ones, which add nothing to the log-likelihood. Use it
#'     when the zeros are fixed by design.}
#' }
#' [zero-patterns] gives the models' equations, the names of the patterns
#' and coefficients, and what the fit does when the covariates separate a
#' pattern or when there are too many patterns to model.
#'
#' @section Group effects:
#' A random-effects term in the mean part of the formula, in the syntax of
#' \pkg{lme4} (`Y ~ x + (1 | site)`, `Y ~ x + (1 + x | site)`, or
#' `diag(1 | site)` for a diagonal covariance), adds Gaussian group effects
#' to the log-ratios; the model is fitted by maximum likelihood with the
#' Laplace approximation and returns a `"zadr_mixed"` fit. See [zadr_mixed].
#'
#' A formula may hold several such terms, each with its own covariance
#' (unstructured, or diagonal with `diag()`), independent of the others:
#' crossed factors, `Y ~ x + (1 | site) + (1 | year)`, and nested ones,
#' `Y ~ x + (1 | site/plot)`, which stands for `(1 | site) + (1 | plot:site)`
#' as in \pkg{lme4} (the plots within each site: plot labels may repeat
#' across sites; `a/b/c` gives the terms of `a`, `b:a` and `c:b:a`). Two
#' terms may share a grouping factor, `(1 | g) + (0 + x | g)`: independent
#' intercepts and slopes, the same model as `diag(1 + x | g)`. Two terms
#' that group the rows alike and share an effect, `(1 | g) + (1 | g)` or
#' `(1 | g/g)`, are refused: only the sum of their variances is identified.
#' The terms'
#' parts of the fit are named by their grouping factors (`"site"`,
#' `"plot:site"`; a second term of the same factor `"g.1"`). Independent
#' effects written `(x || g)` are not taken: use `diag(x | g)`. With several
#' terms the groups' effects are no longer independent given the data, so
#' the modes of all of them are found together, with the sparse Cholesky
#' factor of their joint Hessian (\pkg{Matrix}); the work grows with the
#' number of levels and with the pairs of levels of different terms that
#' share rows. `REML = TRUE` and profiles of any term's standard deviations
#' work as with one term.
#'
#' @section Case weights:
#' `weights` are case weights, found in `data` like those of [stats::lm()]:
#' every row's log-likelihood term, score and information are multiplied by
#' its weight, so integer weights give the fit of the data with rows
#' replicated that many times. Weights must be finite and non-negative, one
#' per row; a missing weight is an error (not a row to drop). Rows of weight
#' zero take no part in the fit nor in the identifiability checks; they still
#' get fitted values and residuals, and, as for [stats::lm()] and
#' [stats::glm()], [nobs()] counts only the rows of positive weight. The
#' default tolerance scales with the sum of the weights.
#'
#' @section Bias correction:
#' The maximum-likelihood estimates of the precision are biased upwards in
#' samples of the sizes compositional data come in (tens to a few hundred
#' rows), by a fraction of a standard error. `type = "BC"` subtracts the
#' first-order (Cox and Snell) bias of all the mean and precision parameters
#' from the ML estimates; `type = "BR"` solves the score equations adjusted
#' by the same bias term (Firth's method), which removes the first-order
#' bias without needing the ML estimates to exist. `vcov()`, the
#' log-likelihood, fitted values and residuals are then those at the
#' adjusted estimates; the ML estimates and the bias are kept in `bias`. The
#' zero-pattern model keeps its ML estimates. With two components and no
#' zeros the estimates are those of a beta regression with a logit link and
#' the same `type`.
#'
#' @section Covariates that belong to a component:
#' `specific = list(b = ~ x1, c = ~ x1 + x2)` gives the log-ratio of each
#' named component its own right-hand side; the components not named take
#' the main formula's (its mean part). The fit is that of the union of all
#' the sets with the coefficients outside a component's set held at zero,
#' by Newton's method in R; when every set is the main formula's, the fit is
#' the ordinary one. The reference component has no log-ratio and cannot be
#' named; each set must be identifiable over the rows where its component is
#' positive together with another one.
#'
#' `varying = ~ price` adds covariates whose value differs by component
#' (alternative-specific covariates, as in conditional logit): each term is
#' an n x D matrix column of `data` with one column per component, named as
#' the response's columns (in any order). Component k's predictor gains
#' \eqn{w_{jk}\gamma_k}{w_jk gamma_k}, so its log-ratio gains
#' \eqn{w_{jk}\gamma_k - w_{jb}\gamma_b}{w_jk gamma_k - w_jb gamma_b}: with
#' `varying_slopes = "common"` one slope for all components, entering as
#' \eqn{(w_{jk} - w_{jb})\gamma}{(w_jk - w_jb) gamma} (only the differences
#' between components identify it, so a covariate equal for every component
#' within every row is an error); with `"component"` one slope per component,
#' the reference's included (the fit does not depend on the reference).
#'
#' A missing value of a varying covariate says the component was not
#' available in that row (a party that did not stand): it is allowed
#' exactly where the component is zero (elsewhere it is an error naming the
#' rows and components). The Dirichlet part of a row involves only the means
#' renormalised over its positive components, so the fit conditions on the
#' component's absence and never uses the missing value; the row's fitted
#' mean is renormalised over the available components. The zero-pattern
#' model, by contrast, does not know which components were available: with
#' `zero = ~ 1` or `zero = ~ w` it models the observed patterns, availability
#' included, as random. When availability is fixed by design, `zero = NULL`
#' conditions on the patterns (and [simulate()] then keeps them); else give
#' the zero model covariates that describe the availability.
#'
#' The fit has class `c("zadr_constrained", "zadr")`; see
#' [zadr_constrained] for its methods. Group effects and bias-adjusted
#' estimates are not available with these arguments.
#'
#' @section Computation:
#' The fits are by Fisher scoring and Newton's method, in compiled code for
#' a common precision without weights; the iterations stop when a pass
#' changes the log-likelihood by less than `tol`. [zad_control()] describes
#' the algorithms, the stopping rule, when a fit counts as converged and the
#' limits on memory and work.
#'
#' @param formula a model formula with a matrix response, e.g.
#'   `cbind(a, b, c) ~ x1 + f`, optionally with a precision model after `|`:
#'   `cbind(a, b, c) ~ x1 + f | z1`.
#' @param data an optional data frame (or list or environment) holding the
#'   variables of the formula and the weights.
#' @param subset an optional vector selecting the rows to use.
#' @param na.action what to do with rows holding missing values (default
#'   `getOption("na.action")`, normally [stats::na.omit()]).
#' @param weights optional case weights: non-negative, finite, one per row
#'   (see Case weights); for `zadr()` evaluated like the variables of the
#'   formula, in `data` first.
#' @param tol tolerance of the stopping test on the absolute change of the
#'   log-likelihood between iterations; by default the one in `control`, whose
#'   default grows with `n`, the number of rows used in the fit (the sum of
#'   the weights in a weighted fit).
#' @param maxiters largest number of iterations (at least 1); by default the
#'   one in `control`.
#' @param control a list of settings made by [zad_control()]; `tol` and
#'   `maxiters`, when given, take precedence over its values.
#' @param contrasts an optional list of contrasts for factors, as in
#'   [stats::model.matrix()] (used in both parts of the formula).
#' @param zero the zero-pattern model: a one-sided formula (default `~ 1`,
#'   the pattern frequencies) whose variables are taken from `data`, or
#'   `NULL` to condition on the observed zero patterns. For `zadr.fit()`: the
#'   model matrix of the pattern model (default: an intercept column), or
#'   `NULL`. See the section on zero patterns.
#' @param zero_type the zero model: `"pattern"` (default), a multinomial logit
#'   over the observed patterns, or `"component"`, one logit per component
#'   with zeros (see the section on zero patterns).
#' @param base the reference component of the log-ratios, by name or
#'   position among the columns of the response (default the first). The
#'   choice changes the coefficients but not the fit: the log-likelihood,
#'   fitted compositions and residuals are the same for every reference, and
#'   all output except the coefficients keeps the columns in their order.
#' @param type the estimates of the mean and precision parameters:
#'   `"ML"` (maximum likelihood, the default), `"BC"` (bias-corrected: the ML
#'   estimates less their first-order bias) or `"BR"` (bias-reduced: the root
#'   of the score adjusted by its first-order bias), as in the beta regression
#'   package. See Bias correction.
#' @param specific a named list of one-sided formulas, the right-hand side of
#'   the log-ratio of each named component other than the reference
#'   (`list(b = ~ x1, c = ~ x2)`); see Covariates that belong to a component.
#' @param varying a one-sided formula of covariates whose value differs by
#'   component, each an n x D matrix column of `data` (`~ price`).
#' @param varying_slopes `"common"` (default), one slope per varying
#'   covariate shared by all components, or `"component"`, one per component.
#' @param REML for fits with group effects: `TRUE` estimates the precision and
#'   the group effects' covariance by restricted likelihood (the Laplace
#'   approximation integrating over the mean coefficients too), see
#'   [zadr_mixed]; an error without group effects.
#' @param ... not used; a warning names any argument given here.
#' @return An object of class `"zadr"`, a list with
#'   \item{coefficients}{a p x (D - 1) matrix: rows are the columns of the
#'     model matrix, columns the components other than the reference, in
#'     their order; the column of component k holds the coefficients of
#'     `log(mu_k / mu_b)`;}
#'   \item{base}{the position of the reference component among the columns
#'     of the response;}
#'   \item{phi}{the common precision, or with a precision model the vector of
#'     row precisions `exp(z_j' gamma)`;}
#'   \item{precision}{`NULL` for a common precision; else a list with the
#'     `coefficients` gamma (named `"(phi)_(Intercept)"`, `"(phi)_z1"`, ...),
#'     the precision model matrix `z` and, from `zadr()`, its `terms`,
#'     `xlevels` and `contrasts`;}
#'   \item{weights}{the case weights, or `NULL` for an unweighted fit;}
#'   \item{loglik}{the (weighted) log-likelihood at the estimates, the
#'     zero-pattern model's included;}
#'   \item{zero}{the zero-pattern model (`NULL` with `zero = NULL`), a list
#'     of class `"zad_zero"` with `coefficients` (a (P - 1) x r matrix, one
#'     row per non-reference pattern), `patterns` (the P x D 0/1 matrix of
#'     the patterns, 1 = positive, reference first), `pattern` (each row's
#'     pattern), `w` (the design), `fitted` (the n x P pattern
#'     probabilities; a single row, standing for every observation, when the
#'     model has no covariates), `loglik`, `vcov` (not stored, `NULL`, for
#'     a model without covariates and more than 1000 patterns:
#'     `vcov(fit, model = "zero")` computes it), `df`, `freq` (rows per
#'     pattern), `wfreq` (their weights), `converged`, `iters` and, from
#'     `zadr()`, `formula`, `terms`, `xlevels` and `contrasts`;}
#'   \item{iters, converged}{the number of iterations and whether the
#'     stopping test was met;}
#'   \item{fitted.values}{the n x D matrix of fitted mean compositions;}
#'   \item{y, x}{the response and the model matrix;}
#'   \item{nobs}{the number of rows (of positive weight);}
#'   \item{tol, maxiters, call}{the tolerance and iteration limit used, and
#'     the call;}
#'   \item{control}{the [zad_control()] settings used, with `tol` resolved
#'     to the number used;}
#'   \item{bias}{`NULL` for ML estimates; for `type = "BC"` or `"BR"`, a
#'     list with the `type`, the ML estimates `ml` and the first-order `bias`
#'     (at the ML estimates for `"BC"`, at the bias-reduced ones for `"BR"`);}
#'   \item{constraint}{for a fit with `specific` or `varying` (class
#'     `"zadr_constrained"`): the column mask of each component's set
#'     (`mask`, the model matrix's columns by the components), the varying
#'     covariates `W` (one n x D matrix each), the kind of `slopes`, their
#'     estimates `coefficients`, the formulas as given and the map of the
#'     free parameters (see [zadr_constrained]);}
#'   \item{terms, model, xlevels, contrasts, na.action, formula}{from
#'     `zadr()` only: the terms of the mean model, the model frame, the
#'     levels of its factors, the contrasts, the rows dropped for missing
#'     values and, with a precision model, the two-part formula.}
#' @seealso [zad_control()] for the settings, [zad_mle()] for the fit without
#'   covariates, [rzad()] and [simulate.zadr()] to simulate, [predict.zadr()]
#'   for predictions, [zadr-methods] for summaries, tests and the other
#'   methods.
#' @examples
#' set.seed(2)
#' n <- 400
#' d <- data.frame(depth = runif(n), site = factor(sample(c("A", "B"), n, TRUE)))
#' eta <- cbind(0.5 + 1.0 * d$depth, -0.3 + 0.8 * (d$site == "B"))
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("sand", "silt", "clay")
#' pats <- rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1))
#' d$Y <- rzad(n, mu, phi = 15, patterns = pats, prob = c(0.7, 0.2, 0.1))
#' fit <- zadr(Y ~ depth + site, data = d)
#' summary(fit)
#' head(predict(fit, newdata = data.frame(depth = 0.5, site = c("A", "B"))))
#' fit0 <- update(fit, . ~ depth)
#' anova(fit0, fit)
#' # the same model without covariates, and a model for the zeros
#' anova(zad_mle(d$Y), fit0, update(fit0, zero = ~ depth + site))
#'
#' # a precision model: the precision grows with depth
#' phi <- exp(2 + 1.5 * d$depth)
#' d$Y2 <- rzad(n, mu, phi = phi, patterns = pats, prob = c(0.7, 0.2, 0.1))
#' pfit <- zadr(Y2 ~ depth + site | depth, data = d)
#' summary(pfit)
#' coef(pfit, model = "precision")
#' head(predict(pfit, type = "precision"))
#' anova(update(pfit, . ~ . | 1), pfit)
#'
#' # species-like data, a zero pattern per row: one logit per component
#' mfit <- zadr(Y ~ WatrCont, data = mites, zero = ~ WatrCont, zero_type = "component")
#' head(coef(mfit, model = "zero"))
#'
#' # case weights: integer weights are replicated rows (both fits run to a
#' # tight stopping rule, since the default one stops each within about 1e-6)
#' d$w <- rep(1:2, length.out = n)
#' tight <- zad_control(tol = 1e-10)
#' wfit <- zadr(Y ~ depth + site, data = d, weights = w, control = tight)
#' rfit <- zadr(Y ~ depth + site, data = d[rep(seq_len(n), d$w), ], control = tight)
#' all.equal(coef(wfit), coef(rfit), tolerance = 1e-6)
#'
#' # a covariate set per component, and a price that differs by component
#' d$price <- matrix(runif(3 * n, 1, 2), n, 3, dimnames = list(NULL, c("sand", "silt", "clay")))
#' sfit <- zadr(Y ~ depth + site, data = d, specific = list(clay = ~ site), varying = ~ price)
#' summary(sfit)
#' @export
zadr <- function(formula, data, subset, na.action, weights, tol = control$tol,
                 maxiters = control$maxiters, contrasts = NULL,
                 control = zad_control(), zero = ~ 1, base = 1L,
                 zero_type = c("pattern", "component"), type = c("ML", "BC", "BR"),
                 specific = NULL, varying = NULL, varying_slopes = c("common", "component"),
                 REML = FALSE, ...) {
  cl <- match.call()
  zero_type <- match.arg(zero_type)
  type <- check_type(if (missing(type)) "ML" else type, "zadr")
  varying_slopes <- match.arg(varying_slopes)
  warn_unused("zadr", ...)
  fp <- formula_parts(if (missing(formula)) NULL else formula, type)
  # covariates of a component: the mean part becomes the union of the sets
  own <- own_covariates(fp, specific, varying, type, if (missing(data)) NULL else data)
  fp <- own$fp
  formula <- fp$formula
  re <- fp$re
  REML <- check_reml(REML, !is.null(re))
  FF <- fp$FF
  two_part <- fp$two_part
  zero <- check_zero_formula(zero)
  joint <- !is.null(zero) && length(all.vars(zero)) > 0L
  mf <- model_frame_of(match.call(expand.dots = FALSE), fp, zero,
                       if (missing(na.action)) NULL else na.action,
                       if (missing(data)) NULL else data, parent.frame())
  pt <- zadr_part_terms(fp, zero, joint, mf, if (missing(data)) NULL else data)
  mt <- pt$mt
  mtz <- pt$mtz
  zt <- pt$zt
  # (the response's text appears only in messages: deparsed when needed)
  delayedAssign("response", deparse1(FF[[2L]]))
  # The response is taken from the frame as it is: model.response() would copy
  # it to attach row names.
  y <- mf[[1L]]
  if (!is.matrix(y) && !is.data.frame(y))
    stop_input(sprintf(paste0("the response '%s' must be a matrix of compositions: ",
                              "use cbind(a, b, c) ~ ... or a matrix column of 'data'"),
                       response))
  rowid <- function(i) attr(mf, "row.names")[i]
  comp <- as_compositions(y, response, rowid)
  y <- comp$y
  wt <- check_weights(stats::model.weights(mf), nrow(y), "weights", rowid)
  n <- nrow(y)
  x <- part_matrix(mt, mf, contrasts, "mean")
  # the default tolerance scales with the size of the log-likelihood
  control <- fit_control(control, tol, maxiters, if (is.null(wt)) n else sum(wt))
  x <- check_design(x, n, "model matrix", rowid)
  z <- NULL
  if (two_part) {
    z <- part_matrix(mtz, mf, contrasts, "precision")
    z <- check_design(z, n, "precision model", rowid)
  }
  W <- if (!is.null(zero))
    check_design(part_matrix(zt, mf, contrasts, "zero"), n, "zero", rowid)
  context <- fit_context("zadr", response, "(the model matrix)",
                         "(the precision model matrix)", mf)
  if (!is.null(own$named))
    check_specific_names(own$named, colnames(y), check_base(base, colnames(y)))
  cs <- if (!is.null(own$specific) || !is.null(varying))
    constraint_setup(own$specific, own$main, varying, varying_slopes, x, y, base, mf,
                     if (missing(data)) NULL else data, contrasts)
  if (!is.null(cs)) cs$formula <- own$formula
  fit <- fit_checked(y, x, z, wt, W, control, base, zero_type, type, context,
                     zero_frame = if (!is.null(zero)) zero_variables(zt, mf), constraint = cs)
  fit <- with_model_parts(fit, cl, mf, list(terms = mt, x = x),
                          if (two_part) list(terms = mtz, z = z, formula = stats::formula(FF)),
                          if (!is.null(zero)) list(terms = zt, W = W, formula = zero))
  if (!is.null(re)) fit <- mixed_fit_of(fit, re, mf, control, REML)
  fit
}

# The terms of each part of zadr()'s formula `fp` (formula_parts()) and of
# its `zero` formula, in the model frame `mf` of `data`: `mt` of the mean,
# `mtz` of the precision (NULL with a common one), `zt` of the zero model
# (NULL without one). Each carries the frame's "predvars", so that poly(),
# scale() and the like are evaluated on new data as on the fitted data.
zadr_part_terms <- function(fp, zero, joint, mf, data) {
  formula <- fp$formula
  mft <- attr(mf, "terms")
  mt <- mft
  mtz <- zt <- NULL
  if (fp$two_part) {
    mt <- part_terms(stats::formula(fp$FF, rhs = 1L), data, mft)
    mtz <- stats::delete.response(
      part_terms(stats::formula(fp$FF, lhs = 0L, rhs = 2L), data, mft, formula[[2L]]))
  } else if ((!is.null(zero) && joint) || !is.null(fp$re)) {
    mt <- part_terms(formula, data, mft)
  }
  if (!is.null(zero)) zt <- part_terms(zero, data, mft, formula[[2L]])
  list(mt = mt, mtz = mtz, zt = zt)
}

# The model frame of zadr()'s call `call` (match.call(expand.dots = FALSE)),
# evaluated in `env`: the variables of every part of the formula (`fp`, from
# formula_parts()), of the zero model's formula `zero` and of the group
# effects, with the rows `na.action` keeps (missing weights refused).
model_frame_of <- function(call, fp, zero, na.action, data, env) {
  formula <- fp$formula
  mf <- call[c(1L, match(c("formula", "data", "subset", "na.action", "weights"),
                         names(call), 0L))]
  mf$drop.unused.levels <- TRUE
  mf$formula <- if (fp$two_part) fp$FF else formula
  if (!is.null(mf$weights)) {
    mf$na.action <- refuse_missing_weights(na.action, data)
  } else {
    naa <- unless_complete(resolve_na_action(na.action, data))
    if (!is.null(naa)) mf$na.action <- naa
  }
  mf[[1L]] <- quote(stats::model.frame)
  # the variables of the zero model and of the group effects join the frame
  joint <- !is.null(zero) && length(all.vars(zero)) > 0L
  if (joint) mf$formula <- zero_frame_formula(formula, zero)
  re <- fp$re
  if (!is.null(re) && !is.null(re$frame))
    mf$formula <- zero_frame_formula(if (joint) mf$formula else formula, re$frame)
  tryCatch(eval(mf, env), error = function(e) {
    if (grepl("(weights)", conditionMessage(e), fixed = TRUE))
      stop_input(sprintf("'weights' must have one value per row of the data: %s",
                         conditionMessage(e)))
    list_variable_error(e, formula)
  })
}

# A fit from zadr() with what its methods need of the formula: the call, the
# model frame, and for each part (`mean`: its terms and design `x`;
# `precision` and `zero`, NULL when the fit has none: their terms, designs
# and formulas) the terms, factor levels and contrasts.
with_model_parts <- function(fit, cl, mf, mean, precision = NULL, zero = NULL) {
  if (!is.null(zero)) {
    fit$zero$formula <- zero$formula
    fit$zero$terms <- zero$terms
    fit$zero$xlevels <- stats::.getXlevels(zero$terms, mf)
    fit$zero$contrasts <- attr(zero$W, "contrasts")
  }
  fit$call <- cl
  fit$terms <- mean$terms
  fit$model <- mf
  fit$xlevels <- stats::.getXlevels(mean$terms, mf)
  fit$contrasts <- attr(mean$x, "contrasts")
  fit$na.action <- attr(mf, "na.action")
  if (!is.null(precision)) {
    fit$formula <- precision$formula
    fit$precision$terms <- precision$terms
    fit$precision$xlevels <- stats::.getXlevels(precision$terms, mf)
    fit$precision$contrasts <- attr(precision$z, "contrasts")
  }
  fit
}

# The parts of zadr()'s formula: `formula` itself (the fixed part when it
# holds group effects, the two-part formula when it comes as mean terms with
# the precision part attached, as terms.zadr() gives them to stats::step()),
# the group-effect terms `re` (NULL: none), `FF` (a Formula for `Y ~ x | z`,
# else the formula) and whether it has a precision part (`two_part`).
formula_parts <- function(formula, type) {
  if (is.character(formula) && length(formula) == 1L)
    formula <- tryCatch(stats::as.formula(formula), error = function(e) NULL)
  if (is.null(formula) || !inherits(formula, "formula") || length(unclass(formula)) != 3L)
    stop_input("'formula' must be a two-sided formula such as cbind(a, b, c) ~ x")
  if (!is.null(attr(formula, "precision"))) formula <- full_formula(formula)
  # group effects, (1 | g) or (1 + x | g) in the mean part: the fixed part
  # is fitted as usual (its variables joined by those of the effects) and
  # handed to the mixed model's fit, which starts from it
  re <- random_terms(formula)
  if (!is.null(re)) formula <- re$fixed
  if (!is.null(re) && type != "ML")
    stop_input("zadr(): type = \"", type, "\" (bias-adjusted estimates) is not available ",
               "with group effects in the formula; use type = \"ML\"")
  # `Y ~ x | z`: the mean model and the precision model
  # (a formula without '|' has one part on each side: no need for Formula)
  FF <- if ("|" %in% all.names(formula)) Formula::as.Formula(formula) else formula
  parts <- if (inherits(FF, "Formula")) length(FF) else c(1L, 1L)
  if (parts[1L] != 1L)
    stop_input("'formula' must have one response on the left, such as cbind(a, b, c) ~ x")
  if (parts[2L] > 2L)
    stop_input(sprintf(paste0("'formula' has %d parts on the right; it takes at most two: ",
                              "the mean model and, after '|', the precision model ",
                              "(Y ~ x | z)"), parts[2L]))
  list(formula = formula, re = re, FF = FF, two_part = parts[2L] == 2L)
}

# model.frame() refuses list variables (a data frame stored as a column, for
# instance) with "invalid type (list) for variable 'v'": the same error named
# for what it is and how to mend it. Other errors pass unchanged.
list_variable_error <- function(e, formula) {
  v <- regmatches(conditionMessage(e),
                  regexec("invalid type \\(list\\) for variable '(.*)'", conditionMessage(e)))[[1L]]
  if (length(v) < 2L) stop(e)
  if (identical(v[2L], deparse1(formula[[2L]])))
    stop_input(sprintf(paste0("the response '%s' is a data frame or list, not a matrix: make it ",
                              "a matrix column (data$%s <- as.matrix(data$%s)) or give the ",
                              "components in the formula, cbind(a, b, c) ~ ..."),
                       v[2L], v[2L], v[2L]))
  stop_input(sprintf(paste0("the variable '%s' of the formula is a data frame or list; ",
                            "covariates must be vectors, factors or matrices"), v[2L]))
}

# The design matrix of one part of the formula (terms `tt`) on the model
# frame. A factor left with a single level among the rows used (after
# subsetting or dropping missing values) has no contrasts: said as such,
# instead of model.matrix()'s message.
part_matrix <- function(tt, mf, contrasts, part) {
  tryCatch(stats::model.matrix(tt, mf, contrasts_for(contrasts, tt)), error = function(e) {
    if (!grepl("contrasts can be applied only to factors with 2 or more levels",
               conditionMessage(e), fixed = TRUE)) stop(e)
    vars <- all.vars(stats::delete.response(tt))
    one <- vars[vapply(vars, function(v) {
      col <- mf[[v]]
      (is.factor(col) || is.character(col)) && length(unique(col[!is.na(col)])) < 2L
    }, NA)]
    stop_input(sprintf(paste0("zadr(): the factor%s %s of the %s part %s a single level ",
                              "among the rows used, so %s no contrasts; drop %s from the ",
                              "formula or use rows with two or more levels"),
                       if (length(one) > 1L) "s" else "",
                       paste0("'", one, "'", collapse = ", "), part,
                       if (length(one) > 1L) "have" else "has",
                       if (length(one) > 1L) "they have" else "it has",
                       if (length(one) > 1L) "them" else "it"))
  })
}

# The user's contrasts for the factors of one part of the formula (giving
# model.matrix() a contrast for a variable it does not hold makes it warn).
contrasts_for <- function(contrasts, terms) {
  if (is.null(contrasts) || !is.list(contrasts)) return(contrasts)
  contrasts[names(contrasts) %in% all.vars(terms)]
}

# An na.action for the model frame that first stops on missing weights (a
# weight is not a variable of the model: a missing one is a data error, not a
# row to drop) and then applies the user's na.action (`na.action`, or as in
# model.frame(): the data's own, else getOption("na.action")).
refuse_missing_weights <- function(na.action, data) {
  na.action <- resolve_na_action(na.action, data)
  apply_na <- if (is.null(na.action)) identity else match.fun(na.action)
  if (!is.null(skip <- unless_complete(apply_na))) apply_na <- skip
  function(frame) {
    w <- frame[["(weights)"]]
    if (!is.null(w) && anyNA(w))
      stop_input(sprintf("'weights' has missing values in %s",
                         describe_rows(which(is.na(w)), function(i) row.names(frame)[i])))
    apply_na(frame)
  }
}

# The na.action model.frame() applies: `na.action` when given, else the
# data's own, else getOption("na.action").
resolve_na_action <- function(na.action, data) {
  if (is.null(na.action)) {
    naa <- attr(data, "na.action")
    na.action <- if (!is.null(naa) && mode(naa) != "numeric") naa else getOption("na.action")
  }
  na.action
}

# na.omit(), na.exclude() and na.fail() return a frame without missing values
# as it is (na.omit() and na.exclude() after copying all of it); for them, a
# function that passes such frames straight on and the others to them. NULL
# for any other na.action (which is then used as given).
unless_complete <- function(na.action) {
  f <- if (is.character(na.action) && length(na.action) == 1L)
    tryCatch(match.fun(na.action), error = function(e) NULL) else na.action
  if (!is.function(f) || !(identical(f, stats::na.omit) || identical(f, stats::na.exclude) ||
                           identical(f, stats::na.fail)))
    return(NULL)
  function(frame) {
    # (is.na() of classed columns, which may have their own method)
    has_na <- vapply(frame, function(v) if (is.object(v)) any(is.na(v)) else anyNA(v), NA,
                     USE.NAMES = FALSE)
    if (any(has_na)) f(frame) else frame
  }
}

#' @rdname zadr
#' @param y for `zadr.fit()`: numeric matrix or data frame of compositions,
#'   one row per observation.
#' @param x for `zadr.fit()`: numeric model matrix with one row per
#'   observation; no intercept is added.
#' @param z for `zadr.fit()`: `NULL` for a common precision, or the numeric
#'   model matrix of the precision model (one row per observation, no
#'   intercept added): `log(phi_j) = z_j' gamma`.
#' @export
zadr.fit <- function(y, x, z = NULL, weights = NULL, tol = control$tol,
                     maxiters = control$maxiters, control = zad_control(),
                     zero = matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)")), base = 1L,
                     zero_type = c("pattern", "component"), type = c("ML", "BC", "BR")) {
  cl <- match.call()
  zero_type <- match.arg(zero_type)
  type <- check_type(if (missing(type)) "ML" else type, "zadr.fit")
  comp <- as_compositions(y, "y")
  y <- comp$y
  wt <- check_weights(weights, nrow(y))
  n <- nrow(y)
  control <- fit_control(control, tol, maxiters, if (is.null(wt)) n else sum(wt))
  x <- check_design(x, n, "x")
  if (!is.null(z)) {
    z <- check_design(z, n, "z")
    if (identical(colnames(z), paste0("x", seq_len(ncol(z)))))
      colnames(z) <- paste0("z", seq_len(ncol(z)))
  }
  W <- if (!is.null(zero)) check_design(zero, n, "zero")
  fit <- fit_checked(y, x, z, wt, W, control, base, zero_type, type, fit_context("zadr.fit"))
  fit$call <- cl
  fit
}

# What the messages of a fit call its parts: `fun` the function called,
# `arg` the response, `xarg` and `zarg` the mean and precision designs
# (quoted as they are to appear), and `frame` the model frame (from zadr(),
# NULL from zadr.fit()), which lets them name factor levels.
fit_context <- function(fun, arg = "y", xarg = "'x'", zarg = "'z'", frame = NULL)
  list(fun = fun, arg = arg, xarg = xarg, zarg = zarg, frame = frame)

# The road from both front ends, zadr() and zadr.fit(), to the fit, once
# they have checked the response `y`, the designs `x`, `z` (NULL: a common
# precision) and `W` (the zero model's; NULL: none), the case `weights` and
# the `control` settings: the zero patterns, tabulated once for the checks,
# the fit and the zero model; the zero model's checks; the reference
# component; the fit of the positive parts; the bias adjustment of `type`;
# the zero model; the trace's last line. `zero_frame` holds the variables of
# the zero formula for messages that name factor levels.
fit_checked <- function(y, x, z, weights, W, control, base, zero_type, type, context,
                        zero_frame = NULL, constraint = NULL) {
  fun <- context$fun
  patterns <- zero_patterns(y, positive_rows(weights))
  zs <- zero_setup(patterns, y, W, fun, weights, zero_type, control$zero_work_limit)
  if (!is.null(zs)) zs$frame <- zero_frame
  base <- check_base(base, component_names(y))
  fit <- if (is.null(constraint))
    fit_positive_parts(y, x, z = z, weights = weights, control = control, base = base,
                       context = context, patterns = patterns) else
    fit_constrained_parts(y, x, z, weights, control, base, context, patterns, constraint)
  patterns <- NULL
  fit <- adjust_estimates(fit, type, fun)
  fit <- attach_zero_model(fit, zs, fun)
  trace_result(fit, fun)
  fit
}

# The fit of the positive parts given the zero patterns (the Dirichlet part
# of the model) on checked inputs: checks the sizes and the identifiability
# of the model on the rows that take part (positive weight), fits by the
# native routine (common precision, unit weights) or the R engine (precision
# model or weights), and assembles the "zadr" object. `context`
# (fit_context()) names the parts in messages; `patterns` are the zero
# patterns of `y` (zero_patterns(), with the rows of positive weight kept).
# `base` is the position of the reference component. The native routine and
# the R engine take the reference as the first column, so the fits and the
# checks that look at the log-ratios run on the columns in
# reference_first() order; the coefficients come back with one column per
# other component in the user's order, and the fitted means are mapped back
# to the user's order by linear_mean_map().
fit_positive_parts <- function(y, x, z = NULL, weights = NULL, control, base = 1L,
                               context = fit_context("zadr"),
                               patterns = zero_patterns(y, positive_rows(weights))) {
  fun <- context$fun
  arg <- context$arg
  n <- nrow(y)
  D <- ncol(y)
  nm <- component_names(y)
  check_sizes(D, ncol(x), if (is.null(z)) 1L else ncol(z), fun, arg, control$memory_limit,
              "zadr")
  keep <- patterns$keep
  # (the checks and the fit see the patterns of the rows that take part)
  zs <- kept_patterns(patterns)
  patterns <- NULL
  kr <- rows_taking_part(keep, y, x, z, context$frame, context$xarg, context$zarg)
  yk <- kr$y
  xk <- kr$x
  zk <- kr$z
  frame <- kr$frame
  kr <- NULL
  check_identifiable(zs, nm, arg, base, weighted = !is.null(keep))
  ord <- reference_first(D, base)
  yf <- y
  if (base != 1L) {
    yf <- y[, ord, drop = FALSE]
    yk <- if (is.null(keep)) yf else yk[, ord, drop = FALSE]
    zs <- reorder_components(zs, ord)
  }
  check_identifiable_design(zs, xk, nm[ord], arg, context$xarg, frame)
  # rows with a single positive component say nothing about the precision
  if (!is.null(z))
    check_identifiable_design(zs, zk, nm, arg, context$zarg, per_component = FALSE,
                              what = "precision")
  npos <- row_positives(zs)

  if (fits_natively(yf, x, z, weights, control)) {
    nonzero <- positive_columns(zs)
    zs <- NULL
    no_spread <- function() data_without_spread(yf, x, npos)
    run <- fit_native_common(yf, x, nonzero, control, fun, no_spread)
    nonzero <- NULL
    res <- run$res
    final <- run$final
    phi <- res$phi
  } else {
    zs <- NULL
    # on data without spread the precisions run away (with a precision model
    # they may also do so in part of the data only: see below)
    no_spread <- function() data_without_spread(yk, xk, npos)
    res <- zadr_engine_fit(yk, xk, zk, if (is.null(keep)) weights else weights[keep],
                           control$tol, control$maxiters, fun = fun,
                           trace = isTRUE(control$trace))
    final <- function() res$loglik_final
    phi <- if (is.null(z)) res$phi else as.vector(exp(z %*% res$gamma))
  }

  be <- res$be
  dimnames(be) <- list(colnames(x), nm[ord[-1L]])
  fitted <- linear_mean_map(x, be, base)
  dimnames(fitted) <- list(rownames(x), nm)
  spread_none <- isTRUE(no_spread())
  conv <- settle_convergence(res$loglik, res$iters, control,
                             c(be, res$gamma, max(phi)), final, fun,
                             if (is.null(weights)) n else sum(weights), function() spread_none)
  if (!is.null(z)) {
    gamma <- stats::setNames(res$gamma, paste0("(phi)_", colnames(z)))
    if (!spread_none && runaway_precisions(phi, fun)) conv$converged <- FALSE
  }

  structure(list(coefficients = be, phi = phi, loglik = conv$loglik,
                 iters = res$iters, converged = conv$converged,
                 fitted.values = fitted, y = y, x = x,
                 nobs = if (is.null(weights)) n else sum(weights > 0),
                 tol = control$tol, maxiters = control$maxiters, control = control,
                 weights = weights,
                 precision = if (!is.null(z)) list(coefficients = gamma, z = z),
                 base = base),
            class = "zadr")
}

# Whether the native routine fits the positive parts: a common precision,
# unit weights and no trace (the trace of each iteration comes from the R
# engine). Data of very high precision go to the R engine: there the
# log-likelihood is a sum of terms of the size of phi log(phi) that cancel,
# its rounding floor exceeds the default tolerance, and the native routine's
# stopping test cannot be met (the R engine stops where no step increases
# it).
fits_natively <- function(yf, x, z, weights, control) {
  is.null(z) && (is.null(weights) || all(weights == 1)) && !isTRUE(control$trace) &&
    !isTRUE(start_precision(yf, x) >= high_precision)
}

# The rows of a fit that take part in it (`keep`, those of positive weight;
# NULL: all): the response, the designs and the model frame restricted to
# them, the designs checked for full rank there (the checks of the fit take
# them to have it). Rows of weight zero take no part: not in the checks, not
# in the fit.
rows_taking_part <- function(keep, y, x, z, frame, xarg, zarg) {
  if (is.null(keep)) return(list(y = y, x = x, z = z, frame = frame))
  yk <- y[keep, , drop = FALSE]
  xk <- x[keep, , drop = FALSE]
  zk <- if (!is.null(z)) z[keep, , drop = FALSE]
  check_rank(xk, sprintf("the mean design %s", xarg), "among the rows of positive weight")
  if (!is.null(z))
    check_rank(zk, sprintf("the precision design %s", zarg), "among the rows of positive weight")
  if (!is.null(frame)) {
    frame_k <- frame[keep, , drop = FALSE]
    attr(frame_k, "terms") <- attr(frame, "terms")
    frame <- frame_k
  }
  list(y = yk, x = xk, z = zk, frame = frame)
}

# TRUE, with a warning, when some row precisions of a precision model have
# run away (above 1e10): the data hardly vary around the fitted means in
# those rows, and the likelihood grows without bound in their precision.
runaway_precisions <- function(phi, fun) {
  if (!any(is.finite(phi) & phi > 1e10)) return(FALSE)
  warning(sprintf(paste0("%s(): some row precisions exceed 1e10 (the largest is %.3g), ",
                         "arbitrary values: the data hardly vary around the fitted means ",
                         "in those rows, so the likelihood grows without bound in their ",
                         "precision and the maximum-likelihood estimate may not exist"),
                  fun, max(phi)), call. = FALSE)
  TRUE
}

# The fit of a common precision with unit weights by the native routine, on
# the columns in reference-first order (`yf`), the mean design `x` and each
# row's positive columns `nonzero`. Returns the routine's result `res` and
# `final()`, the log-likelihood at its estimates. A run out of iterations
# that did not meet the stopping test while its last change is within the
# rounding floor of the log-likelihood (the start missed a high precision) is
# the same model fitted by the R engine, which stops there.
fit_native_common <- function(yf, x, nonzero, control, fun, no_spread) {
  size <- as.double(nrow(yf)) * ncol(yf)
  collect_garbage(size)
  logy <- log(yf)
  run <- tryCatch(run_native(zadr_irls_cpp(yf, x, nonzero, logy, control$tol,
                                           control$maxiters)),
                  error = function(e) stop_native(e, fun, no_spread))
  res <- run$value
  nonzero <- logy <- run$value <- NULL
  collect_garbage(size)
  warn_console(run$console, res$iters, fun)
  final <- function() {
    pos <- yf > 0
    dirichlet_loglik(renormalise(linear_mean_map(x, res$be), pos), pos, res$phi, log(yf))
  }
  change <- if (res$iters >= control$maxiters) abs(final() - res$loglik)
  if (isTRUE(change >= control$tol) &&
      isTRUE(change <= loglik_floor(yf, x, res$be, res$phi))) {
    res <- zadr_engine_fit(yf, x, NULL, NULL, control$tol, control$maxiters, fun = fun)
    final <- function() res$loglik_final
  }
  list(res = res, final = final)
}

# From this precision on (as first estimated: engine_start() caps its
# estimate at 1e6) a common-precision fit goes to the R engine
# (fit_positive_parts()).
# The native routine still converges at 1e5 to 1e6, in more iterations; both
# give the same estimates.
high_precision <- 1e5

# The precision of engine_start() for the rows of `y` and `x` (at most 500
# of them, evenly spaced): the moment estimate, from the quasi-likelihood
# means, that starts the R engine. NA when it cannot be formed.
start_precision <- function(y, x, rows = 500L) {
  n <- nrow(y)
  i <- if (n > rows) unique(round(seq(1, n, length.out = rows))) else seq_len(n)
  yi <- y[i, , drop = FALSE]
  th <- tryCatch(engine_start(data_block(yi, x[i, , drop = FALSE], matrix(1, length(i), 1L),
                                         NULL, yi > 0)),
                 error = function(e) NA_real_)
  exp(th[length(th)])
}
