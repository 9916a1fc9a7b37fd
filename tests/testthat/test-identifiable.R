# Identifiability beyond whole columns, the size limit, and console silence.
#
# The fixture has the shape of a payments data set: a factor with six levels
# and a covariate; the component "home" is zero in every row of three levels
# (c, e, f), so its coefficients for those levels have no information.

payments_like <- function(zero_levels = c("c", "e", "f"), seed = 3) {
  set.seed(seed)
  g <- factor(rep(c("a", "b", "c", "d", "e", "f"), each = 12))
  n <- length(g)
  t <- stats::runif(n)
  eff <- c(a = 0, b = 0.3, c = -0.2, d = 0.5, e = 0.1, f = -0.4)[as.character(g)]
  eta <- cbind(0.4 + eff + 0.5 * t, -0.2 - eff, -1 + 0.3 * t)
  mu <- exp(cbind(0, eta))
  mu <- mu / rowSums(mu)
  colnames(mu) <- c("wage", "bonus", "train", "home")
  y <- rzad(n, mu, phi = 30)
  y[g %in% zero_levels, "home"] <- 0
  d <- data.frame(g = g, t = t)
  d$Y <- y / rowSums(y)
  d
}

# Log-likelihood of the regression written afresh, row by row.
zadr_loglik_rows <- function(y, x, be, phi) {
  ll <- 0
  for (j in seq_len(nrow(y))) {
    e <- exp(c(0, drop(x[j, ] %*% be)))
    s <- y[j, ] > 0
    a <- phi * e[s] / sum(e[s])
    ll <- ll + lgamma(phi) - sum(lgamma(a)) + sum((a - 1) * log(y[j, s]))
  }
  ll
}

# Runs `code` in a fresh R process with this library path; returns all it
# printed on stdout and stderr.
console_of <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("suppressPackageStartupMessages(library(Pelvarin))", code), script)
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                           c("--vanilla", shQuote(script)),
                           env = env, stdout = TRUE, stderr = TRUE))
}

test_that("a component zero in every row of some factor levels stops before the fit, naming them", {
  d <- payments_like()
  expect_error(zadr(Y ~ g + t, data = d),
               paste0("component 'home' is zero in every row with g = c (and 2 more levels): ",
                      "its coefficients for gc, ge, gf are not identifiable; merge those levels ",
                      "or drop the component"), fixed = TRUE)
  # the same data through the matrix interface: component and terms named
  x <- model.matrix(~ g + t, d)
  expect_error(zadr.fit(d$Y, x),
               "component 'home' of 'y' .* its coefficients for gc, ge, gf are not identifiable")
})

test_that("the same error when that component is the reference, with weights or a precision model", {
  # as the reference, the component's rows still carry the log-ratios of all
  # the others: adding the same amount to every other component's
  # coefficients for a level where it is zero changes nothing
  d <- payments_like()
  n <- nrow(d)
  msg <- paste0("component 'home' is zero in every row with g = c (and 2 more levels): ",
                "its coefficients for gc, ge, gf are not identifiable")
  cases <- list(
    reference = quote(zadr(Y ~ g + t, data = d, base = "home")),
    precision_model = quote(zadr(Y ~ g + t | t, data = d, base = 4)),
    weights = quote(zadr(Y ~ g + t, data = d, base = 4, weights = rep(2, n))),
    both = quote(zadr(Y ~ g + t | t, data = d, base = 4, weights = rep(1:2, length.out = n))),
    not_reference = quote(zadr(Y ~ g + t | t, data = d, weights = rep(2, n))))
  for (nm in names(cases))
    expect_error(eval(cases[[nm]]), msg, fixed = TRUE, info = nm)
  expect_error(zadr.fit(d$Y, model.matrix(~ g + t, d), base = 4),
               "component 'home' of 'y' .* its coefficients for gc, ge, gf are not identifiable")
  # the first column as reference (the default), zero in every row of a level
  d$Y <- d$Y[, c(4, 1:3)]
  expect_error(zadr(Y ~ g + t, data = d), msg, fixed = TRUE)
  expect_error(zadr(Y ~ g + t | t, data = d, weights = rep(2, n)), msg, fixed = TRUE)
})

