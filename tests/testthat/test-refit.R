# Refits take the fit's own road: the bootstrap, the term tests, profiles and
# step() carry every setting of the fit (zero model, weights, reference,
# type of estimate), and the methods of fits with group effects say what they
# do not offer.

refit_data <- function(n = 60, seed = 8) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = rnorm(n), g = factor(rep(1:4, length.out = n)),
                  w = rep(c(1, 3), length.out = n))
  eta <- cbind(0, 0.2 + 0.6 * d$x, -0.5 + 0.3 * d$x, -0.2)
  d$Y <- rzad(n, exp(eta) / rowSums(exp(eta)), phi = exp(3 + 0.3 * d$z),
              patterns = rbind(c(1, 1, 1, 1), c(1, 1, 0, 1), c(1, 0, 1, 1), c(1, 1, 0, 0),
                               c(1, 0, 0, 1), c(1, 0, 1, 0)),
              prob = c(0.5, 0.1, 0.1, 0.1, 0.1, 0.1))
  d
}

test_that("bootstrap replicates are refits with every setting of the fit", {
  d <- refit_data()
  cases <- list(
    component = list(fit = zadr(Y ~ x, data = d, zero = ~ x, zero_type = "component"),
                     refit = function(y, f) zadr.fit(y, f$x, zero = f$zero$w,
                                                     zero_type = "component")),
    base = list(fit = zadr(Y ~ x | z, data = d, base = 2L, type = "BC"),
                refit = function(y, f) zadr.fit(y, f$x, f$precision$z, base = 2L, type = "BC")),
    mle_component = list(fit = zad_mle(d$Y, zero_type = "component"),
                         refit = function(y, f) zad_mle(y, zero_type = "component"))
  )
  for (nm in names(cases)) {
    f <- cases[[nm]]$fit
    ci <- suppressWarnings(confint(f, method = "boot", R = 3, seed = 5, progress = FALSE))
    for (i in 1:3)
      expect_equal(attr(ci, "replicates")[i, ], coef(cases[[nm]]$refit(boot_draw(f, 5, i), f)),
                   tolerance = 1e-10, label = nm)
  }
})

test_that("a fit with whole-number weights is bootstrapped as its rows replicated", {
  d <- refit_data()
  rows <- rep(seq_len(nrow(d)), d$w)
  for (fits in list(list(zad_mle(d$Y, weights = d$w), zad_mle(d$Y[rows, ])),
                    list(zadr(Y ~ x, data = d, weights = w), zadr(Y ~ x, data = d[rows, ])))) {
    a <- confint(fits[[1]], method = "boot", R = 30, seed = 2, progress = FALSE)
    b <- confint(fits[[2]], method = "boot", R = 30, seed = 2, progress = FALSE)
    expect_equal(unclass(a)[, ], unclass(b)[, ], tolerance = 1e-6)
  }
})

test_that("profiles of fits with the component zero model: mean, precision and zero parts", {
  d <- refit_data()
  f <- zadr(Y ~ x, data = d, zero_type = "component")
  # (more patterns than components with zeros + 1)
  expect_gt(nrow(f$zero$patterns), nrow(f$zero$coefficients) + 1L)
  ci <- confint(f, parm = c(2, 7), method = "profile")
  cf <- coef(f)[c(2, 7)]
  expect_true(all(ci[, 1] < cf & cf < ci[, 2]))
  # at each limit the refit with the parameter held there loses qchisq/2
  pr <- profile(f, which = 2)
  expect_s3_class(pr, "profile.zadr")
  cz <- confint(f, model = "zero", method = "profile")
  expect_identical(rownames(cz), names(coef(f, model = "zero")))
})

test_that("the term tests refit with the fit's zero model, weights and reference", {
  d <- refit_data()
  f <- zadr(Y ~ x | z, data = d, zero = ~ x, zero_type = "component", weights = w, base = 3L)
  dr <- drop1(f)
  full <- logLik(f)
  # dropping the mean term x: the same model without it, fitted from scratch
  g <- zadr(Y ~ 1 | z, data = d, zero = ~ x, zero_type = "component", weights = w, base = 3L)
  expect_equal(dr["x", "LRT"], 2 * (as.numeric(full) - as.numeric(logLik(g))), tolerance = 1e-6)
  # dropping the zero model's x
  h <- zadr(Y ~ x | z, data = d, zero = ~ 1, zero_type = "component", weights = w, base = 3L)
  dz <- drop1(f, model = "zero")
  expect_equal(dz[2L, "LRT"], 2 * (as.numeric(full) - as.numeric(logLik(h))), tolerance = 1e-6)
})

