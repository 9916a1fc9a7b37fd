# Residuals of both fits: hand computations, the Beta marginals, simulation.

set.seed(131)
n <- 2000L
d <- data.frame(x = rnorm(n), z = rnorm(n))
eta <- cbind(0.2 + 0.5 * d$x + 0.8 * d$z, -0.4 + 0.3 * d$x - 0.6 * d$z)
mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
colnames(mu) <- c("a", "b", "c")
pats <- rbind(c(1, 1, 1), c(1, 1, 0), c(0, 1, 1), c(0, 1, 0))
d$Y <- rzad(n, mu, phi = 15, patterns = pats, prob = c(0.6, 0.2, 0.15, 0.05))
fit <- zadr(Y ~ x + z, data = d)
mle <- zad_mle(d$Y)

test_that("quantile residuals of a correct fit are standard normal", {
  rq <- residuals(fit, type = "quantile")
  expect_identical(colnames(rq), c("a", "b", "c"))
  expect_true(all(is.finite(rq[d$Y > 0 & rowSums(d$Y > 0) > 1])))
  for (k in 1:3) {
    v <- rq[!is.na(rq[, k]), k]
    expect_lt(abs(mean(v)), 0.06)
    expect_lt(abs(sd(v) - 1), 0.06)
    expect_gt(ks.test(v, "pnorm")$p.value, 0.001)
    # and no trend left in the covariates
    expect_lt(abs(cor(v, d$z[!is.na(rq[, k])])), 0.08)
  }
})

test_that("quantile residuals of a fit without a covariate correlate with it", {
  rq <- residuals(update(fit, . ~ x), type = "quantile")
  r <- vapply(1:3, function(k) cor(rq[, k], d$z, use = "complete.obs"), 0)
  # z raises b against a and lowers c
  expect_lt(r[1], -0.3)
  expect_gt(r[2], 0.5)
  expect_lt(r[3], -0.5)
})

test_that("quantile residuals are qnorm of the Beta marginals given the pattern", {
  rq <- residuals(fit, type = "quantile")
  mf <- fit$fitted.values
  pos <- d$Y > 0
  for (i in c(which(rowSums(pos) == 3)[1:2], which(rowSums(pos) == 2)[1:2])) {
    s <- pos[i, ]
    m <- mf[i, s] / sum(mf[i, s])
    expect_equal(unname(rq[i, s]),
                 qnorm(pbeta(d$Y[i, s], fit$phi * m, fit$phi * (1 - m))), ignore_attr = TRUE)
    expect_true(all(is.na(rq[i, !s])))
  }
  # the only positive part of a row is 1 by construction: NA
  expect_true(all(is.na(rq[rowSums(pos) == 1, ])))
  expect_true(any(rowSums(pos) == 1))
})

test_that("quantile residuals agree with beta regression for two components", {
  skip_if_not_installed("betareg")
  set.seed(7)
  m <- 300
  b <- data.frame(x = runif(m))
  mu2 <- plogis(-0.5 + 1.2 * b$x)
  b$y <- rbeta(m, mu2 * 25, (1 - mu2) * 25)
  b$Y <- cbind(first = 1 - b$y, second = b$y)
  zf <- zadr(Y ~ x, data = b)
  bf <- betareg::betareg(y ~ x, data = b)
  rq <- residuals(zf, type = "quantile")
  expect_equal(unname(rq[, "second"]), unname(residuals(bf, type = "quantile")),
               tolerance = 1e-5)
  # the two parts of a row mirror each other
  expect_equal(rq[, "first"], -rq[, "second"], tolerance = 1e-10)
  expect_equal(unname(residuals(zf, type = "response")[, "second"]),
               unname(residuals(bf, type = "response")), tolerance = 1e-6)
  expect_equal(unname(residuals(zf, type = "pearson")[, "second"]),
               unname(residuals(bf, type = "pearson")), tolerance = 1e-5)
})

test_that("quantile residuals far in either tail stay finite", {
  # the second row's large part is 1 in floating point
  r <- list(y = rbind(c(1 - 1e-9, 1e-9), c(1e-300, 1 - 1e-300)),
            mu = rbind(c(0.5, 0.5), c(0.5, 0.5)), phi = c(50, 50))
  r$pos <- r$y > 0
  q <- Pelvarin:::quantile_residuals(r)
  expect_true(all(is.finite(q)))
  expect_equal(q[1, 1], -qnorm(pbeta(1e-9, 25, 25)), tolerance = 1e-8)
  expect_equal(q[1, 2], qnorm(pbeta(1e-9, 25, 25)), tolerance = 1e-8)
  # symmetric Beta: the two parts of a row mirror each other
  expect_equal(q[2, 2], -q[2, 1])
  expect_lt(q[2, 1], -100)
})

