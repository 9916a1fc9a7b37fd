# Jacobians of the predictions of a zadr() fit with respect to every
# parameter (in the order of all_coef()), for the delta method of the
# marginaleffects and emmeans glue.
#
# A prediction for row j depends on the parameters only through the row's
# linear predictors: eta_j = x_j' B (the mean, one column per non-reference
# component), zeta_j = w_j' delta_k (one column per row of the zero model's
# coefficient matrix) and omega_j (z_j' gamma with a precision model, the
# common phi otherwise). So
#   d pred_j / d B_au = (d pred_j / d eta_ju) x_ja,
# and likewise for the zero and precision parts: the Jacobian over the
# hundreds of coefficients of a wide fit is the derivatives with respect to
# the few linear-predictor columns (the "local" derivatives, an array
# n x outputs x columns) times the design matrices. Perturbing each
# coefficient and predicting again, the generic road, repeats the whole
# prediction once per coefficient; here each local derivative is computed
# once for all rows: analytically for the expected composition under the
# component zero model (its numerical integrals are the costly part of a
# prediction), by central differences of the row-wise prediction, every row
# at once, for the other types.

# The Jacobian factors of predict(object, newdata, type) at the fit's
# parameters: list(pred, blocks, npar), each block a list of `local`
# (n x m x c array), `design` (n x a) and `index` (a x c: the position in
# all_coef() of the coefficient of design column a and linear-predictor
# column c); `pred` is that prediction (computed when not given). NULL
# where this road does not apply (fits by zadr.fit(), group effects, missing
# covariates, types or parts it does not cover); the caller then takes the
# generic road. options(Pelvarin.prediction_jacobian = FALSE) sends every
# caller down the generic road (for the tests and benchmarks that compare
# the two).
prediction_factors <- function(object, newdata, type, pred = NULL) {
  if (isFALSE(getOption("Pelvarin.prediction_jacobian")) ||
      !identical(class(object), "zadr") || is.null(object$terms) || is.null(newdata) ||
      !type %in% c("response", "mean", "link", "precision", "pattern", "zero"))
    return(NULL)
  zero <- object$zero
  if (type %in% c("response", "pattern", "zero") && is.null(zero)) return(NULL)
  prec <- object$precision
  parts <- switch(type, response = c("mean", "zero"), pattern = , zero = "zero",
                  precision = if (is.null(prec)) "mean" else "precision", "mean")
  des <- tryCatch(new_designs(object, newdata, stats::na.pass, parts), error = function(e) NULL)
  if (is.null(des) || !is.null(attr(des$w, "error"))) return(NULL)
  mats <- des[!vapply(des, is.null, NA)]
  if (!length(mats) || any(vapply(mats, anyNA, NA))) return(NULL)
  n <- nrow(mats[[1L]])
  be <- object$coefficients
  p <- nrow(be)
  K <- ncol(be)
  # the local derivatives hold n x outputs x columns numbers: beyond
  # jacobian_entries (a few hundred MB) the generic road, which needs no
  # more memory than a prediction, is taken
  outputs <- max(ncol(object$fitted.values), if (!is.null(zero)) nrow(zero$patterns))
  if (!n || as.double(n) * outputs * (K + NROW(zero$coefficients) + 1) > jacobian_entries)
    return(NULL)
  nprec <- if (is.null(prec)) 1L else length(prec$coefficients)
  eta <- if ("mean" %in% parts) des$x %*% be
  zeta <- if ("zero" %in% parts) des$w %*% t(zero$coefficients)
  omega <- if (type == "precision") {
    if (is.null(prec)) rep(object$phi, n) else drop(des$z %*% prec$coefficients)
  }
  at <- function(eta = NULL, zeta = NULL, omega = NULL)
    local_prediction(object, type, eta, zeta, omega)
  if (is.null(pred)) pred <- stats::predict(object, newdata = newdata, type = type)
  blocks <- list()
  if (type == "response" && is_component_zero(zero)) {
    loc <- component_response_locals(object, eta, zeta)
    blocks$mean <- list(local = loc$eta, design = des$x, index = matrix(seq_len(p * K), p, K))
    if (ncol(zeta))
      blocks$zero <- list(local = loc$zeta, design = des$w,
                          index = matrix(p * K + nprec + seq_along(zero$coefficients),
                                         ncol(zero$coefficients), nrow(zero$coefficients)))
  } else {
    if (!is.null(eta))
      blocks$mean <- list(local = numeric_locals(function(L) at(L, zeta, omega), eta),
                          design = des$x, index = matrix(seq_len(p * K), p, K))
    if (!is.null(zeta) && ncol(zeta))
      blocks$zero <- list(local = numeric_locals(function(L) at(eta, L, omega), zeta),
                          design = des$w,
                          index = matrix(p * K + nprec + seq_along(zero$coefficients),
                                         ncol(zero$coefficients), nrow(zero$coefficients)))
    if (!is.null(omega)) {
      # d exp(omega) / d omega = exp(omega); the common phi enters as itself
      d <- if (is.null(prec)) rep(1, n) else exp(omega)
      blocks$precision <- list(local = array(d, c(n, 1L, 1L)),
                               design = if (is.null(prec)) matrix(1, n, 1L) else des$z,
                               index = matrix(p * K + seq_len(nprec), nprec, 1L))
    }
  }
  list(pred = pred, blocks = blocks, npar = p * K + nprec + length(zero$coefficients))
}

