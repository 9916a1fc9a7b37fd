# Profile likelihoods of fits with group effects.
#
# Every point of a profile is a Laplace fit with one outer parameter held:
# the maximum of the Laplace log-likelihood over all the others (the other
# fixed coefficients, the precision parameters and the entries of L, the
# groups' modes found anew at every evaluation), by the fit's own search and
# polish (laplace_maximise_held()), warm-started from the neighbouring point.
# The limits are found by profile_limits() on the signed root of the
# likelihood ratio, as for fits without group effects.
#
# The parameters profiled are those of confint(): the mean coefficients, the
# precision parameters (a common precision on the log scale, its limits
# transformed back; the interval does not depend on the scale) and the
# standard deviations of the effects. The standard deviation of effect i is
# the norm of row i of L, a single entry of L only for the first effect (or
# with a diagonal Sigma). The unstructured Sigma is therefore written, for
# the profile of effect i, with the Cholesky factor of the effects taken in
# the order (i, the others): L has the pattern P' T P of the permuted lower
# triangle T, row i holds the one entry L_ii = sd_i, and holding that entry
# holds the standard deviation while the rest of Sigma stays free. The
# Laplace likelihood only needs Sigma = L L', whatever the pattern of L.

# The pieces the profiles of a mixed fit share: the model in numbers (S),
# the estimates on the optimiser's scale (c(vec(be), gamma, theta), gamma
# the log precision for a common one), their bounds and typical sizes (the
# standard errors where the fit has them), the names confint() uses, and the
# Dirichlet part's Laplace log-likelihood at the estimates.
mixed_profile_setup <- function(object) {
  # (a REML fit's criterion also integrates over the mean coefficients, so a
  # profile in them is not defined, and the profile in the others would be
  # of another function than the one these steps maximise)
  if (isTRUE(object$REML))
    stop_unsupported(paste0("profiles are not available for fits with REML = TRUE; use ",
                            "confint(method = \"wald\") or \"boot\", or the fit with REML = FALSE"))
  fit0 <- object$fixed
  r <- object$random
  S <- mixed_setup_fit(object)
  nfix <- S$p * S$K + S$r
  gamma <- if (S$common) log(object$phi[1L]) else object$precision$coefficients
  par <- unname(c(as.vector(object$coefficients), gamma, random_theta(r)))
  control <- if (is.null(object$control)) zad_control() else object$control
  # typical sizes where the fit has no standard error (entries of L held on
  # the boundary): the inverse scale of the covariate or design column
  fallback <- c(rep(1 / column_scale(fit0$x), S$K),
                if (S$common) 1 else 1 / column_scale(fit0$precision$z),
                1 / S$eff_scale[S$Lidx[, 1L]])
  se <- sqrt(diag(r$vcov))
  typ <- ifelse(is.finite(se) & se > 0, se, fallback)
  list(S = S, nfix = nfix, par = par, typ = typ, control = control,
       lower = c(rep(-Inf, nfix), ifelse(S$Ldiag, 0, -Inf)),
       names = c(names(coef(object)), names(random_sd(object))),
       sd_se = random_sd_table(object, 0.95)$se,
       ll = object$loglik - (if (is.null(object$zero)) 0 else object$zero$loglik))
}

# The lower Cholesky factor of a positive semidefinite matrix, the columns
# whose pivot is not positive set to zero (a Sigma of lower rank).
psd_cholesky <- function(A) {
  m <- nrow(A)
  L <- matrix(0, m, m)
  for (j in seq_len(m)) {
    s <- A[j, j] - sum(L[j, seq_len(j - 1L)]^2)
    if (!(s > 1e-14 * max(1, max(diag(A))))) next
    L[j, j] <- sqrt(s)
    if (j < m) for (i in (j + 1L):m)
      L[i, j] <- (A[i, j] - sum(L[i, seq_len(j - 1L)] * L[j, seq_len(j - 1L)])) / L[j, j]
  }
  L
}

