# Accuracy of the Laplace approximation of the mixed model: the Laplace
# log-likelihood of a fit against adaptive Gauss-Hermite quadrature of the
# same integrals over each group's effects, at the fit's estimates, for small
# groups: 1-D (two components, random intercepts) and 2-D (three
# components). Quadrature is centred at each group's mode and scaled by the
# Cholesky factor of its negative Hessian (the Laplace approximation is its
# one-node case).
# Usage (from the repository root): Rscript tools/mixed-laplace-accuracy.R
suppressPackageStartupMessages(library(Pelvarin))
ns <- asNamespace("Pelvarin")

# Gauss-Hermite nodes and weights for the weight exp(-z^2) (Golub-Welsch).
gauss_hermite <- function(k) {
  J <- matrix(0, k, k)
  off <- sqrt(seq_len(k - 1L) / 2)
  J[cbind(1:(k - 1L), 2:k)] <- off
  J[cbind(2:k, 1:(k - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  list(z = e$values, w = sqrt(pi) * e$vectors[1L, ]^2)
}

# The log-likelihood of the Dirichlet part of a fit by adaptive
# Gauss-Hermite quadrature with `k` nodes per dimension.
agq_loglik <- function(fit, k) {
  re <- fit$random$parts[[1L]]
  S <- ns$mixed_setup(fit$y, fit$x, fit$precision$z, fit$weights, re$group,
                      re$V, ns$fit_base(fit), re$diag)
  fix <- c(fit$coefficients, if (is.null(fit$precision)) log(fit$phi) else
    fit$precision$coefficients)
  L <- re$L
  mm <- ns$mixed_modes(fix, L, S)
  m <- S$m
  gh <- gauss_hermite(k)
  grid <- as.matrix(expand.grid(rep(list(seq_len(k)), m)))
  Z <- matrix(gh$z[grid], nrow(grid))
  W <- apply(matrix(gh$w[grid], nrow(grid)), 1L, prod)
  # b = b^ + sqrt(2) R^{-T} z, R R' = H: solve R' t = z for every group
  Rt <- mm$R
  logdetR <- rowSums(log(matrix(apply(Rt, 1L, diag), nrow = S$G, byrow = TRUE)))
  terms <- matrix(0, S$G, nrow(Z))
  for (i in seq_len(nrow(Z))) {
    zi <- matrix(Z[i, ], S$G, m, byrow = TRUE)
    # back substitution with R' (upper triangular)
    t <- zi
    for (r in rev(seq_len(m))) {
      if (r < m) t[, r] <- t[, r] - rowSums(matrix(Rt[, (r + 1L):m, r], S$G) *
                                             t[, (r + 1L):m, drop = FALSE])
      t[, r] <- t[, r] / Rt[, r, r]
    }
    b <- mm$b + sqrt(2) * t
    ll <- ns$mixed_pass(fix, b %*% t(L), S, derivs = FALSE)$ll
    terms[, i] <- log(W[i]) + sum(Z[i, ]^2) + ll - rowSums(b^2) / 2 - m / 2 * log(2 * pi)
  }
  top <- apply(terms, 1L, max)
  per_group <- top + log(rowSums(exp(terms - top))) + m / 2 * log(2) - logdetR
  sum(per_group)
}

laplace_part <- function(fit) fit$loglik - (if (is.null(fit$zero)) 0 else fit$zero$loglik)

sim_case <- function(D, G, each, sd, phi, seed) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(G), each = each)), x = rnorm(G * each))
  K <- D - 1L
  u <- matrix(rnorm(G * K, sd = sd), G, K)
  eta <- matrix(0.3, nrow(d), K) + 0.6 * d$x + u[d$g, , drop = FALSE]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  y <- matrix(rgamma(length(mu), phi * mu), nrow(mu))
  d$Y <- y / rowSums(y)
  d
}

rows <- list()
for (D in 2:3) for (each in c(2, 3, 5, 10, 20)) for (phi in c(5, 30)) {
  d <- sim_case(D, G = 40, each = each, sd = 0.8, phi = phi, seed = 100 + each)
  fit <- zadr(Y ~ x + (1 | g), data = d, zero = NULL)
  lap <- laplace_part(fit)
  agq <- agq_loglik(fit, if (D == 2) 30L else 15L)
  agq2 <- agq_loglik(fit, if (D == 2) 40L else 20L)
  rows[[length(rows) + 1L]] <- data.frame(
    D = D, dim = D - 1L, group_size = each, groups = 40, phi = phi,
    sd = round(sqrt(mean(diag(fit$random$parts[[1L]]$Sigma))), 3),
    laplace = round(lap, 4), agq = round(agq, 4),
    diff_total = signif(lap - agq, 3), diff_per_group = signif((lap - agq) / 40, 3),
    agq_nodes_check = signif(agq - agq2, 2))
}
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
