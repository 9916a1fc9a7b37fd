# Covariates that belong to a component: a covariate set for each log-ratio
# (`specific`) and covariates whose value differs by component (`varying`).
#
# The log-ratio predictor of component k in row j is
#   eta_jk = x_j' beta_k + sum_l (w_ljk gamma_lk - w_ljb gamma_lb),
# where x_j is the row of the union design (the main formula's terms and
# every component's own), beta_k is zero outside the columns of k's set, and
# w_l (n x D) is the l-th varying covariate. Its slope gamma_lk is one number
# shared by every component ("common": the term reads (w_ljk - w_ljb) gamma_l)
# or one per component, the reference's included ("component": each
# component's utility x_j' beta_k + w_jk gamma_k, beta_b = 0), which keeps
# the fit the same whichever component is the reference.
#
# Both are one linear map of the free parameters onto the coefficients of an
# ordinary fit with the augmented design [x, w_1, ..., w_r] (each w_l with
# its D columns, reference first): vec(B) = T theta, B being the
# (p + r D) x (D - 1) coefficient matrix of that design. block_pass() gives
# the log-likelihood, score and information of vec(B); those of theta are
# T' score and T' I T (the chain rule), so the one likelihood function of
# engine.R serves these models too. Entries of B outside the map are held at
# zero: the constrained model.
#
# A varying covariate may be missing exactly where the response is zero:
# the component was not available in that row (a party that did not stand).
# Given the zero pattern, the Dirichlet part of a row involves only the
# means renormalised over its positive components: the predictors of its
# zero components do not enter them, and a term common to all its
# predictors (w_jb gamma_b when the reference is the one missing) cancels.
# So the fit conditions on the component's absence and the missing value is
# never used (it is set to 0 in the augmented design). The fitted mean of such a row is renormalised over the
# components that were available.

# The argument `specific` checked: NULL, or a named list of one-sided
# formulas.
check_specific <- function(specific) {
  if (is.null(specific)) return(NULL)
  bad <- "'specific' must be a named list of one-sided formulas, list(b = ~ x1, c = ~ x1 + x2)"
  if (!is.list(specific) || inherits(specific, "formula") || !length(specific)) stop_input(bad)
  nm <- names(specific)
  if (is.null(nm) || any(is.na(nm) | !nzchar(nm))) stop_input(bad)
  if (anyDuplicated(nm))
    stop_input(sprintf("'specific' names the component '%s' more than once",
                       nm[anyDuplicated(nm)]))
  one_sided <- vapply(specific, function(f) inherits(f, "formula") && length(f) == 2L, NA)
  if (!all(one_sided))
    stop_input(sprintf("%s; the entry for '%s' is not", bad, nm[!one_sided][1L]))
  for (k in nm) if (any(c("|", "||") %in% all.names(specific[[k]])))
    stop_input(sprintf(paste0("'specific': the formula of component '%s' has '|'; a component's ",
                              "set holds mean terms only (no precision part, no group effects)"), k))
  specific
}

# Whether a component's set `f` is the main formula's right-hand side `main`
# (the mean part): the same terms and intercept.
same_set <- function(f, main) {
  a <- stats::terms(f)
  b <- stats::terms(main)
  setequal(attr(a, "term.labels"), attr(b, "term.labels")) &&
    attr(a, "intercept") == attr(b, "intercept")
}

# The main formula with the terms of every set of `specific` added to its
# mean part (the union design), the precision part after '|' kept.
union_formula <- function(formula, specific) {
  labels <- unique(unlist(lapply(specific, function(f) attr(stats::terms(f), "term.labels"))))
  main <- stats::terms(Formula::as.Formula(formula), rhs = 1L, lhs = 0L)
  labels <- setdiff(labels, attr(main, "term.labels"))
  if (!length(labels)) return(formula)
  rhs <- formula[[3L]]
  add <- function(e) Reduce(function(a, l) call("+", a, str2lang(l)), labels, e)
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) rhs[[2L]] <- add(rhs[[2L]]) else
    rhs <- add(rhs)
  formula[[3L]] <- rhs
  formula
}

