# Wide compositions: the identifiability condition, pooling and screening of
# components.

# Species-like data: `D` components of which those in `rare` are present only
# in rows of level "a" of a factor.
wide_rare <- function(D = 20, rare = 4:15, n = 60, seed = 1) {
  set.seed(seed)
  g <- factor(rep(c("a", "b", "c"), length.out = n))
  y <- matrix(stats::rgamma(n * D, 1), n, D, dimnames = list(NULL, paste0("sp", seq_len(D))))
  y[matrix(stats::runif(n * D) < 0.3, n, D)] <- 0
  y[, 1] <- stats::rgamma(n, 2)
  y[g != "a", rare] <- 0
  y[g == "a", rare] <- y[g == "a", rare] + 0.1
  d <- data.frame(g = g, x = stats::rnorm(n))
  d$Y <- y / rowSums(y)
  d
}

test_that("the identifiability error is a classed condition a script can act on", {
  d <- wide_rare()
  e <- tryCatch(zadr(Y ~ g, data = d, zero = NULL), zad_identifiability_error = function(e) e)
  expect_s3_class(e, "zad_identifiability_error")
  expect_setequal(e$components, paste0("sp", 4:15))
  expect_setequal(e$terms, c("gb", "gc"))
  msg <- conditionMessage(e)
  # the first few names, how many more, and the remedies
  expect_match(msg, "11 components: 'sp5', 'sp6', 'sp7', 'sp8', 'sp9' and 6 more", fixed = TRUE)
  expect_match(msg, "pool_components()", fixed = TRUE)
  expect_match(msg, "screen_components()", fixed = TRUE)
  expect_lt(nchar(msg), 600)
  # acting on it: pool the components at fault with a common one, and the
  # model fits
  d$P <- pool_components(d$Y, keep = setdiff(colnames(d$Y), c(e$components, "sp2")),
                         name = "rare")
  fit <- zadr(P ~ g, data = d, zero = NULL)
  expect_true(fit$converged)
  # a component zero in every row is one too
  y <- d$Y
  y[, 2] <- 0
  y <- y / rowSums(y)
  e2 <- tryCatch(zad_mle(y), zad_identifiability_error = function(e) e)
  expect_identical(e2$components, "sp2")
})

test_that("screen_components() tells before fitting which components the formula identifies", {
  d <- wide_rare()
  s <- screen_components(Y ~ g + x, d)
  expect_identical(s$component, colnames(d$Y))
  expect_identical(s$identifiable, !seq_len(20) %in% 4:15)
  expect_identical(unique(s$terms[4:15]), "gb, gc")
  expect_identical(s$rows, unname(colSums(d$Y > 0)))
  # it agrees with the fit: the components it passes are the ones that fit
  ok <- setdiff(s$component[s$identifiable], "sp2")
  d$P <- pool_components(d$Y, keep = ok)
  expect_no_error(zadr(P ~ g + x, data = d, zero = NULL))
  # the two-part formula: the mean part is screened, without group effects
  expect_identical(screen_components(Y ~ g + x | x, d), s)
  d$h <- factor(rep(1:5, 12))
  expect_identical(screen_components(Y ~ g + x + (1 | h), d), s)
  expect_identical(screen_components(Y ~ g + (1 + x | h) + x | x, d), s)
})

test_that("pool_components() pools chosen or rare components and keeps the rows closed", {
  d <- wide_rare()
  Y <- d$Y
  cases <- list(
    list(args = list(min_rows = 25), pooled = colnames(Y)[colSums(Y > 0) < 25]),
    list(args = list(keep = c("sp1", "sp2")), pooled = colnames(Y)[-(1:2)]),
    list(args = list(keep = 1:3, min_rows = 50),
         pooled = colnames(Y)[seq_len(20) > 3 | colSums(Y > 0) < 50],
         warn = "min_rows = 50 also pools components 'sp2', 'sp3' named in 'keep'"))
  for (cs in cases) {
    if (is.null(cs$warn)) {
      P <- do.call(pool_components, c(list(Y), cs$args))
    } else {
      expect_warning(P <- do.call(pool_components, c(list(Y), cs$args)), cs$warn, fixed = TRUE,
                     class = "zad_pool_warning")
    }
    expect_identical(attr(P, "pooled"), cs$pooled)
    expect_equal(unname(rowSums(P)), rep(1, nrow(Y)), tolerance = 1e-12)
    expect_equal(P[, "other"], rowSums(Y[, cs$pooled, drop = FALSE]), ignore_attr = TRUE)
    expect_identical(colnames(P), c(setdiff(colnames(Y), cs$pooled), "other"))
  }
  expect_error(pool_components(Y), "give 'keep'")
  expect_error(pool_components(Y, keep = c("sp1", "nope")), "not components: nope")
  expect_error(pool_components(Y, keep = "sp1", name = "sp1"), "is a component that is kept")
  expect_identical(pool_components(Y, min_rows = 0), Y)
})

