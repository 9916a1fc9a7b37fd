# The one data simulator of the tests and the benchmarks (bench/common.R
# sources this file too): compositions with exact zeros drawn by the
# package's own rzad(), from a fixed mean or from a multinomial-logit
# regression. It needs nothing but the package (no testthat).
#
#   n, D       rows and components
#   p          columns of the simulated model matrix: an intercept and p - 1
#              standard normal covariates (ignored when `x` or `mu` is given)
#   mu         a fixed mean (a D-vector, or an n x D matrix) instead of a
#              regression; `alpha` gives the Dirichlet parameters instead:
#              mu = alpha / sum(alpha) and phi = sum(alpha)
#   x, be      model matrix and p x (D - 1) coefficients of the log-ratios
#              against component 1 (be drawn N(0, 0.5^2) when missing)
#   phi        precision
#   zero_prob  chance of a zero for each entry of a simulated zero pattern;
#              every pattern keeps at least one positive component, and
#              component 1 when `first_positive`. The rows draw their patterns
#              from a pool of `npatterns` such patterns (at most n), so the
#              data hold at most that many distinct patterns. Alternatively
#              `patterns` and `prob` are handed to rzad() as they are.
#   names      component names (rzad()'s y1, y2, ... otherwise)
#   native     also return the routines' inputs `nonzero` (each row's
#              positive columns, found row by row) and `logy` = log(y)
#   seed       set.seed(seed) first, when given
#
# Returns a list with `y` (n x D), `x` and `be` (NULL for a fixed mean), the
# means `mu` (n x D), and `nonzero` and `logy` when `native`.
sim_zad <- function(n, D = NULL, p = 1L, mu = NULL, alpha = NULL, x = NULL, be = NULL,
                    phi = 30, zero_prob = 0.25, first_positive = FALSE,
                    npatterns = 1000L, patterns = NULL, prob = NULL, names = NULL,
                    native = FALSE, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  if (!is.null(alpha)) {
    mu <- alpha
    phi <- sum(alpha)
  }
  if (is.null(mu)) {
    if (is.null(x)) {
      x <- cbind(1, matrix(stats::rnorm(n * (p - 1L)), n, p - 1L))
      colnames(x) <- c("(Intercept)", if (p > 1L) paste0("x", seq_len(p - 1L)))
    }
    if (is.null(be)) be <- matrix(stats::rnorm(ncol(x) * (D - 1L), sd = 0.5), ncol(x), D - 1L)
    e <- exp(x %*% be)
    mu <- cbind(1, e) / (1 + rowSums(e))
  }
  if (!is.matrix(mu)) mu <- matrix(mu / sum(mu), n, length(mu), byrow = TRUE,
                                   dimnames = list(NULL, names(mu)))
  D <- ncol(mu)
  if (!is.null(names)) colnames(mu) <- names
  if (is.null(patterns) && zero_prob > 0) {
    P <- max(1L, min(n, npatterns))
    pos <- matrix(stats::runif(P * D) >= zero_prob, P, D)
    if (first_positive) {
      pos[, 1L] <- TRUE
    } else {
      pos[cbind(seq_len(P), sample.int(D, P, replace = TRUE))] <- TRUE
    }
    patterns <- pos + 0
  }
  y <- rzad(n, mu, phi, patterns, prob)
  out <- list(y = y, x = x, be = be, mu = mu)
  if (native) {
    out$nonzero <- lapply(seq_len(n), function(j) which(y[j, ] > 0, useNames = FALSE))
    out$logy <- log(y)
  }
  out
}
