# The component zero model: one logit per component with zeros, conditioned on
# a positive part.

# Compositions whose zeros follow the component model: pi (n x D) the
# probabilities of being zero (0 for components never zero).
sim_component <- function(n, D, W, delta, comps, phi = 20, seed = 1) {
  set.seed(seed)
  x <- stats::rnorm(n)
  eta <- outer(x, stats::rnorm(D - 1L, sd = 0.4))
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  pi <- matrix(0, n, D)
  pi[, comps] <- stats::plogis(W %*% t(delta))
  pos <- Pelvarin:::draw_component_patterns(pi)
  y <- Pelvarin:::draw_compositions(mu, pos, rep(phi, n))
  colnames(y) <- paste0("s", seq_len(D))
  list(y = y, x = x, mu = mu, pi = pi)
}

# The log-likelihood of the component model written afresh: product over the
# components of Bernoulli terms, over the chance of a positive part.
component_loglik <- function(delta, Z, W, v, closed) {
  pi <- stats::plogis(W %*% t(delta))
  P <- if (closed) apply(pi, 1L, prod) else 0
  sum(v * (rowSums(Z * log(pi) + (1 - Z) * log(1 - pi)) - log(1 - P)))
}

test_that("with a component never zero the model is separate logistic regressions", {
  n <- 300
  w <- stats::rnorm(n)
  W <- cbind(1, w)
  d <- sim_component(n, 5, W, rbind(c(-1, 1), c(-0.5, -1), c(0, 0.5)), c(2, 4, 5))
  dat <- data.frame(w = w, x = d$x)
  dat$Y <- d$y
  dat$v <- rep(c(1, 2, 0.5), length.out = n)
  for (weighted in c(FALSE, TRUE)) {
    fit <- if (weighted)
      zadr(Y ~ x, data = dat, zero = ~ w, zero_type = "component", weights = v) else
      zadr(Y ~ x, data = dat, zero = ~ w, zero_type = "component")
    cf <- coef(fit, model = "zero")
    se <- sqrt(diag(vcov(fit, model = "zero")))
    ll <- 0
    for (k in c(2, 4, 5)) {
      g <- suppressWarnings(stats::glm(I(Y[, k] == 0) ~ w, binomial, data = dat,
                                       weights = if (weighted) v else NULL,
                                       control = list(epsilon = 1e-14, maxit = 100)))
      nm <- paste0("zero(s", k, "):", c("(Intercept)", "w"))
      expect_equal(unname(cf[nm]), unname(coef(g)), tolerance = 1e-8)
      expect_equal(unname(se[nm]), unname(sqrt(diag(vcov(g)))), tolerance = 1e-6)
      ll <- ll + sum((if (weighted) dat$v else 1) *
                       stats::dbinom(dat$Y[, k] == 0, 1, fitted(g), log = TRUE))
    }
    expect_equal(fit$zero$loglik, ll, tolerance = 1e-10)
    expect_identical(attr(logLik(fit), "df"), 4L * 2L + 1L + 6L)
  }
})

test_that("the fit maximises the conditioned likelihood: optim cannot improve it", {
  n <- 250
  w <- stats::rnorm(n)
  W <- cbind(1, w)
  # every component can be zero: the normaliser 1 - prod(pi) matters
  delta <- rbind(c(0.5, 1), c(1, -1), c(0.8, 0.3), c(1.2, 0))
  d <- sim_component(n, 4, W, delta, 1:4, seed = 2)
  expect_gt(mean(apply(d$pi, 1, prod)), 0.05)
  v <- rep(c(1, 3), length.out = n)
  fit <- zadr.fit(d$y, cbind(1, d$x), zero = W, zero_type = "component", weights = v)
  Z <- (d$y == 0) * 1
  B <- fit$zero$coefficients
  f <- function(b) -component_loglik(matrix(b, 4, 2, byrow = TRUE), Z, W, v, TRUE)
  expect_equal(fit$zero$loglik, -f(as.vector(t(B))), tolerance = 1e-10)
  opt <- stats::optim(as.vector(t(B)), f, method = "BFGS",
                      control = list(reltol = 1e-14, maxit = 500))
  expect_gte(fit$zero$loglik, -opt$value - 1e-8)
  # the covariance is the inverse of the numerical Hessian
  H <- stats::optimHess(as.vector(t(B)), f)
  expect_equal(unname(vcov(fit, model = "zero")), unname(solve(H)), tolerance = 1e-4)
  # the intercept-only zad_mle fit is the zadr one without covariates
  m <- zad_mle(d$y, zero_type = "component")
  r <- zadr(d$y ~ 1, zero_type = "component")
  expect_equal(coef(m, model = "zero"), coef(r, model = "zero"), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(m)), as.numeric(logLik(r)), tolerance = 1e-8)
  expect_identical(attr(logLik(m), "df"), attr(logLik(r), "df"))
})

