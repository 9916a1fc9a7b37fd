#' Predictions, comparisons and marginal effects with marginaleffects
#'
#' When the \pkg{marginaleffects} package is loaded, [zadr()] and [zad_mle()]
#' fits work with its `predictions()`, `avg_predictions()`, `slopes()`,
#' `avg_slopes()`, `comparisons()`, `avg_comparisons()` and `hypotheses()`:
#' the methods below are registered for its generics and the two classes
#' are added to its option `marginaleffects_model_classes`, as its
#' documentation on supporting a new model class asks.
#'
#' The results have one row per component (its `group` column) and row of
#' the data grid. `type` is one of the types of [predict.zadr()]:
#' \describe{
#'   \item{`"response"` (the default)}{the expected composition with the
#'     zeros, summing over the zero patterns; its slopes answer "how much
#'     does the share of a component change per unit of x, zeros
#'     included".}
#'   \item{`"mean"`}{the mean composition of the Dirichlet part, given all
#'     components positive;}
#'   \item{`"precision"`}{the precision (one row per row of the grid, no
#'     `group`);}
#'   \item{`"pattern"`}{the probabilities of the zero patterns (one `group`
#'     per pattern);}
#'   \item{`"link"`}{the log-ratios against the reference component;}
#' }
#' and any other type `predict()` offers.
#'
#' Standard errors are by the delta method from the covariance of every
#' estimated parameter: the mean and precision parts and the zero-pattern
#' model, `vcov = TRUE` (the default) using the model-based covariance. The
#' `vcov` argument also takes a covariance matrix over these parameters (as
#' from [sandwich::sandwich()], see [zad-sandwich]), a function computing
#' one from the fit, a one-sided formula naming clusters (`vcov = ~ site`,
#' by [sandwich::vcovCL()]), `"HC0"`, `"HC1"` or `"OPG"` (by the sandwich
#' package), or `FALSE` for none.
#'
#' marginaleffects takes the derivatives of the delta method by perturbing
#' one parameter at a time and predicting again. For a fit by [zadr()] (no
#' group effects) the predictions under such a small perturbation of a
#' single parameter come from the Jacobian of the predictions at the
#' estimates, computed once for each data grid from the derivatives with
#' respect to the linear predictors (analytic for the expected composition
#' under the component zero model): each parameter changes one column of
#' one linear predictor, so the Jacobian is those derivatives times the
#' design matrices. The estimates are the fit's own predictions, and the
#' standard errors those of the exact derivatives, which the perturbations
#' approximate; at a hundred components, where a fit has hundreds of
#' parameters, this takes seconds instead of minutes. Any other change of
#' the parameters (several at once, or a large one, as in simulation-based
#' inference) is predicted in full.
#'
#' Fits with group effects ([zadr_mixed]) are predicted conditional on the
#' groups' conditional modes by default, as [predict.zadr_mixed()] does
#' (rows of a group the fit has not seen get effects of zero), and at
#' effects of zero with `re.form = NA`, or conditional on the modes of some
#' of the group-effect terms with a formula of them, `re.form = ~ (1 | site)`
#' (the others' effects at zero), as for [predict.zadr_mixed()]
#' (marginaleffects passes the argument on with a warning that it does not
#' know it). The delta method holds the
#' modes at their estimates and uses the covariance of the fixed parameters
#' (the mean and precision parts from the Laplace fit, and the zero-pattern
#' model's).
#'
#' @param model a `"zadr"`, `"zad_mle"` or `"zadr_mixed"` fit.
#' @param coefs a named vector of parameters, as from `get_coef()`.
#' @param newdata a data frame of covariates.
#' @param type the kind of prediction (see Details).
#' @param vcov the covariance of the parameters (see Details).
#' @param mfx,newparams,ndraws,se.fit passed by marginaleffects; not used.
#' @param ... not used.
#' @return `get_coef()`: named vector of every estimated parameter;
#'   `set_coef()`: the fit with the parameters replaced; `get_vcov()`: their
#'   covariance matrix; `get_predict()`: a data frame whose columns are
#'   the row identifier `rowid` (when `newdata` has one), `group` and
#'   `estimate`.
#' @examplesIf requireNamespace("marginaleffects", quietly = TRUE)
#' \donttest{
#' # marginaleffects 1.0.0 calls `%||%`, which base R has from version 4.4.0
#' # on; on older R it must be found in the global environment
#' if (getRversion() < "4.4.0" && !exists("%||%", envir = globalenv()))
#'   assign("%||%", function(x, y) if (is.null(x)) y else x, envir = globalenv())
#' set.seed(4)
#' n <- 300
#' d <- data.frame(depth = runif(n, 0, 2))
#' eta <- cbind(0.2 + 0.6 * d$depth, -0.8 + 0.9 * d$depth)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("sand", "silt", "clay")
#' d$Y <- rzad(n, mu, phi = 30)
#' noclay <- runif(n) < plogis(-2 + 1.5 * d$depth)
#' d$Y[noclay, "clay"] <- 0
#' d$Y <- d$Y / rowSums(d$Y)
#' fit <- zadr(Y ~ depth, data = d, zero = ~ depth)
#' # change of each share per unit of depth, zeros included
#' marginaleffects::avg_slopes(fit, variables = "depth")
#' # the chance that clay is absent, at two depths
#' marginaleffects::predictions(fit, newdata = data.frame(depth = c(0.5, 1.5)),
#'                              type = "pattern")
#' }
#' @name zad-marginaleffects
NULL

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::get_coef
get_coef.zadr <- function(model, ...) all_coef(model)

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::get_coef
get_coef.zad_mle <- function(model, ...) all_coef(model)

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::set_coef
set_coef.zadr <- function(model, coefs, ...) {
  # (a fit with an anchor has the anchor's parameters: coefficients named as
  # those are in their order)
  env <- attr(model, "zad_linear")
  theta <- if (is.environment(env) && identical(names(coefs), names(env$theta0))) coefs else
    replace_coef(all_coef(model), coefs)
  be <- model$coefficients
  k <- length(be)
  be[] <- theta[seq_len(k)]
  model$coefficients <- be
  model <- set_other_coef(model, theta, k)
  model$fitted.values[] <- linear_mean_map(model$x, be, fit_base(model))
  model
}

