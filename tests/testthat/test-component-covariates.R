# Covariates that belong to a component: a covariate set per component
# (`specific`) and covariates whose value differs by component (`varying`).

# Three components a, b, c in n rows, covariates x1, x2 and a price per
# component; log-ratios of b and c against a with their own covariates and
# a common price slope. With `zeros`, a fifth of the rows lose c and a tenth
# lose a; with `na`, the price of a missing component is NA.
component_data <- function(n = 150, zeros = TRUE, na = FALSE, seed = 11) {
  set.seed(seed)
  d <- data.frame(x1 = stats::rnorm(n), x2 = stats::rnorm(n))
  w <- matrix(stats::runif(3 * n, 1, 3), n, 3, dimnames = list(NULL, c("a", "b", "c")))
  eta <- cbind(0.3 + 0.8 * d$x1 - 0.7 * (w[, "b"] - w[, "a"]),
               -0.2 + 0.5 * d$x2 - 0.7 * (w[, "c"] - w[, "a"]))
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  colnames(mu) <- c("a", "b", "c")
  pats <- if (zeros) rbind(c(1, 1, 1), c(1, 1, 0), c(0, 1, 1)) else rbind(c(1, 1, 1))
  d$Y <- rzad(n, mu, phi = 20, patterns = pats, prob = if (zeros) c(0.7, 0.2, 0.1) else 1)
  if (na) w[d$Y == 0] <- NA
  # (columns stored out of the response's order: matched by name)
  d$price <- w[, c("c", "a", "b")]
  d
}

# The log-likelihood of the positive parts written afresh: row j's log-ratio
# predictors eta_jk = x_j' beta_k + w_jk g_k - w_jb g_b over the columns of
# the reference-first components, the Dirichlet density of the positive
# part at the means renormalised over it, precision exp(lphi).
own_loglik <- function(par, y, X, sets, w, slopes, base = 1L) {
  D <- ncol(y)
  others <- setdiff(seq_len(D), base)
  at <- 0
  take <- function(k) {
    v <- par[at + seq_len(k)]
    at <<- at + k
    v
  }
  eta <- matrix(0, nrow(y), D)
  for (k in others) eta[, k] <- X[, sets[[k]], drop = FALSE] %*% take(length(sets[[k]]))
  if (!is.null(w)) {
    g <- if (slopes == "common") rep(take(1L), D) else take(D)
    w[is.na(w)] <- 0
    u <- sweep(w, 2L, g, "*")
    eta <- eta + u - u[, base]
  }
  phi <- exp(take(1L))
  ll <- 0
  for (j in seq_len(nrow(y))) {
    s <- y[j, ] > 0
    m <- exp(eta[j, s]) / sum(exp(eta[j, s]))
    a <- phi * m
    ll <- ll + lgamma(phi) - sum(lgamma(a)) + sum((a - 1) * log(y[j, s]))
  }
  ll
}

# The cases: each a zadr() call and the pieces of own_loglik() for it.
component_cases <- list(
  "sets, no zeros" = list(zeros = FALSE, na = FALSE, args = list(specific = list(b = ~ x1, c = ~ x2)),
                          sets = list(NULL, 1:2, c(1L, 3L)), slopes = NULL),
  "sets, zeros" = list(zeros = TRUE, na = FALSE, args = list(specific = list(c = ~ x2)),
                       sets = list(NULL, 1:3, c(1L, 3L)), slopes = NULL),
  "varying common, zeros, NA" = list(zeros = TRUE, na = TRUE,
                                     args = list(specific = list(b = ~ x1, c = ~ x2),
                                                 varying = ~ price),
                                     sets = list(NULL, 1:2, c(1L, 3L)), slopes = "common"),
  "varying by component, no zeros, base c" = list(zeros = FALSE, na = FALSE, base = 3L,
                                                   args = list(varying = ~ price,
                                                               varying_slopes = "component"),
                                                   sets = list(1:3, 1:3, NULL),
                                                   slopes = "component"),
  "varying by component, zeros" = list(zeros = TRUE, na = FALSE,
                                       args = list(varying = ~ price,
                                                   varying_slopes = "component"),
                                       sets = list(NULL, 1:3, 1:3), slopes = "component")
)

