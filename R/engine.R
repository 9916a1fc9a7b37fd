# The R engine: joint Fisher scoring of the mean coefficients and the
# precision parameters, for the models the native routine does not fit (a
# precision submodel, case weights).
#
# Parameters are stacked as theta = c(vec(be), gamma): be is the p x (D - 1)
# coefficient matrix of the log-ratio predictors eta = x be (stacked by
# columns), gamma the precision parameters. With the "log" link the row
# precisions are phi_j = exp(z_j' gamma); with the "identity" link the
# precision is common and gamma is phi itself (z is then a column of ones).
#
# Everything is computed by block_pass(), one pass over a block of rows giving
# the row log-likelihood terms and the sums (log-likelihood, score, expected
# information) over the block. The fit, vcov() and the log-likelihood at given
# estimates all call it; sums over several blocks are sums of their passes.

# The data of a block of rows, prepared once: `pos` marks the positive entries
# of y (n x D), `ipos` their positions (NULL when every entry is positive),
# `ly` log(y) at the positive entries and 0 elsewhere (from `y` or, when given,
# from `logy`, whose entries at the zeros are never read) and `sly` its row
# sums; `x`, `z` the mean
# and precision designs, `w` the case weights (NULL: unit weights).
data_block <- function(y = NULL, x = NULL, z = NULL, w = NULL, pos = y > 0,
                       logy = NULL) {
  n <- nrow(pos)
  D <- ncol(pos)
  ipos <- if (all(pos)) NULL else which(pos)
  ly <- NULL
  if (!is.null(logy) || !is.null(y)) {
    if (is.null(ipos)) {
      ly <- if (is.null(logy)) log(y) else logy
      dimnames(ly) <- NULL
    } else {
      ly <- matrix(0, n, D)
      ly[ipos] <- if (is.null(logy)) log(y[ipos]) else logy[ipos]
    }
  }
  list(n = n, D = D, pos = pos, ipos = ipos, ly = ly, sly = if (!is.null(ly)) rowSums(ly),
       x = x, z = z, w = w)
}

