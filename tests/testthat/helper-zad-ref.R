# Plain-R reference for the zero-adjusted Dirichlet fit without covariates.
# Written row-wise and with explicit matrices (Jacobian, Jt, W) so that it
# shares no shortcuts with the compiled routine.

# Additive log-ratio inverse, component 1 as reference.
zad_ref_mu <- function(be) {
  e <- exp(be)
  c(1, e) / (1 + sum(e))
}

# Dirichlet part of the log-likelihood, summed over the rows (no grouping):
# every row's positive entries get alpha = phi * mu renormalised to them.
zad_ref_dirichlet_ll <- function(y, mu, phi) {
  pos <- y > 0 & !is.na(y)
  m <- pos * matrix(mu, nrow(y), ncol(y), byrow = TRUE)
  a <- phi * m / rowSums(m)
  nrow(y) * lgamma(phi) - sum(lgamma(a[pos])) + sum((a[pos] - 1) * log(y[pos]))
}

# Multinomial log-likelihood of the zero patterns at their observed frequencies.
zad_ref_pattern_ll <- function(y) {
  key <- apply(y > 0 & !is.na(y), 1, function(r) paste(as.integer(r), collapse = ""))
  f <- as.numeric(table(key))
  sum(f * log(f / nrow(y)))
}

# Full log-likelihood at coefficients be and precision phi.
zad_ref_loglik <- function(y, be, phi) {
  zad_ref_dirichlet_ll(y, zad_ref_mu(be), phi) + zad_ref_pattern_ll(y)
}

# The whole algorithm: grouping, moment starting values, Fisher scoring for be
# and Newton steps for phi, with the strict stopping test.
zad_ref_fit <- function(y, tol, maxiters) {
  n <- nrow(y); D <- ncol(y); K <- D - 1
  pos <- y > 0 & !is.na(y)
  key <- apply(pos, 1, function(r) paste(as.integer(r), collapse = ""))
  ukey <- unique(key)                      # order of first appearance
  groups <- lapply(ukey, function(k) {
    rows <- which(key == k)
    S <- which(pos[rows[1], ])
    list(f = length(rows), S = S,
         L = vapply(S, function(j) sum(log(y[rows, j])), 0))
  })
  pattern_ll <- sum(vapply(groups, function(g) g$f * log(g$f / n), 0))

  m <- colMeans(y)
  m <- m / sum(m)
  be <- log(m[-1] / m[1])
  phi <- 1
  complete <- which(rowSums(pos) == D)
  if (length(complete) > 2) {
    yc <- y[complete, , drop = FALSE]
    mc <- colMeans(yc)
    vc <- apply(yc, 2, var)
    A <- sum(mc * (1 - mc)); B <- sum(vc)
    if (B > 0) {
      phi0 <- A / B - 1
      if (phi0 > 0) phi <- phi0
    }
  }

  V <- NA_real_; Vprev <- -Inf; iters <- 0L
  i <- 1L
  while (i <= maxiters) {
    iters <- i
    mu <- zad_ref_mu(be)
    J <- matrix(0, D, K)
    for (j in 1:D) for (k in 1:K) J[j, k] <- ((j == k + 1) - mu[k + 1]) * mu[j]
    V <- 0; Uphi <- 0; Hphi <- 0
    g <- numeric(K); H <- matrix(0, K, K)
    for (gr in groups) {
      f <- gr$f; S <- gr$S; L <- gr$L
      if (length(S) == 0) {
        V <- V + f * lgamma(phi); Uphi <- Uphi + f * digamma(phi)
        Hphi <- Hphi + f * trigamma(phi)
        next
      }
      s <- sum(mu[S]); mt <- mu[S] / s; al <- phi * mt
      d <- digamma(al); t <- trigamma(al)
      V <- V + (lgamma(phi) - sum(lgamma(al))) * f + sum((al - 1) * L)
      Uphi <- Uphi + f * digamma(phi) + sum((L - f * d) * mt)
      Hphi <- Hphi + f * trigamma(phi) - sum(f * mt^2 * t)
      Js <- J[S, , drop = FALSE]
      z <- colSums(Js)
      Jt <- (Js - outer(mt, z)) / s
      r <- L - f * d
      W <- diag(t, length(S)) - trigamma(phi)
      g <- g + phi * drop(crossprod(Jt, r))
      H <- H + (f * phi^2) * (t(Jt) %*% W %*% Jt)
    }
    if (isTRUE(tol > abs(V - Vprev))) break
    be <- be + solve(H, g)
    phi_new <- phi - Uphi / Hphi
    phi <- if (!is.na(phi_new) && phi_new <= 0) phi / 2 else phi_new
    i <- i + 1L
    Vprev <- V
  }
  list(loglik = if (iters == 0L) NA_real_ else V + pattern_ll,
       phi = phi, mu = matrix(zad_ref_mu(be)), be = matrix(be),
       iters = iters,
       patterns = matrix(as.numeric(do.call(rbind, lapply(ukey, function(k)
         as.integer(strsplit(k, "")[[1]])))), ncol = D),
       freq = matrix(vapply(groups, function(g) as.numeric(g$f), 0)))
}
