# broom-style tidiers: the numbers must be those of coef(), vcov(),
# confint(), logLik(), fitted() and residuals(), in the documented layout.

set.seed(214)
n <- 150L
d <- data.frame(depth = runif(n), site = factor(sample(c("A", "B"), n, TRUE)))
eta <- cbind(0.5 + 1.0 * d$depth, -0.3 + 0.8 * (d$site == "B"))
mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
colnames(mu) <- c("sand", "silt", "clay")
d$Y <- rzad(n, mu, phi = 15, patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
fit <- zadr(Y ~ depth + site, data = d)
mle <- zad_mle(d$Y)

test_that("tidy() has one row per coefficient with the vcov() standard errors", {
  for (f in list(fit, mle, zadr(Y ~ depth, data = d, base = "clay"))) {
    td <- tidy(f, conf.int = TRUE, conf.level = 0.9)
    expect_s3_class(td, "tbl_df")
    expect_identical(names(td), c("component", "term", "estimate", "std.error", "statistic",
                                  "p.value", "conf.low", "conf.high"))
    # the parameters of coef() first, then those of a zero-pattern model
    k <- length(coef(f))
    expect_equal(td$estimate[seq_len(k)], unname(coef(f)))
    se <- unname(sqrt(diag(vcov(f))))
    expect_equal(td$std.error[seq_len(k)], se)
    if (!is.null(f$zero)) {
      expect_equal(td$estimate[-seq_len(k)], unname(coef(f, model = "zero")))
      expect_equal(td$std.error[-seq_len(k)], unname(sqrt(diag(vcov(f, model = "zero")))))
      expect_identical(td$component[-seq_len(k)],
                       rep(rownames(f$zero$coefficients), each = ncol(f$zero$coefficients)))
    } else {
      expect_identical(nrow(td), k)
    }
    tested <- td$component != "(phi)"
    expect_equal(td$statistic[tested], (td$estimate / td$std.error)[tested])
    expect_equal(td$p.value[tested], 2 * pnorm(-abs(td$estimate / td$std.error))[tested])
    expect_equal(cbind(td$conf.low, td$conf.high)[seq_len(k), ],
                 unname(confint(f, level = 0.9)))
    # the constant precision: estimated, not tested
    phi <- td[td$component == "(phi)", ]
    expect_identical(phi$term, "(phi)")
    expect_equal(phi$estimate, f$phi)
    expect_true(is.na(phi$statistic) && is.na(phi$p.value))
  }
  td <- tidy(fit)
  expect_false("conf.low" %in% names(td))
  # each row names its log-ratio and column of the model matrix
  be <- fit$coefficients
  for (i in seq_along(be))
    expect_identical(td$estimate[i], be[td$term[i], td$component[i]])
  expect_identical(unique(td$component[seq_len(length(be) + 1L)]), c("silt", "clay", "(phi)"))
  expect_identical(tidy(zadr(Y ~ depth, data = d, base = "silt"))$component[c(1, 3)],
                   c("sand", "clay"))
})

test_that("tidy() of the fit without covariates matches the intercept-only regression", {
  # two native routines, one model
  a <- tidy(mle)[1:3, ]
  b <- tidy(zadr(Y ~ 1, data = d))[1:3, ]
  expect_identical(a$component, b$component)
  expect_identical(a$term, b$term)
  expect_equal(a$estimate, b$estimate, tolerance = 1e-5)
  expect_equal(a$std.error, b$std.error, tolerance = 1e-5)
})

test_that("glance() reports the fit's likelihood, size and convergence", {
  for (f in list(fit, mle)) {
    g <- glance(f)
    expect_identical(nrow(g), 1L)
    ll <- logLik(f)
    expect_equal(g$logLik, as.numeric(ll))
    expect_identical(g$df, as.integer(attr(ll, "df")))
    expect_equal(g$AIC, AIC(f))
    expect_equal(g$BIC, BIC(f))
    expect_identical(g$nobs, n)
    expect_equal(g$phi, f$phi)
    expect_identical(g$precision, "constant")
    expect_identical(g$converged, f$converged)
    expect_identical(g$iterations, as.integer(f$iters))
  }
  expect_identical(glance(mle)$patterns, 2L)
  expect_identical(names(glance(fit)), c("nobs", "df", "logLik", "AIC", "BIC", "phi",
                                         "precision", "converged", "iterations"))
})

test_that("augment() adds fitted compositions and residuals row by row", {
  a <- augment(fit, type.residuals = "pearson")
  expect_s3_class(a, "tbl_df")
  expect_identical(nrow(a), n)
  comps <- c("sand", "silt", "clay")
  expect_true(all(c(names(model.frame(fit)), ".fitted", ".resid") %in% names(a)))
  expect_identical(colnames(a$.fitted), comps)
  expect_identical(colnames(a$.resid), comps)
  expect_equal(a$.fitted, fitted(fit), ignore_attr = TRUE)
  expect_equal(a$.resid, residuals(fit, type = "pearson"), ignore_attr = TRUE)
  # new data: predictions only
  nd <- data.frame(depth = c(0.2, 0.8), site = c("B", "A"))
  an <- augment(fit, newdata = nd)
  expect_equal(an$.fitted, predict(fit, nd), ignore_attr = TRUE)
  expect_identical(an$depth, nd$depth)
  expect_false(any(startsWith(names(an), ".resid")))
  # the default residuals are the quantile residuals
  aq <- augment(fit)
  expect_equal(aq$.resid, residuals(fit, type = "quantile"), ignore_attr = TRUE)
  expect_true(all(is.na(aq$.resid[d$Y[, "clay"] == 0, "clay"])))
  # the fit without covariates augments its compositions
  am <- augment(mle)
  fm <- fitted(mle)
  if (is.null(fm)) fm <- matrix(mle$mu, n, 3, byrow = TRUE)
  expect_equal(am$.fitted, fm, ignore_attr = TRUE)
  expect_equal(as.matrix(am[comps]), d$Y, ignore_attr = TRUE)
  expect_equal(am$.resid, residuals(mle, type = "quantile"), ignore_attr = TRUE)
  expect_equal(augment(mle, type.residuals = "response")$.resid,
               residuals(mle, type = "response"), ignore_attr = TRUE)
  am2 <- augment(mle, data = data.frame(id = seq_len(n)))
  expect_identical(names(am2), c("id", ".fitted", ".resid"))
  expect_identical(nrow(augment(mle, newdata = data.frame(id = 1:4))), 4L)
  # 0 rows: 0 rows, silently
  expect_silent(a0 <- augment(fit, newdata = d[0, ]))
  expect_identical(dim(a0$.fitted), c(0L, 3L))
  # row names come as a first column
  dr <- d
  rownames(dr) <- paste0("s", seq_len(n))
  ar <- augment(fit, data = dr)
  expect_identical(ar$.rownames, rownames(dr))
  expect_equal(ar[-1L], augment(fit, data = d))
})

test_that("augment() puts the rows back where missing values were dropped", {
  dm <- d
  dm$depth[c(3, 10)] <- NA
  for (na in list(na.omit, na.exclude)) {
    f <- zadr(Y ~ depth + site, data = dm, na.action = na)
    a <- augment(f, data = dm, type.residuals = "pearson")
    expect_identical(nrow(a), n)
    expect_true(all(is.na(a$.fitted[c(3, 10), "sand"])))
    expect_equal(a$.fitted[-c(3, 10), "clay"],
                 unname(fitted(f)[rownames(f$fitted.values), "clay"]))
    r <- residuals(f, type = "pearson")   # padded with NA rows for na.exclude
    expect_equal(a$.resid[-c(3, 10), "silt"], unname(r[rownames(f$fitted.values), "silt"]))
    expect_identical(nrow(augment(f, type.residuals = "pearson")), n - 2L)
  }
  expect_error(augment(f, data = dm[1:20, ]), "'data' has 20 rows but the fit used 148 of 150")
})

test_that("the generics are Pelvarin's and broom's alike", {
  expect_identical(Pelvarin::tidy, generics::tidy)
  expect_identical(Pelvarin::glance, generics::glance)
  expect_identical(Pelvarin::augment, generics::augment)
  skip_if_not_installed("broom")
  # broom re-exports the same generics, so loading it later changes nothing
  expect_identical(broom::tidy, generics::tidy)
  expect_equal(broom::tidy(fit), tidy(fit))
  expect_equal(broom::glance(mle), glance(mle))
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote(paste0(
                   "suppressMessages({library(Pelvarin); library(broom)});",
                   "y <- rzad(50, c(a = .5, b = .3, c = .2), 10);",
                   "cat(nrow(tidy(zad_mle(y))), nrow(glance(zadr(y ~ 1))))"))),
                 stdout = TRUE, stderr = TRUE)
  expect_identical(utils::tail(out, 1L), "3 1")
})

