# Plain-R versions of the regression's log-likelihood and of its Fisher-scoring
# iteration, written with whole-matrix operations (outer products, kronecker,
# R's own solve) so that they share no code path with the compiled routine.

# Calls the compiled routine through its registered entry point.
zadr_call <- function(y, x, nonzero, logy, tol = 1e-10, maxiters = 100L) {
  .Call("_Pelvarin_zadr_irls_cpp", y, x, nonzero, logy, tol, maxiters,
        PACKAGE = "Pelvarin")
}

# Means of all D components for coefficients be (p x (D - 1)), first
# component as reference.
zadr_ref_mu <- function(x, be) {
  e <- exp(x %*% be)
  s <- rowSums(e)
  cbind(1 / (s + 1), e / (s + 1))
}

# Dirichlet log-likelihood of each row's listed components, summed over rows.
zadr_ref_loglik <- function(x, nonzero, logy, be, phi) {
  mu <- zadr_ref_mu(x, be)
  total <- 0
  for (j in seq_len(nrow(x))) {
    S <- as.integer(nonzero[[j]])
    m <- mu[j, S] / sum(mu[j, S])
    a <- phi * m
    total <- total + lgamma(phi) - sum(lgamma(a)) + sum((a - 1) * logy[j, S])
  }
  total
}

# Fisher scoring for vec(be), Newton steps for phi, from be = 0 and phi = 1.
zadr_ref_fit <- function(x, nonzero, logy, D, tol = 1e-10, maxiters = 100L) {
  n <- nrow(x)
  p <- ncol(x)
  K <- D - 1
  be <- matrix(0, p, K)
  phi <- 1
  ll <- NA_real_
  ll_prev <- -Inf
  iters <- 0L
  for (it in seq_len(max(0L, maxiters))) {
    iters <- it
    mu <- zadr_ref_mu(x, be)
    ll <- 0
    U <- numeric(p * K)
    I <- matrix(0, p * K, p * K)
    u_phi <- 0
    h_phi <- 0
    for (j in seq_len(n)) {
      S <- as.integer(nonzero[[j]])
      muj <- mu[j, ]
      a_j <- sum(muj[S])
      m <- muj[S] / a_j
      al <- phi * m
      ly <- logy[j, S]
      ll <- ll + lgamma(phi) - sum(lgamma(al)) + sum((al - 1) * ly)
      u_phi <- u_phi + digamma(phi) - sum(m * digamma(al)) + sum(m * ly)
      h_phi <- h_phi + trigamma(phi) - sum(m^2 * trigamma(al))
      if (p * K > 0) {
        # d mu_k / d eta_u = mu_k (delta_{k,u+1} - mu_{u+1})
        G <- muj * (diag(D)[, -1, drop = FALSE] -
                      matrix(muj[-1], D, K, byrow = TRUE))
        Gs <- G[S, , drop = FALSE]
        J <- (Gs - outer(m, colSums(Gs))) / a_j
        W <- matrix(-trigamma(phi), length(S), length(S))
        diag(W) <- diag(W) + trigamma(al)
        H <- t(J) %*% W %*% J
        g <- t(J) %*% (ly - digamma(al))
        U <- U + kronecker(phi * g, x[j, ])
        I <- I + kronecker(phi^2 * H, tcrossprod(x[j, ]))
      }
    }
    if (isTRUE(tol > abs(ll - ll_prev))) break
    if (p * K > 0) be <- be + matrix(solve(I, U), p, K)
    phi_new <- phi - u_phi / h_phi
    if (!is.na(phi_new) && phi_new <= 0) phi_new <- 1e-4
    phi <- phi_new
    ll_prev <- ll
  }
  list(be = be, phi = phi, loglik = ll, iters = iters)
}
