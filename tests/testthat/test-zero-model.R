# The zero-pattern model: agreement with zad_mle(), with a multinomial logit
# fitted by nnet, the log-likelihood in plain R, and the checks.

# Compositions whose zero patterns depend on a covariate x and a factor g:
# clay is more often absent at large x, silt more often in group "b".
zero_data <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x = runif(n, 0, 2), g = factor(sample(c("a", "b", "c"), n, TRUE)))
  eta <- cbind(0.2 + 0.6 * d$x, -0.8 + 0.9 * d$x)
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  colnames(mu) <- c("sand", "silt", "clay")
  y <- rzad(n, mu, phi = 25)
  noclay <- runif(n) < plogis(-2 + 1.5 * d$x)
  nosilt <- runif(n) < plogis(-2.5 + 1.2 * (d$g == "b"))
  y[noclay, "clay"] <- 0
  y[nosilt, "silt"] <- 0
  d$Y <- y / rowSums(y)
  d
}
d <- zero_data(500, 61)

# The pattern of each row as a factor, built independently of the package:
# 0/1 strings of the positive components, the most frequent as first level.
pattern_factor <- function(y) {
  key <- apply(y > 0, 1, function(r) paste(as.integer(r), collapse = ""))
  tab <- table(key)
  relevel(factor(key), ref = names(tab)[which.max(tab)])
}
keys_of <- function(patterns) apply(patterns, 1, paste, collapse = "")

test_that("zad_mle(Y) and the default zadr(Y ~ 1) report the same likelihood, df and AIC", {
  mle <- zad_mle(d$Y)
  reg <- zadr(Y ~ 1, data = d)
  raw <- zadr.fit(d$Y, matrix(1, nrow(d), 1, dimnames = list(NULL, "(Intercept)")))
  for (f in list(reg, raw)) {
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(mle)), tolerance = 1e-9)
    expect_identical(attr(logLik(f), "df"), attr(logLik(mle), "df"))
    expect_equal(AIC(f), AIC(mle), tolerance = 1e-9)
    expect_equal(BIC(f), BIC(mle), tolerance = 1e-9)
    # the same pattern model: frequencies as log-ratios against the most frequent
    expect_equal(coef(f, model = "zero"), coef(mle, model = "zero"), tolerance = 1e-12)
    expect_equal(vcov(f, model = "zero"), vcov(mle, model = "zero"), tolerance = 1e-10)
  }
  # the pattern term written out: sum of f log(f / n)
  f <- table(pattern_factor(d$Y))
  expect_equal(reg$zero$loglik, sum(f * log(f / nrow(d))), tolerance = 1e-12)
  expect_equal(unname(mle$zero$freq), as.integer(sort(f, decreasing = TRUE)))
  # the log-ratios' covariance written out: (diag(1 / f_a) + 1 / f_ref)
  fs <- sort(as.numeric(f), decreasing = TRUE)
  expect_equal(unname(vcov(mle, model = "zero")), diag(1 / fs[-1]) + 1 / fs[1])
})

