# predict(), fitted() and residuals() with the zeros: the expected composition
# written out pattern by pattern, the pattern probabilities against nnet, and
# the fits that condition on the patterns.

set.seed(71)
n <- 300
d <- data.frame(x = runif(n, 0, 2), g = factor(sample(c("a", "b"), n, TRUE)))
eta <- cbind(0.2 + 0.6 * d$x, -0.8 + 0.9 * d$x)
mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
colnames(mu) <- c("sand", "silt", "clay")
y <- rzad(n, mu, phi = 25)
y[runif(n) < plogis(-2 + 1.5 * d$x), "clay"] <- 0
y[runif(n) < 0.15, "silt"] <- 0
d$Y <- y / rowSums(y)
fit <- zadr(Y ~ x, data = d, zero = ~ x + g)
nd <- data.frame(x = c(0, 0.7, 1.9), g = factor(c("b", "a", "b")))

# E[y | x, w] summed pattern by pattern, row by row.
expected_by_hand <- function(mu, patterns, probs) {
  out <- matrix(0, nrow(mu), ncol(mu))
  for (j in seq_len(nrow(mu))) for (a in seq_len(nrow(patterns))) {
    s <- patterns[a, ] == 1
    m <- ifelse(s, mu[j, ], 0)
    out[j, ] <- out[j, ] + probs[j, a] * m / sum(m)
  }
  out
}

test_that("type = \"response\" is the expected composition including the zeros", {
  mu_new <- predict(fit, nd, type = "mean")
  pr <- predict(fit, nd, type = "pattern")
  e <- predict(fit, nd)
  expect_equal(unname(e), expected_by_hand(mu_new, fit$zero$patterns, pr))
  expect_equal(unname(rowSums(e)), rep(1, 3))
  expect_identical(colnames(e), c("sand", "silt", "clay"))
  # fitted() is the response prediction for the rows of the fit
  expect_equal(unname(fitted(fit)),
               expected_by_hand(fit$fitted.values, fit$zero$patterns, fit$zero$fitted))
  expect_identical(predict(fit), fitted(fit))
  expect_equal(predict(fit, d[1:5, ]), fitted(fit)[1:5, ], ignore_attr = TRUE)
  # mean, link and precision as before
  expect_equal(predict(fit, type = "mean"), fit$fitted.values)
  expect_equal(unname(predict(fit, nd, type = "link")),
               unname(cbind(1, nd$x) %*% fit$coefficients))
  expect_equal(unname(predict(fit, nd, type = "precision")), rep(fit$phi, 3))
  expect_equal(unname(predict(fit, type = "precision")), rep(fit$phi, n))
  # expected_composition() on its own: a pattern with probability one gives
  # the mean renormalised over it
  S <- rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1))
  m <- matrix(c(0.2, 0.3, 0.5), 1)
  expect_equal(Pelvarin:::expected_composition(m, S, matrix(c(0, 1, 0), 1)),
               matrix(c(0.4, 0.6, 0), 1))
  expect_equal(Pelvarin:::expected_composition(m, S, matrix(c(0.5, 0.25, 0.25), 1)),
               0.5 * m + 0.25 * matrix(c(0.4, 0.6, 0), 1) + 0.25 * matrix(c(2, 0, 5) / 7, 1))
})

