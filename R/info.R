# Model quantities computed in R: the mean map, the renormalised means, the
# Dirichlet terms of the log-likelihood and its derivatives, and the expected
# Fisher information; the R engine (engine.R) combines them in its pass.
#
# Notation: eta (n x (D-1)) are the log-ratio predictors of the components
# other than the reference against it; mu (n x D) the means; pos (n x D,
# logical) marks the positive components of each row; m (n x D) the means
# renormalised over the positive components of the row and 0 elsewhere; phi
# the precision (one number, or one per row); alpha = phi * m.
#
# The mean maps take the reference `base` anywhere; the likelihood terms and
# the information below take the columns with the reference first (as the
# native routines do): callers permute them with reference_first().

# The column order that puts the reference component first, as the native
# routines and the R engine take it: fits run on y[, reference_first(D, base)]
# and their means are mapped back with mean_map(, base). Columns keep the
# user's order otherwise, so coefficient column u belongs to component
# reference_first(D, base)[u + 1].
reference_first <- function(D, base = 1L) c(base, seq_len(D)[-base])

# The position of a fit's reference component (the first column when the
# object stores none).
fit_base <- function(object) if (is.null(object$base)) 1L else object$base

# Multinomial logit with component `base` as reference, evaluated with the
# row maximum subtracted so that large predictors do not overflow. Column u
# of eta is the predictor of component reference_first(D, base)[u + 1]; the
# result has the components in their own order. Large inputs go through
# mean_map_rows() a block of rows at a time.
mean_map <- function(eta, base = 1L) {
  if (as.double(nrow(eta)) * (ncol(eta) + 1) <= map_block_entries || anyNA(eta))
    return(mean_map_block(eta, base))
  mean_map_rows(nrow(eta), ncol(eta) + 1L, function(i) eta[i, , drop = FALSE], base)
}

# mean_map(x %*% be, base), the predictors formed a block of rows at a time
# for large inputs.
linear_mean_map <- function(x, be, base = 1L) {
  if (as.double(nrow(x)) * (ncol(be) + 1) <= map_block_entries || anyNA(be))
    return(mean_map_block(x %*% be, base))
  mean_map_rows(nrow(x), ncol(be) + 1L, function(i) x[i, , drop = FALSE] %*% be, base)
}

# The mean map of one block of predictors (rows: observations). Predictors
# within +-300 can neither overflow exp() nor make a row's sum underflow, and
# there the row maximum need not be subtracted (the result is the same up to
# rounding).
mean_map_block <- function(eta, base = 1L) {
  if (!nrow(eta)) return(matrix(0, 0L, ncol(eta) + 1L))
  eta <- cbind(0, eta, deparse.level = 0)
  if (base != 1L) eta <- eta[, order(reference_first(ncol(eta), base)), drop = FALSE]
  r <- range(eta)
  if (isTRUE(r[1L] > -300 && r[2L] < 300)) {
    e <- exp(eta)
    return(e / rowSums(e))
  }
  softmax_rows(eta)
}

# The softmax of each row of `eta`, exp(eta_jk) / sum_l exp(eta_jl), with the
# row maximum subtracted first so that large predictors do not overflow and
# every row's sum is at least 1. The mean map and the pattern probabilities
# of the zero model are both such multinomial logits.
softmax_rows <- function(eta) {
  top <- eta[cbind(seq_len(nrow(eta)), max.col(eta, ties.method = "first"))]
  e <- exp(eta - top)
  e / rowSums(e)
}

# The logarithm of mean_map(eta, base), computed without forming the means
# (so finite wherever eta is): eta less the log of the row's sum of exp(eta),
# with the row maximum taken out first.
log_mean_map <- function(eta, base = 1L) {
  if (!nrow(eta)) return(matrix(0, 0L, ncol(eta) + 1L))
  eta <- cbind(0, eta, deparse.level = 0)
  if (base != 1L) eta <- eta[, order(reference_first(ncol(eta), base)), drop = FALSE]
  top <- eta[cbind(seq_len(nrow(eta)), max.col(eta, ties.method = "first"))]
  eta <- eta - top
  eta - log(rowSums(exp(eta)))
}

# The n x D means filled a block of rows at a time, `eta(i)` giving the
# predictors of rows i. Each block's temporaries are a few block-sized
# vectors, released before the next block (R would otherwise let the
# garbage of all blocks pile up to several times the size of the result
# before collecting it), so the peak stays near the result itself.
map_block_entries <- 2^18
mean_map_rows <- function(n, D, eta, base = 1L) {
  size <- max(1L, as.integer(map_block_entries %/% D))
  out <- matrix(0, n, D)
  for (start in seq.int(1L, n, by = size)) {
    i <- start:min(n, start + size - 1L)
    out[i, ] <- mean_map_block(eta(i), base)
    invisible(gc(verbose = FALSE, full = FALSE))
  }
  out
}

