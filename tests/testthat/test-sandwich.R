# Sandwich covariances: estfun() and bread() against the beta regression peer
# on its own data (two components, no zeros), against the derivatives of a row
# log-likelihood written afresh here (every part, zeros and weights), and the
# replicated-rows identity of case weights.

# the largest difference relative to the largest entry
rel_err <- function(a, b) max(abs(unname(a) - unname(b))) / max(abs(unname(b)))

test_that("estfun, bread, sandwich and vcovCL equal the beta regression peer's", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("betareg")
  data("GasolineYield", package = "betareg", envir = environment())
  data("ReadingSkills", package = "betareg", envir = environment())
  ctl <- zad_control(tol = 1e-12, maxiters = 500L)
  bctl <- betareg::betareg.control(fstol = 1e-12, fsmaxit = 500L)
  cases <- list(
    list(b = betareg::betareg(yield ~ batch + temp, data = GasolineYield, control = bctl),
         z = zadr(cbind(other = 1 - yield, yield) ~ batch + temp, data = GasolineYield,
                  control = ctl),
         cluster = ~ batch),
    list(b = betareg::betareg(accuracy ~ dyslexia * iq | dyslexia + iq, data = ReadingSkills,
                              control = bctl),
         z = suppressWarnings(zadr(cbind(1 - accuracy, acc = accuracy) ~ dyslexia * iq |
                                     dyslexia + iq, data = ReadingSkills, control = ctl)),
         cluster = ~ dyslexia))
  for (cs in cases) {
    expect_lt(rel_err(coef(cs$z), coef(cs$b)), 1e-6)
    expect_equal(colnames(sandwich::estfun(cs$z)), names(coef(cs$z)))
    expect_lt(rel_err(sandwich::estfun(cs$z), sandwich::estfun(cs$b)), 1e-6)
    expect_lt(rel_err(sandwich::bread(cs$z), sandwich::bread(cs$b)), 1e-6)
    expect_lt(rel_err(sandwich::sandwich(cs$z), sandwich::sandwich(cs$b)), 1e-6)
    expect_lt(rel_err(sandwich::vcovCL(cs$z, cluster = cs$cluster),
                      sandwich::vcovCL(cs$b, cluster = cs$cluster)), 1e-6)
    expect_lt(rel_err(sandwich::sandwich(cs$z, adjust = TRUE),
                      sandwich::sandwich(cs$b, adjust = TRUE)), 1e-6)
  }
})

# A zero-adjusted Dirichlet fit with zeros in two components, a precision
# model, a pattern model with a covariate and case weights.
zad_fixture <- function(n = 300, seed = 11) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = runif(n), site = factor(sample(letters[1:12], n, TRUE)))
  eta <- cbind(0.4 + 0.5 * d$x, -0.3 + 0.4 * d$x)
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  y <- rzad(n, mu, phi = exp(2.5 + 0.8 * d$z))
  colnames(y) <- c("a", "b", "c")
  y[runif(n) < plogis(-1.5 + 0.8 * d$x), "c"] <- 0
  y[runif(n) < 0.1, "b"] <- 0
  d$Y <- y / rowSums(y)
  d$w <- rep(c(1, 2, 3), length.out = n)
  d
}

# The log-likelihood of each row at parameters `theta` (the order of
# estfun()), written from the model's definition: the pattern's probability
# from its multinomial logit times the Dirichlet density of the positive
# part with the mean renormalised over it.
row_loglik <- function(theta, fit, y, X, Z, W) {
  p <- ncol(X); K <- ncol(y) - 1L; r <- ncol(Z)
  pats <- fit$zero$patterns
  be <- matrix(theta[seq_len(p * K)], p, K)
  gamma <- theta[p * K + seq_len(r)]
  B <- matrix(theta[-seq_len(p * K + r)], nrow(pats) - 1L, ncol(W), byrow = TRUE)
  e <- exp(cbind(0, X %*% be))
  mu <- e / rowSums(e)
  pos <- y > 0
  m <- mu * pos / rowSums(mu * pos)
  phi <- exp(drop(Z %*% gamma))
  a <- phi * m
  dens <- lgamma(phi) + rowSums(ifelse(pos, (a - 1) * log(ifelse(pos, y, 1)) - lgamma(ifelse(pos, a, 1)), 0))
  ez <- exp(cbind(0, W %*% t(B)))
  pr <- ez / rowSums(ez)
  key <- apply(pos * 1, 1, paste, collapse = "")
  which_pat <- match(key, apply(pats, 1, paste, collapse = ""))
  dens + log(pr[cbind(seq_len(nrow(y)), which_pat)])
}

