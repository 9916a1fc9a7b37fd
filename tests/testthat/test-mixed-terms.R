# Several group-effect terms: crossed and nested grouping factors.

# Compositions of D components with crossed groupings a (Ga levels) and b
# (Gb levels), random intercepts on every log-ratio (SDs sd_a, sd_b) and
# random slopes of x by a (SD sd_x), zeros in component 3 (D > 2) where
# `zeros`.
crossed_data <- function(n, D, Ga, Gb, sd_a = 0.5, sd_b = 0.35, sd_x = 0, zeros = FALSE,
                         seed = 1) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), a = factor(sample(Ga, n, TRUE)), b = factor(sample(Gb, n, TRUE)))
  K <- D - 1L
  eta <- outer(0.3 + 0.8 * d$x, seq(1, -0.5, length.out = K)) +
    matrix(rnorm(Ga * K, sd = sd_a), Ga)[d$a, , drop = FALSE] +
    matrix(rnorm(Gb * K, sd = sd_b), Gb)[d$b, , drop = FALSE] +
    d$x * matrix(rnorm(Ga * K, sd = sd_x), Ga)[d$a, , drop = FALSE]
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- letters[seq_len(D)]
  d$Y <- if (!zeros || D == 2L) rzad(n, mu, phi = 20) else
    rzad(n, mu, phi = 20, patterns = rbind(rep(1, D), c(1, 1, 0, rep(1, D - 3L))),
         prob = c(0.8, 0.2))
  d$yy <- d$Y[, 2L]
  d
}

# Plots (labelled 1..Gb in every site) nested in sites.
nested_data <- function(n, Ga, Gb, seed = 2) {
  d <- crossed_data(n, 2, Ga, Gb, seed = seed)
  set.seed(seed + 100)
  up <- matrix(rnorm(Ga * Gb, sd = 0.3), Ga)
  mu <- plogis(0.3 + 0.8 * d$x + rnorm(Ga, sd = 0.4)[d$a] +
                 up[cbind(as.integer(d$a), as.integer(d$b))])
  d$yy <- rbeta(n, 20 * mu, 20 * (1 - mu))
  d$Y <- cbind(a = 1 - d$yy, b = d$yy)
  d
}

# The structure and Laplace objective of a formula on data (as the fit
# builds them), its modes solved tightly.
terms_objective <- function(f, d, tol = 1e-12) {
  ns <- asNamespace("Pelvarin")
  re <- ns$random_terms(f)
  fit0 <- zadr(re$fixed, data = d)
  S <- ns$mixed_setup_of(fit0, re, stats::model.frame(re$frame, d))$S
  list(S = S, fit0 = fit0,
       obj = ns$laplace_objective(S, zad_control(mode_tol = tol, mode_maxiters = 200L)))
}

test_that("the formula's terms: several bars, nesting as lme4 expands it, diag() per term", {
  ns <- asNamespace("Pelvarin")
  cases <- list(
    list(f = Y ~ x + (1 | a) + (1 | b), names = c("a", "b"), diag = c(FALSE, FALSE),
         lhs = c("~1", "~1"), fixed = Y ~ x),
    list(f = Y ~ x + (1 | a/b), names = c("a", "b:a"), diag = c(FALSE, FALSE),
         lhs = c("~1", "~1"), fixed = Y ~ x),
    list(f = Y ~ (1 + x | a/b/c), names = c("a", "b:a", "c:b:a"), diag = rep(FALSE, 3),
         lhs = rep("~1 + x", 3), fixed = Y ~ 1),
    list(f = Y ~ diag(1 + x | a) + x + (1 | b) | z, names = c("a", "b"), diag = c(TRUE, FALSE),
         lhs = c("~1 + x", "~1"), fixed = Y ~ x | z),
    list(f = Y ~ x + (1 | a) + (0 + x | a), names = c("a", "a.1"), diag = c(FALSE, FALSE),
         lhs = c("~1", "~0 + x"), fixed = Y ~ x),
    list(f = Y ~ x + diag(1 | a/b), names = c("a", "b:a"), diag = c(TRUE, TRUE),
         lhs = c("~1", "~1"), fixed = Y ~ x),
    # redundant parentheses, as update.formula() writes them
    list(f = Y ~ x + (diag(1 + x | a)) + ((1 | b)), names = c("a", "b"), diag = c(TRUE, FALSE),
         lhs = c("~1 + x", "~1"), fixed = Y ~ x))
  for (cs in cases) {
    re <- ns$random_terms(cs$f)
    lab <- deparse1(cs$f)
    expect_equal(vapply(re$bars, `[[`, "", "name"), cs$names, label = lab)
    expect_equal(vapply(re$bars, `[[`, NA, "diag"), cs$diag, label = lab)
    expect_equal(vapply(re$bars, function(b) deparse1(b$lhs), ""), cs$lhs, label = lab)
    expect_equal(deparse1(re$fixed), deparse1(cs$fixed), label = lab)
    expect_equal(re$formula, cs$f, label = lab)
  }
  # refused: independent effects written with ||, bars in the precision part
  expect_error(ns$random_terms(Y ~ x + (1 | a) + (x || b)), "diag", class = "zad_input_error")
  expect_error(ns$random_terms(Y ~ x | (1 | a)), "mean part", class = "zad_input_error")
  # a nested term's levels are the outer factor's levels crossed with the
  # inner one's that occur: plots labelled 1..4 in each of 6 sites are 24
  d <- nested_data(200, 6, 4)
  fit <- zadr(Y ~ x + (1 | a/b), data = d, zero = NULL)
  expect_equal(names(fit$random$parts), c("a", "b:a"))
  expect_equal(nlevels(fit$random$parts[["b:a"]]$group),
               nrow(unique(d[c("a", "b")])))
  expect_equal(nlevels(fit$random$parts$a$group), 6L)
  # a fit too large for the work limit is refused before it starts, naming
  # its terms
  expect_error(zadr(Y ~ x + (1 | a/b), data = d, zero = NULL,
                    control = zad_control(mixed_work_limit = 1e4)),
               "2 terms \\('a', 6 levels; 'b:a', 24 levels\\)", class = "zad_cost_error")
  # a grouping factor of one level is refused, naming it
  d$one <- factor("k")
  expect_error(zadr(Y ~ x + (1 | a) + (1 | one), data = d, zero = NULL), "'one' has 1 level",
               class = "zad_input_error")
})

