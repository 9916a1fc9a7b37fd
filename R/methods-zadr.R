#' Methods for zero-adjusted Dirichlet regressions
#'
#' Printing, summaries, likelihood-ratio tests and the usual extractors for
#' [zadr()] and [zadr.fit()] fits; predictions are described in
#' [predict.zadr()], residuals in [residuals.zadr()].
#'
#' `coef()` returns every estimated parameter as one named vector: the
#' coefficient matrix stacked by columns (names `"component:term"`) followed
#' by the precision parameters: `"(phi)"`, the common precision on its
#' natural scale, or the coefficients of the precision model on the log scale,
#' `"(phi)_(Intercept)"`, `"(phi)_z1"`, ... (the names of the beta regression
#' package). `model = "mean"` or `"precision"` returns one part. The
#' coefficient matrix itself is `object$coefficients`. `vcov()` is the inverse
#' of the expected Fisher information of these parameters at the estimates,
#' cross terms between the mean and the precision parameters included (for a
#' weighted fit, the information of the weighted log-likelihood); its `model`
#' argument selects the block of one part. With `model = "zero"` both give
#' the coefficients of the zero-pattern model (named like
#' `"zero(clay):depth"`, stacked by pattern) and their covariance (the
#' zero-pattern model is independent of the other parts: the likelihood
#' factorises); `"full"` covers the mean and precision parts. `logLik()`
#' counts every parameter, those of the zero-pattern model included.
#' `confint()` gives intervals for the parameters of `model`: Wald intervals
#' (`method = "wald"`, the default), profile-likelihood intervals
#' (`method = "profile"`, see [profile.zadr()]), profile-likelihood intervals
#' moved to the bias-reduced estimates (`method = "profile_br"`, below) or
#' parametric bootstrap intervals (`method = "boot"`).
#'
#' `method = "profile_br"` is the small-sample variant of the profile
#' intervals. For each mean or precision parameter it takes the profile
#' interval with the cut-off `sqrt(qf(level, 1, n - k))` for the signed root
#' `tau` instead of `qnorm((1 + level) / 2)` (`n` rows, `k` mean and
#' precision parameters: the precision is estimated with the rest, as the
#' dispersion of a glm family is, and this is the cut-off of their profile
#' intervals; it tends to the normal one as `n` grows), and moves it with the
#' estimate, from the maximum-likelihood to the bias-reduced (`type = "BR"`)
#' one: each limit moves by the difference of the two estimates, and those of
#' a common precision `"(phi)"` by their ratio (a shift of `log(phi)`, which
#' keeps the limits positive). The interval keeps the profile's asymmetry and
#' always contains the bias-reduced estimate; where the two estimates agree
#' it is the profile interval at the wider cut-off. The zero-pattern model
#' keeps its ML estimates and has no dispersion, so its intervals are the
#' profile ones. The fit may be of any `type`: the profile is that of the
#' likelihood about the ML estimates.
#'
#' The bootstrap draws `R` responses from the fitted model with
#' [simulate.zadr()], refits each with the settings of the fit (designs,
#' weights, zero model, reference, control and `type` of estimate) and gives
#' percentile (`type = "perc"`), basic (`"basic"`) or normal (`"norm"`,
#' bias-adjusted) intervals. The replicates come in chunks of 20 (fewer when
#' the response is very large); chunk `j` is drawn from the `j`-th
#' L'Ecuyer-CMRG stream ([parallel::nextRNGStream()]) of
#' `set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
#' sample.kind = "Rejection")`, and the draws and refits of a chunk run as one
#' task, in turn or on `cores` forked processes (not on Windows). So the
#' intervals are the same for any number of cores, and the first replicates
#' of a longer run are those of a shorter one with the same seed. With a
#' `seed`, the session's random number generator, its kind included, is left
#' as it was; with `seed = NULL` one number is drawn from the session's stream
#' to seed the streams (so [set.seed()] before the call reproduces the run),
#' and it is returned as the `"seed"` attribute: given back as `seed`, it
#' repeats the run. A progress bar shows in interactive sessions. Refits that
#' fail (an error, no convergence, or for the zero model a pattern absent
#' from the draw) are left out with a warning giving their number and
#' reasons; the result (class `"zad_boot_ci"`, a matrix) keeps the
#' `replicates`, the `failed` draws and their `messages` as attributes.
#' Whole-number case weights count rows, as they do in the fit and its Wald
#' intervals: such a fit is bootstrapped as the fit of its rows replicated
#' (a row of weight 3 is three draws). Other weights are kept as they are,
#' one draw per row.
#'
#' Small samples are where the choice matters. In the package's coverage
#' study (`tools/coverage-study.R` in its sources, results in
#' `tools/COVERAGE-RESULTS.md`: three or five components, a common precision
#' or a precision model, 20% or 50% of rows with a zero, 500 data sets in
#' each of the eight cells at n = 30, the bootstrap with R = 199 refits on
#' 200 data sets of the two cells with three components and 20% zeros), 95%
#' intervals covered, pooled over the n = 30 cells (Monte Carlo standard
#' error in brackets):
#'
#' | n = 30 | Wald | profile | profile_br | percentile | basic |
#' |---|---|---|---|---|---|
#' | mean coefficients | 0.933 (0.002) | 0.937 (0.002) | 0.952 (0.002) | 0.944 (0.006) | 0.941 (0.006) |
#' | common `(phi)` | 0.940 (0.005) | 0.913 (0.006) | 0.946 (0.005) | 0.835 (0.026) | 0.955 (0.015) |
#' | `(phi)_(Intercept)` | 0.879 (0.007) | 0.901 (0.007) | 0.954 (0.005) | 0.770 (0.030) | 0.955 (0.015) |
#' | `(phi)_x` | 0.903 (0.007) | 0.928 (0.006) | 0.951 (0.005) | 0.915 (0.020) | 0.945 (0.016) |
#' | zero-model coefficients | 0.968 (0.002) | 0.941 (0.003) | 0.941 (0.003) | - | - |
#'
#' At n = 30 `method = "profile_br"` is the one to use: its coverage was
#' between 0.941 and 0.954 for every type of parameter, and in the two
#' bootstrap cells its intervals were on average 0.99 times as wide as the
#' basic bootstrap's, without refits. Plain
#' profile intervals of a common precision and of the precision-model
#' intercept fall short at n = 30: they inherit the upward bias of the ML
#' precision and lie above the true value far more often than below it. So
#' do percentile intervals of the precision parameters and Wald intervals of
#' precision-model coefficients. The basic bootstrap covers well too, at the
#' cost of `R` refits. Differences smaller
#' than about two Monte Carlo standard errors are noise; the study's designs
#' are not every model (see the small-samples article).
#'
#' `residuals()` (response, Pearson and quantile residuals) is described in
#' [residuals.zadr()]; `summary()` includes a five-number summary of the
#' quantile residuals of each component.
#'
#' `anova()` compares nested fits to the same response (and the same
#' weights) by likelihood-ratio tests, each model against the one before it
#' in the list; a precision model against a common precision, for instance.
#' The log-likelihood includes the zero-pattern model, so fits with different
#' mean, precision or zero models can be compared, and `zad_mle()` fits (the
#' model without covariates, `zero = ~ 1`) mix with `zadr()` fits; fits that
#' condition on the patterns (`zero = NULL`) can only be compared with each
#' other.
#'
#' Rows dropped for missing values by `na.action = na.exclude` come back as
#' `NA` rows in `fitted()`, `residuals()` and `predict()` without `newdata`.
#'
#' `update()`, `terms()`, `formula()`, `model.frame()` and `model.matrix()`
#' work as for [stats::glm()]; the ones that need the formula are available
#' for fits made by `zadr()`, not `zadr.fit()`.
#'
#' @param object,x a `"zadr"` fit (or, for `print.summary.zadr()`, its
#'   summary).
#' @param formula a `"zadr"` fit.
#' @param model for `coef()`, `vcov()` and `confint()`: `"full"` for the
#'   mean and precision parameters, `"mean"`, `"precision"` or `"zero"` (the
#'   zero-pattern model) for one part; for `terms()` and `model.matrix()`:
#'   `"mean"`, `"precision"` or `"zero"`.
#' @param digits number of significant digits to print.
#' @param all for the summary's print: `TRUE` prints every table in full.
#'   By default, with more than eight log-ratio components the coefficients
#'   are printed as one table of their first 30 rows, the residuals of all
#'   components together, and the zero patterns and zero-model coefficients
#'   are cut to their first rows, each with a count of the rest.
#' @param parm parameters for the intervals, by name or position (default
#'   all). A column of the model matrix, such as `"depth"`, stands for its
#'   coefficients in every log-ratio; an unknown name or position is an
#'   error.
#' @param level confidence level.
#' @param method for `confint()`: `"wald"`, `"profile"`, `"profile_br"` or
#'   `"boot"`.
#' @param vcov for `summary()` and `confint()`: `NULL` (the default) for the
#'   model-based covariance `vcov(object)`, or another covariance matrix of
#'   the parameters, or a function computing one from the fit, such as
#'   `sandwich::sandwich` or `function(f) sandwich::vcovCL(f, cluster = ~ site)`
#'   (see [zad-sandwich]). A matrix may cover the parameters of `coef()` or
#'   those of every part, the zero-pattern model's included; unnamed, its rows
#'   are taken in that order.
#' @param ... for `anova()`: further `"zadr"` or `"zad_mle"` fits; for the summary's print
#'   method: passed on to [stats::printCoefmat()]; for `confint()` with
#'   `method = "boot"`: `R` (number of replicates, default 999), `type`
#'   (`"perc"`, `"basic"` or `"norm"`), `seed` (`NULL` or one whole number,
#'   see Details),
#'   `cores` (default 1) and `progress` (default [interactive()]);
#'   otherwise not used.
#' @return `coef()`: named vector; `vcov()`: matrix; `logLik()`:
#'   a `"logLik"` object; `anova()`: an `"anova"` table; `summary()`: an
#'   object of class `"summary.zadr"`; the print methods return their
#'   argument invisibly.
#' @examples
#' set.seed(3)
#' n <- 300
#' d <- data.frame(x = rnorm(n))
#' eta <- cbind(0.2 + 0.5 * d$x, -0.4 + 0.3 * d$x)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' d$Y <- rzad(n, mu, phi = 20, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ x, data = d)
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' coef(fit, model = "zero")
#' # a precision model, log(phi) linear in x
#' d$Y2 <- rzad(n, mu, phi = exp(3 + 0.5 * d$x),
#'              patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
#' pfit <- zadr(Y2 ~ x | x, data = d)
#' coef(pfit, model = "precision")
#' sqrt(diag(vcov(pfit, model = "precision")))
#' predict(pfit, newdata = data.frame(x = c(-1, 0, 1)), type = "precision")
#' anova(update(fit, . ~ 1), fit)
#' confint(fit)
#' confint(fit, "x", method = "profile")
#' confint(fit, "x", method = "profile_br")
#' \donttest{confint(fit, "(phi)", method = "boot", R = 199, seed = 1)}
#' @name zadr-methods
NULL