test_that("type = \"response\" is finite wherever the mean is, at large predictors too", {
  # E[y] pattern by pattern from the log-ratios, row by row: the positive
  # components' log means less their maximum, exponentiated and normalised
  by_log <- function(eta, patterns, probs) {
    out <- matrix(0, nrow(eta), ncol(eta) + 1L)
    for (j in seq_len(nrow(eta))) for (a in seq_len(nrow(patterns))) {
      s <- patterns[a, ] == 1
      l <- c(0, eta[j, ])[s]
      out[j, s] <- out[j, s] + probs[j, a] * exp(l - max(l)) / sum(exp(l - max(l)))
    }
    out
  }
  # at x = 3000 the means of sand and silt underflow to 0, yet given the
  # pattern zero(clay) the composition is (sand, silt) renormalised, all silt;
  # at x = 2003 the mean of silt is tiny but representable
  big <- data.frame(x = c(3000, -3000, 2003, NA, 1), g = factor(c("a", "b", "a", "a", "b")))
  m <- predict(fit, big, type = "mean")
  pr <- predict(fit, big, type = "pattern")
  e <- predict(fit, big)
  expect_true(all(is.finite(m[-4, ])))
  expect_true(all(is.finite(e[-4, ])))
  expect_true(all(is.na(e[4, ])))
  expect_equal(unname(rowSums(e[-4, ])), rep(1, 4))
  expect_equal(unname(e[-4, ]), by_log(predict(fit, big[-4, ], type = "link"),
                                       fit$zero$patterns, pr[-4, ]), tolerance = 1e-12)
  expect_equal(unname(e[1, "silt"]), unname(pr[1, "zero(clay)"]))
  expect_gt(e[1, "silt"], 0)
  # fitted() takes the same path for the rows of a fit
  f2 <- fit
  f2$x <- cbind(1, c(3000, -3000, 1))
  f2$fitted.values <- Pelvarin:::linear_mean_map(f2$x, f2$coefficients)
  f2$zero$fitted <- pr[c(1, 2, 5), ]
  expect_equal(unname(Pelvarin:::fitted_composition(f2)), unname(e[c(1, 2, 5), ]))
})

test_that("each type needs only its own part's variables, and 0 rows give 0 rows silently", {
  pfit <- zadr(Y ~ x | g, data = d, zero = ~ g)
  only_x <- data.frame(x = c(0, 1))
  only_g <- data.frame(g = factor(c("a", "b")))
  both <- data.frame(x = c(0, 1), g = factor(c("a", "b")))
  expect_equal(predict(pfit, only_x, type = "mean"), predict(pfit, both, type = "mean"))
  expect_equal(predict(pfit, only_x, type = "link"), predict(pfit, both, type = "link"))
  expect_equal(predict(pfit, only_g, type = "pattern"), predict(pfit, both, type = "pattern"))
  expect_equal(predict(pfit, only_g, type = "precision"), predict(pfit, both, type = "precision"))
  expect_error(predict(pfit, only_x), "'g' not found")
  expect_error(predict(pfit, only_g, type = "mean"), "'x' not found")
  # a factor of the mean part is not looked for in the other parts' data
  ffit <- zadr(Y ~ g | x, data = d, zero = ~ x)
  expect_silent(pp <- predict(ffit, only_x, type = "pattern"))
  expect_equal(pp, predict(ffit, both, type = "pattern"))
  expect_silent(pz <- predict(ffit, only_x, type = "precision"))
  expect_equal(pz, predict(ffit, both, type = "precision"))
  # an intercept-only pattern model needs no variables at all
  expect_identical(nrow(predict(zadr(Y ~ x, data = d), data.frame(u = 1:4), type = "pattern")), 4L)
  for (f in list(fit, pfit)) {
    for (type in c("response", "mean", "link", "pattern")) {
      expect_silent(p0 <- predict(f, d[0, ], type = type))
      expect_identical(dim(p0), c(0L, ncol(predict(f, d[1:2, ], type = type))))
    }
    expect_silent(p0 <- predict(f, d[0, ], type = "precision"))
    expect_length(p0, 0L)
  }
})