test_that("two components: crossed and nested fits are glmmTMB's beta mixed models", {
  skip_long_r()
  skip_if_not_installed("glmmTMB")
  cases <- list(
    list(d = crossed_data(300, 2, 12, 6), f = Y ~ x + (1 | a) + (1 | b),
         ft = yy ~ x + (1 | a) + (1 | b), parts = c(a = "a", b = "b")),
    list(d = nested_data(300, 10, 4), f = Y ~ x + (1 | a/b), ft = yy ~ x + (1 | a/b),
         parts = c(a = "a", "b:a" = "b:a")),
    list(d = crossed_data(400, 2, 10, 5, sd_x = 0.3, seed = 4), f = Y ~ x + (1 + x | a) + (1 | b),
         ft = yy ~ x + (1 + x | a) + (1 | b), parts = c(a = "a", b = "b")))
  for (cs in cases) {
    lab <- deparse1(cs$f)
    m <- suppressWarnings(glmmTMB::glmmTMB(
      cs$ft, data = cs$d, family = glmmTMB::beta_family(),
      control = glmmTMB::glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1000,
                                                       iter.max = 1000))))
    fit <- zadr(cs$f, data = cs$d, zero = NULL)
    expect_true(fit$converged, label = lab)
    expect_lt(abs(fit$loglik - as.numeric(logLik(m))), 1e-6, label = lab)
    expect_equal(unname(c(fit$coefficients)), unname(glmmTMB::fixef(m)$cond), tolerance = 1e-5,
                 label = lab)
    vc <- glmmTMB::VarCorr(m)$cond
    for (p in names(cs$parts)) {
      sd_t <- attr(vc[[cs$parts[[p]]]], "stddev")
      sd_z <- sqrt(diag(fit$random$parts[[p]]$Sigma))
      expect_lt(max(abs(sd_z - sd_t)), 1e-4, label = paste(lab, p))
    }
  }
})

test_that("two terms on one grouping factor are a diagonal covariance of both", {
  skip_long_r()
  d <- crossed_data(300, 2, 12, 6)
  # (a random slope of the same size as the intercept's)
  set.seed(9)
  d$Y <- local({
    mu <- plogis(qlogis(d$Y[, 2L]) + rnorm(12, sd = 0.4)[d$a] * d$x)
    cbind(a = 1 - mu, b = mu)
  })
  two <- zadr(Y ~ x + (1 | a) + (0 + x | a), data = d, zero = NULL)
  one <- zadr(Y ~ x + diag(1 + x | a), data = d, zero = NULL)
  expect_true(two$converged)
  expect_lt(abs(two$loglik - one$loglik), 1e-6)
  sd2 <- sqrt(c(diag(two$random$parts$a$Sigma), diag(two$random$parts$a.1$Sigma)))
  expect_equal(unname(sd2), unname(sqrt(diag(one$random$parts$a$Sigma))), tolerance = 1e-4)
})

