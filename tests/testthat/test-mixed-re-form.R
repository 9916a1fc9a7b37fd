# `re.form` as a formula of some of a fit's group-effect terms: predictions
# recomputed here from X be + the named terms' V u (each term's design and
# grouping written afresh, its modes from fit$random$parts), the formulas of
# all or no terms against NULL and NA, simulations whose kept terms sit at
# their modes and whose other terms vary as their fitted covariance, and the
# errors for terms the fit does not have.

# The fits the tests share, made once: crossed site and year at D = 2 and
# D = 3 (with a zero-pattern model), plots nested in sites, and a random
# slope by site beside year's intercepts.
re_form_fits <- local({
  cache <- new.env()
  make <- list(
    crossed2 = function() zadr(Y ~ x + (1 | site) + (1 | year), data = several_groups(),
                               zero = NULL),
    crossed3 = function() zadr(Y ~ x + (1 | site) + (1 | year),
                               data = several_groups(D = 3, seed = 2)),
    nested2 = function() suppressWarnings(zadr(Y ~ x + (1 | site/plot),
                                               data = several_groups(), zero = NULL)),
    slopes2 = function() suppressWarnings(zadr(Y ~ x + (1 + x | site) + (1 | year),
                                               data = several_groups(sd_x = 0.3, seed = 3),
                                               zero = NULL)),
    site2 = function() zadr(Y ~ x + (1 | site), data = several_groups(), zero = NULL))
  function(key) {
    if (is.null(cache[[key]])) cache[[key]] <- make[[key]]()
    cache[[key]]
  }
})

# The levels of a term's grouping for rows `d`, written here: a variable, or
# the combination "plot:site" of the nested term.
levels_by_hand <- function(term, d) {
  if (term == "plot:site") paste(d$plot, d$site, sep = ":") else as.character(d[[term]])
}

# The predictors x'be + sum over the terms `kept` of v_t' u_t(level) of
# rows `d`: each term's design from its formula `lhs[[t]]`, its modes from
# fit$random$parts (a level the fit has not seen takes zero effects).
eta_by_hand <- function(fit, d, kept, lhs) {
  eta <- model.matrix(~ x, d) %*% fit$coefficients
  for (t in kept) {
    V <- model.matrix(lhs[[t]], d)
    U <- fit$random$parts[[t]]$modes
    i <- match(levels_by_hand(t, d), rownames(U))
    for (k in seq_len(ncol(eta))) {
      Uk <- U[ifelse(is.na(i), 1L, i), paste0(colnames(eta)[k], ":", colnames(V)), drop = FALSE]
      Uk[is.na(i), ] <- 0
      eta[, k] <- eta[, k] + rowSums(V * Uk)
    }
  }
  unname(eta)
}

mean_of_eta <- function(eta) {
  e <- exp(cbind(0, eta))
  unname(e / rowSums(e))
}

# Which re.form keeps which terms, on the fits above.
re_form_cases <- list(
  list(key = "crossed2", re = ~ (1 | site), kept = "site"),
  list(key = "crossed2", re = ~ (1 | year), kept = "year"),
  # a lone term without its parentheses, and inside diag()
  list(key = "crossed2", re = ~ 1 | year, kept = "year"),
  list(key = "crossed2", re = ~ diag(1 | site), kept = "site"),
  list(key = "crossed3", re = ~ (1 | site), kept = "site"),
  list(key = "crossed3", re = ~ 0 + (1 | year), kept = "year"),
  list(key = "nested2", re = ~ (1 | site), kept = "site"),
  list(key = "nested2", re = ~ (1 | plot:site), kept = "plot:site"),
  # the interaction's factors in the other order: the same grouping
  list(key = "nested2", re = ~ (1 | site:plot), kept = "plot:site"),
  list(key = "slopes2", re = ~ (1 + x | site), kept = "site"),
  list(key = "slopes2", re = ~ (x | site), kept = "site"),
  list(key = "slopes2", re = ~ (1 | year), kept = "year"))

lhs_of <- function(key) switch(key, slopes2 = list(site = ~ x, year = ~ 1),
                               nested2 = list(site = ~ 1, "plot:site" = ~ 1),
                               list(site = ~ 1, year = ~ 1))