test_that("a precision model is tidied as its own coefficients and glanced by its formula", {
  pf <- zadr(Y ~ depth | depth + site, data = d)
  td <- tidy(pf)
  prec <- td[td$component == "(phi)", ]
  expect_identical(prec$term, c("(Intercept)", "depth", "siteB"))
  expect_equal(prec$estimate, unname(coef(pf, model = "precision")))
  se <- sqrt(diag(vcov(pf, model = "precision")))
  expect_equal(prec$statistic, unname(coef(pf, model = "precision") / se))
  g <- glance(pf)
  expect_true(is.na(g$phi))
  expect_identical(g$precision, "~depth + site")
  expect_identical(g$df, as.integer(attr(logLik(pf), "df")))
})

test_that("the tidiers follow broom's conventions (modeltests)", {
  skip_if_not_installed("modeltests")
  # (the checks look their glossary up on the search path)
  withr::local_package("modeltests")
  pf <- zadr(Y ~ depth | depth + site, data = d, zero = ~ site)
  for (f in list(fit, mle, pf)) {
    modeltests::check_tidy_output(tidy(f))
    modeltests::check_tidy_output(tidy(f, conf.int = TRUE))
  }
  # phi, precision and patterns have no counterpart in the glossary: the
  # checks of the layout, and every other column a glossary name
  gl <- list(glance(fit), glance(pf))
  do.call(modeltests::check_glance_outputs, c(gl, strict = FALSE))
  expect_identical(names(gl[[1]]), names(gl[[2]]))
  modeltests::check_glance_outputs(glance(mle), strict = FALSE)
  glossary <- modeltests::column_glossary
  known <- glossary$column[glossary$method == "glance"]
  expect_setequal(setdiff(names(glance(mle)), known), c("phi", "precision", "patterns"))
  nd <- d[c("depth", "site")]
  for (f in list(fit, pf))
    modeltests::check_augment_function(augment, f, data = d, newdata = nd)
  modeltests::check_augment_function(augment, mle, data = as.data.frame(d$Y),
                                     newdata = as.data.frame(d$Y))
})