test_that("component sets and varying covariates maximise a likelihood written afresh", {
  for (nm in names(component_cases)) {
    cs <- component_cases[[nm]]
    base <- if (is.null(cs$base)) 1L else cs$base
    d <- component_data(zeros = cs$zeros, na = cs$na)
    fit <- do.call(zadr, c(list(Y ~ x1 + x2, data = d, zero = NULL, base = base,
                                control = zad_control(tol = 1e-12)), cs$args))
    expect_s3_class(fit, "zadr_constrained")
    X <- cbind(1, d$x1, d$x2)
    w <- if (!is.null(cs$slopes)) d$price[, c("a", "b", "c")]
    ll <- function(par) own_loglik(par, d$Y, X, cs$sets, w, cs$slopes, base)
    # the fit's parameters in own_loglik()'s order: the sets by component,
    # the slopes (coef() gives them in the same order), log(phi)
    cf <- coef(fit)
    est <- c(cf[-length(cf)], log(cf[["(phi)"]]))
    expect_equal(unname(ll(est)), fit$loglik, tolerance = 1e-10, info = nm)
    # optim from a start far from the fit, polished by a second run
    opt <- stats::optim(numeric(length(est)), ll, method = "BFGS",
                        control = list(fnscale = -1, reltol = 1e-15, maxit = 2000))
    opt <- stats::optim(opt$par, ll, method = "BFGS",
                        control = list(fnscale = -1, reltol = 1e-16, maxit = 2000,
                                       parscale = pmax(abs(opt$par), 0.1)))
    expect_lte(opt$value - fit$loglik, 1e-8)
    expect_lt(abs(fit$loglik - opt$value), 1e-8)
    expect_lt(max(abs(unname(est) - opt$par)), 1e-5)
    # coefficients outside a component's set are exact zeros
    be <- fit$coefficients
    for (k in colnames(be)) {
      inside <- cs$sets[[match(k, c("a", "b", "c"))]]
      expect_true(all(be[-inside, k] == 0), info = nm)
    }
  }
})

test_that("the zero-pattern model adds its own log-likelihood to a constrained fit", {
  d <- component_data(na = TRUE)
  fit0 <- zadr(Y ~ x1 + x2, data = d, zero = NULL, varying = ~ price)
  fit1 <- zadr(Y ~ x1 + x2, data = d, varying = ~ price)
  pat <- apply(d$Y > 0, 1L, paste, collapse = "")
  freq <- table(pat)
  expect_equal(fit1$loglik - fit0$loglik, sum(freq * log(freq / nrow(d))), tolerance = 1e-10)
  expect_equal(coef(fit1), coef(fit0))
})

test_that("sets that all equal the main formula give today's fit, bitwise", {
  d <- component_data()
  for (base in 1:2) {
    f0 <- zadr(Y ~ x1 + x2, data = d, base = base)
    others <- setdiff(c("a", "b", "c"), c("a", "b", "c")[base])
    sets <- stats::setNames(list(~ x2 + x1, ~ x1 + x2), others)
    f1 <- zadr(Y ~ x1 + x2, data = d, base = base, specific = sets)
    expect_identical(class(f1), class(f0))
    a <- unclass(f0)
    b <- unclass(f1)
    a$call <- b$call <- NULL
    # (the default zero formula lives in the frame of each call)
    for (e in c("formula", "terms")) {
      environment(a$zero[[e]]) <- globalenv()
      environment(b$zero[[e]]) <- globalenv()
    }
    expect_identical(b, a)
    # a set naming only some components, equal to the main one
    f2 <- zadr(Y ~ x1 + x2, data = d, base = base, specific = sets[1L])
    expect_identical(coef(f2), coef(f0))
  }
})

