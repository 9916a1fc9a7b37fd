#' Simulate responses from a zero-adjusted Dirichlet fit
#'
#' Draws new compositions for the rows of a [zadr()] or [zad_mle()] fit from
#' the fitted model, for parametric bootstraps and model checks.
#'
#' Every row first gets a zero pattern: drawn from the fitted zero-pattern
#' model (the row's pattern probabilities, see `predict(type = "pattern")`),
#' or, when the fit conditions on the patterns (`zadr(..., zero = NULL)`),
#' the row's observed pattern. Its positive components are then drawn from
#' the Dirichlet distribution with parameters `phi_j * m_j`, `m_j` being the
#' fitted mean of the row renormalised over those components and `phi_j` its
#' precision; the other components are exactly zero. The draws are made as in
#' [rzad()].
#'
#' The draws are held in memory together: a request whose result (`nsim`
#' times the n x D response, 8 bytes per entry) would not fit in the memory
#' the fit may use (its [zad_control()] `memory_limit`, by default the
#' machine's physical memory) stops at once with an error naming the sizes;
#' draw fewer at a time.
#'
#' As for [stats::simulate()], `seed` makes the draws reproducible without
#' changing the random number stream of the session: with a `seed` the state
#' of the generator is restored on exit, as `simulate()` does for `lm` fits.
#'
#' @param object a `"zadr"` or `"zad_mle"` fit.
#' @param nsim number of simulated responses.
#' @param seed `NULL` (use the current random number stream) or an integer
#'   passed to [set.seed()]; the generator's state is then restored on exit.
#' @param ... not used.
#' @return A data frame with one row per observation of the fit and
#'   `nsim` columns, `sim_1`, `sim_2`, ..., each an n x D matrix of simulated
#'   compositions (a matrix column, like the response of the fit), with
#'   attribute `"seed"`: the seed, or the state of the generator
#'   (`.Random.seed`) before the draws. Rows dropped by
#'   `na.action = na.exclude` in the fit are `NA` rows. `sims$sim_1` (or
#'   `sims[[1]]`) is the first simulated response matrix.
#' @seealso [rzad()] to draw from given parameters, [predict.zadr()].
#' @examples
#' set.seed(5)
#' n <- 200
#' d <- data.frame(depth = runif(n, 0, 2))
#' eta <- cbind(0.2 + 0.6 * d$depth, -0.8 + 0.9 * d$depth)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("sand", "silt", "clay")
#' d$Y <- rzad(n, mu, phi = 30, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.8, 0.2))
#' fit <- zadr(Y ~ depth, data = d, zero = ~ depth)
#' sims <- simulate(fit, nsim = 2, seed = 1)
#' head(sims$sim_1)
#'
#' # parametric bootstrap of the depth coefficients and the precision
#' B <- 50   # use more in practice
#' sims <- simulate(fit, nsim = B, seed = 2)
#' boot <- t(sapply(sims, function(y) {
#'   d$Y <- y
#'   coef(update(fit, data = d))
#' }))
#' # bootstrap and Wald standard errors
#' rbind(bootstrap = apply(boot, 2, sd), wald = sqrt(diag(vcov(fit))))
#'
#' # the same for the fit without covariates
#' m <- zad_mle(d$Y)
#' sm <- simulate(m, nsim = 20, seed = 3)
#' sd(sapply(sm, function(y) zad_mle(y)$phi))
#' @name simulate.zadr
#' @importFrom stats simulate
NULL

#' @rdname simulate.zadr
#' @export
simulate.zadr <- function(object, nsim = 1, seed = NULL, ...) {
  warn_unused("simulate", ...)
  rng <- simulation_seed(seed)
  if (!is.null(rng$restore)) on.exit(rng$restore())
  nsim <- check_nsim(nsim)
  mu <- object$fitted.values
  n <- nrow(mu)
  check_simulation_size(nsim, nrow(stats::napredict(object$na.action, mu[, 1L, drop = FALSE])),
                        ncol(mu), object$control$memory_limit)
  phi <- rep_len(object$phi, n)
  draw_patterns <- zero_sampler(object$zero, object, n)
  sims <- lapply(seq_len(nsim), function(i) {
    y <- draw_compositions(mu, draw_patterns(), phi)
    dimnames(y) <- dimnames(mu)
    stats::napredict(object$na.action, y)
  })
  simulation_frame(sims, rownames(sims[[1L]]), rng$seed)
}

