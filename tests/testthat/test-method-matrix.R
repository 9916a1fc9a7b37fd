# Every method against every kind of fit: each cell either works and agrees
# with a computation that does not share its code path, or stops with a
# classed error ("zad_input_error", "zad_unsupported_error") that says what
# to use instead. An error from R's internals (a subscript or
# replacement-length error) fails the cell, and so does an argument a method
# drops without a word.

matrix_data <- function() {
  set.seed(11)
  n <- 36
  d <- data.frame(x = rnorm(n), z = rnorm(n), g = factor(rep(letters[1:4], length.out = n)),
                  w = rep(c(1, 2, 3), length.out = n))
  eta <- cbind(0, 0.3 + 0.5 * d$x, -0.4 - 0.3 * d$x)
  mu <- exp(eta) / rowSums(exp(eta))
  d$Y <- rzad(n, mu, phi = exp(3 + 0.3 * d$z),
              patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1), c(1, 0, 0)),
              prob = c(0.6, 0.15, 0.15, 0.1))
  # a covariate whose value differs by component
  d$price <- matrix(runif(3 * n), n, 3, dimnames = list(NULL, colnames(d$Y)))
  # a second grouping, crossed with g
  d$h <- factor(rep(1:3, each = n / 3))
  d
}

matrix_fits <- function() {
  d <- matrix_data()
  w <- d$w
  x <- cbind("(Intercept)" = 1, x = d$x)
  list(
    mle = zad_mle(d$Y),
    mle_weights = zad_mle(d$Y, weights = w),
    mle_component = zad_mle(d$Y, zero_type = "component"),
    common = zadr(Y ~ x, data = d),
    precision = zadr(Y ~ x | z, data = d),
    weights = zadr(Y ~ x, data = d, weights = w),  # (w: a column of d)
    component = zadr(Y ~ x, data = d, zero = ~ x, zero_type = "component"),
    zero_covariate = zadr(Y ~ x, data = d, zero = ~ x),
    conditional = zadr(Y ~ x, data = d, zero = NULL),
    bc = zadr(Y ~ x, data = d, type = "BC"),
    br = zadr(Y ~ x | z, data = d, type = "BR"),
    matrices = zadr.fit(d$Y, x, zero_type = "component"),
    mixed = suppressWarnings(zadr(Y ~ x + (1 | g), data = d)),
    crossed = suppressWarnings(zadr(Y ~ x + (1 | g) + diag(1 | h), data = d)),
    specific = zadr(Y ~ x, data = d, specific = stats::setNames(list(~ x + z), colnames(d$Y)[3L])),
    varying = zadr(Y ~ x, data = d, varying = ~ price)
  )
}

# Runs a cell: its value, or the error it stopped with, which must be one of
# the package's classed errors.
run_cell <- function(expr, label) {
  res <- tryCatch(list(value = expr), error = function(e) list(error = e))
  if (nzchar(Sys.getenv("PELVARIN_MATRIX_LOG")) && !is.null(res$error))
    message(label, ": ", conditionMessage(res$error))
  if (!is.null(res$error)) {
    expect_true(inherits(res$error, "zad_input_error"),
                label = sprintf("%s stops with a classed error (got: %s)", label,
                                conditionMessage(res$error)))
  }
  res
}

