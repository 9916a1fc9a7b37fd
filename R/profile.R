#' Profile likelihoods of zero-adjusted Dirichlet fits
#'
#' `profile()` traces the profile log-likelihood of chosen parameters of a
#' [zadr()] or [zad_mle()] fit: for each value of one parameter, the largest
#' log-likelihood over all the others. It is reported on the scale of the
#' signed root of the likelihood-ratio statistic,
#' `tau = sign(b - b_hat) * sqrt(2 * (l(b_hat) - l_p(b)))`, which is the
#' straight line `(b - b_hat) / se` when the likelihood is quadratic: bends
#' show where Wald intervals mislead. `plot()` draws `tau` against each
#' parameter. `confint(fit, method = "profile")` inverts the profile: the
#' limits are the values where `tau` crosses the normal quantiles of the
#' level, found by root finding on the profile (not read off the grid).
#'
#' Any parameter can be profiled: mean coefficients, precision parameters
#' (the common `"(phi)"` on its natural scale, or the coefficients of a
#' precision model) and the coefficients of the zero-pattern model. The
#' log-likelihood factorises into the Dirichlet part and the pattern part, so
#' a parameter of one part is profiled over the other parameters of its part
#' alone. Each point is a refit with the parameter held fixed, by Fisher
#' scoring over the others with step halving (the likelihood and its
#' derivatives of the fit itself), started from the neighbouring point.
#'
#' A profile that does not reach the cut-off on one side (a likelihood that
#' levels off, as for a coefficient of a pattern that a covariate nearly
#' separates) leaves that limit undetermined: `confint()` then stops with an
#' error naming the parameter and the side, rather than return a limit.
#'
#' For a bias-corrected fit (`type = "BC"` or `"BR"`) the profile is that of
#' the likelihood, around the maximum-likelihood estimates.
#'
#' @param fitted a `"zadr"` or `"zad_mle"` fit.
#' @param which the parameters to profile, by name or position as for
#'   `confint()`'s `parm` (default all); names of the zero-pattern model's
#'   coefficients, such as `"zero(clay):(Intercept)"`, are accepted too.
#' @param alpha the profile extends until `|tau|` exceeds
#'   `sqrt(qchisq(1 - alpha, 1))` on each side (or `maxsteps` steps).
#' @param maxsteps largest number of steps on each side.
#' @param del step size on the `tau` scale (a fraction of a standard error).
#' @param ... not used.
#' @return `profile()`: an object of class `c("profile.zadr", "profile")`,
#'   a list with one data frame per parameter (as [stats::profile()] methods
#'   return them), holding at each point the signed root `tau` and the
#'   matrix `par.vals` of all the parameters of its part; its attributes
#'   are the fit (`original.fit`) and its `summary`.
#' @seealso [confint.zadr()], [zadr-methods].
#' @examples
#' fit <- zadr(cbind(redsandstone, graysandstone, crystalline, misc) ~ log(Count),
#'             data = glacial)
#' pr <- profile(fit, which = c("(phi)", "crystalline:log(Count)"))
#' plot(pr)
#' confint(fit, c("(phi)", "crystalline:log(Count)"), method = "profile")
#' confint(fit, c("(phi)", "crystalline:log(Count)"))  # Wald
#' @name profile.zadr
#' @importFrom stats profile
NULL

# profile()'s `alpha` and `maxsteps` checked; the largest |tau| traced,
# sqrt(qchisq(1 - alpha, 1)).
profile_zmax <- function(alpha, maxsteps) {
  if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) || alpha <= 0 || alpha >= 1)
    stop_input("profile(): 'alpha' must be one number in (0, 1)")
  if (!is.numeric(maxsteps) || length(maxsteps) != 1L || is.na(maxsteps) || maxsteps < 1 ||
      maxsteps != round(maxsteps) || maxsteps > 1e4)
    stop_input("profile(): 'maxsteps' must be a whole number from 1 to 10000")
  sqrt(stats::qchisq(1 - alpha, 1))
}

# profile()'s step `del` (in standard errors) checked.
check_profile_step <- function(del) {
  if (!is.numeric(del) || length(del) != 1L || !is.finite(del) || del <= 0)
    stop_input("profile(): 'del' must be one positive number (the step, in standard errors)")
  invisible(del)
}

