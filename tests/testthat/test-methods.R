# Methods of "zad_mle" and "zadr" fits, checked against hand computations.

set.seed(31)
n <- 240L
d <- data.frame(x = runif(n, -1, 1), g = factor(sample(c("lo", "mid", "hi"), n, TRUE)))
X <- model.matrix(~ x + g, d)
eta <- cbind(0, X %*% cbind(c(0.3, 0.8, -0.2, 0.4), c(-0.5, 0.2, 0.3, 0.1)))
mu <- exp(eta) / rowSums(exp(eta))
colnames(mu) <- c("a", "b", "c")
d$Y <- rzad(n, mu, 12, rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1), c(1, 0, 0)),
            c(0.7, 0.15, 0.1, 0.05))
fit <- zadr(Y ~ x + g, data = d)
mle <- zad_mle(d$Y)

test_that("coef, vcov, logLik, nobs and confint agree on the parameters", {
  be <- fit$coefficients
  expect_identical(names(coef(fit)),
                   c(paste0("b:", rownames(be)), paste0("c:", rownames(be)), "(phi)"))
  expect_equal(unname(coef(fit)), c(be, fit$phi))
  expect_identical(rownames(vcov(fit)), names(coef(fit)))
  expect_identical(names(coef(mle)), c("b/a", "c/a", "(phi)"))
  expect_identical(rownames(vcov(mle)), names(coef(mle)))
  expect_true(isSymmetric(vcov(fit)) && isSymmetric(vcov(mle)))

  # df: every coefficient and phi, and the P - 1 = 3 free pattern
  # probabilities (zadr()'s default zero = ~ 1, the model of zad_mle())
  cases <- list(list(fit, 4L * 2L + 1L + 3L), list(mle, 2L + 1L + 3L))
  for (cs in cases) {
    ll <- logLik(cs[[1]])
    expect_identical(attr(ll, "df"), cs[[2]])
    expect_equal(as.numeric(ll), cs[[1]]$loglik)
    expect_identical(nobs(cs[[1]]), n)
    expect_equal(AIC(cs[[1]]), -2 * cs[[1]]$loglik + 2 * cs[[2]])
    expect_equal(BIC(cs[[1]]), -2 * cs[[1]]$loglik + log(n) * cs[[2]])
    ci <- confint(cs[[1]], level = 0.9)
    se <- sqrt(diag(vcov(cs[[1]])))
    expect_equal(ci[, 1], coef(cs[[1]]) - qnorm(0.95) * se)
    expect_equal(ci[, 2], coef(cs[[1]]) + qnorm(0.95) * se)
  }
  expect_identical(rownames(confint(fit, "(phi)")), "(phi)")
})

test_that("summary tables hold the estimates and standard errors", {
  s <- summary(fit)
  se <- sqrt(diag(vcov(fit)))
  expect_equal(s$coefficients[, "Estimate"], coef(fit)[1:8])
  expect_equal(s$coefficients[, "Std. Error"], se[1:8])
  expect_equal(s$coefficients[, "Pr(>|z|)"],
               2 * pnorm(-abs(coef(fit)[1:8] / se[1:8])))
  expect_equal(unname(s$phi), c(fit$phi, se[[9]]))
  sm <- summary(mle)
  expect_equal(sm$coefficients[, "Std. Error"], sqrt(diag(vcov(mle)))[1:2])
  expect_output(print(s), "log\\(b/a\\):.*xStd|log\\(b/a\\):")
  expect_output(print(s), "Precision phi: .*std. error")
  expect_output(print(s), "converged after \\d+ iterations")
  expect_output(print(sm), "Log-ratio coefficients against 'a'")
  expect_output(print(sm), "pattern term included")
  expect_output(print(fit), "Precision phi")
  expect_output(print(mle), "4 zero patterns")
})

test_that("predict() is the mean map of the new model matrix", {
  nd <- data.frame(x = c(-0.5, 0, 0.7), g = factor(c("hi", "lo", "mid")))
  Xn <- cbind(1, nd$x, nd$g == "lo", nd$g == "mid")   # levels sorted: hi, lo, mid
  etan <- Xn %*% fit$coefficients
  p <- predict(fit, newdata = nd, type = "mean")
  expect_equal(p, exp(cbind(0, etan)) / rowSums(exp(cbind(0, etan))), ignore_attr = TRUE)
  expect_identical(colnames(p), c("a", "b", "c"))
  expect_equal(rowSums(p), rep(1, 3), ignore_attr = TRUE)
  expect_equal(unname(predict(fit, newdata = nd, type = "link")), unname(etan))
  expect_identical(colnames(predict(fit, newdata = nd, type = "link")), c("b", "c"))
  # a single level of the factor is enough in new data
  expect_equal(unname(predict(fit, newdata = nd[2, ], type = "mean")),
               unname(p[2, , drop = FALSE]))
  expect_identical(predict(fit), fitted(fit))
  expect_equal(predict(fit, type = "link"), X %*% fit$coefficients, ignore_attr = TRUE)
  # a fit from zadr.fit() predicts from a model matrix
  raw <- zadr.fit(d$Y, X)
  expect_equal(unname(predict(raw, newdata = Xn, type = "mean")), unname(p))
  expect_equal(predict(raw, newdata = Xn), predict(fit, newdata = nd), ignore_attr = TRUE)
  expect_error(predict(raw, newdata = nd), "model matrix with 4 columns")
})