test_that("the fit of a varying covariate does not depend on the reference with slopes by component", {
  d <- component_data(na = TRUE)
  f1 <- zadr(Y ~ x1, data = d, varying = ~ price, varying_slopes = "component")
  f3 <- zadr(Y ~ x1, data = d, varying = ~ price, varying_slopes = "component", base = "c")
  expect_equal(f3$loglik, f1$loglik, tolerance = 1e-8)
  expect_equal(f3$constraint$coefficients, f1$constraint$coefficients, tolerance = 1e-5)
  expect_equal(fitted(f3), fitted(f1), tolerance = 1e-6)
})

test_that("own- and cross-effects of a varying covariate from predict() match their derivatives", {
  d <- component_data(na = FALSE)
  nd <- d[1:6, ]
  for (slopes in c("common", "component")) {
    fit <- zadr(Y ~ x1 + x2, data = d, specific = list(b = ~ x1), varying = ~ price,
                varying_slopes = slopes)
    g <- fit$constraint$coefficients
    g <- if (slopes == "common") rep(g, 3) else g[paste0(c("a", "b", "c"), ":price")]
    mu <- predict(fit, nd, type = "mean")
    for (c in 1:3) {
      h <- 1e-5
      up <- dn <- nd
      up$price[, c("a", "b", "c")[c]] <- up$price[, c("a", "b", "c")[c]] + h
      dn$price[, c("a", "b", "c")[c]] <- dn$price[, c("a", "b", "c")[c]] - h
      fd <- (predict(fit, up, type = "mean") - predict(fit, dn, type = "mean")) / (2 * h)
      # d mu_k / d w_c = g_c mu_k (1[k = c] - mu_c)
      exact <- g[c] * mu * (outer(rep(1, nrow(mu)), as.numeric(1:3 == c)) - mu[, c])
      expect_lt(max(abs(fd - exact)), 1e-6)
    }
  }
  # a component not available (NA) gets mean zero, the others renormalised
  na <- nd
  na$price[1L, "c"] <- NA
  fit <- zadr(Y ~ x1 + x2, data = d, varying = ~ price)
  full <- predict(fit, nd, type = "mean")
  part <- predict(fit, na, type = "mean")
  expect_equal(part[1L, "c"], 0)
  expect_equal(part[1L, 1:2], full[1L, 1:2] / sum(full[1L, 1:2]))
  expect_equal(part[-1L, ], full[-1L, ])
})