# One pass over a block of rows at parameters `theta` (see the top of the
# file) with precision link `link`. `parts` as in dirichlet_terms(). Returns
#   rows    the unweighted row log-likelihood terms (n-vector);
#   loglik  their weighted sum;
#   score   the weighted score with respect to theta;
#   info    the weighted expected information of theta, cross terms included;
#   estfun  the weighted score contributions of the rows (n x length(theta),
#           columns in the order of theta), whose column sums are the score;
#   eta     the unweighted derivatives of each row's term with respect to its
#           log-ratio predictors eta_j (K = D - 1 of them, the reference
#           dropped): `s_eta` (n x K) the row scores, `h_eta` and `i_eta`
#           (n x K^2, entry (c, d) in column (d - 1) K + c) the observed and
#           the expected row information -d^2 rows / d eta d eta' (see
#           eta_information());
# with `keep`, also the means and precisions (and q = psi'(alpha) m^2 where
# the information was computed), which a later call for other parts at the
# same parameters takes as `prev` instead of recomputing them.
block_pass <- function(theta, blk, link = c("log", "identity"),
                       parts = c("rows", "score", "info"), prev = NULL, keep = FALSE) {
  link <- match.arg(link)
  x <- blk$x
  if (is.null(prev)) {
    p <- ncol(x)
    K <- blk$D - 1L
    be <- matrix(theta[seq_len(p * K)], p, K)
    gamma <- theta[-seq_len(p * K)]
    # (a block may carry an n x K offset of the predictors: the group
    # effects of a mixed model)
    mu <- if (is.null(blk$offset)) linear_mean_map(x, be) else
      mean_map(x %*% be + blk$offset)
    m <- if (is.null(blk$ipos)) mu else renormalise(mu, blk$pos)
    if (link == "log") {
      Z <- blk$z
      phi <- exp(drop(Z %*% gamma))
      dphi <- phi
    } else {
      Z <- matrix(1, blk$n, 1L)
      phi <- gamma
      dphi <- 1
    }
  } else {
    # the means and precisions of an earlier pass at the same parameters
    m <- prev$m
    phi <- prev$phi
    dphi <- prev$dphi
    Z <- prev$Z
  }
  w <- blk$w
  # the observed information, the row scores and the derivatives in the
  # predictors build on the score terms
  tt <- dirichlet_terms(m, phi, blk,
                        union(parts, c(if (any(c("observed", "eta") %in% parts)) c("score", "info"),
                                       if ("estfun" %in% parts) "score")))
  out <- list()
  if ("rows" %in% parts) {
    out$rows <- tt$rows
    out$loglik <- if (is.null(w)) sum(tt$rows) else sum(w * tt$rows)
  }
  if ("score" %in% parts) {
    s_eta <- tt$s_eta[, -1L, drop = FALSE]
    wd <- dphi * tt$s_phi
    if (!is.null(w)) {
      s_eta <- w * s_eta
      wd <- w * wd
    }
    out$score <- c(crossprod(x, s_eta), crossprod(Z, wd))
  }
  if ("estfun" %in% parts) {
    # row j's score: x_j s_eta[j, c] for the coefficients of log-ratio c,
    # z_j dphi_j s_phi[j] for the precision parameters
    p <- ncol(x)
    K <- blk$D - 1L
    rw <- if (is.null(w)) 1 else w
    out$estfun <- cbind(x[, rep(seq_len(p), K), drop = FALSE] *
                          (rw * tt$s_eta[, rep(seq_len(K) + 1L, each = p), drop = FALSE]),
                        Z * (rw * dphi * tt$s_phi), deparse.level = 0)
  }
  if ("info" %in% parts)
    out$info <- information_blocks(m, tt$q, phi, tt$tphi, x, Z, dphi, w)
  if ("observed" %in% parts)
    out$observed <- information_blocks(m, tt$q, phi, tt$tphi, x, Z, dphi, w,
                                       list(s_eta = tt$s_eta, s_phi = tt$s_phi,
                                            d2phi = if (link == "log") phi else 0))
  if ("eta" %in% parts) {
    out$s_eta <- tt$s_eta[, -1L, drop = FALSE]
    out[c("h_eta", "i_eta")] <- eta_information(m, tt$q, phi, tt$s_eta)
  }
  if (keep) out[c("m", "phi", "dphi", "Z")] <- list(m, phi, dphi, Z)
  # (and, where they were computed, psi'(alpha) m^2, the q of the information)
  if (keep && !is.null(tt$q)) out$q <- tt$q
  out
}

# The information of each row's term about its own log-ratio predictors
# eta_c (c = 2..D, the reference dropped), for means m, q and the row scores
# s = s_eta of dirichlet_terms() (n x D). Differentiating
# s_c = phi m_c (r_c - rbar) once more, with dm_c / deta_d = m_c (delta_cd - m_d)
# and dr_c / deta_d = -psi'(alpha_c) phi m_c (delta_cd - m_d),
#   -d^2 rows / deta_c deta_d
#     = phi^2 (delta_cd q_c - m_d q_c - m_c q_d + m_c m_d Q)
#       - (delta_cd s_c - m_d s_c - m_c s_d):
# the expected information of information_blocks() (the first line) less a
# term with mean zero. Returns the observed and the expected information,
# each n x K^2 (entry (c, d) in column (d - 1) K + c).
eta_information <- function(m, q, phi, s) {
  D <- ncol(m)
  K <- D - 1L
  Q <- rowSums(q)
  phi2 <- phi^2
  obs <- ex <- matrix(0, nrow(m), K * K)
  for (u in seq_len(K)) {
    cu <- u + 1L
    for (v in u:K) {
      cv <- v + 1L
      e <- m[, cu] * (m[, cv] * Q - q[, cv]) - m[, cv] * q[, cu]
      o <- m[, cv] * s[, cu] + m[, cu] * s[, cv]
      if (u == v) {
        e <- e + q[, cu]
        o <- o - s[, cu]
      }
      e <- phi2 * e
      ex[, (v - 1L) * K + u] <- ex[, (u - 1L) * K + v] <- e
      obs[, (v - 1L) * K + u] <- obs[, (u - 1L) * K + v] <- e + o
    }
  }
  list(obs, ex)
}