test_that("the identifiable parts of the same data still fit, at the maximum", {
  d <- payments_like()
  fits <- list(
    "levels with the component" = function() zadr(Y ~ g + t, data = d, subset = !g %in% c("c", "e", "f")),
    "without the component" = function() {
      d$Y <- d$Y[, 1:3] / rowSums(d$Y[, 1:3])
      zadr(Y ~ g + t, data = d)
    })
  for (nm in names(fits)) {
    expect_no_warning(fit <- fits[[nm]]())
    expect_true(fit$converged, label = nm)
    be <- fit$coefficients
    ll <- function(par) zadr_loglik_rows(fit$y, fit$x, matrix(par[-length(par)], nrow(be)),
                                         exp(par[length(par)]))
    start <- c(be, log(fit$phi))
    expect_equal(fit$loglik, ll(start), tolerance = 1e-9, label = nm)
    opt <- optim(start, ll, method = "BFGS", control = list(fnscale = -1, maxit = 200))
    expect_lt(opt$value - fit$loglik, 1e-6)
    expect_true(all(is.finite(sqrt(diag(vcov(fit))))), label = nm)
  }
})

test_that("the check finds the levels wherever the zeros fall and lets thin but sufficient data pass", {
  # zero in one level, in five of six (the complement side of the check), in
  # the reference level of the factor
  cases <- list(
    list(zero = "f", msg = "zero in every row with g = f: its coefficients for gf are"),
    list(zero = c("b", "c", "d", "e", "f"),
         msg = "zero in every row with g = b \\(and 4 more levels\\): its coefficients for gb, gc, gd, ge, gf are"),
    list(zero = "a", msg = "zero in every row with g = a: its coefficients for .* not identifiable"))
  for (cs in cases) {
    d <- payments_like(cs$zero)
    expect_error(zadr(Y ~ g + t, data = d), paste0("component 'home' is ", cs$msg))
  }
  # a single row of a level carries its information: no error
  d <- payments_like("c")
  keep <- which(d$g == "c")[1L]
  d$Y[keep, ] <- c(0.4, 0.3, 0.2, 0.1)
  expect_no_error(fit <- zadr(Y ~ g + t, data = d))
  expect_true(fit$converged)
})

test_that("rows with a single positive component do not count, and covariates are named without factors", {
  d <- payments_like(character())
  x <- model.matrix(~ g + t, d)
  s <- as.numeric(d$t > 0.7)
  x <- cbind(x, s = s * d$t)
  y <- d$Y
  # where s is not zero, "home" is zero or the only positive component
  y[s > 0, "home"] <- 0
  y <- y / rowSums(y)
  alone <- s > 0 & seq_len(nrow(y)) %% 2 == 0
  y[alone, ] <- rep(c(0, 0, 0, 1), each = sum(alone))
  expect_error(zadr.fit(y, x),
               "component 'home' of 'y' is positive together with another component only in rows where the mean design 'x' is rank deficient: its coefficient for s is not identifiable")
  # the informative rows as a whole: a column nonzero only in rows with one positive component
  y2 <- d$Y
  one <- d$t > 0.8
  y2[one, ] <- rep(c(1, 0, 0, 0), each = sum(one))
  x2 <- cbind(model.matrix(~ t, d), u = one * d$t)
  expect_error(zadr.fit(y2, x2),
               "more than one positive component .* rank deficient: the coefficient for u is not identifiable")
})

test_that("no console lines: neither from the refused fit nor from a singular system the check cannot see", {
  # In level B the rows are positive either in r and d or in b and c only:
  # shifting b and c by the same amount in level B changes nothing, although
  # every component is positive with another in rows of both levels (so the
  # check of each component's rows passes). The compiled solver meets a
  # singular system.
  cluster_src <- c(
    "set.seed(5)",
    "g <- factor(rep(c('A', 'B'), each = 20))",
    "y <- matrix(stats::rgamma(160, 5), 40, 4, dimnames = list(NULL, c('r', 'b', 'c', 'd')))",
    "y[which(g == 'B')[1:10], c('b', 'c')] <- 0",
    "y[which(g == 'B')[11:20], c('r', 'd')] <- 0",
    "y <- y / rowSums(y)",
    "x <- model.matrix(~ g)")
  fixture_src <- deparse(payments_like)
  out <- console_of(c(
    paste("payments_like <-", paste(fixture_src, collapse = "\n")),
    "d <- payments_like()",
    "e <- tryCatch(zadr(Y ~ g + t, data = d), error = function(e) NULL)",
    cluster_src,
    "w <- NULL",
    "fit <- withCallingHandlers(zadr.fit(y, x, maxiters = 20L),",
    "  warning = function(cnd) { w <<- c(w, conditionMessage(cnd)); invokeRestart('muffleWarning') })",
    "if (length(w) == 1L && grepl('singular or nearly so', w)) writeLines('ONE WARNING')"))
  expect_identical(out, "ONE WARNING")
  # in this process: the caller's own message sink sees nothing from the fit
  # and is back in place afterwards
  eval(parse(text = cluster_src))
  con <- textConnection(NULL, "w")
  sink(con, type = "message")
  res <- tryCatch(withCallingHandlers(zadr.fit(y, x, maxiters = 20L),
                                      warning = function(cnd) invokeRestart("muffleWarning")),
                  finally = {
                    message("after the fit")
                    sink(type = "message")
                  })
  seen <- textConnectionValue(con)
  close(con)
  expect_identical(seen, "after the fit")
  expect_warning(zadr.fit(y, x, maxiters = 20L), "singular or nearly so in \\d+ of \\d+ iterations")
})