test_that("the methods of a constrained fit follow its parameters", {
  d <- component_data(na = TRUE)
  fit <- zadr(Y ~ x1 + x2, data = d, specific = list(b = ~ x1, c = ~ x2), varying = ~ price)
  cf <- coef(fit)
  expect_named(cf, c("b:(Intercept)", "b:x1", "c:(Intercept)", "c:x2", "price", "(phi)"))
  expect_equal(attr(logLik(fit), "df"), length(cf) + 2L)
  # the information is the curvature of the log-likelihood (independent:
  # differences of the log-likelihood at nearby parameters)
  info <- fit_pass(fit, "info")$info
  obs <- -central_hessian(function(th) fit_pass(fit, "rows", th)$loglik, unname(cf),
                          rep(1e-4, length(cf)))
  expect_equal(diag(solve(info)), diag(solve(obs)), tolerance = 0.05)
  # summary: a block per component with its own terms, the slope in its own
  s <- summary(fit)
  expect_identical(s$block, c("b", "b", "c", "c", "(varying)"))
  expect_identical(s$terms, c("(Intercept)", "x1", "(Intercept)", "x2", "price"))
  expect_output(print(s), "Varying covariates")
  # update() through the call, anova() on the nested fits
  f0 <- update(fit, varying = NULL)
  expect_equal(nrow(anova(f0, fit)), 2L)
  expect_identical(names(coef(f0)), c("b:(Intercept)", "b:x1", "c:(Intercept)", "c:x2", "(phi)"))
  # a formula change keeps the sets: the components not named take the new
  # main formula, not the union of the sets
  f2 <- update(fit, . ~ x1, specific = list(c = ~ x2))
  expect_identical(names(coef(f2)), c("b:(Intercept)", "b:x1", "c:(Intercept)", "c:x2", "price",
                                      "(phi)"))
  f3 <- update(f2, . ~ . + x2)
  expect_identical(formula(f3), Y ~ x1 + x2)
  expect_true("b:x2" %in% names(coef(f3)))
  # drop1(): each term out of every set that holds it, and each varying
  # covariate, against the smaller models fitted directly
  dr <- drop1(fit)
  expect_identical(rownames(dr), c("<none>", "x1", "x2", "price"))
  small <- list(x1 = zadr(Y ~ x1 + x2, data = d, specific = list(b = ~ 1, c = ~ x2),
                          varying = ~ price),
                x2 = zadr(Y ~ x1 + x2, data = d, specific = list(b = ~ x1, c = ~ 1),
                          varying = ~ price),
                price = f0)
  for (v in names(small))
    expect_equal(dr[v, "LRT"], 2 * (fit$loglik - small[[v]]$loglik), tolerance = 1e-6)
  expect_equal(dr$Df[-1L], c(1, 1, 1))
  # a relative update drops the term from the sets and from `varying` too
  f4 <- update(fit, . ~ . - x2 - price)
  expect_equal(coef(f4), coef(zadr(Y ~ x1, data = d, specific = list(c = ~ 1))))
  expect_identical(names(coef(f4)), c("b:(Intercept)", "b:x1", "c:(Intercept)", "(phi)"))
  expect_error(drop1(fit, test = "Wald"), class = "zad_unsupported_error")
  # tidy(): one row per parameter, the slope's component "(varying)"
  if (requireNamespace("broom", quietly = TRUE) || requireNamespace("generics", quietly = TRUE)) {
    td <- tidy(fit)
    expect_identical(td$term[1:5], c("(Intercept)", "x1", "(Intercept)", "x2", "price"))
    expect_identical(td$component[5], "(varying)")
  }
  # fitted means: zero where a component was not available
  expect_true(all(fitted(update(fit, zero = NULL))[is.na(d$price[, c("a", "b", "c")])] == 0))
  # profile intervals: the log-likelihood at each bound, with the other
  # parameters maximised by optim, is qchisq(0.95, 1) / 2 below the maximum
  ci <- confint(fit, "price", method = "profile")
  lfix <- function(v) {
    f <- function(p) fit_pass(fit, "rows", append(p, v, after = 4L))$loglik
    stats::optim(unname(cf[-5L]), f, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))$value
  }
  drop <- fit$loglik - fit$zero$loglik - vapply(ci[1, ], lfix, 1)
  expect_equal(unname(drop), rep(stats::qchisq(0.95, 1) / 2, 2), tolerance = 1e-3)
})

test_that("refits of a constrained fit keep its sets and varying covariates", {
  d <- component_data(na = TRUE)
  fit <- zadr(Y ~ x1 + x2, data = d, specific = list(b = ~ x1), varying = ~ price,
              zero = NULL)
  s <- model_structure(fit)
  again <- fit_model(s)
  expect_equal(coef(again), coef(fit))
  sims <- simulate(fit, nsim = 2, seed = 1)
  expect_true(all(sims[[1]][is.na(d$price[, c("a", "b", "c")])] == 0))
  ci <- confint(fit, "price", method = "boot", R = 10, seed = 2)
  expect_true(all(is.finite(ci)) && ci[1] < coef(fit)[["price"]] && ci[2] > coef(fit)[["price"]])
  # whole-number case weights are replicated rows; rows of weight zero take
  # no part
  wt <- rep(0:2, length.out = nrow(d))
  wfit <- zadr(Y ~ x1 + x2, data = d, specific = list(b = ~ x1), varying = ~ price,
               zero = NULL, weights = wt, control = zad_control(tol = 1e-12))
  rfit <- zadr(Y ~ x1 + x2, data = d[rep(seq_len(nrow(d)), wt), ], specific = list(b = ~ x1),
               varying = ~ price, zero = NULL, control = zad_control(tol = 1e-12))
  expect_equal(coef(wfit), coef(rfit), tolerance = 1e-7)
  expect_equal(wfit$loglik, rfit$loglik, tolerance = 1e-9)
  wci <- confint(wfit, "price", method = "boot", R = 5, seed = 3)
  expect_true(all(is.finite(wci)))
  # with a zero-pattern model that does not know the availability, no simulation
  expect_error(simulate(update(fit, zero = ~ 1)), class = "zad_unsupported_error")
})

