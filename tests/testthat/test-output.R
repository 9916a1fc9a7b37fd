# Printed output and messages users read: alignment, numbers on one line
# formatted alike, intervals asked for by term, errors that say what is wrong.

set.seed(41)
n <- 200L
d <- data.frame(depth = runif(n, 0, 3), site = factor(sample(c("A", "B"), n, TRUE)))
eta <- cbind(0.5 + 1.0 * d$depth, -0.3 + 0.8 * (d$site == "B"))
mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
colnames(mu) <- c("sand", "silt", "clay")
d$Y <- rzad(n, mu, phi = 15, patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
fit <- zadr(Y ~ depth + site, data = d)
mle <- zad_mle(d$Y)

# The printed table following `header` (up to the first blank line).
printed_table <- function(obj, header) {
  out <- capture.output(print(obj))
  start <- grep(header, out)[1L] + 1L
  end <- start + which(out[start:length(out)] == "")[1L] - 2L
  out[start:end]
}

test_that("column headers are right-aligned over the numbers", {
  check <- function(lines, ncols) {
    # each column ends at the same character position in every line
    ends <- lapply(lines, function(l) {
      m <- gregexpr("[^ ]+", l)[[1L]]
      e <- m + attr(m, "match.length") - 1L
      utils::tail(e, ncols)
    })
    for (e in ends[-1L]) expect_identical(e, ends[[1L]])
  }
  check(printed_table(fit, "^Log-ratio coefficients"), 2L)
  check(printed_table(mle, "^Mean composition"), 3L)
  check(printed_table(summary(mle), "^Mean composition"), 3L)
})

test_that("the summary's last lines give every likelihood number with two decimals", {
  num <- "-?[0-9]+\\.[0-9]{2}"
  # (the AIC and BIC go on a line of their own where one line would pass
  # the console's width)
  expect_output(print(summary(fit)),
                sprintf("Log-likelihood[^:\n]*: %s on %d df;\\s+AIC: %s; BIC: %s\n", num,
                        attr(logLik(fit), "df"), num, num))
  expect_output(print(summary(mle)),
                sprintf("Log-likelihood: %s on 4 df \\(pattern term included\\);\\s+AIC: %s; BIC: %s\n",
                        num, num, num))
  out <- capture.output(print(summary(fit)))
  for (o in list(out, capture.output(print(summary(mle)))))
    expect_true(all(nchar(o) <= 80L))
  i <- grep("^Log-likelihood", out)
  line <- sub("^[^:]*:", "", paste(out[i], if (!grepl("AIC", out[i])) out[i + 1L]))
  nums <- as.numeric(regmatches(line, gregexpr(num, line))[[1L]])
  expect_equal(nums, c(fit$loglik, AIC(fit), BIC(fit)), tolerance = 0.006 / abs(fit$loglik))
})

test_that("confint() by term gives the term's intervals in every log-ratio", {
  all <- confint(fit)
  expect_equal(confint(fit, "depth"), all[c("silt:depth", "clay:depth"), ])
  expect_equal(confint(fit, c("(phi)", "siteB")), all[c("(phi)", "silt:siteB", "clay:siteB"), ])
  expect_equal(confint(fit, "clay:depth"), all["clay:depth", , drop = FALSE])
  expect_equal(confint(fit, 2:3), all[2:3, ])
  expect_false(anyNA(confint(fit, "depth")))
  expect_equal(confint(mle, "silt/sand"), confint(mle)["silt/sand", , drop = FALSE])
  cases <- list(
    list(quote(confint(fit, "dpth")),
         "'parm': unknown parameter \"dpth\"; the parameters are \"silt:\\(Intercept\\)\".*a term of the model matrix"),
    list(quote(confint(fit, c("depth", "x", "y"))), "unknown parameters \"x\", \"y\""),
    list(quote(confint(fit, 8)), "'parm': no parameter at position 8 \\(there are 7\\)"),
    list(quote(confint(mle, "silt")), "unknown parameter \"silt\"; the parameters are \"silt/sand\", \"clay/sand\", \"\\(phi\\)\"$")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse1(cs[[1]]))
})

test_that("messages about the model matrix name it once", {
  cases <- list(
    list(quote(zadr(Y ~ depth + I(2 * depth), data = d)),
         "^the model matrix is rank deficient \\(rank 2 of 3 columns\\); aliased term: I\\(2 \\* depth\\)$"),
    list(quote(zadr(Y ~ depth - 1 + I(depth * 0) - depth, data = d)), "^the model matrix is rank deficient"),
    list(quote(zadr(Y ~ 0, data = d)), "^the model matrix has no columns"),
    list(quote(zadr(Y ~ depth, data = transform(d, depth = replace(depth, 3, NA)), na.action = na.pass)),
         "^the model matrix \\(covariates\\) has missing values in row 3$"),
    list(quote(zadr.fit(d$Y, cbind(1, d$depth, d$depth))),
         "^the model matrix 'x' is rank deficient")
  )
  for (cs in cases) {
    cond <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(cond, "error")
    expect_match(conditionMessage(cond), cs[[2]], label = deparse1(cs[[1]]))
    expect_no_match(conditionMessage(cond), "'model matrix'")
  }
})

test_that("a data frame as the response is refused with a message saying how to mend it", {
  d2 <- d
  d2$Y <- as.data.frame(d$Y)
  expect_error(zadr(Y ~ depth, data = d2),
               "the response 'Y' is a data frame or list, not a matrix: .*as.matrix\\(data\\$Y\\)")
  d2$Y <- as.matrix(d2$Y)
  expect_equal(coef(zadr(Y ~ depth, data = d2)), coef(zadr(Y ~ depth, data = d)))
  d2$L <- as.data.frame(cbind(a = d$depth, b = d$depth))
  expect_error(zadr(Y ~ L, data = d2), "the variable 'L' of the formula is a data frame or list")
  # other model-frame errors are left as they are
  expect_error(zadr(Y ~ nosuch, data = d), "nosuch")
})

test_that("printing holds a screen at any number of components, within 80 columns", {
  data(mites, package = "Pelvarin", envir = environment())
  f <- suppressWarnings(zadr(Y ~ WatrCont + Topo, data = mites, zero_type = "component"))
  out <- capture.output(print(f))
  expect_lte(length(out), 25L)
  expect_true(all(nchar(out) <= 80L))
  expect_match(out, "more components: coef\\(fit\\)", all = FALSE)
  s <- capture.output(print(summary(f)))
  expect_true(all(nchar(s) <= 80L))
  # the component model's summary shows its per-component table, not the
  # table of the patterns
  expect_match(s, "Component zero model", all = FALSE)
  expect_false(any(grepl("zero components", s)))
})
