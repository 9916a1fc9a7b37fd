#' Estimated marginal means with emmeans
#'
#' When the \pkg{emmeans} package is loaded, its generics `recover_data()`
#' and `emm_basis()` have methods for [zadr()] fits, so that
#' `emmeans(fit, ~ f)`, `pairs()`, `contrast()` and the rest of the package
#' work on them. As for multinomial models, the components form a factor of
#' the reference grid, named `component`, and the `mode` argument (given to
#' `emmeans()` or `ref_grid()`) chooses the scale:
#' \describe{
#'   \item{`"response"` (the default)}{the expected composition with the
#'     zeros, as `predict(type = "response")`: the shares, summing to one;}
#'   \item{`"mean"`}{the mean composition of the Dirichlet part (given all
#'     components positive), as `predict(type = "mean")`;}
#'   \item{`"link"`}{the log-ratios against the reference component, one
#'     level of `component` per other component: the scale of the
#'     coefficients, on which contrasts are differences of log-ratios;}
#'   \item{`"latent"`}{the centred log-ratios `log(mu_k) - mean(log(mu))`,
#'     one per component, as emmeans' `"latent"` mode of multinomial
#'     models;}
#'   \item{`"pattern"`}{the probabilities of the zero patterns (factor
#'     `pattern`);}
#'   \item{`"precision"`, `"phi.link"`}{the precision, and its logarithm
#'     for a precision model (`Y ~ x | z`), as emmeans' modes of beta
#'     regressions;}
#'   \item{`"zero"`}{for fits whose `predict()` offers `type = "zero"`,
#'     the chance of each component being zero.}
#' }
#' On the `"link"`, `"latent"` and `"phi.link"` scales the estimates are
#' linear in the coefficients; on the others they are computed at each point
#' of the reference grid and averaged over it, with standard errors by the
#' delta method from the covariance of every part of the fit (the mean, the
#' precision and the zero-pattern model). Their derivatives are those of the
#' predictions with respect to the linear predictors (analytic for the
#' expected composition under the component zero model, numerical
#' otherwise) times the design matrices, so a fit with hundreds of
#' parameters takes no more predictions than one with a few. The degrees of
#' freedom are infinite (z tests).
#'
#' For a fit with group effects ([zadr_mixed]) the reference grid is over
#' the fixed part's variables and the estimates are at group effects of zero,
#' as `predict(fit, grid, re.form = NA)`, with standard errors by the delta
#' method from the covariance of the fixed parameters; `re.form` takes no
#' other value (predictions conditional on the groups' modes come from
#' `predict(fit, newdata)` or [marginaleffects::predictions()]).
#'
#' The reference grid is built from the variables of the mean model for
#' `"link"` and `"latent"`, of the precision model for `"phi.link"` and
#' `"precision"` (with a precision model), and of every part of the model
#' for the other scales. The data are found as for
#' other models, by evaluating the fit's call; fits made by [zadr.fit()] are
#' not supported.
#'
#' @param object a `"zadr"` fit.
#' @param trms,xlev,grid supplied by emmeans.
#' @param mode the scale (see Details).
#' @param re.form for a fit with group effects: `NA` (or `~ 0`), effects of
#'   zero (see Details).
#' @param ... passed on by emmeans.
#' @return `recover_data()`: the data of the fit; `emm_basis()`: the list
#'   emmeans expects (`X`, `bhat`, `nbasis`, `V`, `dffun`, `dfargs`, `misc`).
#' @examplesIf requireNamespace("emmeans", quietly = TRUE)
#' set.seed(7)
#' n <- 300
#' d <- data.frame(x = rnorm(n), f = factor(sample(c("A", "B", "C"), n, TRUE)))
#' eta <- cbind(0.2 + 0.5 * d$x + 0.4 * (d$f == "B"), -0.4 + 0.3 * (d$f == "C"))
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' d$Y <- rzad(n, mu, phi = 20, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ x + f, data = d)
#' em <- emmeans::emmeans(fit, ~ f | component)
#' em
#' pairs(em)
#' # the log-ratio scale
#' pairs(emmeans::emmeans(fit, ~ f | component, mode = "link"))
#' @name zad-emmeans
NULL

# ("zero", the chance of each component being zero, where predict() offers it)
zadr_emm_modes <- c("response", "mean", "link", "latent", "pattern", "precision", "phi.link",
                    "zero")

# `mode` as one of zadr_emm_modes (the first when not given; unique
# abbreviations allowed, as match.arg()), or a classed error naming them.
emm_mode <- function(mode) {
  if (identical(mode, zadr_emm_modes)) return(mode[1L])
  i <- if (is.character(mode) && length(mode) == 1L && !is.na(mode)) pmatch(mode, zadr_emm_modes)
  if (is.null(i) || is.na(i))
    stop_input(sprintf("emmeans(): mode = %s is not one of %s", deparse1(mode),
                       paste0("\"", zadr_emm_modes, "\"", collapse = ", ")))
  zadr_emm_modes[i]
}

# The terms whose variables make the reference grid of `mode`: those of the
# part of the model the scale involves, or of every part for "response".
emm_terms <- function(object, mode) {
  if (is.null(object$terms))
    stop_input("emmeans needs a fit made by zadr() with a formula, not by zadr.fit()")
  if (mode == "pattern" && !is.null(object$zero)) submodel(object, "zero")
  parts <- switch(mode,
                  link = , latent = list(object$terms),
                  phi.link = list(submodel(object, "precision")$terms),
                  precision = if (!is.null(object$precision)) list(object$precision$terms),
                  NULL)
  # (the other scales are computed by predict(), which takes the variables
  # of every part)
  if (is.null(parts)) parts <- list(object$terms, object$zero$terms, object$precision$terms)
  parts <- parts[!vapply(parts, is.null, NA)]
  if (length(parts) == 1L) return(stats::delete.response(parts[[1L]]))
  vars <- unique(unlist(lapply(parts, function(tt) {
    v <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
    if (attr(tt, "response") > 0L) v[-attr(tt, "response")] else v
  })))
  stats::terms(stats::reformulate(if (length(vars)) vars else "1",
                                  env = environment(object$terms)))
}

