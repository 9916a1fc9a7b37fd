# Group effects in the mean: the zero-adjusted Dirichlet mixed model.
#
# Rows j fall in groups g(j). The log-ratio predictors of the components
# other than the reference gain Gaussian group effects,
#   eta_jk = x_j' be_k + v_j' U_{g(j)}[, k],   vec(U_g) ~ N(0, Sigma),
# v_j the row's random-effects design (q columns: an intercept, slopes), U_g
# the q x K matrix of the group's effects (K = D - 1), vec(U_g) stacked by
# log-ratio, so that effect i = (k - 1) q + a belongs to column a of the
# design and log-ratio k. With Sigma = L L' (L lower triangular) and
# u_g = L b_g, b_g ~ N(0, I), the likelihood of a group is
#   int prod_{j in g} f_j(eta_j(b)) phi(b) db
# and its Laplace approximation at the mode b^_g of
#   h_g(b) = sum_{j in g} w_j l_j(eta_j(b)) - |b|^2 / 2
# is h_g(b^_g) - log det(H_g) / 2, with H_g = I + L' A_g L the negative
# Hessian of h_g and A_g = sum_j w_j (v_j v_j' (x) O_j), O_j the observed
# information of row j about its predictors (eta_information()). Zero
# variances are columns of L equal to zero: the formula stays well defined,
# so a fit on the boundary is a singular fit, not a failure.
#
# The zero-pattern model does not involve the effects, so the likelihood is
# still the zero part plus the Dirichlet part, and the zero part is taken
# from the fixed-effects fit as it is.
#
# Every group's effects have the same dimension m = q K, so the modes of
# all groups are found together: each Newton step forms the G blocks H_g as
# one G x m x m array and solves them by a Cholesky factorisation vectorised
# over the groups (batch_chol()).

# ---- formula: the bar terms --------------------------------------------------

# The group-effect terms of the mean part of a formula: `(lhs | group)`, or
# `diag(lhs | group)` for a diagonal Sigma (`us(lhs | group)`, unstructured,
# is the default spelled out), as many as there are grouping factors. A
# nested grouping `a / b` stands for the terms of `a` and of `b:a` (the
# levels of b within a), `a / b / c` for those of a, b:a and c:b:a, each
# with the term's lhs and covariance, as in lme4. NULL when there are none;
# otherwise a list with `fixed` (the formula without them), `bars` (one per
# term, in formula order: `lhs` the formula of its design v, `group` the
# grouping expression, `diag`, and `name`, the grouping factor's name, made
# unique where two terms share one), `frame` (a one-sided formula of their
# variables, to join the model frame) and `formula`.
random_terms <- function(formula) {
  rhs <- formula[[3L]]
  prec <- NULL
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
    prec <- rhs[[3L]]
    rhs <- rhs[[2L]]
  }
  found <- list()
  strip <- function(e) {
    b <- bar_of(e)
    if (!is.null(b)) {
      found[[length(found) + 1L]] <<- b
      return(NULL)
    }
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      l <- strip(e[[2L]])
      r <- strip(e[[3L]])
      if (is.null(l)) return(r)
      if (is.null(r)) return(l)
      return(call("+", l, r))
    }
    e
  }
  rest <- strip(rhs)
  if (!length(found)) {
    if (!is.null(prec) && any(vapply(all_calls(prec), function(e) !is.null(bar_of(e)), NA)))
      stop_input("group effects such as (1 | g) belong in the mean part of the formula, not the precision part")
    return(NULL)
  }
  env <- environment(formula)
  bars <- unlist(lapply(found, function(b) {
    if (identical(b$bar[[1L]], as.name("||")))
      stop_input(paste0("'formula': (lhs || g) is not available; for independent effects use ",
                        "diag(lhs | g)"))
    lhs <- stats::as.formula(call("~", b$bar[[2L]]), env = env)
    lapply(nested_groups(b$bar[[3L]]), function(g)
      list(lhs = lhs, group = g, diag = b$diag, name = deparse1(g)))
  }), recursive = FALSE)
  nms <- make.unique(vapply(bars, `[[`, "", "name"))
  for (i in seq_along(bars)) bars[[i]]$name <- nms[i]
  if (is.null(rest)) rest <- 1
  fixed <- formula
  fixed[[3L]] <- if (is.null(prec)) rest else call("|", rest, prec)
  vars <- unique(unlist(lapply(bars, function(b) c(all.vars(b$lhs), all.vars(b$group)))))
  frame <- if (length(vars))
    stats::as.formula(paste("~", paste(vars, collapse = " + ")), env = env)
  list(fixed = fixed, bars = bars, frame = frame, formula = formula)
}

# A group-effect term `(lhs | g)`, `diag(lhs | g)` or `us(lhs | g)` as
# list(bar, diag); NULL for any other expression. Parentheses around a term
# are redundant, as they are for any term: update.formula() writes
# `(diag(1 + x | g))` for diag(1 + x | g).
bar_of <- function(e) {
  if (!is.call(e)) return(NULL)
  is_bar <- function(e) is.call(e) && (identical(e[[1L]], as.name("|")) ||
                                       identical(e[[1L]], as.name("||")))
  h <- deparse1(e[[1L]])
  if (h == "(" && is_bar(e[[2L]])) return(list(bar = e[[2L]], diag = FALSE))
  if (h == "(" && length(e) == 2L) return(bar_of(e[[2L]]))
  if (h %in% c("diag", "us") && length(e) == 2L && is_bar(e[[2L]]))
    return(list(bar = e[[2L]], diag = h == "diag"))
  NULL
}

# The grouping expressions of a term's grouping `g`: g itself, or for a
# nesting a / b those of a followed by b:a (the levels of b within each level
# of a; a / b / c gives a, b:a and c:b:a).
nested_groups <- function(g) {
  if (is.call(g) && identical(g[[1L]], as.name("(")) && length(g) == 2L) g <- g[[2L]]
  if (!(is.call(g) && identical(g[[1L]], as.name("/")) && length(g) == 3L)) return(list(g))
  outer <- nested_groups(g[[2L]])
  inner <- str2lang(paste0(deparse1(g[[3L]]), ":", deparse1(outer[[length(outer)]])))
  c(outer, list(inner))
}

# All calls within an expression (for the checks above).
all_calls <- function(e) {
  if (!is.call(e)) return(list())
  c(list(e), unlist(lapply(as.list(e)[-1L], all_calls), recursive = FALSE))
}

# The values of the grouping expression for the rows of `data`: a variable,
# or an interaction a:b of variables of any type (each taken as a factor,
# the groups its observed combinations, as in lme4).
group_values <- function(re, data) {
  grp <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name(":")) && length(e) == 3L)
      return(interaction(grp(e[[2L]]), grp(e[[3L]]), drop = TRUE, sep = ":",
                         lex.order = TRUE))
    v <- eval(e, data, environment(re$lhs))
    if (is.null(v) || !is.null(dim(v)) || length(v) != nrow(data))
      stop_input(sprintf("the grouping factor '%s' must have one value per row",
                         deparse1(re$group)))
    as.factor(v)
  }
  grp(re$group)
}

# The grouping factor and the random-effects design of the rows of a model
# frame, with the levels and contrasts of the design's factors.
random_design <- function(re, frame) {
  g <- droplevels(group_values(re, frame))
  tt <- stats::terms(re$lhs)
  V <- stats::model.matrix(tt, frame)
  # (the frame has no missing values; an infinite covariate in the effects'
  # design, as in the fixed part's, is refused naming its rows)
  if (!is.finite(sum(V)) && any(is.infinite(V)))
    stop_input(sprintf("the group effects' design (covariates) has infinite values in %s",
                       describe_rows(rows_with(is.infinite(V)),
                                     function(i) attr(frame, "row.names")[i])))
  list(g = g, V = V, xlevels = stats::.getXlevels(tt, frame),
       contrasts = attr(V, "contrasts"))
}

