# Bias-corrected ("BC") and bias-reduced ("BR") estimates of the mean and
# precision parts. With two components and no zeros the model is a beta
# regression (logit link; the precision phi itself, or log-linear), so the
# peer's estimates of the same type and their standard errors must agree;
# with more components and zeros, the Cox-Snell bias is recomputed from
# numerical derivatives of the expected information and of the score.

test_that("BC and BR estimates and standard errors equal beta regression's", {
  skip_if_not_installed("betareg")
  data("GasolineYield", package = "betareg")
  data("ReadingSkills", package = "betareg")
  data("FoodExpenditure", package = "betareg")
  gas <- GasolineYield
  gas$Y <- cbind(1 - gas$yield, gas$yield)
  rs <- ReadingSkills
  rs$Y <- cbind(1 - rs$accuracy, rs$accuracy)
  fe <- FoodExpenditure
  fe$share <- fe$food / fe$income
  fe$Y <- cbind(1 - fe$share, fe$share)
  cases <- list(
    list(d = gas, b = yield ~ batch + temp, z = Y ~ batch + temp),
    list(d = gas, b = yield ~ batch + temp | temp, z = Y ~ batch + temp | temp),
    list(d = rs, b = accuracy ~ dyslexia * iq, z = Y ~ dyslexia * iq),
    list(d = rs, b = accuracy ~ dyslexia * iq | dyslexia + iq,
         z = Y ~ dyslexia * iq | dyslexia + iq),
    list(d = fe, b = share ~ income + persons, z = Y ~ income + persons))
  se <- function(f) sqrt(diag(vcov(f)))
  for (cs in cases) for (type in c("BC", "BR")) {
    info <- paste(deparse(cs$b), type)
    b <- betareg::betareg(cs$b, data = cs$d, type = type,
                          control = betareg::betareg.control(fstol = 1e-12))
    f <- zadr(cs$z, data = cs$d, type = type)
    expect_equal(unname(coef(f)), unname(coef(b)), tolerance = 1e-6, info = info)
    expect_equal(unname(se(f)), unname(se(b)), tolerance = 1e-6, info = info)
    expect_equal(f$bias$type, type)
    # the log-likelihood at the adjusted estimates, which are not its maximum
    expect_equal(f$loglik - f$zero$loglik, as.numeric(logLik(b)), tolerance = 1e-8, info = info)
    expect_lt(f$loglik, zadr(cs$z, data = cs$d)$loglik)
    # the second component as reference: the logit of the first, the signs
    # of the mean coefficients flip and the precision part is unchanged
    f2 <- zadr(cs$z, data = cs$d, type = type, base = 2)
    k <- length(f2$coefficients)
    expect_equal(unname(coef(f2)), unname(c(-coef(b)[seq_len(k)], coef(b)[-seq_len(k)])),
                 tolerance = 1e-6, info = info)
  }
})

# The Cox-Snell bias b = K^{-1} sum_tu K^{tu} (kappa_{rt}^{(u)} - kappa_{rtu} / 2)
# computed numerically: kappa_rt = -K_rt (K the expected information, from the
# package's pass) differentiated by central differences, and kappa_{rtu} the
# third derivative of the log-likelihood at data replaced by their
# expectations (log y_k by psi(alpha_k) - psi(phi): the third derivative is
# linear in log y), by second differences of the score.
numeric_bias <- function(fit, h = 1e-4) {
  blk <- Pelvarin:::fit_block(fit)
  link <- Pelvarin:::fit_link(fit)
  th <- unname(Pelvarin:::fit_theta(fit))
  pass <- Pelvarin:::block_pass(th, blk, link, c("rows", "info"), keep = TRUE)
  K <- pass$info
  npar <- length(th)
  # the data at their expectations under theta
  alpha <- pass$phi * pass$m
  ey <- blk
  phi <- matrix(pass$phi, nrow(alpha), ncol(alpha))
  ey$ly[] <- 0
  ey$ly[blk$pos] <- digamma(alpha[blk$pos]) - digamma(phi[blk$pos])
  ey$sly <- rowSums(ey$ly)
  score <- function(t) Pelvarin:::block_pass(t, ey, link, "score")$score
  info <- function(t) Pelvarin:::block_pass(t, blk, link, "info")$info
  e <- function(j) replace(numeric(npar), j, h)
  dK <- lapply(seq_len(npar), function(u) -(info(th + e(u)) - info(th - e(u))) / (2 * h))
  k3 <- array(0, c(npar, npar, npar))
  for (t in seq_len(npar)) for (u in seq_len(npar)) {
    k3[, t, u] <- (score(th + e(t) + e(u)) - score(th + e(t) - e(u)) -
                     score(th - e(t) + e(u)) + score(th - e(t) - e(u))) / (4 * h^2)
  }
  Ki <- solve(K)
  a <- numeric(npar)
  for (r in seq_len(npar)) for (t in seq_len(npar)) for (u in seq_len(npar))
    a[r] <- a[r] + Ki[t, u] * (dK[[u]][r, t] - k3[r, t, u] / 2)
  drop(Ki %*% a)
}

