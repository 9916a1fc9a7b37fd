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

# Errors in what the caller gave are conditions of class "zad_input_error";
# a method or argument that a kind of fit does not offer, of class
# "zad_unsupported_error" (the message says what to use instead).
stop_input <- function(...)
  stop(errorCondition(paste0(...), class = "zad_input_error", call = NULL))

# A model too large to fit in reasonable time, refused before any work:
# class "zad_cost_error", with the estimated `work` and the `limit`.
stop_cost <- function(message, work, limit)
  stop(errorCondition(message, class = c("zad_cost_error", "zad_input_error"), call = NULL,
                      work = work, limit = limit))

stop_unsupported <- function(...)
  stop(errorCondition(paste0(...), class = c("zad_unsupported_error", "zad_input_error"),
                      call = NULL))

# A warning naming the arguments in `...` that method `fun` does not use
# (se.fit = TRUE in predict(), say), so that none is dropped silently.
# `where` qualifies the message (" with method = ...").
warn_unused <- function(fun, ..., where = "") {
  if (!...length()) return(invisible())
  extra <- ...names()
  if (is.null(extra)) extra <- character(...length())
  extra[is.na(extra) | !nzchar(extra)] <- "(unnamed)"
  warning(sprintf("%s(): argument%s not used%s: %s", fun, if (length(extra) > 1L) "s" else "",
                  where, paste(extra, collapse = ", ")), call. = FALSE)
}

# Rows of a logical matrix holding at least one TRUE.
rows_with <- function(bad) which(rowSums(bad) > 0)

# Turns `y` into a numeric matrix of compositions and checks it. A double
# matrix is used as it is (never copied); a data frame or an integer matrix
# is converted once; its column names are left as they are (see
# component_names()). `arg` names the argument in messages. Returns a list
# with the checked matrix `y`.
#
# The checks read the matrix through reductions and make no n x D temporary
# unless they fail: the row sums (through BLAS), their minimum and maximum,
# and min(y). A missing or infinite entry makes its row sum non-finite, and a
# missing one min(y) too (a sum can also overflow, so a non-finite sum only
# sends the matrix to the exact tests); min(y) finds a negative entry; with
# no negative entries a zero row sum is an empty row; and the row sums are
# all within 1e-6 of one when their minimum and maximum are (rs - 1 is
# monotone in rs). The scans that name the rows at fault run only when a
# reduction has found one.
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
  rs <- row_sums(y)
  lo <- min(rs)
  hi <- max(rs)
  least <- min(y)
  if (!is.finite(lo) || !is.finite(hi) || is.na(least)) {
    if (anyNA(y))
      stop_input(sprintf("'%s' has missing values in %s", arg,
                         describe_rows(rows_with(is.na(y)), label)))
    if (any(is.infinite(y)))
      stop_input(sprintf("'%s' has infinite values in %s", arg,
                         describe_rows(rows_with(is.infinite(y)), label)))
  }
  if (least < 0)
    stop_input(sprintf("'%s' has negative entries in %s", arg,
                       describe_rows(rows_with(y < 0), label)))
  if (lo == 0)
    stop_input(sprintf("'%s' has no positive component in %s", arg,
                       describe_rows(which(rs == 0), label)))
  if (hi - 1 > 1e-6 || 1 - lo > 1e-6) {
    off <- which(abs(rs - 1) > 1e-6)
    stop_input(sprintf(paste0("the rows of '%s' must sum to one (within 1e-6); %s do not ",
                              "(first sum %.7g): close them with y / rowSums(y)"),
                       arg, describe_rows(off, label), rs[off[1L]]))
  }
  list(y = y)
}

