# Bad input must give a plain R error naming the argument (and the first bad
# rows) before any native code runs.

good <- rbind(c(0.5, 0.3, 0.2), c(0.6, 0.4, 0), c(0.2, 0.2, 0.6),
              c(0.1, 0.6, 0.3), c(0.3, 0.3, 0.4), c(0.7, 0.1, 0.2))
colnames(good) <- c("sand", "silt", "clay")
with_row <- function(i, v) { y <- good; y[i, ] <- v; y }
x2 <- cbind("(Intercept)" = 1, z = c(0.1, 0.4, -0.3, 0.8, 0.2, -0.5))
d <- data.frame(z = x2[, "z"], g = factor(c("a", "b", "a", "b", "a", "b")))
d$Y <- good

test_that("bad input is refused with a clear R error before fitting", {
  cases <- list(
    list(quote(zad_mle(letters)), "'y' must be a numeric matrix or data frame"),
    list(quote(zad_mle(1:3 / 6)), "'y' must be a numeric matrix or data frame"),
    list(quote(zad_mle(matrix("a", 3, 2))), "'y' must be numeric, not character"),
    list(quote(zad_mle(data.frame(a = c(.5, .5), b = factor(1:2)))),
         "'y' must hold only numeric columns; not numeric: b"),
    list(quote(zad_mle(good[0, ])), "'y' has no rows"),
    list(quote(zad_mle(good[, 1, drop = FALSE])), "at least two columns"),
    list(quote(zad_mle(with_row(3, c(NA, .5, .5)))), "'y' has missing values in row 3$"),
    list(quote(zad_mle(with_row(c(2, 5), c(1.2, -0.2, 0)))),
         "'y' has negative entries in rows 2, 5$"),
    list(quote(zad_mle(with_row(4, c(Inf, 0, 0)))), "'y' has infinite values in row 4"),
    list(quote(zad_mle(with_row(6, c(0, 0, 0)))), "'y' has no positive component in row 6"),
    list(quote(zad_mle(with_row(1:6, c(2, 3, 5)))),
         "rows of 'y' must sum to one .*rows 1, 2, 3, 4, 5 and 1 more.*y / rowSums\\(y\\)"),
    list(quote(zad_mle(cbind(0, good[, 2:3] / rowSums(good[, 2:3])))),
         "first component of 'y' .*zero in every row: reorder the columns"),
    list(quote(zad_mle(cbind(good, dust = 0))),
         "component 'dust' of 'y' is zero in every row.*drop it \\(e.g. y\\[, -4\\]\\)"),
    list(quote(zad_mle(rbind(cbind(good, 0), c(0, 0, 0, 1)))),
         "component 'y4' of 'y' is positive only in rows with no other positive component"),
    list(quote(zad_mle(diag(3))), "every row of 'y' has a single positive component"),
    list(quote(zad_mle(good, tol = -1)), "'tol' must be a single finite non-negative number"),
    list(quote(zad_mle(good, tol = c(1, 2))), "'tol' must be"),
    list(quote(zad_mle(good, maxiters = 0)), "'maxiters' must be a single whole number of at least 1"),
    list(quote(zad_mle(good, maxiters = 2.5)), "'maxiters' must be"),
    list(quote(zadr.fit(good, x2[-1, ])), "'x' has 5 rows but the response has 6"),
    list(quote(zadr.fit(good, x2[, 2])), "'x' must be a numeric matrix"),
    list(quote(zadr.fit(good, replace(x2, 8, NA))), "'x' \\(covariates\\) has missing values in row 2$"),
    list(quote(zadr.fit(good, cbind(x2, twice = 2 * x2[, "z"]))),
         "rank deficient \\(rank 2 of 3 columns\\); aliased term: twice"),
    list(quote(zadr.fit(with_row(2, c(.5, .5, .5)), x2)), "rows of 'y' must sum to one .*row 2 "),
    list(quote(zadr(Y ~ z + I(2 * z), data = d)), "aliased term: I\\(2 \\* z\\)"),
    list(quote(zadr(~ z, data = d)), "'formula' must be a two-sided formula"),
    list(quote(zadr(z ~ g, data = d)), "the response 'z' must be a matrix of compositions"),
    list(quote(zadr(cbind(z, z) ~ g, data = d)), "'cbind\\(z, z\\)' has negative entries"),
    list(quote(zadr(Y ~ z, data = transform(d, z = replace(z, 2, NA)), na.action = na.fail)),
         "missing values in object"),
    list(quote(zadr(Y ~ z, data = d, tol = NA)), "'tol' must be")
  )
  for (cs in cases) {
    cond <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(cond, "error")
    expect_false(inherits(cond, "C++Error"), label = deparse1(cs[[1]]))
    expect_match(conditionMessage(cond), cs[[2]], label = deparse1(cs[[1]]))
  }
})