# The profiled model for parameter `name` (one of ps$names): the structure
# (for the standard deviation of an effect of an unstructured Sigma, L with
# the pattern that puts that effect first), the estimates in it, the
# position held, and how its value is reported (`to`: exp for a common
# precision, held on the log scale).
mixed_profile_target <- function(ps, name) {
  S <- ps$S
  k <- match(name, ps$names)
  to <- identity
  if (k <= ps$nfix) {
    if (S$common && k == ps$nfix) to <- exp
    return(list(S = S, par = ps$par, k = k, to = to, typ = ps$typ, sd = FALSE))
  }
  i <- k - ps$nfix
  # (the effects of i's term, a block of L, and that term's entries of L)
  blk <- seq_len(S$m)
  diag_t <- S$diag
  if (several_terms(S)) {
    St <- S$terms[[findInterval(i - 1L, vapply(S$terms, `[[`, 1, "loff"))]]
    blk <- St$loff + seq_len(St$m)
    diag_t <- St$diag
  }
  rows <- which(S$Lidx[, 1L] %in% blk)
  if (diag_t)
    return(list(S = S, par = ps$par, k = ps$nfix + which(S$Lidx[, 1L] == i & S$Ldiag), to = to,
                typ = ps$typ, sd = TRUE))
  m <- length(blk)
  il <- i - blk[1L] + 1L
  perm <- c(il, setdiff(seq_len(m), il))
  tri <- which(lower.tri(diag(m), diag = TRUE), arr.ind = TRUE)
  S2 <- S
  S2$Lidx[rows, ] <- cbind(blk[perm[tri[, 1L]]], blk[perm[tri[, 2L]]])
  S2$Ldiag <- S2$Lidx[, 1L] == S2$Lidx[, 2L]
  L <- theta_to_L(ps$par[-seq_len(ps$nfix)], S)
  Lb <- L[blk, blk, drop = FALSE]
  Lp <- matrix(0, m, m)
  Lp[perm, perm] <- psd_cholesky((Lb %*% t(Lb))[perm, perm, drop = FALSE])
  L[blk, blk] <- Lp
  th <- L[S2$Lidx]
  # (the sizes of the new entries: those of their rows' standard deviations)
  sd <- sqrt(rowSums(Lb^2))
  dtyp <- numeric(S$m)
  dtyp[S$Lidx[S$Ldiag, 1L]] <- ps$typ[ps$nfix + which(S$Ldiag)]
  typ_th <- ps$typ[-seq_len(ps$nfix)]
  typ_th[rows] <- dtyp[S2$Lidx[rows, 1L]]
  bad <- rows[!is.finite(typ_th[rows]) | typ_th[rows] <= 0]
  typ_th[bad] <- 0.1 * max(sd, 0.1)
  if (is.finite(ps$sd_se[i]) && ps$sd_se[i] > 0) typ_th[rows[1L]] <- ps$sd_se[i]
  list(S = S2, par = c(ps$par[seq_len(ps$nfix)], th), k = ps$nfix + rows[1L], to = to,
       typ = c(ps$typ[seq_len(ps$nfix)], typ_th), sd = TRUE)
}

# A profile part (as profile_limits() and profile_trace() take it) for a
# target: its own Laplace objective, whose running work count starts from
# `work` (the work of the profiles before it), and the held maximiser.
mixed_profile_part <- function(ps, tg, work = 0) {
  obj <- laplace_objective(tg$S, ps$control)
  obj$env$work <- work
  lower <- c(rep(-Inf, ps$nfix), ifelse(tg$S$Ldiag, 0, -Inf))
  refit <- function(k, value, start) {
    st <- start
    st[k] <- value
    pol <- laplace_maximise_held(obj, st, k, lower, 1 / tg$typ, tg$typ, tg$S, ps$nfix,
                                 ps$control)
    if (is.finite(pol$loglik)) list(theta = pol$par, loglik = pol$loglik)
  }
  # (a standard deviation of zero is a model the fit can take: its profile
  # reaches the bound)
  list(theta = tg$par, se = tg$typ, lower = lower, closed_lower = TRUE, refit = refit,
       obj = obj, pass = function(th, parts = "rows") list(loglik = obj$f(th)))
}

# The work of the profiles of `np` parameters, counted before they start:
# each limit takes about ten held fits (its bracket and the root finding),
# each a warm-started search and a polish.
mixed_profile_work <- function(S, nfix, np)
  np * 20 * mixed_pass_cost(S) * (100 + 24 * as.double(nfix + nrow(S$Lidx)))

# The profiles run under the fit's work limit (zad_control(mixed_work_limit
# =)), checked before they start and counted while they run; either stops
# with an error of class "zad_cost_error" that names the parameters.
mixed_profile_cost <- function(ps, nm, fun, work = NULL) {
  limit <- ps$control$mixed_work_limit
  if (is.null(limit)) limit <- zad_control()$mixed_work_limit
  if (is.null(work)) work <- mixed_profile_work(ps$S, ps$nfix, length(nm))
  if (work <= limit) return(invisible(limit))
  stop_cost(sprintf(paste0(
    "%s(): the profiles of %d parameter%s of this fit with group effects need about %.2g ",
    "operations (each point is a Laplace fit), above the limit of %.2g; choose fewer with ",
    "'parm', use method = \"wald\", or raise the limit with the fit's control = ",
    "zad_control(mixed_work_limit = %.2g)"), fun, length(nm), if (length(nm) > 1L) "s" else "",
    work, limit, 10^ceiling(log10(work))), work, limit)
}

