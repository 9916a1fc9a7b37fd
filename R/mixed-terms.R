# Several group-effect terms (crossed or nested grouping factors).
#
# Term t has G_t levels and m_t = q_t K effects per level, Sigma_t = L_t L_t'.
# All effects are stacked, b = (b_1, ..., b_T), term after term, level after
# level within a term (effect (g - 1) m_t + i of term t), and u = Lam b with
# Lam = diag(I_{G_1} (x) L_1, ..., I_{G_T} (x) L_T). The rows' predictors are
# eta = X be + Z u, Z the sparse (n K) x N map (row (k - 1) n + j for row j
# and log-ratio k) that puts v_tj' on the effects of the row's level of
# every term. The joint log-density
#   h(b) = sum_j w_j l_j(eta_j(b)) - |b|^2 / 2
# no longer separates by group, and the Laplace log-likelihood is
# h(b^) - log det H / 2 with H = I + Lam' Z' O Z Lam, O the block-diagonal
# (by row) observed information about the predictors. H is sparse: effects
# of two levels are coupled only where rows share the two levels, so it is
# factored by Matrix's sparse Cholesky (a fill-reducing ordering, whose
# work grows with the number of levels for crossed and nested designs).
#
# The gradient needs the blocks of H^-1 at the pairs of effects some row
# touches (the rows' conditional covariances of their predictors, and the
# derivative of log det H in each L_t): with H = P' R R' P, the columns of
# R^-1 P give them as inner products, without the dense inverse
# (rows_inverse_blocks()).
#
# One term keeps the batched dense blocks of mixed.R; the functions here
# serve a structure with `terms` (mixed_setup_terms()).

# The structure of a model with the random designs `rds` (random_design()
# of each term, in order) and their `diags`: one term as mixed_setup()
# builds it; several with the map Z, the terms' own sizes (each also as a
# one-term structure for the group sums of mixed.R), the layout of the
# free entries of the block-diagonal L = diag(L_1, ..., L_T) (M x M,
# M = sum m_t), the number of entries of H's pattern (npat) and the size
# of its sparse factor (factor_fill()).
mixed_setup_terms <- function(y, x, z, w, rds, base, diags) {
  S <- mixed_setup(y, x, z, w, rds[[1L]]$g, rds[[1L]]$V, base, diags[1L])
  if (length(rds) == 1L) return(S)
  n <- S$blk$n
  K <- S$K
  terms <- lapply(seq_along(rds), function(t) {
    St <- mixed_setup_term(rds[[t]]$g, rds[[t]]$V, diags[t], K, S$wt)
    St$blk <- list(n = n)
    St
  })
  m <- vapply(terms, `[[`, 1L, "m")
  Nt <- vapply(terms, function(St) St$G * St$m, 1)
  loff <- c(0L, cumsum(m))[seq_along(m)]
  eoff <- c(0, cumsum(Nt))[seq_along(m)]
  for (t in seq_along(terms)) {
    terms[[t]]$loff <- loff[t]
    terms[[t]]$eoff <- eoff[t]
  }
  Lidx <- do.call(rbind, lapply(terms, function(St) St$Lidx + St$loff))
  # the map Z, and the pattern of the effects that share rows (all pairs of
  # the effects of the levels a row touches, whatever the design's values)
  zi <- zj <- zx <- NULL
  for (St in terms) {
    e <- expand.grid(j = seq_len(n), k = seq_len(K), a = seq_len(St$q))
    zi <- c(zi, (e$k - 1L) * n + e$j)
    zj <- c(zj, St$eoff + (St$gi[e$j] - 1L) * St$m + (e$k - 1L) * St$q + e$a)
    zx <- c(zx, St$V[cbind(e$j, e$a)])
  }
  N <- sum(Nt)
  Z <- Matrix::sparseMatrix(i = zi, j = zj, x = zx, dims = c(n * K, N))
  # (the rows' incidence of every effect of their levels, whatever the
  # design's values: its cross-product's pattern is H's)
  Zp <- Matrix::sparseMatrix(i = ((zi - 1L) %% n) + 1L, j = zj, x = 1, dims = c(n, N))
  Hp <- Matrix::crossprod(Zp)
  fill <- factor_fill(Hp)
  c(S[c("blk", "p", "r", "wt", "K", "common")], list(npat = Matrix::nnzero(Hp)), fill,
    list(terms = terms, Lidx = Lidx, Ldiag = Lidx[, 1L] == Lidx[, 2L], m = sum(m), N = N,
         Z = Z, diag = all(diags), n_terms = length(terms),
         eff_scale = unlist(lapply(terms, function(St)
           column_scale(St$V)[(seq_len(St$m) - 1L) %% St$q + 1L]))))
}