test_that("newdata that does not fit the model is refused, naming the variable at fault", {
  pfit <- zadr(Y ~ x + g | g, data = d, zero = ~ g)
  cases <- list(
    # a level the fit did not see, in each part that uses the factor
    list(nd = data.frame(x = 0, g = "z"), type = "response", msg = "'g' of 'newdata' has level z"),
    list(nd = data.frame(x = 0, g = factor(c("a", "q", "z"))), type = "mean",
         msg = "'g' of 'newdata' has levels q, z that the fit did not see \\(its levels: a, b\\)"),
    list(nd = data.frame(x = 0, g = "z"), type = "pattern", msg = "'g' of 'newdata' has level z"),
    list(nd = data.frame(x = 0, g = "z"), type = "precision", msg = "'g' of 'newdata' has level z"),
    # a variable of another type
    list(nd = data.frame(x = "1", g = "a"), type = "mean", msg = "'x'.*numeric.*character"),
    # a variable that newdata lacks
    list(nd = data.frame(g = "a"), type = "link", msg = "lacks a variable of the fit: 'x' not found"))
  for (cs in cases)
    expect_error(predict(pfit, cs$nd, type = cs$type), cs$msg, class = "zad_input_error")
  # a level of a group-effects fit's random slope or of its fixed part
  mfit <- zadr(Y ~ x + g + (1 + g | h), data = transform(d, h = factor(rep(1:5, length.out = n))),
               zero = ~ 1)
  for (type in c("response", "link"))
    expect_error(predict(mfit, data.frame(x = 0, g = "z", h = "1"), type = type),
                 "'g' of 'newdata' has level z", class = "zad_input_error")
  # the levels that the fit saw, missing values and a subset of the levels still predict
  ok <- data.frame(x = c(0, 1, 2), g = factor(c("b", NA, "b")))
  full <- transform(ok, g = factor(as.character(g), levels = c("a", "b")))
  for (type in c("response", "mean", "pattern", "precision"))
    expect_equal(predict(pfit, ok, type = type), predict(pfit, full, type = type))
  expect_true(all(is.na(predict(pfit, ok, type = "mean")[2, ])))
})

test_that("type = \"pattern\" gives the multinomial logit's probabilities", {
  skip_if_not_installed("nnet")
  key <- apply(d$Y > 0, 1, function(r) paste(as.integer(r), collapse = ""))
  pf <- relevel(factor(key), ref = names(which.max(table(key))))
  mm <- nnet::multinom(pf ~ x + g, data = d, reltol = 1e-14, abstol = 1e-300,
                       maxit = 10000, trace = FALSE)
  pr <- predict(fit, nd, type = "pattern")
  keys <- apply(fit$zero$patterns, 1, paste, collapse = "")
  expect_identical(colnames(pr), rownames(fit$zero$patterns))
  expect_equal(unname(pr), unname(predict(mm, nd, type = "probs")[, keys]), tolerance = 1e-6)
  expect_identical(Pelvarin:::pattern_probabilities(fit, nd), pr)
  expect_identical(Pelvarin:::pattern_probabilities(fit), fit$zero$fitted)
  # a single new row and a factor with one level in new data
  expect_equal(predict(fit, nd[2, ], type = "pattern"), pr[2, , drop = FALSE],
               ignore_attr = TRUE)
  # new data with a missing covariate of the zero model: an NA row
  nm <- nd
  nm$g[2] <- NA
  expect_true(all(is.na(predict(fit, nm)[2, ])))
  expect_false(anyNA(predict(fit, nm)[-2, ]))
  expect_error(predict(fit, data.frame(x = 1)), "'g' not found|object 'g'")
})

test_that("a fit that conditions on the patterns predicts given the observed pattern", {
  cond <- zadr(Y ~ x, data = d, zero = NULL)
  pos <- d$Y > 0
  m <- cond$fitted.values * pos
  expect_equal(fitted(cond), m / rowSums(m))
  expect_identical(predict(cond), fitted(cond))
  # residuals: the observations less these conditional expectations
  expect_equal(residuals(cond), d$Y - fitted(cond), ignore_attr = TRUE)
  P <- predict(cond, type = "pattern")
  expect_true(all(P %in% c(0, 1)) && all(rowSums(P) == 1))
  expect_identical(unname(P[, "zero(clay)"] == 1), unname(!pos[, "clay"] & pos[, "silt"]))
  for (ty in c("response", "pattern"))
    expect_error(predict(cond, nd, type = ty), "conditions on the observed zero patterns")
  expect_error(Pelvarin:::pattern_probabilities(cond, nd), "zero = NULL")
  expect_equal(predict(cond, nd, type = "mean"), predict(fit, nd, type = "mean"),
               tolerance = 1e-8)
})