# Stops when a variable of the formula `f` (of `what`) is neither in `data`
# nor visible from the formula's environment.
check_variables <- function(f, data, what) {
  env <- environment(f)
  if (is.null(env)) env <- parent.frame()
  miss <- Filter(function(v) !(v %in% names(data)) && !exists(v, envir = env), all.vars(f))
  if (length(miss))
    stop_input(sprintf("%s: the variable%s %s %s not found in 'data'", what,
                       if (length(miss) > 1L) "s" else "", paste0("'", miss, "'", collapse = ", "),
                       if (length(miss) > 1L) "are" else "is"))
}

# The column mask of the union design `x` (p x D, TRUE where a coefficient of
# component k is free): the columns of the main formula's mean part `main`
# for the components `specific` does not name, the columns of its own set
# for those it names. `main` is the mean
# part of the formula, `mf` the model frame, `contrasts` the user's.
component_mask <- function(specific, main, x, nm, base, mf, contrasts) {
  mask <- matrix(TRUE, ncol(x), length(nm), dimnames = list(colnames(x), nm))
  if (is.null(specific)) return(mask)
  check_specific_names(specific, nm, base)
  others <- setdiff(nm, names(specific))
  specific <- c(specific, stats::setNames(rep(list(main), length(others)), others))
  component_columns(specific, x, mf, contrasts, mask)
}

# Stops when `specific` names a component that is not one of `nm` or names
# the reference `base`.
check_specific_names <- function(specific, nm, base) {
  unknown <- setdiff(names(specific), nm)
  if (length(unknown))
    stop_input(sprintf("'specific' names %s, not among the components %s",
                       paste0("'", unknown, "'", collapse = ", "),
                       paste0("'", nm, "'", collapse = ", ")))
  if (nm[base] %in% names(specific))
    stop_input(sprintf(paste0("'specific' names the reference component '%s', which has no ",
                              "log-ratio of its own; give the sets of the other components ",
                              "or choose another 'base'"), nm[base]))
}

# (the columns of each named component's own set within the union design)
component_columns <- function(specific, x, mf, contrasts, mask) {
  for (k in names(specific)) {
    tt <- stats::terms(specific[[k]])
    cols <- colnames(stats::model.matrix(tt, mf, contrasts_for(contrasts, tt)))
    extra <- setdiff(cols, colnames(x))
    if (length(extra))
      stop_input(sprintf(paste0("'specific': the columns %s of component '%s' are not columns ",
                                "of the model matrix of all the sets together (a term coded ",
                                "differently there, or an intercept the main formula drops); ",
                                "write the set with the terms as the main formula codes them"),
                         paste0("'", extra, "'", collapse = ", "), k))
    mask[, k] <- colnames(x) %in% cols
  }
  mask
}

# The varying covariates of `varying` (a one-sided formula): each term an
# n x D numeric matrix, one column per component (names those of the
# response, in any order), taken from `data` for the rows of the model frame
# `mf` (missing values kept: see the top of the file). Returns a list of
# matrices in the response's column order, checked against the response `y`.
varying_matrices <- function(varying, data, mf, y) {
  if (!inherits(varying, "formula") || length(varying) != 2L)
    stop_input("'varying' must be a one-sided formula of matrix columns of 'data', such as ~ price")
  check_variables(varying, data, "'varying'")
  tt <- stats::terms(varying)
  labels <- attr(tt, "term.labels")
  if (!length(labels)) stop_input("'varying' has no terms")
  if (any(attr(tt, "order") > 1L))
    stop_input("'varying' takes main terms only (each a matrix column of 'data'), no interactions")
  vf <- stats::model.frame(stats::reformulate(labels, env = environment(varying)),
                           if (is.null(data)) environment(varying) else data,
                           na.action = stats::na.pass)
  rows <- match(row.names(mf), row.names(vf))
  if (anyNA(rows) || nrow(vf) < nrow(y))
    stop_input("'varying': its rows cannot be matched to the rows of the model frame")
  nm <- component_names(y)
  out <- lapply(labels, function(l) {
    w <- vf[[l]]
    if (!is.matrix(w) || !is.numeric(w) || ncol(w) != length(nm) ||
        !setequal(colnames(w), nm) || anyDuplicated(colnames(w)))
      stop_input(sprintf(paste0("'varying': '%s' must be a numeric matrix column of 'data' with ",
                                "one column per component, named as the response's (%s)"),
                         l, paste0("'", nm, "'", collapse = ", ")))
    w <- w[rows, nm, drop = FALSE]
    dimnames(w) <- list(row.names(mf), nm)
    check_varying_values(w, y, l, function(i) row.names(mf)[i])
    w
  })
  names(out) <- labels
  out
}