test_that("row problems are reported by the row names of the data after subsetting", {
  dd <- d
  dd$Y[5, ] <- c(0.5, 0.5, 0.5)
  expect_error(zadr(Y ~ z, data = dd, subset = 3:6), "rows of 'Y' must sum to one .*row 5 ")
  rownames(dd) <- paste0("s", 1:6)
  expect_error(zadr(Y ~ z, data = dd, subset = 3:6), "row s5 ")
})

test_that("the zero structure read a column at a time is every row's pattern", {
  # Columns are coded in blocks of 30, so widths on both sides of the block
  # edges; short matrices are compared a block at a time, tall ones (more
  # than 2^20 entries in a block) a column at a time. Patterns are numbered
  # in order of first appearance.
  set.seed(31)
  sizes <- list(c(40, 2), c(40, 5), c(40, 30), c(40, 31), c(40, 61), c(40, 70),
                c(36000, 3), c(36000, 31))
  for (nD in sizes) {
    n <- nD[1]; D <- nD[2]
    y <- matrix(stats::runif(n * D), n, D)
    y[matrix(stats::runif(n * D) < if (D > 5) 0.5 else 0.2, n)] <- 0
    y[c(3, 9, 17), ] <- y[1, ]                 # repeated patterns
    y[5, ] <- 0; y[5, D] <- 1                  # a single positive component, last
    y[7, ] <- -0; y[7, 1] <- 1                 # negative zeros are zeros
    y[, 1] <- y[, 1] + (rowSums(y) == 0)
    zs <- Pelvarin:::zero_structure(y)
    key <- apply(y > 0, 1, paste, collapse = "")
    expect_identical(zs$pattern, match(key, unique(key)), info = paste(n, D))
    expect_identical(zs$patterns, unname(y[!duplicated(key), , drop = FALSE] > 0), info = paste(n, D))
    expect_identical(zs$freq, as.vector(table(factor(key, unique(key)))), info = paste(n, D))
    expect_identical(Pelvarin:::positive_columns(zs),
                     lapply(seq_len(n), function(j) which(y[j, ] > 0)), info = paste(n, D))
  }
})

test_that("identifiability is judged on all rows, not only the first ones", {
  # The fit without covariates looks at its first rows for the evidence that
  # every mean is identifiable, and otherwise checks the zero patterns of all
  # rows; a component seen only late must be judged by those rows.
  set.seed(32)
  n <- 3000L
  y <- cbind(rzad(n, c(0.5, 0.3, 0.2), 20), 0)
  colnames(y) <- c("a", "b", "c", "late")
  late <- y
  late[2500, ] <- c(0.5, 0, 0, 0.5)       # positive with another component
  expect_s3_class(zad_mle(late), "zad_mle")
  expect_s3_class(zadr.fit(late, matrix(1, n)), "zadr")
  lonely <- y
  lonely[2500, ] <- c(0, 0, 0, 1)         # positive alone
  for (f in list(function(y) zad_mle(y), function(y) zadr.fit(y, matrix(1, n)))) {
    expect_error(f(lonely), "component 'late' of 'y' is positive only in rows with no other")
    expect_error(f(y), "component 'late' of 'y' is zero in every row")
  }
  expect_equal(zad_mle(late[c(2500, 1:2499, 2501:n), ])$loglik, zad_mle(late)$loglik,
               tolerance = 1e-10)
})

