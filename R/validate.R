# Input checks shared by the fitting functions. Every problem is reported as
# an R error naming the argument (and, for row problems, the first offending
# rows) before any native code runs, so the user never sees a message from
# the linear-algebra internals.

# "rows 2, 5, 9" or "rows 2, 5, 9, 11, 12 and 7 more".
# `label` maps row positions to what the user knows them by (row names of the
# data after subsetting, for instance).
describe_rows <- function(rows, label = identity, what = "row", show = 5L) {
  k <- length(rows)
  head <- paste(label(rows[seq_len(min(k, show))]), collapse = ", ")
  more <- if (k > show) sprintf(" and %d more", k - show) else ""
  sprintf("%s%s %s%s", what, if (k > 1L) "s" else "", head, more)
}

stop_input <- function(...) stop(paste0(...), call. = FALSE)

# Rows of a logical matrix holding at least one TRUE.
rows_with <- function(bad) which(rowSums(bad) > 0)

# Turns `y` into a numeric matrix of compositions and checks it. A double
# matrix is used as it is (never copied); a data frame or an integer matrix
# is converted once; its column names are left as they are (see
# component_names()). `arg` names the argument in messages. Returns the
# matrix `y` and `zeros`, the positions (column-major linear indices) of its
# zero entries, for zero_structure().
#
# The checks make one n x D temporary (a logical) unless they fail: every
# row sum is finite when no entry is missing or infinite (a sum can also
# overflow, so a non-finite sum only sends the matrix to the exact tests),
# and one scan for entries <= 0 finds both the negative entries and the
# zeros.
as_compositions <- function(y, arg = "y", label = identity) {
  if (is.data.frame(y)) {
    ok <- vapply(y, function(col) is.numeric(col) && is.null(dim(col)), NA)
    if (!all(ok))
      stop_input(sprintf("'%s' must hold only numeric columns; not numeric: %s",
                         arg, paste(names(y)[!ok], collapse = ", ")))
    nm <- names(y)
    y <- if (ncol(y)) as.matrix(y) else matrix(numeric(), nrow(y), 0L)
    rownames(y) <- NULL
    colnames(y) <- nm
  }
  # a matrix column protected by I() in a data frame
  if (inherits(y, "AsIs")) class(y) <- setdiff(oldClass(y), "AsIs")
  if (!is.matrix(y))
    stop_input(sprintf("'%s' must be a numeric matrix or data frame of compositions (one row per observation)",
                       arg))
  if (!is.numeric(y) || is.object(y))
    stop_input(sprintf("'%s' must be numeric, not %s", arg,
                       if (is.object(y)) class(y)[1L] else typeof(y)))
  if (storage.mode(y) != "double") storage.mode(y) <- "double"
  if (nrow(y) == 0L) stop_input(sprintf("'%s' has no rows", arg))
  if (ncol(y) < 2L)
    stop_input(sprintf("'%s' must have at least two columns (components), not %d",
                       arg, ncol(y)))
  rs <- drop(y %*% rep(1, ncol(y)))  # row sums, through BLAS
  if (!all(is.finite(rs))) {
    # a missing or infinite entry makes its row sum non-finite
    if (anyNA(y))
      stop_input(sprintf("'%s' has missing values in %s", arg,
                         describe_rows(rows_with(is.na(y)), label)))
    if (any(is.infinite(y)))
      stop_input(sprintf("'%s' has infinite values in %s", arg,
                         describe_rows(rows_with(is.infinite(y)), label)))
  }
  zeros <- which(y <= 0)
  if (length(zeros) && any(y[zeros] < 0))
    stop_input(sprintf("'%s' has negative entries in %s", arg,
                       describe_rows(rows_with(y < 0), label)))
  empty <- which(rs == 0)
  if (length(empty))
    stop_input(sprintf("'%s' has no positive component in %s", arg,
                       describe_rows(empty, label)))
  off <- which(abs(rs - 1) > 1e-6)
  if (length(off))
    stop_input(sprintf(paste0("the rows of '%s' must sum to one (within 1e-6); %s do not ",
                              "(first sum %.7g): close them with y / rowSums(y)"),
                       arg, describe_rows(off, label), rs[off[1L]]))
  list(y = y, zeros = zeros)
}

# Rows and columns of the zero entries of an n x D matrix from their linear
# indices (in column order, as which() gives them), and the number of
# positive components of every row.
zero_structure <- function(zeros, n, D) {
  i <- zeros - 1L
  row <- as.integer(i %% n) + 1L
  col <- as.integer(i %/% n) + 1L
  list(n = n, D = D, row = row, col = col, npos = D - tabulate(row, n))
}

# Component names: the column names, or y1, y2, ... when there are none.
component_names <- function(y) {
  nm <- colnames(y)
  if (is.null(nm)) nm <- paste0("y", seq_len(ncol(y)))
  nm[is.na(nm) | nm == ""] <- paste0("y", which(is.na(nm) | nm == ""))
  nm
}