#' @rdname profile.zadr
#' @export
profile.zadr <- function(fitted, which = NULL, alpha = 0.01, maxsteps = 10L,
                         del = zmax / 5, ...) {
  warn_unused("profile", ...)
  zmax <- profile_zmax(alpha, maxsteps)
  check_profile_step(del)
  parts <- profile_parts(fitted)
  at <- profile_which(fitted, which, parts)
  out <- lapply(seq_len(nrow(at)), function(i) {
    part <- parts[[at$part[i]]]
    profile_trace(part, at$k[i], zmax, del, maxsteps)
  })
  names(out) <- at$name
  structure(out, original.fit = fitted, summary = NULL,
            class = c("profile.zadr", "profile"))
}

#' @rdname profile.zadr
#' @export
profile.zad_mle <- profile.zadr

#' @rdname profile.zadr
#' @param x a `"profile.zadr"` object.
#' @param level confidence levels drawn as horizontal lines at
#'   `+-qnorm((1 + level) / 2)`.
#' @param absVal plot `|tau|` instead of `tau`.
#' @export
plot.profile.zadr <- function(x, level = 0.95, absVal = FALSE, ...) {
  nm <- names(x)
  k <- length(nm)
  if (!k) return(invisible(x))
  old <- graphics::par(mfrow = grDevices::n2mfrow(k), mar = c(4.1, 4.1, 1.5, 1))
  on.exit(graphics::par(old))
  cut <- stats::qnorm((1 + level) / 2)
  for (p in nm) {
    d <- x[[p]]
    b <- d$par.vals[, p]
    tau <- if (absVal) abs(d$tau) else d$tau
    o <- order(b)
    graphics::plot(b[o], tau[o], type = "n", xlab = p,
                   ylab = if (absVal) expression("|" * tau * "|") else expression(tau), ...)
    if (length(o) > 3L) {
      sp <- stats::spline(b[o], tau[o], n = 101L)
      graphics::lines(sp$x, sp$y)
    } else graphics::lines(b[o], tau[o])
    graphics::points(b[o], tau[o], pch = 20, cex = 0.7)
    graphics::abline(h = if (absVal) cut else c(-cut, cut), lty = 3)
    graphics::abline(v = b[which.min(abs(d$tau))], lty = 2, col = "grey50")
  }
  invisible(x)
}

# The parts of a fit whose parameters can be profiled, each a list with
#   theta  the maximum-likelihood estimates of the part's parameters
#          (named: the names of coef());
#   pass(theta, parts)  the part's log-likelihood `loglik` (and, with
#          "score" and "info" among `parts`, its score and expected
#          information) at theta;
#   se     the standard errors at the estimates (step sizes);
#   lower  lower bounds of the parameters (the common precision is positive).
# "dirichlet": the mean and precision parameters, through block_pass(); "zero":
# the coefficients of the zero model (zero_profile_part(); the likelihood
# factorises, so each is profiled on its own).
profile_parts <- function(object) {
  out <- list()
  # (the data block and link of the Dirichlet part, for its bias-reduced
  # estimates; a fit with covariates of a component has neither)
  blk <- link <- NULL
  if (!is.null(object$constraint)) {
    # (covariates of a component: the pass maps its free parameters)
    theta <- stats::setNames(fit_theta(object), names(coef(object)))
    dpass <- function(th, parts = c("rows", "score", "info")) fit_pass(object, parts, unname(th))
  } else if (inherits(object, "zadr")) {
    blk <- fit_block(object)
    link <- fit_link(object)
    theta <- if (!is.null(object$bias)) object$bias$ml else fit_theta(object)
    names(theta) <- names(coef(object))
  } else {
    # zad_mle: the regression with an intercept only and a common precision
    y <- object$y
    base <- fit_base(object)
    if (base != 1L) y <- y[, reference_first(ncol(y), base), drop = FALSE]
    one <- matrix(1, nrow(y), 1L)
    blk <- data_block(y, one, one)
    link <- "identity"
    theta <- coef(object, model = "full")
  }
  if (is.null(object$constraint))
    dpass <- function(th, parts = c("rows", "score", "info"))
      block_pass(unname(th), blk, link, parts)
  info <- dpass(theta, "info")$info
  out$dirichlet <- list(theta = theta, pass = dpass, blk = blk, link = link,
                        se = sqrt(pmax(diag(invert_information(info, names(theta))), 0)),
                        lower = ifelse(names(theta) == "(phi)", 0, -Inf))
  zp <- zero_profile_part(object$zero, object$weights)
  if (!is.null(zp)) out$zero <- zp
  out
}