# The values of one varying covariate `w` against the response: finite, and
# missing only where the component is zero; not the same for every
# component within every row (then only its differences between components,
# all zero, would enter the model).
check_varying_values <- function(w, y, label, rowid) {
  na <- is.na(w)
  bad <- na & y > 0
  if (any(bad)) {
    r <- which(rowSums(bad) > 0)
    show <- utils::head(r, 5L)
    at <- vapply(show, function(i) sprintf("%s (%s)", rowid(i),
                                           paste(colnames(y)[bad[i, ]], collapse = ", ")), "")
    stop_input(sprintf(paste0("'varying': '%s' is missing where the component is positive, in ",
                              "row%s %s%s; a missing value says the component was not available ",
                              "and is allowed only where it is zero"),
                       label, if (length(r) > 1L) "s" else "", paste(at, collapse = ", "),
                       if (length(r) > 5L) sprintf(" and %d more", length(r) - 5L) else ""))
  }
  if (any(!na & !is.finite(w)))
    stop_input(sprintf("'varying': '%s' has infinite values", label))
  hi <- apply(w, 1L, max, na.rm = TRUE)
  lo <- apply(w, 1L, min, na.rm = TRUE)
  spread <- hi - lo
  scale <- pmax(abs(hi), abs(lo), 1)
  if (all(!is.finite(spread) | spread <= 1e-12 * scale))
    stop_identifiability(sprintf(paste0("'varying': '%s' takes the same value for every ",
                                        "component within every row, so it is not identifiable ",
                                        "(only its differences between components enter the ",
                                        "log-ratios); give it as an ordinary covariate in the ",
                                        "formula"), label), colnames(y), label)
  invisible(TRUE)
}

# What zadr() adds to a fit for `specific` and `varying` (NULL when neither
# changes the model: then the fit is today's): the column mask of the union
# design, the varying covariates and the kind of slopes.
constraint_setup <- function(specific, main, varying, slopes, x, y, base, mf, data, contrasts) {
  nm <- component_names(y)
  base <- check_base(base, nm)
  mask <- component_mask(specific, main, x, nm, base, mf, contrasts)
  W <- if (!is.null(varying)) varying_matrices(varying, data, mf, y)
  if (all(mask) && is.null(W)) return(NULL)
  list(mask = mask, W = W, slopes = slopes, specific = specific, varying = varying)
}

