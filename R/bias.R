# First-order bias of the maximum-likelihood estimates of the Dirichlet part
# (mean coefficients and precision parameters), for the bias-corrected
# (type = "BC") and bias-reduced (type = "BR") estimates of zadr().
#
# Cox and Snell (1968): the bias of theta_hat is, to order 1/n,
#   b_s = sum_{r,t,u} K^{sr} K^{tu} (kappa_{rt,u} + kappa_{rtu} / 2),
# with K^{..} the inverse expected information, kappa_{rtu} = E d3l/dr dt du
# and kappa_{rt,u} = E (d2l/dr dt)(dl/du).
#
# The positive part of a row is Dirichlet, an exponential family in its
# parameters alpha (over the row's positive components S):
#   l = alpha' T - A(alpha),  T = log y,  A = sum lgamma(alpha_k) - lgamma(sum alpha_k),
# so E T = A', Cov T = A'' = diag(psi'(alpha)) - psi'(phi) 1 1' and
# A''' = diag3(psi''(alpha)) - psi''(phi) (1 x 1 x 1), phi = sum alpha.
# With alpha = alpha(theta) and subscripts for derivatives along theta,
#   kappa_{rt,u} = alpha_rt' A'' alpha_u,
#   kappa_{rtu}  = -(alpha_rt' A'' alpha_u + alpha_ru' A'' alpha_t
#                    + alpha_tu' A'' alpha_r) - A'''[alpha_r, alpha_t, alpha_u].
# Contracted with the symmetric K^{tu}, the alpha_rt and alpha_ru terms cancel
# and
#   b = -1/2 K^{-1} sum_j L_j' J_j' f_j,
#   f_j = A'' h + psi''(alpha) o diag(J C J') - psi''(phi) (1' J C J' 1) 1,
# where, per row, nu = (eta_1 = 0, eta_2, ..., eta_D, zeta) are the local
# parameters (zeta = log phi with a log link, phi itself for a common
# precision), L_j maps theta to nu (rows x_j', z_j'), C = L_j K^{-1} L_j' their
# covariance, J = d alpha / d nu and h_k = sum_ab C_ab d2 alpha_k / d nu_a d nu_b.
# With alpha_k = g(zeta) m_k(eta), m the multinomial logit over S:
#   J[k, c]    = phi m_k (delta_kc - m_c),       J[k, zeta] = g' m_k,
#   h_k        = m_k [phi (C_kk - 2 (Cm)_k + 2 m'Cm - sum_c m_c C_cc)
#                     + 2 g' (C_kz - m'C_.z) + g'' C_zz],
#   (JCJ')_kk  = m_k^2 [phi^2 (C_kk - 2 (Cm)_k + m'Cm) + 2 phi g' (C_kz - m'C_.z)
#                       + g'^2 C_zz],
#   1'JCJ'1    = g'^2 C_zz   (the eta columns of J sum to zero),
#   (J'f)_c    = phi m_c (f_c - m'f),            (J'f)_zeta = g' m'f,
# g' = g'' = phi for the log link, g' = 1 and g'' = 0 for phi itself. The
# zero-pattern model factorises from this part and keeps its ML estimates.
#
# `theta`, `blk`, `link` as for block_pass(); `info` the expected information
# at theta when already at hand. Returns the bias vector.
zad_bias <- function(theta, blk, link, info = NULL) {
  pass <- block_pass(theta, blk, link, parts = if (is.null(info)) "info" else character(),
                     keep = TRUE)
  if (is.null(info)) info <- pass$info
  V <- spd_inverse(info)
  if (is.null(V)) stop("the expected information is singular", call. = FALSE)
  m <- pass$m
  n <- nrow(m)
  D <- ncol(m)
  K <- D - 1L
  X <- blk$x
  Z <- pass$Z
  p <- ncol(X)
  phi <- rep_len(pass$phi, n)
  log_link <- link == "log"
  g1 <- if (log_link) phi else 1
  g2 <- if (log_link) phi else 0
  w <- if (is.null(blk$w)) 1 else blk$w
  seg <- function(u) (u - 1L) * p + seq_len(p)
  prec <- p * K + seq_len(ncol(Z))
  # the local covariances C (eta columns of the reference are zero)
  XV <- lapply(seq_len(K), function(u) X %*% V[seg(u), , drop = FALSE])
  Cee <- array(0, c(n, D, D))
  Cez <- matrix(0, n, D)
  for (u in seq_len(K)) {
    for (v in u:K) {
      cuv <- rowSums(XV[[u]][, seg(v), drop = FALSE] * X)
      Cee[, u + 1L, v + 1L] <- cuv
      Cee[, v + 1L, u + 1L] <- cuv
    }
    Cez[, u + 1L] <- rowSums(XV[[u]][, prec, drop = FALSE] * Z)
  }
  Czz <- rowSums((Z %*% V[prec, prec, drop = FALSE]) * Z)
  Cm <- matrix(0, n, D)
  for (d in seq_len(D)) Cm <- Cm + Cee[, , d] * m[, d]
  Ckk <- matrix(0, n, D)
  for (k in seq_len(D)) Ckk[, k] <- Cee[, k, k]
  mCm <- rowSums(m * Cm)
  trmC <- rowSums(m * Ckk)
  mCz <- rowSums(m * Cez)
  h <- m * (phi * (Ckk - 2 * Cm + 2 * mCm - trmC) + 2 * g1 * (Cez - mCz) + g2 * Czz)
  jcj <- m^2 * (phi^2 * (Ckk - 2 * Cm + mCm) + 2 * phi * g1 * (Cez - mCz) + g1^2 * Czz)
  # polygamma functions at the positive entries only (0 elsewhere, where m is 0)
  alpha <- phi * m
  ipos <- blk$ipos
  at_pos <- function(f) {
    if (is.null(ipos)) return(f(alpha))
    out <- matrix(0, n, D)
    out[ipos] <- f(alpha[ipos])
    out
  }
  psi1 <- at_pos(trigamma)
  psi2 <- at_pos(function(a) psigamma(a, 2L))
  f <- psi1 * h - trigamma(phi) * rowSums(h) + psi2 * jcj - psigamma(phi, 2L) * g1^2 * Czz
  mf <- rowSums(m * f)
  g_eta <- phi * m[, -1L, drop = FALSE] * (f[, -1L, drop = FALSE] - mf)
  g_z <- g1 * mf
  s <- c(crossprod(X, w * g_eta), crossprod(Z, w * g_z))
  -0.5 * drop(V %*% s)
}