# The parameters asked for, as a data frame of names, parts and positions
# within their part: those of coef() as confint()'s `parm` names them, and
# the zero-pattern model's by their full names.
profile_which <- function(object, which, parts) {
  all_names <- unlist(lapply(parts, function(p) names(p$theta)), use.names = FALSE)
  part_of <- rep(names(parts), vapply(parts, function(p) length(p$theta), 1L))
  k_in <- unlist(lapply(parts, function(p) seq_along(p$theta)), use.names = FALSE)
  if (is.null(which)) {
    idx <- seq_along(all_names)
  } else if (is.character(which) && all(which %in% all_names)) {
    idx <- match(which, all_names)
  } else {
    idx <- expand_parm(object, which, all_names)
  }
  data.frame(name = all_names[idx], part = part_of[idx], k = k_in[idx],
             stringsAsFactors = FALSE)
}

# The maximum of a part's log-likelihood over its other parameters with
# parameter k fixed at `value`, by Fisher scoring over the free parameters
# from `start`, halving steps that lower the log-likelihood. It stops when the
# Newton decrement s' I^-1 s (twice the gain a further step promises) is
# below `tol`. Returns the parameters and the log-likelihood, or NULL where
# the likelihood or its derivatives are not finite.
profile_refit <- function(part, k, value, start, tol = 1e-10, maxit = 100L) {
  th <- start
  th[k] <- value
  full <- function(free) {
    th[-k] <- free
    th
  }
  if (length(th) == 1L) {
    ll <- part$pass(th, "rows")$loglik
    return(if (is.finite(ll)) list(theta = th, loglik = ll))
  }
  derivs <- function(state, free, ...) {
    p <- part$pass(full(free), c("score", "info"))
    if (!all(is.finite(p$score))) return(NULL)
    list(score = p$score[-k], info = p$info[-k, -k, drop = FALSE])
  }
  res <- maximise(th[-k], function(free) part$pass(full(free), "rows"), derivs,
                  tol = function(ll) tol, maxit = maxit, min_step = 1e-12,
                  feasible = function(free) all(free >= part$lower[-k]))
  if (res$status == "failed") return(NULL)
  list(theta = full(res$theta), loglik = res$state$loglik)
}

# The signed root of the likelihood-ratio statistic of parameter k of a part
# at `value`, the constrained fit started from `start`. `llmax` is the part's
# maximum. A part whose likelihood is not served by Fisher scoring (the
# Laplace likelihood of a fit with group effects) brings its own constrained
# maximiser, `refit(k, value, start)`, returning the same list. NULL where
# the refit fails.
profile_point <- function(part, k, value, start, llmax) {
  if (value < part$lower[k] || (value == part$lower[k] && !isTRUE(part$closed_lower)))
    return(NULL)
  f <- if (is.null(part$refit)) profile_refit(part, k, value, start) else
    part$refit(k, value, start)
  if (is.null(f)) return(NULL)
  d <- 2 * (llmax - f$loglik)
  f$tau <- sign(value - part$theta[k]) * sqrt(max(d, 0))
  f
}

# The profile of parameter k of a part on a grid of steps of `del` standard
# errors on each side, each side stopping once |tau| exceeds zmax. Where the
# part's lower bound is a value the model takes (`closed_lower`, as a
# standard deviation of zero), a step past it is taken to the bound itself,
# the last point on that side.
profile_trace <- function(part, k, zmax, del, maxsteps) {
  th0 <- part$theta
  llmax <- part$pass(th0, "rows")$loglik
  se <- part$se[k]
  if (!is.finite(se) || se <= 0) se <- max(abs(th0[k]) * 1e-3, 1e-6)
  rows <- list(list(tau = 0, theta = th0))
  for (dir in c(-1, 1)) {
    start <- th0
    for (s in seq_len(maxsteps)) {
      value <- th0[k] + dir * s * del * se
      at_bound <- isTRUE(part$closed_lower) && value <= part$lower[k] && th0[k] > part$lower[k]
      if (at_bound) value <- part$lower[k]
      f <- profile_point(part, k, value, start, llmax)
      if (is.null(f)) break
      rows[[length(rows) + 1L]] <- f
      start <- f$theta
      if (at_bound || abs(f$tau) > zmax) break
    }
  }
  tau <- vapply(rows, function(r) r$tau, 0)
  pv <- do.call(rbind, lapply(rows, function(r) r$theta))
  colnames(pv) <- names(th0)
  o <- order(pv[, k])
  d <- data.frame(tau = tau[o])
  d$par.vals <- pv[o, , drop = FALSE]
  d
}