# One line of the trace of a fit: the iteration and the log-likelihood of the
# Dirichlet part (the positive parts given the zero patterns), which the
# pattern model's log-likelihood completes to logLik() (trace_result()).
trace_iteration <- function(fun, it, loglik, change) {
  message(sprintf("%s(): iteration %d: log-likelihood of the positive parts %.10g%s", fun, it,
                  loglik, if (is.finite(change)) sprintf(" (change %.3g)", change) else ""))
}

# The last line of the trace of a fit: its log-likelihood as logLik() reports
# it, the Dirichlet part and the zero-pattern model's part.
trace_result <- function(fit, fun) {
  if (!isTRUE(fit$control$trace)) return(invisible(NULL))
  zero <- if (is.null(fit$zero)) 0 else fit$zero$loglik
  message(sprintf(paste0("%s(): %s after %d iteration%s: log-likelihood %.10g (as logLik() ",
                         "reports it) = %.10g of the positive parts + %.10g of the zero-pattern ",
                         "model%s"),
                  fun, if (isTRUE(fit$converged)) "converged" else "stopped", fit$iters,
                  if (fit$iters == 1L) "" else "s", fit$loglik, fit$loglik - zero, zero,
                  if (is.null(fit$zero)) " (zero = NULL: the patterns are taken as given)" else ""))
}

# What makes the score or the information overflow: the covariates, or,
# when the case weights are far larger than them, the weights. Covariates of
# moderate size (at most 1e3) overflow nothing at coefficients of moderate
# size: there the estimates themselves ran off (means or precisions going to
# zero or infinity along a direction the data do not bound).
overflow_cause <- function(blk) {
  big_x <- max(abs(blk$x), abs(blk$z), 1)
  if (!is.null(blk$w) && max(blk$w) > 1e100 * big_x)
    return(sprintf(paste0("case weights this large (the largest is %.3g) overflow the arithmetic ",
                          "of the model; rescale 'weights' (a common factor does not change the ",
                          "estimates)"), max(blk$w)))
  if (big_x > 1e3)
    return(sprintf(paste0("covariates this large overflow the arithmetic of the model (the largest ",
                          "is %.3g in absolute value; rescale them)"), big_x))
  paste0("the estimates run off: some means or precisions go to zero or infinity along a ",
         "direction the data do not bound (a component present in very few rows, or separated ",
         "by the covariates); see screen_components() and pool_components(), or simplify the ",
         "precision model")
}

# The step of one iteration: Newton's on the observed information `obs` when
# it is positive definite (close to the maximum, and wherever the
# log-likelihood is concave), else Fisher scoring's on the expected
# information `info` (spd_solve()). With `strict` (the R engine's
# iteration), a step that is not finite or a nearly singular factor of `obs`
# also send it to the expected information.
newton_step <- function(obs, info, score, strict = TRUE) {
  f <- if (!is.null(obs)) spd_factor(obs, rcond = if (strict) 1e-12 else 0, fallback = FALSE)
  if (!is.null(f)) {
    step <- spd_solve(obs, score, f)
    if (!strict || all(is.finite(step))) return(step)
  }
  spd_solve(info, score)
}