test_that("the pattern model equals a multinomial logit fitted by nnet::multinom", {
  skip_if_not_installed("nnet")
  fit <- zadr(Y ~ x, data = d, zero = ~ x + g)
  pf <- pattern_factor(d$Y)
  mm <- nnet::multinom(pf ~ x + g, data = d, reltol = 1e-14, abstol = 1e-300,
                       maxit = 10000, trace = FALSE)
  # the same reference and the same patterns
  expect_identical(unname(keys_of(fit$zero$patterns)[1]), levels(pf)[1])
  keys <- unname(keys_of(fit$zero$patterns)[-1])
  expect_setequal(keys, rownames(coef(mm)))
  expect_equal(fit$zero$loglik, as.numeric(logLik(mm)), tolerance = 1e-9)
  expect_equal(unname(fit$zero$coefficients), unname(coef(mm)[keys, ]), tolerance = 1e-5)
  expect_identical(colnames(fit$zero$coefficients), c("(Intercept)", "x", "gb", "gc"))
  # standard errors from the inverse Hessian of multinom
  vm <- vcov(mm)
  nm_mm <- paste0(rep(keys, each = 4), ":", rep(colnames(coef(mm)), length(keys)))
  expect_equal(sqrt(diag(vcov(fit, model = "zero"))),
               sqrt(diag(vm))[nm_mm], tolerance = 1e-4, ignore_attr = TRUE)
  # the log-likelihood recomputed from the fitted probabilities in plain R
  pr <- fit$zero$fitted
  expect_equal(fit$zero$loglik, sum(log(pr[cbind(seq_len(nrow(d)), fit$zero$pattern)])))
  expect_equal(unname(rowSums(pr)), rep(1, nrow(d)))
  expect_equal(unname(pr), unname(fitted(mm)[, c(levels(pf)[1], keys)]), tolerance = 1e-6)
  # total = Dirichlet part (the fit conditioning on the patterns) + pattern part
  cond <- zadr(Y ~ x, data = d, zero = NULL)
  expect_equal(fit$loglik, cond$loglik + as.numeric(logLik(mm)), tolerance = 1e-9)
  expect_identical(attr(logLik(fit), "df"), attr(logLik(cond), "df") + length(coef(mm)))
  expect_equal(coef(fit), coef(cond))
})

test_that("case weights weight the pattern model as multinom's weights do", {
  skip_if_not_installed("nnet")
  set.seed(62)
  wts <- sample(0:3, nrow(d), TRUE)
  pf <- pattern_factor(d$Y)
  W <- model.matrix(~ x, d)
  zp <- Pelvarin:::zero_patterns(d$Y)
  zm <- Pelvarin:::zero_model_fit(zp$pattern, W, wts, zp$patterns, zp$freq)
  mm <- nnet::multinom(pf ~ x, data = d, weights = wts, reltol = 1e-14, abstol = 1e-300,
                       maxit = 10000, trace = FALSE)
  keys <- unname(keys_of(zp$patterns)[-1])
  expect_equal(zm$loglik, as.numeric(logLik(mm)), tolerance = 1e-9)
  expect_equal(unname(zm$coefficients), unname(coef(mm)[keys, ]), tolerance = 1e-5)
  # whole-number weights are the same as repeating the rows
  rep_rows <- rep(seq_len(nrow(d)), wts)
  zr <- Pelvarin:::zero_model_fit(zp$pattern[rep_rows], W[rep_rows, ], NULL, zp$patterns)
  expect_equal(zr$coefficients, zm$coefficients, tolerance = 1e-8)
  expect_equal(zr$loglik, zm$loglik, tolerance = 1e-10)
  expect_equal(zr$vcov, zm$vcov, tolerance = 1e-8)
  # intercept only: the weighted frequencies
  z1 <- Pelvarin:::zero_model_fit(zp$pattern, W[, 1, drop = FALSE], wts, zp$patterns)
  wf <- as.vector(tapply(wts, zp$pattern, sum))
  expect_equal(unname(z1$coefficients[, 1]), unname(log(wf[-1] / wf[1])))
  # a pattern seen only in rows of weight zero cannot be estimated
  w0 <- wts
  w0[zp$pattern == nrow(zp$patterns)] <- 0
  expect_error(Pelvarin:::zero_model_fit(zp$pattern, W, w0, zp$patterns),
               "occurs only in rows of weight zero")
})