# Row sums of a double matrix as one matrix-vector product through BLAS. R's
# default matrix product first scans its operands for missing and infinite
# values (a pass as long as the product) to route them around BLAS; the
# callers here judge non-finite sums themselves, so the product goes to BLAS
# directly.
row_sums <- function(y) {
  op <- options(matprod = "blas")
  on.exit(options(op))
  drop(y %*% rep(1, ncol(y)))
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
# `zs` holds the zero patterns of a checked `y` (zero_patterns(), for the
# rows that take part: kept_patterns()); everything is counted over its
# distinct patterns, weighted by their frequencies. `base` is the position of the reference component. With
# `weighted`, `zs` holds the rows of positive weight only, and the messages
# say so.
check_identifiable <- function(zs, names, arg = "y", base = 1L, weighted = FALSE) {
  every <- if (weighted) "every row of positive weight" else "every row"
  freq <- zs$freq
  npos <- drop(crossprod(freq, zs$patterns))  # rows where each component is positive
  if (npos[base] == 0)
    stop_input(sprintf(paste0("the %s of '%s' ('%s'), the reference of the log-ratios, ",
                              "is zero in %s: reorder the columns or choose with 'base' ",
                              "a reference component that is positive in (ideally all) rows; ",
                              "a component that is zero in every row carries no information ",
                              "and should be dropped"),
                       if (base == 1L) "first component" else sprintf("component %d", base),
                       arg, names[base], every))
  allzero <- which(npos == 0)
  if (length(allzero))
    stop_identifiability(sprintf(paste0("component%s %s of '%s' %s zero in %s, so %s mean is not ",
                              "identifiable: drop %s (e.g. y[, -%s])"),
                       if (length(allzero) > 1L) "s" else "",
                       paste0("'", names[allzero], "'", collapse = ", "), arg,
                       if (length(allzero) > 1L) "are" else "is", every,
                       if (length(allzero) > 1L) "their" else "its",
                       if (length(allzero) > 1L) "them" else "it",
                       if (length(allzero) > 1L) paste0("c(", paste(allzero, collapse = ", "), ")")
                       else allzero), names[allzero])
  multi <- rowSums(zs$patterns) > 1  # patterns with several positive components
  if (!any(multi))
    stop_input(sprintf(paste0("every row of '%s' has a single positive component, so the data ",
                              "carry no information about the mean composition or the precision"),
                       arg))
  # rows with several positive components where the component is positive
  lonely <- which(drop(crossprod(freq[multi], zs$patterns[multi, , drop = FALSE])) == 0)
  if (length(lonely))
    stop_identifiability(sprintf(paste0("component%s %s of '%s' %s positive only in rows with no other positive ",
                              "component, so %s mean is not identifiable"),
                       if (length(lonely) > 1L) "s" else "",
                       paste0("'", names[lonely], "'", collapse = ", "), arg,
                       if (length(lonely) > 1L) "are" else "is",
                       if (length(lonely) > 1L) "their" else "its"), names[lonely])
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

check_maxiters <- function(maxiters) check_count(maxiters, "maxiters")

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
  check_rank(x, if (described) what else paste("the model matrix", what))
  x
}

# Identifiability of a design over the rows that carry information. A row
# with a single positive component has density 1 whatever the parameters, so
# only the rows with several positive components (row_positives(zs) > 1) inform the
# mean and the precision, and among them a component's log-ratio enters only
# the rows where that component is positive. The coefficients of component k
# are therefore identifiable only when `x` restricted to R_k, the rows where k
# is positive together with another component, has full column rank. A
# factor level in which k is always zero, for instance, leaves its dummy
# column zero on R_k. The reference component b is no exception: adding the
# same v to the coefficients of every other component changes each log-ratio
# eta_k - eta_b by x'v and no difference between two other components, so
# only the rows where b is positive together with another component see v.
#
# `x` is assumed to have full column rank over all rows (check_design()).
# With `per_component = FALSE` only the informative rows as a whole are
# checked (the design of the precision, which every such row informs).
# `frame` (a model frame with its terms, from the formula interface) lets
# the message name the factor levels at fault; `what` names the design's
# part of the model and `xarg` the design as the user gave it ("'x'", or
# "(the model matrix)" for a formula).
#
# Cost: one QR of x over the informative rows, O(n p^2), and then for each
# component only work proportional to its zeros (or, when it is zero in
# most rows, to its positive rows), so O((n + number of zeros) p^2) in all
# and not O(n D p^2). With x = Q R over the informative rows M, the rows R_k
# = M less the zero rows Z_k give x_R' x_R = R' (I - Q_Z' Q_Z) R, so x_R has
# full rank exactly when Q_Z' Q_Z has no eigenvalue 1, that is when the
# smallest eigenvalue of Q_R' Q_R, 1 - the largest of Q_Z' Q_Z, is not zero
# (the side with fewer rows is used; the eigenvalues of these p x p matrices
# in [0, 1] are found to an absolute error near the machine epsilon).
# A component flagged by this screen is confirmed, and its aliased columns
# found, by a QR of x over R_k with the tolerance check_design() uses.
check_identifiable_design <- function(zs, x, names, arg = "y", xarg = "'x'",
                                      frame = NULL, per_component = TRUE,
                                      what = "mean") {
  p <- ncol(x)
  M <- which(row_positives(zs) > 1)
  # whether some component, the reference included, is zero in an
  # informative row
  multi <- rowSums(zs$patterns) > 1
  inM <- any(!zs$patterns[multi, , drop = FALSE])
  if (length(M) == zs$n && (!per_component || !inM)) return(invisible(TRUE))
  xM <- if (length(M) == zs$n) x else x[M, , drop = FALSE]
  qM <- qr(xM)
  if (qM$rank < p) {
    aliased <- colnames(x)[qM$pivot[seq.int(qM$rank + 1L, p)]]
    stop_input(sprintf(paste0("the rows of '%s' with more than one positive component (the only rows ",
                              "that inform the model) leave the %s design %s rank deficient: ",
                              "the coefficient%s for %s %s not identifiable; drop %s"),
                       arg, what, xarg, if (length(aliased) > 1L) "s" else "",
                       paste(aliased, collapse = ", "),
                       if (length(aliased) > 1L) "are" else "is",
                       if (length(aliased) > 1L) "those terms" else "that term"))
  }
  if (!per_component || !inM) return(invisible(TRUE))
  Q <- informative_basis(xM, qM)
  xM <- NULL
  bad <- unidentified_components(zs, x, M, qM, Q)
  Q <- NULL
  if (!length(bad)) return(invisible(TRUE))
  b <- bad[[1L]]
  several <- length(b$terms) > 1L
  terms_txt <- paste(b$terms, collapse = ", ")
  empty <- if (!is.null(frame)) describe_empty_levels(frame, x, b$terms, b$rows, zs, b$k)
  msg <- if (!is.null(empty)) {
    if (empty$baseline) {
      # every contrast of the factor is taken against its baseline level, so
      # a component absent there leaves the intercept and all of them free
      more <- length(empty$levels) - 1L
      sprintf(paste0("component '%s' is %s: its coefficients for %s are not identifiable, since ",
                     "%s is the baseline level of %s, against which its other levels are measured; ",
                     "merge %s with a level where the component is present, make another level ",
                     "the baseline with relevel() (then only the coefficient%s for %s %s at ",
                     "fault), or drop the component"),
              names[b$k], empty$text, terms_txt, empty$levels[1L], empty$var, empty$levels[1L],
              if (more > 0L) "s" else "",
              if (more > 0L) "the levels where it is absent" else empty$levels[1L],
              if (more > 0L) "are" else "is")
    } else {
      sprintf(paste0("component '%s' is %s: its coefficients for %s are not identifiable; ",
                     "merge those levels or drop the component"),
              names[b$k], empty$text, terms_txt)
    }
  } else {
    # (the columns to drop are those the pivoted QR sets aside; the
    # coefficients at fault can include columns that must stay, such as the
    # intercept)
    drop_txt <- if (setequal(b$aliased, b$terms)) {
      if (several) "those terms" else "that term"
    } else paste(b$aliased, collapse = ", ")
    sprintf(paste0("component '%s' of '%s' is positive together with another component only in ",
                   "rows where the %s design %s is rank deficient: its coefficient%s for %s ",
                   "%s not identifiable; drop %s or the component"),
            names[b$k], arg, what, xarg, if (several) "s" else "", terms_txt,
            if (several) "are" else "is", drop_txt)
  }
  comps <- vapply(bad, function(e) names[e$k], "")
  if (length(bad) > 1L) {
    others <- comps[-1L]
    msg <- sprintf("%s (the same holds, for some terms, for %s)", msg,
                   name_some(others, "component"))
  }
  msg <- paste0(msg, ". Pool rare components with pool_components(), or see which components ",
                "the formula can identify with screen_components()")
  stop_identifiability(msg, comps, unique(unlist(lapply(bad, `[[`, "terms"))))
}

# The identifiability rule of the mean coefficients, component by component,
# shared by the fit's check (check_identifiable_design()) and
# screen_components(). Component k is identifiable exactly when `x` over its
# informative rows R_k (M, the rows with several positive components, less
# those where k is zero) has full column rank; the reference component is no
# exception (see above). `qM` is the QR of x over M and `Q` the orthonormal
# basis informative_basis() makes of it; when x is rank deficient over M
# every component is at fault. Returns, for each
# component at fault in order, a list with its position `k`, its rows
# `rows` (R_k, as positions in x), `aliased` (the columns the pivoted QR sets
# aside, whose removal restores the rank) and `terms` (the columns whose
# coefficients are not identifiable, null_support()).
unidentified_components <- function(zs, x, M, qM, Q) {
  p <- ncol(x)
  D <- ncol(zs$patterns)
  zrow <- informative_zero_rows(zs)
  full <- qM$rank == p
  # (covariates near the largest double can overflow in Q: then every
  # component goes straight to the QR below)
  screen <- full && all(is.finite(Q))
  at <- integer(zs$n)
  at[M] <- seq_along(M)
  bad <- list()
  for (k in if (full) which(lengths(zrow) > 0L) else seq_len(D)) {
    z <- at[zrow[[k]]]
    nr <- length(M) - length(z)
    if (nr < p || !screen) {
      deficient <- TRUE
    } else if (length(z) <= nr) {
      ev <- eigen(crossprod(Q[z, , drop = FALSE]), symmetric = TRUE, only.values = TRUE)$values
      deficient <- 1 - ev[1L] < 1e-10
    } else {
      ev <- eigen(crossprod(Q[-z, , drop = FALSE]), symmetric = TRUE, only.values = TRUE)$values
      deficient <- ev[p] < 1e-10
    }
    if (!deficient) next
    rows <- if (length(z)) M[-z] else M
    xr <- x[rows, , drop = FALSE]
    qk <- qr(xr)
    if (qk$rank < p)
      bad[[length(bad) + 1L]] <- list(k = k, rows = rows,
                                      aliased = colnames(x)[qk$pivot[seq.int(qk$rank + 1L, p)]],
                                      terms = colnames(x)[null_support(xr, qk)])
  }
  bad
}

# An orthonormal basis of the columns of xM = x over the informative rows,
# from its QR `qM`: Q = xM R^-1 through BLAS (qr.Q() would apply the
# Householder reflections one by one); its columns are orthonormal to about
# the machine epsilon times the condition number of x, far below the
# threshold unidentified_components() uses. NULL when xM is rank deficient.
informative_basis <- function(xM, qM) {
  p <- ncol(xM)
  if (qM$rank < p) return(NULL)
  xM[, qM$pivot, drop = FALSE] %*% backsolve(qr.R(qM), diag(p))
}

# The columns of `xr` whose coefficients `xr` does not identify, ascending:
# those where some vector of its null space is not zero (a coefficient is
# identifiable exactly when its unit vector lies in the row space, that is
# when every null vector vanishes there). With the pivoted QR of rank r,
# xr[, piv] = Q [R11 R12], the null space is spanned by the vectors that
# hold 1 at an aliased column j and -R11^-1 R12 e_j at the first r: each
# aliased column together with the columns that express it. A term of that
# expression counts when its size, |N_ij| times the norm of column i, is
# above 1e-7 (the rank tolerance of qr()) times the norm of column j, so
# that the answer does not depend on the scales of the columns. A factor
# level that a component never shares with another, for instance, leaves
# that level's dummy alone when it is not the baseline, and the intercept
# with every dummy of the factor when it is.
null_support <- function(xr, q) {
  p <- ncol(xr)
  r <- q$rank
  if (r == p) return(integer())
  piv <- q$pivot
  al <- piv[seq.int(r + 1L, p)]
  if (r == 0L) return(seq_len(p))
  R <- qr.R(q)
  N <- backsolve(R[seq_len(r), seq_len(r), drop = FALSE],
                 R[seq_len(r), seq.int(r + 1L, p), drop = FALSE])
  cn <- sqrt(colSums(xr^2))
  size <- abs(N) * cn[piv[seq_len(r)]]
  used <- piv[seq_len(r)][rowSums(size > 1e-7 * rep(cn[al], each = r)) > 0]
  sort(c(al, used))
}

# "component 'a'", "components 'a', 'b', 'c'" or, for many, "58 components:
# 'a', 'b', 'c', 'd', 'e' and 53 more".
name_some <- function(x, what, show = 5L) {
  q <- paste0("'", x, "'")
  if (length(x) == 1L) return(paste(what, q))
  if (length(x) <= show + 1L) return(paste0(what, "s ", paste(q, collapse = ", ")))
  sprintf("%d %ss: %s and %d more", length(x), what, paste(q[seq_len(show)], collapse = ", "),
          length(x) - show)
}

# The identifiability error: a condition of class "zad_identifiability_error"
# whose fields `components` and `terms` hold the components and the design
# columns at fault, so that a script can act on them.
stop_identifiability <- function(message, components, terms = character()) {
  stop(structure(class = c("zad_identifiability_error", "error", "condition"),
                 list(message = message, call = NULL, components = components,
                      terms = terms)))
}

# For a component whose coefficients for the columns `terms` are not
# identifiable, the levels of the factors behind those columns in which the
# component is never positive together with another component (no row of
# `rows` has them). Returns NULL when no single factor explains it, else a
# list: `var` the factor, `levels` the empty levels (the baseline first when
# it is among them), `baseline` whether it is, `state` what the component is
# there and `text` the description for messages ("zero in every row with
# f = a (and 2 more levels)").
#
# The baseline of a factor is the level whose rows hold zero in every column
# of the factor's main effect (the first level under treatment contrasts,
# the last under contr.SAS; sum or Helmert contrasts have none): its mean is
# the intercept's, and every other level's coefficient is a contrast with
# it. The intercept is among `terms` when that level is empty.
describe_empty_levels <- function(frame, x, terms, rows, zs, k) {
  mt <- attr(frame, "terms")
  asgn <- attr(x, "assign")
  if (is.null(mt) || is.null(asgn)) return(NULL)
  fac <- attr(mt, "factors")
  if (!length(fac)) return(NULL)
  tl <- unique(asgn[match(terms, colnames(x))])
  tl <- tl[!is.na(tl) & tl > 0L]
  if (!length(tl)) return(NULL)
  vars <- rownames(fac)[rowSums(fac[, tl, drop = FALSE] != 0) > 0]
  zero_k <- !zs$patterns[zs$pattern, k]
  for (v in vars) {
    f <- frame[[v]]
    if (!(is.factor(f) || is.character(f) || is.logical(f)) || !is.null(dim(f))) next
    f <- as.factor(f)
    codes <- as.integer(f)
    nl <- nlevels(f)
    empty <- which(tabulate(codes[rows], nl) == 0L & tabulate(codes, nl) > 0L)
    if (!length(empty)) next
    inlev <- codes %in% empty
    state <- if (all(zero_k[inlev])) "zero in every row with"
             else "positive together with another component in no row with"
    # the factor's main-effect columns, zero in every row of the baseline
    main <- which(asgn == match(v, attr(mt, "term.labels")))
    base_level <- NA_integer_
    if (length(main)) {
      for (l in empty) {
        if (all(x[codes == l, main, drop = FALSE] == 0)) {
          base_level <- l
          break
        }
      }
    }
    baseline <- !is.na(base_level)
    if (baseline) empty <- c(base_level, setdiff(empty, base_level))
    more <- length(empty) - 1L
    and_more <- if (more > 0L) sprintf(" (and %d more level%s)", more, if (more > 1L) "s" else "")
                else ""
    lev <- levels(f)[empty]
    return(list(var = v, levels = lev, baseline = baseline, state = state,
                text = sprintf("%s %s = %s%s", state, v, lev[1L], and_more)))
  }
  NULL
}

# The largest matrix the compiled fit can hold has 2^32 - 1 entries.
max_matrix_entries <- 4294967295

# Stops before the fit when the model's matrices would not fit in memory.
# The sizes grow with the number of parameters, not with n: the expected
# information of the p (D - 1) mean coefficients and q precision parameters
# is an npar x npar matrix, and the standard errors invert it (the
# information, its factor and the inverse: three such matrices). The compiled
# fits hold, at their peak, about two (D - 1) x (D - 1) matrices
# (`engine = "zad_mle"`) or 2.5 copies of the mean information and three
# D x D matrices (`engine = "zadr"`; these factors were measured). `limit` is
# zad_control()'s memory_limit; NULL means the machine's physical memory.
check_sizes <- function(D, p, q = 1L, fun, arg = "y", limit = NULL,
                        engine = c("zadr", "zad_mle", "none")) {
  engine <- match.arg(engine)
  K <- as.double(D) - 1
  pK <- as.double(p) * K
  npar <- pK + q
  native <- switch(engine,
                   zad_mle = c(entries = K^2, doubles = 2 * K^2),
                   zadr = c(entries = max(pK^2, D * K), doubles = 2.5 * pK^2 + 3 * D^2),
                   none = c(entries = 0, doubles = 0))
  need <- 8 * max(native[["doubles"]], 3 * npar^2)
  too_many <- native[["entries"]] > max_matrix_entries
  if (is.null(limit)) {
    # (the machine's memory is looked up only for models of a GiB or more)
    if (!too_many && need < 2^30) return(invisible(TRUE))
    limit <- physical_memory()
  }
  if (!too_many && need <= limit) return(invisible(TRUE))
  model <- if (p == 1 && engine == "zad_mle")
    sprintf("'%s' has %d components", arg, D)
  else sprintf("the model has %d components in '%s' and %d mean design column%s", D, arg, p,
               if (p > 1) "s" else "")
  why <- if (too_many)
    sprintf("the compiled fit cannot hold a matrix of more than %.0f entries", max_matrix_entries)
  else sprintf("more than the %s of memory %s", format_bytes(limit),
               "available (zad_control(memory_limit =) sets the limit)")
  stop_input(sprintf(paste0("%s(): %s, so the expected information of its %.0f parameters is a ",
                            "%.0f x %.0f matrix (%s); the fit and its standard errors need about %s, ",
                            "%s; fit fewer components (merge rare ones) or a smaller design"),
                     fun, model, npar, npar, npar, format_bytes(8 * npar^2), format_bytes(need), why))
}

format_bytes <- function(b) {
  if (!is.finite(b)) return("unlimited bytes")
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB")
  i <- max(1L, min(length(units), floor(log(b, 1024)) + 1L))
  if (i == 1L) sprintf("%.0f bytes", b) else sprintf("%.1f %s", b / 1024^(i - 1L), units[i])
}

# Physical memory of the machine in bytes (on Linux the smaller of the
# installed memory and the control group's limit), Inf where it cannot be
# found out. Looked up once per session.
physical_memory <- function() {
  if (!is.null(memory_cache$bytes)) return(memory_cache$bytes)
  read_num <- function(f) {
    v <- tryCatch(suppressWarnings(as.numeric(readLines(f, n = 1L, warn = FALSE))),
                  error = function(e) NA_real_)
    if (length(v) == 1L && is.finite(v) && v > 0) v else Inf
  }
  bytes <- Inf
  if (file.exists("/proc/meminfo")) {
    mi <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character())
    tot <- grep("^MemTotal:", mi, value = TRUE)
    if (length(tot))
      bytes <- 1024 * as.numeric(gsub("[^0-9]", "", tot[1L]))
    bytes <- min(bytes, read_num("/sys/fs/cgroup/memory.max"),
                 read_num("/sys/fs/cgroup/memory/memory.limit_in_bytes"))
  } else if (identical(Sys.info()[["sysname"]], "Darwin")) {
    v <- tryCatch(suppressWarnings(as.numeric(system2("sysctl", c("-n", "hw.memsize"),
                                                      stdout = TRUE, stderr = FALSE))),
                  error = function(e) NA_real_)
    if (length(v) == 1L && is.finite(v) && v > 0) bytes <- v
  }
  if (!is.finite(bytes) || is.na(bytes)) bytes <- Inf
  memory_cache$bytes <- bytes
  bytes
}
memory_cache <- new.env(parent = emptyenv())