test_that("bad component sets and varying covariates are classed errors", {
  d <- component_data()
  # x3 equals x1 wherever c is positive: c's set is not identifiable though
  # the union design has full rank
  d$x3 <- ifelse(d$Y[, "c"] > 0, d$x1, stats::rnorm(nrow(d)))
  cases <- list(
    list(args = list(specific = list(z = ~ x1)), class = "zad_input_error", msg = "'z'"),
    list(args = list(specific = list(a = ~ x1)), class = "zad_input_error",
         msg = "reference component 'a'"),
    list(args = list(specific = list(b = ~ nothere)), class = "zad_input_error",
         msg = "'nothere'"),
    list(args = list(specific = list(c = ~ x1 + x3)), class = "zad_identifiability_error",
         msg = "component 'c'"),
    list(args = list(specific = list(b = "x1")), class = "zad_input_error", msg = "one-sided"),
    list(args = list(varying = ~ nothere), class = "zad_input_error", msg = "'nothere'"),
    list(args = list(varying = ~ x1), class = "zad_input_error", msg = "matrix column"),
    list(args = list(varying = ~ flat), class = "zad_identifiability_error",
         msg = "same value for every component"),
    list(args = list(varying = ~ badna), class = "zad_input_error",
         msg = "missing where the component is positive, in rows 1 \\(a, b\\), 2 \\(c\\)"),
    list(args = list(varying = ~ price, type = "BC"), class = "zad_unsupported_error",
         msg = "bias-adjusted")
  )
  d$flat <- matrix(rep(d$x1, 3), nrow(d), 3, dimnames = list(NULL, c("a", "b", "c")))
  d$badna <- d$price
  d$badna[1L, c("a", "b")] <- NA
  d$badna[2L, "c"] <- NA
  d$Y[1:2, ] <- 1 / 3
  for (cs in cases)
    expect_error(do.call(zadr, c(list(Y ~ x1 + x2, data = d), cs$args)), cs$msg,
                 class = cs$class)
  # an identifiable-looking call whose varying covariate is confounded with
  # a component's own covariate
  d$conf <- cbind(a = 0, b = d$x1, c = 0)
  expect_error(zadr(Y ~ x1 + x2, data = d, varying = ~ conf), "not identifiable",
               class = "zad_identifiability_error")
  expect_error(zadr(Y ~ x1 + (1 | x2), data = d, varying = ~ price),
               class = "zad_unsupported_error")
  fit <- zadr(Y ~ x1, data = d[-(1:2), ], varying = ~ price)
  expect_error(add1(fit, ~ . + x2), class = "zad_unsupported_error")
})

