#' Tidy data frames of zero-adjusted Dirichlet fits
#'
#' Methods for the generics `tidy()`, `glance()` and `augment()` of the
#' generics package (the ones broom uses), re-exported by Pelvarin so that
#' they work without loading broom; loading broom later changes nothing, as it
#' re-exports the same generics. As broom's tidiers do, they return tibbles,
#' with the column names of broom's glossary where it has one.
#'
#' `tidy()` gives one row per parameter of [coef()] (and of the zero-pattern
#' model, when there is one): `component` is the component whose log-ratio
#' against the reference the coefficient belongs to (`"(phi)"` for the
#' precision, the pattern for a coefficient of the zero-pattern model),
#' `term` the column of the model matrix
#' (`"(Intercept)"` for a fit without covariates, `"(phi)"` for a constant
#' precision), `estimate` the estimate, `std.error` the square root of the
#' diagonal of [vcov()], `statistic` and `p.value` the Wald z statistic and
#' its two-sided normal p-value. A constant precision has no test (its null
#' value 0 lies outside the parameter space): `statistic` and `p.value` are
#' `NA` there. With `conf.int = TRUE`, `conf.low` and `conf.high` are the
#' Wald intervals of [confint()].
#'
#' `glance()` gives one row: `nobs`, `df` (the number of parameters, as in
#' [logLik()]), `logLik`, `AIC`, `BIC`, `phi` (the common precision; `NA`
#' when the precision has a model of its own), `precision` (`"constant"` or
#' the right-hand side of the precision model), `converged` and `iterations`;
#' for [zad_mle()] fits also `patterns`, the number of zero patterns. (`phi`,
#' `precision` and `patterns` have no counterpart in broom's glossary.)
#'
#' `augment()` adds to the data the column `.fitted`, the fitted
#' compositions (as [fitted()] and [predict()] give them), and, for the rows
#' of the fit, `.resid`, the residuals of type `type.residuals` (by default
#' the quantile residuals, `NA` at the zeros; see [residuals.zadr()]). Both
#' are matrix columns with one column per component, like the response of
#' the fit: `augment(fit)$.fitted[, "clay"]`. Without `data` and `newdata`
#' the data are the model frame of the fit (for a [zad_mle()] fit, the
#' compositions); with `data`, its rows must be those of the fit, or all the
#' rows given to [zadr()] when rows with missing values were dropped (they get
#' `NA`); with `newdata` (which takes precedence over `data`), the
#' predictions for its rows are added and no residuals. Row names of the data
#' other than 1, 2, ... come as a first column `.rownames`.
#'
#' @param x a `"zadr"` or `"zad_mle"` fit.
#' @param conf.int whether to add Wald confidence intervals.
#' @param conf.level their level.
#' @param data the data to augment (see Details).
#' @param newdata new covariates (a data frame, or for a [zadr.fit()] fit a
#'   model matrix) to predict for instead.
#' @param type.residuals the residual type, passed to [residuals()].
#' @param ... not used.
#' @return A tibble.
#' @examples
#' set.seed(2)
#' n <- 200
#' d <- data.frame(depth = runif(n))
#' eta <- cbind(0.5 + 1.0 * d$depth, -0.3 + 0.4 * d$depth)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("sand", "silt", "clay")
#' d$Y <- rzad(n, mu, phi = 15, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ depth, data = d)
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' augment(fit)
#' augment(fit, newdata = data.frame(depth = c(0, 0.5, 1)))
#' tidy(zad_mle(d$Y))
#' @name zadr-tidiers
NULL

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