# Flat names of the coefficient matrix, stacked by columns.
coef_names <- function(be)
  paste0(colnames(be)[col(be)], ":", rownames(be)[row(be)])

# Log-likelihoods, AIC and BIC with two decimals each, so that the numbers of
# one line read alike whatever their size.
fixed2 <- function(v) formatC(v, format = "f", digits = 2L)

# The parameters `parm` of confint() as positions in `cf`, the names of the
# parameters asked for (default those of coef(object)). A name may
# be a coefficient name (`"silt:depth"`, `"(phi)"`) or, for a regression, a
# column of the model matrix (`"depth"`), which stands for its coefficients in
# every log-ratio. Unknown names and positions are an error.
expand_parm <- function(object, parm, cf = names(coef(object))) {
  if (missing(parm) || is.null(parm)) return(seq_along(cf))
  if (is.numeric(parm)) {
    bad <- parm[is.na(parm) | parm < 1 | parm > length(cf) | parm != round(parm)]
    if (length(bad))
      stop_input(sprintf("'parm': no parameter at position%s %s (there are %d)",
                         if (length(bad) > 1L) "s" else "",
                         paste(bad, collapse = ", "), length(cf)))
    return(as.integer(parm))
  }
  if (!is.character(parm))
    stop_input("'parm' must give parameters by name or position")
  # a coefficient name wins; else a column of the model matrix stands for its
  # coefficients over the log-ratios (`xcol` gives each coefficient's column
  # of the model matrix; coef() stacks the coefficient matrix by columns)
  terms <- character()
  xcol <- rep(NA_integer_, length(cf))
  if (inherits(object, c("zadr", "zadr_mixed"))) {
    be <- object$coefficients
    at <- match(coef_names(be), cf)
    if (any(!is.na(at))) {
      terms <- rownames(be)
      xcol[at[!is.na(at)]] <- as.vector(row(be))[!is.na(at)]
    }
  }
  out <- lapply(parm, function(p) {
    k <- match(p, cf)
    if (!is.na(k)) return(k)
    r <- match(p, terms)
    if (!is.na(r)) return(which(xcol == r))
    integer()
  })
  bad <- parm[lengths(out) == 0L]
  if (length(bad))
    stop_input(sprintf(paste0("'parm': unknown parameter%s %s; the parameters are %s%s"),
                       if (length(bad) > 1L) "s" else "",
                       paste0("\"", bad, "\"", collapse = ", "),
                       paste0("\"", cf, "\"", collapse = ", "),
                       if (length(terms)) paste0(", or a term of the model matrix (",
                                                 paste0("\"", terms, "\"", collapse = ", "),
                                                 ") for its coefficients in every log-ratio")
                       else ""))
  unlist(out)
}