# Checks case weights: NULL (unit weights) or a numeric vector of n finite,
# non-negative values, not all zero. Returns them as a plain double vector.
check_weights <- function(w, n, arg = "weights", label = identity) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || is.object(w) || (!is.null(dim(w)) && length(dim(w)) > 1L &&
                                         dim(w)[2L] != 1L))
    stop_input(sprintf("'%s' must be a numeric vector with one value per row", arg))
  if (length(w) != n)
    stop_input(sprintf("'%s' has %d values but there are %d rows", arg, length(w), n))
  w <- as.vector(w, "double")
  if (anyNA(w))
    stop_input(sprintf("'%s' has missing values in %s", arg, describe_rows(which(is.na(w)), label)))
  if (any(is.infinite(w)))
    stop_input(sprintf("'%s' has infinite values in %s", arg,
                       describe_rows(which(is.infinite(w)), label)))
  if (any(w < 0))
    stop_input(sprintf("'%s' must be non-negative; negative in %s", arg,
                       describe_rows(which(w < 0), label)))
  if (!any(w > 0))
    stop_input(sprintf("'%s' are all zero: no row takes part in the fit", arg))
  w
}

# Stops when a design matrix `x` (`what` names it) does not have full column
# rank by the pivoted QR, naming the aliased columns. With `where`, the
# matrix is the design restricted to some rows, which `where` describes, and
# the message says that the aliased coefficients are not identifiable there.
check_rank <- function(x, what, where = NULL) {
  q <- qr(x)
  if (q$rank < ncol(x)) {
    aliased <- colnames(x)[q$pivot[seq.int(q$rank + 1L, ncol(x))]]
    several <- length(aliased) > 1L
    stop_input(sprintf("%s is rank deficient%s (rank %d of %d columns)%s; aliased term%s: %s",
                       what, if (is.null(where)) "" else paste0(" ", where), q$rank, ncol(x),
                       if (is.null(where)) "" else
                         sprintf(", so %s not identifiable",
                                 if (several) "their coefficients are" else "its coefficient is"),
                       if (several) "s" else "", paste(aliased, collapse = ", ")))
  }
  invisible(TRUE)
}