test_that("expected compositions and variances agree with the enumeration of the patterns", {
  set.seed(3)
  D <- 5
  S <- unname(as.matrix(expand.grid(rep(list(0:1), D))))[-1L, ]
  mu <- matrix(stats::rgamma(4 * D, 1), 4, D)
  mu[1, 2] <- 1e-7
  mu <- mu / rowSums(mu)
  pi <- matrix(stats::runif(4 * D, 0.1, 0.95), 4, D)
  pi[2, 3] <- 0     # a component never zero
  pi[3, ] <- 0.999  # nearly every pattern empty before conditioning
  phi <- c(5, 10, 20, 50)
  for (j in 1:4) {
    pr <- apply(S, 1L, function(s) prod(ifelse(s == 1, 1 - pi[j, ], pi[j, ])))
    pr <- pr / sum(pr)
    m <- S * matrix(mu[j, ], nrow(S), D, byrow = TRUE)
    m <- m / rowSums(m)
    mom <- Pelvarin:::component_moments(mu[j, , drop = FALSE], pi[j, , drop = FALSE], phi[j])
    expect_equal(drop(mom$mean), colSums(pr * m), tolerance = 1e-11)
    expect_equal(drop(mom$second), colSums(pr * m * (1 + phi[j] * m) / (phi[j] + 1)),
                 tolerance = 1e-11)
    # the pattern probabilities of the model, too
    pp <- Pelvarin:::component_pattern_probabilities(pi[j, , drop = FALSE], S)
    expect_equal(drop(pp), pr, tolerance = 1e-12)
  }
})