# The precision and zero-model parameters of a fit set from `theta`, whose
# first `k` entries are the mean parameters (the layout of all_coef()).
set_other_coef <- function(model, theta, k) {
  if (is.null(model$precision)) {
    model$phi <- unname(theta[k + 1L])
    k <- k + 1L
  } else {
    r <- length(model$precision$coefficients)
    model$precision$coefficients[] <- theta[k + seq_len(r)]
    model$phi <- as.vector(exp(model$precision$z %*% model$precision$coefficients))
    k <- k + r
  }
  model$zero <- set_zero_coef(model$zero, theta[-seq_len(k)])
  model
}

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::set_coef
set_coef.zad_mle <- function(model, coefs, ...) {
  theta <- replace_coef(all_coef(model), coefs)
  K <- length(model$coefficients)
  model$coefficients[] <- theta[seq_len(K)]
  model$phi <- unname(theta[K + 1L])
  model$mu[] <- mean_map(matrix(model$coefficients, 1L), fit_base(model))
  model$zero <- set_zero_coef(model$zero, theta[-seq_len(K + 1L)])
  model
}

# `coefs` put in place of the parameters `theta`: by name when named, else in
# order.
replace_coef <- function(theta, coefs) {
  if (!is.null(names(coefs)) && all(names(coefs) %in% names(theta))) {
    theta[names(coefs)] <- coefs
  } else {
    if (length(coefs) != length(theta))
      stop_input(sprintf("set_coef(): %d parameters given, the fit has %d",
                         length(coefs), length(theta)))
    theta[] <- coefs
  }
  theta
}

