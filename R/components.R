#' Pool components, and screen them before a fit
#'
#' Wide compositions (species shares, microbiome profiles) often hold
#' components present in a handful of rows. A regression cannot estimate
#' their log-ratios for a factor level or a covariate range where they are
#' never present together with another component, and [zadr()] then stops
#' with an error of class `"zad_identifiability_error"` whose fields
#' `components` and `terms` name the components and design columns at fault.
#' `screen_components()` tells before any fitting, component by component,
#' whether the formula can identify it and which terms fail;
#' `pool_components()` pools chosen or rare components into one column.
#'
#' @param Y a matrix or data frame of compositions (rows summing to one).
#' @param keep components to keep as they are (names or positions); all the
#'   others are pooled. `NULL`: keep every component that `min_rows` does
#'   not pool.
#' @param min_rows pool the components positive in fewer than this many
#'   rows.
#' @param name the name of the pooled column.
#' @section Pooling:
#' `keep` and `min_rows` together pool every component that either pools.
#' A result with fewer than two columns, which no fit accepts (an empty
#' `keep`, a `min_rows` above every component's count of positive rows),
#' and a `name` that is a component kept are errors of class
#' `"zad_pool_error"`. A warning of class `"zad_pool_warning"`, whose field
#' `components` names the components concerned, says when `min_rows` pools
#' a component that `keep` names, when `name` is one of the components
#' pooled (other than the pooled column of an earlier call, pooled again),
#' and when a single component is pooled (the pooled column is then that
#' component renamed).
#' @return
#' \describe{
#'   \item{`pool_components()`}{the compositions with the pooled components
#'     replaced by one last column `name`, their sum (rows still sum to
#'     one), with the attribute `"pooled"` naming the components pooled;
#'     with nothing to pool, `Y` as a matrix.}
#'   \item{`screen_components()`}{a data frame with one row per component
#'     and the columns
#'     \describe{
#'       \item{component}{its name;}
#'       \item{rows}{the number of rows where it is positive;}
#'       \item{informative}{the number of rows where it is positive together
#'         with another component, the only rows that inform its log-ratios;}
#'       \item{identifiable}{whether the model matrix has full column rank
#'         over those rows;}
#'       \item{terms}{the columns of the model matrix whose coefficients are
#'         not identifiable for it, comma separated: `"(all)"` when it has no
#'         informative row, and an empty string when it is identifiable;}
#'       \item{absent}{the factor levels in which it is never positive
#'         together with another component, as `"f = a, b"`, marked
#'         `"(baseline)"` when the factor's baseline level is among them;
#'         an empty string when no factor explains the fault.}
#'     }}
#' }
#' @examples
#' Y <- mites$Y
#' sort(colSums(Y > 0))[1:6]
#' P <- pool_components(Y, min_rows = 20)
#' attr(P, "pooled")
#' range(rowSums(P))
#' head(pool_components(Y, keep = c("LCIL", "Brachy"))[, 1:3])
#' @export
pool_components <- function(Y, keep = NULL, min_rows = NULL, name = "other") {
  comp <- as_compositions(Y, "Y")
  y <- comp$y
  nm <- component_names(y)
  D <- ncol(y)
  if (is.null(keep) && is.null(min_rows))
    stop_pool("pool_components(): give 'keep' (the components to keep) or 'min_rows'")
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name))
    stop_pool("pool_components(): 'name' must be one non-empty string")
  pooled <- rep(FALSE, D)
  if (!is.null(keep)) {
    if (!length(keep))
      stop_pool(paste0("pool_components(): 'keep' is empty, which would pool every component ",
                       "into one column, and a fit needs at least two components: name the ",
                       "components to keep, or give only 'min_rows'"))
    k <- if (is.character(keep)) match(keep, nm) else
      if (is.numeric(keep) && !anyNA(keep) && all(keep == round(keep))) as.integer(keep) else NA_integer_
    if (anyNA(k) || any(k < 1L | k > D))
      stop_pool(sprintf(paste0("pool_components(): 'keep' must name components of 'Y' or give ",
                               "their positions (1 to %d)%s"), D,
                        if (is.character(keep) && anyNA(k))
                          paste0("; not components: ", paste(keep[is.na(k)], collapse = ", ")) else ""))
    pooled <- !seq_len(D) %in% k
  }
  if (!is.null(min_rows)) {
    if (!is.numeric(min_rows) || length(min_rows) != 1L || is.na(min_rows) || min_rows < 0)
      stop_pool("pool_components(): 'min_rows' must be one non-negative number")
    rows <- colSums(y > 0)
    rare <- rows < min_rows
    if (all(rare | pooled)) {
      top <- which.max(rows)
      stop_pool(sprintf(paste0("pool_components(): min_rows = %s pools every component%s (the ",
                               "most frequent, '%s', is positive in %d of %d rows), leaving one ",
                               "column, and a fit needs at least two components: give a smaller ",
                               "'min_rows'"),
                        format(min_rows), if (!is.null(keep)) " not pooled by 'keep'" else "",
                        nm[top], rows[top], nrow(y)))
    }
    # 'keep' and 'min_rows' together pool what either pools: say so when
    # 'min_rows' pools a component that 'keep' names
    over <- which(rare & !pooled)
    if (!is.null(keep) && length(over))
      warn_pool(sprintf(paste0("pool_components(): min_rows = %s also pools %s named in 'keep' ",
                               "(positive in fewer than %s rows); leave out 'min_rows' to keep ",
                               "every component 'keep' names"),
                        format(min_rows), name_some(nm[over], "component"), format(min_rows)),
                nm[over])
    pooled <- pooled | rare
  }
  if (!any(pooled)) return(y)
  kept <- nm[!pooled]
  if (!length(kept))
    stop_pool(paste0("pool_components(): 'keep' pools every component into one column, and a ",
                     "fit needs at least two components"))
  if (name %in% kept)
    stop_pool(sprintf("pool_components(): 'name' (\"%s\") is a component that is kept", name))
  # A column named like one of the components pooled would pass their sum off
  # as that component; pooling again the pooled column of an earlier call
  # (its last column, named `name`) is what one expects, and passes.
  repool <- !is.null(attr(Y, "pooled")) && identical(nm[D], name)
  if (name %in% nm[pooled] && !repool)
    warn_pool(sprintf(paste0("pool_components(): 'name' (\"%s\") is one of the components pooled: ",
                             "the column \"%s\" holds the sum of %d components, not \"%s\" alone; ",
                             "choose another 'name'"), name, name, sum(pooled), name), name)
  if (sum(pooled) == 1L)
    warn_pool(sprintf(paste0("pool_components(): only component '%s' is pooled, so the column ",
                             "\"%s\" is that component under another name (a fit that cannot ",
                             "identify it cannot identify \"%s\" either); keep it, or pool it ",
                             "with others"), nm[pooled], name, name), nm[pooled])
  out <- cbind(y[, !pooled, drop = FALSE], rowSums(y[, pooled, drop = FALSE]))
  colnames(out) <- c(kept, name)
  attr(out, "pooled") <- nm[pooled]
  out
}

