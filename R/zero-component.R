# The component zero model (zero_type = "component").
#
# Each component k that is zero in some row has its own logistic regression
# for its absence, pi_jk = P(y_jk = 0 | w_j) = plogis(w_j' delta_k); a
# component never zero in the data has pi_jk = 0 and no parameters. The
# components are independent given w_j, conditioned on at least one positive
# part, so with z_jk = 1 for a zero and P_j = prod_k pi_jk,
#   P(pattern z_j | w_j) = prod_k pi_jk^z_jk (1 - pi_jk)^(1 - z_jk) / (1 - P_j).
# The model has K0 x r parameters (K0 components with zeros, r columns of W)
# whatever the number of distinct patterns.
#
# It is an exponential family in the logits eta_jk = w_j' delta_k with the
# sufficient statistics z_jk and log-partition
#   A(eta) = sum_k log(1 + exp(eta_k)) + log(1 - P),
# so the log-likelihood is concave, the observed and expected information
# coincide, and both are the covariance of z under the model:
#   score_jk = z_jk - pi_jk + P_j (1 - pi_jk) / (1 - P_j),
#   Cov(z_j) = diag(pi_k (1 - pi_k) / (1 - P)) - g g',
#              g_k = sqrt(P) (1 - pi_k) / (1 - P).
# With a component never zero P_j = 0: the model is K0 separate logistic
# regressions.
#
# The fitted model is a "zad_zero" list like the pattern model's, with
# type = "component" and
#   coefficients  K0 x r matrix, rows "zero(k)" for the components with zeros;
#   components    their positions among the columns of the response;
#   fitted        n x K0 probabilities pi (one row for every observation when
#                 the model has no covariates, as for zad_mle fits);
#   patterns, pattern, freq, wfreq: the observed patterns, as for the pattern
#                 model (for the summary and the patterns of the rows).

is_component_zero <- function(zero) !is.null(zero) && identical(zero$type, "component")

# Row labels of the coefficient matrix: "zero(clay)".
component_zero_labels <- function(names)
  if (length(names)) paste0("zero(", names, ")") else character()

# The log-likelihood terms and what the score and information need, at the
# logits eta (n x K0) for the zero indicators Z (n x K0).
# `closed` is FALSE when some component is never zero: then P = 0.
component_zero_terms <- function(eta, Z, closed = TRUE) {
  lp <- stats::plogis(eta, log.p = TRUE)        # log pi
  lq <- stats::plogis(-eta, log.p = TRUE)       # log(1 - pi)
  logP <- if (ncol(eta) && closed) rowSums(lp) else rep(-Inf, nrow(eta))
  log1mP <- log(-expm1(logP))                   # log(1 - P), accurate near P = 0 and 1
  rows <- rowSums(Z * lp + (1 - Z) * lq) - log1mP
  list(rows = rows, pi = exp(lp), q = exp(lq), logP = logP, log1mP = log1mP)
}

# The weighted score (stacked by component, r coefficients each) and
# information of the coefficients at the terms `tt`.
component_zero_derivs <- function(tt, Z, W, v) {
  n <- nrow(W)
  r <- ncol(W)
  K <- ncol(Z)
  # P / (1 - P) and sqrt(P) / (1 - P) on the log scale
  odds <- exp(tt$logP - tt$log1mP)
  s <- Z - tt$pi + odds * tt$q
  score <- as.vector(crossprod(W, v * s))
  d <- tt$pi * tt$q * exp(-tt$log1mP)
  g <- tt$q * exp(tt$logP / 2 - tt$log1mP)
  info <- array(0, c(r, K, r, K))
  for (a in seq_len(r)) for (b in a:r) {
    h <- v * W[, a] * W[, b]
    blk <- -crossprod(g * h, g)
    diag(blk) <- diag(blk) + colSums(d * h)
    info[a, , b, ] <- blk
    if (a != b) info[b, , a, ] <- t(blk)
  }
  list(score = score, info = matrix(info, r * K, r * K))
}