# The reference component: `base` given by name or position among the
# component names `nm`, returned as a position.
check_base <- function(base, nm) {
  D <- length(nm)
  if (is.character(base) && length(base) == 1L && !is.na(base)) {
    k <- match(base, nm)
    if (is.na(k))
      stop_input(sprintf("'base' (\"%s\") is not a component of the response; the components are %s",
                         base, paste0("\"", nm, "\"", collapse = ", ")))
    return(k)
  }
  if (!is.numeric(base) || length(base) != 1L || is.na(base) || base != round(base) ||
      base < 1 || base > D)
    stop_input(sprintf(paste0("'base' must name a component of the response or give its ",
                              "position, a whole number from 1 to %d"), D))
  as.integer(base)
}

# Positive parts below this floor, the cube root of the smallest normal
# double (about 2.8e-103), are beyond the arithmetic of a fit: the
# information multiplies up to three shares, and the Dirichlet parameters
# phi * mu of a component whose shares are all this small, with their
# digamma and trigamma values (about -1/a and 1/a^2), leave the range of
# doubles or lose their precision. The fit then stops in its linear algebra
# or ends at estimates that mean nothing. Shares this small are zeros at any
# precision a measurement has.
underflow_floor <- .Machine$double.xmin^(1 / 3)

# Stops, before a fit, when some component's positive parts are all below
# underflow_floor: its mean would start, and stay, where the arithmetic
# breaks down. The cost is one pass over the columns (their maxima).
check_underflow <- function(y, arg, fun) {
  # a column whose largest part is below the floor sums to less than n times
  # it: one pass of column sums finds the candidates, and only they are read
  # again
  cs <- colSums(y)
  cand <- which(cs > 0 & cs < nrow(y) * underflow_floor)
  if (!length(cand)) return(invisible(TRUE))
  top <- numeric(ncol(y))
  top[cand] <- vapply(cand, function(k) max(y[, k]), 0)
  tiny <- which(top > 0 & top < underflow_floor)
  if (!length(tiny)) return(invisible(TRUE))
  nm <- component_names(y)
  stop_underflow(sprintf(paste0("%s(): the positive parts of %s of '%s' are all below %.2g (the ",
                                "largest is %.3g)%s"),
                         fun, name_some(nm[tiny], "component"), arg, underflow_floor,
                         max(top[tiny]), underflow_advice(arg)),
                 nm[tiny])
}