test_that("a model too large for memory stops at once with the sizes", {
  skip_if(Pelvarin:::physical_memory() > 8 * 3 * 50000^2, "this machine could hold the 2 x 50000 fit")
  y <- rbind(rep(1 / 50000, 50000), c(0.5, rep(0.5 / 49999, 49999)))
  expect_error(zad_mle(y), "'y' has 50000 components.* 50000 x 50000 matrix \\(18.6 GiB\\).*more than")
})

test_that("size limits: the regression's information, the compiled fit's largest matrix, a set limit", {
  set.seed(1)
  D <- 300
  y <- matrix(stats::runif(D * D), D, D)
  y <- y / rowSums(y)
  x <- diag(D)
  # 300 x 299 coefficients: more entries than the compiled fit can hold
  expect_error(zadr.fit(y, x),
               "89701 x 89701 matrix .* cannot hold a matrix of more than 4294967295 entries")
  # a limit from the settings
  expect_error(zad_mle(y, control = zad_control(memory_limit = 1e6)),
               "'y' has 300 components, so the expected information of its 300 parameters is a 300 x 300 matrix .*more than the 976.6 KiB of memory")
  expect_error(zadr.fit(y, x[, 1:5], control = zad_control(memory_limit = 2^20)),
               "300 components in 'y' and 5 mean design columns.* 1496 x 1496 matrix")
  expect_no_error(zad_mle(y[, 1:20] / rowSums(y[, 1:20]), control = zad_control(memory_limit = 1e6)))
})

test_that("a component absent in the baseline level: the intercept and the factor's coefficients are named", {
  # under treatment contrasts every level is measured against the baseline
  # "a": with "home" absent there, shifting its intercept up and every g
  # coefficient down changes no row where it is positive, while a single
  # level's coefficient is identified by that level's rows
  d <- payments_like("a")
  gcols <- paste0("g", c("b", "c", "d", "e", "f"))
  e <- tryCatch(zadr(Y ~ g + t, data = d), zad_identifiability_error = identity)
  expect_s3_class(e, "zad_identifiability_error")
  expect_identical(e$components, "home")
  expect_setequal(e$terms, c("(Intercept)", gcols))
  msg <- conditionMessage(e)
  expect_match(msg, "zero in every row with g = a: its coefficients for (Intercept), gb, gc, gd, ge, gf",
               fixed = TRUE)
  expect_match(msg, "a is the baseline level of g", fixed = TRUE)
  expect_match(msg, "relevel()", fixed = TRUE)
  # the flat direction of the likelihood, by the likelihood written afresh
  x <- model.matrix(~ g + t, d)
  set.seed(4)
  be <- matrix(rnorm(ncol(x) * 3, sd = 0.3), ncol(x), 3, dimnames = list(colnames(x), NULL))
  shift <- function(cols, by) {
    b <- be
    b[cols, 3] <- b[cols, 3] + by
    zadr_loglik_rows(d$Y, x, b, 20)
  }
  ll0 <- zadr_loglik_rows(d$Y, x, be, 20)
  expect_equal(shift(c("(Intercept)", gcols), c(1, rep(-1, 5))), ll0, tolerance = 1e-10)
  expect_gt(abs(shift("gb", 1) - ll0), 1e-3)
  # screen_components() says the same, naming the baseline
  s <- screen_components(Y ~ g + t, d)
  expect_identical(s$terms[4], "(Intercept), gb, gc, gd, ge, gf")
  expect_identical(s$absent, c("", "", "", "g = a (baseline)"))
  # the baseline elsewhere, and levels that are not the baseline
  d$g2 <- relevel(d$g, ref = "d")
  s2 <- screen_components(Y ~ g2 + t, d)
  expect_identical(s2$terms[4], "g2a")
  expect_identical(s2$absent[4], "g2 = a")
  s3 <- screen_components(Y ~ g + t, payments_like(c("c", "e", "f")))
  expect_identical(s3$terms[4], "gc, ge, gf")
  expect_identical(s3$absent[4], "g = c, e, f")
})