# ---- batched linear algebra ---------------------------------------------------

# Cholesky factors of G symmetric m x m matrices held as a G x m x m array:
# the lower factors (same layout) and `ok`, FALSE for the matrices that are
# not numerically positive definite (their factor is then meaningless). The
# loops run over the m (m + 1) / 2 entries, every operation over all groups.
batch_chol <- function(A) {
  G <- dim(A)[1L]
  m <- dim(A)[2L]
  R <- array(0, dim(A))
  ok <- rep(TRUE, G)
  for (j in seq_len(m)) {
    s <- A[, j, j]
    if (j > 1L) s <- s - rowSums(R[, j, seq_len(j - 1L), drop = FALSE]^2)
    bad <- !(s > 0)
    ok[bad] <- FALSE
    s[bad] <- 1
    d <- sqrt(s)
    R[, j, j] <- d
    if (j < m) for (i in (j + 1L):m) {
      t <- A[, i, j]
      if (j > 1L)
        t <- t - rowSums(R[, i, seq_len(j - 1L), drop = FALSE] * R[, j, seq_len(j - 1L), drop = FALSE])
      R[, i, j] <- t / d
    }
  }
  list(R = R, ok = ok)
}

# Solves the G systems (R R') x_g = b_g, R from batch_chol(), b a G x m matrix.
batch_solve <- function(R, b) {
  G <- dim(R)[1L]
  m <- dim(R)[2L]
  y <- b
  for (i in seq_len(m)) {
    if (i > 1L) y[, i] <- y[, i] - rowSums(matrix(R[, i, seq_len(i - 1L)], G) *
                                            y[, seq_len(i - 1L), drop = FALSE])
    y[, i] <- y[, i] / R[, i, i]
  }
  x <- y
  for (i in rev(seq_len(m))) {
    if (i < m) x[, i] <- x[, i] - rowSums(matrix(R[, (i + 1L):m, i], G) *
                                           x[, (i + 1L):m, drop = FALSE])
    x[, i] <- x[, i] / R[, i, i]
  }
  x
}

# The inverses of the G matrices R R' (a G x m x m array).
batch_inverse <- function(R) {
  G <- dim(R)[1L]
  m <- dim(R)[2L]
  out <- array(0, c(G, m, m))
  for (i in seq_len(m)) {
    e <- matrix(0, G, m)
    e[, i] <- 1
    out[, , i] <- batch_solve(R, e)
  }
  out
}

# L' A_g L for the G x m x m array A (symmetric blocks).
batch_sandwich <- function(A, L) {
  G <- dim(A)[1L]
  m <- dim(A)[2L]
  AL <- array(matrix(A, G * m, m) %*% L, c(G, m, m))
  array(matrix(aperm(AL, c(1L, 3L, 2L)), G * m, m) %*% L, c(G, m, m))
}

# ---- the model in numbers -------------------------------------------------------

# The parts of a mixed model the Laplace likelihood needs, prepared once:
# the data block of the rows (reference first), the group index, the
# random-effects design, and the sizes.
mixed_setup <- function(y, x, z, w, g, V, base, diag) {
  D <- ncol(y)
  K <- D - 1L
  yf <- y[, reference_first(D, base), drop = FALSE]
  common <- is.null(z)
  zz <- if (common) matrix(1, nrow(y), 1L) else z
  blk <- data_block(yf, x, zz, w)
  wt <- if (is.null(w)) 1 else w
  St <- mixed_setup_term(g, V, diag, K, wt)
  St$blk <- blk
  # (the scale of each effect's design column, for the scales of the entries
  # of L)
  c(St, list(p = ncol(x), r = ncol(zz), common = common,
             eff_scale = column_scale(V)[(seq_len(St$m) - 1L) %% St$q + 1L]))
}

# One term's part of a structure: its group index and sizes, design, the
# products v_a v_c w of the rows (for A_g) and the free entries of L_t, as
# the group sums over its levels (group_effect_sums(), group_information())
# take them.
mixed_setup_term <- function(g, V, diag, K, wt) {
  q <- ncol(V)
  m <- q * K
  VV <- lapply(seq_len(q), function(a) lapply(seq_len(q), function(a2) wt * V[, a] * V[, a2]))
  Lidx <- if (diag) cbind(seq_len(m), seq_len(m)) else which(lower.tri(diag(m), diag = TRUE),
                                                               arr.ind = TRUE)
  list(gi = as.integer(g), G = nlevels(g), V = V, VV = VV, q = q, K = K, m = m, wt = wt,
       Lidx = Lidx, Ldiag = Lidx[, 1L] == Lidx[, 2L], diag = diag)
}

# The lower-triangular factor L from its free entries (column by column).
theta_to_L <- function(theta, S) {
  L <- matrix(0, S$m, S$m)
  L[S$Lidx] <- theta
  L
}

# The entries of L with every column's sign flipped where its diagonal entry
# is negative (L and the flipped L give the same Sigma = L L').
canonical_theta <- function(theta, S) {
  neg <- S$Lidx[S$Ldiag & theta < 0, 2L]
  flip <- S$Lidx[, 2L] %in% neg
  theta[flip] <- -theta[flip]
  theta
}

# The n x K offset of the predictors for group effects U (G x m, rows u_g').
re_offset <- function(U, S) {
  Ug <- U[S$gi, , drop = FALSE]
  out <- matrix(0, S$blk$n, S$K)
  for (k in seq_len(S$K)) for (a in seq_len(S$q))
    out[, k] <- out[, k] + S$V[, a] * Ug[, (k - 1L) * S$q + a]
  out
}

# One pass at fixed parameters `fix` = c(vec(be), gamma) and effects u (G x
# m): the row terms (through block_pass()), the groups' log-likelihood sums,
# their scores in u (G x m), their observed information A_g (G x m x m) and
# the pass itself (for the expected information, where it is needed, and
# the gradient).
mixed_pass <- function(fix, U, S, derivs = TRUE) {
  blk <- S$blk
  blk$offset <- re_offset(U, S)
  pp <- block_pass(fix, blk, "log", parts = if (derivs) c("rows", "eta") else "rows",
                   keep = derivs)
  out <- list(ll = rowsum_vec(S$wt * pp$rows, S$gi, S$G))
  if (!derivs) return(out)
  out$gu <- group_effect_sums(S$wt * pp$s_eta, S)
  out$A <- group_information(pp$h_eta, S)
  out$pass <- pp
  out
}

# The groups' information about their effects, sum_j w_j (v_j v_j' (x) O_j)
# (G x m x m), from the rows' information O_j about their predictors (n x K^2
# as from eta_information(): the observed or the expected one).
group_information <- function(h, S) {
  q <- S$q
  K <- S$K
  m <- S$m
  cols <- matrix(0, S$blk$n, m * m)
  for (k in seq_len(K)) for (l in seq_len(K)) for (a in seq_len(q)) for (a2 in seq_len(q))
    cols[, (((l - 1L) * q + a2) - 1L) * m + (k - 1L) * q + a] <-
      S$VV[[a]][[a2]] * h[, (l - 1L) * K + k]
  array(rowsum(cols, S$gi, reorder = TRUE)[as.character(seq_len(S$G)), , drop = FALSE],
        c(S$G, m, m))
}

