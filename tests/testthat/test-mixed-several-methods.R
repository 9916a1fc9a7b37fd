# The methods of fits with several group-effect terms, crossed (site and
# year) and nested (plots within sites): predictions recomputed here from
# X be + the sum over the terms of V u, intervals of every term's standard
# deviations by the delta method by hand, likelihood-ratio tests and their
# boundary p-values recomputed, and simulations against the model's
# moments.

# The fits the tests share, made once.
several_fits <- local({
  cache <- new.env()
  make <- list(
    crossed2 = function() zadr(Y ~ x + (1 | site) + (1 | year), data = several_groups(),
                               zero = NULL),
    site2 = function() zadr(Y ~ x + (1 | site), data = several_groups(), zero = NULL),
    nested2 = function() suppressWarnings(zadr(Y ~ x + (1 | site/plot),
                                               data = several_groups(), zero = NULL)),
    crossed3 = function() zadr(Y ~ x + (1 | site) + (1 | year), data = several_groups(D = 3,
                                                                                       seed = 2)),
    nested3 = function() suppressWarnings(zadr(Y ~ x + (1 | site/plot),
                                               data = several_groups(D = 3, seed = 2))),
    slopes2 = function() suppressWarnings(zadr(Y ~ x + (1 + x | site) + (1 | year),
                                               data = several_groups(sd_x = 0.3, seed = 3),
                                               zero = NULL)))
  function(key) {
    if (is.null(cache[[key]])) cache[[key]] <- make[[key]]()
    cache[[key]]
  }
})

# The predictors x'be + sum over the terms of v' u_(level) of rows `d`,
# computed here: each term's design from its formula, its modes from
# ranef() (a level the fit has not seen takes zero effects).
predictors_by_hand <- function(fit, d, lhs) {
  X <- model.matrix(~ x, d)
  eta <- X %*% fit$coefficients
  re <- ranef(fit)
  for (t in names(re)) {
    V <- model.matrix(lhs[[t]], d)
    U <- as.matrix(re[[t]])
    lev <- if (t == "plot:site") paste(d$plot, d$site, sep = ":") else as.character(d[[t]])
    for (k in seq_len(ncol(eta))) {
      cols <- paste0(colnames(eta)[k], ":", colnames(V))
      Uk <- U[match(lev, rownames(U)), cols, drop = FALSE]
      Uk[is.na(Uk)] <- 0
      eta[, k] <- eta[, k] + rowSums(V * Uk)
    }
  }
  eta
}

test_that("predict() with every term's modes, with none, and on new levels of each term", {
  cases <- list(
    list(key = "crossed2", lhs = list(site = ~ 1, year = ~ 1)),
    list(key = "nested2", lhs = list(site = ~ 1, "plot:site" = ~ 1)),
    list(key = "crossed3", lhs = list(site = ~ 1, year = ~ 1)),
    list(key = "nested3", lhs = list(site = ~ 1, "plot:site" = ~ 1)),
    list(key = "slopes2", lhs = list(site = ~ x, year = ~ 1)))
  for (cs in cases) {
    fit <- several_fits(cs$key)
    d <- fit$model
    eta <- predictors_by_hand(fit, d, cs$lhs)
    expect_equal(unname(predict(fit, type = "link")), unname(eta), tolerance = 1e-10,
                 info = cs$key)
    expect_equal(unname(predict(fit, type = "link", re.form = NA)),
                 unname(model.matrix(~ x, d) %*% fit$coefficients), tolerance = 1e-12,
                 info = cs$key)
    # fitted() and residuals() follow the modes of every term
    mu <- exp(cbind(0, eta))
    mu <- mu / rowSums(mu)
    expect_equal(unname(predict(fit, type = "mean")), unname(mu), tolerance = 1e-10)
    if (is.null(fit$zero))
      expect_equal(unname(residuals(fit, type = "response")), unname(fit$y - fitted(fit)),
                   tolerance = 1e-12)
    # new rows: seen and unseen levels of each term, in any combination
    nd <- data.frame(x = c(-1, 0.5, 2, 0), site = c("1", "9", "2", "99"),
                     year = c("new", "2", "3", "new"), plot = c("1", "2", "9", "1"))
    expect_equal(unname(predict(fit, nd, type = "link")),
                 unname(predictors_by_hand(fit, nd, cs$lhs)), tolerance = 1e-10,
                 info = cs$key)
  }
  # a term's grouping variable missing from newdata: said, with what to use
  fit <- several_fits("crossed2")
  expect_error(predict(fit, data.frame(x = 1, site = "1")), "'year'.*re.form = NA",
               class = "zad_input_error")
  expect_error(predict(fit, re.form = ~ (1 | plot)), "\\(1 \\| plot\\)",
               class = "zad_input_error")
  expect_equal(unname(predict(fit, data.frame(x = 1), re.form = NA, type = "link")),
               unname(cbind(1, 1) %*% fit$coefficients))
})

