# The Jacobian of the predictions from the derivatives with respect to the
# linear predictors (prediction_factors()), which the marginaleffects and
# emmeans glue use for the delta method, against perturbing each parameter
# and predicting again.

rel_err <- function(a, b) max(abs(unname(a) - unname(b))) / max(abs(unname(b)))

# four components, zeros in two of them (one driven by x), a factor and a
# covariate
jacobian_data <- function() {
  set.seed(5)
  n <- 80
  d <- data.frame(x = rnorm(n), f = factor(sample(c("a", "b", "c"), n, TRUE)))
  eta <- cbind(0.2 + 0.5 * d$x, -0.3 + 0.4 * (d$f == "b"), 0.1 - 0.3 * d$x)
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  Y <- rzad(n, mu, phi = 25)
  Y[stats::runif(n) < stats::plogis(-1 + d$x), 3] <- 0
  Y[stats::runif(n) < 0.3, 4] <- 0
  d$Y <- Y / rowSums(Y)
  d
}

# the Jacobian by central differences of predict() at the perturbed fits
generic_jacobian <- function(fit, nd, type) {
  th <- Pelvarin:::all_coef(fit)
  Pelvarin:::central_jacobian(
    function(t) as.vector(predict(Pelvarin:::set_coef.zadr(fit, t), nd, type = type)),
    th, 1e-6 * pmax(1, abs(th)))
}

