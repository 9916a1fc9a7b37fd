#' Zero-adjusted Dirichlet regression
#'
#' Regresses compositions that may hold exact zeros on covariates. The
#' positive components of row `j` follow a Dirichlet distribution with
#' parameters `phi * m_j`, where `m_j` is the row's mean composition `mu_j`
#' renormalised over its positive components. The mean is a multinomial logit
#' of the covariates against a reference component `b` (`base`, the first
#' column by default): `log(mu_jk / mu_jb) = x_j' be[, k]` for the other
#' components k, and the precision `phi` is common to all rows. The zero patterns are taken as given
#' (they add no term to the log-likelihood).
#'
#' `zadr()` builds the model frame and model matrix from a formula in the
#' usual way (intercept by default, factors, interactions, `subset`,
#' `na.action`) and calls `zadr.fit()`, which works on a response matrix and a
#' ready model matrix, as [stats::lm.fit()] does for [stats::lm()]. The fit is
#' Fisher scoring for the coefficients with Newton steps for the precision, in
#' compiled code.
#'
#' The response is a matrix: either a matrix column of `data` (`Y ~ x`) or
#' built in the formula, as in `cbind(sand, silt, clay) ~ depth`. Its rows must
#' be non-negative proportions summing to one (within 1e-6). As in
#' [zad_mle()], every component must be positive together with another
#' component in some row, or its coefficients are not identifiable and the
#' call stops with an error. More than that, the rows where a component is
#' positive together with another component must carry a full-rank model
#' matrix: a component that is zero in every row of some level of a factor,
#' say, has no information about its coefficients for that level, and the
#' call stops with an error naming the component, the levels and the
#' coefficients (merge the levels or drop the component). A model whose
#' information matrix (`p (D - 1) + 1` parameters squared) would not fit in
#' memory stops with an error naming the sizes.
#'
#' @inheritSection zad_mle Convergence
#' @param formula a model formula with a matrix response, e.g.
#'   `cbind(a, b, c) ~ x1 + f`.
#' @param data an optional data frame (or list or environment) holding the
#'   variables of the formula.
#' @param subset an optional vector selecting the rows to use.
#' @param na.action what to do with rows holding missing values (default
#'   `getOption("na.action")`, normally [stats::na.omit()]).
#' @param tol tolerance of the stopping test on the absolute change of the
#'   log-likelihood between iterations; by default the one in `control`, whose
#'   default grows with `n`, the number of rows used in the fit.
#' @param maxiters largest number of iterations (at least 1); by default the
#'   one in `control`.
#' @param control a list of settings made by [zad_control()]; `tol` and
#'   `maxiters`, when given, take precedence over its values.
#' @param contrasts an optional list of contrasts for factors, as in
#'   [stats::model.matrix()].
#' @param base the reference component of the log-ratios, by name or
#'   position among the columns of the response (default the first). The
#'   choice changes the coefficients but not the fit: the log-likelihood,
#'   fitted compositions and residuals are the same for every reference, and
#'   all output except the coefficients keeps the columns in their order.
#' @param ... not used; a warning names any argument given here.
#' @return An object of class `"zadr"`, a list with
#'   \item{coefficients}{a p x (D - 1) matrix: rows are the columns of the
#'     model matrix, columns the components other than the reference, in
#'     their order; the column of component k holds the coefficients of
#'     `log(mu_k / mu_b)`;}
#'   \item{base}{the position of the reference component among the columns
#'     of the response;}
#'   \item{phi}{the precision;}
#'   \item{loglik}{the log-likelihood at the estimates;}
#'   \item{iters, converged}{the number of iterations and whether the
#'     stopping test was met;}
#'   \item{fitted.values}{the n x D matrix of fitted mean compositions;}
#'   \item{y, x}{the response and the model matrix;}
#'   \item{nobs, tol, maxiters, call}{the number of rows, the tolerance and
#'     iteration limit used, and the call;}
#'   \item{control}{the [zad_control()] settings used, with `tol` resolved
#'     to the number used;}
#' and, from `zadr()`, `terms`, `model` (the model frame), `xlevels`,
#' `contrasts` and `na.action`.
#' @seealso [zad_control()] for the settings, [zad_mle()] for the fit without
#'   covariates, [rzad()] to simulate,
#'   [zadr-methods] for summaries, predictions, tests and the other methods.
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
#' @export
zadr <- function(formula, data, subset, na.action, tol = control$tol,
                 maxiters = control$maxiters, contrasts = NULL,
                 control = zad_control(), base = 1L, ...) {
  cl <- match.call()
  extra <- list(...)
  if (length(extra))
    warning(sprintf("zadr(): argument%s not used: %s",
                    if (length(extra) > 1L) "s" else "",
                    paste(names(extra), collapse = ", ")), call. = FALSE)
  if (!missing(formula) && is.character(formula) && length(formula) == 1L)
    formula <- tryCatch(stats::as.formula(formula), error = function(e) NULL)
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    stop_input("'formula' must be a two-sided formula such as cbind(a, b, c) ~ x")
  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"), names(mf), 0L))]
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  mf <- tryCatch(eval(mf, parent.frame()), error = function(e) list_variable_error(e, formula))
  mt <- attr(mf, "terms")
  # (the response's text appears only in messages: deparsed when needed)
  delayedAssign("response", deparse1(formula[[2L]]))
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
  n <- nrow(y)
  x <- model.matrix(mt, mf, contrasts)
  control <- fit_control(control, tol, maxiters, n)
  x <- check_design(x, n, "model matrix", rowid)
  base <- check_base(base, component_names(y))
  fit <- zadr_work(y, x, control, response, "zadr", "(the model matrix)", mf, base)
  fit$call <- cl
  fit$terms <- mt
  fit$model <- mf
  fit$xlevels <- stats::.getXlevels(mt, mf)
  fit$contrasts <- attr(x, "contrasts")
  fit$na.action <- attr(mf, "na.action")
  fit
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

#' @rdname zadr
#' @param y for `zadr.fit()`: numeric matrix or data frame of compositions,
#'   one row per observation.
#' @param x for `zadr.fit()`: numeric model matrix with one row per
#'   observation; no intercept is added.
#' @export
zadr.fit <- function(y, x, tol = control$tol, maxiters = control$maxiters,
                     control = zad_control(), base = 1L) {
  cl <- match.call()
  comp <- as_compositions(y, "y")
  y <- comp$y
  n <- nrow(y)
  control <- fit_control(control, tol, maxiters, n)
  x <- check_design(x, n, "x")
  base <- check_base(base, component_names(y))
  fit <- zadr_work(y, x, control, "y", "zadr.fit", "'x'", NULL, base)
  fit$call <- cl
  fit
}

# The fit on checked inputs: checks the sizes and the identifiability of
# the model, builds the native routine's arguments, calls it and assembles
# the "zadr" object. `xarg` names the design in messages (quoted as it is to
# appear), and `frame` (the model frame, from zadr()) lets them name factor
# levels. `base` is the position of the reference component. The routine
# takes the reference as the first column, so the fit and the checks that
# look at the log-ratios run on the columns in reference_first() order; the
# coefficients come back with one column per other component in the user's
# order, and the fitted means are mapped back to the user's order by
# linear_mean_map().
zadr_work <- function(y, x, control, arg, fun, xarg = "'x'", frame = NULL, base = 1L) {
  n <- nrow(y)
  D <- ncol(y)
  nm <- component_names(y)
  check_sizes(D, ncol(x), 1L, fun, arg, control$memory_limit, "zadr")
  zs <- zero_structure(y)
  check_identifiable(zs, nm, arg, base)
  ord <- reference_first(D, base)
  yf <- y
  if (base != 1L) {
    yf <- y[, ord, drop = FALSE]
    zs$patterns <- zs$patterns[, ord, drop = FALSE]
  }
  check_identifiable_design(zs, x, nm[ord], arg, xarg, frame)

  nonzero <- positive_columns(zs)
  npos <- zs$npos
  zs <- NULL
  collect_garbage(as.double(n) * D)
  logy <- log(yf)
  no_spread <- function() exact_fit(yf, x, npos)
  run <- tryCatch(run_native(zadr_irls_cpp(yf, x, nonzero, logy, control$tol, control$maxiters)),
                  error = function(e) stop_native(e, fun, no_spread))
  res <- run$value
  nonzero <- logy <- run$value <- NULL
  collect_garbage(as.double(n) * D)

  be <- res$be
  dimnames(be) <- list(colnames(x), nm[ord[-1L]])
  fitted <- linear_mean_map(x, be, base)
  dimnames(fitted) <- list(rownames(x), nm)
  warn_console(run$console, res$iters, fun)
  conv <- settle_convergence(
    res$loglik, res$iters, control, c(be, res$phi),
    function() {
      pos <- y > 0
      dirichlet_loglik(renormalise(fitted, pos), pos, res$phi, log(y))
    },
    fun, n, no_spread)

  structure(list(coefficients = be, phi = res$phi, loglik = conv$loglik,
                 iters = res$iters, converged = conv$converged,
                 fitted.values = fitted, y = y, x = x, nobs = n,
                 tol = control$tol, maxiters = control$maxiters, control = control,
                 base = base),
            class = "zadr")
}

# The positive columns of every row (1-based, ascending) as a list with one
# element per row, from the zero_structure() `zs`. Rows with the same zero
# pattern share one integer vector, so the list costs a pointer per row plus
# one vector per distinct pattern.
positive_columns <- function(zs) {
  P <- nrow(zs$patterns)
  k <- which(t(zs$patterns)) - 1L  # positive entries, pattern by pattern
  sets <- split(k %% zs$D + 1L, structure((k %/% zs$D) + 1L, levels = as.character(seq_len(P)),
                                          class = "factor"))
  unname(sets)[zs$pattern]
}