test_that("VarCorr(), ranef() and their data frame: one entry per term, in formula order", {
  for (key in c("crossed2", "nested2", "crossed3", "nested3", "slopes2")) {
    fit <- several_fits(key)
    vc <- VarCorr(fit)
    re <- ranef(fit)
    nm <- if (startsWith(key, "nested")) c("site", "plot:site") else c("site", "year")
    expect_named(vc, nm)
    expect_named(re, nm)
    lev <- list(site = 8L, year = 5L, "plot:site" = 24L)
    for (t in nm) {
      S <- vc[[t]]
      expect_equal(attr(S, "stddev"), sqrt(diag(S)))
      expect_equal(nrow(re[[t]]), lev[[t]])
      expect_identical(colnames(re[[t]]), rownames(S))
      expect_equal(dim(attr(re[[t]], "condVar")), c(nrow(S), nrow(S), lev[[t]]))
    }
    df <- as.data.frame(re)
    expect_identical(unique(df$grpvar), nm)
    expect_equal(nrow(df), sum(vapply(re, function(u) nrow(u) * ncol(u), 1)))
    sub <- df[df$grpvar == nm[2L], ]
    u <- as.matrix(re[[nm[2L]]])
    expect_equal(sub$condval, as.vector(u))
    expect_equal(sub$condsd, as.vector(sqrt(t(apply(attr(re[[nm[2L]]], "condVar"), 3L, diag)))))
  }
})

test_that("print() and summary() give a block per term with its number of groups", {
  fit <- several_fits("crossed2")
  for (out in list(capture.output(print(fit)), capture.output(print(summary(fit))))) {
    expect_true(any(grepl("^Group effects 'site' \\(8 groups\\):", out)))
    expect_true(any(grepl("^Group effects 'year' \\(5 groups\\):", out)))
    expect_true(any(grepl("240 observations; groups: site, 8; year, 5", out, fixed = TRUE)))
  }
  expect_equal(summary(fit)$ngroups, c(site = 8L, year = 5L))
  out <- capture.output(print(several_fits("slopes2")))
  expect_true(any(grepl("Group effects 'site' (8 groups):", out, fixed = TRUE)))
  # logLik counts the fixed parameters and every term's entries of L
  expect_equal(attr(logLik(fit), "df"), 2 + 1 + 2)
  expect_equal(attr(logLik(several_fits("crossed3")), "df"), 4 + 1 + 3 + 3 + 1)
  expect_equal(attr(logLik(several_fits("slopes2")), "df"), 2 + 1 + 3 + 1)
  expect_equal(nobs(fit), 240)
})