#' @rdname simulate.zadr
#' @export
simulate.zad_mle <- function(object, nsim = 1, seed = NULL, ...) {
  warn_unused("simulate", ...)
  rng <- simulation_seed(seed)
  if (!is.null(rng$restore)) on.exit(rng$restore())
  nsim <- check_nsim(nsim)
  n <- mle_rows(object)
  D <- length(object$mu)
  check_simulation_size(nsim, n, D, object$control$memory_limit)
  mu <- matrix(object$mu, n, D, byrow = TRUE, dimnames = list(NULL, names(object$mu)))
  draw_patterns <- zero_sampler(object$zero, object, n)
  sims <- lapply(seq_len(nsim), function(i) {
    y <- draw_compositions(mu, draw_patterns(), rep_len(object$phi, n))
    dimnames(y) <- dimnames(mu)
    y
  })
  simulation_frame(sims, NULL, rng$seed)
}

# The seed handling of stats::simulate.lm(): without a seed the current
# stream is used and its state before the draws is reported; with a seed the
# generator is seeded and `restore` puts the caller's state back.
simulation_seed <- function(seed) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE))
    stats::runif(1L)
  if (is.null(seed))
    return(list(seed = get(".Random.seed", envir = .GlobalEnv), restore = NULL))
  # what set.seed() takes: one whole number in the integer range
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) ||
      abs(seed) > .Machine$integer.max)
    stop_input("'seed' must be NULL or one finite number in the integer range (for set.seed())")
  saved <- get(".Random.seed", envir = .GlobalEnv)
  set.seed(seed)
  list(seed = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", saved, envir = .GlobalEnv))
}

check_nsim <- function(nsim) {
  if (is.numeric(nsim) && length(nsim) == 1L && !is.na(nsim) && nsim > .Machine$integer.max)
    stop_input(sprintf("'nsim' = %s is too large: at most %d draws can be made in one call",
                       format(nsim, digits = 15L), .Machine$integer.max))
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 1 ||
      nsim != round(nsim))
    stop_input("'nsim' must be a single whole number of at least 1")
  as.integer(nsim)
}

# Stops before any draw when nsim n x D matrices of doubles, with the few
# n x D temporaries of one draw, would exceed `limit` bytes (the fit's
# memory_limit; NULL: the machine's physical memory, looked up only for
# results of a GiB or more).
check_simulation_size <- function(nsim, n, D, limit = NULL) {
  need <- 8 * as.double(n) * D * (as.double(nsim) + 6)
  if (is.null(limit)) {
    if (need < 2^30) return(invisible(TRUE))
    limit <- physical_memory()
  }
  if (need <= limit) return(invisible(TRUE))
  stop_input(sprintf(paste0("simulate(): nsim = %.0f draws of the %.0f x %.0f response take about ",
                            "%s, more than the %s of memory available (the fit's ",
                            "zad_control(memory_limit =) sets the limit); draw fewer at a time"),
                     nsim, n, D, format_bytes(need), format_bytes(limit)))
}

# nsim response matrices as matrix columns sim_1, ..., sim_nsim of a data frame.
simulation_frame <- function(sims, rn, seed) {
  n <- nrow(sims[[1L]])
  out <- structure(sims, names = paste0("sim_", seq_along(sims)),
                   row.names = if (is.null(rn)) .set_row_names(n) else rn,
                   class = "data.frame")
  attr(out, "seed") <- seed
  out
}

# One category per row of a probability matrix (n x P): the first column whose
# cumulative probability exceeds a uniform draw.
draw_categories <- function(probs) {
  P <- ncol(probs)
  if (P == 1L) return(rep(1L, nrow(probs)))
  cum <- probs %*% upper.tri(diag(P), diag = TRUE)
  u <- stats::runif(nrow(probs)) * cum[, P]
  1L + as.integer(rowSums(u >= cum[, -P, drop = FALSE]))
}

# Compositions with the zero patterns `pos` (n x D logical), the positive
# parts Dirichlet with parameters phi_j * (mu_j renormalised over pos_j):
# normalised gamma variates, drawn on the log scale (for a shape a < 1 as
# Gamma(a + 1) * U^(1/a)) so that a positive component stays positive however
# small its parameter. rzad() draws through this function too.
draw_compositions <- function(mu, pos, phi) {
  n <- nrow(mu)
  D <- ncol(mu)
  a <- (phi * renormalise(mu, pos))[pos]
  small <- a < 1
  lg <- log(stats::rgamma(length(a), shape = a + small))
  lg[small] <- lg[small] + log(stats::runif(sum(small))) / a[small]
  L <- matrix(-Inf, n, D)
  L[pos] <- lg
  top <- if (n) L[cbind(seq_len(n), max.col(L, ties.method = "first"))] else numeric()
  y <- exp(L - top)
  y[pos] <- pmax(y[pos], .Machine$double.xmin)
  y / rowSums(y)
}