# The zero-pattern model with coefficients `b` (stacked by pattern, as
# zero_coef()) and its fitted probabilities updated.
set_zero_coef <- function(zero, b) {
  if (is.null(zero) || !length(b)) return(zero)
  B <- zero$coefficients
  B[] <- matrix(b, nrow(B), ncol(B), byrow = TRUE)
  zero_with_coef(zero, B)
}

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::get_vcov
get_vcov.zadr <- function(model, vcov = NULL, ...) {
  if (isFALSE(vcov)) return(NULL)
  warn_unreliable_zero(model, "marginaleffects")
  nm <- names(all_coef(model))
  if (is.null(vcov) || isTRUE(vcov)) return(all_vcov(model))
  if (is.function(vcov)) vcov <- vcov(model)
  if (inherits(vcov, "formula") || is.character(vcov)) {
    if (!requireNamespace("sandwich", quietly = TRUE))
      stop_input("'vcov' as a cluster formula or a type needs the sandwich package")
    vcov <- if (inherits(vcov, "formula")) sandwich::vcovCL(model, cluster = vcov) else
      switch(toupper(vcov),
             HC = , HC0 = sandwich::sandwich(model),
             HC1 = sandwich::sandwich(model, adjust = TRUE),
             OPG = sandwich::vcovOPG(model),
             stop_input(sprintf(paste0("'vcov' = \"%s\" is not available for this model; ",
                                       "use \"HC0\", \"HC1\", \"OPG\", a cluster formula ",
                                       "or a matrix"), vcov)))
  }
  if (!is.matrix(vcov) || nrow(vcov) != length(nm) || ncol(vcov) != length(nm))
    stop_input(sprintf(paste0("'vcov' must be a %d x %d covariance matrix of every ",
                              "parameter, the zero-pattern model's included (as from ",
                              "sandwich::sandwich())"), length(nm), length(nm)))
  if (is.null(rownames(vcov))) dimnames(vcov) <- list(nm, nm)
  if (!setequal(rownames(vcov), nm))
    stop_input("'vcov': its row names are not the names of the parameters")
  vcov[nm, nm, drop = FALSE]
}

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::get_vcov
get_vcov.zad_mle <- get_vcov.zadr

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::get_predict
get_predict.zadr <- function(model, newdata, type = "response", mfx = NULL, newparams = NULL,
                             ndraws = NULL, se.fit = NULL, ...) {
  type <- predict_type(model, type)
  pred <- linear_prediction(model, newdata, type)
  if (is.null(pred)) pred <- stats::predict(model, newdata = newdata, type = type)
  prediction_frame(pred, newdata)
}

# `type` checked against the types predict() offers for the fit's class
# (NULL: "response").
predict_type <- function(model, type) {
  if (is.null(type)) type <- "response"
  fun <- if (inherits(model, "zadr_mixed")) predict.zadr_mixed else
    if (inherits(model, "zadr")) predict.zadr else predict.zad_mle
  choices <- eval(formals(fun)$type)
  if (!is.character(type) || length(type) != 1L || !type %in% choices)
    stop_input(sprintf("'type' must be one of %s", paste0("\"", choices, "\"", collapse = ", ")))
  type
}

# A prediction (a vector, or a matrix with a column per component or
# pattern) as the data frame marginaleffects takes: `group` (the columns)
# and `estimate`, with the `rowid` of `newdata`.
prediction_frame <- function(pred, newdata) {
  out <- if (is.matrix(pred)) {
    # (the factor of the column names, each repeated for every row)
    data.frame(group = structure(rep(seq_len(ncol(pred)), each = nrow(pred)),
                                 levels = colnames(pred), class = "factor"),
               estimate = as.vector(pred))
  } else {
    data.frame(estimate = as.vector(pred))
  }
  if ("rowid" %in% colnames(newdata))
    out$rowid <- rep_len(newdata$rowid, nrow(out))
  out
}

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::get_predict
get_predict.zad_mle <- get_predict.zadr

#' @rdname zad-marginaleffects
#' @param re.form for a fit with group effects: `NULL` (the default, as for
#'   [predict.zadr_mixed()]) predicts with the groups' conditional modes,
#'   `NA` (or `~ 0`) at effects of zero, and a formula of some of the fit's
#'   group-effect terms with those terms' modes only.
#' @exportS3Method marginaleffects::get_predict
get_predict.zadr_mixed <- function(model, newdata, type = "response", mfx = NULL,
                                   newparams = NULL, ndraws = NULL, se.fit = NULL,
                                   re.form = NULL, ...) {
  type <- predict_type(model, type)
  prediction_frame(stats::predict(model, newdata = newdata, type = type, re.form = re.form),
                   newdata)
}

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::get_coef
get_coef.zadr_mixed <- function(model, ...) all_coef(model)

# (the group effects' modes are held at their estimates: the delta method
# of a fit with group effects is conditional on them, over the covariance of
# the fixed parameters)
#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::set_coef
set_coef.zadr_mixed <- function(model, coefs, ...) {
  model <- set_coef.zadr(model, coefs)
  model$fitted.values[] <- stats::predict(model, type = "mean")
  model
}

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::get_vcov
get_vcov.zadr_mixed <- get_vcov.zadr

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::sanitize_model_specific
sanitize_model_specific.zadr_mixed <- function(model, ...) {
  if (is.null(attr(model, "marginaleffects_modeldata")))
    attr(model, "marginaleffects_modeldata") <- fit_data(model)
  model
}

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::sanitize_model_specific
sanitize_model_specific.zadr <- function(model, ...) {
  if (is.null(attr(model, "marginaleffects_modeldata")))
    attr(model, "marginaleffects_modeldata") <- fit_data(model)
  if (identical(class(model), "zadr") && is.null(attr(model, "zad_linear")))
    attr(model, "zad_linear") <- linear_anchor(model)
  model
}

