# Every panel draws to a file device; bad arguments stop with clear errors.

set.seed(41)
n <- 150L
d <- data.frame(x = runif(n), f = factor(sample(c("u", "v"), n, TRUE)))
eta <- cbind(-0.5 + 1.5 * d$x, 0.3 - d$x + 0.4 * (d$f == "v"))
mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
colnames(mu) <- c("sand", "silt", "clay")
d$Y <- rzad(n, mu, phi = 25, patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(0, 1, 1), c(0, 1, 0)),
            prob = c(0.75, 0.15, 0.05, 0.05))
fit3 <- zadr(Y ~ x + f, data = d)
mle3 <- zad_mle(d$Y)
mu4 <- cbind(mu * 0.8, d = 0.2)
Y4 <- rzad(n, mu4, phi = 30, patterns = rbind(c(1, 1, 1, 1), c(1, 1, 0, 1)), prob = c(0.8, 0.2))
fit4 <- zadr(Y4 ~ x, data = d)
mle4 <- zad_mle(Y4)

# Draws into a png file; returns the file size (a drawn page is not empty).
draw <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 600)
  on.exit(if (file.exists(file)) unlink(file))
  ok <- tryCatch({
    force(expr)
    TRUE
  }, finally = grDevices::dev.off())
  file.size(file)
}

test_that("every panel of every fit draws", {
  cases <- list(list(fit3, 1:5), list(fit4, 1:3), list(fit4, 5),
                list(mle3, 1:3), list(mle4, 2:3))
  for (cs in cases) for (w in cs[[2]]) {
    size <- draw(plot(cs[[1]], which = w, ask = FALSE))
    expect_gt(size, 1000)
  }
  # the defaults, several panels on one page, graphical parameters passed on
  for (f in list(fit3, fit4, mle3, mle4)) {
    expect_gt(draw({
      par(mfrow = c(2, 3))
      expect_invisible(plot(f, cex = 0.5))
    }), 1000)
  }
  expect_gt(draw(plot(fit3, which = 3:4, col = "black")), 1000)
  # a pdf device too
  pdf_file <- tempfile(fileext = ".pdf")
  grDevices::pdf(pdf_file)
  plot(fit3, which = 1:5)
  grDevices::dev.off()
  expect_gt(file.size(pdf_file), 1000)
  unlink(pdf_file)
})

test_that("plots of fits with missing rows and single-part rows draw", {
  de <- d
  de$x[c(3, 30)] <- NA
  ex <- zadr(Y ~ x, data = de, na.action = na.exclude)
  expect_gt(draw(plot(ex, which = 1:5)), 1000)
})

test_that("bad arguments to plot() give clear errors", {
  cases <- list(
    list(quote(plot(fit3, which = 6)), "'which' must hold panel numbers from 1 to 5"),
    list(quote(plot(fit3, which = 1.5)), "'which' must hold panel numbers"),
    list(quote(plot(fit3, which = "qq")), "'which' must hold panel numbers"),
    list(quote(plot(fit3, which = NA)), "'which' must hold panel numbers"),
    list(quote(plot(mle3, which = 4)), "from 1 to 3"),
    list(quote(plot(fit4, which = 4)), "needs three components; this fit has 4"),
    list(quote(plot(mle4, which = 1)), "needs three components; this fit has 4"),
    list(quote(plot(fit3, ask = NA)), "'ask' must be TRUE or FALSE"),
    list(quote(plot(fit3, col = character())), "'col' must hold at least one colour"))
  for (cs in cases) expect_error(draw(eval(cs[[1]])), cs[[2]], fixed = FALSE)
})

test_that("the ternary helpers place compositions in the triangle", {
  h <- sqrt(3) / 2
  y <- rbind(c(1, 0, 0), c(0, 2, 0), c(0, 0, 5), c(1, 1, 1), c(1, 1, 0))
  xy <- NULL
  draw({
    xy <- ternary_plot(y, labels = c("a", "b", "c"))
    expect_equal(ternary_points(c(1, 1, 1)), xy[4, , drop = FALSE])
    ternary_lines(y[1:2, ])
  })
  # corners, centroid, middle of the bottom edge (rows are closed first)
  expect_equal(unname(xy), rbind(c(0, 0), c(1, 0), c(0.5, h), c(0.5, h / 3), c(0.5, 0)))
  expect_gt(draw(ternary_plot()), 1000)
  expect_gt(draw(ternary_plot(as.data.frame(y), main = "data frame")), 1000)
  bad <- list(
    list(quote(ternary_plot(y[, 1:2])), "three columns"),
    list(quote(ternary_plot(rbind(y, c(1, -1, 1)))), "negative entries in row 6"),
    list(quote(ternary_plot(rbind(y, c(1, NA, 1)))), "missing, infinite or negative entries in row 6"),
    list(quote(ternary_plot(rbind(y, 0))), "no positive component in row 6"),
    list(quote(ternary_plot(y, labels = c("a", "b"))), "'labels' must hold three names"),
    list(quote(ternary_points(letters[1:3])), "numeric matrix"))
  for (cs in bad) expect_error(draw(eval(cs[[1]])), cs[[2]])
})