# Means renormalised over each row's positive components, 0 at its zeros.
renormalise <- function(mu, pos) {
  m <- mu * pos
  m / rowSums(m)
}

# Dirichlet log-likelihood of the positive parts, sum over rows of
#   w_j * (lgamma(phi_j) - sum_S lgamma(alpha_jk) + sum_S (alpha_jk - 1) log y_jk),
# from the row terms of dirichlet_terms(). `phi` is one number or the n-vector
# of row precisions; `logy` holds log(y) (entries off `pos` are never used);
# `w` the case weights (NULL: unit weights).
dirichlet_loglik <- function(m, pos, phi, logy, w = NULL) {
  rows <- dirichlet_terms(m, phi, data_block(pos = pos, logy = logy), "rows")$rows
  if (is.null(w)) sum(rows) else sum(w * rows)
}

# The Dirichlet part of one pass over a block of rows (data_block()), for
# renormalised means `m` (n x D, 0 off the positive entries) and precisions
# `phi` (one number or an n-vector). With alpha = phi * m, r_k = log y_k -
# psi(alpha_k) and rbar = sum_S m_k r_k, `parts` selects among
#   "rows"  the row log-likelihood terms
#           lgamma(phi) - sum_S lgamma(alpha_k) + sum_S (alpha_k - 1) log y_k;
#   "score" s_eta, n x D: d rows / d eta_c = phi m_c (r_c - rbar), the
#           derivative along the log-ratio predictor of component c (column 1,
#           the reference, is kept for the indexing and is not a parameter),
#           and s_phi = d rows / d phi = psi(phi) + rbar;
#   "info"  q, with q_k = psi'(alpha_k) m_k^2 (0 off S), and tphi = psi'(phi),
#           what the expected information needs (information_blocks()).
# lgamma, digamma and trigamma are evaluated at the positive entries only.
dirichlet_terms <- function(m, phi, blk, parts = c("rows", "score", "info")) {
  alpha <- phi * m
  ipos <- blk$ipos
  if (!is.null(ipos)) apos <- alpha[ipos]
  at_pos <- function(f) {
    if (is.null(ipos)) return(f(alpha))
    out <- matrix(0, nrow(alpha), ncol(alpha))
    out[ipos] <- f(apos)
    out
  }
  out <- list()
  if ("rows" %in% parts)
    # (sum_S (alpha_k - 1) log y_k as sum_S alpha_k log y_k less the row's
    # fixed sum of logs)
    out$rows <- lgamma(phi) + rowSums(alpha * blk$ly - at_pos(lgamma)) - blk$sly
  if ("score" %in% parts) {
    r <- blk$ly - at_pos(digamma)
    rbar <- rowSums(m * r)
    out$s_eta <- alpha * (r - rbar)
    out$s_phi <- digamma(phi) + rbar
  }
  if ("info" %in% parts) {
    out$q <- at_pos(trigamma) * m^2
    out$tphi <- trigamma(phi)
  }
  out
}