#' @rdname zadr-methods
#' @export
print.zadr <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header("Zero-adjusted Dirichlet regression", display_call(x$call))
  print_estimates(x, digits)
  if (!is.null(x$constraint)) print_varying(x, digits)
  cat_wrapped(zero_model_line(x))
  cat(sprintf("%d observations; log-likelihood %s\n", x$nobs,
              format(x$loglik, digits = digits)))
  cat(type_line(x$bias$type))
  if (!isTRUE(x$converged))
    cat(sprintf("Did not converge in %d iterations.\n", x$iters))
  invisible(x)
}

# The log-ratio coefficients and the precision (or its model) of a fit, as
# print() shows them for fits with and without group effects.
print_estimates <- function(x, digits) {
  cat("Log-ratio coefficients against '", colnames(x$fitted.values)[fit_base(x)],
      "' (one column per component):\n", sep = "")
  # headers right-aligned over the right-aligned numbers; as many components
  # and terms as one screen holds within the console's width
  tab <- format(x$coefficients, digits = digits)
  # (a coefficient outside its component's set is not a parameter)
  if (!is.null(x$constraint)) tab[!x$constraint$mask[, colnames(tab), drop = FALSE]] <- "."
  rows <- min(nrow(tab), 12L)
  width <- nchar(rownames(tab))
  cols <- 0L
  used <- max(width, 0L)
  for (k in seq_len(ncol(tab))) {
    w <- max(nchar(c(colnames(tab)[k], tab[seq_len(rows), k]))) + 2L
    if (used + w > getOption("width", 80L)) break
    used <- used + w
    cols <- k
  }
  cols <- max(cols, 1L)
  print.default(tab[seq_len(rows), seq_len(cols), drop = FALSE], print.gap = 2L,
                quote = FALSE, right = TRUE)
  more <- c(if (cols < ncol(tab)) sprintf("%d more components", ncol(tab) - cols),
            if (rows < nrow(tab)) sprintf("%d more terms", nrow(tab) - rows))
  if (length(more))
    cat_wrapped(sprintf("... and %s: coef(fit) or summary(fit)", paste(more, collapse = " and ")))
  if (is.null(x$precision)) {
    cat("\nPrecision phi:", format(x$phi, digits = digits), "\n")
  } else {
    cat("\nPrecision model coefficients, log(phi) (log link):\n")
    print.default(format(x$precision$coefficients, digits = digits), print.gap = 2L,
                  quote = FALSE, right = TRUE)
  }
}

