# The reference component of the log-ratios (`base`): a reparametrisation of
# the same model, so the likelihood and every fitted composition stay, and the
# coefficients change by a known linear map.

set.seed(14)
n <- 300L
d <- data.frame(depth = runif(n), site = factor(sample(c("A", "B"), n, TRUE)))
eta <- cbind(0.5 + 1.0 * d$depth, -0.3 + 0.8 * (d$site == "B"))
mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
colnames(mu) <- c("sand", "silt", "clay")
d$Y <- rzad(n, mu, phi = 15, patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1), c(0, 1, 1)),
            prob = c(0.7, 0.15, 0.1, 0.05))
d$Yh <- d$Y[, c("silt", "sand", "clay")]   # reordered by hand, silt first

fit <- zadr(Y ~ depth + site, data = d)
fs <- zadr(Y ~ depth + site, data = d, base = "silt")
fh <- zadr(Yh ~ depth + site, data = d)

test_that("base = 'silt' is the fit with the columns reordered by hand", {
  expect_identical(fs$base, 2L)
  expect_identical(fit$base, 1L)
  expect_equal(fs$loglik, fh$loglik, tolerance = 1e-10)
  expect_equal(fs$loglik, fit$loglik, tolerance = 1e-10)
  expect_equal(coef(fs), coef(fh), tolerance = 1e-7)
  expect_identical(names(coef(fs)), c(paste0("sand:", c("(Intercept)", "depth", "siteB")),
                                      paste0("clay:", c("(Intercept)", "depth", "siteB")),
                                      "(phi)"))
  expect_equal(vcov(fs), vcov(fh), tolerance = 1e-6)
  expect_equal(fs$phi, fit$phi, tolerance = 1e-8)
  # the rest of the output keeps the user's column order
  expect_identical(fs$y, fit$y)
  expect_identical(colnames(fitted(fs)), c("sand", "silt", "clay"))
  expect_equal(fitted(fs), fitted(fit), tolerance = 1e-8)
  expect_equal(fitted(fs), fitted(fh)[, c("sand", "silt", "clay")], tolerance = 1e-8)
  for (type in c("response", "pearson", "quantile"))
    expect_equal(residuals(fs, type = type), residuals(fit, type = type), tolerance = 1e-6)
  nd <- data.frame(depth = c(0.1, 0.9), site = factor(c("B", "A")))
  expect_equal(predict(fs, nd), predict(fit, nd), tolerance = 1e-8)
  expect_equal(predict(fs, nd, type = "mean"), predict(fit, nd, type = "mean"), tolerance = 1e-8)
  expect_identical(colnames(predict(fs, nd, type = "link")), c("sand", "clay"))
  # by position the same fit
  expect_equal(coef(zadr(Y ~ depth + site, data = d, base = 2)), coef(fs))
})

test_that("the coefficients against silt are the differences of those against sand", {
  b1 <- fit$coefficients                     # log(silt/sand), log(clay/sand)
  b2 <- fs$coefficients                      # log(sand/silt), log(clay/silt)
  expect_equal(b2[, "sand"], -b1[, "silt"], tolerance = 1e-7)
  expect_equal(b2[, "clay"], b1[, "clay"] - b1[, "silt"], tolerance = 1e-7)
  # and their covariance is the same linear map of the other's
  p <- nrow(b1)
  A <- rbind(cbind(-diag(p), 0 * diag(p), 0), cbind(-diag(p), diag(p), 0), c(rep(0, 2 * p), 1))
  expect_equal(unname(vcov(fs)), unname(A %*% vcov(fit) %*% t(A)), tolerance = 1e-6)
  s <- summary(fs)
  expect_output(print(s), "log\\(sand/silt\\)")
  expect_output(print(s), "log\\(clay/silt\\)")
  expect_output(print(fs), "against 'silt'")
})

test_that("zad_mle() and zadr.fit() take the reference too", {
  m <- zad_mle(d$Y)
  ms <- zad_mle(d$Y, base = "clay")
  mh <- zad_mle(d$Y[, c("clay", "sand", "silt")])
  expect_identical(ms$base, 3L)
  expect_equal(ms$loglik, mh$loglik, tolerance = 1e-10)
  expect_equal(ms$loglik, m$loglik, tolerance = 1e-10)
  expect_equal(ms$mu, m$mu, tolerance = 1e-8)
  expect_identical(names(ms$mu), c("sand", "silt", "clay"))
  expect_equal(coef(ms), coef(mh), tolerance = 1e-7)
  expect_identical(names(coef(ms)), c("sand/clay", "silt/clay", "(phi)"))
  expect_equal(vcov(ms), vcov(mh), tolerance = 1e-6)
  expect_identical(ms$patterns, m$patterns)
  expect_identical(ms$freq, m$freq)
  expect_equal(residuals(ms, type = "quantile"), residuals(m, type = "quantile"),
               tolerance = 1e-6)
  expect_output(print(summary(ms)), "against 'clay'")

  X <- model.matrix(~ depth + site, d)
  r <- zadr.fit(d$Y, X, base = "silt")
  expect_equal(coef(r), coef(fs), tolerance = 1e-10)
  expect_equal(fitted(r), fitted(fs), ignore_attr = TRUE, tolerance = 1e-10)
})