test_that("predict() with re.form = ~ (some terms): X be plus the named terms' V u", {
  # new rows: seen and unseen levels, and only the grouping variables of the
  # terms named
  nd <- data.frame(x = c(-1, 0.5, 2, 0), site = c("1", "9", "2", "3"),
                   year = c("new", "2", "3", "4"), plot = c("1", "2", "9", "3"))
  for (cs in re_form_cases) {
    fit <- re_form_fits(cs$key)
    lab <- paste(cs$key, deparse1(cs$re))
    lhs <- lhs_of(cs$key)
    eta <- eta_by_hand(fit, fit$model, cs$kept, lhs)
    expect_equal(unname(predict(fit, re.form = cs$re, type = "link")), eta, tolerance = 1e-10,
                 label = lab)
    expect_equal(unname(predict(fit, re.form = cs$re, type = "mean")), mean_of_eta(eta),
                 tolerance = 1e-10, label = lab)
    # the term kept is not the whole of the modes' contribution
    expect_gt(max(abs(eta - eta_by_hand(fit, fit$model, names(lhs), lhs))), 1e-3)
    vars <- c("x", unlist(lapply(cs$kept, function(t) strsplit(t, ":")[[1L]])))
    nd_t <- nd[vars]
    expect_equal(unname(predict(fit, nd_t, re.form = cs$re, type = "link")),
                 eta_by_hand(fit, nd, cs$kept, lhs), tolerance = 1e-10, label = lab)
  }
})

test_that("re.form naming every term is NULL, and ~ 0 is NA", {
  cases <- list(
    list(key = "crossed2", all = list(~ (1 | site) + (1 | year), ~ (1 | year) + (1 | site),
                                      ~ diag(1 | site) + (1 | year))),
    list(key = "crossed3", all = list(~ (1 | site) + (1 | year))),
    list(key = "nested2", all = list(~ (1 | site/plot), ~ (1 | site) + (1 | plot:site))),
    list(key = "slopes2", all = list(~ (x | site) + (1 | year))),
    list(key = "site2", all = list(~ (1 | site), ~ 1 | site)))
  for (cs in cases) {
    fit <- re_form_fits(cs$key)
    nd <- data.frame(x = c(0.3, -1), site = c("2", "new"), year = c("1", "5"),
                     plot = c("1", "3"))
    for (type in c("link", "mean", "response")) {
      for (f in cs$all) {
        expect_identical(predict(fit, re.form = f, type = type), predict(fit, type = type),
                         label = paste(cs$key, deparse1(f), type))
        if (type != "response" || !is.null(fit$zero))
          expect_identical(predict(fit, nd, re.form = f, type = type),
                           predict(fit, nd, type = type))
      }
      expect_identical(predict(fit, re.form = ~ 0, type = type),
                       predict(fit, re.form = NA, type = type))
    }
    expect_identical(simulate(fit, 2, seed = 3, re.form = cs$all[[1L]]),
                     simulate(fit, 2, seed = 3, re.form = NULL))
    expect_identical(simulate(fit, 2, seed = 3, re.form = ~ 0), simulate(fit, 2, seed = 3))
    expect_identical(fitted(fit, re.form = cs$all[[1L]]), fitted(fit))
    expect_identical(residuals(fit, "quantile", re.form = ~ 0),
                     residuals(fit, "quantile", re.form = NA))
  }
  # the fixed part alone
  fit <- re_form_fits("crossed2")
  expect_equal(unname(predict(fit, re.form = ~ 0, type = "link")),
               unname(model.matrix(~ x, fit$model) %*% fit$coefficients), tolerance = 1e-12)
})