# Profile-likelihood limits of parameter k of a part at confidence `level`
# (the crossings of |tau| = z, by default the normal quantile of the level).
# On each side the crossing of |tau| = z is first bracketed: the first trial
# is the Wald limit, each next one extrapolates tau linearly from the last
# point through the estimate (tau is close to linear in the parameter) and
# overshoots a little, and uniroot() then finds the crossing inside the
# bracket, each refit starting from the parameters interpolated between the
# bracket's ends. Stops with an error naming the parameter where the profile
# does not cross the cut-off within `maxsteps` trials, or where refits fail.
# `sides` chooses the limits computed (1 lower, 2 upper; the others NA); `z`
# is the cut-off of the signed root.
profile_limits <- function(part, k, level, name, fun = "confint", maxsteps = 12L,
                           sides = 1:2, z = stats::qnorm((1 + level) / 2)) {
  th0 <- part$theta
  llmax <- part$pass(th0, "rows")$loglik
  se <- part$se[k]
  if (!is.finite(se) || se <= 0)
    stop_input(sprintf(paste0("%s(): the standard error of '%s' is not available, so its ",
                              "profile cannot be traced"), fun, name))
  out <- c(NA_real_, NA_real_)
  for (side in sides) {
    dir <- c(-1, 1)[side]
    prev <- list(value = th0[k], tau = 0, theta = th0)
    found <- NULL
    f <- NULL
    dist <- z * se
    for (s in seq_len(maxsteps)) {
      value <- th0[k] + dir * dist
      if (value <= part$lower[k]) {
        # stay inside the parameter space: approach its bound
        value <- part$lower[k] + (prev$value - part$lower[k]) / 4
      }
      f <- profile_point(part, k, value, prev$theta, llmax)
      if (is.null(f)) break
      cur <- list(value = value, tau = f$tau, theta = f$theta)
      if (abs(f$tau) >= z) {
        found <- list(prev, cur)
        break
      }
      # the next trial: tau extrapolated linearly through the estimate, at
      # least half a Wald half-width further and at most four
      d <- abs(value - th0[k])
      grow <- if (abs(f$tau) > 0) 1.1 * z / abs(f$tau) else 4
      dist <- d * min(max(grow, 1.5), 4)
      prev <- cur
    }
    if (is.null(found))
      stop_input(sprintf(paste0("%s(): the profile likelihood of '%s' does not cross the %g%% ",
                                "cut-off %s the estimate (|tau| reaches %.3g of %.3g%s), so its ",
                                "%s profile limit is not determined; the likelihood is too flat ",
                                "or the refits fail there (use method = \"wald\" or \"boot\")"),
                         fun, name, 100 * level, if (dir < 0) "below" else "above",
                         abs(prev$tau), z,
                         if (is.null(f)) "; refits stop being finite beyond" else "",
                         if (dir < 0) "lower" else "upper"))
    a <- found[[1L]]
    b <- found[[2L]]
    g <- function(v) {
      start <- a$theta + (v - a$value) / (b$value - a$value) * (b$theta - a$theta)
      f <- profile_point(part, k, v, start, llmax)
      if (is.null(f)) return(NA_real_)
      abs(f$tau) - z
    }
    lo <- if (a$value < b$value) a else b
    hi <- if (a$value < b$value) b else a
    root <- stats::uniroot(g, c(lo$value, hi$value), f.lower = abs(lo$tau) - z,
                           f.upper = abs(hi$tau) - z, tol = 1e-8 * se)
    out[side] <- root$root
  }
  out
}