#' Fit of the component zero model
#'
#' Newton's method (= Fisher scoring) with step halving on the concave
#' log-likelihood, from the logits of the weighted zero frequencies.
#'
#' @param Z n x K0 0/1 matrix: 1 where component k (a component with zeros)
#'   is zero.
#' @param W n x r design.
#' @param weights NULL or the case weights.
#' @param names names of the K0 components.
#' @param D the number of components of the response (when some are never
#'   zero, K0 < D, no row can be all zero and the normaliser is 1).
#' @return list(coefficients, fitted (n x K0), loglik, vcov, converged, iters,
#'   separated (names of the components whose fitted probabilities reach 0
#'   or 1)).
#' @noRd
component_zero_core <- function(Z, W, weights = NULL, names = colnames(Z), D = ncol(Z),
                                maxit = 100L) {
  closed <- ncol(Z) == D
  n <- nrow(W)
  r <- ncol(W)
  K <- ncol(Z)
  v <- if (is.null(weights)) rep(1, n) else as.double(weights)
  B <- matrix(0, K, r, dimnames = list(component_zero_labels(names), colnames(W)))
  if (!K) {
    return(list(coefficients = B, fitted = matrix(0, n, 0L), loglik = 0,
                vcov = matrix(0, 0L, 0L), converged = TRUE, iters = 0L,
                separated = character()))
  }
  # start: every component's logit at its weighted zero frequency, through
  # the least-squares projection of that constant on W (exact for an
  # intercept)
  f <- colSums(v * Z) / sum(v)
  f <- pmin(pmax(f, 1e-3), 1 - 1e-3)
  B <- t(qr.coef(qr(W), matrix(stats::qlogis(f), n, K, byrow = TRUE)))
  B[is.na(B)] <- 0
  dimnames(B) <- list(component_zero_labels(names), colnames(W))
  ll_at <- function(B) {
    tt <- component_zero_terms(W %*% t(B), Z, closed)
    tt$loglik <- sum(v * tt$rows)
    tt
  }
  # Newton's method on the coefficients stacked by component (the
  # log-likelihood is concave: the observed and expected information agree),
  # its last step taken at the maximum; where no step improves the
  # log-likelihood it has converged if rounding is all that is left
  at <- function(b) ll_at(matrix(b, K, r, byrow = TRUE))
  res <- maximise(as.vector(t(B)), at,
                  function(tt, b, ...) component_zero_derivs(tt, Z, W, v),
                  tol = function(ll) 1e-10 * (abs(ll) + 1), maxit = maxit, final = TRUE)
  B[] <- matrix(res$theta, K, r, byrow = TRUE)
  tt <- res$state
  iters <- res$iters
  converged <- res$status == "converged" ||
    (res$status == "stuck" && res$decrement <= 1e-6 * (abs(tt$loglik) + 1))
  dv <- component_zero_derivs(tt, Z, W, v)
  nm <- zero_coef_names(B)
  vc <- suppressWarnings(invert_information(dv$info, nm))
  # separation: the observed value of some row of positive weight is fitted
  # with probability numerically 1 (the coefficients run off to infinity)
  fit_obs <- ifelse(Z == 1, tt$pi, tt$q)
  sep <- colSums(fit_obs > 1 - 1e-8 & v > 0) > 0
  pi <- tt$pi
  dimnames(pi) <- list(rownames(W), names)
  list(coefficients = B, fitted = pi, loglik = tt$loglik, vcov = vc,
       converged = converged, iters = iters, separated = names[sep])
}

# The separation warning, a condition of class "zad_separation_warning" with
# the components at fault.
warn_separation <- function(comps, fun, W = NULL) {
  shown <- utils::head(comps, 5L)
  more <- length(comps) - length(shown)
  msg <- sprintf(paste0("%s(): the zero model separates %d component%s (fitted probabilities of ",
                        "being zero numerically 0 or 1): %s%s; %s zero-model coefficients and ",
                        "standard errors are not reliable. %s, or pool rare components with ",
                        "pool_components()"),
                 fun, length(comps), if (length(comps) > 1L) "s" else "",
                 paste(shown, collapse = ", "),
                 if (more > 0L) sprintf(" and %d more", more) else "",
                 if (length(comps) > 1L) "their" else "its", separation_cause(W))
  warning(structure(class = c("zad_separation_warning", "warning", "condition"),
                    list(message = msg, call = NULL, components = comps)))
}

