# Restricted likelihood (REML) for fits with group effects.
#
# The ML fit maximises the Laplace approximation of the likelihood
# integrated over the group effects b. The REML criterion also integrates
# over the mean coefficients be (a flat prior on vec(be), nb = p K of them):
# with the joint log-density
#   h(be, b) = sum_j w_j l_j(x_j' be + T_j L b_g) - sum_g |b_g|^2 / 2
# (the effects' normal densities without their constants, which cancel with
# the (2 pi)^(m / 2) of the Laplace approximation in b), the criterion is
#   F_R(gamma, theta) = h(be^, b^) - log det H / 2 + (nb / 2) log(2 pi),
# (be^, b^) the joint mode and H the negative Hessian of h there (observed
# information). H is an arrowhead: the group blocks H_g = I + L' A_g L, the
# border B_g = sum_{j in g} w_j (I_K (x) x_j) O_j T_j L and the dense block
# H_be = sum_j w_j (I_K (x) x_j) O_j (I_K (x) x_j'). By the Schur complement
#   log det H = sum_g log det H_g + log det S,
#   S = H_be - sum_g B_g H_g^-1 B_g',
# and S is minus the Hessian in be of the profile h*(be) = max_b h(be, b),
# whose gradient is the envelope sum_j w_j (I_K (x) x_j) s_j. So the joint
# mode is Newton's method on h*(be) with the groups' modes (mixed_modes())
# found at each be, and the same S gives the determinant. The precision
# coefficients gamma and the entries theta of L are the outer parameters,
# maximised by nlminb() with the gradient by central differences and
# polished by laplace_polish(), as the ML fit is.

# REML = TRUE or FALSE, checked; `has_re` whether the formula has group
# effects (without them REML has no variance to correct).
check_reml <- function(REML, has_re) {
  if (!is.logical(REML) || length(REML) != 1L || is.na(REML))
    stop_input("'REML' must be TRUE or FALSE")
  if (REML && !has_re)
    stop_input(paste0("zadr(): REML = TRUE needs group effects in the formula, such as ",
                      "(1 | g): without them no variance is estimated, so there is nothing ",
                      "for REML to correct; use the default REML = FALSE"))
  REML
}

# The fit with group effects by ML or REML (the one call of the front ends
# and of refits).
mixed_fit_of <- function(fit0, re, frame, control, REML = FALSE) {
  if (isTRUE(REML)) zadr_reml_fit(fit0, re, frame, control)
  else zadr_mixed_fit(fit0, re, frame, control)
}

# At the groups' modes `res` (mixed_modes()) for coefficients be and factor
# L: the Schur complement S (nb x nb), minus the Hessian of h*(be), and
# Y = H_g^-1 B_g' (a G x m x nb array), which moves the modes with be to
# first order (db_g = -Y_g dbe).
reml_blocks <- function(res, L, S) {
  if (several_terms(S)) return(terms_reml_blocks(res, S))
  x <- S$blk$x
  h <- res$P$pass$h_eta
  p <- S$p
  K <- S$K
  q <- S$q
  m <- S$m
  G <- S$G
  nb <- p * K
  Hbe <- matrix(0, nb, nb)
  cols <- matrix(0, S$blk$n, nb * m)
  for (k in seq_len(K)) for (l in seq_len(K)) {
    wh <- S$wt * h[, (l - 1L) * K + k]
    Hbe[(k - 1L) * p + seq_len(p), (l - 1L) * p + seq_len(p)] <- crossprod(x, wh * x)
    for (cc in seq_len(p)) for (a in seq_len(q))
      cols[, ((l - 1L) * q + a - 1L) * nb + (k - 1L) * p + cc] <- wh * x[, cc] * S$V[, a]
  }
  B <- rowsum(cols, S$gi, reorder = TRUE)[as.character(seq_len(G)), , drop = FALSE]
  BL <- array(matrix(B, G * nb, m) %*% L, c(G, nb, m))
  Y <- array(0, c(G, m, nb))
  for (cc in seq_len(nb)) Y[, , cc] <- batch_solve(res$R, matrix(BL[, cc, ], G, m))
  Sc <- Hbe - crossprod(matrix(aperm(BL, c(1L, 3L, 2L)), G * m, nb), matrix(Y, G * m, nb))
  list(S = (Sc + t(Sc)) / 2, Y = Y)
}