test_that("screen_components() and the fit apply one rule, to the reference as to the others", {
  # y1 is positive together with another component in a single row: one row
  # cannot identify an intercept and a slope, whichever component is the
  # reference
  Y1 <- rbind(c(.5, .5, 0), c(0, .5, .5), c(0, .3, .7), c(0, .6, .4), c(0, .2, .8), c(0, .1, .9))
  d1 <- data.frame(x = 1:6)
  d1$Y <- Y1
  d2 <- wide_rare()
  d3 <- wide_rare(rare = 4:6)
  d3$Y <- d3$Y[, c(5, 1:4, 6:20)]  # a rare component as the reference
  cases <- list(
    list(f = Y ~ x, d = d1, base = 1, bad = "y1"),
    list(f = Y ~ x, d = d1, base = 2, bad = "y1"),
    list(f = Y ~ 1, d = d1, base = 1, bad = character()),
    list(f = Y ~ g + x, d = d2, base = 1, bad = paste0("sp", 4:15)),
    list(f = Y ~ g, d = d3, base = 1, bad = paste0("sp", 4:6)),
    list(f = Y ~ g, d = d3, base = 3, bad = paste0("sp", 4:6)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    s <- screen_components(cs$f, cs$d)
    expect_setequal(s$component[!s$identifiable], cs$bad)
    e <- tryCatch(zadr(cs$f, data = cs$d, base = cs$base, zero = NULL),
                  zad_identifiability_error = identity)
    if (length(cs$bad)) {
      expect_s3_class(e, "zad_identifiability_error")
      expect_setequal(e$components, cs$bad)
      expect_setequal(e$terms, unique(unlist(strsplit(s$terms[!s$identifiable], ", "))))
    } else {
      expect_s3_class(e, "zadr")
    }
  }
  # the reference's single informative row identifies neither coefficient
  s <- screen_components(Y ~ x, d1)
  expect_identical(s$terms, c("(Intercept), x", "", ""))
})

test_that("screen_components() refuses covariates the fit refuses, with the fit's class", {
  d <- data.frame(x = c(1, 2, 3, 4, 5), f = factor(c("a", "b", "a", "b", "a")))
  d$Y <- rbind(c(.2, .8), c(.5, .5), c(.3, .7), c(.4, .6), c(.9, .1))
  cases <- list(
    list(col = "x", value = c(1, 2, 3, Inf, 5), f = Y ~ x, msg = "infinite values in row 4"),
    list(col = "x", value = c(-Inf, 2, 3, 4, Inf), f = Y ~ x + f, msg = "infinite values in rows 1, 5"),
    # finite covariates whose square overflows
    list(col = "x", value = c(1, 2, 3, 4, 1e200), f = Y ~ I(x^2), msg = "infinite values in row 5"))
  for (cs in cases) {
    dd <- d
    dd[[cs$col]] <- cs$value
    expect_error(screen_components(cs$f, dd), cs$msg, fixed = TRUE, class = "zad_input_error")
    expect_error(zadr(cs$f, data = dd), "infinite values", class = "zad_input_error")
  }
  # a missing covariate drops its row, as in the fit
  dd <- d
  dd$x[3] <- NA
  expect_equal(unname(screen_components(Y ~ x, dd)$rows), c(4, 4))
  # a factor with a single level among the rows (all of them, or those left
  # by a subset) has no contrasts: refused as the fit refuses it, naming it
  one <- list(list(data = transform(d, f = factor(rep("a", 5))), subset = NULL),
              list(data = d, subset = quote(f == "a")))
  for (cs in one) {
    expect_error(do.call(screen_components, list(Y ~ x + f, cs$data, subset = cs$subset)),
                 "^screen_components\\(\\): the factor 'f' of the mean part has a single level",
                 class = "zad_input_error")
    expect_error(do.call(zadr, list(Y ~ x + f, data = cs$data, subset = cs$subset)),
                 "the factor 'f' of the mean part has a single level", class = "zad_input_error")
  }
})

test_that("pool_components() refuses a result no fit accepts and says what it pools unasked", {
  Y <- cbind(a = c(.2, .3, .5, 0), b = c(.3, .3, 0, .5), c = c(.5, .4, .5, .5))
  # every component pooled: one column, which no fit accepts
  errors <- list(
    list(args = list(keep = integer()), msg = "'keep' is empty"),
    list(args = list(keep = character()), msg = "'keep' is empty"),
    list(args = list(min_rows = 1e9), msg = "min_rows = 1e+09 pools every component (the most frequent, 'c', is positive in 4 of 4 rows)"),
    list(args = list(min_rows = Inf), msg = "min_rows = Inf pools every component"),
    list(args = list(keep = c("a", "b"), min_rows = 10, name = "a"),
         msg = "min_rows = 10 pools every component not pooled by 'keep'"),
    list(args = list(keep = c(1, NA)), msg = "'keep' must name components"))
  for (cs in errors)
    expect_error(do.call(pool_components, c(list(Y), cs$args)), cs$msg, fixed = TRUE,
                 class = "zad_pool_error")
  warnings <- list(
    # a single component pooled is that component under another name
    list(args = list(keep = c("a", "c")), msg = "only component 'b' is pooled",
         cols = c("a", "c", "other")),
    # the pooled column named like a pooled component
    list(args = list(keep = "c", name = "a"), msg = "the column \"a\" holds the sum of 2 components",
         cols = c("c", "a")),
    # 'min_rows' pools a component that 'keep' names
    list(args = list(keep = c("a", "c"), min_rows = 4), msg = "also pools component 'a' named in 'keep'",
         cols = c("c", "other")))
  for (cs in warnings) {
    expect_warning(P <- do.call(pool_components, c(list(Y), cs$args)), cs$msg, fixed = TRUE,
                   class = "zad_pool_warning")
    expect_identical(colnames(P), cs$cols)
    expect_equal(unname(rowSums(P)), rep(1, 4))
  }
  # pooling again into the pooled column of an earlier call is no collision
  Y4 <- cbind(Y * 0.9, d = 0.1)
  P <- suppressWarnings(pool_components(Y4, keep = c("b", "c", "d")))
  expect_no_warning(P2 <- pool_components(P, keep = c("c", "d")))
  expect_identical(colnames(P2), c("c", "d", "other"))
  expect_equal(P2[, "other"], Y4[, "a"] + Y4[, "b"], ignore_attr = TRUE)
})