# What separates a component, by the kind of columns of the zero model's
# design W: indicator columns (factor levels) or covariates with a range.
separation_cause <- function(W) {
  cols <- if (is.null(W)) list() else
    Filter(function(v) !all(v == v[1L]), lapply(seq_len(ncol(W)), function(j) W[, j]))
  if (!length(cols))
    return(paste0("A component zero in nearly every row, or in nearly none, does this: ",
                  "drop it"))
  indicator <- vapply(cols, function(v) all(v %in% c(0, 1)), NA)
  if (all(indicator))
    return(paste0("A component absent in every row of a factor level does this: merge the ",
                  "levels, or use fewer covariates in 'zero'"))
  paste0("A covariate of 'zero' beyond some value of which a component is always absent ",
         "(or always present) does this: use fewer covariates in 'zero', or zero = ~ 1 ",
         "for this model")
}

# The zero indicators of the components with zeros in the patterns
# `patterns` (those of the rows that take part in the fit).
component_zero_indicators <- function(y, patterns) {
  comps <- which(colSums(patterns == 0) > 0)
  names(comps) <- colnames(y)[comps]
  Z <- (y[, comps, drop = FALSE] == 0) * 1
  list(Z = Z, components = comps)
}

# The component model of a zadr fit: `setup` from zero_setup().
component_zero_fit <- function(setup, W, weights = NULL, names, fun = "zadr", maxit = 100L) {
  keep <- if (!is.null(weights) && any(weights == 0)) which(weights > 0)
  Z <- setup$Z
  comps <- setup$components
  core <- component_zero_core(if (is.null(keep)) Z else Z[keep, , drop = FALSE],
                              if (is.null(keep)) W else W[keep, , drop = FALSE],
                              if (is.null(keep)) weights else weights[keep],
                              names[comps], length(names), maxit)
  if (!core$converged)
    warning(sprintf("%s(): the component zero model did not converge in %d iterations",
                    fun, maxit), call. = FALSE)
  if (length(core$separated)) warn_separation(core$separated, fun, W)
  intercept <- ncol(W) == 1L && all(W == W[1L])
  fitted <- if (intercept) core$fitted[1L, , drop = FALSE] else
    component_zero_probabilities(W, core$coefficients, names[comps])
  if (intercept) rownames(fitted) <- NULL
  structure(list(type = "component", coefficients = core$coefficients,
                 components = comps, patterns = setup$patterns, pattern = setup$pattern,
                 w = W, fitted = fitted, loglik = core$loglik, vcov = core$vcov,
                 df = length(core$coefficients), freq = as.integer(setup$freq),
                 wfreq = setup$wfreq, converged = core$converged, iters = core$iters,
                 separated = core$separated,
                 formula = NULL, terms = NULL, xlevels = NULL, contrasts = NULL),
            class = c("zad_zero_component", "zad_zero"))
}

# The component model of a fit without covariates from its patterns (P x D,
# 1 = positive) and their weighted counts `freq` (the rows of each pattern
# as `counts`): the patterns taken as rows weighted by their counts.
component_zero_counts <- function(patterns, freq, counts = freq, fun = "zad_mle") {
  sp <- sorted_patterns(patterns, freq, counts)
  patterns <- sp$patterns
  freq <- sp$freq
  counts <- sp$counts
  nm <- colnames(patterns)
  comps <- which(colSums(patterns == 0) > 0)
  W <- matrix(1, nrow(patterns), 1L, dimnames = list(NULL, "(Intercept)"))
  core <- component_zero_core(1 - patterns[, comps, drop = FALSE], W, as.double(freq), nm[comps],
                              ncol(patterns))
  if (length(core$separated)) warn_separation(core$separated, fun)
  fitted <- core$fitted[1L, , drop = FALSE]
  rownames(fitted) <- NULL
  structure(list(type = "component", coefficients = core$coefficients,
                 components = comps, patterns = patterns, pattern = NULL,
                 w = W[1L, , drop = FALSE], fitted = fitted, loglik = core$loglik,
                 vcov = core$vcov, df = length(core$coefficients),
                 freq = as.integer(round(counts)), wfreq = as.double(freq),
                 converged = core$converged, iters = core$iters, separated = core$separated,
                 formula = ~ 1, terms = NULL, xlevels = NULL, contrasts = NULL),
            class = c("zad_zero_component", "zad_zero"))
}