# The component and term of each parameter named in `cf` (the names of
# all_parameters(object)$theta), and whether it is a constant precision
# (which has no Wald test). Log-ratio coefficients belong to the component in
# the numerator; precision parameters to "(phi)"; those of a zero-pattern
# model to their pattern.
parameter_labels <- function(object, cf) {
  component <- term <- rep(NA_character_, length(cf))
  if (!is.null(object$constraint)) {
    map <- object$constraint$map
    k <- seq_len(map$nmean)
    component[k] <- map$component
    term[k] <- map$term
  } else if (inherits(object, "zadr")) {
    be <- object$coefficients
    k <- seq_along(be)
    component[k] <- colnames(be)[col(be)]
    term[k] <- rownames(be)[row(be)]
  } else {
    K <- length(object$coefficients)
    k <- seq_len(K)
    component[k] <- names(object$mu)[-fit_base(object)]
    term[k] <- "(Intercept)"
  }
  # precision: a constant "(phi)", or coefficients "(phi)_z" of its model
  prec <- cf == "(phi)" | startsWith(cf, "(phi)_")
  component[prec] <- "(phi)"
  term[prec] <- ifelse(cf[prec] == "(phi)", "(phi)", substring(cf[prec], 7L))
  # zero-pattern model: its coefficient matrix (patterns x terms), by rows
  at <- match(zero_parameter_names(object), cf)
  if (length(at)) {
    B <- object$zero$coefficients
    component[at] <- rep(rownames(B), each = ncol(B))
    term[at] <- rep(colnames(B), times = nrow(B))
  }
  data.frame(component = component, term = term, constant_phi = cf == "(phi)",
             stringsAsFactors = FALSE)
}

tidy_fit <- function(x, conf.int, conf.level) {
  pars <- all_parameters(x)
  tibble::as_tibble(wald_table(x, pars$theta, sqrt(diag(pars$V)), conf.int, conf.level))
}

# One row per parameter: its component and term, the estimate, its standard
# error and the Wald z test; with conf.int, the Wald intervals confint() gives.
# A constant precision has no test (phi = 0 is outside the parameter space).
wald_table <- function(x, est, se, conf.int, conf.level) {
  lab <- parameter_labels(x, names(est))
  z <- est / se
  z[lab$constant_phi] <- NA
  out <- data.frame(component = lab$component, term = lab$term,
                    estimate = unname(est), std.error = unname(se),
                    statistic = unname(z), p.value = unname(2 * stats::pnorm(-abs(z))),
                    stringsAsFactors = FALSE)
  if (!isTRUE(conf.int) && !isFALSE(conf.int))
    stop_input("tidy(): 'conf.int' must be TRUE or FALSE")
  if (conf.int) {
    # (a level outside (0, 1) would give NaN bounds)
    q <- stats::qnorm((1 + check_level(conf.level, "tidy", "conf.level")) / 2)
    out$conf.low <- unname(est - q * se)
    out$conf.high <- unname(est + q * se)
  }
  out
}

#' @rdname zadr-tidiers
#' @export
tidy.zadr <- function(x, conf.int = FALSE, conf.level = 0.95, ...)
  tidy_fit(x, conf.int, conf.level)

#' @rdname zadr-tidiers
#' @export
tidy.zad_mle <- function(x, conf.int = FALSE, conf.level = 0.95, ...)
  tidy_fit(x, conf.int, conf.level)

glance_fit <- function(x) {
  ll <- logLik(x)
  constant <- is.null(x$precision)
  tibble::tibble(nobs = as.integer(nobs(x)), df = as.integer(attr(ll, "df")),
                 logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
                 phi = if (constant) x$phi else NA_real_,
                 precision = if (constant) "constant" else precision_label(x),
                 converged = isTRUE(x$converged), iterations = as.integer(x$iters))
}

# The right-hand side of a precision model, for glance().
precision_label <- function(x) {
  tt <- x$precision$terms
  if (!is.null(tt)) return(deparse1(stats::formula(stats::delete.response(tt))))
  paste("~", paste(colnames(x$precision$z), collapse = " + "))
}

#' @rdname zadr-tidiers
#' @export
glance.zadr <- function(x, ...) glance_fit(x)

#' @rdname zadr-tidiers
#' @export
glance.zad_mle <- function(x, ...) {
  out <- glance_fit(x)
  out$patterns <- nrow(x$patterns)
  out
}