test_that("fitted(), residuals() and augment() follow re.form", {
  for (cs in re_form_cases[c(1L, 5L, 8L, 10L)]) {
    fit <- re_form_fits(cs$key)
    mu <- mean_of_eta(eta_by_hand(fit, fit$model, cs$kept, lhs_of(cs$key)))
    dimnames(mu) <- dimnames(fit$y)
    f <- fitted(fit, re.form = cs$re)
    expect_identical(f, predict(fit, re.form = cs$re))
    a <- generics::augment(fit, re.form = cs$re, type.residuals = "response")
    expect_equal(unname(a$.fitted), unname(f))
    r <- residuals(fit, "response", re.form = cs$re)
    expect_equal(unname(a$.resid), unname(r))
    if (is.null(fit$zero)) {
      # conditioning on the patterns: E(y) is the mean renormalised over the
      # positive parts, which at D = 2 without zeros is the mean itself
      expect_equal(unname(f), unname(mu), tolerance = 1e-10)
      expect_equal(unname(r), unname(fit$y - mu), tolerance = 1e-10)
      # quantile residuals: the Beta distribution of each share at that mean
      rq <- residuals(fit, "quantile", re.form = cs$re)
      b <- qnorm(pbeta(fit$y[, 2L], fit$phi * mu[, 2L], fit$phi * (1 - mu[, 2L])))
      expect_equal(unname(rq[, 2L]), b, tolerance = 1e-8)
    }
    # new data (of a fit with a zero-pattern model, which predicts the
    # zeros of new rows): predictions with the named terms only
    if (!is.null(fit$zero)) {
      nd <- data.frame(x = c(0.5, 1), site = c("1", "4"), year = c("2", "new"))
      an <- generics::augment(fit, newdata = nd, re.form = cs$re)
      expect_equal(an$.fitted, unname(predict(fit, nd, re.form = cs$re)), ignore_attr = TRUE)
      expect_false(isTRUE(all.equal(an$.fitted, unname(predict(fit, nd)),
                                    check.attributes = FALSE)))
    }
  }
  # rows dropped for missing values come back as NA rows, the others as above
  d <- several_groups()
  d$x[c(3, 50)] <- NA
  fit <- zadr(Y ~ x + (1 | site) + (1 | year), data = d, zero = NULL, na.action = na.exclude)
  ok <- !is.na(d$x)
  mu <- mean_of_eta(eta_by_hand(fit, d[ok, ], "site", lhs_of("crossed2")))
  for (r in list(fitted(fit, re.form = ~ (1 | site)),
                 d$Y - residuals(fit, "response", re.form = ~ (1 | site)))) {
    expect_identical(dim(r), c(nrow(d), 2L))
    expect_true(all(is.na(r[!ok, ])))
    expect_equal(unname(r[ok, ]), mu, tolerance = 1e-10)
  }
  fit <- re_form_fits("crossed2")
  expect_warning(fitted(fit, bogus = 1), "fitted\\(\\): argument not used: bogus")
  expect_warning(generics::augment(fit, bogus = 1), "augment\\(\\): argument not used: bogus")
})

# Draws at a precision so large that each row's log-ratios are its
# predictors (to about 1e-5): what is left of them after x'be and the kept
# term's modes are the new effects of the other term, one value per level.
new_effects_of_draws <- function(fit, kept, other, nsim, seed) {
  big <- fit
  big$phi <- 1e10
  d <- fit$model
  sims <- simulate(big, nsim, seed = seed, re.form = reformulate(sprintf("(1 | %s)", kept)))
  base <- eta_by_hand(fit, d, kept, list(site = ~ 1, year = ~ 1))
  lev <- as.character(d[[other]])
  lapply(sims, function(y) {
    y[y == 0] <- NA
    t <- log(y[, -1L, drop = FALSE] / y[, 1L]) - base
    # (each level's effects, and how far the rows of the level are from them)
    u <- apply(t, 2L, function(v) tapply(v, lev, mean, na.rm = TRUE))
    spread <- max(abs(t - u[lev, , drop = FALSE]), na.rm = TRUE)
    list(u = matrix(u, ncol = ncol(t)), spread = spread)
  })
}

test_that("simulate(re.form = ~ (1 | a)): a's modes kept, new effects of the others", {
  skip_long_r()
  cases <- list(
    list(key = "crossed2", kept = "site", other = "year"),
    list(key = "crossed2", kept = "year", other = "site"),
    list(key = "crossed3", kept = "site", other = "year"))
  for (cs in cases) {
    fit <- re_form_fits(cs$key)
    nsim <- 1500
    draws <- new_effects_of_draws(fit, cs$kept, cs$other, nsim, seed = 9)
    lab <- paste(cs$key, cs$kept)
    # every row of a level of the other term has the same effect: the kept
    # term's part is exactly its modes
    expect_lt(max(vapply(draws, `[[`, 1, "spread")), 1e-2, label = lab)
    # the other term's effects: mean zero, covariance its fitted Sigma
    U <- do.call(rbind, lapply(draws, `[[`, "u"))
    Sigma <- unname(fit$random$parts[[cs$other]]$Sigma)
    se <- sqrt(diag(Sigma) / nrow(U))
    expect_lt(max(abs(colMeans(U)) / se), 4, label = lab)
    expect_equal(unname(cov(U)), Sigma, tolerance = 0.08, label = lab)
    # and they are new in each draw, not the other term's modes
    expect_gt(sd(U[, 1L]), 0.5 * sqrt(Sigma[1L, 1L]))
  }
})

