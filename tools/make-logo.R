# Draws the package's logo, man/figures/logo.png (the website shows it):
# a ternary diagram of compositions, some on its edges, where a part is zero.
# Run from the package's folder: Rscript tools/make-logo.R
set.seed(11)
png("man/figures/logo.png", width = 240, height = 278, bg = "transparent", res = 96)
par(mar = c(0, 0, 0, 0))
plot.new()
plot.window(xlim = c(-1, 1), ylim = c(-1.155, 1.155), asp = 1)
hex <- cbind(sin(seq(0, 2 * pi, length.out = 7)), cos(seq(0, 2 * pi, length.out = 7))) * 1.15
polygon(hex, col = "#2c5d7c", border = "#1b3a4e", lwd = 4)
tri <- rbind(c(-0.7, -0.35), c(0.7, -0.35), c(0, 0.86))
polygon(tri, border = "white", lwd = 2)
# points inside (all parts positive) and on the bottom edge (the top part zero)
g <- matrix(rgamma(3 * 40, shape = rep(c(4, 3, 2), each = 40)), ncol = 3)
p <- g / rowSums(g)
p[1:10, 3] <- 0
p[1:10, ] <- p[1:10, ] / rowSums(p[1:10, ])
xy <- p %*% tri
points(xy[-(1:10), ], pch = 19, col = "#f2c14e", cex = 0.8)
points(xy[1:10, ], pch = 19, col = "#e4572e", cex = 0.9)
text(0, -0.68, "Pelvarin", col = "white", font = 2, cex = 1.35)
dev.off()