test_that("zero = NULL conditions on the patterns; zero formulas take factors, subsets and NAs", {
  cond <- zadr(Y ~ x, data = d, zero = NULL)
  expect_null(cond$zero)
  expect_identical(attr(logLik(cond), "df"), 5L)
  expect_length(coef(cond, model = "zero"), 0L)
  expect_output(print(cond), "taken as given \\(zero = NULL\\)")
  expect_output(print(summary(cond)), "conditions on the observed zero patterns")
  # anova refuses to mix fits that condition on the patterns with fits that model them
  expect_error(anova(cond, zadr(Y ~ x, data = d)), "fit 1 conditions on the zero patterns")
  expect_error(anova(zad_mle(d$Y), cond), "fit 2 conditions")

  # the zero formula's variables are missing in two rows: both parts drop them
  dm <- d
  dm$g[c(5, 9)] <- NA
  om <- zadr(Y ~ x, data = dm, zero = ~ g)
  ref <- zadr(Y ~ x, data = d[-c(5, 9), ], zero = ~ g)
  expect_identical(nobs(om), nrow(d) - 2L)
  expect_equal(om$coefficients, ref$coefficients)
  expect_equal(om$zero$coefficients, ref$zero$coefficients)
  ex <- zadr(Y ~ x, data = dm, zero = ~ g, na.action = na.exclude)
  expect_true(all(is.na(predict(ex, type = "pattern")[c(5, 9), ])))
  # subset and transformations inside the zero formula
  sub <- zadr(Y ~ x, data = d, subset = g != "c", zero = ~ log(x) + g)
  ref <- zadr(Y ~ x, data = droplevels(d[d$g != "c", ]), zero = ~ log(x) + g)
  expect_identical(colnames(sub$zero$coefficients), c("(Intercept)", "log(x)", "gb"))
  expect_equal(sub$zero$coefficients, ref$zero$coefficients)
  # the same model from the formula and from the model matrix
  raw <- zadr.fit(d$Y, model.matrix(~ x, d), zero = model.matrix(~ x + g, d))
  fz <- zadr(Y ~ x, data = d, zero = ~ x + g)
  expect_equal(raw$zero$coefficients, fz$zero$coefficients)
  expect_equal(raw$loglik, fz$loglik)
  expect_null(zadr.fit(d$Y, model.matrix(~ x, d), zero = NULL)$zero)
  # update() keeps zero = NULL (dropping the argument would mean zero = ~ 1)
  up <- update(fz, zero = NULL)
  expect_null(up$zero)
  expect_equal(up$loglik, zadr(Y ~ x, data = d, zero = NULL)$loglik)
  expect_equal(update(up, zero = ~ x + g)$loglik, fz$loglik)
  expect_equal(update(fz, . ~ 1)$zero$coefficients, fz$zero$coefficients)
})

test_that("bad zero models are refused before fitting, naming the argument", {
  cases <- list(
    list(quote(zadr(Y ~ x, data = d, zero = Y ~ x)), "'zero' must be a one-sided formula"),
    list(quote(zadr(Y ~ x, data = d, zero = 3)), "'zero' must be a one-sided formula"),
    list(quote(zadr(Y ~ x, data = d, zero = ~ x + I(2 * x))), "'zero' is rank deficient"),
    list(quote(zadr(Y ~ x, data = d, zero = ~ nothere)), "nothere"),
    list(quote(zadr.fit(d$Y, model.matrix(~ x, d), zero = matrix(1, 3, 1))),
         "'zero' has 3 rows but the response has 500")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]])
  # a character formula works as a formula
  expect_equal(zadr(Y ~ x, data = d, zero = "~ x")$zero$coefficients,
               zadr(Y ~ x, data = d, zero = ~ x)$zero$coefficients)
})

test_that("nearly one pattern per row: a warning for ~ 1, an error with covariates", {
  set.seed(63)
  n <- 30
  y <- matrix(runif(n * 8), n, 8)
  y[matrix(runif(n * 8) < 0.4, n)] <- 0
  y[, 1] <- runif(n) + 0.1
  y <- y / rowSums(y)
  dd <- data.frame(x = rnorm(n))
  dd$Y <- y
  expect_gt(length(unique(apply(y > 0, 1, paste, collapse = ""))), n / 2)
  expect_warning(zadr(Y ~ 1, data = dd), "Consider zero = NULL")
  expect_error(zadr(Y ~ 1, data = dd, zero = ~ x), "use zero = NULL")
  expect_no_warning(f <- zadr(Y ~ 1, data = dd, zero = NULL))
  expect_null(f$zero)
})