# Starting values. The coefficients: a few scoring steps (from zero) of the
# multinomial quasi-likelihood sum_j w_j sum_S y_jk log m_jk, whose score
# sum_j w_j x_j (y_jc - m_jc) vanishes in expectation under the model
# (E y_jk = m_jk): consistent for be and cheap, as it needs no special
# functions. Its information is information_blocks() with q = m and phi = 1.
# The precision: from the moments of the positive parts at these means: in
# rows with two or more positive components, (y_k - m_k)^2 / (m_k (1 - m_k))
# has expectation 1 / (phi_j + 1).
engine_start <- function(blk, steps = 2L, rows = 5000L) {
  # (a start needs no more than a few thousand rows: beyond that, an evenly
  # spaced subset of them)
  if (blk$n > rows) blk <- block_rows(blk, unique(round(seq(1, blk$n, length.out = rows))))
  x <- blk$x
  p <- ncol(x)
  K <- blk$D - 1L
  pos <- blk$pos
  w <- blk$w
  y <- exp(blk$ly) * pos
  # the quasi-likelihood's scoring steps, taken in full (no objective)
  scores <- function(state, be, last) {
    mu <- linear_mean_map(x, matrix(be, p, K))
    m <- if (is.null(blk$ipos)) mu else renormalise(mu, pos)
    r <- (y - m)[, -1L, drop = FALSE]
    if (!is.null(w)) r <- w * r
    list(score = c(crossprod(x, r)), info = multinomial_information(m, x, w))
  }
  be <- maximise(numeric(p * K), function(be) list(loglik = 0), scores, maxit = steps,
                 converged = function(...) FALSE)$theta
  mu <- linear_mean_map(x, matrix(be, p, K))
  m <- if (is.null(blk$ipos)) mu else renormalise(mu, pos)
  multi <- rowSums(pos) > 1
  sq <- (y - m)^2 / (m * (1 - m))
  sq[!(pos & multi)] <- 0
  v <- rowSums(sq)
  if (is.null(w)) w <- 1
  # log(phi_j): a linear function of z_j fitted to -log of the rows' mean
  # standardised squares (each estimates 1 / (phi_j + 1)), shifted so that
  # the pooled moment holds
  fit_rows <- which(multi & w > 0 & v > 0)
  lphi <- numeric(blk$n)
  if (length(fit_rows) > 2L * ncol(blk$z)) {
    b <- qr.coef(qr(blk$z[fit_rows, , drop = FALSE]),
                 -log(v[fit_rows] / rowSums(pos)[fit_rows]))
    if (!anyNA(b) && all(is.finite(b))) lphi <- drop(blk$z %*% b)
  }
  count <- sum(w * rowSums(pos & multi))
  wv <- w * v
  a <- (count - sum(wv)) / sum(wv * exp(lphi))
  if (!is.finite(a) || a <= 0) {
    lphi <- numeric(blk$n)
    a <- 1
  }
  lphi <- pmin(pmax(lphi + log(a), log(0.1)), log(1e6))
  gamma <- qr.coef(qr(blk$z), lphi)
  gamma[is.na(gamma)] <- 0
  c(be, gamma)
}

# The information of the quasi-likelihood of engine_start(): the mean block
# of information_blocks() with q = m and phi = 1, where (the rows of m
# summing to one) the weight of the (eta_c, eta_d) block reduces to the
# multinomial delta_cd m_c - m_c m_d. The zero-pattern model's information
# has the same form (zero_information()).
#
# For probabilities m (n x (K + 1), column 1 the reference), a design X
# (n x p) and weights w, the information of the stacked coefficients
# (be_1, ..., be_K), each of length p, is
#   sum_j w_j (diag(m_j) - m_j m_j') (x) x_j x_j'
# (m_j the K non-reference probabilities of row j). The second term is the
# cross-product M'M of the n x Kp matrix with rows sqrt(w_j) m_j (x) x_j, one
# BLAS call (dsyrk); the first is block diagonal, its K blocks
# sum_j w_j m_ju x_j x_j' read off the K x p^2 product of the weighted
# probabilities with the products x_js x_jt. Rows are taken a block at a time
# so that M stays small whatever n.
multinomial_information <- function(m, X, w = NULL) {
  n <- nrow(X)
  K <- ncol(m) - 1L
  p <- ncol(X)
  Kp <- K * p
  if (is.null(w)) w <- rep(1, n)
  info <- matrix(0, Kp, Kp)
  if (!K || !n) return(info)
  # column (u, s) of M, u the component and s the covariate
  cu <- rep(seq_len(K) + 1L, each = p)
  cs <- rep(seq_len(p), K)
  # the products x_js x_jt, column (s, t) with s running fastest
  ps <- rep(seq_len(p), p)
  pt <- rep(seq_len(p), each = p)
  diag_part <- matrix(0, K, p * p)
  size <- max(Kp, as.integer(2^16 %/% max(Kp, p * p)))
  for (start in seq.int(1L, n, by = size)) {
    i <- start:min(n, start + size - 1L)
    mi <- m[i, , drop = FALSE]
    Xi <- X[i, , drop = FALSE]
    M <- (sqrt(w[i]) * mi)[, cu, drop = FALSE] * Xi[, cs, drop = FALSE]
    info <- info - crossprod(M)
    diag_part <- diag_part + crossprod(w[i] * mi[, -1L, drop = FALSE],
                                       Xi[, ps, drop = FALSE] * Xi[, pt, drop = FALSE])
  }
  # entry (u, s, t) of the diagonal blocks goes to row (u - 1) p + s, column
  # (u - 1) p + t
  u <- rep(seq_len(K), p * p)
  idx <- cbind((u - 1L) * p + rep(ps, each = K), (u - 1L) * p + rep(pt, each = K))
  info[idx] <- info[idx] + as.vector(diag_part)
  info
}