# The type of estimate of zadr(): "ML", "BC" or "BR".
check_type <- function(type, fun) {
  if (!is.character(type) || length(type) != 1L || !(type %in% c("ML", "BC", "BR")))
    stop_input(sprintf("%s(): 'type' must be one of \"ML\", \"BC\" or \"BR\"", fun))
  type
}

# Replaces the maximum-likelihood estimates of the mean and precision parts of
# a fit (before its zero model is attached) by bias-corrected ones,
#   theta_BC = theta_ML - b(theta_ML),
# or bias-reduced ones, the root of the adjusted score U(theta) - K(theta) b(theta)
# (Firth's adjustment, A = -K b), found by Newton's method on it from the
# bias-corrected estimates (adjusted_score_step()). Keeps the ML estimates and the bias in `bias`; the
# log-likelihood, fitted values, precisions and vcov() are those at the new
# estimates.
adjust_estimates <- function(fit, type, fun) {
  if (type == "ML") return(fit)
  # on degenerate data the bias term cannot be formed (a singular or
  # indefinite information): said as the answer for this type of estimate,
  # not as the linear algebra's message
  withCallingHandlers(adjust_estimates_at(fit, type, fun), error = function(e) {
    if (inherits(e, "zad_input_error")) return()
    stop_input(sprintf(paste0("%s(): the %s estimates are not available on these data: the ",
                              "bias term cannot be computed (%s); use type = \"ML\""),
                       fun, if (type == "BC") "bias-corrected" else "bias-reduced",
                       conditionMessage(e)))
  })
}

adjust_estimates_at <- function(fit, type, fun) {
  blk <- fit_block(fit)
  link <- fit_link(fit)
  ml <- unname(fit_theta(fit))
  if (type == "BC") {
    # the correction is only as accurate as the ML estimates it starts from:
    # a few Fisher steps polish them beyond the fit's stopping test
    ml <- polish_estimates(ml, blk, link)
    b <- zad_bias(ml, blk, link)
    theta <- ml - b
    iters <- 0L
  } else {
    ml <- polish_estimates(ml, blk, link)
    res <- bias_reduced(ml, blk, link, fit$maxiters)
    theta <- res$theta
    iters <- res$iters
    conv <- res$status == "converged"
    b <- zad_bias(theta, blk, link)
    if (!conv)
      warning(sprintf("%s(): the bias-reduced estimates did not converge in %d iterations",
                      fun, fit$maxiters), call. = FALSE)
    fit$converged <- fit$converged && conv
  }
  if (!all(is.finite(theta)) || (link == "identity" && theta[length(theta)] <= 0))
    stop_input(sprintf(paste0("%s(): the %s estimates are not available: the bias term is not ",
                              "finite or makes the precision negative (use type = \"ML\")"),
                       fun, if (type == "BC") "bias-corrected" else "bias-reduced"))
  k <- length(fit$coefficients)
  fit$coefficients[] <- theta[seq_len(k)]
  gamma <- theta[-seq_len(k)]
  if (is.null(fit$precision)) {
    fit$phi <- gamma
  } else {
    fit$precision$coefficients[] <- gamma
    fit$phi <- as.vector(exp(fit$precision$z %*% gamma))
  }
  fit$fitted.values[] <- linear_mean_map(fit$x, fit$coefficients, fit_base(fit))
  fit$loglik <- block_pass(theta, blk, link, "rows")$loglik
  fit$bias <- list(type = type, ml = stats::setNames(ml, names(coef(fit))),
                   bias = stats::setNames(b, names(coef(fit))), iters = iters)
  fit
}