# The Laplace log-likelihood of a crossed fit, written in plain dense R: the
# effects u of both terms stacked with their normal densities, the joint
# mode by Newton's method with the exact derivatives of the Dirichlet
# log-density in the predictors, and the full joint Hessian's determinant.
laplace_dense <- function(d, be, phi, Sig_a, Sig_b) {
  y <- d$Y
  X <- cbind(1, d$x)
  K <- ncol(y) - 1L
  Ga <- nlevels(d$a)
  Gb <- nlevels(d$b)
  N <- (Ga + Gb) * K
  # u = (u_a levels..., u_b levels...), each level's K effects together
  Z <- matrix(0, nrow(d) * K, N)
  for (j in seq_len(nrow(d))) for (k in seq_len(K)) {
    Z[(j - 1L) * K + k, (as.integer(d$a[j]) - 1L) * K + k] <- 1
    Z[(j - 1L) * K + k, Ga * K + (as.integer(d$b[j]) - 1L) * K + k] <- 1
  }
  Pinv <- as.matrix(Matrix::bdiag(kronecker(diag(Ga), solve(Sig_a)),
                                  kronecker(diag(Gb), solve(Sig_b))))
  row_terms <- function(yr, eta) {
    s <- which(yr > 0)
    e <- exp(c(0, eta))[s]
    m <- e / sum(e)
    a <- phi * m
    r <- log(yr[s]) - digamma(a)
    # dm_k / deta_c (c over the log-ratios whose component is positive)
    J <- matrix(0, length(s), K)
    for (c in seq_len(K)) if ((c + 1L) %in% s) J[, c] <- m * ((s == c + 1L) - m[s == c + 1L])
    H2 <- matrix(0, K, K)
    for (c in seq_len(K)) for (c2 in seq_len(K)) {
      if (!((c + 1L) %in% s && (c2 + 1L) %in% s)) next
      mc <- m[s == c + 1L]
      mc2 <- m[s == c2 + 1L]
      d2 <- m * (((s == c + 1L) - mc) * ((s == c2 + 1L) - mc2) - mc * ((c == c2) - mc2))
      H2[c, c2] <- phi * sum(r * d2)
    }
    list(l = lgamma(phi) - sum(lgamma(a)) + sum((a - 1) * log(yr[s])),
         g = phi * colSums(r * J), H = H2 - phi^2 * crossprod(J, trigamma(a) * J))
  }
  joint <- function(u) {
    eta <- X %*% be + matrix(Z %*% u, nrow(d), K, byrow = TRUE)
    rs <- lapply(seq_len(nrow(d)), function(j) row_terms(y[j, ], eta[j, ]))
    Hrows <- as.matrix(Matrix::bdiag(lapply(rs, `[[`, "H")))
    list(h = sum(vapply(rs, `[[`, 1, "l")) - sum(u * (Pinv %*% u)) / 2,
         g = drop(crossprod(Z, unlist(lapply(rs, `[[`, "g")))) - drop(Pinv %*% u),
         H = crossprod(Z, Hrows %*% Z) - Pinv)
  }
  u <- numeric(N)
  j <- joint(u)
  for (it in 1:100) {
    step <- solve(-j$H, j$g)
    if (max(abs(step)) < 1e-12) break
    # (halved until h does not decrease)
    repeat {
      j1 <- joint(u + step)
      if (j1$h >= j$h - 1e-12 || max(abs(step)) < 1e-14) break
      step <- step / 2
    }
    u <- u + step
    j <- j1
  }
  j$h - 0.5 * (Ga * determinant(Sig_a)$modulus + Gb * determinant(Sig_b)$modulus) -
    0.5 * determinant(-j$H)$modulus
}

test_that("three components, crossed: the Laplace log-likelihood in plain dense R", {
  skip_long_r()
  d <- crossed_data(60, 3, 5, 4, sd_a = 0.7, sd_b = 0.6, zeros = TRUE, seed = 6)
  fit <- zadr(Y ~ x + (1 | a) + (1 | b), data = d)
  Sa <- fit$random$parts$a$Sigma
  Sb <- fit$random$parts$b$Sigma
  ll <- laplace_dense(d, fit$coefficients, fit$phi, Sa, Sb)
  expect_lt(abs(fit$loglik - fit$zero$loglik - ll), 1e-8)
  # and away from the estimates, through the fit's objective
  to <- terms_objective(Y ~ x + (1 | a) + (1 | b), d)
  Sa2 <- Sa + diag(0.05, 2)
  Sb2 <- matrix(c(0.2, 0.05, 0.05, 0.1), 2)
  be2 <- fit$coefficients + 0.1
  par <- c(be2, log(fit$phi) - 0.2, t(chol(Sa2))[lower.tri(Sa2, TRUE)],
           t(chol(Sb2))[lower.tri(Sb2, TRUE)])
  expect_lt(abs(to$obj$f(par) - laplace_dense(d, be2, fit$phi * exp(-0.2), Sa2, Sb2)), 1e-8)
})