test_that("confint(): Wald intervals of every term's standard deviations, by hand", {
  # the log standard deviation of effect i of a term is log |row i of L|:
  # its gradient in the term's entries of L (theta, column by column) by
  # central differences, and its standard error from theta's covariance
  for (key in c("crossed2", "crossed3", "slopes2")) {
    fit <- several_fits(key)
    parts <- fit$random$parts
    ci <- confint(fit, model = "random", level = 0.9)
    V <- fit$random$vcov
    first <- nrow(V) - fit$random$npar
    want <- NULL
    for (p in parts) {
      m <- nrow(p$Sigma)
      idx <- if (p$diag) cbind(seq_len(m), seq_len(m)) else
        which(lower.tri(diag(m), diag = TRUE), arr.ind = TRUE)
      logsd <- function(th) {
        L <- matrix(0, m, m)
        L[idx] <- th
        log(sqrt(rowSums(L^2)))
      }
      th <- first + seq_len(nrow(idx))
      first <- first + nrow(idx)
      J <- num_jacobian(logsd, p$theta)
      se <- sqrt(diag(J %*% V[th, th] %*% t(J)))
      r <- exp(logsd(p$theta) + outer(se, qnorm(c(0.05, 0.95))))
      rownames(r) <- paste0("sd__", rownames(p$Sigma), "|", p$name)
      want <- rbind(want, r)
    }
    expect_equal(unname(ci), unname(want), tolerance = 1e-6, info = key)
    expect_identical(rownames(ci), rownames(want))
    # the full table ends with them, and parm picks a row by its name
    full <- confint(fit, level = 0.9)
    expect_equal(full[rownames(want), ], ci)
    expect_equal(confint(fit, parm = rownames(want)[1L], level = 0.9), ci[1L, , drop = FALSE])
  }
  expect_identical(rownames(confint(several_fits("crossed2"), model = "random")),
                   c("sd__b:(Intercept)|site", "sd__b:(Intercept)|year"))
})

test_that("tidy() and glance(): a group column per term, the numbers of groups per term", {
  fit <- several_fits("crossed3")
  td <- generics::tidy(fit, conf.int = TRUE)
  ran <- td[td$effect == "ran_pars", ]
  expect_identical(unique(ran$group), c("site", "year"))
  vc <- VarCorr(fit)
  for (t in c("site", "year")) {
    rows <- ran[ran$group == t, ]
    S <- vc[[t]]
    expect_identical(rows$term, c("sd__b:(Intercept)", "sd__c:(Intercept)",
                                  "cor__b:(Intercept).c:(Intercept)"))
    expect_equal(rows$estimate, unname(c(sqrt(diag(S)), cov2cor(S)[2, 1])))
  }
  ci <- confint(fit, model = "random")
  sdr <- ran[startsWith(ran$term, "sd__"), ]
  expect_equal(sdr$conf.low, unname(ci[, 1L]))
  expect_equal(sdr$conf.high, unname(ci[, 2L]))
  gl <- generics::glance(fit)
  expect_identical(c(gl$ngroups_site, gl$ngroups_year), c(8L, 5L))
  expect_equal(gl$df, attr(logLik(fit), "df"))
  aug <- generics::augment(several_fits("crossed2"))
  expect_true(all(c("site", "year") %in% names(aug)))
  expect_equal(unname(aug$.fitted), unname(fitted(several_fits("crossed2"))))
})