jacobian_entries <- 2^25

# The prediction of `type` from the linear predictors of the rows (the
# designs times the coefficients): what predict() computes after building
# the designs.
local_prediction <- function(object, type, eta, zeta, omega) {
  zero <- object$zero
  base <- fit_base(object)
  probs <- function() {
    if (!is_component_zero(zero)) return(softmax_rows(cbind(0, zeta, deparse.level = 0)))
    pi <- matrix(0, nrow(zeta), ncol(object$fitted.values))
    pi[, zero$components] <- stats::plogis(zeta)
    pi
  }
  switch(type,
         link = eta,
         mean = mean_map(eta, base),
         precision = if (is.null(object$precision)) omega else exp(omega),
         pattern = zero_pattern_probs(zero, probs()),
         zero = zero_component_chances(zero, probs()),
         response = zero_expected(zero, mean_map(eta, base), probs(),
                                  function(i) log_mean_map(eta[i, , drop = FALSE], base)))
}

# Derivatives of f(L) (n x m, or a vector of n) with respect to each column
# of L (n x c), row by row: an n x m x c array. Row j of f depends on row j
# of L alone, so one pair of evaluations, every row stepped at once, gives a
# whole column, by central differences with steps 1e-5 max(1, |L_jc|).
numeric_locals <- function(f, L) {
  n <- nrow(L)
  cols <- lapply(seq_len(ncol(L)), function(c) {
    h <- 1e-5 * pmax(1, abs(L[, c]))
    up <- dn <- L
    up[, c] <- L[, c] + h
    dn[, c] <- L[, c] - h
    as.vector((as.matrix(f(up)) - as.matrix(f(dn))) / (2 * h))
  })
  array(unlist(cols), c(n, length(cols[[1L]]) %/% n, ncol(L)))
}

# Column i of the Jacobian (the derivatives of the stacked predictions, by
# columns of the prediction matrix, with respect to parameter i).
jacobian_column <- function(factors, i) {
  for (b in factors$blocks) {
    at <- which(b$index == i)
    if (length(at)) {
      a <- (at - 1L) %% nrow(b$index) + 1L
      c <- (at - 1L) %/% nrow(b$index) + 1L
      return(as.vector(b$local[, , c]) * as.vector(b$design[, a]))
    }
  }
  numeric(length(factors$pred))
}

# The whole Jacobian: (n m) x npar.
jacobian_matrix <- function(factors) {
  n <- NROW(factors$pred)
  m <- length(factors$pred) %/% n
  J <- matrix(0, n * m, factors$npar)
  for (b in factors$blocks) {
    loc <- matrix(b$local, n * m)
    for (a in seq_len(nrow(b$index))) J[, b$index[a, ]] <- loc * b$design[, a]
  }
  J
}

