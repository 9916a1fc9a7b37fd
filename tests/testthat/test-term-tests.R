# Tests of whole terms over all log-ratios: drop1(), step(), Anova(). The LR
# statistics are checked against models refitted explicitly through zadr(),
# the Wald statistics against quadratic forms written out here (and car's
# linearHypothesis() when car is installed).

set.seed(114)
n <- 300L
d <- data.frame(depth = runif(n), site = factor(sample(c("A", "B", "C"), n, TRUE)),
                noise = rnorm(n))
eta <- cbind(0.5 + 1.0 * d$depth + 0.3 * (d$site == "B"),
             -0.3 + 0.8 * (d$site == "C") + 0.4 * d$depth * (d$site == "B"))
mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
colnames(mu) <- c("sand", "silt", "clay")
d$Y <- rzad(n, mu, phi = 15, patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1)),
            prob = c(0.75, 0.15, 0.1))
fit <- zadr(Y ~ depth * site + noise, data = d)
add <- zadr(Y ~ depth + site + noise, data = d)

ll <- function(f) as.numeric(logLik(f))
refit <- function(form) zadr(form, data = d)

# Wald statistic of the coefficients named `nm`, written out.
wald <- function(f, nm) {
  b <- coef(f)[nm]
  drop(t(b) %*% solve(vcov(f)[nm, nm], b))
}
coefs_of <- function(f, term) grep(paste0(":", term, "$"), names(coef(f)), value = TRUE)