# pi for the design W (n x K0, named by the components).
component_zero_probabilities <- function(W, coefficients, names = NULL) {
  eta <- W %*% t(coefficients)
  pi <- matrix(stats::plogis(eta), nrow(eta), ncol(eta),
               dimnames = list(rownames(W), names))
  pi
}

# The n x D matrix of unconditional probabilities pi of a fit's component
# model (0 for the components never zero), for the rows of the fit or the
# zero design W of new rows.
component_pi <- function(zero, D, names, W = NULL, n = NULL) {
  pr <- if (is.null(W)) zero$fitted else
    component_zero_probabilities(W, zero$coefficients)
  if (is.null(n)) n <- nrow(pr)
  if (nrow(pr) == 1L && n != 1L) pr <- pr[rep(1L, n), , drop = FALSE]
  out <- matrix(0, n, D, dimnames = list(rownames(pr), names))
  out[, zero$components] <- pr
  out
}

# P(y_k = 0 | at least one positive part) = (pi_k - P) / (1 - P).
component_zero_chance <- function(pi) {
  lP <- rowSums(log(pi))
  P <- exp(lP)
  out <- (pi - P) / (-expm1(lP))
  out[pi == 0] <- 0
  out
}

# Probabilities of the patterns S (P x D, 1 = positive) for the rows with
# unconditional zero probabilities pi (n x D): n x P.
component_pattern_probabilities <- function(pi, S) {
  Zs <- 1 - S
  lp <- log(pi)
  lq <- log1p(-pi)
  # (0 * -Inf is NaN: a never-zero component contributes log(1) = 0 when
  # positive and -Inf when zero)
  lp[pi == 0] <- -1e300
  out <- lp %*% t(Zs) + lq %*% t(S) - log(-expm1(rowSums(log(pi))))
  pr <- exp(out)
  pr[out < -1e200] <- 0
  pr
}