test_that("predictions: zero chances, patterns and compositions match simulation", {
  n <- 200
  w <- stats::rnorm(n)
  W <- cbind(1, w)
  delta <- rbind(c(0.5, 1), c(1, -1), c(0.8, 0.3), c(0, 0))
  d <- sim_component(n, 4, W, delta, 1:4, seed = 4)
  dat <- data.frame(w = w, x = d$x)
  dat$Y <- d$y
  fit <- zadr(Y ~ x, data = dat, zero = ~ w, zero_type = "component")
  nd <- data.frame(x = c(-1, 1), w = c(1, -0.5))
  pz <- predict(fit, nd, type = "zero")
  pr <- predict(fit, nd)
  pp <- predict(fit, nd, type = "pattern")
  expect_equal(rowSums(pr), c(1, 1), tolerance = 1e-12, ignore_attr = TRUE)
  expect_true(all(rowSums(pp) <= 1 + 1e-12))
  # the patterns observed: their zero chances add up to those of the
  # components where all patterns are observed
  if (nrow(fit$zero$patterns) == 15L)
    expect_equal(unname(pp %*% (1 - fit$zero$patterns)), unname(pz), tolerance = 1e-12)
  # simulation from the fitted model at the new rows
  set.seed(5)
  N <- 40000
  mu <- predict(fit, nd[rep(1:2, each = N), ], type = "mean")
  pi <- Pelvarin:::component_pi(fit$zero, 4, colnames(mu),
                                W = cbind(1, rep(nd$w, each = N)))
  pos <- Pelvarin:::draw_component_patterns(pi)
  y <- Pelvarin:::draw_compositions(mu, pos, rep(fit$phi, 2 * N))
  g <- rep(1:2, each = N)
  expect_equal(unname(rowsum(1 * (y == 0), g) / N), unname(pz), tolerance = 0.02)
  expect_equal(unname(rowsum(y, g) / N), unname(pr), tolerance = 0.02)
  # for the rows of the fit: fitted() is the expected composition
  expect_equal(unname(fitted(fit)[1:2, ]),
               unname(predict(fit, dat[1:2, ])), tolerance = 1e-12)
  # a row with a missing covariate gives a missing prediction, the others
  # the same as without it
  na_nd <- rbind(nd[1, ], data.frame(x = 0.3, w = NA), nd[2, ])
  for (type in c("response", "zero", "pattern")) {
    p_na <- predict(fit, na_nd, type = type)
    expect_true(all(is.na(p_na[2, ])))
    expect_equal(unname(p_na[-2, ]), unname(predict(fit, nd, type = type)))
  }
  # a missing mean covariate leaves the zero chances, not the composition
  x_na <- data.frame(x = NA_real_, w = 0.5)
  expect_true(all(is.na(predict(fit, x_na))))
  expect_false(anyNA(predict(fit, x_na, type = "zero")))
  # the pattern model's zero chances are sums over its patterns
  fp <- zadr(Y ~ x, data = dat, zero = ~ w)
  expect_equal(unname(predict(fp, nd, type = "zero")),
               unname(predict(fp, nd, type = "pattern") %*% (1 - fp$zero$patterns)))
})

test_that("simulated patterns recover delta", {
  skip_long_r()
  n <- 1500
  w <- stats::rnorm(n)
  W <- cbind(1, w)
  delta <- rbind(c(0.5, 1), c(1, -1), c(-0.3, 0.3))
  d <- sim_component(n, 3, W, delta, 1:3, seed = 6)
  fit <- zadr.fit(d$y, cbind(1, d$x), zero = W, zero_type = "component")
  est <- fit$zero$coefficients
  se <- matrix(sqrt(diag(vcov(fit, model = "zero"))), 3, 2, byrow = TRUE)
  expect_true(all(abs(est - delta) < 4 * se))
  # simulate() draws from the fit: refits land near it
  sims <- simulate(fit, nsim = 20, seed = 7)
  ests <- sapply(sims, function(y)
    as.vector(t(zadr.fit(y, cbind(1, d$x), zero = W, zero_type = "component")$zero$coefficients)))
  expect_equal(rowMeans(ests), as.vector(t(est)), tolerance = 0.1)
  expect_equal(apply(ests, 1L, stats::sd), as.vector(t(se)), tolerance = 0.4)
})

test_that("separation is a classed warning naming the components", {
  d <- separated_data()          # r absent in every row of level a
  y <- d$Y
  f <- d$f
  n <- nrow(y)
  w <- tryCatch(zadr(y ~ 1, zero = ~ f, zero_type = "component"),
                zad_separation_warning = function(w) w)
  expect_s3_class(w, "zad_separation_warning")
  expect_identical(w$components, "r")
  expect_match(conditionMessage(w), "r")
  expect_match(conditionMessage(w), "factor level")
  # a continuous covariate that separates: the message names that cause
  x <- seq(-1, 1, length.out = n)
  y2 <- y
  y2[, "r"] <- ifelse(x > 0.3, 0, stats::rgamma(n, 2))
  y2 <- y2 / rowSums(y2)
  w2 <- tryCatch(zadr(y2 ~ 1, zero = ~ x, zero_type = "component"),
                 zad_separation_warning = function(w) w)
  expect_s3_class(w2, "zad_separation_warning")
  expect_match(conditionMessage(w2), "covariate of 'zero' beyond some value")
  expect_no_match(conditionMessage(w2), "factor level")
  # every summary, print and tidy works on such a fit
  fit <- suppressWarnings(zadr(y ~ 1, zero = ~ f, zero_type = "component"))
  expect_output(print(summary(fit)), "Separated")
})

