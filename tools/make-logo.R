# Draws the package's logo, man/figures/logo.png (the website shows it), and
# the website's icons, pkgdown/favicon/ (made here so that pkgdown does not
# send the logo to a web service to make them): a ternary diagram of
# compositions, some on its bottom edge, where the top part is zero.
# Run from the package's folder: Rscript tools/make-logo.R
draw_logo <- function(file, width, height = width, label = TRUE) {
  set.seed(11)
  png(file, width = width, height = height, bg = "transparent", res = 96 * width / 240)
  par(mar = c(0, 0, 0, 0))
  plot.new()
  plot.window(xlim = c(-1, 1), ylim = c(-1.155, 1.155), asp = 1)
  hex <- cbind(sin(seq(0, 2 * pi, length.out = 7)), cos(seq(0, 2 * pi, length.out = 7))) * 1.15
  polygon(hex, col = "#2c5d7c", border = "#1b3a4e", lwd = 4 * width / 240)
  tri <- rbind(c(-0.7, -0.35), c(0.7, -0.35), c(0, 0.86))
  if (!label) tri <- sweep(tri * 1.2, 2, c(0, 0.12))
  polygon(tri, border = "white", lwd = 2 * max(1, width / 240))
  # points inside (all parts positive) and on the bottom edge (the top part zero)
  g <- matrix(rgamma(3 * 40, shape = rep(c(4, 3, 2), each = 40)), ncol = 3)
  p <- g / rowSums(g)
  p[1:10, 3] <- 0
  p[1:10, ] <- p[1:10, ] / rowSums(p[1:10, ])
  xy <- p %*% tri
  points(xy[-(1:10), ], pch = 19, col = "#f2c14e", cex = 0.8)
  points(xy[1:10, ], pch = 19, col = "#e4572e", cex = 0.9)
  if (label) text(0, -0.68, "Pelvarin", col = "white", font = 2, cex = 1.35)
  invisible(dev.off())
}

draw_logo("man/figures/logo.png", 240, 278)
dir.create("pkgdown/favicon", recursive = TRUE, showWarnings = FALSE)
for (s in c(16, 32)) draw_logo(sprintf("pkgdown/favicon/favicon-%dx%d.png", s, s), s, label = FALSE)
draw_logo("pkgdown/favicon/apple-touch-icon.png", 180, label = FALSE)
for (s in c(120, 76, 60))
  draw_logo(sprintf("pkgdown/favicon/apple-touch-icon-%dx%d.png", s, s), s, label = FALSE)