test_that("estfun() holds the weighted derivatives of each row's log-likelihood over every part", {
  skip_if_not_installed("sandwich")
  d <- zad_fixture()
  fit <- zadr(Y ~ x | z, data = d, zero = ~ x, weights = w)
  ef <- sandwich::estfun(fit)
  theta <- c(coef(fit), coef(fit, model = "zero"))
  expect_equal(colnames(ef), names(theta))
  expect_equal(dim(ef), c(nrow(d), length(theta)))
  X <- model.matrix(fit); Z <- model.matrix(fit, "precision"); W <- model.matrix(fit, "zero")
  num <- sapply(seq_along(theta), function(i) {
    h <- 1e-5 * max(1, abs(theta[i]))
    up <- dn <- theta
    up[i] <- up[i] + h
    dn[i] <- dn[i] - h
    d$w * (row_loglik(up, fit, d$Y, X, Z, W) - row_loglik(dn, fit, d$Y, X, Z, W)) / (2 * h)
  })
  expect_lt(max(abs(ef - num)), 1e-6 * max(abs(num)))
  # at the estimates the scores sum to zero
  expect_lt(max(abs(colSums(ef))), 1e-4)
})

test_that("case weights: the weighted sandwich is the replicated rows' sandwich clustered by row", {
  skip_if_not_installed("sandwich")
  d <- zad_fixture(seed = 12)
  wfit <- zadr(Y ~ x | z, data = d, zero = ~ x, weights = w)
  r <- d[rep(seq_len(nrow(d)), d$w), ]
  r$id <- rep(seq_len(nrow(d)), d$w)
  rfit <- zadr(Y ~ x | z, data = r, zero = ~ x)
  expect_equal(sandwich::sandwich(wfit),
               sandwich::vcovCL(rfit, cluster = ~ id, cadjust = FALSE, type = "HC0"),
               tolerance = 1e-5)
  # zad_mle: the same parameters as the intercept-only regression
  m <- zad_mle(d$Y)
  f0 <- zadr(Y ~ 1, data = d)
  expect_equal(unname(sandwich::sandwich(m)), unname(sandwich::sandwich(f0)), tolerance = 1e-5)
  expect_equal(dim(sandwich::estfun(m)), c(nrow(d), length(coef(m)) + length(coef(m, model = "zero"))))
  if ("weights" %in% names(formals(zad_mle))) {
    mw <- zad_mle(d$Y, weights = d$w)
    expect_equal(unname(sandwich::sandwich(mw)),
                 unname(sandwich::sandwich(update(f0, weights = w))), tolerance = 1e-5)
  }
})

test_that("summary(), confint() and coeftest() take a sandwich covariance", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  d <- zad_fixture(seed = 13)
  fit <- zadr(Y ~ x | z, data = d, zero = ~ x)
  V <- sandwich::vcovCL(fit, cluster = ~ site)
  se <- sqrt(diag(V))
  s <- summary(fit, vcov = V)
  expect_equal(s$coefficients[, "Std. Error"], se[rownames(s$coefficients)])
  expect_equal(s$precision[, "Std. Error"], se[rownames(s$precision)])
  expect_equal(s$zero$coefficients[, "Std. Error"], se[rownames(s$zero$coefficients)])
  expect_output(print(s), "covariance matrix given as 'vcov'")
  # a function of the fit, and an unnamed matrix over coef()'s parameters
  expect_equal(summary(fit, vcov = function(f) sandwich::vcovCL(f, cluster = ~ site))$coefficients,
               s$coefficients)
  k <- length(coef(fit))
  expect_equal(summary(fit, vcov = unname(V[1:k, 1:k]))$coefficients, s$coefficients)
  ci <- confint(fit, vcov = V)
  expect_equal(unname(ci[, 2] - ci[, 1]), unname(2 * qnorm(0.975) * se[rownames(ci)]))
  ciz <- confint(fit, model = "zero", vcov = sandwich::sandwich)
  expect_equal(rownames(ciz), names(coef(fit, model = "zero")))
  ct <- lmtest::coeftest(fit, vcov = V)
  expect_equal(ct[, "Std. Error"], se[rownames(ct)])
  # the default stays model-based
  expect_equal(summary(fit)$coefficients, summary(fit, vcov = vcov(fit))$coefficients)
  expect_error(summary(fit, vcov = diag(3)), "'vcov' is 3 x 3")
  expect_error(confint(fit, model = "zero", vcov = vcov(fit)), "no rows for")
  sm <- summary(zad_mle(d$Y), vcov = sandwich::sandwich)
  expect_true(all(is.finite(sm$coefficients[, "Std. Error"])))
})