# The Laplace log-likelihood at the estimates, recomputed, must be the fit's:
# the profile is of that likelihood.
check_profile_base <- function(ps, part, fun) {
  ll <- part$pass(part$theta)$loglik
  if (!isTRUE(abs(ll - ps$ll) <= 1e-6 * max(1, abs(ps$ll))))
    stop_unsupported(sprintf(paste0(
      "%s(): the Laplace log-likelihood at this fit's estimates (%.10g) is not the fit's ",
      "(%.10g), so no profile of it is given; use method = \"wald\" or \"boot\""),
      fun, ll, ps$ll))
  ll
}

# confint(method = "profile") of a mixed fit, with the checks of the other
# methods: the level, a `vcov` or other arguments that profiles do not use.
mixed_profile_confint <- function(object, parm, level, model, vcov, ...) {
  level <- check_level(level, "confint")
  if (!is.null(vcov))
    warning("confint(): 'vcov' is not used with method = \"profile\"", call. = FALSE)
  warn_unused("confint", ..., where = " with method = \"profile\"")
  cf <- interval_estimates(object, model)
  mixed_profile_intervals(object, names(cf)[expand_parm(object, parm, names(cf))], level)
}

# The profile intervals of a mixed fit: the parameters `nm` (names as
# confint() gives them) at confidence `level`. The lower limit of a
# standard deviation is 0 where the likelihood ratio with that effect
# removed stays below the cut-off (an estimate of 0 included).
mixed_profile_intervals <- function(object, nm, level) {
  ps <- mixed_profile_setup(object)
  mixed_profile_cost(ps, nm, "confint")
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- matrix(NA_real_, length(nm), 2L, dimnames = list(nm, pct))
  work <- 0
  for (j in seq_along(nm)) {
    tg <- mixed_profile_target(ps, nm[j])
    part <- mixed_profile_part(ps, tg, work)
    llmax <- check_profile_base(ps, part, "confint")
    sides <- 1:2
    if (tg$sd) {
      at0 <- if (tg$par[tg$k] > 0) part$refit(tg$k, 0, tg$par) else list(loglik = llmax)
      if (!is.null(at0) && 2 * (llmax - at0$loglik) < stats::qchisq(level, 1)) {
        ci[j, 1L] <- 0
        sides <- 2L
      }
    }
    lim <- mixed_profile_run(ps, part, nm[j], function()
      profile_limits(part, tg$k, level, nm[j], sides = sides))
    ci[j, sides] <- tg$to(lim[sides])
    work <- part$obj$env$work
  }
  ci
}

# Runs the profile of one parameter, an error of the running work count
# said as the profile's.
mixed_profile_run <- function(ps, part, name, expr)
  tryCatch(expr(), zad_cost_error = function(e)
    mixed_profile_cost(ps, name, "confint", work = part$obj$env$work))

#' @rdname zadr_mixed
#' @param fitted for `profile()`: the fit.
#' @param alpha,maxsteps,del for `profile()`: as for [profile.zadr()].
#' @export
profile.zadr_mixed <- function(fitted, which = NULL, alpha = 0.01, maxsteps = 10L,
                               del = zmax / 5, ...) {
  warn_unused("profile", ...)
  zmax <- profile_zmax(alpha, maxsteps)
  check_profile_step(del)
  ps <- mixed_profile_setup(fitted)
  nm <- ps$names[expand_parm(fitted, which, ps$names)]
  mixed_profile_cost(ps, nm, "profile",
                     work = mixed_profile_work(ps$S, ps$nfix, length(nm)) * maxsteps / 10)
  work <- 0
  out <- lapply(nm, function(p) {
    tg <- mixed_profile_target(ps, p)
    part <- mixed_profile_part(ps, tg, work)
    check_profile_base(ps, part, "profile")
    d <- tryCatch(profile_trace(part, tg$k, zmax, del, maxsteps), zad_cost_error = function(e)
      mixed_profile_cost(ps, p, "profile", work = part$obj$env$work))
    work <<- part$obj$env$work
    # the points in the parameters confint() reports
    d$par.vals <- t(apply(d$par.vals, 1L, mixed_reported, S = tg$S, nfix = ps$nfix))
    colnames(d$par.vals) <- ps$names
    d
  })
  names(out) <- nm
  structure(out, original.fit = fitted, summary = NULL, class = c("profile.zadr", "profile"))
}

# Outer parameters as confint() reports them: the coefficients (a common
# precision on its natural scale) and the standard deviations of the
# effects, the row norms of L.
mixed_reported <- function(par, S, nfix) {
  fix <- par[seq_len(nfix)]
  if (S$common) fix[nfix] <- exp(fix[nfix])
  c(fix, sqrt(rowSums(theta_to_L(par[-seq_len(nfix)], S)^2)))
}