test_that("drop1() LR statistics are twice the log-likelihood drop of refitted models", {
  dr <- drop1(fit)
  expect_s3_class(dr, "anova")
  # marginality: only the interaction and noise can go
  expect_identical(rownames(dr), c("<none>", "noise", "depth:site"))
  smaller <- list(noise = Y ~ depth * site, "depth:site" = Y ~ depth + site + noise)
  for (tm in names(smaller)) {
    f0 <- refit(smaller[[tm]])
    expect_equal(dr[tm, "LRT"], 2 * (ll(fit) - ll(f0)), tolerance = 1e-6, label = tm)
    expect_equal(dr[tm, "Df"], attr(logLik(fit), "df") - attr(logLik(f0), "df"))
    expect_equal(dr[tm, "AIC"], AIC(f0), tolerance = 1e-8)
    expect_equal(dr[tm, "Pr(>Chi)"], pchisq(dr[tm, "LRT"], dr[tm, "Df"], lower.tail = FALSE))
  }
  # the interaction of a 3-level factor: 2 columns in each of 2 log-ratios
  expect_identical(dr["depth:site", "Df"], 4)
  expect_equal(dr["<none>", "AIC"], AIC(fit))

  # every term of the additive model, and a scope given as a formula
  da <- drop1(add, test = "LRT")
  for (tm in c("depth", "site", "noise")) {
    f0 <- refit(update(formula(add), as.formula(paste(". ~ . -", tm))))
    expect_equal(da[tm, "LRT"], 2 * (ll(add) - ll(f0)), tolerance = 1e-6, label = tm)
  }
  expect_identical(rownames(drop1(add, ~ site)), c("<none>", "site"))
  expect_equal(drop1(add, "site", test = "Chisq")["site", "LRT"], da["site", "LRT"])
  expect_equal(drop1(add, k = log(n))[-1, "AIC"],
               vapply(c("depth", "site", "noise"), function(tm)
                 BIC(refit(update(formula(add), as.formula(paste(". ~ . -", tm))))), 1),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_error(drop1(add, "depth:site"), "'scope': 'depth:site' is not among the terms")
})

test_that("drop1() Wald statistics test a term's coefficients in every log-ratio jointly", {
  dw <- drop1(add, test = "Wald")
  for (tm in c("depth", "noise")) {
    nm <- coefs_of(add, tm)
    expect_length(nm, 2L)
    expect_equal(dw[tm, "Wald"], wald(add, nm), tolerance = 1e-10)
  }
  nm <- c(coefs_of(add, "siteB"), coefs_of(add, "siteC"))
  expect_equal(dw["site", "Wald"], wald(add, nm), tolerance = 1e-10)
  expect_equal(dw["site", "Df"], 4)
  expect_null(drop1(add, test = "none")[["Pr(>Chi)"]])
})

test_that("a fit from a model matrix drops its columns; no columns left leaves phi alone", {
  X <- model.matrix(~ depth + noise, d)
  raw <- zadr.fit(d$Y, X)
  dr <- drop1(raw)
  expect_identical(rownames(dr), c("<none>", "depth", "noise"))
  expect_equal(dr["noise", "LRT"], 2 * (ll(raw) - ll(zadr.fit(d$Y, X[, 1:2]))), tolerance = 1e-6)
  # without an intercept, dropping the only column leaves the equal composition
  # and the precision: its log-likelihood maximised over phi here by hand
  one <- zadr.fit(d$Y, X[, "depth", drop = FALSE])
  y <- d$Y
  pos <- y > 0
  m <- pos / rowSums(pos)
  llphi <- function(phi) {
    a <- phi * m
    sum(lgamma(phi) - rowSums(ifelse(pos, lgamma(a) - (a - 1) * log(y), 0)))
  }
  best <- optimize(llphi, c(0.01, 1000), maximum = TRUE, tol = 1e-10)$objective
  # (a zero-pattern model's part of the log-likelihood is the same in both)
  zpart <- if (is.null(one$zero)) 0 else one$zero$loglik
  expect_equal(drop1(one)["depth", "LRT"], 2 * (ll(one) - zpart - best), tolerance = 1e-6)
  expect_equal(drop1(one)["depth", "Df"], 2)
})

test_that("step() runs backwards and forwards", {
  s <- step(fit, trace = 0)
  expect_s3_class(s, "zadr")
  expect_lte(AIC(s), AIC(fit))
  expect_true(all(c("depth", "site") %in% attr(terms(s), "term.labels")))
  expect_false("noise" %in% attr(terms(s), "term.labels"))
  expect_equal(s$loglik, refit(formula(s))$loglik, tolerance = 1e-10)
  expect_identical(extractAIC(fit), c(attr(logLik(fit), "df"), AIC(fit)))
  fwd <- step(zadr(Y ~ 1, data = d), scope = ~ depth + site + noise, direction = "forward",
              trace = 0)
  expect_true(all(c("depth", "site") %in% attr(terms(fwd), "term.labels")))
})

test_that("step() keeps the precision and zero parts, in its refits and in the call it returns", {
  dp <- d
  dp$z <- runif(n)
  dp$g <- factor(sample(c("u", "v"), n, TRUE))
  dp$Y2 <- rzad(n, mu, phi = exp(1.5 + 2 * dp$z), patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
                prob = c(0.8, 0.2))
  full <- zadr(Y2 ~ depth + site + noise + g | z + g, data = dp, zero = ~ depth)
  s <- step(full, trace = 0)
  expect_match(deparse1(formula(s)), "| z + g", fixed = TRUE)
  expect_identical(s$call$zero, quote(~depth))
  # the model returned is the one the path's last line evaluated
  expect_equal(AIC(s), s$anova$AIC[nrow(s$anova)])
  expect_equal(AIC(s), AIC(zadr(formula(s), data = dp, zero = ~ depth)), tolerance = 1e-8)
  expect_lt(nrow(s$anova), 5L)
  # no step taken: step() hands back its starting fit with the mean terms as
  # its formula; the precision part goes along with them
  s0 <- step(zadr(Y2 ~ 1 | z, data = dp), trace = 0)
  expect_identical(deparse1(formula(s0)), "Y2 ~ 1 | z")
  expect_identical(deparse1(formula(update(s0, . ~ . + depth))), "Y2 ~ depth | z")
  expect_equal(logLik(eval(s0$call)), logLik(s0))
  expect_output(print(s0), "Y2 ~ 1 | z", fixed = TRUE)
  # forwards, with add1(): its tests are those of the refitted larger models
  fwd <- step(zadr(Y2 ~ 1 | z, data = dp), scope = list(lower = ~ 1, upper = ~ depth + site),
              trace = 0)
  expect_setequal(attr(terms(fwd), "term.labels"), c("depth", "site"))
  expect_identical(deparse1(formula(fwd)[[3L]][[3L]]), "z")
  small <- zadr(Y2 ~ depth | z, data = dp)
  a1 <- add1(small, ~ depth + site + noise)
  big <- zadr(Y2 ~ depth + site | z, data = dp)
  expect_identical(rownames(a1), c("<none>", "site", "noise"))
  expect_equal(a1["site", "LRT"], 2 * (ll(big) - ll(small)), tolerance = 1e-8)
  expect_equal(a1["site", "Df"], 4)
  expect_equal(a1["site", "AIC"], AIC(big), tolerance = 1e-8)
  expect_identical(rownames(add1(small, ~ . + noise)), c("<none>", "noise"))
  # step()'s own reading of `.` takes the two-part formula: refused, not
  # read as a term
  expect_error(step(small, scope = ~ . + noise, trace = 0))
})

test_that("a Wald test whose covariance is singular says so, naming the term", {
  zf <- zadr(Y ~ depth + site, data = d, zero = ~ depth + noise)
  # a zero-pattern model that stopped short, with a covariance of rank one
  # (as an information that is singular at separation leaves it)
  bad <- zf
  k <- nrow(bad$zero$vcov)
  bad$zero$vcov[] <- tcrossprod(seq_len(k) * 1e10)
  bad$zero$converged <- FALSE
  expect_error(drop1(bad, test = "Wald", model = "zero"),
               paste0("drop1(): no Wald test for '(zero)_depth': the covariance of its ",
                      "coefficients is singular or not finite (the zero-pattern model did not ",
                      "converge); use the likelihood-ratio test (test = \"LRT\")"), fixed = TRUE)
  # the mean terms' tests do not need that block
  expect_equal(drop1(bad, test = "Wald")$Wald, drop1(zf, test = "Wald")$Wald)
  skip_if_not_installed("car")
  expect_error(car::Anova(bad, test.statistic = "Wald"),
               "Anova(): no Wald test for '(zero)_depth'", fixed = TRUE)
})

test_that("the tests do not depend on the reference component", {
  fb <- zadr(Y ~ depth * site + noise, data = d, base = "clay")
  expect_equal(drop1(fb)[, "LRT"], drop1(fit)[, "LRT"], tolerance = 1e-6)
  expect_equal(drop1(fb, test = "Wald")[, "Wald"], drop1(fit, test = "Wald")[, "Wald"],
               tolerance = 1e-6)
  for (type in c("II", "III")) for (st in c("LR", "Wald")) {
    a <- Pelvarin:::Anova.zadr(fit, type = type, test.statistic = st)
    b <- Pelvarin:::Anova.zadr(fb, type = type, test.statistic = st)
    expect_equal(a[[1]], b[[1]], tolerance = 1e-6, label = paste(type, st))
  }
})

test_that("Anova() tables: type II and III, LR and Wald, over all log-ratios", {
  a2 <- Pelvarin:::Anova.zadr(fit)
  expect_identical(rownames(a2), c("depth", "site", "noise", "depth:site"))
  expect_identical(names(a2), c("LR Chisq", "Df", "Pr(>Chisq)"))
  expect_equal(a2$Df, c(2, 4, 2, 4))
  # type II: depth after site and noise, without the interaction
  f1 <- refit(Y ~ site + noise)
  expect_equal(a2["depth", "LR Chisq"], 2 * (ll(add) - ll(f1)), tolerance = 1e-6)
  expect_equal(a2["noise", "LR Chisq"], 2 * (ll(fit) - ll(refit(Y ~ depth * site))),
               tolerance = 1e-6)
  # type III: each term after all the others, marginality ignored
  a3 <- Pelvarin:::Anova.zadr(fit, type = 3)
  X <- model.matrix(fit)
  keep <- !(colnames(X) %in% "depth")
  f3 <- zadr.fit(d$Y, X[, keep])
  expect_equal(a3["depth", "LR Chisq"], 2 * (ll(fit) - ll(f3)), tolerance = 1e-6)

  w3 <- Pelvarin:::Anova.zadr(fit, type = "III", test.statistic = "Wald")
  expect_identical(names(w3), c("Chisq", "Df", "Pr(>Chisq)"))
  expect_equal(w3["depth", "Chisq"], wald(fit, coefs_of(fit, "depth")), tolerance = 1e-10)
  int <- grep(":depth:site", names(coef(fit)), value = TRUE)
  expect_equal(w3["depth:site", "Chisq"], wald(fit, int), tolerance = 1e-10)
  # type II Wald of a term with higher-order relatives: the joint statistic of
  # the term and its relatives less that of the relatives alone
  w2 <- Pelvarin:::Anova.zadr(fit, test.statistic = "Wald")
  expect_equal(w2["depth", "Chisq"],
               wald(fit, c(coefs_of(fit, "depth"), int)) - wald(fit, int), tolerance = 1e-8)
  expect_equal(w2["depth", "Df"], 2)
  expect_equal(w2["noise", "Chisq"], w3["noise", "Chisq"])
  # an additive model: types II and III agree
  expect_equal(Pelvarin:::Anova.zadr(add, test.statistic = "Wald")[[1]],
               Pelvarin:::Anova.zadr(add, type = 3, test.statistic = "Wald")[[1]])
  expect_error(Pelvarin:::Anova.zadr(zadr(Y ~ 1, data = d)), "no terms to test")
})

test_that("car::Anova() dispatches to the joint tests, not a test of one log-ratio", {
  skip_if_not_installed("car")
  a <- car::Anova(add)
  expect_equal(a, Pelvarin:::Anova.zadr(add))
  expect_equal(a["depth", "Df"], 2)
  w <- car::Anova(add, test.statistic = "Wald")
  lh <- car::linearHypothesis(add, paste0(coefs_of(add, "depth"), " = 0"), test = "Chisq")
  expect_equal(w["depth", "Chisq"], lh[2, "Chisq"], tolerance = 1e-8)
  expect_equal(w["depth", "Df"], lh[2, "Df"])
})

test_that("precision models and case weights: the refits keep them, and their terms are tested", {
  set.seed(115)
  dp <- d
  dp$Y <- rzad(n, mu, phi = exp(2 + 1.5 * d$depth), patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
               prob = c(0.8, 0.2))
  pf <- zadr(Y ~ depth + site + noise | depth + noise, data = dp)
  ref <- function(form) zadr(form, data = dp)
  dm <- drop1(pf)
  expect_identical(rownames(dm), c("<none>", "depth", "site", "noise"))
  expect_equal(dm["site", "LRT"], 2 * (ll(pf) - ll(ref(Y ~ depth + noise | depth + noise))),
               tolerance = 1e-6)
  dz <- drop1(pf, model = "precision")
  expect_identical(rownames(dz), c("<none>", "(phi)_depth", "(phi)_noise"))
  expect_equal(dz["(phi)_depth", "LRT"], 2 * (ll(pf) - ll(ref(Y ~ depth + site + noise | noise))),
               tolerance = 1e-6)
  expect_equal(dz["(phi)_depth", "Df"], 1)
  dzw <- drop1(pf, model = "precision", test = "Wald")
  expect_equal(dzw["(phi)_noise", "Wald"], wald(pf, "(phi)_noise"), tolerance = 1e-10)
  a <- Pelvarin:::Anova.zadr(pf)
  expect_identical(rownames(a), c("depth", "site", "noise", "(phi)_depth", "(phi)_noise"))
  expect_equal(a[["LR Chisq"]], c(dm$LRT[-1], dz$LRT[-1]))
  expect_error(drop1(fit, model = "precision"), "needs a fit with a precision model")

  # case weights (and a reference other than the first component)
  wts <- rep(c(1, 2, 0.5), length.out = n)
  wf <- zadr(Y ~ depth + site, data = d, weights = wts, base = "clay")
  w0 <- zadr(Y ~ depth, data = d, weights = wts)
  expect_equal(drop1(wf)["site", "LRT"], 2 * (ll(wf) - ll(w0)), tolerance = 1e-6)
})

test_that("a zero-pattern model's terms are tested, and the other parts' refits keep it", {
  set.seed(116)
  dz <- d
  pz <- plogis(-1 + 2 * d$depth)
  keep_clay <- runif(n) > pz
  dz$Y <- d$Y
  dz$Y[!keep_clay, "clay"] <- 0
  dz$Y <- dz$Y / rowSums(dz$Y)
  dz <- dz[rowSums(dz$Y > 0) > 0, ]
  zf <- zadr(Y ~ depth + site, data = dz, zero = ~ depth + noise)
  ref <- function(form, zero) zadr(form, data = dz, zero = zero)
  dzz <- drop1(zf, model = "zero")
  expect_identical(rownames(dzz), c("<none>", "(zero)_depth", "(zero)_noise"))
  expect_equal(dzz["(zero)_depth", "LRT"],
               2 * (ll(zf) - ll(ref(Y ~ depth + site, ~ noise))), tolerance = 1e-6)
  P1 <- nrow(zf$zero$coefficients)
  expect_equal(dzz["(zero)_depth", "Df"], P1)
  nm <- grep(":depth$", names(coef(zf, model = "zero")), value = TRUE)
  b <- coef(zf, model = "zero")[nm]
  expect_equal(drop1(zf, model = "zero", test = "Wald")["(zero)_depth", "Wald"],
               drop(t(b) %*% solve(vcov(zf, model = "zero")[nm, nm], b)), tolerance = 1e-8)
  # dropping a mean term keeps the pattern model's part of the likelihood
  expect_equal(drop1(zf)["site", "LRT"],
               2 * (ll(zf) - ll(ref(Y ~ depth, ~ depth + noise))), tolerance = 1e-6)
  a <- Pelvarin:::Anova.zadr(zf)
  expect_identical(rownames(a), c("depth", "site", "(zero)_depth", "(zero)_noise"))
  expect_equal(a["(zero)_noise", "LR Chisq"], dzz["(zero)_noise", "LRT"])
  td <- tidy(zf)
  zr <- td[startsWith(td$component, "zero("), ]
  expect_equal(zr$estimate, unname(coef(zf, model = "zero")))
  expect_identical(unique(zr$term), c("(Intercept)", "depth", "noise"))
  expect_error(drop1(zadr(Y ~ depth, data = dz, zero = NULL), model = "zero"),
               "needs a fit with a zero-pattern model")
})

test_that("add1() and a forward step() skip a term the data cannot identify, and say so", {
  set.seed(5)
  n <- 60
  d <- data.frame(x = rnorm(n), f = factor(rep(c("a", "b", "c"), length.out = n)))
  eta <- cbind(0, 0.8 * d$x, -0.2)
  y <- rzad(n, exp(eta) / rowSums(exp(eta)), phi = 30)
  # the third component is absent in every row of level "c"
  y[d$f == "c", 3] <- 0
  d$Y <- y / rowSums(y)
  f0 <- zadr(Y ~ 1, data = d, zero = NULL)
  expect_warning(a <- add1(f0, ~ x + f), "'f' is skipped")
  expect_true(is.na(a["f", "AIC"]))
  expect_false(is.na(a["x", "AIC"]))
  s <- suppressWarnings(step(f0, scope = ~ x + f, direction = "forward", trace = 0))
  expect_identical(attr(terms(s), "term.labels"), "x")
})