test_that("anova(): a whole term dropped is tested with its boundary mixture, recomputed", {
  skip_long_r()
  f2 <- several_fits("crossed2")
  f1 <- several_fits("site2")
  d <- several_groups()
  f0 <- zadr(Y ~ x, data = d, zero = NULL)
  fy <- zadr(Y ~ x + (1 | year), data = d, zero = NULL)
  lr <- function(a, b) 2 * (b$loglik - a$loglik)
  mix <- function(s, k) 0.5 * pchisq(s, k - 1, lower.tail = FALSE) +
    0.5 * pchisq(s, k, lower.tail = FALSE)
  ds <- several_groups(sd_x = 0.3, seed = 3)
  s2 <- several_fits("slopes2")
  s1 <- zadr(Y ~ x + (1 | site) + (1 | year), data = ds, zero = NULL)
  d3 <- several_groups(D = 3, seed = 2)
  g2 <- several_fits("crossed3")
  g1 <- zadr(Y ~ x + (1 | site), data = d3)
  cases <- list(
    # the year term (one variance) added to the site term, or the site term to the year term
    list(fits = list(f1, f2), k = 1, p = mix(lr(f1, f2), 1), note = "50:50 mixture"),
    list(fits = list(fy, f2), k = 1, p = mix(lr(fy, f2), 1), note = "50:50 mixture"),
    # a slope in the site term with its covariance with the site intercept
    list(fits = list(s1, s2), k = 2, p = mix(lr(s1, s2), 2), note = "50:50 mixture"),
    # a term of two intercepts and their covariance: several variances at once
    list(fits = list(g1, g2), k = 3, p = pchisq(lr(g1, g2), 3, lower.tail = FALSE),
         note = "conservative"))
  for (cs in cases) {
    a <- do.call(anova, cs$fits)
    expect_equal(a$Df[2L], cs$k)
    expect_equal(a$Chisq[2L], lr(cs$fits[[1L]], cs$fits[[2L]]), tolerance = 1e-10)
    expect_equal(a[["Pr(>Chisq)"]][2L], cs$p, tolerance = 1e-12)
    expect_match(paste(attr(a, "heading"), collapse = " "), cs$note)
    # the larger model first: the same test
    expect_equal(do.call(anova, rev(cs$fits))[["Pr(>Chisq)"]][2L], cs$p, tolerance = 1e-12)
  }
  # a chain from no group effects to both terms
  a <- anova(f0, f1, f2)
  expect_equal(a[["Pr(>Chisq)"]][-1L], c(mix(lr(f0, f1), 1), mix(lr(f1, f2), 1)),
               tolerance = 1e-12)
  # not nested: a term the larger fit lacks, or a term's entries it lacks
  fp <- suppressWarnings(zadr(Y ~ x + (1 | year) + (1 | plot), data = d, zero = NULL))
  fxy <- suppressWarnings(zadr(Y ~ x + (1 | site) + (0 + x | year), data = d, zero = NULL))
  fx <- suppressWarnings(zadr(Y ~ x + (1 | site) + (1 + x | year), data = d, zero = NULL))
  f2p <- suppressWarnings(zadr(Y ~ x + (1 | site) + (1 | year) + (1 | plot), data = d,
                               zero = NULL))
  bad <- list(list(f1, fp, "'site'"), list(fxy, f2p, "b:x \\(year\\)"))
  for (b in bad)
    expect_error(anova(b[[1]], b[[2]]), paste0("not nested.*", b[[3]]),
                 class = "zad_unsupported_error")
  # a term's own effects grown: nested, the whole term compared
  a <- anova(fxy, fx)
  expect_equal(a[["Pr(>Chisq)"]][2L], mix(lr(fxy, fx), 2), tolerance = 1e-12)
  # two terms on one factor are one block-diagonal covariance: the slopes
  # alone are nested in it (the intercepts' variance added, on its
  # boundary), and it in the unstructured one (a covariance added, inside
  # its space: the plain chi-square)
  sx <- suppressWarnings(zadr(Y ~ x + (0 + x | site) + (1 | year), data = ds, zero = NULL))
  sd2 <- suppressWarnings(zadr(Y ~ x + (1 | site) + (0 + x | site) + (1 | year), data = ds,
                               zero = NULL))
  expect_identical(names(sd2$random$parts), c("site", "site.1", "year"))
  a <- anova(sx, sd2, s2)
  expect_equal(a[["Pr(>Chisq)"]][-1L],
               c(mix(lr(sx, sd2), 1), pchisq(lr(sd2, s2), 1, lower.tail = FALSE)),
               tolerance = 1e-12)
  expect_error(anova(sd2, s1), NA)
})

