# Plain-R pieces for the tests of the precision model and the case weights:
# a log-likelihood written row by row (no code shared with the package) and
# data simulated from a regression with a precision model.

# Weighted log-likelihood of the positive parts: row j has means
# mu_j = softmax(0, x_j' be), renormalised to its positive components, and
# precision phi (one number) or exp(z_j' gamma).
indep_loglik <- function(y, X, be, gamma = NULL, Z = NULL, phi = NULL,
                         w = rep(1, nrow(y))) {
  be <- as.matrix(be)
  total <- 0
  for (j in seq_len(nrow(y))) {
    e <- c(1, exp(drop(X[j, ] %*% be)))
    S <- which(y[j, ] > 0)
    m <- e[S] / sum(e[S])
    ph <- if (is.null(phi)) exp(sum(Z[j, ] * gamma)) else phi
    total <- total + w[j] * (lgamma(ph) - sum(lgamma(ph * m)) +
                               sum((ph * m - 1) * log(y[j, S])))
  }
  total
}

# n rows with covariates x (normal), z (uniform) and a factor g; compositions
# with D components, log-ratio coefficients `be` on (1, x), precision
# exp(gam[1] + gam[2] z + gam[3] (g == "b")); with `zeros`, a share of the
# rows lose one or two components.
sim_precision <- function(n, seed, D = 3L, zeros = TRUE,
                          be = NULL, gam = c(1.5, 1.2, 0.4)) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = runif(n),
                  g = factor(sample(c("a", "b"), n, replace = TRUE)))
  if (is.null(be))
    be <- rbind(seq(0.3, -0.3, length.out = D - 1L), seq(0.5, -0.4, length.out = D - 1L))
  X <- cbind(1, d$x)
  eta <- cbind(0, X %*% be)
  mu <- exp(eta) / rowSums(exp(eta))
  colnames(mu) <- paste0("c", seq_len(D))
  phi <- exp(gam[1L] + gam[2L] * d$z + gam[3L] * (d$g == "b"))
  if (zeros) {
    pats <- rbind(rep(1, D), c(1, 1, rep(0, D - 2L)), c(1, 0, rep(1, D - 2L)),
                  c(0, 1, rep(1, D - 2L)))
    prob <- c(0.7, 0.1, 0.1, 0.1)
  } else {
    pats <- NULL
    prob <- NULL
  }
  d$Y <- rzad(n, mu, phi, pats, prob)
  d
}