# The joint mode of h(be, b) at precision coefficients gamma and factor L,
# from be and b: Newton steps on h*(be) (step halving on it), the modes
# moved with be to first order before each search for them, until the
# Newton decrement g' S^-1 g falls below 1e-15 (1 + |h*|). Returns be, the
# groups' modes `res`, the factor of S, the REML criterion `crit` and
# whether the steps converged (`done`); NULL where the modes cannot be
# found or S is not positive definite.
reml_joint_mode <- function(gamma, L, S, be, b, control, charge) {
  nb <- S$p * S$K
  tol <- if (is.null(control$mode_tol)) 1e-9 else control$mode_tol
  maxit <- if (is.null(control$mode_maxiters)) 50L else control$mode_maxiters
  modes <- function(be, b) mixed_modes(c(be, gamma), L, S, b, tol, maxit, charge)
  hstar <- function(res) sum(res$ll_rows) - sum(res$b^2) / 2
  res <- modes(be, b)
  if (is.null(res)) return(NULL)
  done <- FALSE
  for (it in seq_len(maxit)) {
    blk <- reml_blocks(res, L, S)
    fS <- spd_factor(blk$S, fallback = FALSE)
    if (is.null(fS)) return(NULL)
    g <- c(crossprod(S$blk$x, S$wt * res$P$pass$s_eta))
    step <- spd_solve(blk$S, g, fS)
    h0 <- hstar(res)
    if (!all(is.finite(step))) return(NULL)
    if (sum(g * step) < 1e-15 * (1 + abs(h0))) {
      done <- isTRUE(res$done)
      break
    }
    db <- if (several_terms(S)) drop(blk$Y %*% step) else
      matrix(matrix(blk$Y, S$G * S$m, nb) %*% step, S$G, S$m)
    frac <- 1
    repeat {
      r1 <- modes(be + frac * step, res$b - frac * db)
      if (!is.null(r1) && hstar(r1) >= h0 - 1e-12 * (1 + abs(h0))) break
      frac <- frac / 2
      if (frac < 1e-10) return(NULL)
    }
    be <- be + frac * step
    res <- r1
  }
  if (!done) {
    blk <- reml_blocks(res, L, S)
    fS <- spd_factor(blk$S, fallback = FALSE)
    if (is.null(fS)) return(NULL)
  }
  crit <- res$loglik - sum(log(diag(fS$R))) + nb / 2 * log(2 * pi)
  list(be = be, res = res, R = fS$R, crit = crit, loglik = crit, done = done)
}

# The REML criterion as a function of the outer parameters psi = c(gamma,
# theta) (f), with its gradient by central differences (grad, steps 1e-5
# of each parameter's size or of its typical size `typ`), the joint mode
# carried from call to call as the start of the next, and the work charged
# to the running count of the ML fit's kind (stop_mixed_work()).
reml_objective <- function(S, be0, typ, control) {
  env <- objective_state(S, control)
  env$be <- be0
  charge <- env$charge
  r <- S$r
  f <- function(psi) {
    env$evals <- env$evals + 1L
    L <- theta_to_L(psi[-seq_len(r)], S)
    jm <- suppressWarnings(reml_joint_mode(psi[seq_len(r)], L, S, env$be, env$b, control,
                                           charge))
    if (is.null(jm) || !is.finite(jm$crit)) return(-Inf)
    env$be <- jm$be
    env$b <- jm$res$b
    env$last <- jm
    env$par <- psi
    jm$crit
  }
  grad <- function(psi) {
    h <- 1e-5 * pmax(abs(psi), typ)
    keep <- list(be = env$be, b = env$b)
    g <- vapply(seq_along(psi), function(i) {
      e <- numeric(length(psi))
      e[i] <- h[i]
      (f(psi + e) - f(psi - e)) / (2 * h[i])
    }, 1)
    env$be <- keep$be
    env$b <- keep$b
    g
  }
  list(f = f, grad = grad, env = env, label = "REML criterion of the positive parts")
}