test_that("simulate(): fitted effects of every term, or new ones with each term's variance", {
  skip_long_r()
  fit <- several_fits("crossed2")
  d <- fit$model
  mu <- fitted(fit)[, "b"]
  nsim <- 1500
  # with the fitted effects, the rows' means are the fitted means and the
  # draws of different rows are independent
  s <- simulate(fit, nsim, seed = 5, re.form = NULL)
  yb <- t(vapply(s, function(y) y[, "b"], numeric(nrow(d))))
  phi <- fit$phi
  z <- (colMeans(yb) - mu) / sqrt(mu * (1 - mu) / (phi + 1) / nsim)
  expect_lt(abs(mean(z^2) - 1), 0.2)
  # with new effects, the log-ratios t of two rows covary by the terms they
  # share (site's, year's, both or neither): given the effects the rows are
  # independent, with E(t | u) = digamma(mu phi) - digamma((1 - mu) phi), so
  # the covariance is that of E(t | u) over effects drawn here from the
  # fitted variances
  s <- simulate(fit, nsim, seed = 6)
  t_lr <- t(vapply(s, function(y) log(y[, "b"] / y[, "a"]), numeric(nrow(d))))
  C <- cov(t_lr)
  same_site <- outer(d$site, d$site, "==")
  same_year <- outer(d$year, d$year, "==")
  off <- upper.tri(C)
  set.seed(11)
  ndraw <- 4000
  sds <- vapply(VarCorr(fit), attr, 1, "stddev")
  us <- matrix(rnorm(ndraw * 8, sd = sds[["site"]]), ndraw)
  uy <- matrix(rnorm(ndraw * 5, sd = sds[["year"]]), ndraw)
  eta <- outer(rep(1, ndraw), as.vector(cbind(1, d$x) %*% fit$coefficients)) +
    us[, as.integer(d$site)] + uy[, as.integer(d$year)]
  m <- plogis(eta)
  Cm <- cov(digamma(m * phi) - digamma((1 - m) * phi))
  cases <- list(same_site & !same_year, !same_site & same_year, same_site & same_year)
  for (sel in cases)
    expect_equal(mean(C[off & sel]), mean(Cm[off & sel]), tolerance = 0.06)
  expect_lt(abs(mean(C[off & !same_site & !same_year])), 0.01)
  # the fitted effects shared by none: covariances near zero everywhere
  s0 <- simulate(fit, 300, seed = 7, re.form = NULL)
  t0 <- t(vapply(s0, function(y) log(y[, "b"] / y[, "a"]), numeric(nrow(d))))
  expect_lt(abs(mean(cov(t0)[off & same_site & same_year])), 0.02)
})