# The bias-reduced estimates, the root of the adjusted score, by Newton's
# method on it from the bias-corrected estimates (which solve the adjusted
# score equations to second order); `ml` the maximum-likelihood estimates.
# maximise()'s result: `theta`, `iters`, `status`.
bias_reduced <- function(ml, blk, link, maxit) {
  maximise(ml - zad_bias(ml, blk, link), function(th) list(loglik = 0),
           function(state, th, ...) adjusted_score(th, blk, link),
           maxit = maxit, final = TRUE,
           direction = function(a, state, th, ...) adjusted_score_step(th, blk, link, a),
           converged = function(step, th, ...)
             max(abs(step) / pmax(1, abs(th + step))) < 1e-10)
}

# Newton steps from `theta` towards the maximum of the likelihood while they
# raise the log-likelihood and the Newton decrement is above rounding (at most
# `steps`). Fisher scoring converges only linearly where the observed and
# expected information differ (small samples, precision models); the observed
# information, from central differences of the score, restores quadratic
# convergence.
polish_estimates <- function(theta, blk, link, steps = 10L) {
  # (full steps only: one that does not raise the log-likelihood ends it)
  maximise(theta, function(th) block_pass(th, blk, link, c("rows", "score", "info")),
           function(pass, th, ...) pass, tol = function(ll) 1e-20, maxit = steps,
           direction = function(pass, state, th, last) observed_newton_step(th, blk, link, pass),
           min_step = 1)$theta
}


# Solves H step = u, H the observed information at theta (the symmetrised
# central differences of the score), for `u` the score of `pass` by default;
# the expected information stands in where H is not positive definite or
# the model has many parameters.
observed_newton_step <- function(theta, blk, link, pass, u = pass$score) {
  npar <- length(theta)
  H <- NULL
  if (npar <= 200L) {
    H <- -central_jacobian(function(th) block_pass(th, blk, link, "score")$score, theta)
    H <- (H + t(H)) / 2
  }
  newton_step(H, pass$info, u, strict = FALSE)
}

# The adjusted score F = U - K b at theta (as `score`, with the expected
# information K as `info`), NULL where the pass or the bias is not finite.
# F has no objective function whose gradient it is: the bias-reduced
# estimates are its root, which maximise() finds with every step taken in
# full.
adjusted_score <- function(theta, blk, link) {
  # (a common precision that is not positive is outside the parameter
  # space: no score there, rather than the digamma of negative parameters)
  if (link == "identity" && !isTRUE(theta[length(theta)] > 0)) return(NULL)
  pass <- block_pass(theta, blk, link, c("score", "info"))
  if (!all(is.finite(pass$info)) || !all(is.finite(pass$score))) return(NULL)
  b <- tryCatch(zad_bias(theta, blk, link, pass$info), error = function(e) NULL)
  if (is.null(b)) return(NULL)
  list(score = pass$score - drop(pass$info %*% b), info = pass$info)
}

# A step of Newton's method for the adjusted score F (`a`, adjusted_score()
# at theta), whose derivative is taken by central differences for models of
# up to 60 parameters (each column costs two passes and two bias terms); for
# larger ones the step of the quasi-Fisher iteration theta + K^{-1} F.
adjusted_score_step <- function(theta, blk, link, a) {
  if (length(theta) <= 60L) {
    J <- central_jacobian(function(th) adjusted_score(th, blk, link)$score, theta)
    step <- if (!is.null(J)) tryCatch(-solve(J, a$score), error = function(e) NULL)
    if (!is.null(step)) return(step)
  }
  spd_solve(a$info, a$score)
}