test_that("every method on every kind of fit works or says it is not offered", {
  skip_long_r()
  fits <- matrix_fits()
  d <- matrix_data()
  nd <- d[1:4, c("x", "z", "g", "h", "w")]
  # (with the matrix column, which marginaleffects' data grids cannot hold)
  nd_price <- d[1:4, c("x", "z", "g", "h", "w", "price")]
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  for (kind in names(fits)) {
    f <- fits[[kind]]
    lab <- function(m) sprintf("%s on the '%s' fit", m, kind)
    mle <- inherits(f, "zad_mle")
    # printers
    expect_output(print(f))
    expect_output(print(summary(f)))
    # parameters and their covariance: symmetric, positive variances
    cf <- coef(f)
    V <- vcov(f)
    expect_equal(dim(V), rep(length(cf), 2L), label = lab("vcov()"))
    expect_equal(V, t(V), label = lab("vcov()"))
    expect_true(all(diag(V) > 0), label = lab("vcov()"))
    # Wald intervals are the estimate -/+ z se (a fit with group effects adds
    # rows for the effects' standard deviations, after these)
    ci <- confint(f)
    expect_equal(unname(ci[names(cf), 2L] - cf), unname(qnorm(0.975) * sqrt(diag(V))),
                 tolerance = 1e-10, label = lab("confint()"))
    if (inherits(f, "zadr_mixed")) {
      # (every term's, named with the term where there are several)
      vc <- VarCorr(f)
      sd <- unlist(lapply(vc, attr, "stddev"), use.names = FALSE)
      sd_names <- unlist(lapply(names(vc), function(t) paste0("sd__", rownames(vc[[t]]),
                                                               if (length(vc) > 1L) paste0("|", t))))
      expect_equal(rownames(ci), c(names(cf), sd_names))
      # (a standard deviation estimated as zero has no Wald interval)
      pos <- sd > 0
      expect_true(all(ci[-seq_along(cf), 1L][pos] < sd[pos] & sd[pos] < ci[-seq_along(cf), 2L][pos]),
                  label = lab("confint() of the standard deviations"))
      expect_true(all(is.na(ci[-seq_along(cf), ][!pos, ])),
                  label = lab("confint() of the standard deviations at zero"))
    }
    # the other interval methods: a profile interval holds its estimate;
    # a bootstrap interval is ordered
    i <- 2L
    pr <- run_cell(confint(f, parm = i, method = "profile"), lab("confint(method = \"profile\")"))
    if (is.null(pr$error))
      expect_true(pr$value[1L, 1L] < cf[i] && cf[i] < pr$value[1L, 2L],
                  label = lab("confint(method = \"profile\")"))
    if (inherits(f, "zadr_mixed")) {
      # the effects' standard deviations have profile intervals that hold
      # their estimates, from 0 where the likelihood without the effect is
      # within the cut-off
      sd <- unlist(lapply(VarCorr(f), attr, "stddev"), use.names = FALSE)
      ps <- run_cell(confint(f, model = "random", method = "profile"),
                     lab("confint(model = \"random\", method = \"profile\")"))
      if (is.null(ps$error))
        expect_true(all(ps$value[, 1L] >= 0 & ps$value[, 1L] <= sd & sd < ps$value[, 2L]),
                    label = lab("profile intervals of the standard deviations"))
    }
    pb <- run_cell(confint(f, parm = i, method = "profile_br"),
                   lab("confint(method = \"profile_br\")"))
    if (is.null(pb$error))
      expect_true(pb$value[1L, 1L] < pb$value[1L, 2L], label = lab("confint(method = \"profile_br\")"))
    bt <- run_cell(suppressWarnings(confint(f, parm = i, method = "boot", R = 9, seed = 1)),
                   lab("confint(method = \"boot\")"))
    if (is.null(bt$error)) expect_true(bt$value[1L, 1L] <= bt$value[1L, 2L])
    if (!is.null(f$zero) && length(coef(f, model = "zero"))) {
      # zero-model intervals belong to their own estimates
      cz <- coef(f, model = "zero")
      pz <- run_cell(confint(f, model = "zero", method = "profile"),
                     lab("confint(model = \"zero\", method = \"profile\")"))
      if (is.null(pz$error)) {
        expect_equal(rownames(pz$value), names(cz))
        expect_true(all(pz$value[, 1L] < cz & cz < pz$value[, 2L]),
                    label = lab("zero-model profile intervals"))
      }
    }
    run_cell(profile(f, which = 1L), lab("profile()"))
    # predictions: the expected composition sums to one; fitted() is it
    for (type in c("response", "mean", "link", "precision", "pattern", "zero")) {
      p <- run_cell(predict(f, type = type), lab(sprintf("predict(type = \"%s\")", type)))
      if (type %in% c("response", "mean") && is.null(p$error))
        expect_equal(unname(rowSums(p$value)), rep(1, nrow(p$value)), tolerance = 1e-8,
                     label = lab(sprintf("predict(type = \"%s\")", type)))
    }
    pn <- run_cell(predict(f, newdata = nd_price), lab("predict(newdata)"))
    if (is.null(pn$error))
      expect_equal(unname(rowSums(pn$value)), rep(1, nrow(pn$value)), tolerance = 1e-8,
                   label = lab("predict(newdata)"))
    expect_warning(predict(f, se.fit = TRUE), "not used", label = lab("predict(se.fit = )"))
    fv <- fitted(f)
    expect_equal(unname(residuals(f, type = "response")), unname(f$y - fv),
                 tolerance = 1e-12, label = lab("residuals()"))
    # draws: compositions of the fit's shape
    s <- simulate(f, nsim = 2, seed = 1)
    expect_equal(dim(s[[1L]]), dim(f$y))
    expect_equal(unname(rowSums(s[[1L]])), rep(1, nrow(f$y)), tolerance = 1e-10)
    run_cell(plot(f), lab("plot()"))
    # the likelihood: AIC and BIC from it
    ll <- logLik(f)
    expect_equal(AIC(f), -2 * as.numeric(ll) + 2 * attr(ll, "df"))
    expect_equal(BIC(f), -2 * as.numeric(ll) + log(nobs(f)) * attr(ll, "df"))
    run_cell(anova(f), lab("anova()"))
    if (!mle && !is.null(f$terms) || inherits(f, "zadr_mixed")) {
      dr <- run_cell(drop1(f), lab("drop1()"))
      if (is.null(dr$error)) expect_true(all(dr$value$Df[-1L] > 0))
      run_cell(suppressWarnings(step(f, trace = 0)), lab("step()"))
      up <- run_cell(update(f), lab("update()"))
      if (is.null(up$error)) expect_equal(logLik(up$value), ll)
    }
    # tidiers: one row per parameter of every part
    if (requireNamespace("generics", quietly = TRUE)) {
      td <- generics::tidy(f)
      n_par <- length(c(cf, coef(f, model = "zero")))
      expect_equal(if (is.null(td[["effect"]])) nrow(td) else sum(td$effect == "fixed"),
                   n_par, label = lab("tidy()"))
      expect_equal(generics::glance(f)$logLik, as.numeric(ll))
      au <- run_cell(generics::augment(f), lab("augment()"))
      if (is.null(au$error))
        expect_equal(unname(au$value$.fitted), unname(fv), tolerance = 1e-12)
    }
    # the score contributions sum to zero at maximum-likelihood estimates
    if (requireNamespace("sandwich", quietly = TRUE)) {
      ef <- run_cell(sandwich::estfun(f), lab("estfun()"))
      if (is.null(ef$error) && is.null(f$bias))
        expect_lt(max(abs(colSums(ef$value))), 1e-4 * max(1, max(abs(ef$value))))
      run_cell(sandwich::bread(f), lab("bread()"))
    }
    if (requireNamespace("marginaleffects", quietly = TRUE) && !is.null(f$terms) && !mle) {
      # (a fit that conditions on its patterns predicts means for new rows)
      type <- if (is.null(f$zero)) "mean" else "response"
      mp <- run_cell(marginaleffects::predictions(f, newdata = nd, type = type),
                     lab("marginaleffects::predictions()"))
      if (is.null(mp$error))
        expect_equal(mp$value$estimate, as.vector(predict(f, newdata = nd, type = type)),
                     tolerance = 1e-8)
    }
    if (requireNamespace("emmeans", quietly = TRUE) && !is.null(f$terms) && !mle) {
      if (inherits(f, "zadr_constrained")) {
        expect_error(emmeans::emmeans(f, ~ x), "not available for fits with 'specific'")
      } else {
        em <- run_cell(emmeans::emmeans(f, ~ x), lab("emmeans()"))
      }
    }
  }
})
