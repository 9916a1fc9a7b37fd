# zadr() and zadr.fit(): agreement with the native routine, formula handling,
# the log-likelihood in plain R, the optimum, convergence reporting and the
# covariance matrix.

# Log-likelihood of the regression in plain R (zero patterns taken as given).
reg_loglik <- function(y, X, be, phi) {
  eta <- cbind(0, X %*% be)
  mu <- exp(eta) / rowSums(exp(eta))
  s <- y > 0
  m <- ifelse(s, mu, 0)
  a <- phi * m / rowSums(m)
  sum(lgamma(phi) - rowSums(ifelse(s, lgamma(a) - (a - 1) * log(y), 0)))
}
# ... plus the pattern frequencies' term of the default zero model (zero = ~ 1)
full_loglik <- function(y, X, be, phi) reg_loglik(y, X, be, phi) + zad_ref_pattern_ll(y)

sim_data <- function(n, be, phi, seed) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), f = factor(sample(c("a", "b", "c"), n, TRUE)))
  d$Y <- sim_zad(n, x = model.matrix(~ x + f, d), be = be, phi = phi,
                 patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(0, 1, 1), c(1, 0, 1)),
                 prob = c(0.7, 0.1, 0.1, 0.1), names = c("sand", "silt", "clay"))$y
  d
}
B <- cbind(c(0.4, 0.5, -0.2, 0.3), c(-0.3, 0.2, 0.4, -0.1))
d <- sim_data(300, B, 15, 21)

test_that("zadr.fit reports the routine's estimates with dimnames", {
  X <- model.matrix(~ x + f, d)
  fit <- zadr.fit(d$Y, X)
  nonzero <- lapply(seq_len(nrow(d)), function(i) which(d$Y[i, ] > 0))
  raw <- Pelvarin:::zadr_irls_cpp(d$Y, X, nonzero, log(d$Y), 1e-10 * nrow(d), 100L)
  expect_s3_class(fit, "zadr")
  expect_equal(unname(fit$coefficients), raw$be)
  expect_identical(dimnames(fit$coefficients),
                   list(c("(Intercept)", "x", "fb", "fc"), c("silt", "clay")))
  expect_equal(fit$phi, raw$phi)
  expect_equal(fit$loglik - fit$zero$loglik, raw$loglik)
  expect_identical(fit$iters, raw$iters)
  expect_true(fit$converged)
  expect_equal(fit$fitted.values,
               exp(cbind(0, X %*% raw$be)) / rowSums(exp(cbind(0, X %*% raw$be))),
               ignore_attr = TRUE)
  expect_equal(fit$loglik, full_loglik(d$Y, X, raw$be, raw$phi), tolerance = 1e-10)
})

test_that("matrix column, cbind() response, data frame and zadr.fit agree", {
  fit <- zadr(Y ~ x + f, data = d)
  dd <- data.frame(d[c("x", "f")], d$Y)
  fits <- list(zadr(cbind(sand, silt, clay) ~ x + f, data = dd),
               zadr(Y ~ x + f, data = data.frame(d[c("x", "f")], Y = I(d$Y))),
               zadr.fit(as.data.frame(d$Y), model.matrix(~ x + f, d)),
               zadr.fit(d$Y, model.matrix(~ x + f, d)))
  for (g in fits) {
    expect_equal(g$coefficients, fit$coefficients)
    expect_equal(g$phi, fit$phi)
    expect_equal(g$loglik, fit$loglik)
  }
  expect_identical(fit$call, quote(zadr(formula = Y ~ x + f, data = d)))
})

test_that("factors, interactions, subset and na.action build the usual model matrix", {
  inter <- zadr(Y ~ x * f, data = d)
  expect_identical(rownames(inter$coefficients),
                   c("(Intercept)", "x", "fb", "fc", "x:fb", "x:fc"))
  expect_equal(inter$coefficients,
               zadr.fit(d$Y, model.matrix(~ x * f, d))$coefficients)

  # subset: same as fitting the selected rows; unused factor levels dropped
  sub <- zadr(Y ~ x + f, data = d, subset = f != "c")
  ref <- zadr(Y ~ x + f, data = droplevels(d[d$f != "c", ]))
  expect_identical(rownames(sub$coefficients), c("(Intercept)", "x", "fb"))
  expect_equal(sub$coefficients, ref$coefficients)
  expect_identical(nobs(sub), sum(d$f != "c"))

  # missing covariates: omitted by default, padded back by na.exclude
  dm <- d
  dm$x[c(3, 50)] <- NA
  om <- zadr(Y ~ x + f, data = dm)
  expect_equal(om$coefficients, zadr(Y ~ x + f, data = dm[-c(3, 50), ])$coefficients)
  expect_identical(nobs(om), 298L)
  ex <- zadr(Y ~ x + f, data = dm, na.action = na.exclude)
  expect_equal(ex$coefficients, om$coefficients)
  expect_identical(dim(fitted(ex)), c(300L, 3L))
  expect_true(all(is.na(fitted(ex)[c(3, 50), ])))
  expect_true(all(is.na(residuals(ex)[c(3, 50), ])))
  expect_equal(fitted(ex)[-c(3, 50), ], fitted(om))
})