test_that("residuals and drop1 of the component model", {
  n <- 200
  w <- stats::rnorm(n)
  d <- sim_component(n, 4, cbind(1, w), rbind(c(0.5, 1), c(1, -1), c(0.8, 0.3), c(0, 0)),
                     1:4, seed = 9)
  dat <- data.frame(w = w, x = d$x)
  dat$Y <- d$y
  fit <- zadr(Y ~ x, data = dat, zero = ~ w, zero_type = "component")
  r <- residuals(fit, type = "response")
  expect_equal(unname(r), unname(dat$Y - fitted(fit)))
  expect_true(all(is.finite(residuals(fit, type = "pearson"))))
  d1 <- drop1(fit, model = "zero", test = "Chisq")
  f0 <- zadr(Y ~ x, data = dat, zero = ~ 1, zero_type = "component")
  expect_equal(d1$logLik[2], as.numeric(logLik(f0)), tolerance = 1e-8)
})

test_that("without zeros the component model has no parameters and everything still works", {
  set.seed(10)
  d <- data.frame(x = stats::rnorm(40))
  d$Y <- rzad(40, c(a = 0.3, b = 0.3, c = 0.4), 20)
  f <- zadr(Y ~ x, data = d, zero = ~ x, zero_type = "component")
  g <- zadr(Y ~ x, data = d, zero = NULL)
  expect_identical(f$zero$df, 0L)
  expect_equal(as.numeric(logLik(f)), as.numeric(logLik(g)))
  expect_equal(unname(predict(f, type = "zero")), matrix(0, 40, 3))
  expect_equal(predict(f), predict(g, type = "mean"), ignore_attr = TRUE)
  expect_output(print(summary(f)), "no parameters")
  m <- zad_mle(d$Y, zero_type = "component")
  expect_equal(as.numeric(logLik(m)), as.numeric(logLik(zad_mle(d$Y))))
  expect_s3_class(simulate(m, seed = 1), "data.frame")
})

test_that("weighted fits without covariates: zad_mle and zadr agree, integer weights replicate rows", {
  set.seed(2)
  y <- rzad(200, c(a = 0.3, b = 0.3, c = 0.4), 20,
            patterns = rbind(c(1, 1, 1), c(1, 0, 1), c(0, 1, 1), c(1, 1, 0)),
            prob = c(0.4, 0.2, 0.2, 0.2))
  w <- rep(1:2, 100)
  m <- zad_mle(y, weights = w, zero_type = "component")
  r <- zadr(y ~ 1, weights = w, zero_type = "component")
  rep_fit <- zad_mle(y[rep(1:200, w), ], zero_type = "component")
  expect_equal(as.numeric(logLik(m)), as.numeric(logLik(r)), tolerance = 1e-8)
  expect_equal(as.numeric(logLik(m)), as.numeric(logLik(rep_fit)), tolerance = 1e-8)
  expect_equal(coef(m, model = "zero"), coef(r, model = "zero"), tolerance = 1e-7)
  expect_equal(coef(m, model = "zero"), coef(rep_fit, model = "zero"), tolerance = 1e-7)
})

# The expected composition written afresh for D = 3: the sum over the patterns
# with a positive part of P(pattern) times the means renormalised over it,
# all on the log scale (the log-means of the rows are given).
expected_by_patterns <- function(lmu, pi) {
  S <- as.matrix(expand.grid(rep(list(0:1), ncol(lmu))))[-1L, , drop = FALSE]
  out <- matrix(0, nrow(lmu), ncol(lmu))
  for (j in seq_len(nrow(lmu))) {
    p <- apply(S, 1L, function(s) prod(ifelse(s == 1, 1 - pi[j, ], pi[j, ])))
    p <- p / sum(p)
    for (a in seq_len(nrow(S))) {
      l <- ifelse(S[a, ] == 1, lmu[j, ], -Inf)
      out[j, ] <- out[j, ] + p[a] * exp(l - max(l)) / sum(exp(l - max(l)))
    }
  }
  out
}