# The map vec(B) = T theta for the reference `base` (see the top of the
# file), as a dense matrix `T` (rows: vec(B) then the precision parameters;
# columns: theta), with the names of theta's mean parameters, their
# components and terms (for summaries and tidiers) and the augmented design's
# column count `pa`. `r` is the number of precision parameters.
constraint_map <- function(cs, base, p, D, r) {
  ord <- reference_first(D, base)
  nm <- colnames(cs$mask)
  K <- D - 1L
  nv <- length(cs$W)
  pa <- p + nv * D
  cols <- list()
  names_ <- comp <- term <- character()
  add <- function(entries, signs, name, component, tm) {
    cols[[length(cols) + 1L]] <<- list(at = entries, sign = signs)
    names_ <<- c(names_, name)
    comp <<- c(comp, component)
    term <<- c(term, tm)
  }
  at <- function(a, k) (k - 1L) * pa + a
  for (k in seq_len(K)) {
    cname <- nm[ord[k + 1L]]
    for (a in which(cs$mask[, ord[k + 1L]]))
      add(at(a, k), 1, paste0(cname, ":", rownames(cs$mask)[a]), cname, rownames(cs$mask)[a])
  }
  for (l in seq_len(nv)) {
    lab <- names(cs$W)[l]
    first <- p + (l - 1L) * D
    if (cs$slopes == "common") {
      add(c(at(first + 1L + seq_len(K), seq_len(K)), at(first + 1L, seq_len(K))),
          rep(c(1, -1), each = K), lab, "(varying)", lab)
    } else {
      for (c in order(ord)) {
        e <- if (c == 1L) at(first + 1L, seq_len(K)) else at(first + c, c - 1L)
        add(e, if (c == 1L) -1 else 1, paste0(nm[ord[c]], ":", lab), nm[ord[c]], lab)
      }
    }
  }
  nbeta <- sum(cs$mask[, ord[-1L]])
  beta_at <- vapply(cols[seq_len(nbeta)], function(cl) {
    k <- (cl$at - 1L) %/% pa + 1L
    (k - 1L) * p + (cl$at - 1L) %% pa + 1L
  }, 1)
  nfull <- pa * K
  Tm <- matrix(0, nfull + r, length(cols) + r)
  for (j in seq_along(cols)) Tm[cols[[j]]$at, j] <- cols[[j]]$sign
  Tm[nfull + seq_len(r), length(cols) + seq_len(r)] <- diag(1, r)
  list(T = Tm, names = names_, component = comp, term = term, pa = pa, K = K,
       nmean = length(cols), nbeta = nbeta, beta_at = beta_at, ord = ord)
}

# The augmented design [x, w_1, ..., w_r] with each w_l's columns in the
# order `ord` (reference first) and its missing values (components not
# available, see the top of the file) set to 0.
augmented_design <- function(x, W, ord) {
  if (!length(W)) return(x)
  ws <- lapply(W, function(w) {
    w <- w[, ord, drop = FALSE]
    w[is.na(w)] <- 0
    w
  })
  out <- do.call(cbind, c(list(x), unname(ws)))
  dimnames(out) <- NULL
  out
}

# The components available in each row (n x D, user order): those whose
# varying covariates are all present. NULL when every one is.
available_components <- function(W) {
  if (!length(W)) return(NULL)
  av <- Reduce(`&`, lapply(W, function(w) !is.na(w)))
  if (all(av)) NULL else av
}

# The pass of a constrained model at the free parameters `theta` over the
# block `blk` of the augmented design (see the top of the file): block_pass()
# at T theta, its score, information and row scores mapped to theta.
constrained_pass <- function(theta, blk, map, link = "log", parts = c("rows", "score", "info"),
                             prev = NULL, keep = FALSE) {
  Tm <- map$T
  d <- block_pass(drop(Tm %*% theta), blk, link, parts, prev, keep)
  if (!is.null(d$score)) d$score <- drop(crossprod(Tm, d$score))
  if (!is.null(d$info)) d$info <- crossprod(Tm, d$info %*% Tm)
  if (!is.null(d$observed)) d$observed <- crossprod(Tm, d$observed %*% Tm)
  if (!is.null(d$estfun)) d$estfun <- d$estfun %*% Tm
  d
}