# Moments of the composition with zeros under the component model, without
# enumerating the 2^K patterns. For row j, with s_l = 1 - z_l the positive
# indicators (independent Bernoulli(1 - pi_l)) and X_k = sum_{l != k} s_l mu_l,
#   E[y_k]   = (1 - pi_k) mu_k E[1 / (mu_k + X_k)] / (1 - P),
#   E[y_k^2] = (1 - pi_k) (mu_k E[1 / (mu_k + X_k)]
#              + phi mu_k^2 E[1 / (mu_k + X_k)^2]) / ((phi + 1) (1 - P)),
# since the positive parts given the pattern are Beta with mean
# m_k = mu_k / (mu_k + X_k) and E[m_k^2] = m_k (1 + phi m_k) / (phi + 1), and
# the rows with no positive part (probability P) contribute nothing to the
# numerators. The expectations come from
#   E[1 / (c + X)]   = int_0^inf exp(-t c) E[exp(-t X)] dt,
#   E[1 / (c + X)^2] = int_0^inf t exp(-t c) E[exp(-t X)] dt,
#   E[exp(-t X_k)]   = prod_{l != k} (pi_l + (1 - pi_l) exp(-t mu_l)),
# one integral per row and component. The part X_k = 0 (probability
# P_-k = prod_{l != k} pi_l) is integrated exactly, P_-k / c and P_-k / c^2;
# the rest decays at least like exp(-t (c + min mu)) and is integrated by
# the trapezoidal rule in s = log t, which converges geometrically for these
# integrands (they are analytic in a strip around the real s axis).
# `mu` (n x D) are the means, `pi` (n x D) the zero probabilities; `phi`
# (NULL, or one per row) asks for the second moments too.
component_moments <- function(mu, pi, phi = NULL, h = 0.25) {
  # rows with missing means or probabilities (missing covariates) stay missing
  bad <- which(is.na(rowSums(mu)) | is.na(rowSums(pi)))
  if (length(bad)) {
    out <- list(mean = mu * NA_real_)
    if (!is.null(phi)) out$second <- out$mean
    ok <- setdiff(seq_len(nrow(mu)), bad)
    if (length(ok)) {
      sub <- component_moments(mu[ok, , drop = FALSE], pi[ok, , drop = FALSE],
                               if (!is.null(phi)) rep_len(phi, nrow(mu))[ok], h)
      out$mean[ok, ] <- sub$mean
      if (!is.null(phi)) out$second[ok, ] <- sub$second
    }
    dimnames(out$mean) <- dimnames(mu)
    return(out)
  }
  n <- nrow(mu)
  D <- ncol(mu)
  if (!n) return(list(mean = mu, second = if (!is.null(phi)) mu))
  never <- pi == 0
  lpi <- log(pi)
  # log P_-k: the sum of the other log pi, with the -Inf of never-zero
  # components counted apart
  ninf <- rowSums(never)
  lfin <- rowSums(ifelse(never, 0, lpi))
  lPk <- lfin - ifelse(never, 0, lpi)
  lPk[ninf - never > 0] <- -Inf
  Pk <- exp(lPk)
  lP <- ifelse(ninf > 0, -Inf, lfin)
  rate <- max(min(mu[mu > 0]), 1e-12)
  # (below t = exp(-34) the integrands are within 2e-15 of their limits)
  s <- seq(-34, log(45 / rate), by = h)
  inever <- which(never)
  J1 <- J2 <- matrix(0, n, D)
  for (si in s) {
    t <- exp(si)
    e <- exp(-t * mu)
    la <- log(pi + (1 - pi) * e)
    if (length(inever)) la[inever] <- -t * mu[inever]
    lL <- rowSums(la)
    # exp(-t mu_k) (E[exp(-t X_k)] - P_-k) times dt = t ds
    f <- e * (exp(lL - la) - Pk) * (h * t)
    J1 <- J1 + f
    if (!is.null(phi)) J2 <- J2 + f * t
  }
  q <- 1 - pi
  den <- -expm1(lP)
  Em <- q * (mu * J1 + Pk) / den
  out <- list(mean = Em)
  if (!is.null(phi)) {
    Em2 <- q * (mu^2 * J2 + Pk) / den
    out$second <- (Em + phi * Em2) / (phi + 1)
  }
  dimnames(out$mean) <- dimnames(mu)
  out
}

# Draws zero patterns (n x D logical, TRUE = positive) under the component
# model with zero probabilities pi (n x D), conditioned on a positive part,
# exactly: the first positive component f of a row has
#   P(f = k) = prod_{l < k} pi_l (1 - pi_k) / (1 - P),
# the components before it are zero and those after it independent.
draw_component_patterns <- function(pi) {
  n <- nrow(pi)
  D <- ncol(pi)
  # cumulative P(f <= k) = 1 - prod_{l <= k} pi_l, over 1 - P
  lcum <- matrix(0, n, D)
  acc <- numeric(n)
  for (k in seq_len(D)) {
    acc <- acc + log(pi[, k])
    lcum[, k] <- acc
  }
  cum <- -expm1(lcum) / -expm1(lcum[, D])
  u <- stats::runif(n)
  first <- 1L + as.integer(rowSums(u > cum[, -D, drop = FALSE]))
  first <- pmin(first, D)
  pos <- matrix(stats::runif(n * D) >= pi, n, D)
  col_ <- col(pos)
  pos[col_ < first] <- FALSE
  pos[cbind(seq_len(n), first)] <- TRUE
  pos
}

