# Grouped data sets shared by the tests of fits with group effects.

# Two-component grouped data without zeros: y the share of component b.
beta_groups <- function(n, G, sd = c(0.5, 0), phi = function(x) rep(20, length(x)),
                        seed = 1) {
  set.seed(seed)
  d <- data.frame(g = factor(sample(G, n, TRUE)), x = rnorm(n))
  u <- cbind(rnorm(G, sd = sd[1L]), rnorm(G, sd = sd[2L]))
  mu <- plogis(0.3 + 0.8 * d$x + u[d$g, 1L] + u[d$g, 2L] * d$x)
  ph <- phi(d$x)
  d$yy <- stats::rbeta(n, mu * ph, (1 - mu) * ph)
  d$Y <- cbind(a = 1 - d$yy, b = d$yy)
  d
}

# Three components, zeros in c, random intercepts on both log-ratios.
three_part_groups <- function(G = 8, each = 6, seed = 3) {
  set.seed(seed)
  d <- data.frame(g = factor(rep(seq_len(G), each = each)), x = runif(G * each))
  u <- matrix(rnorm(2 * G, sd = 0.5), G)
  eta <- cbind(0.3 + 0.8 * d$x, -0.2 + 0.5 * d$x) + u[d$g, ]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- c("a", "b", "c")
  d$Y <- rzad(nrow(d), mu, phi = 25, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
              prob = c(0.8, 0.2))
  d
}

# Compositions of D components over 8 sites crossed with 5 years (and 3
# plots labelled alike in every site), random intercepts on every log-ratio
# for site and year (SDs sd_site, sd_year) and random slopes in x by site
# (SD sd_x); zeros in component c for D = 3.
several_groups <- function(n = 240, D = 2, sd_site = 0.5, sd_year = 0.35, sd_x = 0,
                           seed = 1) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), site = factor(sample(8, n, TRUE)),
                  year = factor(sample(5, n, TRUE)), plot = factor(sample(3, n, TRUE)))
  K <- D - 1L
  eta <- outer(0.3 + 0.8 * d$x, seq(1, -0.5, length.out = K)) +
    matrix(rnorm(8 * K, sd = sd_site), 8)[d$site, , drop = FALSE] +
    matrix(rnorm(5 * K, sd = sd_year), 5)[d$year, , drop = FALSE] +
    d$x * matrix(rnorm(8 * K, sd = sd_x), 8)[d$site, , drop = FALSE]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- letters[seq_len(D)]
  d$Y <- if (D > 2L) rzad(n, mu, phi = 20, patterns = rbind(rep(1, D), c(1, 1, 0)),
                          prob = c(0.8, 0.2)) else rzad(n, mu, phi = 20)
  d$x2 <- rnorm(n)
  d
}

# Central differences of a vector function f at th (written in the tests,
# apart from the package's own differencing).
num_jacobian <- function(f, th, h = 1e-6) {
  f0 <- f(th)
  J <- matrix(0, length(f0), length(th))
  for (i in seq_along(th)) {
    e <- replace(numeric(length(th)), i, h * max(1, abs(th[i])))
    J[, i] <- (f(th + e) - f(th - e)) / (2 * e[i])
  }
  J
}

# The x0 and x1 of every call of graphics::segments() while a test draws
# on a null device: `rec$drawn` of the returned environment, one list per
# call (empty it to start a new record). The device and the trace end with
# the calling test.
segments_recorder <- function(envir = parent.frame()) {
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off(), envir = envir)
  rec <- new.env()
  rec$drawn <- list()
  keep <- function(x0, x1) rec$drawn[[length(rec$drawn) + 1L]] <- list(x0 = x0, x1 = x1)
  suppressMessages(trace("segments", where = asNamespace("graphics"), print = FALSE,
                         tracer = bquote(.(keep)(x0, x1))))
  withr::defer(suppressMessages(untrace("segments", where = asNamespace("graphics"))),
               envir = envir)
  rec
}