test_that("the Jacobian of every type equals perturbing each parameter", {
  d <- jacobian_data()
  fits <- list(component = zadr(Y ~ x + f, data = d, zero = ~ x, zero_type = "component"),
               pattern = zadr(Y ~ x + f, data = d, zero = ~ x),
               precision = zadr(Y ~ x + f | x, data = d, zero = ~ x, zero_type = "component"))
  nd <- d[c(1, 5, 9, 20), c("x", "f")]
  cases <- expand.grid(fit = names(fits),
                       type = c("response", "mean", "link", "precision", "pattern", "zero"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    fit <- fits[[cases$fit[k]]]
    type <- cases$type[k]
    fac <- Pelvarin:::prediction_factors(fit, nd, type)
    label <- paste(cases$fit[k], type)
    expect_false(is.null(fac), label = label)
    expect_identical(fac$pred, predict(fit, nd, type = type), label = label)
    J <- Pelvarin:::jacobian_matrix(fac)
    expect_lt(rel_err(J, generic_jacobian(fit, nd, type)), 1e-8, label = label)
    # one column at a time, as the marginaleffects glue takes them
    i <- c(1L, ncol(J) %/% 2L, ncol(J))
    expect_equal(vapply(i, function(j) Pelvarin:::jacobian_column(fac, j), numeric(nrow(J))),
                 J[, i], tolerance = 1e-14, label = label)
  }
})

test_that("the derivatives of the component-model integrals are those of the integrals", {
  set.seed(3)
  n <- 4
  D <- 6
  mu <- matrix(stats::rexp(n * D), n, D)
  mu <- mu / rowSums(mu)
  pi <- matrix(stats::runif(n * D, 0.1, 0.9), n, D)
  f <- function(m, p) Pelvarin:::component_moments(m, p)$mean
  # every component with zeros, and one never zero (then P = 0)
  for (never in c(FALSE, TRUE)) {
    if (never) pi[, 2] <- 0
    dv <- Pelvarin:::component_moment_derivs(mu, pi)
    h <- 1e-6
    for (k in seq_len(D)) {
      e <- matrix(0, n, D)
      e[, k] <- h
      num_mu <- (f(mu + e, pi) - f(mu - e, pi)) / (2 * h)
      expect_lt(max(abs(dv$mu[, , k] - num_mu)), 1e-8)
      if (all(pi[, k] > 0)) {
        num_pi <- (f(mu, pi + e) - f(mu, pi - e)) / (2 * h)
        expect_lt(max(abs(dv$pi[, , k] - num_pi)), 1e-8)
      }
    }
  }
})

test_that("marginaleffects' standard errors are the delta method's", {
  skip_if_not_installed("marginaleffects")
  me <- asNamespace("marginaleffects")
  d <- jacobian_data()
  fit <- zadr(Y ~ x + f, data = d, zero = ~ x, zero_type = "component")
  V <- Pelvarin:::all_vcov(fit)
  th <- Pelvarin:::all_coef(fit)
  nd <- d[c(1, 5, 9), c("x", "f")]
  grid <- d[c("x", "f")]
  eps <- 1e-4 * diff(range(d$x))
  # each estimate as a function of the parameters, in plain R: predictions,
  # the average slope in x (marginaleffects' central difference of step eps)
  # and the average contrast of level b against a
  at <- function(t, data) predict(Pelvarin:::set_coef.zadr(fit, t), data)
  est <- list(
    predictions = function(t) as.vector(at(t, nd)),
    slopes = function(t) {
      hi <- lo <- grid
      hi$x <- grid$x + eps / 2
      lo$x <- grid$x - eps / 2
      colMeans(at(t, hi) - at(t, lo)) / eps
    },
    comparisons = function(t) {
      b <- a <- grid
      a$f <- factor("a", levels(d$f))
      b$f <- factor("b", levels(d$f))
      colMeans(at(t, b) - at(t, a))
    })
  se <- function(g) {
    J <- Pelvarin:::central_jacobian(g, th, 1e-5 * pmax(1, abs(th)))
    sqrt(rowSums((J %*% V) * J))
  }
  # marginaleffects' forward differences of the linear predictions have no
  # truncation error, so a larger step than its default (1.5e-8 |theta_i|)
  # leaves only the rounding of the differences, far smaller; with the
  # default step the slope's differences of differences keep about 1e-5 of
  # it (the generic road's, with its truncation error, 1e-3 here)
  step <- list("fdforward", eps = 1e-5)
  got <- list(predictions = me$predictions(fit, newdata = nd, numderiv = step),
              slopes = me$avg_slopes(fit, variables = "x", eps = eps, numderiv = step),
              comparisons = me$avg_comparisons(fit, variables = list(f = c("a", "b")),
                                               numderiv = step))
  for (k in names(est)) {
    g <- got[[k]]
    if (k == "predictions") g <- g[order(g$group, g$rowid), ]
    expect_lt(rel_err(g$estimate, est[[k]](th)), 1e-10, label = k)
    expect_lt(rel_err(g$std.error, se(est[[k]])), 1e-7, label = k)
  }
  default <- me$avg_slopes(fit, variables = "x", eps = eps)
  expect_lt(rel_err(default$std.error, se(est$slopes)), 1e-4)
  # the estimates are the generic road's, and so are the standard errors up
  # to the rounding of its forward differences
  withr::local_options(Pelvarin.prediction_jacobian = FALSE)
  slow <- me$predictions(fit, newdata = nd)
  expect_identical(got$predictions$estimate, slow$estimate)
  expect_lt(rel_err(got$predictions$std.error, slow$std.error), 1e-5)
})

test_that("a large or multiple change of the parameters is predicted in full", {
  skip_if_not_installed("marginaleffects")
  d <- jacobian_data()
  fit <- zadr(Y ~ x + f, data = d, zero = ~ x, zero_type = "component")
  anchored <- Pelvarin:::sanitize_model_specific.zadr(fit)
  nd <- d[1:4, c("x", "f")]
  th <- Pelvarin:::all_coef(fit)
  steps <- list(one_large = replace(numeric(length(th)), 2L, 0.5),
                two_small = replace(numeric(length(th)), c(2L, 9L), 1e-7),
                one_small = replace(numeric(length(th)), 9L, 1e-7))
  for (k in names(steps)) {
    moved <- Pelvarin:::set_coef.zadr(anchored, th + steps[[k]])
    full <- predict(Pelvarin:::set_coef.zadr(fit, th + steps[[k]]), nd)
    got <- Pelvarin:::get_predict.zadr(moved, nd)$estimate
    if (k == "one_small") {
      # the linear prediction: equal to the full one up to the step squared
      expect_false(identical(got, as.vector(full)))
      expect_lt(max(abs(got - as.vector(full))), 1e-10)
    } else {
      expect_identical(got, as.vector(full), label = k)
    }
  }
})

test_that("emmeans' standard errors equal those of perturbing each parameter", {
  skip_if_not_installed("emmeans")
  d <- jacobian_data()
  fits <- list(component = zadr(Y ~ x + f, data = d, zero = ~ x, zero_type = "component"),
               pattern = zadr(Y ~ x + f, data = d, zero = ~ x))
  for (k in names(fits)) for (mode in c("response", "zero", "mean")) {
    fast <- summary(emmeans::emmeans(fits[[k]], ~ f | component, mode = mode))
    slow <- withr::with_options(list(Pelvarin.prediction_jacobian = FALSE),
                                summary(emmeans::emmeans(fits[[k]], ~ f | component,
                                                         mode = mode)))
    expect_identical(fast$emmean, slow$emmean)
    expect_lt(rel_err(fast$SE, slow$SE), 1e-7, label = paste(k, mode))
  }
})