test_that("a pattern separated by a covariate is reported", {
  dd <- d
  # clay is absent exactly when x > 1.5
  y <- dd$Y
  y[, "clay"] <- ifelse(dd$x > 1.5, 0, pmax(y[, "clay"], 0.01))
  y[y[, "silt"] == 0, "silt"] <- 0.01
  dd$Y <- y / rowSums(y)
  expect_warning(zadr(Y ~ 1, data = dd, zero = ~ x), "numerically 0 or 1")
})

test_that("summary shows the pattern model with standard errors and the counts", {
  fit <- zadr(Y ~ x, data = d, zero = ~ x)
  s <- summary(fit)
  est <- coef(fit, model = "zero")
  se <- sqrt(diag(vcov(fit, model = "zero")))
  expect_equal(s$zero$coefficients[, "Estimate"], est)
  expect_equal(s$zero$coefficients[, "Std. Error"], se)
  expect_equal(s$zero$coefficients[, "Pr(>|z|)"], 2 * pnorm(-abs(est / se)))
  expect_identical(s$zero$nzero, sum(rowSums(d$Y == 0) > 0))
  expect_identical(s$zero$npatterns, nrow(unique(d$Y > 0)))
  expect_identical(unname(s$zero$patterns[, "rows"]), fit$zero$freq)
  out <- capture.output(print(s))
  expect_true(any(grepl(sprintf("^Zero patterns: %d of %d rows have zeros; 4 patterns",
                                s$zero$nzero, nrow(d)), out)))
  expect_true(any(grepl("Zero-pattern model ~x: multinomial logit against 'zero\\(none\\)'", out)))
  expect_true(any(grepl("log\\(P\\(zero\\(clay\\)\\)/P\\(zero\\(none\\)\\)\\)", out)))
  expect_true(any(grepl("zero-pattern model included", out)))
  expect_output(print(summary(zad_mle(d$Y))), "Zero-pattern model ~1")
  # the coefficient names carry their pattern; vcov and confint follow them
  expect_identical(names(est)[1:2], c("zero(clay):(Intercept)", "zero(clay):x"))
  expect_identical(rownames(confint(fit, model = "zero")), names(est))
  expect_equal(confint(fit, model = "zero", level = 0.9)[, 1], est - qnorm(0.95) * se)
  # the Dirichlet blocks
  expect_identical(names(coef(fit, model = "mean")), names(coef(fit))[1:4])
  expect_identical(coef(fit, model = "precision"), c("(phi)" = fit$phi))
  expect_equal(vcov(fit, model = "mean"), vcov(fit)[1:4, 1:4])
  mle <- zad_mle(d$Y)
  expect_identical(coef(mle, model = "mean"), mle$coefficients)
  expect_equal(vcov(mle, model = "precision"), vcov(mle)[3, 3, drop = FALSE])
})

test_that("anova compares zad_mle and zadr fits, mean and zero models", {
  mle <- zad_mle(d$Y)
  f1 <- zadr(Y ~ x, data = d)
  f2 <- zadr(Y ~ x, data = d, zero = ~ x)
  a <- anova(mle, f1, f2)
  expect_identical(a$`#Df`, c(6, 8, 11))
  expect_equal(a$LogLik, c(mle$loglik, f1$loglik, f2$loglik))
  expect_equal(a$Chisq[3], 2 * (f2$zero$loglik - f1$zero$loglik))
  expect_match(attr(a, "heading")[2], "Model 3: Y ~ x, zero = ~x")
  expect_equal(anova(mle, f1)$Chisq[2], 2 * (f1$loglik - mle$loglik))
})

test_that("a single zero pattern leaves a pattern model without parameters", {
  set.seed(64)
  y <- rzad(50, c(a = 0.5, b = 0.3, c = 0.2), 20)
  dd <- data.frame(x = rnorm(50))
  dd$Y <- y
  fit <- zadr(Y ~ x, data = dd, zero = ~ x)
  expect_identical(fit$zero$df, 0L)
  expect_identical(fit$zero$loglik, 0)
  expect_equal(fit$loglik, zadr(Y ~ x, data = dd, zero = NULL)$loglik)
  expect_length(coef(fit, model = "zero"), 0L)
  expect_output(print(summary(fit)), "the pattern model has no parameters")
  expect_equal(unname(predict(fit, type = "pattern")), matrix(1, 50, 1))
  expect_equal(logLik(zad_mle(y)), logLik(zadr(Y ~ 1, data = dd)), tolerance = 1e-9)
})