test_that("the mean map puts the reference where it belongs, on every path", {
  set.seed(5)
  # 80000 x 3 predictors take the path by blocks of rows, 10 x 3 the other
  for (nn in c(10L, 80000L)) {
    et <- matrix(rnorm(nn * 3, sd = 3), nn, 3)
    for (b in 1:4) {
      full <- matrix(0, nn, 4)
      full[, -b] <- et
      want <- exp(full) / rowSums(exp(full))
      expect_equal(Pelvarin:::mean_map(et, b), want, tolerance = 1e-12)
      X <- cbind(1, rnorm(nn))
      be <- matrix(rnorm(6), 2, 3)
      full[, -b] <- X %*% be
      want <- exp(full) / rowSums(exp(full))
      expect_equal(Pelvarin:::linear_mean_map(X, be, b), want, tolerance = 1e-12)
    }
  }
})

test_that("a bad reference is refused naming 'base'", {
  y0 <- d$Y
  y0[, "sand"] <- 0
  y0 <- y0 / rowSums(y0)
  y0 <- y0[rowSums(y0 > 0) > 0, ]
  cases <- list(
    list(quote(zadr(Y ~ depth, data = d, base = "dust")),
         "'base' \\(\"dust\"\\) is not a component of the response; the components are \"sand\", \"silt\", \"clay\""),
    list(quote(zadr(Y ~ depth, data = d, base = 4)), "'base' must name a component .* from 1 to 3"),
    list(quote(zad_mle(d$Y, base = 0)), "'base' must name"),
    list(quote(zad_mle(d$Y, base = 1.5)), "'base' must name"),
    list(quote(zad_mle(d$Y, base = c(1, 2))), "'base' must name"),
    list(quote(zad_mle(d$Y, base = NA)), "'base' must name"),
    list(quote(zad_mle(y0)), "first component of 'y' \\('sand'\\), the reference .* zero in every row"),
    list(quote(zad_mle(cbind(y0[, 2:3], sand = y0[, 1]), base = 3)),
         "component 3 of 'y' \\('sand'\\), the reference .*zero in every row.*'base'")
  )
  for (cs in cases) {
    cond <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(cond, "error")
    expect_match(conditionMessage(cond), cs[[2]], label = deparse1(cs[[1]]))
  }
})

test_that("the identifiability screens see the components whatever the reference", {
  set.seed(8)
  ds <- data.frame(site = factor(rep(c("A", "B", "C"), each = 30)))
  y <- rzad(90, c(sand = 0.4, silt = 0.4, clay = 0.2), 20)
  y[ds$site == "C", "clay"] <- 0
  ds$Y <- y / rowSums(y)
  for (b in list(1, "silt"))
    expect_error(zadr(Y ~ site, data = ds, base = b),
                 "component 'clay' is zero in every row with site = C")
  # rows fitted exactly (no spread): the same diagnosis with any reference
  yy <- matrix(c(0.5, 0.3, 0.2), 6, 3, byrow = TRUE, dimnames = list(NULL, c("a", "b", "c")))
  msgs <- vapply(1:3, function(b) tryCatch({
    zad_mle(yy, base = b)
    ""
  }, error = conditionMessage, warning = conditionMessage), "")
  expect_match(msgs, "fits the positive parts of every row exactly")
})

test_that("the R engine (precision model, case weights) takes the reference too", {
  wts <- rep(c(1, 2, 0.5), length.out = n)
  for (form in list(list(Y ~ depth + site | depth, Yh ~ depth + site | depth),
                    list(Y ~ depth + site, Yh ~ depth + site))) {
    a <- zadr(form[[1]], data = d, weights = wts, base = "silt")
    h <- zadr(form[[2]], data = d, weights = wts)
    f1 <- zadr(form[[1]], data = d, weights = wts)
    expect_equal(a$loglik, h$loglik, tolerance = 1e-10)
    expect_equal(a$loglik, f1$loglik, tolerance = 1e-10)
    expect_equal(coef(a), coef(h), tolerance = 1e-6)
    expect_equal(vcov(a), vcov(h), tolerance = 1e-6)
    expect_equal(fitted(a), fitted(f1), tolerance = 1e-7)
    expect_equal(a$phi, f1$phi, tolerance = 1e-7)
  }
})