# The derivatives of the expected composition under the component zero model
# with respect to the mean predictors eta (n x D x K) and the zero logits
# zeta (n x D x K0), from those with respect to the means mu and the zero
# chances pi (component_moment_derivs()) by the chain rule:
#   d/d eta_u  = mu_c (d/d mu_c - sum_l mu_l d/d mu_l),  c the component of u,
#   d/d zeta_k = pi_k (1 - pi_k) d/d pi_k.
# Rows where some mean is too small for the integrals (exact_where_small()
# computes those again) are differentiated numerically instead.
component_response_locals <- function(object, eta, zeta) {
  zero <- object$zero
  base <- fit_base(object)
  mu <- mean_map(eta, base)
  n <- nrow(mu)
  D <- ncol(mu)
  pi <- matrix(0, n, D)
  pi[, zero$components] <- stats::plogis(zeta)
  small <- mu < 1e-12 & pi < 1
  if (any(small) || !all(is.finite(mu))) {
    at <- function(eta, zeta) local_prediction(object, "response", eta, zeta, NULL)
    return(list(eta = numeric_locals(function(L) at(L, zeta), eta),
                zeta = numeric_locals(function(L) at(eta, L), zeta)))
  }
  comp <- reference_first(D, base)[-1L]
  comps <- zero$components
  s <- moment_nodes(mu)
  out <- list(eta = array(0, c(n, D, length(comp))), zeta = array(0, c(n, D, length(comps))))
  for (i in moment_blocks(n, D, length(s))) {
    m <- mu[i, , drop = FALSE]
    p <- pi[i, , drop = FALSE]
    dv <- component_moment_derivs_block(m, p, s)
    # sum_l mu_l d E_i / d mu_l for every row and output i
    # (m[, rep(., each = D)] lays m[j, k] out as the entries [j, , k])
    wsum <- rowSums(dv$mu * as.vector(m[, rep(seq_len(D), each = D)]), dims = 2L)
    out$eta[i, , ] <- (dv$mu[, , comp, drop = FALSE] - as.vector(wsum)) *
      as.vector(m[, rep(comp, each = D)])
    out$zeta[i, , ] <- dv$pi[, , comps, drop = FALSE] *
      as.vector((p * (1 - p))[, rep(comps, each = D)])
  }
  out
}

# The nodes (in log t) of the quadrature of component_moments() for the
# means mu: set by the smallest mean of all rows.
moment_nodes <- function(mu, h = 0.25) {
  rate <- max(min(mu[mu > 0]), 1e-12)
  seq(-34, log(45 / rate), by = h)
}

# Blocks of rows that keep the nodes x rows x D arrays of
# component_moment_derivs_block() near 2^22 entries.
moment_blocks <- function(n, D, nodes) {
  size <- max(1L, as.integer(2^22 %/% (nodes * D)))
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(a) a:min(n, a + size - 1L))
}

# The derivatives of component_moments(mu, pi)$mean, the expected
# composition E (n x D), with respect to the means mu and the zero chances
# pi, as arrays n x D x D (row, component of E, component differentiated):
# the derivatives of the same quadrature, on the same grid. With the terms of
# component_moments() at each node t of the grid (weight h t),
#   e_l = exp(-t mu_l),  a_l = pi_l + (1 - pi_l) e_l,  L = prod_l a_l,
#   f_l = e_l (L / a_l - P_-l) h t,  J1_l = sum f_l,  J2_l = sum t f_l,
#   E_l = (1 - pi_l) (mu_l J1_l + P_-l) / (1 - P),
# the derivatives are, for l != k (P_-lk the product of pi over the
# components other than l and k, G_l = e_l L / a_l h t, S0_l = sum e_l h t),
#   d J1_l / d pi_k = sum G_l (1 - e_k) / a_k - P_-lk S0_l,
#   d J1_l / d mu_k = -sum G_l t (1 - pi_k) e_k / a_k,
#   d E_l / d pi_k  = (1 - pi_l) (mu_l dJ1_l/dpi_k + P_-lk) / (1 - P) + E_l P_-k / (1 - P),
#   d E_l / d mu_k  = (1 - pi_l) mu_l dJ1_l/dmu_k / (1 - P),
# and on the diagonal (J1_k and P_-k do not involve pi_k or a_k)
#   d E_k / d pi_k  = -(mu_k J1_k + P_-k) / (1 - P) + E_k P_-k / (1 - P),
#   d E_k / d mu_k  = (1 - pi_k) (J1_k - mu_k J2_k) / (1 - P).
# The sums over the grid of G_l times the factors of component k are, for
# each row, a product of a (nodes x D) by a (nodes x D) matrix: for all rows
# at once, the block-diagonal sparse matrix of the G blocks times the stacked
# factors. Rows are taken in blocks (moment_blocks()). A component never
# zero (pi = 0) has no derivative with respect to pi.
component_moment_derivs <- function(mu, pi, h = 0.25) {
  n <- nrow(mu)
  D <- ncol(mu)
  s <- moment_nodes(mu, h)
  out <- list(mu = array(0, c(n, D, D)), pi = array(0, c(n, D, D)))
  for (i in moment_blocks(n, D, length(s))) {
    blk <- component_moment_derivs_block(mu[i, , drop = FALSE], pi[i, , drop = FALSE], s, h)
    out$mu[i, , ] <- blk$mu
    out$pi[i, , ] <- blk$pi
  }
  out
}