test_that("response and Pearson residuals of zad_mle use the pattern frequencies", {
  pos <- d$Y > 0
  key <- apply(pos * 1, 1, paste, collapse = "")
  prob <- table(key) / n
  # expected composition: sum over patterns of P(p) times the renormalised mean
  ey <- numeric(3)
  ey2 <- numeric(3)
  for (k in names(prob)) {
    s <- as.integer(strsplit(k, "")[[1]]) == 1
    mp <- ifelse(s, mle$mu, 0) / sum(mle$mu[s])
    ey <- ey + prob[[k]] * mp
    ey2 <- ey2 + prob[[k]] * (mp * (1 - mp) / (mle$phi + 1) + mp^2)
  }
  rr <- residuals(mle)
  expect_identical(dimnames(rr), list(NULL, c("a", "b", "c")))
  expect_equal(rr, d$Y - matrix(ey, n, 3, byrow = TRUE), ignore_attr = TRUE)
  expect_identical(residuals(mle, type = "raw"), rr)
  expect_equal(residuals(mle, type = "pearson"),
               rr / matrix(sqrt(ey2 - ey^2), n, 3, byrow = TRUE), ignore_attr = TRUE)
  # the mixture moments are those of draws from the fitted model
  sim <- rzad(2e5, mle$mu, mle$phi, pats, prob[c("111", "110", "011", "010")])
  expect_equal(colMeans(sim), ey, tolerance = 0.01, ignore_attr = TRUE)
  expect_equal(apply(sim, 2, var), ey2 - ey^2, tolerance = 0.02, ignore_attr = TRUE)
})

test_that("zadr residuals without a pattern model condition on the pattern", {
  fc <- if ("zero" %in% names(formals(zadr))) update(fit, zero = NULL) else fit
  expect_null(fc$zero)
  rr <- residuals(fc, type = "response")
  expect_identical(residuals(fc, type = "raw"), rr)
  expect_true(all(rr[d$Y == 0] == 0))
  expect_equal(unname(rowSums(rr)), rep(0, n), tolerance = 1e-10)
  # Pearson: standardised by the Beta variance given the pattern, 0 where that is 0
  m <- fc$fitted.values * (d$Y > 0)
  m <- m / rowSums(m)
  v <- m * (1 - m) / (fc$phi + 1)
  expect_equal(residuals(fc, type = "pearson"), ifelse(v > 0, rr / sqrt(v), 0),
               ignore_attr = TRUE)
})

test_that("residuals keep na.exclude rows and refuse unknown types", {
  de <- d[1:200, ]
  de$x[c(4, 90)] <- NA
  ex <- zadr(Y ~ x + z, data = de, na.action = na.exclude)
  for (type in c("response", "pearson", "quantile")) {
    r <- residuals(ex, type = type)
    expect_identical(nrow(r), 200L)
    expect_true(all(is.na(r[c(4, 90), ])))
  }
  expect_error(residuals(fit, type = "deviance"), "'type' must be one of")
  expect_error(residuals(mle, type = 3), "'type' must be one of")
})

test_that("summaries show the quantile residuals of each component", {
  for (f in list(fit, mle)) {
    s <- summary(f)
    rq <- residuals(f, type = "quantile")
    expect_identical(dim(s$residuals), c(4L, 5L))
    expect_equal(unname(s$residuals["b", ]), unname(quantile(rq[, "b"], na.rm = TRUE)))
    expect_equal(unname(s$residuals["all", "Median"]), median(rq, na.rm = TRUE))
    expect_output(print(s), "Quantile residuals:")
  }
})

test_that("a zadr fit with a pattern model has the residuals of the mixture", {
  # zadr(Y ~ 1) with the patterns at their frequencies is the zad_mle() model
  f1 <- zadr(Y ~ 1, data = d)
  P <- nrow(mle$patterns)
  f1$zero <- structure(list(patterns = mle$patterns,
                            fitted = matrix(mle$freq / n, n, P, byrow = TRUE)),
                       class = "zad_zero")
  for (type in c("response", "pearson", "quantile"))
    expect_equal(residuals(f1, type = type), residuals(mle, type = type),
                 tolerance = 1e-6, ignore_attr = TRUE)
  # the pattern probabilities held once for all rows
  f1$zero$fitted <- f1$zero$fitted[1, , drop = FALSE]
  expect_equal(residuals(f1, type = "pearson"), residuals(mle, type = "pearson"),
               tolerance = 1e-6, ignore_attr = TRUE)
})