# Expected information of (vec(be), gamma), be being p x (D-1) and stacked by
# columns and gamma the precision parameters, for rows with mean covariates
# X (n x p), precision design Z (n x r), renormalised means m, precisions phi,
# dphi = d phi / d (Z gamma) (phi for the log link, 1 for a constant phi on
# its natural scale with Z a column of ones) and weights w (NULL: unit).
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
# The coefficient blocks follow by the chain rule: sum_j w_j x_j x_j' info_j,
# sum_j w_j dphi_j x_j z_j' info_j(eta, phi), sum_j w_j dphi_j^2 z_j z_j' info_j(phi, phi).
#
# With `observed` = list(s_eta, s_phi, d2phi) (the row scores of
# dirichlet_terms() and d2phi = d^2 phi / d (Z gamma)^2: phi for the log link,
# 0 for phi itself) it gives the observed information, minus the Hessian of
# the log-likelihood, instead. Writing s_c = phi m_c (r_c - rbar) for the
# row score along eta_c, the terms that depend on the data add
#   obs(eta_c, eta_d) = info(eta_c, eta_d) - (delta_cd s_c - m_d s_c - m_c s_d)
#   obs(eta_c, phi)   = info(eta_c, phi) - s_c / phi
#   obs(phi, phi)     = info(phi, phi)   (no data term on the scale of phi)
# and the chain rule adds - d2phi s_phi z_j z_j' to the precision block. Its
# expectation under the model is the expected information; where the data
# stray from the model (real data) the two differ, most in the cross terms.
information_blocks <- function(m, q, phi, tphi, X, Z, dphi, w = NULL, observed = NULL) {
  D <- ncol(m)
  K <- D - 1L
  p <- ncol(X)
  r <- ncol(Z)
  if (is.null(w)) w <- 1
  Q <- rowSums(q)
  npar <- p * K + r
  info <- matrix(0, npar, npar)
  prec <- p * K + seq_len(r)
  mo <- m[, -1L, drop = FALSE]
  qo <- q[, -1L, drop = FALSE]
  obs <- !is.null(observed)
  if (obs) so <- observed$s_eta[, -1L, drop = FALSE]
  wphi2 <- w * phi^2
  # the mean block: for the columns a, b of X (h = x_a x_b), the K x K matrix
  #   sum_j w_j phi_j^2 h_j (diag(q_j) + Q_j m_j m_j' - m_j q_j' - q_j m_j'),
  # less, for the observed information, sum_j w_j h_j (diag(s_j) - s_j m_j' -
  # m_j s_j'), by BLAS cross-products of n x K matrices (the components'
  # pairs are not visited one by one)
  info[seq_len(p * K), seq_len(p * K)] <- mean_block_information(X, function(h) {
    c <- wphi2 * h
    C <- crossprod(mo * c, qo)
    G <- crossprod(mo, mo * (c * Q)) - C - t(C)
    diag(G) <- diag(G) + colSums(qo * c)
    if (obs) {
      co <- w * h
      A <- crossprod(so * co, mo)
      G <- G + A + t(A)
      diag(G) <- diag(G) - colSums(so * co)
    }
    G
  })
  # the cross block: sum_j w_j phi_j dphi_j x_ja z_j' (q_ju - m_ju Q_j)
  cw <- (w * phi * dphi) * (qo - mo * Q)
  if (obs) cw <- cw - (w * dphi / phi) * so
  cross <- array(0, c(p, K, r))
  for (a in seq_len(p)) cross[a, , ] <- crossprod(cw * X[, a], Z)
  cross <- matrix(cross, p * K, r)
  info[seq_len(p * K), prec] <- cross
  info[prec, seq_len(p * K)] <- t(cross)
  pw <- w * dphi^2 * (Q - tphi)
  if (obs) pw <- pw - w * observed$d2phi * observed$s_phi
  info[prec, prec] <- crossprod(Z, Z * pw)
  info
}

# The p K x p K mean block of an information from `G(h)`, which returns the
# K x K matrix of the rows' weights summed with row factors h (n-vector):
# the block of the columns a, b of X is G(x_a x_b). The parameters are
# stacked by component (p coefficients each), so the entry (u, a; v, b) sits
# at ((u - 1) p + a, (v - 1) p + b).
mean_block_information <- function(X, G) {
  p <- ncol(X)
  out <- NULL
  for (a in seq_len(p)) for (b in a:p) {
    blk <- G(X[, a] * X[, b])
    if (is.null(out)) out <- array(0, c(p, nrow(blk), p, nrow(blk)))
    out[a, , b, ] <- blk
    if (a != b) out[b, , a, ] <- t(blk)
  }
  K <- dim(out)[2L]
  matrix(out, p * K, p * K)
}

# Expected information of (vec(be), phi) for a common precision phi on its
# natural scale (see information_blocks()).
zad_information <- function(m, pos, phi, X, w = NULL) {
  tt <- dirichlet_terms(m, phi, data_block(pos = pos), "info")
  information_blocks(m, tt$q, phi, tt$tphi, X, matrix(1, nrow(m), 1L), 1, w)
}

# The precision of every row of a "zadr" fit: exp(z_j' gamma) with a precision
# submodel, the common phi otherwise.
row_precision <- function(object) rep_len(object$phi, nrow(object$y))

# Inverse of an information matrix with the parameter names attached. A
# singular information (a parameter the data do not determine) gives NaN
# entries and a warning instead of an error, so that print/summary still work.
invert_information <- function(info, names) {
  v <- spd_inverse(info)
  if (is.null(v)) {
    warning("the expected information is singular: standard errors are not available",
            call. = FALSE)
    v <- matrix(NaN, nrow(info), ncol(info))
  }
  dimnames(v) <- list(names, names)
  v
}
