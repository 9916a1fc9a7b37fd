# The Laplace fit of group effects against adaptive Gauss-Hermite quadrature
# of the same likelihood, written here from the model's density and sharing
# no code with the package: three components, zeros in the last, random
# intercepts on both log-ratios with an unstructured 2 x 2 covariance.
#
# The zero patterns do not involve the effects, so a group's likelihood is
# the zero model's (taken from the fit) times
#   int prod_j f_j(y_j | eta_j + u) N(u; 0, Sigma) du,
# f_j the Dirichlet density of row j's positive components with means
# exp(eta_jk) / sum_{k positive} exp(eta_jk) and precision phi. About the
# mode u^ of the log-integrand f, with H its negative Hessian and
# H^-1 = R R', the substitution u = u^ + sqrt(2) R z turns the integral into
#   2^(m/2) det(R) int exp(f(u^ + sqrt(2) R z) + |z|^2) exp(-|z|^2) dz,
# which the tensor Gauss-Hermite rule integrates; with one node (z = 0,
# weight sqrt(pi) in each dimension) it is the Laplace approximation.

# Eight groups of six rows, a fifth of the rows without component c, the
# Dirichlet draws from gammas.
quadrature_data <- function(G = 8, each = 6, seed = 11) {
  set.seed(seed)
  n <- G * each
  d <- data.frame(g = factor(rep(seq_len(G), each = each)), x = runif(n))
  u <- matrix(rnorm(2 * G, sd = 0.5), G)
  eta <- cbind(0, 0.3 + 0.8 * d$x + u[d$g, 1L], -0.2 + 0.5 * d$x + u[d$g, 2L])
  pos <- cbind(TRUE, TRUE, runif(n) > 0.2)
  mu <- exp(eta) * pos
  mu <- mu / rowSums(mu)
  gam <- matrix(rgamma(3 * n, shape = 25 * mu), n) * pos
  d$Y <- gam / rowSums(gam)
  colnames(d$Y) <- c("a", "b", "c")
  d
}

# Gauss-Hermite nodes and weights for the weight exp(-x^2) by Golub-Welsch:
# the eigenvalues of the symmetric tridiagonal Jacobi matrix of the Hermite
# recurrence (off-diagonal sqrt(k / 2)), the weights sqrt(pi) times the
# squared first entries of its unit eigenvectors.
gauss_hermite <- function(n) {
  if (n == 1L) return(list(x = 0, w = sqrt(pi)))
  J <- matrix(0, n, n)
  off <- sqrt(seq_len(n - 1L) / 2)
  J[cbind(1:(n - 1L), 2:n)] <- off
  J[cbind(2:n, 1:(n - 1L))] <- off
  e <- eigen(J, symmetric = TRUE)
  list(x = e$values, w = sqrt(pi) * e$vectors[1L, ]^2)
}

# The marginal log-likelihood of the Dirichlet part of data `d` by adaptive
# quadrature. Returns a function of the parameters par = c(vec(B), log phi,
# L11, L21, L22) (B the 2 x 2 coefficients of the log-ratios b/a and c/a,
# columns by log-ratio; Sigma = L L') and the number of nodes per dimension,
# giving the value with the groups' modes U (G x 2) and negative Hessians H
# (G x 2 x 2).
quadrature_loglik <- function(d) {
  Y <- unclass(d$Y)
  X <- cbind(1, d$x)
  gi <- as.integer(d$g)
  G <- nlevels(d$g)
  pos <- Y > 0
  ly <- log(ifelse(pos, Y, 1))
  means <- function(E) {
    ex <- exp(E - apply(E, 1L, max)) * pos
    ex / rowSums(ex)
  }
  # the row log-densities lgamma(phi) - sum lgamma(a) + sum (a - 1) log y
  # over the positive components (a = phi m), and their derivatives in the
  # predictors of b and c: phi m_k (r_k - sum_i m_i r_i), r = log y - psi(a)
  row_ll <- function(E, phi) {
    a <- ifelse(pos, phi * means(E), 1)
    lgamma(phi) - rowSums(ifelse(pos, lgamma(a) - (a - 1) * ly, 0))
  }
  row_score <- function(E, phi) {
    m <- means(E)
    r <- ifelse(pos, ly - digamma(ifelse(pos, phi * m, 1)), 0)
    (phi * m * (r - rowSums(m * r)))[, -1L, drop = FALSE]
  }
  by_group <- function(v) rowsum(v, gi, reorder = TRUE)
  # the log-integrand of every group at one point per group (U, G x 2), and
  # its gradient
  f <- function(U, th) by_group(row_ll(th$E0 + cbind(0, U[gi, ]), th$phi))[, 1L] -
    0.5 * rowSums((U %*% th$Si) * U) - log(2 * pi) - 0.5 * th$ldS
  grad <- function(U, th) by_group(row_score(th$E0 + cbind(0, U[gi, ]), th$phi)) - U %*% th$Si
  # minus the Hessian, by central differences of the gradient (moving all
  # groups at once: they do not interact)
  neg_hessian <- function(U, th, h = 1e-5) {
    H <- array(0, c(G, 2L, 2L))
    for (k in 1:2) {
      e <- matrix(0, G, 2L)
      e[, k] <- h
      H[, , k] <- -(grad(U + e, th) - grad(U - e, th)) / (2 * h)
    }
    H
  }
  # Newton's method for the modes, each group's step halved until f does
  # not decrease
  modes <- function(th) {
    U <- matrix(0, G, 2L)
    for (it in 1:100) {
      H <- neg_hessian(U, th)
      gr <- grad(U, th)
      step <- t(vapply(seq_len(G), function(g) solve(H[g, , ], gr[g, ]), numeric(2)))
      f0 <- f(U, th)
      frac <- rep(1, G)
      while (any(worse <- !(f(U + frac * step, th) >= f0 - 1e-12 * abs(f0))) && min(frac) > 1e-8)
        frac[worse] <- frac[worse] / 2
      U <- U + frac * step
      if (max(abs(step)) < 1e-11) break
    }
    list(U = U, H = neg_hessian(U, th))
  }
  function(par, nodes) {
    L <- matrix(c(par[6L], par[7L], 0, par[8L]), 2L)
    Sigma <- L %*% t(L)
    th <- list(E0 = cbind(0, X %*% matrix(par[1:4], 2L)), phi = exp(par[5L]),
               Si = solve(Sigma), ldS = determinant(Sigma)$modulus[1L])
    md <- modes(th)
    gh <- gauss_hermite(nodes)
    Z <- as.matrix(expand.grid(gh$x, gh$x))
    lw <- rowSums(log(as.matrix(expand.grid(gh$w, gh$w)))) + rowSums(Z^2)
    R <- lapply(seq_len(G), function(g) t(chol(solve(md$H[g, , ]))))
    lf <- vapply(seq_len(nrow(Z)), function(i) {
      Ui <- md$U + sqrt(2) * t(vapply(R, function(Rg) drop(Rg %*% Z[i, ]), numeric(2)))
      f(Ui, th) + lw[i]
    }, numeric(G))
    lf <- matrix(lf, G)
    top <- apply(lf, 1L, max)
    logdetR <- vapply(R, function(Rg) sum(log(diag(Rg))), 1)
    list(value = sum(top + log(rowSums(exp(lf - top))) + logdetR + log(2)),
         U = md$U, H = md$H)
  }
}