# The conditions of pool_components(): errors of class "zad_pool_error" and
# warnings of class "zad_pool_warning", whose field `components` names the
# components concerned.
stop_pool <- function(message) {
  stop(structure(class = c("zad_pool_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

warn_pool <- function(message, components = character()) {
  warning(structure(class = c("zad_pool_warning", "warning", "condition"),
                    list(message = message, call = NULL, components = components)))
}

#' @rdname pool_components
#' @param formula,data a model formula and data as for [zadr()]: the mean
#'   part of the formula (before any `|`), without its group-effect terms
#'   such as `(1 | g)`, is screened.
#' @param ... `subset` and `na.action`, passed to [stats::model.frame()].
#' @section Screening:
#' The rule is the one [zadr()] applies before fitting, so that the
#' components it passes are those the fit accepts, and it is the same for
#' every component, the reference included: adding the same vector to the
#' coefficients of all the other components changes only their log-ratios
#' to the reference, which enter only the rows where the reference is
#' positive, so the reference's informative rows must identify the model
#' as well. The reference (the `base` of the fit) is therefore
#' of no account here.
#'
#' A component absent in the baseline level of a factor (the first level,
#' under the default treatment contrasts) leaves the intercept and every
#' coefficient of that factor unidentified, since each is a contrast with
#' the baseline: merge the level with another, or make another level the
#' baseline with [stats::relevel()], which leaves only that level's coefficient
#' at fault.
#' @examples
#' d <- data.frame(g = factor(rep(c("a", "b"), each = 6)), x = 1:12)
#' d$Y <- cbind(p = 0.5, q = c(rep(0, 6), rep(0.2, 6)), r = c(rep(0.5, 6), rep(0.3, 6)))
#' screen_components(Y ~ g + x, d)
#' # the mites on their substrates: few taxa are found on every substrate
#' s <- screen_components(Y ~ Substrate, mites)
#' s$component[s$identifiable]
#' @export
screen_components <- function(formula, data, ...) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop_input("screen_components(): 'formula' must be a two-sided formula such as Y ~ x")
  f <- formula
  # group effects such as (1 | g) do not enter the rule: the fit checks the
  # fixed part of the mean, which is screened
  re <- random_terms(formula)
  if (!is.null(re)) f <- formula <- re$fixed
  if ("|" %in% all.names(formula))
    f <- stats::formula(Formula::as.Formula(formula), lhs = 1L, rhs = 1L)
  mf <- stats::model.frame(f, data, ..., drop.unused.levels = TRUE)
  y <- as_compositions(mf[[1L]], deparse1(f[[2L]]))$y
  # (a factor left with a single level has no contrasts: refused with the
  # fit's own message, under this function's name)
  x <- tryCatch(part_matrix(attr(mf, "terms"), mf, NULL, "mean"), zad_input_error = function(e)
    stop_input(sub("^zadr\\(\\): ", "screen_components(): ", conditionMessage(e))))
  # infinite covariates, which the fit refuses, cannot be screened either
  # (missing ones are dropped by the model frame's na.action)
  if (any(is.infinite(x)))
    stop_input(sprintf("screen_components(): the model matrix (covariates) has infinite values in %s",
                       describe_rows(rows_with(is.infinite(x)), function(i) rownames(mf)[i])))
  nm <- component_names(y)
  zs <- zero_patterns(y)
  pos_rows <- zs$patterns[zs$pattern, , drop = FALSE] > 0
  multi <- row_positives(zs) > 1
  rows <- colSums(pos_rows)
  informative <- colSums(pos_rows & multi)
  terms <- absent <- character(length(nm))
  ok <- rep(TRUE, length(nm))
  # the rule the fit applies (unidentified_components()), to every component
  # alike, the reference included
  M <- which(multi)
  xM <- x[M, , drop = FALSE]
  qM <- qr(xM)
  for (b in unidentified_components(zs, x, M, qM, informative_basis(xM, qM))) {
    k <- b$k
    ok[k] <- FALSE
    terms[k] <- if (!length(b$rows)) "(all)" else paste(b$terms, collapse = ", ")
    empty <- if (length(b$rows)) describe_empty_levels(mf, x, b$terms, b$rows, zs, k)
    if (!is.null(empty))
      absent[k] <- sprintf("%s = %s", empty$var, paste(
        if (empty$baseline) c(paste(empty$levels[1L], "(baseline)"), empty$levels[-1L])
        else empty$levels, collapse = ", "))
  }
  data.frame(component = nm, rows = unname(rows), informative = unname(informative),
             identifiable = ok, terms = terms, absent = absent, stringsAsFactors = FALSE)
}