test_that("re.form: terms the fit does not have, and formulas that are not of terms", {
  fit <- re_form_fits("crossed2")
  nested <- re_form_fits("nested2")
  cases <- list(
    list(fit = fit, re = ~ (1 | plot), msg = "names the term \\(1 \\| plot\\).*\\(1 \\| year\\)"),
    list(fit = fit, re = ~ (x | site), msg = "names the term \\(x \\| site\\)"),
    list(fit = fit, re = ~ (1 | site) + (1 | plot), msg = "\\(1 \\| plot\\)"),
    list(fit = nested, re = ~ (1 | year), msg = "\\(1 \\| year\\).*\\(1 \\| plot:site\\)"),
    list(fit = nested, re = ~ (1 | plot), msg = "\\(1 \\| plot\\)"),
    list(fit = fit, re = ~ x, msg = "holds x, which is not a group-effect term"),
    list(fit = fit, re = ~ x + (1 | site), msg = "holds x, which is not"),
    list(fit = fit, re = Y ~ (1 | site), msg = "one-sided formula"),
    list(fit = fit, re = ~ (1 || site), msg = "\\(lhs \\|\\| g\\)"),
    list(fit = fit, re = "~ (1 | site)", msg = "NULL.*NA.*one-sided formula"),
    list(fit = fit, re = TRUE, msg = "NULL.*NA.*one-sided formula"))
  calls <- list(
    predict = function(f, re) predict(f, re.form = re),
    simulate = function(f, re) simulate(f, 1, seed = 1, re.form = re),
    fitted = function(f, re) fitted(f, re.form = re),
    residuals = function(f, re) residuals(f, re.form = re),
    augment = function(f, re) generics::augment(f, re.form = re),
    plot = function(f, re) plot(f, which = 1, re.form = re))
  for (cs in cases) for (fn in names(calls)) {
    lab <- paste(fn, deparse1(cs$re))
    msg <- paste0("^", fn, "\\(\\): .*", cs$msg)
    expect_error(calls[[fn]](cs$fit, cs$re), msg, class = "zad_input_error", label = lab)
  }
  # new data lacking a named term's grouping variable: said as before
  expect_error(predict(fit, data.frame(x = 1), re.form = ~ (1 | year)), "'year'",
               class = "zad_input_error")
})

test_that("marginaleffects and emmeans with re.form formulas", {
  skip_if_not_installed("marginaleffects")
  fit <- re_form_fits("crossed3")
  nd <- data.frame(x = c(0, 1, 0.5), site = c("1", "2", "new"), year = c("3", "1", "4"))
  for (cs in Filter(function(cs) cs$key == "crossed3", re_form_cases)) {
    mp <- suppressWarnings(marginaleffects::predictions(fit, newdata = nd, type = "mean",
                                                        re.form = cs$re))
    want <- mean_of_eta(eta_by_hand(fit, nd, cs$kept, lhs_of("crossed3")))
    expect_equal(mp$estimate, as.vector(want), tolerance = 1e-10)
    # the delta method over the fixed parameters, the modes held: by hand
    # from central differences of the same predictions
    V <- vcov(fit, model = "mean")
    pr <- function(be) {
      f <- fit
      f$coefficients[] <- be
      as.vector(predict(f, nd, type = "mean", re.form = cs$re))
    }
    be <- as.vector(fit$coefficients)
    J <- sapply(seq_along(be), function(i) {
      h <- replace(numeric(length(be)), i, 1e-6)
      (pr(be + h) - pr(be - h)) / 2e-6
    })
    expect_equal(mp$std.error, sqrt(diag(J %*% V %*% t(J))), tolerance = 1e-4)
  }
  skip_if_not_installed("emmeans")
  em0 <- summary(emmeans::emmeans(fit, ~ x | component, at = list(x = 0.4), mode = "mean",
                                  re.form = ~ 0))
  expect_equal(em0$emmean, as.vector(predict(fit, data.frame(x = 0.4), type = "mean",
                                             re.form = NA)), tolerance = 1e-10)
  expect_error(emmeans::emmeans(fit, ~ x, mode = "mean", re.form = ~ (1 | site)),
               "effects of zero", class = "zad_unsupported_error")
})
