# The regression routine takes shortcuts for the common case (index vectors
# shared between rows, closed forms for rows with distinct components and
# finite terms) and falls back to the general row step otherwise; the input
# checks avoid n x D temporaries unless a check fails. These cases make each
# shortcut and each fallback decide the result.

test_that("rows sharing one index vector fit as rows with their own copies", {
  d <- sim_zad(40, 4, 2, seed = 11, zero_prob = 0.3, native = TRUE)
  # the same sets, as one shared integer vector per distinct set
  key <- vapply(d$nonzero, paste, "", collapse = ",")
  shared <- lapply(unique(key), function(k) as.integer(strsplit(k, ",")[[1]]))
  shared <- shared[match(key, unique(key))]
  expect_identical(zadr_call(d$y, d$x, shared, d$logy, 1e-9, 30L),
                   zadr_call(d$y, d$x, d$nonzero, d$logy, 1e-9, 30L))
  # a shared vector is checked against the rows of logy at every row using it
  one <- 1:4
  d$logy[] <- log(0.25)
  cases <- list(list(nonzero = rep(list(one), 40), logy = d$logy[1:39, ]),
                list(nonzero = c(rep(list(one), 20), rep(list(integer(0)), 20)),
                     logy = d$logy[1:20, ]))
  expect_error(zadr_call(d$y, d$x, cases[[1]]$nonzero, cases[[1]]$logy, 1e-9, 3L),
               "^Mat::operator\\(\\): index out of bounds$", class = "C++Error")
  # empty sets beyond the last row of logy read nothing
  expect_identical(zadr_call(d$y, d$x, cases[[2]]$nonzero, cases[[2]]$logy, 1e-9, 3L)$iters,
                   3L)
})

test_that("rows listing a component twice follow the general row step", {
  d <- sim_zad(30, 3, 2, seed = 12, native = TRUE)
  d$nonzero[c(2, 7, 19)] <- list(c(1L, 2L, 2L), c(3L, 3L), c(1L, 1L, 2L, 3L))
  d$logy[c(2, 7, 19), ] <- log(1 / 3)
  for (mi in c(1L, 4L)) {
    got <- zadr_call(d$y, d$x, d$nonzero, d$logy, -1, mi)
    ref <- zadr_ref_fit(d$x, d$nonzero, d$logy, 3, -1, mi)
    expect_equal(got, ref, tolerance = 1e-10)
  }
})

test_that("a non-finite covariate stops the fit even in a row with one component", {
  d <- sim_zad(20, 3, 2, seed = 13, native = TRUE)
  d$nonzero[[5]] <- 2L
  d$logy[5, ] <- 0
  for (bad in c(NaN, Inf)) {
    x <- d$x
    x[5, 2] <- bad
    msg <- capture.output(type = "message",
      err <- tryCatch(zadr_call(d$y, x, d$nonzero, d$logy, 1e-9, 5L), error = identity))
    expect_s3_class(err, "C++Error")
    expect_match(conditionMessage(err), "solve(): solution not found", fixed = TRUE)
    expect_match(paste(msg, collapse = "\n"),
                 "solve\\(\\): system is (close to )?singular")
  }
})

test_that("the index sets built in R list each row's positive columns", {
  set.seed(14)
  for (D in c(5L, 60L)) {
    y <- unname(sim_zad(30, alpha = rep(1, D), zero_prob = 0.4)$y)
    zs <- Pelvarin:::zero_structure(y)
    sets <- Pelvarin:::positive_columns(zs)
    expect_identical(sets, lapply(seq_len(30), function(j) which(y[j, ] > 0)), info = D)
  }
})

test_that("checks without temporaries still find and order every fault", {
  good <- rbind(c(0.5, 0.3, 0.2), c(0.6, 0.4, 0), c(0.2, 0.2, 0.6))
  cases <- list(
    # finite entries whose row sum overflows: a sum fault, not an infinity
    list(rbind(good, c(1e308, 1e308, 0)), "must sum to one .*row 4 "),
    list(rbind(good, c(Inf, -Inf, 0)), "infinite values in row 4$"),
    # missing values are reported first, wherever they are
    list(rbind(good, c(Inf, 0, 0), c(NA, 0.5, 0.5)), "missing values in row 5$"),
    list(rbind(good, c(NaN, 0.5, 0.5), c(-1, 1, 1)), "missing values in row 4$"),
    list(rbind(good, c(-Inf, 0.5, 0.5)), "infinite values in row 4$"),
    list(rbind(good, c(1.5, -0.5, 0)), "negative entries in row 4$"),
    list(rbind(good, c(-0, 0, 0)), "no positive component in row 4$")
  )
  for (cs in cases) {
    expect_error(zad_mle(cs[[1]]), cs[[2]])
  }
  x <- cbind(1, c(0.1, 0.2, 0.3))
  for (bad in c(Inf, -Inf)) {
    expect_error(zadr.fit(good, replace(x, 5, bad)),
                 "'x' \\(covariates\\) has infinite values in row 2$")
  }
  # finite covariates whose sum overflows are not taken for infinities
  capture.output(type = "message",
    msg <- tryCatch({ suppressWarnings(zadr.fit(good, cbind(1, c(1e308, 1e308, 1)))); "" },
                    error = conditionMessage))
  expect_false(grepl("infinite", msg))
})