# The rows `i` of a block.
block_rows <- function(blk, i) {
  sub <- function(a) if (is.null(a)) NULL else a[i, , drop = FALSE]
  data_block(x = sub(blk$x), z = sub(blk$z), w = blk$w[i], pos = sub(blk$pos),
             logy = sub(blk$ly))
}

# Whether a step from log-likelihood `old` to `new` is taken: it may not
# decrease it by more than rounding. (Close to the maximum the log-likelihood
# changes by less than its rounding error, while the score still points the
# way: the Fisher steps are then taken as they are.)
increases <- function(new, old) is.finite(new) && new >= old - 1e-12 * (1 + abs(old))

# Fits by Newton's method with step halving: from the start, each iteration
# makes one pass (log-likelihood, score, information) and stops when the
# log-likelihood changed by less than `tol` since the previous iteration;
# otherwise it steps theta by H^{-1} score, H the observed information (minus
# the Hessian) where it is positive definite and the expected information
# (Fisher scoring) elsewhere, halving the step until the log-likelihood does
# not decrease. The precision is fitted on the log scale (`z` NULL: a common
# precision, z a column of ones).
#
# Fisher scoring alone converges at the rate of the largest eigenvalue of
# I_exp^-1 I_obs less one: where the data stray from the model the observed
# curvature in the direction of the precision and its cross terms with the
# mean can be twice the expected one (about 1.9 on species data with a
# precision model), and the steps then overshoot and alternate in sign,
# shrinking by a few percent an iteration (over a hundred iterations).
# Newton's steps on the observed information converge quadratically there
# as elsewhere.
#
# Returns be, gamma, phi (a number for a common precision, else the n-vector
# of row precisions), iters, and, with the meaning of the native routine's
# result, `loglik`: the log-likelihood of the last iteration's pass (when all
# `maxiters` iterations were used: before its update) and `loglik_final`, the
# log-likelihood at the returned estimates. `fun` names the caller in
# messages. With `trace`, each iteration reports its log-likelihood (that of
# the positive parts given the patterns) through message().
zadr_engine_fit <- function(y, x, z = NULL, weights = NULL, tol = 1e-10 * nrow(y),
                            maxiters = 100L, pos = y > 0, fun = "zadr", trace = FALSE) {
  n <- nrow(y)
  p <- ncol(x)
  K <- ncol(y) - 1L
  common <- is.null(z)
  if (common) z <- matrix(1, n, 1L)
  blk <- data_block(y, x, z, weights, pos)
  size <- if (is.null(weights)) n else sum(weights)
  derivs <- function(pass, theta, last) {
    # Close to the maximum (a full step changed the log-likelihood by less
    # than 1e-3 per unit of weight) the information of the previous point is
    # kept: it changes by the order of the step, so the next step still
    # shrinks the distance to the maximum by a large factor, and its trigamma
    # (the costliest special function of the pass) is spared. Where the
    # iteration stops is decided by the log-likelihood as before.
    near <- !is.null(last) && last$t == 1 && isTRUE(abs(pass$loglik - last$loglik) < 1e-3 * size)
    d <- block_pass(theta, blk, parts = if (near) "score" else c("score", "info", "observed"),
                    prev = pass)
    if (near) d[c("info", "observed")] <- last$d[c("info", "observed")]
    if (!all(is.finite(d$info)) || !all(is.finite(d$score))) return(NULL)
    d
  }
  start <- if (common) engine_start(blk) else nested_start(blk, y, x, z, weights, tol, maxiters, pos, fun)
  res <- maximise(start, function(theta) block_pass(theta, blk, parts = "rows", keep = TRUE),
                  derivs, maxit = maxiters, min_step = 2^-30,
                  direction = function(d, pass, theta, last) newton_step(d$observed, d$info, d$score),
                  settled = function(ll, previous) isTRUE(tol > abs(ll - previous)),
                  trace = if (trace) function(it, ll, change) trace_iteration(fun, it, ll, change))
  if (res$status == "failed")
    stop_input(sprintf(paste0("%s(): the score or the expected information is not finite at ",
                              "iteration %d: %s"), fun, res$iters, overflow_cause(blk)))
  theta <- res$theta
  # (the log-likelihood of the last iteration's pass: when every iteration
  # was used, the one before its step)
  loglik <- if (res$status == "maxit") res$previous else res$state$loglik
  be <- matrix(theta[seq_len(p * K)], p, K)
  gamma <- theta[-seq_len(p * K)]
  phi <- if (common) exp(gamma) else as.vector(exp(z %*% gamma))
  list(be = be, gamma = gamma, phi = phi, loglik = loglik,
       loglik_final = res$state$loglik, iters = res$iters)
}

