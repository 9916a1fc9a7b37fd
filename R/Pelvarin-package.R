#' Pelvarin: zero-adjusted Dirichlet models for compositional data
#'
#' Fits zero-adjusted Dirichlet models to compositions: rows of proportions
#' that sum to one and may hold exact zeros. See [zad_mle()] for the fit
#' without covariates and [zadr()] for the regression.
#'
#' @keywords internal
#' @useDynLib Pelvarin, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef vcov confint logLik nobs predict fitted residuals
#'   anova terms formula model.frame model.matrix update drop1 extractAIC
"_PACKAGE"

# marginaleffects works only with the model classes it lists; the option
# "marginaleffects_model_classes" adds others. Ours are added when it is
# loaded, now or later.
.onLoad <- function(libname, pkgname) {
  setHook(packageEvent("marginaleffects", "onLoad"), register_marginaleffects)
  if (isNamespaceLoaded("marginaleffects")) register_marginaleffects()
}