test_that("an optimiser cannot improve a converged crossed fit of three components", {
  skip_long_r()
  d <- crossed_data(200, 3, 10, 5, seed = 6)
  fit <- zadr(Y ~ x + (1 | a) + (1 | b), data = d)
  expect_true(fit$converged)
  to <- terms_objective(Y ~ x + (1 | a) + (1 | b), d, tol = 1e-10)
  th <- c(fit$random$parts$a$theta, fit$random$parts$b$theta)
  par <- c(fit$coefficients, log(fit$phi), th)
  ll <- fit$loglik - fit$zero$loglik
  expect_lt(abs(to$obj$f(par) - ll), 1e-8)
  o <- optim(par, to$obj$f, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14,
                                                            maxit = 200))
  expect_lt(o$value - ll, 1e-6)
  o2 <- optim(par, to$obj$f, control = list(fnscale = -1, reltol = 1e-14, maxit = 400))
  expect_lt(o2$value - ll, 1e-6)
})

test_that("two components, crossed: REML is glmmTMB's, and profile intervals of the SDs are too", {
  skip_long_r()
  skip_if_not_installed("glmmTMB")
  d <- crossed_data(300, 2, 12, 6)
  tmb <- function(REML) suppressWarnings(glmmTMB::glmmTMB(
    yy ~ x + (1 | a) + (1 | b), data = d, family = glmmTMB::beta_family(), REML = REML,
    control = glmmTMB::glmmTMBControl(optCtrl = list(rel.tol = 1e-14, eval.max = 1000,
                                                     iter.max = 1000))))
  m <- tmb(TRUE)
  fr <- zadr(Y ~ x + (1 | a) + (1 | b), data = d, zero = NULL, REML = TRUE)
  expect_true(fr$converged)
  expect_lt(abs(fr$loglik - as.numeric(logLik(m))), 1e-6)
  vc <- glmmTMB::VarCorr(m)$cond
  for (p in c("a", "b"))
    expect_lt(abs(sqrt(fr$random$parts[[p]]$Sigma[1, 1]) - attr(vc[[p]], "stddev")), 1e-4,
              label = p)
  expect_equal(unname(c(fr$coefficients)), unname(glmmTMB::fixef(m)$cond), tolerance = 1e-5)
  # glmmTMB profiles the log standard deviations; the intervals transform
  fit <- zadr(Y ~ x + (1 | a) + (1 | b), data = d, zero = NULL)
  sds <- c("sd__b:(Intercept)|a", "sd__b:(Intercept)|b")
  ci <- confint(fit, parm = sds, method = "profile")
  ci_t <- exp(confint(tmb(FALSE), parm = "theta_", method = "profile"))
  expect_equal(unname(ci), unname(ci_t[, 1:2]), tolerance = 1e-4)
})

test_that("a term without variance: a singular fit, the fit without that term", {
  skip_long_r()
  cases <- list(
    list(d = crossed_data(300, 2, 12, 6, sd_b = 0, seed = 2), f = Y ~ x + (1 | a) + (1 | b),
         without = Y ~ x + (1 | a), zero = "b"),
    list(d = nested_data(200, 8, 3, seed = 5), f = Y ~ x + diag(1 + x | a) + (1 | b),
         without = Y ~ x + diag(1 + x | a), zero = "b"))
  for (cs in cases) {
    lab <- deparse1(cs$f)
    fit <- zadr(cs$f, data = cs$d, zero = NULL)
    sub <- zadr(cs$without, data = cs$d, zero = NULL)
    expect_true(fit$converged, label = lab)
    expect_true(fit$random$parts[[cs$zero]]$singular, label = lab)
    expect_true(fit$random$singular, label = lab)
    expect_lt(max(sqrt(diag(fit$random$parts[[cs$zero]]$Sigma))), 1e-4, label = lab)
    expect_lt(abs(fit$loglik - sub$loglik), 1e-6, label = lab)
  }
})

test_that("terms that group the rows alike and share an effect are refused; distinct ones fit", {
  d <- crossed_data(60, 2, 4, 3)
  d$c <- factor(paste0("c", as.integer(d$a)))   # a relabelled
  d$one <- factor("k")                          # one level within every a
  refused <- list(Y ~ x + (1 | a) + (1 | a), Y ~ x + (1 | a/a), Y ~ x + (1 | a) + (1 | c),
                  Y ~ x + (1 | a/one), Y ~ x + (1 + x | a) + (0 + x | a) + (1 | b))
  for (f in refused)
    expect_error(suppressWarnings(zadr(f, data = d, zero = NULL)), "only the sum of their variances",
                 class = "zad_input_error", label = deparse1(f))
  # the same grouping with effects of their own, or different groupings
  for (f in list(Y ~ x + (1 | a) + (0 + x | a), Y ~ x + (1 | a) + (1 | b)))
    expect_s3_class(suppressWarnings(zadr(f, data = d, zero = NULL)), "zadr_mixed")
})