test_that("confint(method = \"boot\") of several terms refits draws through the front end", {
  skip_long_r()
  fit <- several_fits("crossed2")
  b <- confint(fit, method = "boot", R = 3, seed = 4)
  sd_names <- c("sd__b:(Intercept)|site", "sd__b:(Intercept)|year")
  expect_identical(rownames(b), c(names(coef(fit)), sd_names))
  reps <- attr(b, "replicates")
  y1 <- withr::with_preserve_seed({
    set.seed(4, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
    y <- simulate(fit, 3)$sim_1
    RNGkind("Mersenne-Twister", "Inversion", "Rejection")
    y
  })
  d1 <- fit$model
  d1$Y <- y1
  f1 <- zadr(Y ~ x + (1 | site) + (1 | year), data = d1, zero = NULL)
  expect_equal(unname(reps[1L, ]),
               unname(c(coef(f1), vapply(VarCorr(f1), attr, 1, "stddev"))), tolerance = 1e-8)
})

test_that("update(), formula(), drop1() and step() on several terms", {
  skip_long_r()
  f2 <- several_fits("crossed2")
  f1 <- several_fits("site2")
  expect_identical(deparse1(formula(f2)), "Y ~ x + (1 | site) + (1 | year)")
  d <- f2$model
  up <- update(f1, . ~ . + (1 | year))
  expect_equal(up$loglik, f2$loglik, tolerance = 1e-8)
  expect_identical(names(up$random$parts), c("site", "year"))
  down <- update(f2, . ~ . - (1 | year))
  expect_equal(down$loglik, f1$loglik, tolerance = 1e-8)
  none <- update(f2, . ~ . - (1 | year) - (1 | site))
  expect_s3_class(none, "zadr")
  expect_false(inherits(none, "zadr_mixed"))
  # drop1: each fixed term dropped, the group effects of both terms kept
  dr <- drop1(f2)
  expect_error(drop1(f2, scope = ~ (1 | year)), "anova\\(fit", class = "zad_unsupported_error")
  f_no_x <- zadr(Y ~ 1 + (1 | site) + (1 | year), data = d, zero = NULL)
  expect_equal(dr$logLik[2L], f_no_x$loglik, tolerance = 1e-6)
  expect_equal(dr$LRT[2L], 2 * (f2$loglik - f_no_x$loglik), tolerance = 1e-6)
  # step() keeps x here, and its result refits with both terms
  st <- step(f2, trace = 0)
  expect_equal(st$loglik, f2$loglik)
  expect_identical(names(update(st, zero = NULL)$random$parts), c("site", "year"))
  for (out in list(capture.output(print(st)), capture.output(print(summary(st)))))
    expect_true(any(grepl("Y ~ x + (1 | site) + (1 | year)", out, fixed = TRUE)))
})

test_that("add1() refits with each fixed term added, the group effects of both terms kept", {
  skip_long_r()
  f2 <- several_fits("crossed2")
  d <- several_groups()
  a <- add1(f2, ~ . + x2)
  big <- zadr(Y ~ x + (1 | site) + (1 | year) + x2, data = d, zero = NULL)
  expect_identical(rownames(a), c("<none>", "x2"))
  expect_equal(a$logLik, c(f2$loglik, big$loglik), tolerance = 1e-8)
  expect_equal(a$Df[2L], 1)
  lr <- 2 * (big$loglik - f2$loglik)
  expect_equal(a$LRT[2L], lr, tolerance = 1e-6)
  expect_equal(a[["Pr(>Chi)"]][2L], pchisq(lr, 1, lower.tail = FALSE), tolerance = 1e-6)
  expect_equal(a$AIC, c(AIC(f2), AIC(big)), tolerance = 1e-8)
  # a group-effect term is tested by anova(), with its boundary p-value;
  # REML criteria of different mean parts are not compared
  expect_error(add1(f2, ~ . + (1 | plot)), "anova\\(fit", class = "zad_unsupported_error")
  expect_warning(add1(f2, ~ . + x2, bogus = 1), "not used: bogus")
  fr <- zadr(Y ~ x + (1 | site) + (1 | year), data = d, zero = NULL, REML = TRUE)
  expect_error(add1(fr, ~ . + x2), "REML = FALSE", class = "zad_input_error")
  # forwards from no fixed covariate: step() adds x, the terms kept
  f_none <- zadr(Y ~ 1 + (1 | site) + (1 | year), data = d, zero = NULL)
  st <- step(f_none, scope = list(lower = ~ 1, upper = ~ x), trace = 0)
  expect_equal(st$loglik, f2$loglik, tolerance = 1e-8)
  expect_identical(names(st$random$parts), c("site", "year"))
})

test_that("marginaleffects and emmeans on several terms: as predict() with and without modes", {
  skip_if_not_installed("marginaleffects")
  fit <- several_fits("crossed3")
  nd <- data.frame(x = c(0, 1, 0.5), site = c("1", "2", "new"), year = c("3", "new", "4"))
  for (re in list(NULL, NA)) {
    mp <- suppressWarnings(marginaleffects::predictions(fit, newdata = nd, type = "mean",
                                                        re.form = re))
    eta <- predictors_by_hand(fit, nd, list(site = ~ 1, year = ~ 1))
    if (!is.null(re)) eta <- model.matrix(~ x, nd) %*% fit$coefficients
    mu <- exp(cbind(0, eta))
    expect_equal(mp$estimate, as.vector(mu / rowSums(mu)), tolerance = 1e-10)
  }
  # average slopes in x, conditional on every term's modes by default: the
  # mean over the rows of the derivative of each share
  d <- several_groups(D = 3, seed = 2)
  sl <- marginaleffects::avg_slopes(fit, variables = "x", type = "mean")
  h <- 1e-5
  up <- predict(fit, transform(d, x = x + h), type = "mean")
  dn <- predict(fit, transform(d, x = x - h), type = "mean")
  expect_equal(sl$estimate, unname(colMeans((up - dn) / (2 * h))), tolerance = 1e-5)
  skip_if_not_installed("emmeans")
  xs <- c(0.2, 0.8)
  em <- summary(emmeans::emmeans(fit, ~ x | component, at = list(x = xs), mode = "mean"))
  want <- predict(fit, data.frame(x = xs), type = "mean", re.form = NA)
  expect_equal(em$emmean, as.vector(want), tolerance = 1e-10)
})

test_that("plot() draws the modes of every term, each panel named by its term", {
  fit <- several_fits("crossed3")
  rec <- segments_recorder()
  expect_invisible(plot(fit, which = 3, level = 0.9))
  expect_length(rec$drawn, 4L)
  # in order: site's two effects, then year's
  re <- ranef(fit)
  i <- 0L
  for (t in c("site", "year")) for (e in 1:2) {
    i <- i + 1L
    U <- as.matrix(re[[t]])
    o <- order(U[, e])
    sd <- sqrt(attr(re[[t]], "condVar")[e, e, ])[o]
    expect_equal(unname(rec$drawn[[i]]$x0), unname(U[o, e] - qnorm(0.95) * sd))
  }
  rec$drawn <- list()
  plot(fit, which = 3, components = "c")
  expect_length(rec$drawn, 2L)
  png(file.path(tempdir(), "modes.png"), 800, 600)
  plot(fit, which = 3)
  dev.off()
})

test_that("car::Anova() tests each fixed term over all log-ratios, with one term or two", {
  skip_long_r()
  skip_if_not_installed("car")
  d <- several_groups(D = 3, seed = 2)
  cases <- list(one = Y ~ x + x2 + (1 | site), two = Y ~ x + x2 + (1 | site) + (1 | year))
  for (nm in names(cases)) {
    f <- cases[[nm]]
    fit <- zadr(f, data = d)
    # Wald: b' V^-1 b over the term's coefficients of both log-ratios
    aw <- car::Anova(fit, test.statistic = "Wald")
    for (term in c("x", "x2")) {
      b <- coef(fit)[paste0(c("b:", "c:"), term)]
      V <- vcov(fit)[names(b), names(b)]
      expect_equal(aw[term, "Chisq"], drop(t(b) %*% solve(V, b)), tolerance = 1e-8, info = nm)
      expect_equal(aw[term, "Df"], 2)
    }
    # likelihood ratio: the refit without the term, through the front end
    al <- car::Anova(fit)
    small <- zadr(update(f, . ~ . - x2), data = d)
    expect_equal(al["x2", "LR Chisq"], 2 * (fit$loglik - small$loglik), tolerance = 1e-6,
                 info = nm)
    expect_equal(al["x2", "Pr(>Chisq)"], pchisq(al["x2", "LR Chisq"], 2, lower.tail = FALSE))
  }
  expect_warning(car::Anova(fit, test.statistic = "Wald", bogus = 1), "not used: bogus")
  fr <- zadr(Y ~ x + (1 | site), data = d, REML = TRUE)
  expect_error(car::Anova(fr), "test.statistic = \"Wald\"", class = "zad_input_error")
})

test_that("update() changes each part of a two-part formula and keeps diag() terms", {
  d <- several_groups(n = 80)
  cases <- list(
    list(fit = Y ~ x + (1 | site) | x2, change = ~ . + x2,
         want = "Y ~ x + (1 | site) + x2 | x2"),
    list(fit = Y ~ x + (1 | site) | x2, change = . ~ . - (1 | site),
         want = "Y ~ x | x2"),
    list(fit = Y ~ x + (1 | site) + (1 | year) | x2, change = . ~ . | 1,
         want = "Y ~ x + (1 | site) + (1 | year) | 1"),
    list(fit = Y ~ x + diag(1 + x | site), change = ~ . + x2,
         want = "Y ~ x + diag(1 + x | site) + x2"))
  for (cs in cases) {
    fit <- suppressWarnings(zadr(cs$fit, data = d, zero = NULL))
    lab <- paste(deparse1(cs$fit), "updated by", deparse1(cs$change))
    new <- suppressWarnings(update(fit, cs$change))
    direct <- suppressWarnings(zadr(stats::as.formula(cs$want), data = d, zero = NULL))
    expect_equal(logLik(new), logLik(direct), tolerance = 1e-8, label = lab)
    expect_identical(names(new$random$parts), names(direct$random$parts), label = lab)
    expect_identical(lapply(new$random$parts, `[[`, "diag"),
                     lapply(direct$random$parts, `[[`, "diag"), label = lab)
  }
  # add1() refits through update(): the term added to the mean part, the
  # precision part kept
  fit <- zadr(Y ~ x + (1 | site) | x2, data = d, zero = NULL)
  a <- add1(fit, ~ . + year)
  big <- zadr(Y ~ x + (1 | site) + year | x2, data = d, zero = NULL)
  expect_equal(a$logLik, c(logLik(fit), logLik(big)), tolerance = 1e-8, ignore_attr = TRUE)
})