# Summary of a component zero model (from zero_summary()'s object).
print_component_zero_summary <- function(z, digits, all = FALSE, ...) {
  K <- length(unique(z$block))
  cat("\n")
  cat_wrapped(sprintf(paste0("Component zero model%s: one logit per component with zeros (%d), ",
                             "P(y_k = 0) given a positive part"),
                      if (is.null(z$formula)) "" else paste0(" ", deparse1(z$formula)), K))
  if (!K) {
    cat("No component has zeros: the zero model has no parameters.\n")
    return(invisible(z))
  }
  tab <- z$coefficients
  rownames(tab) <- paste0(z$block, ":", z$terms)
  show <- if (all) nrow(tab) else min(nrow(tab), 30L)
  stats::printCoefmat(tab[seq_len(show), , drop = FALSE], digits = digits, ...)
  if (show < nrow(tab))
    cat_wrapped(sprintf(paste0("... and %d more coefficients: coef(fit, model = \"zero\"), ",
                               "tidy(fit) or print(summary(fit), all = TRUE)"), nrow(tab) - show))
  if (length(z$separated))
    cat_wrapped(sprintf("Separated (coefficients unreliable): %s",
                        paste(z$separated, collapse = ", ")))
  cat(sprintf("Zero-model log-likelihood: %s on %d df\n",
              format(z$loglik, digits = digits + 2L), z$df))
  invisible(z)
}

# ---------------------------------------------------------------------------
# Methods of the zero-model generics (zero-model.R) for the component model

# Against the components of the fit: a component of the fit that is never
# zero in the draw has no estimate: an error.
#' @exportS3Method
zero_aligned_coef.zad_zero_component <- function(zero, ref) {
  labels <- rownames(ref$coefficients)
  miss <- setdiff(labels, rownames(zero$coefficients))
  if (length(miss))
    stop(sprintf("the component%s %s had no zeros in the draw",
                 if (length(miss) > 1L) "s" else "",
                 paste(sub("^zero\\((.*)\\)$", "\\1", miss), collapse = ", ")), call. = FALSE)
  as.vector(t(zero$coefficients[labels, colnames(ref$coefficients), drop = FALSE]))
}

# The logits of the components with zeros, on the rows of positive weight,
# or on the pattern counts for a model held as one row (zad_mle()).
#' @exportS3Method
zero_profile_part.zad_zero_component <- function(zero, weights) {
  B <- zero$coefficients
  K <- nrow(B)
  r <- ncol(B)
  if (!K) return(NULL)
  comps <- zero$components
  closed <- length(comps) == ncol(zero$patterns)
  W <- zero$w
  if (nrow(W) == 1L) {
    v <- zero$wfreq
    keep <- v > 0
    Z <- 1 - zero$patterns[keep, comps, drop = FALSE]
    W <- W[rep(1L, sum(keep)), , drop = FALSE]
    v <- v[keep]
  } else {
    pattern <- zero$pattern
    v <- if (is.null(weights)) rep(1, length(pattern)) else weights
    keep <- v > 0 & !is.na(pattern)
    Z <- 1 - zero$patterns[pattern[keep], comps, drop = FALSE]
    W <- W[keep, , drop = FALSE]
    v <- v[keep]
  }
  pass <- function(th, parts = c("rows", "score", "info")) {
    tt <- component_zero_terms(W %*% t(matrix(th, K, r, byrow = TRUE)), Z, closed)
    out <- list(loglik = sum(v * tt$rows))
    if (any(c("score", "info") %in% parts)) {
      dv <- component_zero_derivs(tt, Z, W, v)
      out$score <- dv$score
      out$info <- dv$info
    }
    out
  }
  profile_zero_pass(zero, pass)
}

#' @exportS3Method
zero_refit.zad_zero_component <- function(zero, W, y, weights, fun)
  component_zero_fit(list(Z = (y[, zero$components, drop = FALSE] == 0) * 1,
                          components = zero$components, patterns = zero$patterns,
                          pattern = zero$pattern, freq = zero$freq, wfreq = zero$wfreq),
                     W, weights, component_names(y), fun)