# The structure of a mixed fit from its fit without group effects: the
# numbers of mixed_setup() and the scales of the parameters.
mixed_setup_of <- function(fit0, re, frame) {
  bars <- if (is.null(re$bars)) list(re) else re$bars
  rd <- lapply(bars, function(b) {
    d <- random_design(b, frame)
    check_group_levels(d$g, b, fit0$weights)
    d
  })
  check_term_overlap(rd, bars)
  S <- mixed_setup_terms(fit0$y, fit0$x, fit0$precision$z, fit0$weights, rd, fit_base(fit0),
                         vapply(bars, function(b) isTRUE(b$diag), NA))
  if (length(rd) == 1L) rd <- rd[[1L]]
  th_scale <- S$eff_scale[S$Lidx[, 1L]]
  list(S = S, rd = rd, typ = c(if (S$common) 1 else 1 / column_scale(fit0$precision$z),
                               1 / th_scale))
}

# A term's grouping factor `g` must have two or more levels among the rows
# of positive weight `w` (rows of weight zero take no part: their groups do
# not count).
check_group_levels <- function(g, bar, w) {
  G <- if (is.null(w)) nlevels(g) else length(unique(as.integer(g)[w > 0]))
  if (G < 2L)
    stop_input(sprintf(paste0("the grouping factor '%s' has %d level%s; group effects need ",
                              "two or more"), deparse1(bar$group), G,
                       if (is.null(w) || G == nlevels(g)) "" else
                         " among the rows of positive weight"))
  invisible()
}

# Two terms that group the rows alike (the same partition, whatever the
# labels: (1 | a) and (1 | a/a), or a:b where b has one level within each a)
# and share an effect column give each group the sum of two independent
# effects of that column: only the sum of their variances is identified, so
# the split between the terms (and every interval of it) is arbitrary.
check_term_overlap <- function(rd, bars) {
  k <- length(rd)
  if (k < 2L) return(invisible())
  for (i in seq_len(k - 1L)) for (j in (i + 1L):k) {
    gi <- rd[[i]]$g; gj <- rd[[j]]$g
    same <- nlevels(gi) == nlevels(gj) &&
      nlevels(interaction(gi, gj, drop = TRUE)) == nlevels(gi)
    common <- intersect(colnames(rd[[i]]$V), colnames(rd[[j]]$V))
    if (same && length(common))
      stop_input(sprintf(paste0("the group-effect terms on '%s' and '%s' group the rows alike ",
                                "and both have the effect%s %s: only the sum of their ",
                                "variances is identified; keep one term, or give each its ",
                                "own effects (e.g. (1 | g) + (0 + x | g))"),
                         deparse1(bars[[i]]$group), deparse1(bars[[j]]$group),
                         if (length(common) > 1L) "s" else "",
                         paste0("'", common, "'", collapse = ", ")))
  }
  invisible()
}