test_that("tidy() refuses a level or a conf.int it cannot use, instead of NaN bounds", {
  # (qnorm() of a level outside (0, 1) is NaN, with R's "NaNs produced")
  cases <- list(two = list(conf.level = 2), zero = list(conf.level = 0),
                one = list(conf.level = 1), negative = list(conf.level = -0.5),
                na = list(conf.level = NA), two_levels = list(conf.level = c(0.9, 0.95)),
                text = list(conf.level = "0.9"), conf_int_text = list(conf.int = "yes"),
                conf_int_na = list(conf.int = NA))
  for (f in list(fit, mle)) for (nm in names(cases)) {
    args <- utils::modifyList(list(f, conf.int = TRUE), cases[[nm]])
    expect_error(do.call(tidy, args), "^tidy\\(\\): 'conf\\.(level|int)'",
                 class = "zad_input_error", info = nm)
  }
  # an unused level is not checked, and a good one gives confint()'s bounds
  expect_silent(tidy(fit, conf.level = 2))
  ci <- rbind(confint(fit, level = 0.8), confint(fit, level = 0.8, model = "zero"))
  td <- tidy(fit, conf.int = TRUE, conf.level = 0.8)
  expect_equal(td$conf.low, unname(ci[, 1]))
  expect_equal(td$conf.high, unname(ci[, 2]))
})