# After a fit has failed: when `y` holds positive parts below the floor, the
# failure is theirs, and the error says so instead of the message of the
# linear algebra (or of an overflow blamed on the covariates); otherwise the
# error `e` is passed on.
stop_if_underflow <- function(e, y, arg, fun) {
  least <- suppressWarnings(min(y[y > 0]))
  if (!isTRUE(least < underflow_floor)) stop(e)
  tiny <- y > 0 & y < underflow_floor
  nm <- component_names(y)
  stop_underflow(sprintf(paste0("%s(): the fit broke down (%s): '%s' holds positive parts below ",
                                "%.2g (the smallest is %.3g, in %s)%s"),
                         fun, conditionMessage(e), arg, underflow_floor, least,
                         describe_rows(rows_with(tiny)), underflow_advice(arg)),
                 nm[colSums(tiny) > 0])
}

underflow_advice <- function(arg) {
  sprintf(paste0(": parts this small underflow the arithmetic of the fit (the Dirichlet parameters ",
                 "phi * mu and the products of shares fall below the smallest double); they are ",
                 "zeros at any measurable precision: set them to zero and close the rows ",
                 "(%s[%s < 1e-100] <- 0; %s <- %s / rowSums(%s)), or drop the component"),
          arg, arg, arg, arg, arg)
}

# The underflow error: class "zad_underflow_error", with the components at
# fault in `components`.
stop_underflow <- function(message, components) {
  stop(structure(class = c("zad_underflow_error", "error", "condition"),
                 list(message = message, call = NULL, components = components)))
}
