# The exact gradient of the Laplace log-likelihood of group-effects fits,
# the limits of their optimisation, and their guards against runaway work.

# Compositions in groups: D components (zeros in components 3..D where
# `zeros`), covariate x, group effects on every log-ratio.
gradient_data <- function(n, D, G, zeros = FALSE, seed = 1) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), u = runif(n), g = factor(rep(seq_len(G), length.out = n)))
  K <- D - 1L
  eta <- outer(d$x, seq(0.5, -0.5, length.out = K)) + matrix(rnorm(G * K, sd = 0.4), G)[d$g, ]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- paste0("y", seq_len(D))
  pats <- if (zeros && D > 2L) rbind(rep(1, D), c(1, 1, rep(0, D - 2L)), c(1, 1, 0, rep(1, D - 3L)))
  d$Y <- if (is.null(pats)) rzad(n, mu, phi = 25) else rzad(n, mu, phi = 25, patterns = pats,
                                                             prob = c(0.7, 0.15, 0.15))
  d
}

# A fit's Laplace objective, its modes solved tightly so that central
# differences of it are accurate to 1e-9 or so, with the structure S and the
# fit's estimates `par` and whether it converged.
laplace_case <- function(d, f, weights = NULL) {
  ns <- asNamespace("Pelvarin")
  d$wt <- if (is.null(weights)) 1 else weights
  fit <- suppressWarnings(if (is.null(weights)) zadr(f, data = d) else
    zadr(f, data = d, weights = wt))
  S <- ns$mixed_setup(fit$fixed$y, fit$fixed$x, fit$fixed$precision$z, fit$fixed$weights,
                      fit$random$group, fit$random$V, 1L, fit$random$diag)
  prec <- if (S$common) log(fit$phi[1L]) else fit$precision$coefficients
  list(obj = ns$laplace_objective(S, zad_control(mode_tol = 1e-13, mode_maxiters = 200L)),
       S = S, par = c(fit$coefficients, prec, fit$random$theta), converged = fit$converged)
}

test_that("the gradient of the Laplace log-likelihood is its derivative, by central differences", {
  skip_long_r()
  ns <- asNamespace("Pelvarin")
  cases <- list(
    list(d = gradient_data(60, 2, 6), f = Y ~ x + (1 | g)),
    list(d = gradient_data(80, 4, 8, zeros = TRUE), f = Y ~ x + (1 | g)),
    list(d = gradient_data(80, 4, 8), f = Y ~ x + (1 + x | g), w = TRUE),
    list(d = gradient_data(90, 3, 6, zeros = TRUE), f = Y ~ x + diag(1 + x | g) | u),
    list(d = gradient_data(100, 10, 5, zeros = TRUE), f = Y ~ x + diag(1 | g)),
    list(d = gradient_data(60, 2, 6), f = Y ~ x + (1 + x | g) | u, w = TRUE))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    set.seed(i)
    w <- if (isTRUE(cs$w)) runif(nrow(cs$d), 0.5, 2)
    lc <- laplace_case(cs$d, cs$f, w)
    # away from the estimates, where the gradient is far from zero, with
    # the diagonal of L positive and off zero
    nt <- nrow(lc$S$Lidx)
    par <- lc$par + rnorm(length(lc$par), sd = 0.1)
    th <- lc$par[length(par) - nt + seq_len(nt)]
    th[lc$S$Ldiag] <- abs(th[lc$S$Ldiag]) + 0.2
    th[!lc$S$Ldiag] <- th[!lc$S$Ldiag] + 0.1
    par[length(par) - nt + seq_len(nt)] <- th
    g <- lc$obj$grad(par)
    gn <- drop(ns$central_jacobian(lc$obj$f, par, 1e-5 * pmax(1, abs(par))))
    expect_lt(max(abs(g - gn)) / max(abs(gn)), 1e-6, label = paste("case", i))
    # at the estimates of a converged fit the gradient vanishes (relative to
    # its size away from them)
    if (lc$converged) expect_lt(max(abs(lc$obj$grad(lc$par))) / max(abs(gn)), 1e-3, label = paste("case", i))
  }
})