# The size of the sparse Cholesky factor of a matrix of H's pattern `Hp`
# (its fill-reducing ordering's, found once): its entries (`fill`) and the
# work of a factorisation (`flops`, the sum of its columns' squared counts).
factor_fill <- function(Hp) {
  Hp <- Hp + Matrix::Diagonal(nrow(Hp), max(1, max(Matrix::diag(Hp))) * nrow(Hp))
  ch <- Matrix::Cholesky(Matrix::forceSymmetric(methods::as(Hp, "CsparseMatrix")), perm = TRUE,
                         LDL = FALSE, super = FALSE)
  cc <- diff(methods::as(ch, "sparseMatrix")@p)
  list(fill = sum(as.double(cc)), flops = sum(as.double(cc)^2))
}

# Whether a structure has several terms.
several_terms <- function(S) !is.null(S$terms)

# The groups' modes at the start: all zero (G x m, or the N stacked effects
# of several terms).
zero_modes <- function(S) if (several_terms(S)) numeric(S$N) else matrix(0, S$G, S$m)

# Lam = diag(I_{G_t} (x) L_t) from the block-diagonal L of all terms.
big_lambda <- function(L, S) {
  Matrix::bdiag(lapply(S$terms, function(St) {
    i <- St$loff + seq_len(St$m)
    Matrix::kronecker(Matrix::Diagonal(St$G), Matrix::Matrix(L[i, i, drop = FALSE], sparse = TRUE))
  }))
}

# The rows' information about their predictors (n x K^2, weighted by w) as
# the block-diagonal (n K) x (n K) matrix O.
rows_block <- function(h, S) {
  n <- S$blk$n
  K <- S$K
  kl <- expand.grid(k = seq_len(K), l = seq_len(K))
  Matrix::sparseMatrix(i = rep((kl$k - 1L) * n, each = n) + seq_len(n),
                       j = rep((kl$l - 1L) * n, each = n) + seq_len(n),
                       x = as.vector(S$wt * h[, (kl$l - 1L) * K + kl$k]), dims = c(n * K, n * K))
}

# One pass at fixed parameters `fix` and stacked effects b, with ZL = Z Lam:
# the Dirichlet log-likelihood `ll`, and with `derivs` the score of the
# effects u (gu = Z' w s, an N-vector) and the pass itself.
terms_pass <- function(fix, b, ZL, S, derivs = TRUE) {
  blk <- S$blk
  blk$offset <- matrix(as.vector(ZL %*% b), blk$n, S$K)
  pp <- block_pass(fix, blk, "log", parts = if (derivs) c("rows", "eta") else "rows",
                   keep = derivs)
  out <- list(ll = sum(S$wt * pp$rows))
  if (!derivs) return(out)
  out$gu <- as.vector(Matrix::crossprod(S$Z, as.vector(S$wt * pp$s_eta)))
  out$pass <- pp
  out
}

# The sparse Cholesky factor of H = I + (Z Lam)' O (Z Lam) for the rows'
# information h (n x K^2); NULL where H is not numerically positive definite.
terms_factor <- function(h, ZL, S) {
  H <- Matrix::crossprod(ZL, rows_block(h, S) %*% ZL) + Matrix::Diagonal(S$N)
  H <- Matrix::forceSymmetric(methods::as(H, "CsparseMatrix"), "U")
  tryCatch(Matrix::Cholesky(H, perm = TRUE, LDL = FALSE, super = FALSE),
           error = function(e) NULL, warning = function(w) NULL)
}

# log det H from its factor.
factor_logdet <- function(ch) {
  2 * sum(log(Matrix::diag(methods::as(ch, "sparseMatrix"))))
}