#' @rdname zadr-methods
#' @export
coef.zadr <- function(object, model = c("full", "mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  if (model == "zero") return(zero_coef(object$zero))
  be <- object$coefficients
  mean <- if (is.null(object$constraint)) stats::setNames(as.vector(be), coef_names(be)) else
    constrained_coef(object)
  prec <- if (is.null(object$precision)) c("(phi)" = object$phi) else
    object$precision$coefficients
  switch(model, full = c(mean, prec), mean = mean, precision = prec)
}

#' @rdname zadr-methods
#' @export
vcov.zadr <- function(object, model = c("full", "mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  if (model == "zero") return(zero_vcov(object$zero))
  info <- fit_pass(object, "info")$info
  v <- invert_information(info, names(coef(object)))
  k <- mean_parameter_count(object)
  keep <- switch(model, full = seq_len(nrow(v)), mean = seq_len(k),
                 precision = seq.int(k + 1L, nrow(v)))
  v[keep, keep, drop = FALSE]
}

#' @rdname zadr-methods
#' @export
logLik.zadr <- function(object, ...) {
  structure(object$loglik, df = length(coef(object)) + zero_df(object$zero),
            nobs = object$nobs, class = "logLik")
}

#' @rdname zadr-methods
#' @export
nobs.zadr <- function(object, ...) object$nobs

#' @rdname zadr-methods
#' @export
confint.zadr <- function(object, parm, level = 0.95,
                         model = c("full", "mean", "precision", "zero"), vcov = NULL,
                         method = c("wald", "profile", "profile_br", "boot"), ...) {
  confint_fit(object, parm, level, match.arg(model), vcov, interval_method(method), ...)
}

# Wald intervals est -/+ z se, as stats::confint.default() computes them, for
# a chosen block of parameters.
wald_intervals <- function(cf, v, parm, level) {
  pnames <- names(cf)
  if (missing(parm)) parm <- pnames else if (is.numeric(parm)) parm <- pnames[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- array(NA_real_, dim = c(length(parm), 2L), dimnames = list(parm, pct))
  ses <- sqrt(diag(v))[parm]
  ci[] <- cf[parm] + ses %o% stats::qnorm(a)
  ci
}

#' @rdname zadr-methods
#' @export
summary.zadr <- function(object, vcov = NULL, ...) {
  if (is.function(vcov)) vcov <- vcov(object)
  v <- chosen_vcov(object, vcov, "full", "summary")
  se <- sqrt(diag(v))
  est <- coef(object)
  table <- function(i) {
    z <- est[i] / se[i]
    cbind(Estimate = est[i], "Std. Error" = se[i], "z value" = z,
          "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  }
  k <- mean_parameter_count(object)
  prec <- seq.int(k + 1L, length(est))
  ll <- logLik(object)
  lab <- mean_parameter_labels(object)
  structure(list(call = object$call, coefficients = table(seq_len(k)),
                 components = colnames(object$fitted.values),
                 reference = colnames(object$fitted.values)[fit_base(object)],
                 block = lab$block, terms = lab$terms,
                 phi = if (is.null(object$precision))
                   c(Estimate = object$phi, "Std. Error" = unname(se[k + 1L])),
                 precision = table(prec),
                 link = fit_link(object), weighted = !is.null(object$weights),
                 loglik = object$loglik, df = attr(ll, "df"),
                 aic = stats::AIC(ll), bic = stats::BIC(ll), nobs = object$nobs,
                 iters = object$iters, converged = object$converged,
                 type = if (is.null(object$bias)) "ML" else object$bias$type,
                 zero = zero_summary(object, if (!is.null(vcov) && !is.null(object$zero))
                   chosen_vcov(object, vcov, "zero", "summary", optional = TRUE)),
                 vcov_given = !is.null(vcov),
                 residuals = quantile_residual_summary(object)),
            class = "summary.zadr")
}

#' @rdname zadr-methods
#' @export
print.summary.zadr <- function(x, digits = max(3L, getOption("digits") - 3L), all = FALSE, ...) {
  print_header("Zero-adjusted Dirichlet regression", display_call(x$call), gap = "\n")
  blocks <- unique(x$block)
  # many components: one long table, its first rows, and the residuals of
  # all components together (`all = TRUE` prints everything)
  compact <- !all && length(blocks) > 8L
  res <- x$residuals
  if (compact && !is.null(res)) res <- res[nrow(res), , drop = FALSE]
  print_residual_summary(res, digits)
  if (compact && !is.null(res))
    cat(sprintf("(all %d components together; per component: print(summary(fit), all = TRUE))\n",
                length(x$components)))
  if (isTRUE(x$vcov_given)) cat("\nStandard errors from the covariance matrix given as 'vcov'.\n")
  ref <- if (is.null(x$reference)) x$components[1L] else x$reference
  submodel <- identical(x$link, "log")
  if (compact) {
    tab <- x$coefficients
    rownames(tab) <- paste0(x$block, ":", x$terms)
    show <- min(nrow(tab), 30L)
    cat(sprintf("\nLog-ratio coefficients against '%s' (%d components, %d coefficients):\n",
                ref, length(blocks), nrow(tab)))
    stats::printCoefmat(tab[seq_len(show), , drop = FALSE], digits = digits,
                        signif.legend = !submodel, ...)
    if (show < nrow(tab))
      cat_wrapped(sprintf(paste0("... and %d more coefficients: coef(fit), tidy(fit) or ",
                                 "print(summary(fit), all = TRUE)"), nrow(tab) - show))
    blocks <- character()
  }
  for (comp in blocks) {
    sel <- x$block == comp
    tab <- x$coefficients[sel, , drop = FALSE]
    rownames(tab) <- x$terms[sel]
    cat(if (comp == "(varying)") varying_block_title(x) else
      sprintf("\nlog(%s/%s):\n", comp, ref))
    # one significance legend, after the last table
    stats::printCoefmat(tab, digits = digits,
                        signif.legend = !submodel && comp == blocks[length(blocks)], ...)
  }
  if (submodel) {
    cat("\nPrecision model, log(phi) (log link):\n")
    tab <- x$precision
    rownames(tab) <- sub("^\\(phi\\)_", "", rownames(tab))
    stats::printCoefmat(tab, digits = digits, signif.legend = TRUE, ...)
  } else {
    cat(sprintf("\nPrecision phi: %s (std. error %s)\n",
                format(x$phi[1L], digits = digits), format(x$phi[2L], digits = digits)))
  }
  if (!is.null(x$zero)) print_zero_summary(x$zero, digits, all = all, ...)
  cat(loglik_line(x$loglik, x$df, x$aic, x$bic,
                  before = if (is.null(x$zero) || x$zero$conditional) "" else
                    " (zero-pattern model included)"))
  cat(sprintf("%d observations%s; %s after %d iterations\n", x$nobs,
              if (isTRUE(x$weighted)) " (with case weights)" else "",
              if (isTRUE(x$converged)) "converged" else "did NOT converge", x$iters))
  cat(type_line(x$type))
  invisible(x)
}

# The line saying the estimates of the mean and precision parts are not the
# ML ones ("" for ML).
type_line <- function(type) {
  if (is.null(type) || type == "ML") return("")
  sprintf("Mean and precision estimates %s (type = \"%s\")\n",
          if (type == "BC") "bias-corrected" else "bias-reduced", type)
}

#' @rdname zadr-methods
#' @export
anova.zadr <- function(object, ...) zad_anova(c(list(object), list(...)))

# Likelihood-ratio tests of nested fits, "zadr" and "zad_mle" alike, each
# model against the one before it in the list. The log-likelihoods compared
# must be of the same data: the same compositions, and either all fits model
# the zero patterns or all condition on them.
zad_anova <- function(fits) {
  if (length(fits) < 2L)
    stop_input("anova() needs two or more nested zadr or zad_mle fits of the same response")
  if (!all(vapply(fits, inherits, NA, what = c("zadr", "zad_mle", "zadr_mixed"))))
    stop_input("anova(): every argument must be a zadr or zad_mle fit")
  check_reml_anova(fits)
  n <- vapply(fits, nobs, 1)
  if (any(n != n[1L]))
    stop_input("anova(): the fits use different numbers of observations")
  y1 <- unname(fits[[1L]]$y)
  w1 <- fits[[1L]]$weights
  for (f in fits[-1L]) {
    if (is.null(f$y) || !isTRUE(all.equal(y1, unname(f$y), check.attributes = FALSE)))
      stop_input("anova(): the fits are not to the same response")
    if (!identical(is.null(w1), is.null(f$weights)) ||
        !isTRUE(all.equal(w1, f$weights, check.attributes = FALSE)))
      stop_input("anova(): the fits use different case weights")
  }
  cond <- vapply(fits, function(f) is.null(f$zero), NA)
  if (any(cond) && !all(cond))
    stop_input(sprintf(paste0("anova(): fit%s %s condition%s on the zero patterns (zero = NULL) ",
                              "while the others model them, so their log-likelihoods are not ",
                              "comparable; refit with the same 'zero' choice"),
                       if (sum(cond) > 1L) "s" else "", paste(which(cond), collapse = ", "),
                       if (sum(cond) > 1L) "" else "s"))
  check_nested(fits)
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), 1)
  df <- vapply(fits, function(f) attr(logLik(f), "df"), 1)
  ddf <- c(NA, diff(df))
  stat <- c(NA, 2 * (ll[-1L] - ll[-length(ll)]) * sign(diff(df)))
  if (any(stat < 0 | ddf == 0, na.rm = TRUE))
    warning(paste0("anova(): a larger model has the lower log-likelihood or two models ",
                   "have the same number of parameters: the fits are not nested ",
                   "(or one did not converge)"), call. = FALSE)
  pval <- ifelse(!is.na(stat) & stat >= 0 & ddf != 0,
                 stats::pchisq(pmax(stat, 0), abs(ddf), lower.tail = FALSE), NA)
  # (tests of group effects: their variances are on the boundary under the
  # smaller model)
  bt <- boundary_tests(fits, stat, ddf, pval)
  tab <- data.frame("#Df" = df, LogLik = ll, Df = ddf, Chisq = stat,
                    "Pr(>Chisq)" = bt$p, check.names = FALSE)
  rownames(tab) <- seq_along(fits)
  forms <- vapply(fits, model_label, "")
  structure(tab, heading = c("Likelihood-ratio tests of zero-adjusted Dirichlet regressions\n",
                             paste0("Model ", seq_along(fits), ": ", forms, collapse = "\n"),
                             bt$notes),
            class = c("anova", "data.frame"))
}

# One-line description of a fit for anova headings: its formula and the zero
# model ("zero = NULL" when it conditions on the patterns).
model_label <- function(f) {
  kind <- if (is.null(f$zero)) "" else paste0(" (", zero_type_of(f$zero), ")")
  if (inherits(f, "zad_mle"))
    return(paste0(deparse1(f$call), " (no covariates, zero = ~1", kind, ")"))
  main <- if (!is.null(f$terms)) deparse1(stats::formula(f)) else deparse1(f$call)
  zero <- if (is.null(f$zero)) "NULL" else if (!is.null(f$zero$formula))
    deparse1(f$zero$formula) else
    paste0("~ ", paste(colnames(f$zero$w), collapse = " + "))
  paste0(main, constraint_label(f), ", zero = ", zero, kind)
}

# Fits that cannot be nested, refused with a classed error: zero models of
# different kinds (a multinomial logit over the patterns and one logit per
# component are not special cases of one another), and group effects against
# the same grouping factor as fixed effects.
check_nested <- function(fits) {
  kinds <- unique(unlist(lapply(fits, function(f) zero_type_of(f$zero))))
  if (length(kinds) > 1L)
    stop_unsupported("anova(): the fits model the zeros differently (", paste(kinds,
                     collapse = " and "), " zero models), which are not nested; compare ",
                     "them by AIC(), or refit with the same 'zero_type'")
  groups <- unlist(lapply(fits, function(f)
    if (inherits(f, "zadr_mixed"))
      unlist(lapply(f$random$parts, function(p) all.vars(p$term$group)))))
  fixed <- unlist(lapply(fits, function(f)
    if (!inherits(f, "zadr_mixed") && !is.null(f$terms)) all.vars(stats::delete.response(f$terms))))
  both <- intersect(groups, fixed)
  if (length(both))
    stop_unsupported("anova(): '", both[1L], "' enters one fit as a grouping factor of group ",
                     "effects and another as fixed effects: the models are not nested; compare ",
                     "them by AIC()")
  # each fit against the one before it: the smaller's group-effect
  # covariance must be one the larger can take (fits with equal numbers of
  # parameters are not tested, and anova() warns of them)
  for (i in seq_along(fits)[-1L]) {
    pair <- fits[c(i - 1L, i)]
    df <- vapply(pair, function(f) attr(logLik(f), "df"), 1)
    if (df[1L] == df[2L]) next
    if (df[1L] > df[2L]) pair <- rev(pair)
    why <- covariance_not_nested(pair[[1L]], pair[[2L]])
    if (!is.null(why))
      stop_unsupported(sprintf("anova(): models %d and %d are not nested: %s; compare them by %s",
                               i - 1L, i, why, "AIC()"))
  }
  invisible()
}

# Why the group effects of fit `small` are not a special case of those of
# `large` (NULL where they are). A covariance is a set of free entries, the
# variances of its effects and, unless it is diagonal, their covariances;
# `small` is nested in `large` when its grouping factor is the same and its
# entries are among those of `large` (no group effects: the empty set).
covariance_not_nested <- function(small, large) {
  entries <- function(f) {
    if (!inherits(f, "zadr_mixed")) return(character())
    p <- f$random$parts[[1L]]
    e <- rownames(p$Sigma)
    ij <- if (isTRUE(p$diag)) cbind(seq_along(e), seq_along(e)) else
      which(upper.tri(diag(length(e)), diag = TRUE), arr.ind = TRUE)
    paste(pmin(e[ij[, 1L]], e[ij[, 2L]]), pmax(e[ij[, 1L]], e[ij[, 2L]]), sep = " ~ ")
  }
  es <- entries(small)
  if (!length(es)) return(NULL)
  if (!inherits(large, "zadr_mixed"))
    return("the one with fewer parameters has group effects that the other does not")
  gs <- small$random$parts[[1L]]$name
  gl <- large$random$parts[[1L]]$name
  if (!identical(gs, gl))
    return(sprintf("their group effects belong to different grouping factors ('%s' and '%s')",
                   gs, gl))
  miss <- setdiff(es, entries(large))
  if (length(miss))
    return(sprintf(paste0("the group-effect covariance of the one with fewer parameters has ",
                          "entries the other does not (%s)"),
                   paste(utils::head(sub(" ~ (.*)", " with \\1", miss), 3L), collapse = ", ")))
  NULL
}

# One line of print() on the zero model of a fit.
zero_model_line <- function(x) zero_line(x$zero)

#' @rdname zadr-methods
#' @param formula. for `update()`: changes to the formula, as in
#'   [stats::update.formula()]; both parts of `Y ~ x | z` can be changed
#'   (`. ~ . | . + z2`), and `. ~ . | z` adds a precision model.
#' @param evaluate for `update()`: `FALSE` returns the new call unevaluated.
#' @export
update.zadr <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  if (is.null(call)) stop_input("this fit has no call to update")
  extras <- match.call(expand.dots = FALSE)$...
  # (step() and drop1() pass the change as text, "~ . - x")
  if (!missing(formula.))
    call$formula <- stats::formula(stats::update(Formula::as.Formula(formula(object)),
                                                 stats::as.formula(formula.)))
  # call[a] <- list(NULL) keeps an argument set to NULL (zero = NULL means
  # "condition on the patterns", not the default), where call[[a]] <- NULL
  # would drop it
  for (a in names(extras)) call[a] <- list(extras[[a]])
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname zadr-methods
#' @export
terms.zadr <- function(x, model = c("mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  if (is.null(x$terms)) stop_input("this fit was made by zadr.fit() and has no terms")
  if (model != "mean") return(submodel(x, model)$terms)
  tt <- x$terms
  # stats::step() works on the mean terms and writes them back as the fit's
  # formula and the formula of its call: they carry the precision part along
  # (as a one-sided formula), so that formula(), update() and zadr() rebuild
  # the two-part formula from them
  if (!is.null(x$precision$terms))
    attr(tt, "precision") <- precision_rhs(x$precision$terms)
  tt
}

# The right side of a precision model's terms as a one-sided formula.
precision_rhs <- function(tt) {
  f <- stats::formula(tt)
  f <- f[c(1L, length(f))]
  structure(f, class = "formula", .Environment = environment(tt))
}

# A model formula as a plain formula: the two-part `Y ~ x | z` when `f` (the
# mean terms from terms.zadr(), possibly written back by stats::step()) carries
# the precision part, else `f` without its terms attributes.
full_formula <- function(f) {
  prec <- attr(f, "precision")
  env <- environment(f)
  if (is.null(env)) env <- globalenv()
  attributes(f) <- NULL
  if (!is.null(prec)) f[[3L]] <- call("|", f[[3L]], prec[[2L]])
  structure(f, class = "formula", .Environment = env)
}

#' @rdname zadr-methods
#' @param name,value for `$<-`: the element of the fit and its new value.
#' @export
`$<-.zadr` <- function(x, name, value) {
  # stats::step() writes the mean terms (the precision part attached) into
  # the call of the fit it returns: the call keeps the model's whole formula,
  # so that it prints and evaluates as the model it belongs to
  if (identical(name, "call") && is.call(value)) value <- display_call(value)
  NextMethod()
}

# The pieces every printer of a fit is made of: the header (the kind of fit
# and its call, then `gap`) and the log-likelihood line of a summary (its
# df, AIC and BIC; `before` and `after` qualify the log-likelihood and its
# df, `lead` separates it from what comes before).
print_header <- function(title, call, gap = "\n\n")
  cat(title, "\n\nCall:\n", paste(deparse(call), collapse = "\n"), gap, sep = "")

loglik_line <- function(loglik, df, aic, bic, before = "", after = "", lead = "\n") {
  first <- sprintf("Log-likelihood%s: %s on %d df%s;", before, fixed2(loglik), as.integer(df),
                   after)
  second <- sprintf("AIC: %s; BIC: %s", fixed2(aic), fixed2(bic))
  # (on two lines where one would pass the console's width)
  sep <- if (nchar(first) + nchar(second) + 1L > getOption("width", 80L)) "\n  " else " "
  paste0(lead, first, sep, second, "\n")
}

# A note printed within the console's width, its continuation lines indented.
cat_wrapped <- function(text)
  cat(strwrap(text, width = getOption("width", 80L) - 1L, exdent = 4L), sep = "\n")

# A call whose formula may be the mean terms with the precision part attached
# (stats::step() leaves its starting fit so): with the two-part formula
# written out, as zadr() reads it, for printing.
display_call <- function(call) {
  if (!is.null(call$formula) && !is.null(attr(call$formula, "precision")))
    call$formula <- full_formula(call$formula)
  call
}

# The precision or zero-pattern part of a fit, or an error saying that the
# fit has none.
submodel <- function(object, model) {
  part <- if (model == "zero") object$zero else object$precision
  if (is.null(part))
    stop_input(if (model == "zero")
      "this fit conditions on the zero patterns (zero = NULL): no zero-pattern model"
      else "this fit has a common precision and no precision model")
  part
}

#' @rdname zadr-methods
#' @export
formula.zadr <- function(x, ...) {
  full_formula(if (!is.null(x$formula)) x$formula else terms(x))
}

#' @rdname zadr-methods
#' @export
model.frame.zadr <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  stop_input("this fit was made by zadr.fit() and has no model frame")
}

#' @rdname zadr-methods
#' @export
model.matrix.zadr <- function(object, model = c("mean", "precision", "zero"), ...) {
  model <- match.arg(model)
  if (model == "mean") return(object$x)
  part <- submodel(object, model)
  if (model == "zero") part$w else part$z
}

# Every estimated parameter of a fit, the mean and precision parts followed by
# the zero-pattern model's coefficients, and their covariance: the inverse
# expected information, block diagonal across the two (the likelihood
# factorises into the pattern part and the Dirichlet part).
all_coef <- function(object) c(coef(object), coef(object, model = "zero"))

all_vcov <- function(object) {
  v1 <- stats::vcov(object)
  v2 <- stats::vcov(object, model = "zero")
  k1 <- nrow(v1)
  k2 <- nrow(v2)
  v <- matrix(0, k1 + k2, k1 + k2)
  v[seq_len(k1), seq_len(k1)] <- v1
  if (k2) v[k1 + seq_len(k2), k1 + seq_len(k2)] <- v2
  nm <- c(rownames(v1), rownames(v2))
  dimnames(v) <- list(nm, nm)
  v
}

# The covariance of the parameters of one part (`model`) of a fit: the
# model-based one when `vcov` is NULL, otherwise the one given, a matrix or a
# function computing it from the fit (sandwich::sandwich, sandwich::vcovCL,
# ...), over the parameters of coef() or over those of every part (the
# zero-pattern model's included), with or without names. `fun` names the
# caller in messages. With `optional`, a matrix that does not cover the
# parameters of `model` gives NULL instead of an error.
chosen_vcov <- function(object, vcov, model, fun, optional = FALSE) {
  if (is.null(vcov)) return(stats::vcov(object, model = model))
  if (is.function(vcov)) vcov <- vcov(object)
  if (!is.matrix(vcov) || !is.numeric(vcov) || nrow(vcov) != ncol(vcov))
    stop_input(sprintf(paste0("%s(): 'vcov' must be a square covariance matrix of the ",
                              "parameters or a function of the fit returning one"), fun))
  full <- names(coef(object))
  every <- names(all_coef(object))
  if (is.null(rownames(vcov))) {
    at <- if (nrow(vcov) == length(full)) full else if (nrow(vcov) == length(every)) every
    if (is.null(at))
      stop_input(sprintf(paste0("%s(): 'vcov' is %d x %d, but the fit has %d parameters ",
                                "(%d with the zero-pattern model's)"),
                         fun, nrow(vcov), ncol(vcov), length(full), length(every)))
    dimnames(vcov) <- list(at, at)
  }
  names <- names(coef(object, model = model))
  miss <- setdiff(names, rownames(vcov))
  if (length(miss) && optional) return(NULL)
  if (length(miss))
    stop_input(sprintf("%s(): 'vcov' has no rows for the parameter%s %s", fun,
                       if (length(miss) > 1L) "s" else "",
                       paste0("\"", miss[seq_len(min(5L, length(miss)))], "\"",
                              collapse = ", ")))
  vcov[names, names, drop = FALSE]
}