# The start of a fit with a precision model: the fit with a common precision
# phi, which the model nests where the span of z holds the constant (then
# gamma with z gamma = log(phi) exists). As the iteration only takes steps
# that do not lower the log-likelihood, the fit cannot end below the nested
# one; and a precision model of the constant alone starts at its maximum.
# Where the span of z does not hold the constant, or the common fit fails,
# the start is engine_start()'s.
nested_start <- function(blk, y, x, z, weights, tol, maxiters, pos, fun) {
  fit0 <- tryCatch(nested_fit(y, x, weights, tol, maxiters, pos, fun), error = function(e) NULL)
  if (is.null(fit0) || !all(is.finite(fit0$be)) || !is.finite(fit0$gamma))
    return(engine_start(blk))
  # (a column of ones takes log(phi) as it is: at high precision the
  # log-likelihood changes with the last bits of log(phi))
  one <- which(colSums(z != 1) == 0)
  if (length(one)) {
    gamma <- numeric(ncol(z))
    gamma[one[1L]] <- fit0$gamma
  } else {
    lphi <- rep(fit0$gamma, nrow(z))
    gamma <- qr.coef(qr(z), lphi)
    gamma[is.na(gamma)] <- 0
    if (max(abs(drop(z %*% gamma) - lphi)) > 1e-8 * (1 + abs(fit0$gamma)))
      return(engine_start(blk))
  }
  c(fit0$be, gamma)
}

# The fit with a common precision (be, and gamma = log(phi)) that a
# precision model nests: by the compiled routine where a fit of that model
# would use it (fits_natively()) and it ends with no message on the console,
# else by the R engine.
nested_fit <- function(y, x, weights, tol, maxiters, pos, fun) {
  if (all(pos == (y > 0)) && fits_natively(y, x, NULL, weights, list())) {
    run <- tryCatch(run_native(zadr_irls_cpp(y, x, positive_columns(zero_structure(y)), log(y),
                                             tol, maxiters)),
                    error = function(e) NULL)
    res <- run$value
    if (!is.null(res) && !length(run$console) && res$iters < maxiters && is.finite(res$phi) &&
        res$phi > 0)
      return(list(be = res$be, gamma = log(res$phi)))
  }
  zadr_engine_fit(y, x, NULL, weights, tol, maxiters, pos, fun)
}

# The pieces of a "zadr" fit the pass needs: its parameters theta (for a
# common precision, phi on its natural scale), the precision link and the
# block of its rows (rows of weight zero add nothing to the sums).
fit_theta <- function(object) {
  if (!is.null(object$constraint)) return(constrained_theta(object))
  c(object$coefficients,
    if (is.null(object$precision)) object$phi else object$precision$coefficients)
}

fit_link <- function(object) if (is.null(object$precision)) "identity" else "log"

fit_block <- function(object) {
  # the pass takes the reference component as the first column
  base <- fit_base(object)
  y <- if (base == 1L) object$y else object$y[, reference_first(ncol(object$y), base), drop = FALSE]
  data_block(y, object$x, object$precision$z, object$weights)
}

# The pass of a fit at its estimates (or at other parameters `theta`, in the
# order of coef(object)): row terms for every row of the fit, weighted
# log-likelihood, score and expected information.
fit_pass <- function(object, parts = c("rows", "score", "info"),
                     theta = fit_theta(object)) {
  if (!is.null(object$constraint)) return(constrained_fit_pass(object, parts, theta))
  block_pass(unname(theta), fit_block(object), fit_link(object), parts)
}