test_that("many patterns without covariates are held compactly", {
  # 1200 patterns of 12 components: one row of probabilities, the covariance
  # computed on request
  set.seed(65)
  S <- unique(matrix(rbinom(12 * 3000, 1, 0.6), ncol = 12))
  S <- S[rowSums(S) > 0, ][1:1200, ]
  colnames(S) <- paste0("c", 1:12)
  freq <- sample(1:9, 1200, TRUE)
  zm <- Pelvarin:::zero_model_counts(S, freq)
  expect_null(zm$vcov)
  expect_identical(dim(zm$fitted), c(1L, 1200L))
  fs <- sort(freq, decreasing = TRUE)
  V <- Pelvarin:::zero_vcov(zm)
  expect_equal(unname(V[1:3, 1:3]), diag(1 / fs[2:4]) + 1 / fs[1])
  expect_equal(unname(Pelvarin:::zero_se(zm)), sqrt(1 / fs[-1] + 1 / fs[1]))
  expect_identical(rownames(V), names(Pelvarin:::zero_coef(zm)))
  # labels name the zero components
  k <- which(rowSums(zm$patterns == 0) == 2)[1]
  expect_identical(rownames(zm$patterns)[k],
                   paste0("zero(", paste(colnames(S)[zm$patterns[k, ] == 0], collapse = ","), ")"))
  # ... up to 12 of them; beyond, the pattern's position
  W <- matrix(1L, 3, 20, dimnames = list(NULL, paste0("v", 1:20)))
  W[2, 2:14] <- 0L
  W[3, 2:13] <- 0L
  expect_identical(Pelvarin:::pattern_labels(W),
                   c("zero(none)", "zero(#2)", paste0("zero(", paste0("v", 2:13, collapse = ","), ")")))
  # a zadr() fit without covariates holds one row too, and gives n rows
  fit <- zadr(Y ~ x, data = d)
  expect_identical(nrow(fit$zero$fitted), 1L)
  expect_identical(dim(predict(fit, type = "pattern")), c(nrow(d), 4L))
  expect_equal(unname(predict(fit, type = "pattern")[7, ]),
               as.numeric(fit$zero$freq / nrow(d)))
})