# The joint modes b^ of h(b) for several terms, by Newton's method with the
# observed information (the expected one where the observed H is not
# positive definite), the step halved until h does not decrease, as
# mixed_modes() does group by group; returns what mixed_modes() does, with
# `R` the sparse factor of H and the maps ZL and Lam at L.
terms_modes <- function(fix, L, S, b, tol, maxit, charge) {
  Lam <- big_lambda(L, S)
  ZL <- S$Z %*% Lam
  pass <- function(b, derivs = TRUE) {
    charge()
    terms_pass(fix, b, ZL, S, derivs)
  }
  h_of <- function(P, b) P$ll - sum(b^2) / 2
  P <- pass(b)
  done <- FALSE
  ch <- NULL
  for (it in seq_len(maxit)) {
    grad <- as.vector(Matrix::crossprod(Lam, P$gu)) - b
    ch <- terms_factor(P$pass$h_eta, ZL, S)
    observed <- !is.null(ch)
    if (!observed) ch <- terms_factor(P$pass$i_eta, ZL, S)
    if (is.null(ch)) return(NULL)
    step <- as.vector(Matrix::solve(ch, grad, system = "A"))
    if (!all(is.finite(step))) return(NULL)
    if (observed && max(abs(step)) < tol) {
      done <- TRUE
      break
    }
    h0 <- h_of(P, b)
    frac <- 1
    # (the full step with the derivatives there, kept where it is taken, as
    # near the modes; shorter steps with the log-likelihood alone)
    repeat {
      cand <- b + frac * step
      Pt <- pass(cand, frac == 1)
      h1 <- h_of(Pt, cand)
      if (is.finite(h1) && h1 >= h0 - 1e-12 * (1 + abs(h0))) break
      frac <- frac / 2
      if (frac < 1e-10) break
    }
    if (frac < 1e-10) break
    b <- cand
    P <- if (frac == 1) Pt else pass(b)
  }
  if (!done) ch <- terms_factor(P$pass$h_eta, ZL, S)
  if (is.null(ch)) return(NULL)
  list(b = b, loglik = h_of(P, b) - factor_logdet(ch) / 2, R = ch, iters = it,
       ll_rows = P$ll, P = P, done = done, ZL = ZL, Lam = Lam)
}

# The factor of H^-1 = W' W, W = R^-1 P (sparse N x N) for H = P' R R' P.
inverse_root <- function(res, S) {
  ch <- res$R
  W <- Matrix::solve(ch, Matrix::solve(ch, Matrix::Diagonal(S$N), system = "P"), system = "L")
  methods::as(W, "CsparseMatrix")
}

# The blocks of H^-1 that the rows touch: for each term t, the rows'
# M_j = (Z Lam H^-1)_(j, level of t) (n x K x m_t), the entries at the
# row's own level of the solve X = H^-1 (Z Lam)' by the sparse factor (in
# chunks of rows, so that the solve's columns stay few), and from them the
# rows' conditional covariances of their predictors
#   C_j = Z_j Lam H^-1 Lam' Z_j' = sum_t M_j (Z Lam)_(j, level of t)'
# (n x K^2, entry (k, l) in column (l - 1) K + k; row j's entries of Z Lam
# for term t are v_tj' L_t).
rows_inverse_blocks <- function(res, L, S) {
  n <- S$blk$n
  K <- S$K
  ZLt <- Matrix::t(res$ZL)
  M <- lapply(S$terms, function(St) array(0, c(n, K, St$m)))
  size <- max(1L, floor(4e6 / (S$N * K)))
  for (rows in split(seq_len(n), ceiling(seq_len(n) / size))) {
    nr <- length(rows)
    cols <- rep((seq_len(K) - 1L) * n, each = nr) + rows
    X <- entries_of(Matrix::solve(res$R, ZLt[, cols, drop = FALSE], system = "A"))
    for (t in seq_along(S$terms)) {
      St <- S$terms[[t]]
      for (i in seq_len(St$m))
        M[[t]][rows, , i] <- X(rep(St$eoff + (St$gi[rows] - 1L) * St$m + i, K), seq_len(nr * K))
    }
  }
  C <- matrix(0, n, K * K)
  for (t in seq_along(S$terms)) {
    St <- S$terms[[t]]
    Lt <- L[St$loff + seq_len(St$m), St$loff + seq_len(St$m), drop = FALSE]
    for (i in seq_len(St$m)) for (l in seq_len(K)) {
      zl <- drop(St$V %*% Lt[(l - 1L) * St$q + seq_len(St$q), i])
      for (k in seq_len(K)) C[, (l - 1L) * K + k] <- C[, (l - 1L) * K + k] + M[[t]][, k, i] * zl
    }
  }
  list(C = C, M = M)
}