# The REML fit with group effects, started from the ML fit (whose
# non-convergence, if any, is left to the REML fit to report): the search
# in psi = c(gamma, theta) within the variances' bounds, diagonal entries of
# L that end at zero held there, and the polish of the others.
#
# The fit reports be at the joint mode (as glmmTMB does), logLik() = the
# REML criterion (with the zero model's log-likelihood, which REML does not
# change), and the covariance of (be, gamma, theta) of the Gaussian
# approximation of the joint posterior (TMB's, so glmmTMB's): V_psi = (-H)^-1
# from the criterion's Hessian H in psi, and for be
#   S^-1 + J V_psi J',  with cross block J V_psi,
# J = d be^ / d psi (central differences of the joint mode): the
# conditional covariance S^-1 of be given psi, widened by the uncertainty of
# psi.
zadr_reml_fit <- function(fit0, re, frame, control) {
  fm <- withCallingHandlers(zadr_mixed_fit(fit0, re, frame, control), warning = function(w)
    if (grepl("may not be at its maximum", conditionMessage(w), fixed = TRUE))
      invokeRestart("muffleWarning"))
  ms <- mixed_setup_of(fit0, re, frame)
  S <- ms$S
  typ <- ms$typ
  r <- S$r
  nb <- S$p * S$K
  ti <- r + seq_len(nrow(S$Lidx))
  gamma0 <- if (S$common) log(fm$phi[1L]) else fm$precision$coefficients
  # (variances the ML fit puts at zero start off their bound, where the
  # criterion's slope in them would vanish by symmetry)
  th0 <- random_theta(fm$random)
  small <- S$Ldiag & th0 < 0.05 * typ[ti]
  th0[small] <- 0.1 * typ[ti][small]
  obj <- reml_objective(S, as.vector(fm$coefficients), typ, control)
  pol <- reml_search(obj, unname(c(gamma0, th0)), typ, S, control)
  opt <- pol$opt
  at_zero <- pol$at_zero
  free <- pol$free
  psi <- pol$par
  vc <- reml_vcov(obj, psi, free, typ, pol$H, nb)
  crit <- obj$f(psi)
  jm <- obj$env$last
  conv <- is.finite(crit) && negative_definite(pol$H, typ[free]) &&
    isTRUE(pol$decrement >= 0 && pol$decrement < 1e-4) && isTRUE(jm$done)
  fit <- reml_fit_object(fm, fit0, S, jm, psi, vc, at_zero)
  fit$loglik <- crit + (if (is.null(fit0$zero)) 0 else fit0$zero$loglik)
  fit$converged <- conv
  fit$iters <- opt$iterations
  fit$random$evaluations <- obj$env$evals
  fit$random$work <- obj$env$work
  mixed_fit_report(conv, fit$loglik, obj$env$evals, pol, jm$res, control, reml = TRUE)
  fit
}

# The search in psi = c(gamma, theta) from `start`: nlminb() within the
# variances' bounds, the diagonal entries of L that end at zero held there
# and the rest polished (laplace_polish()). The criterion is even in a
# diagonal entry whose column is otherwise zero, so its slope vanishes at
# zero and a search can end there with the maximum just off the bound: a
# held entry is tried at a few small values, and where one of them raises
# the criterion the search is made again from the best. Returns the
# polish's result with the search's (`opt`) and the entries held
# (`at_zero`).
reml_search <- function(obj, start, typ, S, control) {
  r <- S$r
  ti <- r + seq_len(nrow(S$Lidx))
  lower <- c(rep(-Inf, r), ifelse(S$Ldiag, 0, -Inf))
  rounds <- if (is.null(control$polish_maxiters)) 4L else control$polish_maxiters
  for (again in 1:3) {
    opt <- laplace_search(obj, start, lower, 1 / typ, control)
    psi <- opt$par
    at_zero <- S$Ldiag & psi[ti] <= 1e-6 * typ[ti]
    psi[ti[at_zero]] <- 0
    pol <- laplace_polish(obj, psi, c(rep(TRUE, r), !at_zero), typ, S, r, rounds)
    if (!any(at_zero) || again == 3L || !is.finite(pol$loglik)) break
    best <- pol$loglik
    start <- NULL
    for (j in ti[at_zero]) for (t in c(0.003, 0.01, 0.03, 0.1, 0.3)) {
      cand <- pol$par
      cand[j] <- t * typ[j]
      v <- obj$f(cand)
      if (is.finite(v) && v > best + 1e-8 * (1 + abs(pol$loglik))) {
        best <- v
        start <- cand
      }
    }
    if (is.null(start)) break
  }
  pol$opt <- opt
  pol$at_zero <- at_zero
  pol
}

# The covariance of c(vec(be), gamma, theta) at psi (see zadr_reml_fit()),
# H the criterion's Hessian in the free entries of psi; NA for the entries
# held at zero, and only the block S^-1 of be where H is not negative
# definite.
reml_vcov <- function(obj, psi, free, typ, H, nb) {
  np <- length(psi)
  vc <- matrix(NA_real_, nb + np, nb + np)
  obj$f(psi)
  Vs <- chol2inv(obj$env$last$R)
  Vp <- if (negative_definite(H, typ[free])) spd_inverse(-H)
  J <- if (!is.null(Vp)) central_jacobian(function(v) {
    pp <- psi
    pp[free] <- v
    if (is.finite(obj$f(pp))) obj$env$last$be
  }, psi[free], 1e-4 * pmax(abs(psi[free]), 0.1 * typ[free]))
  ib <- seq_len(nb)
  if (is.null(J)) {
    vc[ib, ib] <- Vs
    return(vc)
  }
  ip <- nb + which(free)
  vc[ib, ib] <- Vs + J %*% Vp %*% t(J)
  vc[ib, ip] <- J %*% Vp
  vc[ip, ib] <- t(vc[ib, ip])
  vc[ip, ip] <- Vp
  vc
}