test_that("case weights and a precision model work with the pattern model", {
  skip_if_not_installed("nnet")
  set.seed(66)
  dd <- d
  dd$w <- sample(1:3, nrow(dd), TRUE)
  reps <- rep(seq_len(nrow(dd)), dd$w)
  # integer weights are replicated rows, in the pattern model too
  wf <- zadr(Y ~ x, data = dd, weights = w, zero = ~ x + g)
  rf <- zadr(Y ~ x, data = dd[reps, ], zero = ~ x + g)
  expect_equal(wf$zero$coefficients, rf$zero$coefficients, tolerance = 1e-8)
  expect_equal(wf$zero$loglik, rf$zero$loglik, tolerance = 1e-10)
  expect_equal(vcov(wf, model = "zero"), vcov(rf, model = "zero"), tolerance = 1e-8)
  pf <- pattern_factor(dd$Y)
  mm <- nnet::multinom(pf ~ x + g, data = dd, weights = w, reltol = 1e-14,
                       abstol = 1e-300, maxit = 10000, trace = FALSE)
  expect_equal(wf$zero$loglik, as.numeric(logLik(mm)), tolerance = 1e-9)
  expect_error(anova(wf, zadr(Y ~ x, data = dd, zero = ~ x + g)), "different case weights")
  # rows of weight zero take no part, even with a pattern of their own
  dz <- dd
  one <- which(rowSums(dz$Y > 0) == 3)[1]
  dz$Y[one, ] <- c(0, 0.5, 0.5)
  dz$w[one] <- 0
  fz <- zadr(Y ~ x, data = dz, weights = w, zero = ~ x + g)
  ref <- zadr(Y ~ x, data = dz[-one, ], weights = w, zero = ~ x + g)
  expect_equal(fz$zero$coefficients, ref$zero$coefficients, tolerance = 1e-10)
  expect_equal(fz$loglik, ref$loglik, tolerance = 1e-9)
  expect_true(is.na(fz$zero$pattern[one]))
  expect_equal(unname(rowSums(predict(fz, type = "pattern"))), rep(1, nrow(dz)))
  # a precision model next to a pattern model: the parts add up
  dd$z <- runif(nrow(dd))
  both <- zadr(Y ~ x | z, data = dd, zero = ~ x)
  expect_equal(both$loglik, zadr(Y ~ x | z, data = dd, zero = NULL)$loglik +
                 zadr(Y ~ x, data = dd, zero = ~ x)$zero$loglik, tolerance = 1e-9)
  expect_identical(attr(logLik(both), "df"), 4L + 2L + 6L)
  nd <- data.frame(x = c(0.5, 1.5), z = c(0.2, 0.8))
  e <- predict(both, nd)
  expect_equal(unname(rowSums(e)), c(1, 1))
  expect_equal(unname(predict(both, nd, type = "pattern")),
               unname(predict(zadr(Y ~ x, data = dd, zero = ~ x), nd, type = "pattern")),
               tolerance = 1e-10)
  expect_identical(terms(both, model = "zero"), both$zero$terms)
  expect_identical(model.matrix(both, model = "zero"), both$zero$w)
  s <- simulate(both, nsim = 2, seed = 1)
  expect_equal(unname(rowSums(s$sim_1)), rep(1, nrow(dd)))
})

test_that("the pattern information is the multinomial information written out", {
  # sum_j v_j p_ja (delta_ab - p_jb) w_j w_j', block by block, against the
  # cross-product form the fit uses, with weights and a dozen patterns
  set.seed(67)
  n <- 300
  W <- cbind(1, rnorm(n), runif(n))
  e <- matrix(rexp(n * 12), n)
  pr <- e / rowSums(e)
  v <- runif(n, 0, 3)
  K <- 11
  ref <- matrix(0, K * 3, K * 3)
  for (a in 1:K) for (b in 1:K) {
    h <- v * pr[, a + 1] * ((a == b) - pr[, b + 1])
    ref[(a - 1) * 3 + 1:3, (b - 1) * 3 + 1:3] <- t(W) %*% (W * h)
  }
  expect_equal(Pelvarin:::zero_information(W, pr, v), ref, tolerance = 1e-13)
  # more rows than one block of the cross-product
  n <- 30000
  W <- cbind(1, rnorm(n))
  pr <- cbind(0.5, runif(n, 0, 0.5))
  pr[, 1] <- 1 - pr[, 2]
  ref <- matrix(c(sum(pr[, 2] * pr[, 1]), sum(W[, 2] * pr[, 2] * pr[, 1]),
                  sum(W[, 2] * pr[, 2] * pr[, 1]), sum(W[, 2]^2 * pr[, 2] * pr[, 1])), 2)
  expect_equal(Pelvarin:::zero_information(W, pr, rep(1, n)), ref, tolerance = 1e-12)
})

test_that("a pattern model with more parameters than its rows support is refused before fitting", {
  # 40 patterns of 2 or 3 rows each besides a reference of 60: 40 x 3 = 120
  # parameters for the 100 rows outside the reference
  set.seed(68)
  S <- unique(matrix(rbinom(200 * 8, 1, 0.6), ncol = 8))
  S <- S[rowSums(S) >= 2, ][1:41, ]
  S[1, ] <- 1
  idx <- c(rep(1, 60), rep(2:41, length.out = 100))
  y <- matrix(runif(160 * 8, 0.1, 1), 160) * S[idx, ]
  dd <- data.frame(x = rnorm(160), z = rnorm(160))
  dd$Y <- y / rowSums(y)
  expect_error(zadr(Y ~ 1, data = dd, zero = ~ x + z),
               "41 different zero patterns.*120 parameters.*100 rows outside the reference")
  expect_error(zadr(Y ~ 1, data = dd, zero = ~ x + z),
               "zero = NULL.*zero_type = \"component\"")
  # the same patterns with one covariate: 80 parameters, fitted
  expect_s3_class(suppressWarnings(zadr(Y ~ 1, data = dd, zero = ~ x)), "zadr")
})