component_moment_derivs_block <- function(mu, pi, s, h = 0.25) {
  n <- nrow(mu)
  D <- ncol(mu)
  S <- length(s)
  never <- pi == 0
  inever <- which(never)
  lpi <- log(pi)
  ninf <- rowSums(never)
  lpi0 <- ifelse(never, 0, lpi)
  lfin <- rowSums(lpi0)
  lPk <- lfin - lpi0
  lPk[ninf - never > 0] <- -Inf
  Pk <- exp(lPk)
  lP <- ifelse(ninf > 0, -Inf, lfin)
  den <- -expm1(lP)
  q <- 1 - pi
  J1 <- J2 <- S0 <- matrix(0, n, D)
  # G, one n x D matrix per node, and the factors (1 - e_k) / a_k and
  # -t (1 - pi_k) e_k / a_k side by side, the rows of node si at
  # (si - 1) n + 1:n
  G <- vector("list", S)
  FAB <- matrix(0, S * n, 2L * D)
  for (si in seq_len(S)) {
    t <- exp(s[si])
    e <- exp(-t * mu)
    a <- pi + q * e
    la <- log(a)
    if (length(inever)) la[inever] <- -t * mu[inever]
    lL <- rowSums(la)
    ht <- h * t
    g <- e * exp(lL - la) * ht
    eh <- e * ht
    f <- g - eh * Pk
    J1 <- J1 + f
    J2 <- J2 + f * t
    S0 <- S0 + eh
    fa <- (1 - e) / a
    fb <- -t * q * e / a
    fa[never] <- 0
    fb[never] <- -t
    G[[si]] <- g
    FAB[(si - 1L) * n + seq_len(n), ] <- c(fa, fb)
  }
  # the block-diagonal matrix of the G blocks, rows (row j, node) with j
  # varying fastest, column (row j, component l) holding G_jl at the nodes,
  # in compressed-column form: S entries per column, at rows j + n (node - 1)
  # (made by new(): Matrix::sparseMatrix() would sort and check the entries,
  # which are in order already, at a hundred times the cost)
  Gm <- methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")),
                     i = rep(as.integer(outer(n * (seq_len(S) - 1L), seq_len(n) - 1L, "+")), D),
                     p = as.integer(S * (0:(n * D))),
                     x = as.vector(t(matrix(unlist(G), n * D, S))),
                     Dim = as.integer(c(S * n, n * D)))
  C <- as.matrix(Matrix::crossprod(Gm, FAB))
  # (below, an n x D matrix m[j, l] times an n x D x D array recycles over k;
  # rep_k() lays m[j, k] out over l)
  rep_k <- function(m) m[, rep(seq_len(D), each = D)]
  # P_-lk (row, l, k) on the log scale: every pi but l's and k's, zero when a
  # never-zero component other than l remains (k, differentiated, has zeros)
  lPlk <- rep_k(lpi0) - as.vector(lpi0 - lfin)
  lPlk[ninf - never > 0] <- -Inf
  Plk <- exp(lPlk)
  Em <- q * (mu * J1 + Pk) / den
  qd <- as.vector(q / den)
  dpi <- array(qd * (as.vector(mu) * (as.vector(C[, seq_len(D)]) - as.vector(S0) * Plk) + Plk) +
                 as.vector(Em) * rep_k(Pk / den), c(n, D, D))
  dmu <- array(qd * as.vector(mu) * as.vector(C[, D + seq_len(D)]), c(n, D, D))
  diag_idx <- cbind(rep(seq_len(n), D), rep(seq_len(D), each = n), rep(seq_len(D), each = n))
  dpi[diag_idx] <- as.vector(-(mu * J1 + Pk) / den + Em * Pk / den)
  dmu[diag_idx] <- as.vector(q * (J1 - mu * J2) / den)
  dpi[rep_k(never)] <- 0
  list(mu = dmu, pi = dpi)
}