# The ML fit `fm` with the REML estimates in its place: be and the modes at
# the joint mode `jm`, the precision and covariance parameters psi, the
# covariance `vc`, and what follows from them (fitted values, the modes'
# conditional covariances given be, singularity).
reml_fit_object <- function(fm, fit0, S, jm, psi, vc, at_zero) {
  r <- S$r
  gamma <- psi[seq_len(r)]
  theta <- psi[-seq_len(r)]
  L <- theta_to_L(theta, S)
  be <- matrix(jm$be, S$p, S$K, dimnames = dimnames(fm$coefficients))
  fitted <- mean_map(fit0$x %*% be + modes_offset(jm$res, L, S), fit_base(fit0))
  dimnames(fitted) <- dimnames(fm$fitted.values)
  dimnames(vc) <- dimnames(fm$random$vcov)
  fm$coefficients <- be
  if (S$common) {
    fm$phi <- exp(gamma)
  } else {
    fm$precision$coefficients <- stats::setNames(gamma, names(fm$precision$coefficients))
    fm$phi <- as.vector(exp(fit0$precision$z %*% gamma))
  }
  fm$fitted.values <- fitted
  rd <- lapply(fm$random$parts, function(p)
    list(g = p$group, V = p$V, xlevels = p$xlevels, contrasts = p$contrasts))
  part <- mixed_random_part(if (length(rd) == 1L) rd[[1L]] else rd, fm$random$terms, S, theta,
                            jm$res, at_zero, colnames(fm$coefficients))
  fm$random <- random_parts(part$parts, fm$random$terms, vc, fm$random$log_phi,
                            fm$random$evaluations, fm$random$work)
  fm$REML <- TRUE
  fm
}

# anova() on REML fits: the restricted likelihood is that of the residuals
# of the mean design, so criteria of fits with different mean designs (or
# of a REML fit and an ML fit) are of different data and are not compared;
# REML fits with the same mean design (different group effects or
# precision parts) are.
check_reml_anova <- function(fits) {
  reml <- vapply(fits, function(f) isTRUE(f$REML), NA)
  if (!any(reml)) return(invisible())
  if (!all(reml))
    stop_input(sprintf(paste0("anova(): fit%s %s %s REML and the others by maximum likelihood: ",
                              "their log-likelihoods are not comparable; refit the REML fits ",
                              "with REML = FALSE"),
                       if (sum(reml) > 1L) "s" else "", paste(which(reml), collapse = ", "),
                       if (sum(reml) > 1L) "are" else "is"))
  x1 <- unname(fits[[1L]]$x)
  same <- vapply(fits, function(f) isTRUE(all.equal(unname(f$x), x1, tolerance = 0)), NA)
  if (!all(same))
    stop_input(sprintf(paste0("anova(): REML fits %s have mean (fixed) parts other than fit 1's: ",
                              "restricted likelihoods of different mean parts are not comparable; ",
                              "compare them refitted with REML = FALSE"),
                       paste(which(!same), collapse = ", ")))
  invisible()
}

# drop1() on a REML fit: dropping a mean term changes the mean design, so
# the refits' criteria, their AICs and likelihood-ratio tests would compare
# restricted likelihoods of different data (whatever `test` is, the table
# shows them); the terms of the precision and zero models keep the mean
# design and are dropped as usual.
check_reml_drop1 <- function(model) {
  if (model == "mean")
    stop_input(paste0("drop1(): the refits without each mean term would be REML fits of ",
                      "different mean parts, whose criteria and AICs are not comparable; ",
                      "refit with REML = FALSE to drop mean terms"))
  invisible()
}