# The fit of the positive parts of a constrained model (the counterpart of
# fit_positive_parts() for a structure with `constraint` `cs`): the checks,
# the fit by Newton's method (maximise()) on the free parameters, and the
# "zadr_constrained" object. The model's coefficients are kept as an
# ordinary fit keeps them (`coefficients`, p x (D - 1), zero outside each
# component's set), the varying slopes and the map in `constraint`.
fit_constrained_parts <- function(y, x, z, weights, control, base, context, patterns, cs) {
  fun <- context$fun
  n <- nrow(y)
  D <- ncol(y)
  nm <- component_names(y)
  r <- if (is.null(z)) 1L else ncol(z)
  map <- constraint_map(cs, base, ncol(x), D, r)
  check_sizes(D, map$pa, r, fun, context$arg, control$memory_limit, "zadr")
  keep <- patterns$keep
  zs <- kept_patterns(patterns)
  check_identifiable(zs, nm, context$arg, base, weighted = !is.null(keep))
  if (!is.null(z))
    check_identifiable_design(zs, if (is.null(keep)) z else z[keep, , drop = FALSE], nm,
                              context$arg, context$zarg, per_component = FALSE,
                              what = "precision")
  rows <- if (is.null(keep)) seq_len(n) else keep
  ord <- map$ord
  sub <- function(a) a[rows, , drop = FALSE]
  yk <- sub(y[, ord, drop = FALSE])
  Z <- if (is.null(z)) matrix(1, n, 1L) else z
  w <- if (is.null(weights)) NULL else weights[rows]
  check_component_sets(cs$mask, sub(x), sub(y), base)
  blk <- data_block(yk, sub(augmented_design(x, cs$W, ord)), sub(Z), w)
  start <- constrained_start(blk, sub(x), map)
  check_constrained_information(constrained_pass(start, blk, map, parts = "info")$info, map)
  res <- constrained_maximise(start, blk, map, control, fun)
  theta <- res$theta
  nmean <- map$nmean
  prec <- theta[-seq_len(nmean)]
  B <- matrix(drop(map$T %*% theta)[seq_len(map$pa * map$K)], map$pa, map$K)
  be <- B[seq_len(ncol(x)), , drop = FALSE]
  dimnames(be) <- list(colnames(x), nm[ord[-1L]])
  vary <- seq_len(nmean)[-seq_len(map$nbeta)]
  slopes <- stats::setNames(theta[vary], map$names[vary])
  phi <- if (is.null(z)) exp(prec) else as.vector(exp(z %*% prec))
  conv <- settle_convergence(res$loglik, res$iters, control, c(be, slopes, prec, max(phi)),
                             function() res$final, fun, if (is.null(weights)) n else sum(weights))
  if (is.null(z)) prec <- phi
  cs$map <- map
  cs$coefficients <- slopes
  fit <- structure(list(coefficients = be, phi = phi, loglik = conv$loglik, iters = res$iters,
                        converged = conv$converged, y = y, x = x,
                        nobs = if (is.null(weights)) n else sum(weights > 0),
                        tol = control$tol, maxiters = control$maxiters, control = control,
                        weights = weights,
                        precision = if (!is.null(z))
                          list(coefficients = stats::setNames(prec, paste0("(phi)_", colnames(z))),
                               z = z),
                        base = base, constraint = cs),
                   class = c("zadr_constrained", "zadr"))
  fit$fitted.values <- constrained_means(fit, x, cs$W)
  fit
}

# Newton's method with step halving on the free parameters from `start`, as
# the R engine iterates (the observed information where it is positive
# definite, else the expected one), stopping on the change of the
# log-likelihood. Returns theta, the log-likelihood of the last pass
# (`loglik`, as settle_convergence() takes it), that at theta (`final`) and
# the iterations.
constrained_maximise <- function(start, blk, map, control, fun) {
  value <- function(theta) constrained_pass(theta, blk, map, parts = "rows", keep = TRUE)
  derivs <- function(pass, theta, last) {
    d <- constrained_pass(theta, blk, map, parts = c("score", "info", "observed"), prev = pass)
    if (!all(is.finite(d$info)) || !all(is.finite(d$score))) return(NULL)
    d
  }
  trace <- if (isTRUE(control$trace)) function(it, ll, change) trace_iteration(fun, it, ll, change)
  res <- maximise(start, value, derivs, maxit = control$maxiters, min_step = 2^-30,
                  direction = function(d, pass, theta, last)
                    newton_step(d$observed, d$info, d$score),
                  settled = function(ll, previous) isTRUE(control$tol > abs(ll - previous)),
                  trace = trace)
  if (res$status == "failed")
    stop_input(sprintf(paste0("%s(): the score or the expected information is not finite at ",
                              "iteration %d: %s"), fun, res$iters, overflow_cause(blk)))
  list(theta = res$theta, iters = res$iters, final = res$state$loglik,
       loglik = if (res$status == "maxit") res$previous else res$state$loglik)
}