# A component's mean enters the likelihood only through rows where it is
# positive together with at least one other component (a row with a single
# positive component is 1 there whatever the means). A component that never
# appears in such a row has no information about its coefficients: the
# likelihood is flat along them and the fit would run into a singular system.
# `zs` is the zero_structure() of a checked `y`.
check_identifiable <- function(zs, names, arg = "y", base = 1L) {
  npos <- zs$n - tabulate(zs$col, zs$D)
  if (npos[base] == 0)
    stop_input(sprintf(paste0("the %s of '%s' ('%s'), the reference of the log-ratios, ",
                              "is zero in every row: reorder the columns or choose with 'base' ",
                              "a reference component that is positive in (ideally all) rows; ",
                              "a component that is zero in every row carries no information ",
                              "and should be dropped"),
                       if (base == 1L) "first component" else sprintf("component %d", base),
                       arg, names[base]))
  allzero <- which(npos == 0)
  if (length(allzero))
    stop_input(sprintf(paste0("component%s %s of '%s' %s zero in every row, so %s mean is not ",
                              "identifiable: drop %s (e.g. y[, -%s])"),
                       if (length(allzero) > 1L) "s" else "",
                       paste0("'", names[allzero], "'", collapse = ", "), arg,
                       if (length(allzero) > 1L) "are" else "is",
                       if (length(allzero) > 1L) "their" else "its",
                       if (length(allzero) > 1L) "them" else "it",
                       if (length(allzero) > 1L) paste0("c(", paste(allzero, collapse = ", "), ")")
                       else allzero))
  multi <- zs$npos > 1
  if (!any(multi))
    stop_input(sprintf(paste0("every row of '%s' has a single positive component, so the data ",
                              "carry no information about the mean composition or the precision"),
                       arg))
  # rows with several positive components, less those where the component is zero
  lonely <- which(sum(multi) - tabulate(zs$col[multi[zs$row]], zs$D) == 0)
  if (length(lonely))
    stop_input(sprintf(paste0("component%s %s of '%s' %s positive only in rows with no other positive ",
                              "component, so %s mean is not identifiable"),
                       if (length(lonely) > 1L) "s" else "",
                       paste0("'", names[lonely], "'", collapse = ", "), arg,
                       if (length(lonely) > 1L) "are" else "is",
                       if (length(lonely) > 1L) "their" else "its"))
  invisible(TRUE)
}

# For large inputs, collects the garbage of the steps so far before the next
# big allocation. R frees unreferenced vectors only when it collects, so the
# temporaries of the input checks (each the size of y or x) would otherwise
# still hold memory while the fit's own arguments are built. Below 1e5
# elements the collection would cost more time than the memory is worth.
collect_garbage <- function(n_elem) {
  if (n_elem >= 1e5) invisible(gc(verbose = FALSE, full = FALSE))
  invisible(NULL)
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0 || is.infinite(tol))
    stop_input("'tol' must be a single finite non-negative number")
  as.double(tol)
}

check_maxiters <- function(maxiters) {
  if (!is.numeric(maxiters) || length(maxiters) != 1L || is.na(maxiters) ||
      maxiters < 1 || maxiters != round(maxiters) || maxiters > .Machine$integer.max - 1)
    stop_input("'maxiters' must be a single whole number of at least 1")
  as.integer(maxiters)
}

# Checks a model matrix against `n` rows and its rank; returns it as a double
# matrix with column names. `arg` is the argument holding it ("x"), or a
# description such as "model matrix" for one a formula builds.
check_design <- function(x, n, arg = "x", label = identity) {
  described <- grepl(" ", arg, fixed = TRUE)
  what <- if (described) paste("the", arg) else sprintf("'%s'", arg)
  if (is.data.frame(x) || !is.matrix(x) || !is.numeric(x))
    stop_input(sprintf("%s must be a numeric matrix (a model matrix, one row per observation)",
                       what))
  if (storage.mode(x) != "double") storage.mode(x) <- "double"
  if (nrow(x) != n)
    stop_input(sprintf("%s has %d rows but the response has %d", what, nrow(x), n))
  if (ncol(x) == 0L)
    stop_input(sprintf("%s has no columns: the model needs at least an intercept", what))
  if (is.null(colnames(x)))
    colnames(x) <- paste0("x", seq_len(ncol(x)))
  if (anyNA(x))
    stop_input(sprintf("%s (covariates) has missing values in %s", what,
                       describe_rows(rows_with(is.na(x)), label)))
  # (a finite sum rules out infinities without an n x p temporary)
  if (!is.finite(sum(x)) && any(is.infinite(x)))
    stop_input(sprintf("%s (covariates) has infinite values in %s", what,
                       describe_rows(rows_with(is.infinite(x)), label)))
  q <- qr(x)
  if (q$rank < ncol(x)) {
    aliased <- colnames(x)[q$pivot[seq.int(q$rank + 1L, ncol(x))]]
    stop_input(sprintf(paste0("%s is rank deficient (rank %d of %d columns); ",
                              "aliased term%s: %s"),
                       if (described) what else paste("the model matrix", what),
                       q$rank, ncol(x), if (length(aliased) > 1L) "s" else "",
                       paste(aliased, collapse = ", ")))
  }
  x
}