test_that("zad_mle fits predict, fit and leave residuals like the intercept-only regression", {
  mle <- zad_mle(d$Y)
  reg <- zadr(Y ~ 1, data = d)
  # one expected composition for every row: frequencies times renormalised means
  e <- sapply(seq_len(nrow(mle$patterns)), function(a) {
    s <- mle$patterns[a, ] == 1
    mle$freq[a] / n * ifelse(s, mle$mu, 0) / sum(mle$mu[s])
  })
  f <- fitted(mle)
  expect_identical(dim(f), c(300L, 3L))
  expect_equal(unname(f[17, ]), unname(rowSums(e)))
  expect_equal(unname(rowSums(f)), rep(1, n))
  expect_equal(f, fitted(reg), tolerance = 1e-6, ignore_attr = TRUE)
  for (ty in c("response", "mean", "link", "pattern", "precision"))
    expect_equal(predict(mle, type = ty), predict(reg, type = ty), tolerance = 1e-6,
                 ignore_attr = TRUE)
  expect_identical(nrow(predict(mle, nd)), 3L)
  expect_equal(unname(predict(mle, nd, type = "pattern")[1, ]),
               as.numeric(sort(mle$freq, decreasing = TRUE)) / n)
  for (ty in c("raw", "pearson"))
    expect_equal(residuals(mle, type = ty), residuals(reg, type = ty), tolerance = 1e-5,
                 ignore_attr = TRUE)
  # response residuals: the observations less the expected compositions
  expect_equal(residuals(mle), d$Y - f, ignore_attr = TRUE)
})

test_that("a fit by zadr.fit() predicts from model matrices", {
  X <- model.matrix(~ x, d)
  W <- model.matrix(~ x + g, d)
  raw <- zadr.fit(d$Y, X, zero = W)
  Xn <- model.matrix(~ x, nd)
  Wn <- model.matrix(~ x + g, nd)
  expect_equal(predict(raw, list(x = Xn, zero = Wn)), predict(fit, nd), ignore_attr = TRUE)
  expect_equal(predict(raw, Xn, type = "mean"), predict(fit, nd, type = "mean"),
               ignore_attr = TRUE)
  expect_error(predict(raw, Xn), "list with elements 'x' \\(2 columns\\) and 'zero'")
})

test_that("data-dependent terms keep their fitted bases in new data", {
  # poly() and scale() computed on new rows alone would give other columns
  f <- zadr(Y ~ poly(x, 2), data = d, zero = ~ scale(x) + g)
  rows <- c(3, 50, 200)
  for (ty in c("response", "mean", "pattern", "link"))
    expect_equal(predict(f, d[rows, ], type = ty), predict(f, type = ty)[rows, ],
                 ignore_attr = TRUE, label = ty)
  f0 <- zadr(Y ~ poly(x, 2), data = d)
  expect_equal(predict(f0, d[rows, ], type = "mean"), f0$fitted.values[rows, ],
               ignore_attr = TRUE)
})

test_that("data-dependent terms keep their fitted bases in a two-part formula", {
  # the mean and precision parts of Y ~ x | z each need the frame's bases;
  # without them scale(x) on three new rows is a different covariate
  f <- zadr(Y ~ poly(x, 2) | scale(x), data = d)
  rows <- c(3, 50, 200)
  for (ty in c("response", "mean", "link"))
    expect_equal(predict(f, d[rows, ], type = ty), predict(f, type = ty)[rows, ],
                 ignore_attr = TRUE, label = ty)
  expect_equal(predict(f, d[rows, ], type = "precision"), f$phi[rows], ignore_attr = TRUE)
  fz <- zadr(Y ~ poly(x, 2) | scale(x), data = d, zero = ~ scale(x) + g)
  expect_equal(predict(fz, d[rows, ], type = "precision"), fz$phi[rows], ignore_attr = TRUE)
})