# The start: engine_start()'s coefficients of the model with every column of
# the union design `x` free and no varying covariates (consistent for the
# components' coefficients when the sets hold), mapped to the free
# parameters by least squares on T (for a mask, the entries themselves; the
# varying slopes start at zero), and its precision.
constrained_start <- function(blk, x, map) {
  sblk <- data_block(x = x, z = blk$z, w = blk$w, pos = blk$pos, logy = blk$ly)
  th <- engine_start(sblk)
  p <- ncol(x)
  K <- map$K
  B <- matrix(0, map$pa, K)
  B[seq_len(p), ] <- th[seq_len(p * K)]
  full <- c(B, th[-seq_len(p * K)])
  out <- qr.coef(qr(map$T), full)
  out[is.na(out)] <- 0
  out
}

# Each named component's own columns of the union design `x` must have full
# rank over the rows where it is positive together with another component
# (the rows that inform its log-ratio); else an identifiability error naming
# the component and the columns at fault.
check_component_sets <- function(mask, x, y, base) {
  nm <- colnames(mask)
  multi <- rowSums(y > 0) > 1
  for (k in seq_along(nm)[-base]) {
    cols <- which(mask[, k])
    if (all(mask[, k]) || !length(cols)) next
    xr <- x[multi & y[, k] > 0, cols, drop = FALSE]
    q <- qr(xr)
    if (q$rank < length(cols)) {
      bad <- colnames(x)[cols][q$pivot[seq.int(q$rank + 1L, length(cols))]]
      stop_identifiability(sprintf(paste0("'specific': the set of component '%s' is not ",
                                          "identifiable: over the rows where it is positive ",
                                          "with another component its columns are rank ",
                                          "deficient (%s aliased); drop %s from its set"),
                                   nm[k], paste0("'", bad, "'", collapse = ", "),
                                   if (length(bad) > 1L) "them" else "it"), nm[k], bad)
    }
  }
  invisible(TRUE)
}

# The expected information at the start must be nonsingular (scaled to unit
# diagonal, its smallest eigenvalue above 1e-10): else the model is not
# identifiable, and the error names the parameters of the direction the data
# do not determine.
check_constrained_information <- function(info, map) {
  d <- diag(info)
  nmean <- map$nmean
  s <- 1 / sqrt(pmax(d, .Machine$double.xmin))
  e <- if (all(is.finite(info)) && all(d > 0)) eigen(info * outer(s, s), symmetric = TRUE)
  if (!is.null(e) && min(e$values) > 1e-10 * max(e$values)) return(invisible(TRUE))
  v <- if (is.null(e)) as.numeric(d <= 0) else abs(e$vectors[, ncol(e$vectors)])
  v <- v[seq_len(nmean)]
  who <- if (any(v > 0)) which(v >= 0.1 * max(v)) else seq_len(nmean)
  stop_identifiability(sprintf(paste0("the model is not identifiable: the data do not determine ",
                                      "%s (a term whose values, differences between components ",
                                      "or sets make it confounded with others); drop or merge ",
                                      "terms"),
                               describe_items(map$names[who], "the coefficient")),
                       unique(map$component[who]), unique(map$term[who]))
}

# A list of names for messages: "the coefficient 'a'", "the coefficients
# 'a', 'b'".
describe_items <- function(x, what) {
  q <- paste0("'", x, "'")
  if (length(x) == 1L) return(paste(what, q))
  paste0(what, "s ", paste(utils::head(q, 6L), collapse = ", "),
         if (length(x) > 6L) sprintf(" and %d more", length(x) - 6L) else "")
}

# The mean compositions of a constrained fit for the union design `x` and
# the varying covariates `W` (in the response's column order) of some rows:
# the multinomial logit of x B + the varying terms, renormalised over the
# components available in each row.
constrained_means <- function(object, x, W) {
  eta <- constrained_eta(object, x, W)
  mu <- mean_map(eta, fit_base(object))
  av <- available_components(W)
  if (!is.null(av)) mu <- renormalise(mu, av)
  dimnames(mu) <- list(rownames(x), component_names(object$y))
  mu
}