# Sums of v over the groups gi (1..G), groups without rows included (as 0).
rowsum_vec <- function(v, gi, G) {
  out <- numeric(G)
  s <- rowsum(v, gi, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

# The modes b^_g of h_g for all groups, by Newton's method with the observed
# information (the expected one for a group where the observed one is not
# positive definite, away from the mode), each group's step halved until its
# h_g does not decrease, at most `maxit` steps until the largest is below
# `tol`. `charge()` is called before each pass over the rows (the work
# counter of laplace_objective()). Returns the modes, the Laplace
# log-likelihood of the Dirichlet part, and at the modes the factor of H_g,
# the pass there (P) and whether the steps met `tol` (done); NULL where the
# modes cannot be found (the likelihood or the steps not finite).
mixed_modes <- function(fix, L, S, b = matrix(0, S$G, S$m), tol = 1e-9, maxit = 50L,
                        charge = function() NULL) {
  if (several_terms(S)) return(terms_modes(fix, L, S, b, tol, maxit, charge))
  m <- S$m
  pen <- function(b) rowSums(b^2) / 2
  pass <- function(b, derivs = TRUE) {
    charge()
    mixed_pass(fix, b %*% t(L), S, derivs)
  }
  observed_factor <- function(P) {
    H <- batch_sandwich(P$A, L)
    for (i in seq_len(m)) H[, i, i] <- H[, i, i] + 1
    batch_chol(H)
  }
  P <- pass(b)
  done <- FALSE
  for (it in seq_len(maxit)) {
    grad <- P$gu %*% L - b
    ch <- observed_factor(P)
    if (!all(ch$ok)) {
      He <- batch_sandwich(group_information(P$pass$i_eta, S), L)
      for (i in seq_len(m)) He[, i, i] <- He[, i, i] + 1
      che <- batch_chol(He)
      ch$R[!ch$ok, , ] <- che$R[!ch$ok, , , drop = FALSE]
    }
    step <- batch_solve(ch$R, grad)
    if (!all(is.finite(step))) return(NULL)
    if (all(ch$ok) && max(abs(step)) < tol) {
      done <- TRUE
      break
    }
    h0 <- P$ll - pen(b)
    frac <- rep(1, S$G)
    # (the full step with the derivatives there, which are kept where every
    # group accepts it, as near the modes; shorter steps with the
    # log-likelihoods alone, and the derivatives at the point accepted)
    Pc <- NULL
    repeat {
      cand <- b + frac * step
      Pt <- pass(cand, is.null(Pc))
      if (is.null(Pc)) Pc <- Pt
      h1 <- Pt$ll - pen(cand)
      worse <- !(is.finite(h1) & h1 >= h0 - 1e-12 * (1 + abs(h0)))
      if (!any(worse)) break
      if (min(frac[worse]) < 1e-10) {
        # no increase along the step: those groups stay where they are
        cand[worse, ] <- b[worse, ]
        break
      }
      frac[worse] <- frac[worse] / 2
    }
    P <- if (all(frac == 1) && identical(cand, b + step)) Pc else pass(cand)
    b <- cand
  }
  # (after the last allowed step: the factor at the point reached)
  if (!done) ch <- observed_factor(P)
  if (!all(ch$ok)) return(NULL)
  logdet <- 2 * rowSums(log(matrix(apply(ch$R, 1L, diag), nrow = S$G, byrow = TRUE)))
  list(b = b, loglik = sum(P$ll - pen(b) - logdet / 2), R = ch$R, iters = it,
       ll_rows = P$ll, P = P, done = done)
}

# ---- the exact gradient of the Laplace log-likelihood ---------------------------

# Derivatives of the row log-densities l_j beyond the score and the
# information, for the gradient of log det H_g. Along directions a, b, c of
# the predictors (a D-vector with a_1 = 0 for the reference; centred,
# a~ = a - m'a), the renormalised means have
#   Dm[a] = m a~,  D^2 m[a, b] = m (a~ b~ - <a~ b~>),
#   D^3 m[a, b, c] = m (a~ b~ c~ - a~ <b~ c~> - b~ <a~ c~> - c~ <a~ b~> - <a~ b~ c~>),
# <.> the mean under m, and with r = log y - psi(alpha), alpha = phi m,
#   D^3 l[a, b, c] = phi sum r D^3 m[a, b, c]
#                    - phi^2 sum psi'(alpha) (D^2 m[a, b] Dm[c] + two more)
#                    - phi^3 sum psi''(alpha) Dm[a] Dm[b] Dm[c],
# the sums over the positive components. Contracted with a symmetric K x K
# matrix C_j over its first two directions (C_j padded with a zero reference
# row and column, W = E C E' for the centring E, so that W m = 0 and
# W = C - 1 g' - g 1' + gamma 1 1' with g = C m, gamma = m' C m) every term
# is a product of row vectors. Returns, per row, `d3` (n x K) the contraction
# sum_cd C_cd d^3 l / d eta_c d eta_d d eta_e, `d3z` the same of the
# derivative in zeta = log phi, `sz` = d l / d zeta and `dsz` = d s / d zeta
# (n x K, s the score in the predictors: s - phi^2 (q - m Q), q = psi' m^2 as
# from block_pass()).
row_third <- function(m, phi, blk, C, s, q) {
  n <- nrow(m)
  K <- ncol(m) - 1L
  alpha <- phi * m
  ipos <- blk$ipos
  at_pos <- function(f) {
    if (is.null(ipos)) return(f(alpha))
    out <- matrix(0, n, K + 1L)
    out[ipos] <- f(alpha[ipos])
    out
  }
  rho <- (blk$ly - at_pos(digamma)) * m
  kap <- q
  lam <- at_pos(function(a) psigamma(a, 2)) * m^3
  mo <- m[, -1L, drop = FALSE]
  # (a' C) for the rows' n x K matrices a (C symmetric)
  times_C <- function(a) row_products(C, a)
  g <- times_C(mo)
  gam <- rowSums(mo * g)
  dW <- cbind(gam, C[, (seq_len(K) - 1L) * K + seq_len(K), drop = FALSE] - 2 * g + gam)
  tau <- rowSums(m * dW)
  # (a' W) in the components 2..D
  times_W <- function(a) {
    sa <- rowSums(a)
    times_C(a[, -1L, drop = FALSE]) - sa * g - rowSums(a[, -1L, drop = FALSE] * g) + gam * sa
  }
  dWt <- dW - tau
  dW3 <- 3 * dW - tau
  S1 <- rowSums(rho * dWt)
  S2 <- rowSums(kap * dW3)
  S3 <- rowSums(lam * dW)
  o <- -1L
  t1 <- rho[, o, drop = FALSE] * dWt[, o, drop = FALSE] -
    mo * (S1 + 2 * times_W(rho) + dWt[, o, drop = FALSE] * rowSums(rho))
  t2 <- kap[, o, drop = FALSE] * dW3[, o, drop = FALSE] - mo * (S2 + 2 * times_W(kap))
  t3 <- lam[, o, drop = FALSE] * dW[, o, drop = FALSE] - mo * S3
  Q <- rowSums(kap)
  list(d3 = phi * t1 - phi^2 * t2 - phi^3 * t3,
       d3z = phi * S1 - phi^2 * S2 - phi^3 * S3,
       sz = phi * (digamma(phi) + rowSums(rho)),
       dsz = s - phi^2 * (kap[, o, drop = FALSE] - mo * Q))
}

# The rows' products O_j a_j of their K x K matrices (n x K^2, entry (k, l)
# in column (l - 1) K + k, as from eta_information()) and vectors a_j (n x
# K), by one product with the K^2 x K matrix that sums the columns of each k.
row_products <- function(O, a) {
  K <- ncol(a)
  (O * a[, rep(seq_len(K), each = K), drop = FALSE]) %*% kronecker(matrix(1, K, 1L), diag(K))
}

# Sums over the groups of T_j' a_j, a (n x K) a direction of the rows'
# predictors and T_j = I_K (x) v_j' the map of a group's effects to them:
# a G x m matrix, effect (k - 1) q + a of a group summing a_jk v_ja.
group_effect_sums <- function(a, S) {
  out <- matrix(0, S$G, S$m)
  for (k in seq_len(S$K)) for (aa in seq_len(S$q))
    out[, (k - 1L) * S$q + aa] <- rowsum_vec(a[, k] * S$V[, aa], S$gi, S$G)
  out
}

# The gradient of the Laplace log-likelihood
#   F = sum_g h_g(b^_g) - log det H_g(b^_g) / 2
# in the outer parameters c(vec(be), gamma, theta), at the modes `res` of
# mixed_modes() (fixed parameters `fix`, factor L; res$P the pass there). At the modes
# grad_b h_g = 0, so h_g contributes its partial derivatives (the envelope
# theorem). Through A_g (H_g = I + L' A_g L, A_g = sum_j w_j T_j' O_j T_j):
#   d log det H_g = 2 tr(H_g^-1 L' A_g dL) + sum_j w_j tr(C_j dO_j),
# C_j = T_j L H_g^-1 L' T_j' the rows' conditional covariance of their
# predictors, dO_j the change of the row information with the predictors
# (row_third()) and the precision. The modes move with the parameters,
# db^_g = H_g^-1 d(grad_b h_g): with c_g = H_g^-1 d(-log det H_g / 2)/db
# that term is the derivative of c_g' grad_b h_g at fixed b, whose rows
# contribute along d_j = T_j L c_g.
laplace_gradient <- function(fix, L, S, res) {
  if (several_terms(S)) return(terms_gradient(fix, L, S, res))
  G <- S$G
  m <- S$m
  K <- S$K
  b <- res$b
  P <- res$P
  pp <- P$pass
  Hinv <- batch_inverse(res$R)
  # the conditional covariances of the effects u = L b and of the predictors
  Pu <- matrix(batch_sandwich(Hinv, t(L)), G, m * m)[S$gi, , drop = FALSE]
  C <- matrix(0, S$blk$n, K * K)
  q <- S$q
  k <- rep(seq_len(K), K)
  l <- rep(seq_len(K), each = K)
  for (a in seq_len(q)) for (a2 in seq_len(q))
    C <- C + S$V[, a] * S$V[, a2] * Pu[, (((l - 1L) * q + a2) - 1L) * m + (k - 1L) * q + a,
                                       drop = FALSE]
  rt <- row_third(pp$m, pp$phi, S$blk, C, pp$s_eta, pp$q)
  wt <- S$wt
  # d(-log det H_g / 2)/db = L' sum_j w_j T_j' d3_j / 2 (tr(C_j dO_j) = -d3_j'
  # deta_j), and c_g = H_g^-1 of it, which the rows see as d_j = T_j L c_g
  TD3 <- group_effect_sums(wt * rt$d3, S)
  cg <- batch_solve(res$R, 0.5 * TD3 %*% L)
  dj <- re_offset(cg %*% t(L), S)
  Od <- row_products(pp$h_eta, dj)
  # each row's derivative in its predictors and in zeta: the score (the
  # envelope), half the log-determinant's term, and the derivative of
  # d_j' s_j (the modes' shift)
  r_eta <- wt * (pp$s_eta + 0.5 * rt$d3 - Od)
  r_z <- wt * (rt$sz + 0.5 * rt$d3z + rowSums(dj * rt$dsz))
  # in L, at fixed b (u = L b): the same rows' terms through u, the shift's
  # d_j = T_j L c_g, and -sum_g A_g L H_g^-1 from log det(I + L' A_g L)
  AL <- array(matrix(P$A, G * m, m) %*% L, c(G, m, m))
  ALH <- crossprod(matrix(aperm(AL, c(1L, 3L, 2L)), G * m, m), matrix(Hinv, G * m, m))
  gL <- crossprod(P$gu + 0.5 * TD3 - group_effect_sums(wt * Od, S), b) +
    crossprod(P$gu, cg) - ALH
  c(crossprod(S$blk$x, r_eta), crossprod(S$blk$z, r_z), gL[S$Lidx])
}

# The modes at parameters `par` to first order from those at `par0` (res,
# from mixed_modes()): at fixed b the gradient of h_g changes by
#   d(grad_b h_g) = dL' gu_g + L' sum_j w_j T_j' ds_j,
#   ds_j = -O_j deta_j + (d s_j / d zeta) dzeta_j,
# and the modes by H_g^-1 of that (the implicit function theorem), which
# starts the next search for them a step closer. NULL where the prediction
# moves an effect by more than one standard deviation (par far from par0),
# where the modes of par0 are the better start.
predict_modes <- function(par, par0, res, S) {
  if (several_terms(S)) return(terms_predict_modes(par, par0, res, S))
  sh <- parameter_shift(par, par0, res, S, function(dL, b) re_offset(b %*% t(dL), S))
  dg <- res$P$gu %*% sh$dL + group_effect_sums(S$wt * sh$ds, S) %*% sh$L0
  db <- batch_solve(res$R, dg)
  if (!all(is.finite(db)) || max(abs(db)) > 1) return(NULL)
  res$b + db
}

# The change from `par0` to `par` that moves the modes, for predict_modes()
# and its several-terms form: the change dL of the factor of Sigma, the
# factor L0 at par0, and the rows' change of score ds_j (above), the
# predictors moved by the fixed part and by `effects_change(dL, b)` (the
# n x K change of the effects' offset at the modes b of par0).
parameter_shift <- function(par, par0, res, S, effects_change) {
  sp <- split_par(par, S)
  sp0 <- split_par(par0, S)
  pp <- res$P$pass
  nb <- S$p * S$K
  dfix <- sp$fix - sp0$fix
  dL <- theta_to_L(sp$theta - sp0$theta, S)
  deta <- S$blk$x %*% matrix(dfix[seq_len(nb)], S$p, S$K) + effects_change(dL, res$b)
  dz <- drop(S$blk$z %*% dfix[-seq_len(nb)])
  mo <- pp$m[, -1L, drop = FALSE]
  ds <- (pp$s_eta - pp$phi^2 * (pp$q[, -1L, drop = FALSE] - mo * rowSums(pp$q))) * dz -
    row_products(pp$h_eta, deta)
  list(dL = dL, L0 = theta_to_L(sp0$theta, S), ds = ds)
}

# The outer parameters: c(vec(be), gamma, theta), gamma on the log scale of
# the precision, theta the free entries of L.
split_par <- function(par, S) {
  nf <- S$p * S$K + S$r
  list(fix = par[seq_len(nf)], theta = par[-seq_len(nf)])
}

# The Laplace log-likelihood (Dirichlet part) as a function of the outer
# parameters (f) and its exact gradient (grad, laplace_gradient()), the
# modes carried from call to call as starting values (predicted to first
# order from the last point's, predict_modes()) and the last point's modes
# kept for the gradient there. Every pass over the rows is charged to
# a running count of the work (mixed_pass_cost() each; a gradient as
# gradient_passes() of them), and the fit stops with an error of class "zad_cost_error" where
# the count exceeds `control$mixed_work_limit`.
laplace_objective <- function(S, control = zad_control()) {
  env <- objective_state(S, control)
  charge <- env$charge
  tol <- if (is.null(control$mode_tol)) 1e-9 else control$mode_tol
  maxit <- if (is.null(control$mode_maxiters)) 50L else control$mode_maxiters
  f <- function(par) {
    sp <- split_par(par, S)
    L <- theta_to_L(sp$theta, S)
    env$evals <- env$evals + 1L
    env$par <- NULL
    # (parameters far from the data, which the optimiser may try, make the
    # means underflow and the special functions return NaN: mixed_modes()
    # then finds no modes and the objective is -Inf, without the warnings.
    # Errors are not caught, so that a time limit or an interrupt stops the
    # fit.)
    b0 <- if (!is.null(env$last)) predict_modes(par, env$last_par, env$last, S)
    if (is.null(b0)) b0 <- env$b
    res <- suppressWarnings(mixed_modes(sp$fix, L, S, b0, tol, maxit, charge))
    if (is.null(res) || !is.finite(res$loglik)) return(-Inf)
    env$b <- res$b
    env$last <- res
    env$par <- env$last_par <- par
    res$loglik
  }
  grad <- function(par) {
    if (!identical(par, env$par)) f(par)
    if (!identical(par, env$par)) return(rep(NA_real_, length(par)))
    charge(gradient_passes(S))
    sp <- split_par(par, S)
    suppressWarnings(laplace_gradient(sp$fix, theta_to_L(sp$theta, S), S, env$last))
  }
  list(f = f, grad = grad, env = env)
}

# The state an objective of a mixed fit keeps between evaluations: the
# groups' modes `b` (each evaluation starts from the last), the running work
# count and the evaluations, and `charge(passes)`, which adds passes over the
# rows to the count and stops with an error of class "zad_cost_error" once
# it exceeds `control$mixed_work_limit`.
objective_state <- function(S, control) {
  env <- new.env()
  env$b <- zero_modes(S)
  env$work <- 0
  env$evals <- 0L
  limit <- control$mixed_work_limit
  if (is.null(limit)) limit <- zad_control()$mixed_work_limit
  cost <- mixed_pass_cost(S)
  env$charge <- function(passes = 1) {
    env$work <- env$work + passes * cost
    if (env$work > limit) stop_mixed_work(env, S, limit)
  }
  env
}

# The work charged for one pass over the rows in a mixed fit: the rows'
# m x m information blocks and their sums by group (a few n m^2
# operations), the groups' Cholesky factors and products (G m^3, in R
# loops over the entries), and a floor for R's own cost of a pass, which
# dominates small fits (about 0.2 ms, 3e4 operations at the rate of the
# vectorised arithmetic).
# With several terms, the sparse products take a few operations per entry
# of H's pattern and effect of a level, and its sparse factor the work of
# its factorisation (compiled, counted at a 40th: about the ratio of the
# rates of compiled and of R's vectorised arithmetic); the sparse matrices'
# own cost per call sets a higher floor.
mixed_pass_cost <- function(S) {
  if (several_terms(S)) {
    mmax <- max(vapply(S$terms, `[[`, 1L, "m"))
    return(3 * as.double(S$blk$n) * S$m^2 + 10 * as.double(S$npat) * mmax + S$flops / 40 + 1e5)
  }
  3 * as.double(S$blk$n) * S$m^2 + 10 * as.double(S$G) * S$m^3 + 3e4
}

# The work of a gradient, in passes: about three, and with several terms
# the solve of the factor for the rows' n K predictors (two products with
# the factor's entries each, compiled: counted at a 40th).
gradient_passes <- function(S) {
  if (!several_terms(S)) return(3)
  3 + 2 * as.double(S$blk$n) * S$K * S$fill / 40 / mixed_pass_cost(S)
}

stop_mixed_work <- function(env, S, limit) {
  msg <- sprintf(paste0(
    "zadr(): the fit with group effects stopped after %d evaluations of the Laplace ",
    "likelihood: its work reached %.2g operations, above the limit of %.2g (%d rows in %d ",
    "groups, %d effects per group). Simplify the group effects (a diagonal covariance, random ",
    "intercepts only), or raise the limit with control = zad_control(mixed_work_limit = %.2g)"),
    env$evals, env$work, limit, S$blk$n, S$G, S$m, 10 * limit)
  stop_cost(msg, env$work, limit)
}

# The root mean square of each column of a matrix (1 for a column of zeros):
# the scale of the covariate, and so the inverse scale of its coefficient.
column_scale <- function(x) {
  s <- sqrt(colMeans(x^2))
  s[!is.finite(s) | s == 0] <- 1
  s
}

# Whether a symmetric matrix (a Hessian in parameters of typical sizes
# `typ`) is numerically negative definite: every eigenvalue of the Hessian
# in the parameters divided by their sizes below zero by more than the
# rounding of the largest.
negative_definite <- function(H, typ = 1) {
  if (!length(H)) return(TRUE)
  if (!all(is.finite(H))) return(FALSE)
  H <- H * outer(rep_len(typ, nrow(H)), rep_len(typ, nrow(H)))
  ev <- eigen((H + t(H)) / 2, symmetric = TRUE, only.values = TRUE)$values
  ev[1L] < -1e-10 * max(abs(ev))
}

# The slope of the Laplace log-likelihood in Sigma at Sigma = 0 (all
# variances zero) and fixed parameters `fix`: expanding the group's mode
# b^_g = L' s_g + O(L^3) in
#   h_g(b^_g) - log det(I + L' A_g L) / 2
# gives l_g(0) + tr((s_g s_g' - A_g) Sigma) / 2 + O(|Sigma|^2), s_g the
# score of the group's rows in its effects and A_g their observed
# information. The m x m matrix sum_g (s_g s_g' - A_g) / 2 is returned: the
# boundary is a maximum in the variances (to first order in Sigma) when it
# is negative semidefinite (its diagonal non-positive, for a diagonal Sigma);
# a direction with a positive eigenvalue is one where adding group effects
# raises the likelihood.
boundary_slope <- function(fix, S) {
  if (several_terms(S)) return(terms_boundary_slope(fix, S))
  P <- mixed_pass(fix, matrix(0, S$G, S$m), S)
  term_slope(P$gu, P$A, S)
}

# One term's slope sum_g (s_g s_g' - A_g) / 2 from its groups' scores `gu`
# and information `A` at zero effects (diagonal for a diagonal Sigma_t).
term_slope <- function(gu, A, St) {
  M <- crossprod(gu) - apply(A, c(2L, 3L), sum)
  M <- (M + t(M)) / 4
  if (St$diag) M <- diag(diag(M), St$m)
  M
}

# Newton polish of the Laplace log-likelihood from `par` (obj from
# laplace_objective()), the entries `free` moving (the others are variances
# held at zero). The Hessian is central differences of the exact gradient;
# where it is not negative definite (away from a maximum) the step is taken
# with its eigenvalues replaced by minus their absolute values (floored),
# which is an ascent direction, and every step is shortened until the
# log-likelihood does not decrease. At most `rounds` Hessians, each used for
# up to `steps` steps. Returns the point, its log-likelihood, the Hessian
# and gradient there (in the free entries), the Newton decrement
# g' (-H)^{-1} g (NA where that Hessian is not negative definite) and
# whether the rounds ran out before the steps stopped gaining (`limit`).
laplace_polish <- function(obj, par, free, typ, S, nfix, rounds = 4L, steps = 8L) {
  gfree <- function(v) {
    pp <- par
    pp[free] <- v
    g <- obj$grad(pp)
    if (all(is.finite(g))) g[free]
  }
  hessian <- function() {
    # (central differences whose steps never fall below a small fraction of
    # each parameter's typical size `typ`)
    H <- central_jacobian(gfree, par[free], 1e-4 * pmax(abs(par[free]), 0.1 * typ[free]))
    if (is.null(H)) matrix(NA_real_, sum(free), sum(free)) else (H + t(H)) / 2
  }
  it <- nfix + seq_len(length(par) - nfix)
  ll <- obj$f(par)
  Hs <- hessian()
  limit <- FALSE
  for (round in seq_len(rounds)) {
    if (!all(is.finite(Hs))) break
    e <- eigen(Hs, symmetric = TRUE)
    lam <- pmax(abs(e$values), 1e-8 * max(abs(e$values), 1e-300))
    moved <- FALSE
    dec1 <- NA_real_
    for (k in seq_len(steps)) {
      gk <- gfree(par[free])
      if (is.null(gk)) break
      step <- drop(e$vectors %*% (crossprod(e$vectors, gk) / lam))
      if (k == 1L) dec1 <- sum(gk * step)
      if (sum(gk * step) < 1e-12 * (1 + abs(ll))) break
      frac <- 1
      accepted <- FALSE
      while (frac > 1e-6) {
        cand <- par
        cand[free] <- cand[free] + frac * step
        # (the sign of a column of L is free: a step that turns a diagonal
        # entry negative is taken with the column's sign flipped, the same
        # Sigma)
        cand[it] <- canonical_theta(cand[it], S)
        ll_c <- obj$f(cand)
        if (is.finite(ll_c) && ll_c >= ll - 1e-12 * (1 + abs(ll))) {
          accepted <- TRUE
          par <- cand
          ll <- ll_c
          break
        }
        frac <- frac / 4
      }
      if (!accepted) break
      moved <- TRUE
    }
    # (a round that started within a decrement of 1e-6 of the maximum moved
    # the parameters by a small fraction of their standard errors: its
    # Hessian stands for the one at the point reached)
    if (!moved || dec1 < 1e-6) break
    limit <- round == rounds
    # the Hessian at the point reached
    Hs <- hessian()
  }
  gk <- gfree(par[free])
  dec <- NA_real_
  if (all(is.finite(Hs)) && !is.null(gk)) {
    e <- eigen(Hs, symmetric = TRUE)
    if (all(e$values < 0)) dec <- sum(crossprod(e$vectors, gk)^2 / -e$values)
  }
  list(par = par, loglik = obj$f(par), H = Hs, grad = gk, decrement = dec, free = free,
       limit = limit)
}

# The outer search: nlminb()'s quasi-Newton steps on minus the Laplace
# log-likelihood with its exact gradient, within the variances' bounds
# `lower` and with the parameters' `scale`s, limited by zad_control()'s
# mixed_maxiters and mixed_maxevals. With `trace`, each iteration (each
# gradient nlminb() asks for, at its new point) is reported.
laplace_search <- function(obj, start, lower, scale, control) {
  it <- 0L
  fn <- function(par) {
    v <- obj$f(par)
    if (!is.finite(v)) 1e100 else -v
  }
  gr <- function(par) {
    g <- obj$grad(par)
    # (where the modes cannot be found the objective is +Inf to the
    # optimiser, which then steps back; its gradient there is not used)
    g[!is.finite(g)] <- 0
    if (isTRUE(control$trace)) {
      it <<- it + 1L
      what <- if (is.null(obj$label)) "Laplace log-likelihood of the positive parts" else obj$label
      message(sprintf("zadr(): outer iteration %d: %s %.10g, gradient norm %.3g",
                      it, what, obj$env$last$loglik, sqrt(sum(g^2))))
    }
    -g
  }
  maxit <- if (is.null(control$mixed_maxiters)) 200L else control$mixed_maxiters
  maxev <- if (is.null(control$mixed_maxevals)) 400L else control$mixed_maxevals
  stats::nlminb(start, fn, gr, lower = lower, scale = scale,
                control = list(iter.max = maxit, eval.max = maxev, rel.tol = 1e-10))
}

# The maximum of the Laplace log-likelihood (obj from laplace_objective())
# over the outer parameters other than those at positions `held`, which keep
# their values in `par`; the free ones start from `par` (a warm start, the
# modes carried by obj). The quasi-Newton search runs on the free entries
# with the exact gradient restricted to them, then the Newton polish, with
# a diagonal entry of L that the search leaves on its bound held at zero
# there, as in the fit. Returns laplace_polish()'s result.
laplace_maximise_held <- function(obj, par, held, lower, scale, typ, S, nfix, control,
                                  rounds = 2L) {
  free <- !(seq_along(par) %in% held)
  full <- function(v) {
    pp <- par
    pp[free] <- v
    pp
  }
  sub <- list(f = function(v) obj$f(full(v)), grad = function(v) obj$grad(full(v))[free],
              env = obj$env)
  control$trace <- FALSE
  opt <- laplace_search(sub, par[free], lower[free], scale[free], control)
  par <- full(opt$par)
  diag_at <- nfix + which(S$Ldiag)
  at_zero <- free & seq_along(par) %in% diag_at & par <= 1e-6 * typ
  par[at_zero] <- 0
  pol <- laplace_polish(obj, par, free & !at_zero, typ, S, nfix, rounds)
  pol$opt <- opt
  pol
}

# The work of a mixed fit, counted before it starts: the cost of one pass
# over the rows (mixed_pass_cost(), with its floor for R's own cost of a
# pass) times the passes a fit typically takes. An evaluation of the Laplace
# log-likelihood takes a few Newton passes from the modes of the last one
# and a gradient about three (gradient_passes(), more with several terms);
# the search takes of order 60 of each, the polish a few Hessians of 2 np
# gradients, np the number of parameters.
# The product is compared with zad_control()'s mixed_work_limit (2e9 by
# default, a minute or so of computing; Inf turns the check off), and a
# larger fit stops at once with an error of class "zad_cost_error" saying
# what makes it large. The same count runs during the fit
# (laplace_objective()), so that a fit that takes far more passes than this
# stops at the limit too.
mixed_work <- function(S, np)
  mixed_pass_cost(S) * (400 + 24 * as.double(np)) * gradient_passes(S) / 3

check_mixed_cost <- function(S, nfix, re, limit) {
  np <- nfix + nrow(S$Lidx)
  work <- mixed_work(S, np)
  # (settings stored before the limit existed take the default)
  if (is.null(limit)) limit <- zad_control()$mixed_work_limit
  if (work <= limit) return(invisible(work))
  if (several_terms(S)) {
    msg <- sprintf(paste0(
      "zadr(): this fit with group effects is too large to start: %d rows, %d terms (%s) with ",
      "%d effects in all and %d parameters need about %.2g operations, above the limit of %.2g. ",
      "Fit fewer terms or effects (diag() for a diagonal covariance, or random intercepts ",
      "only), pool rare components with pool_components(), or raise the limit with control = ",
      "zad_control(mixed_work_limit = %.2g)"),
      S$blk$n, S$n_terms, paste(sprintf("'%s', %d levels", vapply(re$bars, `[[`, "", "name"),
                                   vapply(S$terms, `[[`, 1L, "G")), collapse = "; "),
      S$N, np, work, limit, 10^ceiling(log10(work)))
    stop_cost(msg, work, limit)
  }
  bar <- re$bars[[1L]]
  msg <- sprintf(paste0(
    "zadr(): this fit with group effects is too large to start: %d rows in %d groups of '%s', ",
    "%d effects per group (%d design columns x %d log-ratios) and %d parameters need about ",
    "%.2g operations, above the limit of %.2g. Fit fewer effects (diag(%s | %s) for a diagonal ",
    "covariance, or random intercepts only), pool rare components with pool_components(), or ",
    "raise the limit with control = zad_control(mixed_work_limit = %.2g)"),
    S$blk$n, S$G, bar$name, S$m, S$q, S$K, np, work, limit,
    deparse1(bar$lhs[[2L]]), deparse1(bar$group), 10^ceiling(log10(work)))
  stop_cost(msg, work, limit)
}

# The mixed fit from the fixed-effects fit `fit0` of the same data (its
# design, precision model, weights and zero model, and its estimates as
# starting values), the group-effect terms `re` and the model frame `frame`.
#
# The model with all variances zero is the fixed-effects model, so the
# Laplace log-likelihood at (fit0's estimates, L = 0) equals fit0's
# Dirichlet log-likelihood and bounds the maximum from below. A search
# from inside the variances' space that ends below that bound, or not at a
# maximum, is restarted from the boundary along the direction where group
# effects raise the likelihood (boundary_slope()); if no search beats the
# boundary, the fit is the boundary: a singular fit with fit0's estimates,
# at a maximum when the slope there is negative semidefinite. A search that
# ends short of a maximum above that bound is first restarted from where it
# ended.
# (One function, longer than the rest: the search, its restarts from the
# boundary and the polish share the scales, the free set and the best point so
# far, which closures over its frame keep in one place.)
zadr_mixed_fit <- function(fit0, re, frame, control) {
  # the model contains the fit without group effects: where that one has no
  # maximum (its precision runs away on data without spread) or did not
  # converge, the mixed model has none to start from either
  if (!isTRUE(fit0$converged))
    stop_input(sprintf(paste0("zadr(): the fit without group effects did not converge (its ",
                              "precision is %.3g), so group effects are not fitted on it; see ",
                              "the warning above, and fit the fixed part first"),
                       max(fit0$phi)))
  z <- fit0$precision$z
  ms <- mixed_setup_of(fit0, re, frame)
  S <- ms$S
  rd <- ms$rd
  fix0 <- c(fit0$coefficients,
            if (S$common) log(fit0$phi) else fit0$precision$coefficients)
  nfix <- length(fix0)
  check_mixed_cost(S, nfix, re, control$mixed_work_limit)
  # typical scales of the parameters: a coefficient's is the inverse scale
  # of its covariate, an entry of L's the inverse scale of the design column
  # of its effect (row i of L is effect i, column ((i - 1) mod q) + 1 of v)
  ds <- 1 / S$eff_scale
  th_scale <- S$eff_scale[S$Lidx[, 1L]]
  scale <- c(rep(column_scale(fit0$x), S$K), if (S$common) 1 else column_scale(z), th_scale)
  typ <- 1 / scale
  # (a standard deviation of 0.5 on the predictors' scale, where the
  # design column's scale is far from one)
  sd0 <- ifelse(th_scale > 10 | th_scale < 0.1, 0.5 / th_scale, 0.5)
  theta0 <- ifelse(S$Ldiag, sd0, 0)
  obj <- laplace_objective(S, control)
  rounds <- if (is.null(control$polish_maxiters)) 4L else control$polish_maxiters
  lower <- c(rep(-Inf, nfix), ifelse(S$Ldiag, 0, -Inf))
  # the boundary: fit0's estimates with all variances zero
  par_b <- c(fix0, numeric(length(theta0)))
  ll_b <- obj$f(par_b)
  tol_ll <- 1e-6 * max(1, abs(ll_b))

  search <- function(start) {
    opt <- laplace_search(obj, start, lower, scale, control)
    par <- opt$par
    th <- par[-seq_len(nfix)]
    # the entries of L on the boundary (zero variances) are held there; the
    # other parameters are polished by Newton steps with the Hessian from
    # the exact gradient
    at_zero <- S$Ldiag & th <= 1e-6 * typ[-seq_len(nfix)]
    par[nfix + which(at_zero)] <- 0
    free <- c(rep(TRUE, nfix), !at_zero)
    pol <- laplace_polish(obj, par, free, typ, S, nfix, rounds)
    # a variance held at zero is at a maximum when the likelihood does not
    # rise off the boundary. The diagonal entry of L may move either way: a
    # negative one is the same Sigma as the positive one with the rest of
    # its column's sign flipped (canonical_theta()), so the likelihood is
    # even in it only where the rest of the column is zero (then the test is
    # of the curvature). Where it rises, the entry is freed (at the side
    # that rises) and the polish repeated
    off_boundary <- function(p0, j, side) {
      pp <- p0
      pp[nfix + j] <- side * 1e-2 * typ[nfix + j]
      pp[nfix + seq_along(th)] <- canonical_theta(pp[nfix + seq_along(th)], S)
      pp
    }
    for (again in 1:2) {
      held <- which(at_zero)
      if (!length(held) || !is.finite(pol$loglik)) break
      rise <- vapply(held, function(j) vapply(c(1, -1), function(side)
        obj$f(off_boundary(pol$par, j, side)) - pol$loglik, 1), c(1, 1))
      best <- apply(rise, 2L, function(r) if (all(!is.finite(r))) -Inf else max(r[is.finite(r)]))
      up <- held[best > 1e-8 * (1 + abs(pol$loglik))]
      if (!length(up)) break
      at_zero[up] <- FALSE
      par <- pol$par
      for (j in up)
        par <- off_boundary(par, j, if (isTRUE(rise[1L, held == j] >= rise[2L, held == j])) 1 else -1)
      pol <- laplace_polish(obj, par, c(rep(TRUE, nfix), !at_zero), typ, S, nfix, rounds)
    }
    pol$at_zero <- at_zero
    pol$opt <- opt
    pol$conv <- is.finite(pol$loglik) && negative_definite(pol$H, typ[pol$free]) &&
      isTRUE(pol$decrement >= 0 && pol$decrement < 1e-4) && pol$loglik >= ll_b - tol_ll
    pol
  }

  fit <- search(c(fix0, theta0))
  at_limit <- function(fit) grepl("limit", fit$opt$message) || isTRUE(fit$limit)
  if (!fit$conv && !at_limit(fit) && is.finite(fit$loglik) && fit$loglik >= ll_b - tol_ll) {
    # a fresh search from the best point reached (the quasi-Newton
    # search's curvature estimate started anew), unless the search stopped
    # at one of the limits set in zad_control()
    fit2 <- search(fit$par)
    if (fit2$conv || isTRUE(fit2$loglik > fit$loglik)) fit <- fit2
  }
  M <- NULL
  if (!fit$conv) {
    # restart from the boundary, in the direction of steepest increase of
    # the likelihood in Sigma, at the best of a few lengths along it
    # (in Sigma relative to the scales of the effects' design columns)
    M <- boundary_slope(fix0, S)
    cands <- boundary_starts(M, fix0, S, ds, th_scale, tol_ll)
    lls <- vapply(cands, obj$f, 1)
    if (any(is.finite(lls))) {
      fit2 <- search(cands[[which.max(lls)]])
      if (fit2$conv || (!fit$conv && isTRUE(fit2$loglik > fit$loglik))) fit <- fit2
    }
  }
  boundary <- !is.finite(fit$loglik) || fit$loglik < ll_b - tol_ll
  if (boundary) {
    # no search reached the likelihood with all variances zero: the fit is
    # that point, at a maximum where the slope in Sigma is non-positive
    if (is.null(M)) M <- boundary_slope(fix0, S)
    at_zero <- S$Ldiag
    pol <- laplace_polish(obj, par_b, c(rep(TRUE, nfix), rep(FALSE, length(theta0))),
                          typ, S, nfix, rounds = 0L)
    pol$at_zero <- at_zero
    pol$opt <- fit$opt
    slope_max <- max(eigen(M * outer(ds, ds), symmetric = TRUE, only.values = TRUE)$values)
    pol$conv <- negative_definite(pol$H, typ[seq_len(nfix)]) &&
      isTRUE(pol$decrement < 1e-4) && slope_max <= tol_ll
    fit <- pol
  }
  mixed_fit_result(fit0, rd, re, S, obj, fit, typ, control)
}

# The fit object of a mixed fit whose search ended at `best` (the polish's
# result: par, free, H, conv, at_zero, opt, limit): fit0's object with the
# mixed estimates, their covariance, the group effects' part (`random`) and
# class "zadr_mixed"; warns where the fit is not at a maximum.
mixed_fit_result <- function(fit0, rd, re, S, obj, best, typ, control) {
  par <- best$par
  ll_d <- obj$f(par)
  res <- obj$env$last
  sp <- split_par(par, S)
  K <- S$K
  nm <- component_names(fit0$y)
  ord <- reference_first(K + 1L, fit_base(fit0))
  # (the modes at the estimates must meet their tolerance too)
  conv <- best$conv && isTRUE(res$done)
  vc <- mixed_covariance(best$H, best$free, typ, length(sp$fix), length(par))
  be <- matrix(sp$fix[seq_len(S$p * K)], S$p, K, dimnames = list(colnames(fit0$x), nm[ord[-1L]]))
  gamma <- sp$fix[-seq_len(S$p * K)]
  pnames <- c(coef_names(be),
              if (S$common) "(phi)" else names(fit0$precision$coefficients),
              paste0("theta", seq_along(sp$theta)))
  dimnames(vc) <- list(pnames, pnames)
  random <- mixed_random_part(rd, re, S, sp$theta, res, best$at_zero, nm[ord[-1L]])
  random$vcov <- vc
  random$evaluations <- obj$env$evals
  random$work <- obj$env$work
  fitted <- mean_map(fit0$x %*% be + modes_offset(res, theta_to_L(sp$theta, S), S),
                     fit_base(fit0))
  dimnames(fitted) <- list(rownames(fit0$x), nm)
  fit <- fit0
  fit$coefficients <- be
  fit$phi <- if (S$common) exp(gamma) else as.vector(exp(fit0$precision$z %*% gamma))
  if (!S$common)
    fit$precision$coefficients <- stats::setNames(gamma, names(fit0$precision$coefficients))
  fit$loglik <- ll_d + (if (is.null(fit0$zero)) 0 else fit0$zero$loglik)
  fit$fitted.values <- fitted
  fit$iters <- best$opt$iterations
  fit$converged <- conv
  fit$fixed <- fit0
  fit$random <- random
  fit$call <- fit0$call
  class(fit) <- "zadr_mixed"
  mixed_fit_report(conv, fit$loglik, obj$env$evals, best, res, control)
  fit
}

# The end of a mixed fit's search (`best`, the polish's result with the
# search's `opt`): a warning where it is not at a maximum, naming what
# stopped it (`res`, the modes' pass at the estimates), and with `trace` a
# last line with the value reported by logLik(). `reml` names the REML
# criterion in both.
mixed_fit_report <- function(conv, value, evals, best, res, control, reml = FALSE) {
  if (!conv)
    warning(sprintf(paste0("zadr(): the %s may not be at its maximum (%s; ",
                           "Newton decrement %.3g)"),
                    if (reml) "REML criterion" else "Laplace likelihood",
                    mixed_limit_note(best$opt, best$limit, res, control), best$decrement),
            call. = FALSE)
  if (isTRUE(control$trace))
    message(sprintf(paste0("zadr(): %s%s after %d evaluations of %s: %s%.10g (as logLik() ",
                           "reports it), Newton decrement %.3g"),
                    if (reml) "REML " else "", if (conv) "converged" else "stopped", evals,
                    if (reml) "the criterion" else "the Laplace likelihood",
                    if (reml) "" else "log-likelihood ", value, best$decrement))
  invisible()
}

# The covariance of a mixed fit's estimates: the inverse of minus the
# Hessian `H` of the Laplace log-likelihood in the `free` parameters (of
# `npar`; NA for those held on the boundary). Where H is not negative
# definite in the variance parameters, the fixed parameters' (the first
# `nf`) covariance given them, where that block is; otherwise all NA.
mixed_covariance <- function(H, free, typ, nf, npar) {
  vc <- matrix(NA_real_, npar, npar)
  vi <- if (negative_definite(H, typ[free])) spd_inverse(-H)
  if (!is.null(vi)) {
    vc[free, free] <- vi
    return(vc)
  }
  Hf <- H[seq_len(nf), seq_len(nf), drop = FALSE]
  vi <- if (negative_definite(Hf, typ[seq_len(nf)])) spd_inverse(-Hf)
  if (!is.null(vi)) vc[seq_len(nf), seq_len(nf)] <- vi
  vc
}

# The group effects of a mixed fit (`re`, the designs `rd`: one, or a list
# of one per term), for each term:
# Sigma = L L' from the entries `theta` of L, and the groups' modes
# u_g = L b_g with their conditional covariances L H_g^-1 L' (from the
# modes' pass `res`), as the fit's `random` (random_parts()); `at_zero` the
# entries held on the boundary, `lr` the log-ratios' names.
mixed_random_part <- function(rd, re, S, theta, res, at_zero, lr) {
  L <- theta_to_L(theta, S)
  if (several_terms(S)) {
    mp <- terms_modes_parts(res, L, S)
    th_of <- rep(seq_along(S$terms), vapply(S$terms, function(St) nrow(St$Lidx), 1L))
    parts <- lapply(seq_along(S$terms), function(t) {
      bar <- re$bars[[t]]
      random_term_part(rd[[t]], bar[c("lhs", "group", "diag")], bar$name, mp[[t]]$L,
                       theta[th_of == t], mp[[t]]$U, mp[[t]]$condvar, at_zero[th_of == t], lr)
    })
    return(random_parts(parts, re, vcov = NULL, log_phi = S$common))
  }
  U <- res$b %*% t(L)
  Hinv <- batch_inverse(res$R)
  condvar <- array(0, c(S$m, S$m, S$G))
  for (gg in seq_len(S$G)) condvar[, , gg] <- L %*% Hinv[gg, , ] %*% t(L)
  bar <- re$bars[[1L]]
  part <- random_term_part(rd, bar[c("lhs", "group", "diag")], bar$name, L, theta, U, condvar,
                           at_zero, lr)
  random_parts(list(part), re, vcov = NULL, log_phi = S$common)
}

# Starting points off the boundary (fit0's estimates `fix0`, all variances
# zero) for a restart: along the direction of steepest increase of the
# likelihood in Sigma (the leading eigenvector of the slope `M`, relative to
# the scales `ds` of the effects' design columns), at a few lengths; none
# where the likelihood does not rise off the boundary (within `tol_ll`).
boundary_starts <- function(M, fix0, S, ds, th_scale, tol_ll) {
  ev <- eigen(M * outer(ds, ds), symmetric = TRUE)
  if (!(ev$values[1L] > tol_ll)) return(list())
  v <- ev$vectors[, 1L]
  L1 <- matrix(0, S$m, S$m)
  if (S$diag) {
    j <- which.max(diag(M) * ds^2)
    L1[j, j] <- ds[j]
  } else {
    # a rank-one Sigma in the first column of L (lower triangular: the
    # whole column is free), its first entry non-negative
    # (with several terms Sigma is block-diagonal: the direction lies in
    # the block of one term, whose first column of L takes it)
    i <- seq_len(S$m)
    if (several_terms(S)) {
      St <- S$terms[[findInterval(which.max(abs(v)) - 1L,
                                  vapply(S$terms, `[[`, 1, "loff"))]]
      i <- St$loff + seq_len(St$m)
    }
    L1[i, i[1L]] <- v[i] * sign(v[i[1L]] + (v[i[1L]] == 0)) * ds[i]
  }
  th1 <- L1[S$Lidx]
  # (the other diagonal entries start small but off their bound, where
  # their gradient would be zero by symmetry)
  lapply(c(0.01, 0.03, 0.1, 0.3, 1), function(t) {
    th <- t * th1
    th[S$Ldiag & th == 0] <- t / 10 * th_scale[S$Ldiag & th == 0]^-1
    c(fix0, th)
  })
}

# What stopped a mixed fit short of its maximum, naming the zad_control()
# setting to raise where a limit did: the outer search's iterations or
# evaluations (`opt`, from nlminb()), the polish's rounds (`polish_limit`),
# or the groups' modes at the estimates (`res`, from mixed_modes()).
mixed_limit_note <- function(opt, polish_limit, res, control) {
  msg <- if (is.null(opt)) "" else opt$message
  notes <- c(
    if (grepl("iteration limit", msg))
      sprintf(paste0("the outer search stopped at its limit of %d iterations: raise ",
                     "zad_control(mixed_maxiters =)"),
              control$mixed_maxiters),
    if (grepl("evaluation limit", msg))
      sprintf(paste0("the outer search stopped at its limit of %d evaluations: raise ",
                     "zad_control(mixed_maxevals =)"),
              control$mixed_maxevals),
    if (isTRUE(polish_limit))
      sprintf(paste0("the Newton polish stopped at its limit of %d rounds: raise ",
                     "zad_control(polish_maxiters =)"),
              control$polish_maxiters),
    if (!is.null(res) && !isTRUE(res$done))
      sprintf(paste0("the groups' modes stopped at their limit of %d Newton steps: raise ",
                     "zad_control(mode_maxiters =) or mode_tol"), control$mode_maxiters))
  if (length(notes)) paste(notes, collapse = "; ") else sprintf("the optimiser: %s", msg)
}