test_that("wide fits: components chosen, graphics arguments without clashes, silent legends", {
  set.seed(42)
  n <- 40
  D <- 35
  xw <- stats::rnorm(n)
  muw <- exp(cbind(0, outer(xw, stats::rnorm(D - 1, sd = 0.3))))
  muw <- muw / rowSums(muw)
  colnames(muw) <- paste0("sp", seq_len(D))
  pos <- matrix(stats::runif(n * D) > 0.5, n, D)
  pos[, 1] <- TRUE
  yw <- Pelvarin:::draw_compositions(muw, pos, rep(30, n))
  colnames(yw) <- colnames(muw)
  fw <- zadr.fit(yw, cbind(1, xw), zero = NULL)
  mw <- zad_mle(yw, zero_type = "component")
  expect_no_warning(for (w in c(1, 2, 5))
    expect_gt(draw(plot(fw, which = w, ylim = c(-5, 5), xlim = NULL, main = "wide",
                        legend = FALSE)), 1000))
  expect_gt(draw(plot(fw, which = 3, components = c("sp2", "sp7", "sp30"))), 1000)
  # small multiples put the caller's layout back
  draw({
    op <- par(no.readonly = TRUE)
    plot(fw, which = 3, components = 1:14, cex = 0.6)
    expect_identical(par("mfrow"), op$mfrow)
    expect_identical(par("mar"), op$mar)
  })
  # the ternary diagram of three components or three amalgamations
  expect_gt(draw(plot(fw, which = 4, ternary = c("sp1", "sp2", "sp3"))), 1000)
  expect_gt(draw(plot(fw, which = 4, ternary = list(A = 1:2, B = "sp3", rest = 4:35))), 1000)
  expect_gt(draw(plot(mw, which = 1, ternary = list(1, 2, 3:35))), 1000)
  expect_gt(draw(plot(mw, which = 2, components = 1:4, main = "m")), 1000)
  # eight colours and one grey group; every component its own with `col`
  pal <- Pelvarin:::component_palette(colnames(yw), seq_len(D), yw)
  expect_length(pal$labels, 9L)
  expect_identical(pal$labels[9], "other (27)")
  expect_length(unique(pal$col), 9L)
  expect_length(Pelvarin:::component_palette(colnames(yw), 1:5, yw)$labels, 5L)
  bad <- list(
    list(quote(plot(fw, components = "nope")), "not components: nope"),
    list(quote(plot(fw, which = 4)), "choose three, or three groups"),
    list(quote(plot(fw, which = 4, ternary = 1:2)), "'ternary' must give three"),
    list(quote(plot(fw, legend = NA)), "'legend' must be TRUE or FALSE"))
  for (cs in bad) expect_error(draw(eval(cs[[1]])), cs[[2]])
})

test_that("plots leave the device's settings as they found them", {
  set.seed(11)
  n <- 36
  d <- data.frame(x = rnorm(n))
  eta <- cbind(0, 0.3 + 0.5 * d$x, -0.4 - 0.3 * d$x)
  d$Y <- rzad(n, exp(eta) / rowSums(exp(eta)), phi = 20,
              patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1)), prob = c(0.6, 0.2, 0.2))
  f <- zadr(Y ~ x, data = d)
  pdf(NULL)
  on.exit(dev.off())
  before <- par(c("mai", "mfrow", "cex", "mgp"))
  # (margins put back in lines after a layout grew with every call, until
  # the figure had no room left)
  for (i in 1:5) plot(f)
  plot(zad_mle(d$Y))
  expect_equal(par(c("mai", "mfrow", "cex", "mgp")), before)
})