#' @rdname zad-emmeans
#' @exportS3Method emmeans::recover_data
recover_data.zadr <- function(object, mode = zadr_emm_modes, ...) {
  # emmeans replaces an error here by a message of its own, so an unknown
  # mode recovers the variables of every part and is refused by emm_basis(),
  # whose errors reach the user as they are
  mode <- tryCatch(emm_mode(mode), zad_input_error = function(e) "response")
  emmeans::recover_data(object$call, emm_terms(object, mode), object$na.action, ...)
}

#' @rdname zad-emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.zadr <- function(object, trms, xlev, grid, mode = zadr_emm_modes, ...) {
  mode <- emm_mode(mode)
  if (mode %in% c("response", "pattern", "zero") && is.null(object$zero))
    stop_input(sprintf(paste0("emmeans(): this fit conditions on the observed zero patterns ",
                              "(zero = NULL), so it has no model for the zero patterns over a ",
                              "reference grid and mode = \"%s\" is not available; use mode = ",
                              "\"mean\", or refit with zero = ~ 1 or zero = ~ covariates"), mode))
  if (!mode %in% c("link", "latent", "mean", "precision", "phi.link"))
    warn_unreliable_zero(object, "emmeans")
  nm <- colnames(object$fitted.values)
  base <- fit_base(object)
  misc <- list()
  design <- function(tt, contrasts) {
    mf <- stats::model.frame(tt, grid, na.action = stats::na.pass, xlev = xlev)
    stats::model.matrix(tt, mf, contrasts.arg = contrasts)
  }
  if (mode %in% c("link", "latent")) {
    X <- design(trms, object$contrasts)
    K <- length(nm) - 1L
    # the log-ratios of the components other than the reference are X be;
    # the centred ones subtract their mean over all components (the
    # reference's being 0), one row of `pat` per component in its order
    if (mode == "link") {
      pat <- diag(K)
      levs <- colnames(object$coefficients)
    } else {
      pat <- matrix(-1 / (K + 1), K + 1L, K)
      pat[cbind(seq_len(length(nm))[-base], seq_len(K))] <- 1 - 1 / (K + 1)
      levs <- nm
    }
    X <- kronecker(pat, X)
    bhat <- as.vector(object$coefficients)
    V <- stats::vcov(object, model = "mean")
    misc$ylevs <- list(component = levs)
  } else if (mode == "phi.link" || (mode == "precision" && !is.null(object$precision))) {
    if (is.null(object$precision))
      stop_input("mode = \"phi.link\" needs a precision model (Y ~ x | z); use mode = \"precision\"")
    X <- design(trms, object$precision$contrasts)
    bhat <- unname(object$precision$coefficients)
    V <- stats::vcov(object, model = "precision")
    misc$tran <- "log"
    if (mode == "precision") misc$postGridHook <- emm_back_transform
  } else {
    # estimates computed at each point of the grid, with the delta method
    # (a matrix of predictions is stacked by columns: the multivariate factor
    # varies slowest, as emmeans expects)
    # (a fit with group effects predicts at effects of zero: the grid has no
    # groups)
    pred <- function(theta) {
      f <- set_coef.zadr(object, theta)
      if (inherits(f, "zadr_mixed")) stats::predict(f, newdata = grid, type = mode, re.form = NA)
      else stats::predict(f, newdata = grid, type = mode)
    }
    theta <- all_coef(object)
    p0 <- pred(theta)
    bhat <- as.vector(p0)
    # the Jacobian from the derivatives with respect to the linear predictors
    # (prediction_factors()), or by perturbing each parameter where that
    # road does not apply
    fac <- tryCatch(prediction_factors(object, grid, mode, p0), error = function(e) NULL)
    J <- if (!is.null(fac)) jacobian_matrix(fac) else
      central_jacobian(function(th) as.vector(pred(th)), theta, 1e-6 * pmax(1, abs(theta)))
    V <- J %*% all_vcov(object) %*% t(J)
    X <- diag(length(bhat))
    if (is.matrix(p0))
      misc$ylevs <- stats::setNames(list(colnames(p0)),
                                    if (mode == "pattern") "pattern" else "component")
  }
  dimnames(V) <- NULL
  list(X = X, bhat = bhat, nbasis = matrix(NA), V = V,
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc)
}

#' @rdname zad-emmeans
#' @exportS3Method emmeans::recover_data
recover_data.zadr_mixed <- function(object, mode = zadr_emm_modes, ...)
  recover_data.zadr(object, mode, ...)

#' @rdname zad-emmeans
#' @exportS3Method emmeans::emm_basis
emm_basis.zadr_mixed <- function(object, trms, xlev, grid, mode = zadr_emm_modes,
                                 re.form = NA, ...) {
  if (any(re_form_terms(object, re.form, "emmeans")))
    stop_unsupported("emmeans(): the estimates of a fit with group effects are at effects of ",
                     "zero (re.form = NA), over a grid of the fixed part's variables; for ",
                     "predictions conditional on the groups' modes use predict(fit, newdata) ",
                     "or marginaleffects::predictions()")
  emm_basis.zadr(object, trms, xlev, grid, mode, ...)
}

# Back-transforms a reference grid on the log scale to the response scale.
emm_back_transform <- function(object, ...) {
  object@misc$postGridHook <- NULL
  emmeans::regrid(object, transform = TRUE)
}