# The data of augment() as a tibble (a tibble or a data frame give the same,
# row names other than 1, 2, ... a first column `.rownames`) with the matrix
# columns `.fitted` and, unless NULL, `.resid` (one column per component).
augmented <- function(data, fitted, resid = NULL) {
  rn <- if (is.data.frame(data) && .row_names_info(data) > 0L) rownames(data)
  out <- tibble::as_tibble(as.data.frame(data, optional = TRUE), .name_repair = "minimal")
  if (!is.null(rn)) out <- tibble::add_column(out, .rownames = rn, .before = 1L)
  # matrix columns without row names: a tibble drops those of its input's,
  # a data frame keeps them, and the result is to be the same for both
  clean <- function(m) {
    m <- unclass(as.matrix(m))
    attributes(m) <- list(dim = dim(m), dimnames = list(NULL, colnames(m)))
    m
  }
  for (j in which(vapply(out, function(v) is.matrix(v) && is.numeric(v), NA)))
    out[[j]] <- clean(out[[j]])
  out$.fitted <- clean(fitted)
  if (!is.null(resid)) out$.resid <- clean(resid)
  out
}

# Fitted compositions (as fitted() gives them) for the rows of the fit, no
# rows padded for na.exclude; for a fit without covariates, the same for
# every row.
fit_fitted <- function(x, ...) {
  x$na.action <- NULL
  f <- fitted(x, ...)
  if (is.null(f)) f <- matrix(x$mu, nrow(x$y), length(x$mu), byrow = TRUE,
                              dimnames = list(NULL, names(x$mu)))
  f
}

# Residuals for the rows of the fit (no rows padded for na.exclude).
fit_residuals <- function(x, type, ...) {
  x$na.action <- NULL
  residuals(x, type = type, ...)
}

# Puts the rows of the fit into a data frame with `n_data` rows: the rows of
# the fit, or all rows before those with missing values were dropped.
align_rows <- function(values, object, n_data) {
  n <- nrow(values)
  if (n_data == n) return(values)
  omitted <- object$na.action
  if (length(omitted) && n_data == n + length(omitted)) {
    out <- matrix(NA_real_, n_data, ncol(values), dimnames = list(NULL, colnames(values)))
    out[-omitted, ] <- values
    return(out)
  }
  stop_input(sprintf(paste0("'data' has %d rows but the fit used %d%s: give the data ",
                            "the model was fitted to"), n_data, n,
                     if (length(omitted)) sprintf(" of %d", n + length(omitted)) else ""))
}

#' @rdname zadr-tidiers
#' @export
augment.zadr <- function(x, data = NULL, newdata = NULL, type.residuals = "quantile", ...) {
  warn_unused("augment", ...)
  augment_fit(x, data, newdata, type.residuals)
}

# augment() of a fit with covariates; `...` are the arguments of predict(),
# fitted() and residuals() that choose the predictions (`re.form` of a fit
# with group effects), passed to all three alike.
augment_fit <- function(x, data, newdata, type.residuals, ...) {
  if (!is.null(newdata)) {
    mu <- predict(x, newdata = newdata, ...)
    nd <- if (is.data.frame(newdata)) newdata else as.data.frame(newdata)
    return(augmented(nd, mu))
  }
  if (is.null(data)) {
    data <- if (!is.null(x$model)) x$model else as.data.frame(x$x)
  } else if (!is.data.frame(data)) {
    stop_input("'data' must be a data frame")
  }
  mu <- fit_fitted(x, ...)
  r <- fit_residuals(x, type.residuals, ...)
  n_data <- nrow(data)
  augmented(data, align_rows(mu, x, n_data), align_rows(r, x, n_data))
}

#' @rdname zadr-tidiers
#' @export
augment.zad_mle <- function(x, data = NULL, newdata = NULL, type.residuals = "quantile",
                            ...) {
  warn_unused("augment", ...)
  if (!is.null(newdata)) {
    nd <- as.data.frame(newdata)
    f1 <- fit_fitted(x)[1L, ]
    f <- matrix(f1, nrow(nd), length(f1), byrow = TRUE, dimnames = list(NULL, names(f1)))
    return(augmented(nd, f))
  }
  if (is.null(x$y))
    stop_input("augment(): this fit holds no compositions; refit it with zad_mle()")
  if (is.null(data)) {
    data <- as.data.frame(x$y)
  } else if (!is.data.frame(data)) {
    stop_input("'data' must be a data frame")
  }
  r <- fit_residuals(x, type.residuals)
  augmented(data, align_rows(fit_fitted(x), x, nrow(data)), align_rows(r, x, nrow(data)))
}