# confint(method = "profile") for the parameters `parm` (positions or names
# in `cf`, the coefficients of `model`); `z` the cut-off of |tau| (NULL: the
# normal quantile of the level).
profile_intervals <- function(object, parm, level, model, z = NULL) {
  parts <- profile_parts(object)
  cf <- if (model == "full") {
    c(parts$dirichlet$theta)
  } else if (model == "zero") {
    if (is.null(parts$zero)) stats::setNames(numeric(), character()) else parts$zero$theta
  } else {
    th <- parts$dirichlet$theta
    th[names(th) %in% names(coef(object, model = model))]
  }
  idx <- expand_parm(object, parm, names(cf))
  nm <- names(cf)[idx]
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- matrix(NA_real_, length(nm), 2L, dimnames = list(nm, pct))
  at <- profile_which(object, nm, parts)
  for (i in seq_along(nm))
    ci[i, ] <- profile_limits(parts[[at$part[i]]], at$k[i], level, nm[i],
                              z = if (is.null(z)) stats::qnorm((1 + level) / 2) else z)
  ci
}

# confint(method = "profile_br"): profile-likelihood intervals of the mean and
# precision parameters with a small-sample cut-off, moved with the estimate
# from the maximum-likelihood to the bias-reduced one.
# The cut-off of |tau| is sqrt(F(level; 1, n - k)), n the rows, k the mean and
# precision parameters: the precision is a dispersion parameter estimated
# with the others, and this is the cut-off profile intervals of glm fits
# take for families with an estimated dispersion; it tends to the normal
# quantile as n grows. Each limit then moves by theta_BR - theta_ML, and those
# of a common precision, which the profile keeps positive, by the factor
# phi_BR / phi_ML (the shift of log(phi)): the interval keeps the profile's
# asymmetry, and its location loses the O(1/n) bias of the ML estimates,
# which for the precision makes profile intervals miss on one side far more
# often than on the other. The zero model keeps its ML estimates and has no
# dispersion (its likelihood factorises from the rest): its intervals are
# the profile ones.
profile_br_intervals <- function(object, parm, level, model) {
  if (model == "zero") return(profile_intervals(object, parm, level, model))
  if (!is.null(object$constraint))
    refuse_constrained(object, "confint(method = \"profile_br\")",
                       "its bias-reduced estimates are not offered; use method = \"profile\"")
  df <- nobs(object) - length(coef(object))
  if (df < 1)
    stop_input(sprintf(paste0("confint(): method = \"profile_br\" needs more rows (%d) than ",
                              "mean and precision parameters (%d)"),
                       nobs(object), length(coef(object))))
  ci <- profile_intervals(object, parm, level, model, z = profile_br_cutoff(level, df))
  shift <- bias_reduction_shift(object)
  nm <- rownames(ci)
  for (i in seq_along(nm)) {
    ci[i, ] <- if (nm[i] == "(phi)") ci[i, ] * shift$ratio else ci[i, ] + shift$diff[[nm[i]]]
  }
  ci
}

# The cut-off of |tau| of profile_br intervals at `level` with `df` residual
# degrees of freedom.
profile_br_cutoff <- function(level, df) sqrt(stats::qf(level, 1, df))

# theta_BR - theta_ML for the mean and precision parameters of a fit (`diff`,
# named as coef()), and phi_BR / phi_ML for a common precision (`ratio`),
# theta_ML the centre of the profile (profile_parts()).
bias_reduction_shift <- function(object) {
  part <- profile_parts(object)$dirichlet
  control <- object$control
  maxit <- if (is.null(control$maxiters)) 100L else control$maxiters
  ml <- unname(part$theta)
  res <- tryCatch(bias_reduced(polish_estimates(ml, part$blk, part$link), part$blk, part$link,
                               maxit), error = function(e) NULL)
  if (is.null(res) || res$status != "converged" || !all(is.finite(res$theta)) ||
      (part$link == "identity" && res$theta[length(ml)] <= 0))
    stop_input(paste0("confint(): the bias-reduced estimates, which method = \"profile_br\" ",
                      "centres its intervals on, are not available on these data; use ",
                      "method = \"profile\""))
  diff <- stats::setNames(res$theta - ml, names(part$theta))
  phi <- names(part$theta) == "(phi)"
  list(diff = diff, ratio = if (any(phi)) res$theta[phi] / ml[phi] else 1)
}