test_that("no other parameters improve the log-likelihood", {
  fit <- zadr(Y ~ x, data = d)
  X <- model.matrix(~ x, d)
  ll <- function(th) full_loglik(d$Y, X, matrix(th[1:4], 2), exp(th[5]))
  start <- c(fit$coefficients, log(fit$phi))
  expect_equal(ll(start), fit$loglik, tolerance = 1e-10)
  opt <- optim(start, ll, control = list(fnscale = -1, reltol = 1e-14, maxit = 4000))
  expect_lt(opt$value - fit$loglik, 1e-6)
})

test_that("the intercept-only regression is the fit without covariates", {
  reg <- zadr(Y ~ 1, data = d)
  mle <- zad_mle(d$Y)
  expect_equal(unname(reg$coefficients[1, ]), unname(mle$coefficients), tolerance = 1e-6)
  expect_equal(reg$phi, mle$phi, tolerance = 1e-6)
  f <- mle$freq
  # the default zero = ~ 1 models the patterns by their frequencies, as zad_mle()
  expect_equal(reg$loglik, mle$loglik, tolerance = 1e-8)
  # conditioning on the patterns drops exactly their term
  cond <- zadr(Y ~ 1, data = d, zero = NULL)
  expect_equal(mle$loglik - cond$loglik, sum(f * log(f / sum(f))), tolerance = 1e-8)
})

test_that("running into maxiters is told apart from converging on the last pass", {
  X <- model.matrix(~ x + f, d)
  fit <- zadr.fit(d$Y, X)
  k <- fit$iters
  for (m in c(k, k - 1L, k - 2L)) {
    if (m >= k - 1L) {
      expect_no_warning(g <- zadr.fit(d$Y, X, maxiters = m))
      expect_true(g$converged)
      expect_equal(g$coefficients, fit$coefficients, tolerance = 1e-12)
    } else {
      expect_warning(g <- zadr.fit(d$Y, X, maxiters = m),
                     "zadr.fit\\(\\): no convergence in \\d+ iterations")
      expect_false(g$converged)
    }
    expect_equal(g$loglik, full_loglik(d$Y, X, g$coefficients, g$phi), tolerance = 1e-10)
  }
})

test_that("vcov is the inverse of minus the numerical Hessian at the optimum", {
  big <- sim_data(2000, B, 15, 22)
  fit <- zadr(Y ~ x + f, data = big)
  X <- model.matrix(fit)
  ll <- function(th) reg_loglik(big$Y, X, matrix(th[1:8], 4), th[9])
  V <- solve(-optimHess(coef(fit), ll))
  S <- vcov(fit)
  expect_identical(dimnames(S), list(names(coef(fit)), names(coef(fit))))
  expect_equal(sqrt(diag(S)), sqrt(diag(V)), tolerance = 0.05, ignore_attr = TRUE)
  expect_equal(cov2cor(S), cov2cor(V), tolerance = 0.05, ignore_attr = TRUE)
})

test_that("standard errors match the spread of the estimates over replicates", {
  set.seed(23)
  n <- 150
  x <- rnorm(n)
  X <- cbind(1, x)
  eta <- cbind(0, X %*% cbind(c(0.3, 0.6), c(-0.2, 0.4)))
  mu <- exp(eta) / rowSums(exp(eta))
  reps <- replicate(100, {
    fit <- zadr.fit(rzad(n, mu, 10, rbind(c(1, 1, 1), c(1, 1, 0)), c(0.8, 0.2)), X)
    c(coef(fit), sqrt(diag(vcov(fit))))
  })
  ratio <- apply(reps[1:5, ], 1, sd) / rowMeans(reps[6:10, ])
  expect_true(all(abs(ratio - 1) < 0.2), label = paste(round(ratio, 3)))
})