test_that("the bias of four-component fits with zeros matches a numerical Cox-Snell bias", {
  d <- glacial
  d$Y <- as.matrix(glacial[c("redsandstone", "graysandstone", "crystalline", "misc")])
  fits <- list(precision_model = zadr(Y ~ log(Count) | log(Count), data = d, type = "BC"),
               common = zadr(Y ~ log(Count), data = d, type = "BC"))
  for (nm in names(fits)) {
    f <- fits[[nm]]
    ml <- f
    th <- f$bias$ml
    k <- length(f$coefficients)
    ml$coefficients[] <- th[seq_len(k)]
    if (is.null(f$precision)) ml$phi <- th[[k + 1L]] else {
      ml$precision$coefficients[] <- th[-seq_len(k)]
    }
    expect_equal(unname(f$bias$bias), numeric_bias(ml), tolerance = 1e-5, info = nm)
    expect_equal(coef(f), f$bias$ml - f$bias$bias, info = nm)
  }
  # the precision is what the correction moves most: downwards
  b <- fits$precision_model$bias$bias
  expect_gt(b[["(phi)_(Intercept)"]] / sqrt(vcov(fits$precision_model)[7, 7]), 0.1)
})

test_that("BC and BR with case weights are the fits of replicated rows; zadr.fit() agrees", {
  d <- sim_precision(80, seed = 11)
  d$w <- rep(c(1, 2, 3), length.out = nrow(d))
  r <- d[rep(seq_len(nrow(d)), d$w), ]
  for (type in c("BC", "BR")) {
    fw <- zadr(Y ~ x | z + g, data = d, weights = w, type = type)
    fr <- zadr(Y ~ x | z + g, data = r, type = type)
    expect_equal(coef(fw), coef(fr), tolerance = 1e-7, info = type)
    expect_equal(vcov(fw), vcov(fr), tolerance = 1e-7, info = type)
    ff <- zadr.fit(d$Y, cbind("(Intercept)" = 1, x = d$x),
                   z = cbind("(Intercept)" = 1, z = d$z, gb = d$g == "b"),
                   weights = d$w, type = type)
    expect_equal(unname(coef(ff)), unname(coef(fw)), tolerance = 1e-10, info = type)
  }
  expect_error(zadr(Y ~ x, data = d, type = "XY"), "'type' must be one of")
})

test_that("in small samples the bias correction removes most of the bias of the precision", {
  skip_long_r()
  # n = 25 rows, three components with zeros, a common precision of 20: the
  # ML precision is biased upwards (the precision models of the glacial
  # design: tools/inference-simulation.R)
  set.seed(31)
  n <- 25
  x <- cbind("(Intercept)" = 1, x = rnorm(n))
  be <- cbind(c(0.3, 0.5), c(-0.2, 0.4))
  mu <- exp(cbind(0, x %*% be))
  mu <- mu / rowSums(mu)
  pats <- rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1))
  est <- replicate(400, {
    y <- rzad(n, mu, 20, pats, c(0.8, 0.1, 0.1))
    log(c(zadr.fit(y, x)$phi, zadr.fit(y, x, type = "BC")$phi))
  })
  bias <- rowMeans(est) - log(20)
  mcse <- apply(est, 1, sd) / sqrt(ncol(est))
  # the ML bias is clear; at least two thirds of it go
  expect_gt(bias[1], 4 * mcse[1])
  expect_lt(abs(bias[2]), abs(bias[1]) / 3)
})

test_that("bias reduction that steps outside the parameter space refuses without R's warnings", {
  # (parts near the floor of the doubles and covariates of scale 1e6: the
  # adjusted score's iteration reaches a precision that is not positive)
  x <- c(-27388.5, 971050, -202438, -943315, -1084830, -855935, -516865, -1890720,
         -55179.4, 552196, 179414, -1266600)
  f <- factor(c("c", "a", "c", "b", "b", "b", "a", "a", "a", "b", "b", "c"))
  Y <- matrix(c(1.34061e-300, 0.136095, 0.251838, 1.33879e-300, 0.380406, 0.193726, 0.278632,
                0.168954, 0.0994244, 1.16161e-300, 0.193595, 0.223704, 0.302687, 0.248459,
                0.340697, 0.438712, 0.253621, 0.376974, 0.190948, 0.292572, 0.321013, 0.12007,
                0.323953, 0.249576, 0.371172, 0.407873, 0.126824, 0.10462, 0.132852, 0.173102,
                0.29842, 0.0999007, 0.243886, 0.778363, 0.285281, 0.157932, 0.32614, 0.207573,
                0.280641, 0.456668, 0.233121, 0.256198, 0.232, 0.438574, 0.335677, 0.101567,
                0.19717, 0.368788), 12L, 4L)
  d <- data.frame(x = x, f = f)
  d$Y <- Y / rowSums(Y)
  warns <- character()
  expect_error(withCallingHandlers(
    zadr(Y ~ x + f, data = d, zero_type = "component", zero = NULL, type = "BR"),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), "bias-reduced estimates are not available", class = "zad_input_error")
  expect_false(any(grepl("NaN", warns)))
})
