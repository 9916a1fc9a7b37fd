# Model quantities computed in R: the mean map, the renormalised means, the
# log-likelihood at given estimates and the expected Fisher information that
# vcov() inverts.
#
# Notation: eta (n x (D-1)) are the log-ratio predictors of components 2..D
# against component 1; mu (n x D) the means; pos (n x D, logical) marks the
# positive components of each row; m (n x D) the means renormalised over the
# positive components of the row and 0 elsewhere; alpha = phi * m.

# Multinomial logit with component 1 as reference, evaluated with the row
# maximum subtracted so that large predictors do not overflow.
mean_map <- function(eta) {
  if (length(eta) < 1e5 || anyNA(eta)) {
    eta <- cbind(0, eta, deparse.level = 0)
    top <- eta[cbind(seq_len(nrow(eta)), max.col(eta, ties.method = "first"))]
    e <- exp(eta - top)
    return(e / rowSums(e))
  }
  # For large inputs the same values a column at a time: no n x D
  # temporaries besides the result.
  n <- nrow(eta)
  K <- ncol(eta)
  top <- numeric(n)
  for (u in seq_len(K)) top <- pmax(top, eta[, u])
  out <- matrix(0, n, K + 1L)
  out[, 1L] <- exp(-top)
  for (u in seq_len(K)) out[, u + 1L] <- exp(eta[, u] - top)
  s <- rowSums(out)
  for (k in seq_len(K + 1L)) out[, k] <- out[, k] / s
  out
}

# mean_map(x %*% be); for large inputs with the predictors formed a column
# at a time.
linear_mean_map <- function(x, be) {
  if (nrow(x) * ncol(be) < 1e5 || anyNA(be)) return(mean_map(x %*% be))
  n <- nrow(x)
  K <- ncol(be)
  eta <- function(u) {
    v <- x %*% be[, u]
    dim(v) <- NULL
    v
  }
  top <- numeric(n)
  for (u in seq_len(K)) top <- pmax(top, eta(u))
  out <- matrix(0, n, K + 1L)
  out[, 1L] <- exp(-top)
  for (u in seq_len(K)) out[, u + 1L] <- exp(eta(u) - top)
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
# columns, for rows with covariates X (n x p), renormalised means m, weights w.
#
# With J = d m / d eta (rows: components of S, columns: eta_u belonging to
# component c = u + 1), J[k, c] = m_k (delta_kc - m_c), and w_k = psi'(alpha_k),
# the information of one row for alpha = phi * m(eta) is
#   (d alpha)' (diag(w) - psi'(phi) 1 1') (d alpha).
# Because the columns of J sum to zero the psi'(phi) part drops from the eta
# block. Writing q_k = w_k m_k^2 and Q = sum_k q_k:
#   info(eta_c, eta_d) = phi^2 (delta_cd q_c - m_d q_c - m_c q_d + m_c m_d Q)
#   info(eta_c, phi)   = phi (q_c - m_c Q)
#   info(phi, phi)     = Q - psi'(phi).
# The coefficient blocks follow by the chain rule: sum_j x_j x_j' info_j.
zad_information <- function(m, pos, phi, X, w = rep(1, nrow(m))) {
  D <- ncol(m)
  K <- D - 1L
  p <- ncol(X)
  q <- trigamma(phi * m) * m^2
  q[!pos] <- 0
  Q <- rowSums(q)
  info <- matrix(0, p * K + 1L, p * K + 1L)
  seg <- function(u) (u - 1L) * p + seq_len(p)
  for (u in seq_len(K)) {
    cu <- u + 1L
    for (v in u:K) {
      cv <- v + 1L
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