# The entries of a sparse matrix X (a "dgCMatrix") as a function of their
# positions (i, j): by matching them among its stored ones (0 where none is
# stored), or densely where most entries are stored (crossed designs, whose
# H^-1 is dense).
entries_of <- function(X) {
  X <- methods::as(X, "CsparseMatrix")
  nr <- nrow(X)
  if (length(X@x) > 0.25 * as.double(nr) * ncol(X)) {
    Xd <- as.matrix(X)
    return(function(i, j) Xd[cbind(i, j)])
  }
  stored <- X@i + as.double(nr) * rep(seq_len(ncol(X)) - 1L, diff(X@p))
  function(i, j) {
    v <- X@x[match((i - 1) + as.double(nr) * (j - 1), stored)]
    v[is.na(v)] <- 0
    v
  }
}

# The stacked effects of term t (a vector over all N) as its G_t x m_t
# matrix, a level per row.
term_matrix <- function(v, St) matrix(v[St$eoff + seq_len(St$G * St$m)], St$G, St$m, byrow = TRUE)

# The gradient of the Laplace log-likelihood for several terms, as
# laplace_gradient() gives it for one: the rows' terms through C_j (the
# cross-term blocks of H^-1 included), the modes' shift c = H^-1 of the
# half log-determinant's slope, and in each L_t the sum over its levels of
# the products of the level's effects, and minus the diagonal blocks of
# A Lam H^-1 (A = Z' O Z), the derivative of log det H / 2.
terms_gradient <- function(fix, L, S, res) {
  n <- S$blk$n
  K <- S$K
  P <- res$P
  pp <- P$pass
  Lam <- res$Lam
  ib <- rows_inverse_blocks(res, L, S)
  rt <- row_third(pp$m, pp$phi, S$blk, ib$C, pp$s_eta, pp$q)
  wt <- S$wt
  TD3 <- as.vector(Matrix::crossprod(S$Z, as.vector(wt * rt$d3)))
  cg <- as.vector(Matrix::solve(res$R, 0.5 * as.vector(Matrix::crossprod(Lam, TD3)),
                                system = "A"))
  dj <- matrix(as.vector(res$ZL %*% cg), n, K)
  Od <- row_products(pp$h_eta, dj)
  r_eta <- wt * (pp$s_eta + 0.5 * rt$d3 - Od)
  r_z <- wt * (rt$sz + 0.5 * rt$d3z + rowSums(dj * rt$dsz))
  ZOd <- as.vector(Matrix::crossprod(S$Z, as.vector(wt * Od)))
  gL <- matrix(0, S$m, S$m)
  for (t in seq_along(S$terms)) {
    St <- S$terms[[t]]
    gu <- term_matrix(P$gu, St)
    i <- St$loff + seq_len(St$m)
    # (the diagonal blocks of A Lam H^-1 summed over the term's levels:
    # sum_j w_j T_jt' O_j M_j)
    ALH <- matrix(0, St$m, St$m)
    for (c in seq_len(St$m)) {
      OM <- wt * row_products(pp$h_eta, matrix(ib$M[[t]][, , c], n, K))
      for (k in seq_len(K)) for (a in seq_len(St$q))
        ALH[(k - 1L) * St$q + a, c] <- sum(St$V[, a] * OM[, k])
    }
    gL[i, i] <- crossprod(gu + term_matrix(0.5 * TD3 - ZOd, St), term_matrix(res$b, St)) +
      crossprod(gu, term_matrix(cg, St)) - ALH
  }
  c(crossprod(S$blk$x, r_eta), crossprod(S$blk$z, r_z), gL[S$Lidx])
}