test_that("quasi-separation in the pattern model is reported with the pattern and the level", {
  set.seed(1)
  n <- 200
  dd <- data.frame(x = rnorm(n), f = factor(sample(c("a", "b", "c"), n, TRUE)),
                   g = factor(sample(c("G1", "G2", "G3"), n, TRUE)), u = runif(n))
  Y <- rzad(n, c(A = .3, B = .3, C = .4), 20)
  Y[dd$f == "a", "A"] <- 0
  # C is absent in 30% of level G1, present in every row of G2 and G3
  Y[dd$g == "G1" & dd$u < .3, "C"] <- 0
  dd$Y <- Y / rowSums(Y)
  expect_warning(fit <- zadr(Y ~ x, data = dd, zero = ~ x + g),
                 "zero\\(C\\) has fitted probabilities below 1e-8 in the rows where g is G2 or G3")
  expect_lt(min(fit$zero$fitted[dd$g != "G1", "zero(C)"]), 1e-8)
  # from the model matrix: the rows, and the coefficients that run off
  expect_warning(zadr.fit(dd$Y, model.matrix(~ x, dd), zero = model.matrix(~ x + g, dd)),
                 "zero\\(C\\) has fitted probabilities below 1e-8 in 1.. rows.*along the coefficients.*zero\\(C\\):gG2")
  # a covariate that keeps a pattern to one end of its range
  Y <- rzad(n, c(A = .3, B = .3, C = .4), 20)
  Y[dd$u < .2, "A"] <- 0
  Y[dd$x > 1, "C"] <- 0
  dd$Y2 <- Y / rowSums(Y)
  expect_warning(zadr(Y2 ~ 1, data = dd, zero = ~ x), "in the rows where x (>=|<=) ")
  # zeros that depend on the covariates without separating: no warning
  Y <- rzad(n, c(A = .3, B = .3, C = .4), 20)
  Y[dd$u < plogis(-1.5 + dd$x + 0.5 * (dd$g == "G2")), "C"] <- 0
  Y[runif(n) < 0.35, "B"] <- 0
  dd$Y3 <- Y / rowSums(Y)
  expect_no_warning(clean <- zadr(Y3 ~ x, data = dd, zero = ~ x + g))
  expect_true(clean$zero$converged)
  expect_gt(min(clean$zero$fitted), 1e-4)
})

test_that("a pattern model too costly to fit is refused before any work, pointing elsewhere", {
  set.seed(6)
  n <- 300
  y <- matrix(rexp(n * 8), n)
  y[, 2:8][matrix(runif(n * 7) < 0.3, n)] <- 0
  d <- data.frame(x = rnorm(n))
  d$Y <- y / rowSums(y)
  P <- nrow(unique(d$Y > 0))
  work <- n * (2 * (P - 1))^2 + (2 * (P - 1))^3
  ctl <- zad_control(zero_work_limit = work / 2)
  expect_error(zadr(Y ~ x, data = d, zero = ~ x, control = ctl), class = "zad_cost_error")
  expect_error(zadr(Y ~ x, data = d, zero = ~ x, control = ctl), "zero_type = \"component\"")
  # the same limit lets the component model and an intercept-only pattern model run
  expect_s3_class(zadr(Y ~ x, data = d, zero = ~ x, zero_type = "component", control = ctl),
                  "zadr")
  expect_s3_class(suppressWarnings(zadr(Y ~ x, data = d, control = ctl)), "zadr")
})