#' @exportS3Method
zero_row_probs.zad_zero_component <- function(zero, object, newdata = NULL,
                                              na.action = stats::na.pass) {
  nm <- if (inherits(object, "zad_mle")) names(object$mu) else colnames(object$fitted.values)
  D <- length(nm)
  if (inherits(object, "zad_mle"))
    return(component_pi(zero, D, nm, n = if (is.null(newdata)) mle_rows(object) else
      NROW(newdata)))
  if (is.null(newdata)) {
    pi <- component_pi(zero, D, nm, n = nrow(object$y))
    rownames(pi) <- rownames(object$x)
    return(pi)
  }
  component_pi(zero, D, nm, W = new_zero_design(object, newdata, na.action))
}

# The probabilities of the observed patterns (they need not sum to one:
# other patterns have probability too).
#' @exportS3Method
zero_pattern_probs.zad_zero_component <- function(zero, probs) {
  pr <- component_pattern_probabilities(probs, zero$patterns)
  rownames(pr) <- rownames(probs)
  pr
}

#' @exportS3Method
zero_component_chances.zad_zero_component <- function(zero, probs, conditional = TRUE)
  if (conditional) component_zero_chance(probs) else probs

#' @exportS3Method
zero_expected.zad_zero_component <- function(zero, mu, probs,
                                             log_mu = function(i) log(mu[i, , drop = FALSE]))
  exact_where_small(component_moments(mu, probs)$mean, mu, probs, log_mu)

#' @exportS3Method
zero_moments.zad_zero_component <- function(zero, mu, probs, phi) {
  mom <- component_moments(mu, probs, phi = phi)
  mom$mean <- exact_where_small(mom$mean, mu, probs, function(i) log(mu[i, , drop = FALSE]))
  mom
}

# The expected composition `e` from component_moments(), made again where
# some means are too small for its integrals (see below).
exact_where_small <- function(e, mu, probs, log_mu) {
  # At large linear predictors some means underflow, or fall below the
  # smallest scale the integrals of component_moments() resolve (1e-12),
  # although their renormalised means over a pattern
  # without the large ones are well defined. E(y_k) = E[mu_k / (mu_k + X_k)]
  # (X_k the positive other means) does not depend on the scale of the
  # means, so for such rows each component's expectation is computed from
  # the means divided by its own, exp(log mu - log mu_k), which keeps it at
  # 1 and the others within range (capped where they would overflow: against
  # them mu_k is nothing).
  small <- !is.na(mu) & mu < 1e-12 & probs < 1
  redo <- which((rowSums(small) > 0 | !is.finite(rowSums(e))) &
                  !is.na(rowSums(mu)) & !is.na(rowSums(probs)))
  for (i in redo) {
    L <- log_mu(i)
    for (k in seq_len(ncol(mu))) {
      if (!is.finite(L[k])) next
      scaled <- exp(pmin(L - L[k], 690))
      e[i, k] <- component_moments(scaled, probs[i, , drop = FALSE])$mean[k]
    }
  }
  e
}

#' @exportS3Method
zero_sampler.zad_zero_component <- function(zero, object, n) {
  pi <- zero_row_probs(zero, object)
  if (nrow(pi) != n) pi <- pi[rep(1L, n), , drop = FALSE]
  function() draw_component_patterns(pi)
}

#' @exportS3Method
zero_with_coef.zad_zero_component <- function(zero, B) {
  zero$coefficients <- B
  W <- if (nrow(zero$fitted) == 1L) zero$w[1L, , drop = FALSE] else zero$w
  zero$fitted[] <- stats::plogis(W %*% t(B))
  zero
}

#' @exportS3Method
zero_line.zad_zero_component <- function(zero)
  sprintf("Component zero model %s: %d component%s with zeros, log-likelihood %s on %d df",
          zero_formula_label(zero), length(zero$components),
          if (length(zero$components) != 1L) "s" else "", format(zero$loglik, digits = 6L),
          zero$df)