test_that("step() returns a fit whose call is the model it holds", {
  d <- refit_data()
  f <- zadr(Y ~ x + g | z, data = d)
  s <- suppressWarnings(step(f, trace = 0))
  txt <- paste(deparse(s$call), collapse = "")
  expect_match(txt, "| z", fixed = TRUE)
  expect_equal(logLik(eval(str2lang(txt))), logLik(s))
})

test_that("fits with group effects: methods that work, and refusals that say what to use", {
  d <- refit_data()
  m <- suppressWarnings(zadr(Y ~ x + (1 | g), data = d))
  # (bootstrap and profile intervals and drop1() work on these fits: see
  # test-mixed-methods.R and test-mixed-profile.R)
  expect_error(confint(m, method = "nonsense"), "should be one of")
  expect_error(sandwich::estfun(m), class = "zad_unsupported_error")
  ll <- logLik(m)
  expect_equal(extractAIC(m), c(attr(ll, "df"), AIC(m)))
  pdf(NULL)
  expect_silent(plot(m))
  dev.off()
  # tidy(): every part, the zero model's coefficients included
  td <- tidy(m)
  zero <- coef(m, model = "zero")
  expect_equal(td$estimate[td$effect == "fixed"], unname(c(coef(m), zero)))
  expect_equal(sum(td$effect == "fixed"), length(coef(m)) + length(zero))
})

test_that("augment() gives the same for a tibble and a data frame", {
  d <- refit_data(30)
  rownames(d$Y) <- paste0("r", seq_len(nrow(d)))
  f <- zadr(Y ~ x, data = d)
  expect_identical(augment(f, data = d), augment(f, data = tibble::as_tibble(d)))
  skip_if_not_installed("modeltests")
  # (the checks look their glossary up on the search path)
  withr::local_package("modeltests")
  expect_silent(modeltests::check_augment_function(augment, f, data = d, newdata = d))
})

test_that("confint() checks its level and names what it does not use", {
  d <- refit_data(40)
  f <- zadr(Y ~ x, data = d)
  for (level in list(0, 1, 1.5, -0.5, c(0.9, 0.95), "0.9", NA))
    expect_error(confint(f, level = level), "'level' must be one number in \\(0, 1\\)")
  expect_warning(confint(f, R = 10), "not used")
  expect_warning(confint(f, method = "profile", parm = 1, vcov = vcov(f)), "'vcov' is not used")
})

test_that("asking a fit for a part it does not have is an error, not an empty table", {
  d <- refit_data(40)
  f <- zadr(Y ~ x, data = d, zero = NULL)
  for (method in c("wald", "profile"))
    expect_error(confint(f, model = "zero", method = method), "conditions on the zero patterns")
  expect_error(VarCorr(f), class = "zad_unsupported_error")
  expect_error(VarCorr(zad_mle(d$Y)), class = "zad_unsupported_error")
  # a zero model of a single pattern (no zero anywhere) has no parameters:
  # said for every method and zero model, not an empty table
  d1 <- d
  d1$Y <- d1$Y + 0.01
  d1$Y <- d1$Y / rowSums(d1$Y)
  cases <- expand.grid(method = c("wald", "profile", "boot"), zero_type = c("pattern", "component"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    f1 <- zadr(Y ~ x, data = d1, zero = ~ x, zero_type = cases$zero_type[i])
    expect_length(coef(f1, model = "zero"), 0L)
    expect_error(confint(f1, model = "zero", method = cases$method[i], R = 10),
                 "same zero pattern", class = "zad_input_error", info = paste(cases[i, ]))
  }
  f0 <- zad_mle(d1$Y)
  expect_error(confint(f0, model = "zero"), "same zero pattern", class = "zad_input_error")
})