# The point the delta method's perturbations start from: the parameters of
# the fit marginaleffects works with, the fit itself and the Jacobian
# factors of the data grids predicted so far (prediction_factors()), in an
# environment, which every copy of the fit made by set_coef() shares.
linear_anchor <- function(model) {
  env <- new.env(parent = emptyenv())
  env$theta0 <- all_coef(model)
  env$model0 <- model
  env$cache <- list()
  env
}

# The prediction of a fit whose parameters differ from those of its anchor
# in one parameter i by a small step d (as marginaleffects' derivatives do):
# pred + J[, i] d, with pred the anchor fit's prediction and J the Jacobian
# of the predictions at it. NULL for any other fit or change (predicted in
# full). A step of at most 1e-3 max(1, |theta_i|) covers the steps of
# numerical derivatives; that pred + J[, i] d is the limit of the prediction
# as d goes to 0 is what the delta method wants.
linear_prediction <- function(model, newdata, type) {
  env <- attr(model, "zad_linear")
  if (!is.environment(env) || is.null(newdata)) return(NULL)
  theta <- coef_values(model)
  th0 <- env$theta0
  if (length(theta) != length(th0)) return(NULL)
  i <- which(theta != th0)
  if (length(i) != 1L) return(NULL)
  d <- theta[[i]] - th0[[i]]
  if (!is.finite(d) || abs(d) > 1e-3 * max(1, abs(th0[[i]]))) return(NULL)
  fac <- anchor_factors(env, newdata, type)
  if (is.null(fac)) return(NULL)
  out <- fac$pred
  out[] <- fac$pred + jacobian_column(fac, i) * d
  out
}

# all_coef() without the names (for the comparisons of every prediction).
coef_values <- function(model)
  c(model$coefficients, if (is.null(model$precision)) model$phi else model$precision$coefficients,
    if (length(model$zero$coefficients)) t(model$zero$coefficients), recursive = TRUE,
    use.names = FALSE)

# The Jacobian factors of the anchor fit for `newdata` and `type`, kept for
# the next perturbation (the last few grids; marginaleffects predicts two or
# three grids per derivative), with pred the anchor fit's own prediction.
anchor_factors <- function(env, newdata, type) {
  for (e in env$cache)
    if (identical(e$type, type) && identical(e$newdata, newdata)) return(e$factors)
  fac <- tryCatch(prediction_factors(env$model0, newdata, type), error = function(e) NULL)
  env$cache <- c(utils::tail(env$cache, 5L),
                 list(list(type = type, newdata = newdata, factors = fac)))
  fac
}

#' @rdname zad-marginaleffects
#' @exportS3Method marginaleffects::sanitize_model_specific
sanitize_model_specific.zad_mle <- function(model, ...) {
  # a fit without covariates: its rows, which all have the same predictions
  if (is.null(attr(model, "marginaleffects_modeldata")))
    attr(model, "marginaleffects_modeldata") <- data.frame(row = seq_len(model$nobs))
  model
}

# The data a zadr() fit was made from, restricted to the rows of the fit
# (subset, na.action), without matrix columns (a matrix response, which the
# covariates do not need and data grids cannot hold); NULL when the call's
# data cannot be found.
fit_data <- function(model) {
  d <- tryCatch(eval(model$call$data, environment(model$terms)), error = function(e) NULL)
  if (!is.data.frame(d)) return(NULL)
  d <- d[!vapply(d, function(v) is.matrix(v) && ncol(v) > 1L, NA)]
  rn <- row.names(model$model)
  if (!is.null(rn) && all(rn %in% row.names(d))) d <- d[rn, , drop = FALSE]
  d
}

# Adds the fit classes to marginaleffects' list of supported classes (its
# option "marginaleffects_model_classes"), keeping what is there.
register_marginaleffects <- function(...) {
  cl <- getOption("marginaleffects_model_classes")
  options(marginaleffects_model_classes = union(cl, c("zadr", "zad_mle", "zadr_mixed",
                                                      "zadr_constrained")))
}