test_that("the checks by reductions find the same faults as row-by-row tests", {
  # Row sums just inside and just outside the tolerance on both sides, and
  # each fault in the last row only, where no early row can hint at it.
  base <- sim_zad(50, alpha = c(2, 3, 4), zero_prob = 0.2, seed = 33)$y
  last <- function(v) rbind(base, v)
  ok <- list(c(0.5, 0.5 + 0.9e-6, 0), c(0.5, 0.5 - 0.9e-6, 0), c(5e-324, 1, 0))
  for (v in ok) expect_s3_class(zad_mle(last(v)), "zad_mle")
  bad <- list(list(c(0.5, 0.5 + 1.1e-6, 0), "must sum to one .*row 51 "),
              list(c(0.5, 0.5 - 1.1e-6, 0), "must sum to one .*row 51 "),
              list(c(0, -0, 0), "no positive component in row 51$"),
              list(c(1 + 1e-300, -1e-300, 0), "negative entries in row 51$"),
              list(c(NaN, 0.5, 0.5), "missing values in row 51$"),
              list(c(Inf, 0, 0), "infinite values in row 51$"))
  for (b in bad) {
    expect_error(zad_mle(last(b[[1]])), b[[2]])
    expect_error(zadr.fit(last(b[[1]]), matrix(1, 51)), b[[2]])
  }
})

test_that("data without spread are told from data with spread after the first rows", {
  # The check for data the model fits exactly looks at the first rows first;
  # spread that appears only later must still count, and its absence must
  # still be found on all rows.
  msgs <- function(expr) {
    out <- character(0)
    withCallingHandlers(tryCatch(expr, error = function(e) out <<- c(out, conditionMessage(e))),
                        warning = function(w) {
                          out <<- c(out, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        })
    paste(out, collapse = " | ")
  }
  n <- 1500
  t <- seq(0, 1, length.out = n)
  x <- cbind(1, t)
  eta <- x %*% cbind(c(0.2, 1), c(-0.5, 0.7))
  y <- cbind(1, exp(eta))
  y <- y / rowSums(y)
  expect_match(msgs(zadr.fit(y, x)), "estimate of phi (may|does) not exist")
  late <- y
  late[1400, ] <- c(0.5, 0.2, 0.3)
  expect_no_match(msgs(zadr.fit(late, x)), "estimate of phi")
  same <- matrix(c(0.2, 0.3, 0.5), n, 3, byrow = TRUE)
  expect_match(msgs(zad_mle(same)), "estimate of phi (may|does) not exist")
  same[1400, ] <- c(0.4, 0.01, 0.59)
  expect_no_match(msgs(zad_mle(same)), "estimate of phi")
})

test_that("a factor left with one level among the rows used is named", {
  set.seed(1)
  d <- data.frame(x = rnorm(8), f = factor(rep(c("a", "b"), each = 4)),
                  h = factor(rep(c("u", "v"), 4)))
  d$Y <- rzad(8, c(0.3, 0.3, 0.4), 30, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
              prob = c(0.7, 0.3))
  cases <- list(
    list(quote(zadr(Y ~ x + f, data = d, subset = f == "a")), "'f' of the mean part"),
    list(quote(zadr(Y ~ x | f, data = d, subset = f == "a")), "'f' of the precision part"),
    list(quote(zadr(Y ~ x, data = d, zero = ~ f, subset = f == "a")), "'f' of the zero part"))
  for (cs in cases) {
    expect_error(eval(cs[[1]]), class = "zad_input_error")
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
  }
})