test_that("residuals compare each row with its renormalised mean", {
  # (given the row's pattern: a fit that conditions on the patterns)
  cf <- zadr(Y ~ x + g, data = d, zero = NULL)
  expect_equal(cf$coefficients, fit$coefficients)
  r <- residuals(cf)
  rp <- residuals(cf, type = "pearson")
  mfit <- fit$fitted.values
  for (i in c(which(rowSums(d$Y > 0) == 3)[1], which(rowSums(d$Y > 0) == 2)[1])) {
    s <- d$Y[i, ] > 0
    m <- ifelse(s, mfit[i, ], 0) / sum(mfit[i, s])
    expect_equal(unname(r[i, ]), unname(d$Y[i, ] - m))
    expect_equal(unname(rp[i, s]), unname((d$Y[i, s] - m[s]) / sqrt(m[s] * (1 - m[s]) / (fit$phi + 1))))
    expect_equal(unname(rp[i, !s]), rep(0, sum(!s)))
  }
  single <- rowSums(d$Y > 0) == 1
  expect_true(any(single))
  expect_true(all(rp[single, ] == 0))
  expect_identical(dimnames(r), dimnames(fitted(fit)))
})

test_that("anova() gives the likelihood-ratio test of nested fits", {
  small <- zadr(Y ~ x, data = d)
  a <- anova(small, fit)
  expect_s3_class(a, "anova")
  expect_equal(a$Chisq[2], 2 * (fit$loglik - small$loglik))
  expect_identical(a$Df[2], 4)
  expect_equal(a[["Pr(>Chisq)"]][2], pchisq(a$Chisq[2], 4, lower.tail = FALSE))
  expect_equal(anova(fit, small)$Chisq[2], a$Chisq[2])
  expect_error(anova(fit), "two or more nested zadr or zad_mle fits")
  other <- zadr(Y ~ x, data = d, subset = -1)
  expect_error(anova(small, other), "different numbers of observations")
  expect_error(anova(fit, lm(x ~ 1, d)), "every argument must be a zadr or zad_mle fit")
  # the fit without covariates is the intercept-only regression: nested in fit
  am <- anova(mle, fit)
  expect_equal(am$Chisq[2], 2 * (fit$loglik - mle$loglik))
  expect_identical(am$Df[2], 6)
  # the kind of zero model is named, and fits with different kinds, which are
  # not nested, are refused
  expect_match(attr(a, "heading")[2], "zero = ~1 (pattern)", fixed = TRUE)
  comp <- zadr(Y ~ x, data = d, zero_type = "component")
  expect_error(anova(small, comp), class = "zad_unsupported_error")
  expect_error(anova(small, comp), "not nested")
  expect_s3_class(anova(zadr(Y ~ 1, data = d, zero_type = "component"), comp), "anova")
})

test_that("anova() refuses group effects against the same factor as fixed effects", {
  set.seed(2)
  n <- 40
  dd <- data.frame(x = rnorm(n), g = factor(rep(1:4, 10)))
  dd$Y <- rzad(n, c(0.3, 0.3, 0.4), 30)
  m <- suppressWarnings(zadr(Y ~ x + (1 | g), data = dd))
  expect_error(anova(m, zadr(Y ~ x + g, data = dd)), class = "zad_unsupported_error")
  expect_s3_class(anova(zadr(Y ~ x, data = dd), m), "anova")
})

test_that("update, terms, formula, model.frame and model.matrix work as for glm", {
  up <- update(fit, . ~ . - g)
  expect_equal(up$coefficients, zadr(Y ~ x, data = d)$coefficients)
  expect_equal(formula(up), Y ~ x, ignore_attr = TRUE)
  expect_identical(terms(fit), fit$terms)
  expect_identical(model.matrix(fit), model.matrix(~ x + g, d))
  expect_identical(dim(model.frame(fit)), c(n, 3L))
  expect_identical(model.frame(fit)$Y, d$Y)
  raw <- zadr.fit(d$Y, X)
  expect_error(terms(raw), "made by zadr.fit\\(\\)")
  expect_equal(update(raw, maxiters = 50)$coefficients, raw$coefficients)
})

test_that("an information that is not positive definite gives no variances, never negative ones", {
  inv <- Pelvarin:::invert_information
  # name, information, its inverse (NULL: not available, with a warning)
  cases <- list(
    list("positive definite", matrix(c(2, 1, 1, 2), 2), matrix(c(2, -1, -1, 2), 2) / 3),
    # (indefinite by 1e-10: solve() succeeds, with variances of -1e10)
    list("indefinite", matrix(c(1, 1, 1, 1 - 1e-10), 2), NULL),
    list("a negative diagonal entry", matrix(c(4, 0.5, 0.5, -1.4), 2), NULL),
    list("exactly singular", matrix(1, 2, 2), NULL))
  for (cs in cases) {
    if (is.null(cs[[3]])) {
      expect_warning(v <- inv(cs[[2]], c("a", "b")), "information is singular", info = cs[[1]])
      expect_true(all(is.nan(v)), info = cs[[1]])
    } else {
      v <- expect_silent(inv(cs[[2]], c("a", "b")))
      expect_equal(unname(v), cs[[3]], tolerance = 1e-14, info = cs[[1]])
      expect_identical(dimnames(v), list(c("a", "b"), c("a", "b")))
    }
  }
})