# The log-ratio predictors of a constrained fit (columns: the components
# other than the reference, as in `coefficients`) for the rows of `x`, `W`.
constrained_eta <- function(object, x, W) {
  cs <- object$constraint
  map <- cs$map
  B <- matrix(drop(map$T %*% fit_theta(object))[seq_len(map$pa * map$K)], map$pa, map$K)
  eta <- augmented_design(x, W, map$ord) %*% B
  dimnames(eta) <- list(rownames(x), colnames(object$coefficients))
  eta
}

# The free parameters of a constrained fit, in the order of coef(): the
# coefficients inside the components' sets, the varying slopes, and the
# precision (phi itself when common, as for every "zadr" fit).
constrained_theta <- function(object) {
  cs <- object$constraint
  c(as.vector(object$coefficients)[cs$map$beta_at], cs$coefficients,
    if (is.null(object$precision)) object$phi else object$precision$coefficients)
}

# fit_pass() of a constrained fit: the pass over its rows at the free
# parameters `theta`.
constrained_fit_pass <- function(object, parts, theta) {
  cs <- object$constraint
  ord <- cs$map$ord
  y <- object$y[, ord, drop = FALSE]
  blk <- data_block(y, augmented_design(object$x, cs$W, ord), object$precision$z, object$weights)
  constrained_pass(unname(theta), blk, cs$map, fit_link(object), parts)
}

# zadr()'s `specific` and `varying` before the model frame: checked, the
# sets that equal the main formula's mean part dropped (a call whose every
# set is the main one is today's fit), and the formula's mean part widened
# to the union of the sets (so that the frame holds their variables).
# Returns the formula parts `fp`, the sets that remain (`specific`) and the
# sets as given (`named`, whose component names are checked once the
# response is known) and the formula as given (`formula`).
own_covariates <- function(fp, specific, varying, type, data) {
  specific <- check_specific(specific)
  named <- specific
  if (is.null(specific) && is.null(varying)) return(list(fp = fp, specific = NULL, named = NULL))
  what <- paste(c(if (!is.null(specific)) "'specific'", if (!is.null(varying)) "'varying'"),
                collapse = " and ")
  if (!is.null(fp$re))
    stop_unsupported(sprintf(paste0("zadr(): %s cannot be combined with group effects in the ",
                                    "formula; fit the model without the group effects"), what))
  if (type != "ML")
    stop_unsupported(sprintf(paste0("zadr(): type = \"%s\" (bias-adjusted estimates) is not ",
                                    "available with %s; use type = \"ML\""), type, what))
  if (!is.null(varying) && (!inherits(varying, "formula") || length(varying) != 2L))
    stop_input("'varying' must be a one-sided formula of matrix columns of 'data', such as ~ price")
  main <- NULL
  if (!is.null(specific)) {
    main <- if (fp$two_part) stats::formula(fp$FF, lhs = 0L, rhs = 1L) else fp$formula[-2L]
    for (k in names(specific))
      check_variables(specific[[k]], data, sprintf("'specific' (component '%s')", k))
    if (all(vapply(specific, same_set, NA, main = main))) specific <- NULL
  }
  formula <- fp$formula
  if (!is.null(specific)) fp <- formula_parts(union_formula(formula, specific), type)
  list(fp = fp, specific = specific, named = named, main = main, formula = formula)
}

# The constraint of a structure less the mean columns `drop$mean` (their
# rows of the mask) and the varying covariates named in `drop$varying`; NULL
# when what remains is an ordinary model (every column free, no varying
# covariate).
constraint_without <- function(cs, drop) {
  if (length(drop$mean)) cs$mask <- cs$mask[-drop$mean, , drop = FALSE]
  if (length(drop$varying)) {
    cs$W <- cs$W[setdiff(names(cs$W), drop$varying)]
    cs$varying <- if (length(cs$W)) stats::reformulate(names(cs$W))
  }
  if (!length(cs$W)) cs$W <- NULL
  if (all(cs$mask) && is.null(cs$W)) return(NULL)
  cs$map <- NULL
  cs
}