test_that("varying_effects() averages the derivatives of predict() and propagates vcov()", {
  d <- component_data(na = TRUE)
  fit <- zadr(Y ~ x1 + x2, data = d, specific = list(b = ~ x1, c = ~ x2), varying = ~ price)
  ef <- varying_effects(fit, "price", "b")
  # the average over the rows of central differences of predict()
  h <- 1e-5
  up <- dn <- d
  up$price[, "b"] <- up$price[, "b"] + h
  dn$price[, "b"] <- dn$price[, "b"] - h
  fd <- colMeans((predict(fit, up, type = "mean") - predict(fit, dn, type = "mean")) / (2 * h))
  expect_lt(max(abs(ef$estimate - fd)), 1e-6)
  expect_lt(abs(sum(ef$estimate)), 1e-12)
  # the delta method with the means written afresh: eta_b = b0 + b1 x1 +
  # g (w_b - w_a), eta_c = c0 + c2 x2 + g (w_c - w_a), components without a
  # price renormalised away
  w <- d$price[, c("a", "b", "c")]
  avg <- function(th) {
    e <- function(wb) {
      ww <- w
      ww[, "b"] <- wb
      ww[is.na(ww)] <- 0
      eta <- cbind(0, th[1] + th[2] * d$x1 + th[5] * (ww[, "b"] - ww[, "a"]),
                   th[3] + th[4] * d$x2 + th[5] * (ww[, "c"] - ww[, "a"]))
      m <- exp(eta) * !is.na(w)
      m / rowSums(m)
    }
    colMeans((e(w[, "b"] + h) - e(w[, "b"] - h)) / (2 * h))
  }
  th <- coef(fit, model = "mean")
  expect_lt(max(abs(avg(th) - ef$estimate)), 1e-6)
  J <- t(vapply(seq_along(th), function(i) {
    e <- replace(numeric(length(th)), i, 1e-4)
    (avg(th + e) - avg(th - e)) / 2e-4
  }, numeric(3)))
  se <- sqrt(diag(t(J) %*% vcov(fit, model = "mean") %*% J))
  expect_equal(ef$std.error, unname(se), tolerance = 1e-4)
  expect_error(varying_effects(fit, "price", "z"), class = "zad_input_error")
  expect_error(varying_effects(update(fit, varying = NULL), component = "b"),
               class = "zad_input_error")
})

test_that("marginaleffects works with component sets and refuses varying covariates", {
  skip_if_not_installed("marginaleffects")
  d <- component_data()
  fit <- zadr(Y ~ x1 + x2, data = d, specific = list(b = ~ x1, c = ~ x2))
  me <- marginaleffects::avg_slopes(fit, variables = "x1", type = "mean")
  # written afresh: mu from b0 + b1 x1 and c0 + c2 x2, and the average of
  # d mu_k / d x1 = mu_k (1[k = b] - mu_b) b1
  avg <- function(th) {
    e <- exp(cbind(0, th[1] + th[2] * d$x1, th[3] + th[4] * d$x2))
    mu <- e / rowSums(e)
    colMeans(th[2] * mu * (outer(rep(1, nrow(mu)), c(0, 1, 0)) - mu[, 2]))
  }
  th <- coef(fit, model = "mean")
  expect_lt(max(abs(me$estimate - avg(th))), 1e-6)
  J <- t(vapply(seq_along(th), function(i) {
    e <- replace(numeric(length(th)), i, 1e-5)
    (avg(th + e) - avg(th - e)) / 2e-5
  }, numeric(3)))
  se <- sqrt(diag(t(J) %*% vcov(fit, model = "mean") %*% J))
  expect_equal(me$std.error, unname(se), tolerance = 1e-3)
  vfit <- zadr(Y ~ x1 + x2, data = d, varying = ~ price)
  expect_error(marginaleffects::avg_slopes(vfit, variables = "x1"), "varying_effects")
})

test_that("subset and dropped rows select the same rows of the varying covariates", {
  d <- component_data(na = TRUE)
  d$x1[3] <- NA
  keep <- d$x2 > -1
  f1 <- zadr(Y ~ x1 + x2, data = d, subset = x2 > -1, varying = ~ price)
  f2 <- zadr(Y ~ x1 + x2, data = d[keep & !is.na(d$x1), ], varying = ~ price)
  expect_equal(coef(f1), coef(f2))
  expect_equal(f1$loglik, f2$loglik)
  expect_equal(unname(fitted(f1)), unname(fitted(f2)))
})
