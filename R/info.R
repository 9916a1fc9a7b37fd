# Model quantities computed in R: the mean map, the renormalised means, the
# log-likelihood at given estimates and the expected Fisher information that
# vcov() inverts.
#
# Notation: eta (n x (D-1)) are the log-ratio predictors of the components
# other than the reference `base` against it, in the order of the columns;
# mu (n x D) the means; pos (n x D, logical) marks the positive components of
# each row; m (n x D) the means renormalised over the positive components of
# the row and 0 elsewhere; alpha = phi * m.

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

# The column order that puts the reference component first, as the native
# routines and the R engine take it: fits run on y[, reference_first(D, base)]
# and their means are mapped back with mean_map(, base). Columns keep the
# user's order otherwise, so coefficient column u belongs to component
# reference_first(D, base)[u + 1].
reference_first <- function(D, base = 1L) c(base, seq_len(D)[-base])

# The position of a fit's reference component (fits made before the
# reference could be chosen have none stored: the first column).
fit_base <- function(object) if (is.null(object$base)) 1L else object$base

# Multinomial logit with component `base` as reference, evaluated with the
# row maximum subtracted so that large predictors do not overflow. Column u
# of eta is the predictor of component reference_first(D, base)[u + 1]; the
# result has the components in their own order.
mean_map <- function(eta, base = 1L) {
  if (length(eta) < 1e5 || anyNA(eta)) {
    eta <- cbind(0, eta, deparse.level = 0)
    if (base != 1L) eta <- eta[, order(reference_first(ncol(eta), base)), drop = FALSE]
    top <- eta[cbind(seq_len(nrow(eta)), max.col(eta, ties.method = "first"))]
    e <- exp(eta - top)
    return(e / rowSums(e))
  }
  # For large inputs the same values a column at a time: no n x D
  # temporaries besides the result.
  n <- nrow(eta)
  K <- ncol(eta)
  others <- reference_first(K + 1L, base)[-1L]
  top <- numeric(n)
  for (u in seq_len(K)) top <- pmax(top, eta[, u])
  out <- matrix(0, n, K + 1L)
  out[, base] <- exp(-top)
  for (u in seq_len(K)) out[, others[u]] <- exp(eta[, u] - top)
  s <- rowSums(out)
  for (k in seq_len(K + 1L)) out[, k] <- out[, k] / s
  out
}

# mean_map(x %*% be, base); for large inputs with the predictors formed a
# column at a time.
linear_mean_map <- function(x, be, base = 1L) {
  if (nrow(x) * ncol(be) < 1e5 || anyNA(be)) return(mean_map(x %*% be, base))
  n <- nrow(x)
  K <- ncol(be)
  others <- reference_first(K + 1L, base)[-1L]
  eta <- function(u) {
    v <- x %*% be[, u]
    dim(v) <- NULL
    v
  }
  top <- numeric(n)
  for (u in seq_len(K)) top <- pmax(top, eta(u))
  out <- matrix(0, n, K + 1L)
  out[, base] <- exp(-top)
  for (u in seq_len(K)) out[, others[u]] <- exp(eta(u) - top)
  s <- rowSums(out)
  for (k in seq_len(K + 1L)) out[, k] <- out[, k] / s
  out
}

# Means renormalised over each row's positive components, 0 at its zeros.
renormalise <- function(mu, pos) {
  m <- mu * pos
  m / rowSums(m)
}

# Dirichlet log-likelihood of the positive parts, sum over rows of
#   w * lgamma(phi) - sum_S w * lgamma(alpha_k) + sum_S (alpha_k - 1) * L_k,
# where L holds log(y) (or, for weighted pattern groups, the group sums of
# log(y)) and w the row weights. Entries of L off `pos` are never used.
dirichlet_loglik <- function(m, pos, phi, L, w = rep(1, nrow(m))) {
  alpha <- (phi * m)[pos]
  wk <- matrix(w, nrow(m), ncol(m))[pos]
  sum(w) * lgamma(phi) - sum(wk * lgamma(alpha)) + sum((alpha - 1) * L[pos])
}

# Expected information of (vec(be), phi), be being p x (D-1) and stacked by
# columns, for rows with covariates X (n x p), renormalised means m, weights w
# and reference component `base`.
#
# With J = d m / d eta (rows: components of S, columns: eta_u belonging to
# component c = reference_first(D, base)[u + 1]), J[k, c] = m_k (delta_kc - m_c), and w_k = psi'(alpha_k),
# the information of one row for alpha = phi * m(eta) is
#   (d alpha)' (diag(w) - psi'(phi) 1 1') (d alpha).
# Because the columns of J sum to zero the psi'(phi) part drops from the eta
# block. Writing q_k = w_k m_k^2 and Q = sum_k q_k:
#   info(eta_c, eta_d) = phi^2 (delta_cd q_c - m_d q_c - m_c q_d + m_c m_d Q)
#   info(eta_c, phi)   = phi (q_c - m_c Q)
#   info(phi, phi)     = Q - psi'(phi).
# The coefficient blocks follow by the chain rule: sum_j x_j x_j' info_j.
zad_information <- function(m, pos, phi, X, w = rep(1, nrow(m)), base = 1L) {
  D <- ncol(m)
  K <- D - 1L
  others <- reference_first(D, base)[-1L]
  p <- ncol(X)
  q <- trigamma(phi * m) * m^2
  q[!pos] <- 0
  Q <- rowSums(q)
  info <- matrix(0, p * K + 1L, p * K + 1L)
  seg <- function(u) (u - 1L) * p + seq_len(p)
  for (u in seq_len(K)) {
    cu <- others[u]
    for (v in u:K) {
      cv <- others[v]
      iv <- -m[, cv] * q[, cu] - m[, cu] * q[, cv] + m[, cu] * m[, cv] * Q
      if (u == v) iv <- iv + q[, cu]
      blk <- crossprod(X, X * (w * phi^2 * iv))
      info[seg(u), seg(v)] <- blk
      if (u != v) info[seg(v), seg(u)] <- t(blk)
    }
    cross <- crossprod(X, w * phi * (q[, cu] - m[, cu] * Q))
    info[seg(u), p * K + 1L] <- cross
    info[p * K + 1L, seg(u)] <- cross
  }
  info[p * K + 1L, p * K + 1L] <- sum(w * (Q - trigamma(phi)))
  info
}

# Inverse of an information matrix with the parameter names attached. A
# singular information (a parameter the data do not determine) gives NaN
# entries and a warning instead of an error, so that print/summary still work.
invert_information <- function(info, names) {
  v <- tryCatch(chol2inv(chol(info)), error = function(e) NULL)
  if (is.null(v)) {
    v <- tryCatch(solve(info), error = function(e) NULL)
    if (is.null(v)) {
      warning("the expected information is singular: standard errors are not available",
              call. = FALSE)
      v <- matrix(NaN, nrow(info), ncol(info))
    }
  }
  dimnames(v) <- list(names, names)
  v
}
