# simulate(): the seed conventions of stats::simulate, the form of the result,
# and the draws' averages against predict(type = "response").

set.seed(81)
n <- 40L
d <- data.frame(x = runif(n, 0, 2))
eta <- cbind(0.2 + 0.6 * d$x, -0.8 + 0.9 * d$x)
mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
colnames(mu) <- c("sand", "silt", "clay")
y <- rzad(n, mu, phi = 20)
y[runif(n) < plogis(-1.5 + 1.5 * d$x), "clay"] <- 0
y[runif(n) < 0.2, "silt"] <- 0
d$Y <- y / rowSums(y)
fits <- list(zero = zadr(Y ~ x, data = d, zero = ~ x),
             cond = zadr(Y ~ x, data = d, zero = NULL),
             mle = zad_mle(d$Y))

test_that("simulate() is reproducible with a seed and leaves the session's stream alone", {
  for (f in fits) {
    set.seed(1)
    before <- .Random.seed
    s1 <- simulate(f, nsim = 3, seed = 123)
    expect_identical(.Random.seed, before)
    s2 <- simulate(f, nsim = 3, seed = 123)
    expect_identical(s1, s2)
    expect_identical(attr(s1, "seed"), structure(123, kind = as.list(RNGkind())))
    # without a seed: the current stream, whose state before the draws is reported
    s3 <- simulate(f, nsim = 3)
    expect_identical(attr(s3, "seed"), before)
    expect_false(identical(.Random.seed, before))
    assign(".Random.seed", before, envir = globalenv())
    expect_identical(simulate(f, nsim = 3), s3)
    expect_false(identical(unclass(s3)[[1]], unclass(s1)[[1]]))
  }
  expect_error(simulate(fits$zero, nsim = 0), "'nsim' must be a single whole number")
})

test_that("a seed that set.seed() cannot take is refused with a classed error", {
  seeds <- list("a", NA, NA_real_, c(1, 2), Inf, 1e10, list(1), numeric())
  for (seed in seeds) {
    for (nm in c("zero", "mle"))
      expect_error(simulate(fits[[nm]], nsim = 1, seed = seed), "'seed' must be NULL or one",
                   class = "zad_input_error", label = paste(nm, deparse1(seed)))
    expect_error(confint(fits$cond, method = "boot", R = 5, seed = seed, progress = FALSE),
                 "'seed' must be NULL or one", class = "zad_input_error")
  }
  # whole numbers and doubles that set.seed() truncates are taken as before
  expect_identical(simulate(fits$cond, seed = 7.9), simulate(fits$cond, seed = 7L),
                   ignore_attr = TRUE)
})

test_that("the result holds nsim composition matrices with the fit's patterns", {
  for (nm in names(fits)) {
    f <- fits[[nm]]
    s <- simulate(f, nsim = 4, seed = 2)
    expect_s3_class(s, "data.frame")
    expect_identical(names(s), paste0("sim_", 1:4))
    expect_identical(nrow(s), n)
    for (ym in s) {
      expect_true(is.matrix(ym) && identical(dim(ym), c(n, 3L)))
      expect_identical(colnames(ym), c("sand", "silt", "clay"))
      expect_equal(unname(rowSums(ym)), rep(1, n))
      expect_true(all(ym >= 0))
      if (nm == "cond") {
        expect_identical(unname(ym > 0), unname(d$Y > 0))
      } else {
        keys <- apply(f$zero$patterns, 1, paste, collapse = "")
        expect_true(all(apply(ym > 0, 1, function(r) paste(as.integer(r), collapse = "")) %in% keys))
      }
    }
    # a simulated response refits
    d2 <- d
    d2$Y <- s$sim_1
    g <- if (nm == "mle") zad_mle(d2$Y) else update(f, data = d2)
    expect_true(all(is.finite(coef(g))))
  }
})

test_that("averages of many draws match the expected compositions and pattern probabilities", {
  nsim <- 4000
  for (nm in names(fits)) {
    f <- fits[[nm]]
    s <- simulate(f, nsim = nsim, seed = 3)
    arr <- array(unlist(s, use.names = FALSE), c(n, 3, nsim))
    avg <- apply(arr, c(1, 2), mean)
    se <- apply(arr, c(1, 2), sd) / sqrt(nsim)
    e <- unname(predict(f, type = "response"))
    # within 4.5 Monte Carlo standard errors at each of the n x 3 entries
    # (entries that are zero in every draw have se 0 and must match exactly)
    expect_true(all(abs(avg - e) <= 4.5 * se + 1e-12), label = nm)
    if (nm != "cond") {
      # pattern frequencies per row against the pattern probabilities
      pr <- unname(predict(f, type = "pattern"))
      keys <- apply(f$zero$patterns, 1, paste, collapse = "")
      obs <- apply(arr > 0, c(1, 3), function(r) paste(as.integer(r), collapse = ""))
      freq <- t(apply(obs, 1, function(k) table(factor(k, levels = keys)))) / nsim
      expect_true(all(abs(freq - pr) <= 4.5 * sqrt(pr * (1 - pr) / nsim) + 1e-12), label = nm)
    }
  }
})

test_that("the positive parts have the Dirichlet spread of the fitted precision", {
  f <- fits$cond
  s <- simulate(f, nsim = 4000, seed = 4)
  j <- which(rowSums(d$Y > 0) == 3)[1]
  draws <- t(vapply(s, function(ym) ym[j, ], numeric(3)))
  m <- f$fitted.values[j, ]
  expect_equal(unname(apply(draws, 2, var)), unname(m * (1 - m) / (f$phi + 1)), tolerance = 0.1)
})

test_that("rows dropped by na.exclude come back as NA rows", {
  dm <- d
  dm$x[c(2, 7)] <- NA
  f <- zadr(Y ~ x, data = dm, zero = ~ x, na.action = na.exclude)
  s <- simulate(f, nsim = 2, seed = 5)
  expect_identical(nrow(s), n)
  expect_true(all(is.na(s$sim_1[c(2, 7), ])))
  expect_false(anyNA(s$sim_2[-c(2, 7), ]))
})

test_that("an nsim whose draws would not fit in memory stops before drawing", {
  for (f in fits) {
    set.seed(2)
    before <- .Random.seed
    expect_error(simulate(f, nsim = .Machine$integer.max),
                 "simulate\\(\\): nsim = 2147483647 draws of the 40 x 3 response take about 1.9 TiB")
    expect_identical(.Random.seed, before)
    # the fit's memory limit is the limit
    f$control$memory_limit <- 1e5
    expect_error(simulate(f, nsim = 200, seed = 1), "more than the 97.7 KiB of memory available")
    expect_length(simulate(f, nsim = 20, seed = 1), 20L)
  }
})