test_that("sandwich standard errors agree with the model-based ones when the model holds", {
  skip_if_not_installed("sandwich")
  skip_long_r()
  d <- zad_fixture(n = 5000, seed = 14)
  fit <- zadr(Y ~ x | z, data = d, zero = ~ x)
  ratio <- sqrt(diag(sandwich::sandwich(fit))) /
    c(sqrt(diag(vcov(fit))), sqrt(diag(vcov(fit, model = "zero"))))
  expect_true(all(abs(ratio - 1) < 0.1))
})

test_that("with cluster effects, clustered intervals reach their coverage and model-based ones do not", {
  skip_if_not_installed("sandwich")
  skip_long_r()
  # 40 clusters of 10 rows; x constant within a cluster, and each cluster
  # shifts both log-ratios (the fit without cluster effects estimates the
  # population-averaged slope, taken from a fit to 5000 clusters)
  sim <- function(G, m = 10) {
    g <- rep(seq_len(G), each = m)
    xg <- rnorm(G)
    u <- matrix(rnorm(2 * G, sd = 0.5), G, 2)
    eta <- cbind(0.4 + 0.5 * xg[g] + u[g, 1], -0.3 + 0.4 * xg[g] + u[g, 2])
    mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
    y <- rzad(length(g), mu, phi = 30)
    y[runif(length(g)) < plogis(-1 + 0.5 * xg[g]), 3] <- 0
    d <- data.frame(x = xg[g], g = g)
    d$Y <- y / rowSums(y)
    d
  }
  set.seed(41)
  truth <- coef(zadr(Y ~ x, data = sim(5000)))["y2:x"]
  hit <- replicate(150, {
    fit <- zadr(Y ~ x, data = sim(40))
    err <- unname(abs(coef(fit)["y2:x"] - truth)) / qnorm(0.975)
    c(model = err <= sqrt(vcov(fit)["y2:x", "y2:x"]),
      clustered = err <= sqrt(sandwich::vcovCL(fit, cluster = ~ g)["y2:x", "y2:x"]))
  })
  coverage <- rowMeans(hit)
  # (tools/sim-robust-se.R, 500 replicates: 0.59 and 0.92)
  expect_gt(coverage[["clustered"]], 0.86)
  expect_lt(coverage[["model"]], 0.75)
})

test_that("estfun() of the component zero model holds the derivatives of its row log-likelihood", {
  skip_if_not_installed("sandwich")
  skip_if_not("zero_type" %in% names(formals(zadr)), "no component zero model")
  d <- zad_fixture(seed = 15)
  fit <- zadr(Y ~ x, data = d, zero = ~ x, zero_type = "component", weights = w)
  ef <- sandwich::estfun(fit)
  k <- length(coef(fit))
  B <- coef(fit, model = "zero")
  expect_equal(colnames(ef)[-seq_len(k)], names(B))
  W <- model.matrix(fit, "zero")
  comps <- fit$zero$components
  z <- (d$Y[, comps, drop = FALSE] == 0) * 1
  closed <- length(comps) == ncol(d$Y)
  # log P(zeros of row j) = sum_k z log pi + (1 - z) log(1 - pi) - log(1 - prod_k pi)
  rows <- function(b) {
    pi <- plogis(W %*% t(matrix(b, length(comps), ncol(W), byrow = TRUE)))
    rowSums(z * log(pi) + (1 - z) * log(1 - pi)) - if (closed) log(1 - apply(pi, 1, prod)) else 0
  }
  num <- sapply(seq_along(B), function(i) {
    h <- 1e-5 * max(1, abs(B[i]))
    up <- dn <- B
    up[i] <- up[i] + h
    dn[i] <- dn[i] - h
    d$w * (rows(up) - rows(dn)) / (2 * h)
  })
  expect_lt(max(abs(ef[, -seq_len(k)] - num)), 1e-6 * max(abs(num)))
  expect_equal(dim(sandwich::sandwich(fit)), rep(ncol(ef), 2))
})
