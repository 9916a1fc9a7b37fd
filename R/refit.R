# The model structure of a fit and the one road its refits take.
#
# A fit keeps what it was made from: the response, the design of every part
# (mean x, precision z, zero model W), the case weights, the reference
# component, the kind of zero model, the kind of estimate and the control
# settings. model_structure() collects them; fit_model() takes a structure to
# a fit by the same road the front ends take (fit_checked() for regressions,
# zad_mle() for fits without covariates); refit() changes a piece of the
# structure (a new response, columns of a design dropped, another kind of
# estimate) and fits it again. The term tests refit through refit() and the
# bootstrap through the fit's structure with each new response, so no
# setting of the fit can be lost on the way.
#
# A fit with group effects has the structure of its fit without them (the
# designs, weights, zero model and settings) and, for the effects, their
# terms `re` and the model frame that holds the grouping factor and the
# effects' design: fit_model() fits the fixed part and then the group
# effects on it, as zadr() does.

# The structure of a fit (see above). `kind` is "zadr", "zad_mle" or
# "zadr_mixed".
model_structure <- function(object) {
  if (inherits(object, "zadr_mixed")) {
    s <- model_structure(object$fixed)
    s$kind <- "zadr_mixed"
    if (!is.null(object$control)) s$control <- object$control
    return(c(s, list(re = object$random$terms, frame = object$model)))
  }
  control <- object$control
  if (is.null(control))
    control <- fit_control(list(), object$tol, object$maxiters, NROW(object$y))
  s <- list(y = object$y, weights = object$weights, base = fit_base(object),
            zero_type = zero_type_of(object$zero), control = control)
  if (inherits(object, "zad_mle"))
    return(c(list(kind = "zad_mle"), s))
  c(list(kind = "zadr"), s,
    list(x = object$x, z = object$precision$z, W = object$zero$w,
         type = if (is.null(object$bias)) "ML" else object$bias$type,
         constraint = object$constraint))
}

# The fit of a structure `s`; `fun` names the caller in messages.
fit_model <- function(s, fun = s$kind) {
  if (s$kind == "zad_mle")
    return(zad_mle(s$y, control = s$control, base = s$base, weights = s$weights,
                   zero_type = s$zero_type))
  fit <- fit_checked(s$y, s$x, s$z, s$weights, s$W, s$control, s$base, s$zero_type, s$type,
                     fit_context(fun), constraint = s$constraint)
  if (s$kind == "zadr_mixed") {
    fit <- zadr_mixed_fit(fit, s$re, s$frame, s$control)
    # (the frame with the grouping factor, for the refit's own structure)
    fit$model <- s$frame
  }
  fit
}

# The fit `object` made again with changes: a new response `y` (rows in the
# order of the fit's; NULL keeps the response), the columns `drop`
# (list(mean =, precision =, zero =) of positions, and `varying =` names of
# varying covariates) left out of the designs,
# or another `type` of estimate. With the response kept and the zero model's
# design unchanged, the zero model is the fit's own (the likelihood
# factorises, so its part is the same) and only the positive parts are
# fitted again. Returns the new fit (with the fit's call, for printing).
refit <- function(object, y = NULL, drop = list(), type = NULL, fun = "refit") {
  if (is.null(y) && length(drop$zero) && !length(drop$mean) && !length(drop$precision) &&
      !length(drop$varying))
    return(refit_zero(object, drop$zero, fun))
  s <- model_structure(object)
  if (!is.null(s$constraint) && !is.null(type) && type != "ML")
    refuse_constrained(object, "bias-adjusted estimates", "use type = \"ML\"")
  if (!is.null(s$constraint)) s$constraint <- constraint_without(s$constraint, drop)
  if (!is.null(y)) s$y <- y
  if (!is.null(type) && s$kind != "zad_mle") s$type <- type
  if (length(drop$mean)) s$x <- s$x[, -drop$mean, drop = FALSE]
  if (length(drop$precision)) s$z <- s$z[, -drop$precision, drop = FALSE]
  if (length(drop$zero)) s$W <- s$W[, -drop$zero, drop = FALSE]
  reuse_zero <- is.null(y) && !length(drop$zero) && !is.null(object$zero) && s$kind != "zad_mle"
  if (reuse_zero) s$W <- NULL
  fit <- fit_model(s, fun)
  if (reuse_zero) {
    fit$zero <- object$zero
    fit$loglik <- fit$loglik + object$zero$loglik
  }
  fit$call <- object$call
  fit
}

# The fit with its zero model fitted again without the columns `drop` of its
# design: the rest of the fit stands (the likelihood factorises).
refit_zero <- function(object, drop, fun) {
  zm <- object$zero
  z1 <- zero_refit(zm, zm$w[, -drop, drop = FALSE], object$y, object$weights, fun)
  object$zero <- z1
  object$loglik <- object$loglik - zm$loglik + z1$loglik
  object
}

# The kind of zero model of a fit's `zero` part: "pattern", "component", or
# NULL for a fit that conditions on the patterns.
zero_type_of <- function(zero) {
  if (is.null(zero)) return(NULL)
  if (is_component_zero(zero)) "component" else "pattern"
}

# Stops with a classed error for the methods a fit with group effects does
# not offer; `what` names the method, `instead` what to use.
refuse_for_mixed <- function(object, what, instead = NULL) {
  if (!inherits(object, "zadr_mixed")) return(invisible())
  stop_unsupported(sprintf("%s is not available for fits with group effects%s", what,
                           if (is.null(instead)) "" else paste0("; ", instead)))
}