# The fit's estimates in the parameters of quadrature_loglik(): the entries
# of L the Cholesky factor of the fit's Sigma (VarCorr()), with a positive
# diagonal as the fit's own parameters have.
laplace_estimates <- function(fit) {
  L <- t(chol(matrix(VarCorr(fit)$g, 2L)))
  c(fit$coefficients, log(fit$phi), L[lower.tri(L, diag = TRUE)])
}

test_that("the Gauss-Hermite rule written here is exact for polynomials of its degree", {
  # n nodes integrate x^(2k) exp(-x^2) exactly for 2k < 2n: Gamma(k + 1/2)
  for (n in c(1L, 4L, 15L, 25L)) {
    gh <- gauss_hermite(n)
    k <- 0:(n - 1L)
    expect_equal(vapply(k, function(k) sum(gh$w * gh$x^(2 * k)), 1), gamma(k + 0.5),
                 tolerance = 1e-10)
    expect_equal(sum(gh$w * gh$x), 0, tolerance = 1e-12)
  }
})

test_that("adaptive quadrature: one node is the fit's Laplace likelihood; more converge", {
  d <- quadrature_data()
  fit <- zadr(Y ~ x + (1 | g), data = d)
  expect_true(fit$converged)
  expect_gt(sum(d$Y == 0), 5)
  ql <- quadrature_loglik(d)
  est <- laplace_estimates(fit)
  zero_ll <- fit$zero$loglik
  one <- ql(est, 1L)
  expect_lt(abs(one$value + zero_ll - as.numeric(logLik(fit))), 1e-7)
  # the groups' modes and conditional covariances, found here by Newton's
  # method on the integrand, are the fit's
  re <- ranef(fit)$g
  expect_equal(unname(as.matrix(re)), one$U, tolerance = 1e-6)
  cv <- vapply(seq_len(nlevels(d$g)), function(g) solve(one$H[g, , ]), matrix(0, 2, 2))
  expect_equal(unname(attr(re, "condVar")), cv, tolerance = 1e-6)
  # the rule converges: 15 and 25 nodes per dimension agree to 1e-8
  q15 <- ql(est, 15L)$value
  q25 <- ql(est, 25L)$value
  expect_lt(abs(q15 - q25), 1e-8)
  # the Laplace error of the fit, the converged quadrature less the fit's
  # log-likelihood (0.051 here, 0.006 a group of six rows; its leading term
  # falls as one over a group's size): at most 0.1, so that it moves a
  # likelihood-ratio statistic by at most 0.2, a twentieth of the 5% point of
  # chi-square on one degree of freedom
  expect_lt(abs(q25 + zero_ll - as.numeric(logLik(fit))), 0.1)
})

test_that("maximising the quadrature likelihood moves the Laplace estimates by little", {
  skip_long_r()
  d <- quadrature_data()
  fit <- zadr(Y ~ x + (1 | g), data = d)
  ql <- quadrature_loglik(d)
  est <- laplace_estimates(fit)
  # standard errors of the estimates on the scale of est (log phi, the
  # entries of L), from the fit's covariance of its parameters
  se <- sqrt(diag(fit$random$vcov))
  expect_length(se, length(est))
  expect_true(all(is.finite(se)))
  # ten nodes per dimension: the quadrature agrees with 25 nodes to 1e-6,
  # far below what the move of the estimates gains (2e-4 here)
  q10 <- function(p) ql(p, 10L)$value
  expect_lt(abs(q10(est) - ql(est, 25L)$value), 1e-6)
  op <- optim(est, function(p) -q10(p), method = "BFGS",
              control = list(parscale = se, reltol = 1e-12))
  expect_equal(op$convergence, 0L)
  expect_gte(-op$value, q10(est))
  # the quadrature's estimates are within a tenth of a standard error of the
  # Laplace ones (0.02 at most here): a shift of 0.1 standard errors changes
  # the coverage of a 95% Wald interval by about 0.1 percentage points
  shift <- abs(op$par - est) / se
  expect_lt(max(shift), 0.1)
})