test_that("the expected composition stays exact at large covariates", {
  set.seed(2)
  n <- 80
  d <- data.frame(x = rnorm(n))
  eta <- cbind(0, 0.8 * d$x, -0.8 * d$x)
  d$Y <- rzad(n, exp(eta) / rowSums(exp(eta)), phi = 30,
              patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(0, 1, 1), c(1, 0, 1)),
              prob = c(0.6, 0.15, 0.15, 0.1))
  fit <- zadr(Y ~ x, data = d, zero = ~ x, zero_type = "component")
  nd <- data.frame(x = c(-3000, -300, -30, 0, 30, 300, 3000))
  X <- cbind(1, nd$x)
  e <- cbind(0, X %*% fit$coefficients)
  lmu <- e - apply(e, 1L, max)
  pi <- matrix(0, nrow(X), 3L)
  pi[, fit$zero$components] <- plogis(X %*% t(fit$zero$coefficients))
  p <- predict(fit, nd)
  expect_equal(unname(p), expected_by_patterns(lmu, pi), tolerance = 1e-7)
  expect_equal(unname(rowSums(p)), rep(1, nrow(nd)), tolerance = 1e-10)
})

test_that("group effects with the component zero model predict with the component model", {
  d <- grouped_data()
  m <- suppressWarnings(zadr(Y ~ x + (1 | g), data = d, zero_type = "component"))
  nd <- data.frame(x = c(-1, 0, 2), g = factor(c(1, 2, 3)))
  X <- cbind(1, nd$x)
  e <- cbind(0, X %*% m$coefficients)
  pi <- matrix(0, 3L, 3L)
  pi[, m$zero$components] <- rep(plogis(m$zero$coefficients[, 1L]), each = 3L)
  # without the group effects: the expected composition of the fixed part
  expect_equal(unname(predict(m, nd, re.form = NA)), expected_by_patterns(e, pi),
               tolerance = 1e-7)
  for (p in list(fitted(m), predict(m, nd), predict(m, nd, re.form = NA)))
    expect_equal(unname(rowSums(p)), rep(1, nrow(p)), tolerance = 1e-10)
  expect_equal(unname(residuals(m)), unname(m$y - fitted(m)), tolerance = 1e-12)
})

test_that("bootstrap and profile intervals of the zero part belong to their components", {
  n <- 200
  w <- stats::rnorm(n)
  W <- cbind(1, w)
  d <- sim_component(n, 4, W, rbind(c(-2, 0.5), c(-0.7, -0.5)), c(2, 3), seed = 7)
  dat <- data.frame(w = w, x = d$x)
  dat$Y <- d$y
  fit <- zadr(Y ~ x, data = dat, zero = ~ w, zero_type = "component")
  cf <- coef(fit, model = "zero")
  bt <- suppressWarnings(confint(fit, model = "zero", method = "boot", R = 39, seed = 3))
  expect_equal(rownames(bt), names(cf))
  # each coefficient's replicates centre on its own estimate, not another's
  med <- apply(attr(bt, "replicates"), 2L, stats::median)
  expect_lt(max(abs(med - cf)), 0.5 * min(dist(cf)))
  # with the first component never zero the model is two logistic
  # regressions: its profile intervals are glm's
  pr <- confint(fit, model = "zero", method = "profile")
  expect_equal(rownames(pr), names(cf))
  for (k in 1:2) {
    z <- as.numeric(dat$Y[, fit$zero$components[k]] == 0)
    g <- suppressMessages(confint(glm(z ~ w, family = binomial(), control = list(epsilon = 1e-12))))
    expect_equal(unname(pr[2 * k - c(1, 0), ]), unname(g), tolerance = 1e-4)
  }
})