# The modes at `par` to first order from those at `par0` (res), as
# predict_modes() for one term: H^-1 of the change of the gradient of h in
# b at fixed b; NULL where an effect would move by more than one standard
# deviation.
terms_predict_modes <- function(par, par0, res, S) {
  sh <- parameter_shift(par, par0, res, S, function(dL, b)
    matrix(as.vector(S$Z %*% (big_lambda(dL, S) %*% b)), S$blk$n, S$K))
  dg <- as.vector(Matrix::crossprod(big_lambda(sh$dL, S), res$P$gu)) +
    as.vector(Matrix::crossprod(res$Lam, Matrix::crossprod(S$Z, as.vector(S$wt * sh$ds))))
  db <- as.vector(Matrix::solve(res$R, dg, system = "A"))
  if (!all(is.finite(db)) || max(abs(db)) > 1) return(NULL)
  res$b + db
}

# The slope in Sigma at zero variances (boundary_slope()) for several terms:
# Sigma is block-diagonal, so each term's block is that term's slope.
terms_boundary_slope <- function(fix, S) {
  blk <- S$blk
  blk$offset <- matrix(0, blk$n, S$K)
  pp <- block_pass(fix, blk, "log", parts = c("rows", "eta"), keep = TRUE)
  M <- matrix(0, S$m, S$m)
  for (St in S$terms) {
    i <- St$loff + seq_len(St$m)
    M[i, i] <- term_slope(group_effect_sums(S$wt * pp$s_eta, St),
                          group_information(pp$h_eta, St), St)
  }
  M
}

# The terms' modes u = L_t b (G_t x m_t each) and the conditional
# covariances of each level's effects, L_t H^-1_(level) L_t' (m_t x m_t x
# G_t), from the modes' pass `res`.
terms_modes_parts <- function(res, L, S) {
  W <- inverse_root(res, S)
  lapply(seq_along(S$terms), function(t) {
    St <- S$terms[[t]]
    i <- St$loff + seq_len(St$m)
    Lt <- L[i, i, drop = FALSE]
    cv <- array(0, c(St$m, St$m, St$G))
    for (g in seq_len(St$G)) {
      e <- St$eoff + (g - 1L) * St$m + seq_len(St$m)
      cv[, , g] <- Lt %*% as.matrix(Matrix::crossprod(W[, e, drop = FALSE])) %*% t(Lt)
    }
    list(U = term_matrix(res$b, St) %*% t(Lt), condvar = cv, L = Lt)
  })
}

# The n x K offset of the predictors at the modes `res` (mixed_modes()) for
# the factor L.
modes_offset <- function(res, L, S) {
  if (several_terms(S)) return(matrix(as.vector(res$ZL %*% res$b), S$blk$n, S$K))
  re_offset(res$b %*% t(L), S)
}

# The structure of a fitted mixed model (`object`, a "zadr_mixed" fit): its
# fit without group effects and its terms' groups and designs.
mixed_setup_fit <- function(object) {
  fit0 <- object$fixed
  parts <- object$random$parts
  mixed_setup_terms(fit0$y, fit0$x, fit0$precision$z, fit0$weights,
                    lapply(parts, function(p) list(g = p$group, V = p$V)), fit_base(fit0),
                    vapply(parts, function(p) isTRUE(p$diag), NA))
}

# The blocks of the REML criterion's joint Hessian (reml_blocks()) for
# several terms: the Schur complement S = H_be - B H^-1 B' of the effects'
# sparse H in the joint negative Hessian of (be, b), and Y = H^-1 B' (N x
# nb), by the factor of H; B' = (Z Lam)' O (I_K (x) X).
terms_reml_blocks <- function(res, S) {
  Xb <- Matrix::kronecker(Matrix::Diagonal(S$K), Matrix::Matrix(S$blk$x, sparse = TRUE))
  OX <- rows_block(res$P$pass$h_eta, S) %*% Xb
  Hbe <- as.matrix(Matrix::crossprod(Xb, OX))
  Bt <- as.matrix(Matrix::crossprod(res$ZL, OX))
  Y <- as.matrix(Matrix::solve(res$R, Bt, system = "A"))
  Sc <- Hbe - crossprod(Bt, Y)
  list(S = (Sc + t(Sc)) / 2, Y = Y)
}
