#' Diagnostic plots of zero-adjusted Dirichlet fits
#'
#' Pictures of a [zadr()] or [zad_mle()] fit in base graphics, in the manner
#' of [stats::plot.lm()]: each number in `which` draws one panel (or one panel
#' per component) on the current device.
#'
#' For a `"zadr"` fit the panels are
#' 1. the quantile residuals against the fitted means `mu`, all components
#'    together, one colour each, with a smooth curve per component;
#' 2. a normal QQ plot of the quantile residuals, with the identity line
#'    (under the model they are standard normal);
#' 3. the observed proportions against the fitted ones (the expected
#'    composition, see [residuals.zadr()]), one panel per component, zeros
#'    marked;
#' 4. for three components, a ternary diagram of the data with the fitted
#'    means; rows with a zero lie on the edges and are marked;
#' 5. the quantile residuals against the observation number.
#'
#' The default is panels 1 to 3, and 4 when there are three components.
#'
#' For a `"zad_mle"` fit the panels are
#' 1. for three components, the ternary diagram of the data with the fitted
#'    mean composition;
#' 2. the marginal distribution of every component, one panel each: a
#'    histogram of its positive values (over their range) with the fitted
#'    density (the Beta densities of the component given each zero pattern,
#'    mixed in the proportions of the patterns), and the share of zeros in
#'    the title;
#' 3. a normal QQ plot of the quantile residuals.
#'
#' The default is the ternary diagram for three components and the marginal
#' plots otherwise.
#'
#' Quantile residuals are missing at the zeros and for the only positive
#' part of a row; those entries are left out of the residual panels.
#'
#' @param x a `"zadr"` or `"zad_mle"` fit.
#' @param which the panels to draw, numbers as listed in Details.
#' @param ask whether to ask before each new page; by default when the
#'   panels do not fit on the page of an interactive device.
#' @param col colours of the components (recycled); by default a
#'   colour-blind friendly palette.
#' @param ... further graphical parameters for the panels, such as `cex`.
#' @return `x`, invisibly.
#' @seealso [ternary_plot()] for ternary diagrams of any compositions,
#'   [residuals.zadr()] for the residuals.
#' @examples
#' set.seed(4)
#' n <- 200
#' d <- data.frame(x = runif(n))
#' eta <- cbind(-0.5 + 1.5 * d$x, 0.3 - d$x)
#' mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
#' colnames(mu) <- c("sand", "silt", "clay")
#' d$Y <- rzad(n, mu, phi = 25, patterns = rbind(c(1, 1, 1), c(1, 1, 0)),
#'             prob = c(0.85, 0.15))
#' fit <- zadr(Y ~ x, data = d)
#' op <- par(mfrow = c(2, 2))
#' plot(fit, which = c(1, 2, 4))
#' plot(fit, which = 3)
#' par(op)
#' plot(zad_mle(d$Y))
#' plot(zad_mle(d$Y), which = 2)
#' @name plot.zadr
NULL

#' @rdname plot.zadr
#' @export
plot.zadr <- function(x, which = NULL, ask = NULL, col = NULL, ...) {
  D <- ncol(x$y)
  which <- check_which(which, if (D == 3L) 1:4 else 1:3, 5L, D)
  r <- residual_inputs(x)
  nm <- r$names[[2L]]
  col <- component_colours(D, col)
  rq <- quantile_residuals(r)
  panels <- length(which) + (3L %in% which) * (D - 1L)
  with_ask(panels, ask, {
    for (w in which) switch(w,
      residuals_vs_fitted(r$mu, rq, nm, col, ...),
      residual_qq(rq, nm, col, ...),
      observed_vs_fitted(r$y, expected_response(x, r), nm, col, ...),
      ternary_fit(r$y, r$mu, nm, ...),
      residuals_vs_index(rq, nm, col, ...))
  })
  invisible(x)
}

#' @rdname plot.zadr
#' @export
plot.zad_mle <- function(x, which = NULL, ask = NULL, col = NULL, ...) {
  D <- length(x$mu)
  which <- check_which(which, if (D == 3L) 1L else 2L, 3L, D, ternary = 1L)
  r <- residual_inputs(x)
  nm <- r$names[[2L]]
  col <- component_colours(D, col)
  panels <- length(which) + (2L %in% which) * (D - 1L)
  with_ask(panels, ask, {
    for (w in which) switch(w,
      ternary_fit(r$y, matrix(x$mu, 1L), nm, mean_label = "fitted mean", ...),
      marginal_fit(x, r, nm, col, ...),
      residual_qq(quantile_residuals(r), nm, col, ...))
  })
  invisible(x)
}

# The panels requested: `default` when NULL, else whole numbers from 1 to
# `last`; the ternary panel only for three components.
check_which <- function(which, default, last, D, ternary = 4L) {
  if (is.null(which)) return(default)
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(which != round(which)) ||
      any(which < 1) || any(which > last))
    stop_input(sprintf("'which' must hold panel numbers from 1 to %d", last))
  which <- unique(as.integer(which))
  if (ternary %in% which && D != 3L)
    stop_input(sprintf(paste0("'which = %d' (the ternary diagram) needs three components; ",
                              "this fit has %d"), ternary, D))
  which
}

component_colours <- function(D, col = NULL) {
  if (!is.null(col)) {
    if (!length(col)) stop_input("'col' must hold at least one colour")
    return(rep_len(col, D))
  }
  # the Okabe-Ito colours, the pale yellow last
  okabe_ito <- c("#E69F00", "#56B4E9", "#009E73", "#0072B2", "#D55E00", "#CC79A7",
                 "#999999", "#F0E442")
  if (D <= length(okabe_ito)) okabe_ito[seq_len(D)] else grDevices::hcl.colors(D, "Dark 3")
}

# Runs `code` asking before new pages when the panels do not fit on one
# page of an interactive device (or as `ask` says).
with_ask <- function(panels, ask, code) {
  if (is.null(ask))
    ask <- prod(graphics::par("mfcol")) < panels && grDevices::dev.interactive()
  if (!is.logical(ask) || length(ask) != 1L || is.na(ask))
    stop_input("'ask' must be TRUE or FALSE")
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  force(code)
  invisible()
}

# Vertical range with room at the top for the legend of the components.
with_legend_room <- function(v, nm) {
  r <- range(v, finite = TRUE)
  lines <- if (length(nm) > 4L) ceiling(length(nm) / 2) else length(nm)
  r + c(0, 0.07 * lines * diff(r))
}

legend_components <- function(pos, nm, col, pch = 1) {
  graphics::legend(pos, legend = nm, col = col, pch = pch, bty = "n", cex = 0.8,
                   ncol = if (length(nm) > 4L) 2L else 1L)
}

residuals_vs_fitted <- function(mu, rq, nm, col, ...) {
  ok <- !is.na(rq)
  colm <- matrix(col, nrow(rq), ncol(rq), byrow = TRUE)
  graphics::plot(mu[ok], rq[ok], col = colm[ok], xlab = "Fitted mean",
                 ylab = "Quantile residual", main = "Residuals vs fitted",
                 ylim = with_legend_room(rq[ok], nm), ...)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  for (k in seq_along(nm)) {
    sel <- ok[, k]
    if (sum(sel) > 3L && length(unique(mu[sel, k])) > 3L) {
      s <- stats::lowess(mu[sel, k], rq[sel, k])
      graphics::lines(s, col = col[k], lwd = 2)
    }
  }
  legend_components("topright", nm, col)
}

residual_qq <- function(rq, nm, col, ...) {
  ok <- which(!is.na(rq))
  if (!length(ok)) stop_input("the fit has no quantile residuals to plot")
  q <- stats::qqnorm(rq[ok], plot.it = FALSE)
  colm <- matrix(col, nrow(rq), ncol(rq), byrow = TRUE)[ok]
  graphics::plot(q$x, q$y, col = colm, xlab = "Standard normal quantiles",
                 ylab = "Quantile residuals", main = "Normal Q-Q",
                 ylim = with_legend_room(q$y, nm), ...)
  graphics::abline(0, 1, lty = 3, col = "grey50")
  legend_components("topleft", nm, col)
}

observed_vs_fitted <- function(y, fitted, nm, col, ...) {
  for (k in seq_along(nm)) {
    zero <- y[, k] == 0
    lim <- range(0, y[, k], fitted[, k])
    graphics::plot(fitted[, k], y[, k], col = ifelse(zero, "grey40", col[k]),
                   pch = ifelse(zero, 4L, 1L), xlim = lim, ylim = lim,
                   xlab = paste("Fitted", nm[k]), ylab = paste("Observed", nm[k]),
                   main = paste("Observed vs fitted:", nm[k]), ...)
    graphics::abline(0, 1, lty = 3, col = "grey50")
    if (any(zero))
      graphics::legend("topleft", legend = sprintf("zero (%d rows)", sum(zero)),
                       pch = 4L, col = "grey40", bty = "n", cex = 0.8)
  }
}

residuals_vs_index <- function(rq, nm, col, ...) {
  ok <- !is.na(rq)
  colm <- matrix(col, nrow(rq), ncol(rq), byrow = TRUE)
  graphics::plot(row(rq)[ok], rq[ok], col = colm[ok], xlab = "Observation",
                 ylab = "Quantile residual", main = "Residuals vs index",
                 ylim = with_legend_room(rq[ok], nm), ...)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  legend_components("topright", nm, col)
}

# Data in a ternary diagram: rows with a zero (on the edges) as crosses, the
# fitted means on top.
ternary_fit <- function(y, mu, nm, mean_label = "fitted means", ...) {
  zero <- rowSums(y == 0) > 0
  ternary_plot(y, labels = nm, col = ifelse(zero, "#D55E00", "grey35"),
               pch = ifelse(zero, 4L, 1L), main = "Ternary diagram", ...)
  single <- nrow(mu) == 1L
  ternary_points(mu, pch = if (single) 23L else 20L, col = "#0072B2",
                 bg = "#56B4E9", cex = if (single) 1.8 else 0.8)
  graphics::legend("topright", bty = "n", cex = 0.8,
                   legend = c("data", "data with a zero", mean_label),
                   pch = c(1L, 4L, if (single) 23L else 20L),
                   col = c("grey35", "#D55E00", "#0072B2"), pt.bg = "#56B4E9")
}

# Histogram of the positive values of each component with the fitted
# density: given pattern p, y_k is Beta(phi m_k, phi (1 - m_k)), m the mean
# renormalised over p; the patterns in which k is positive with another part
# are mixed by their frequencies.
marginal_fit <- function(x, r, nm, col, ...) {
  pats <- x$patterns > 0
  w <- x$freq / sum(x$freq)
  for (k in seq_along(nm)) {
    use <- which(pats[, k] & rowSums(pats) > 1L)
    keep <- r$pos[, k] & rowSums(r$pos) > 1L
    v <- r$y[keep, k]
    # the range of the data (small parts would crowd into one bin of [0, 1])
    h <- if (length(v)) graphics::hist(v, breaks = "Sturges", plot = FALSE)
    right <- if (length(v)) max(h$breaks) else 1
    grid <- seq(0, right, length.out = 402L)[-c(1L, 402L)]
    dens <- numeric(length(grid))
    for (p in use) {
      m <- x$mu[k] / sum(x$mu[pats[p, ]])
      dens <- dens + w[p] * stats::dbeta(grid, x$phi * m, x$phi * (1 - m))
    }
    if (length(use)) dens <- dens / sum(w[use])
    # the density of a Beta with a shape below one grows without bound at 0
    top <- min(max(c(h$density, dens), 1, na.rm = TRUE),
               1.5 * max(c(h$density, 1 / right)))
    zeros <- sum(r$y[, k] == 0)
    title <- sprintf("%s: %d zeros (%.0f%%)", nm[k], zeros, 100 * zeros / nrow(r$y))
    if (length(v)) {
      graphics::plot(h, freq = FALSE, col = grDevices::adjustcolor(col[k], 0.35),
                     border = "white", xlim = c(0, right), ylim = c(0, top),
                     xlab = paste("Positive", nm[k]), main = title, ...)
    } else {
      graphics::plot(0, 0, type = "n", xlim = c(0, 1), ylim = c(0, top),
                     xlab = paste("Positive", nm[k]), ylab = "Density", main = title, ...)
    }
    if (length(use)) graphics::lines(grid, dens, col = col[k], lwd = 2)
  }
}

#' Ternary diagrams
#'
#' `ternary_plot()` draws compositions of three parts in a triangle, with a
#' grid at every tenth; `ternary_points()` and `ternary_lines()` add to it.
#' The first component is at the bottom left corner, the second at the bottom
#' right, the third at the top; a composition with a zero lies on the edge
#' opposite that component's corner.
#'
#' Rows are closed (divided by their sums) before they are drawn.
#'
#' @param y a matrix or data frame with three non-negative numeric columns,
#'   one row per composition; for `ternary_plot()` it may be `NULL` for an
#'   empty diagram.
#' @param labels the names of the corners; by default the column names of
#'   `y`.
#' @param grid whether to draw the grid lines.
#' @param main the title.
#' @param ... graphical parameters for [graphics::points()] or
#'   [graphics::lines()], such as `col`, `pch` and `cex`.
#' @return The plotting coordinates of the rows, a two-column matrix,
#'   invisibly.
#' @examples
#' set.seed(1)
#' y <- rzad(100, mu = c(sand = 0.5, silt = 0.3, clay = 0.2), phi = 15,
#'           patterns = rbind(c(1, 1, 1), c(1, 1, 0)), prob = c(0.8, 0.2))
#' ternary_plot(y, col = ifelse(y[, "clay"] == 0, "red", "black"))
#' ternary_points(colMeans(y), pch = 19, col = "blue", cex = 2)
#' ternary_lines(rbind(c(0.2, 0.8, 0), c(0.2, 0, 0.8)), lty = 2)
#' @export
ternary_plot <- function(y = NULL, labels = NULL, grid = TRUE, main = NULL, ...) {
  xy <- if (!is.null(y)) ternary_coords(y)
  if (is.null(labels))
    labels <- if (!is.null(y) && !is.null(colnames(y))) colnames(y) else c("1", "2", "3")
  if (length(labels) != 3L)
    stop_input("'labels' must hold three names, one per corner")
  h <- sqrt(3) / 2
  graphics::plot.new()
  graphics::plot.window(xlim = c(-0.08, 1.08), ylim = c(-0.1, h + 0.08), asp = 1)
  if (grid) {
    f <- seq(0.1, 0.9, by = 0.1)
    gcol <- "grey88"
    # lines of constant component 1, 2 and 3
    graphics::segments(1 - f, 0, (1 - f) / 2, (1 - f) * h, col = gcol)
    graphics::segments(f, 0, 0.5 + f / 2, (1 - f) * h, col = gcol)
    graphics::segments(f / 2, f * h, 1 - f / 2, f * h, col = gcol)
    lab <- format(f[c(2, 4, 6, 8)])
    g <- f[c(2, 4, 6, 8)]
    graphics::text(1 - g / 2 + 0.02, g * h, lab, cex = 0.6, col = "grey45", adj = 0)
    graphics::text(g, -0.03, lab, cex = 0.6, col = "grey45")
    graphics::text(g / 2 - 0.02, g * h, rev(lab), cex = 0.6, col = "grey45", adj = 1)
  }
  graphics::polygon(c(0, 1, 0.5), c(0, 0, h))
  graphics::text(c(0, 1, 0.5), c(-0.06, -0.06, h + 0.05), labels, cex = 0.9,
                 adj = c(0.5, 0.5), xpd = TRUE)
  if (!is.null(main)) graphics::title(main = main)
  if (!is.null(xy)) graphics::points(xy, ...)
  invisible(xy)
}

#' @rdname ternary_plot
#' @export
ternary_points <- function(y, ...) {
  xy <- ternary_coords(y)
  graphics::points(xy, ...)
  invisible(xy)
}

#' @rdname ternary_plot
#' @export
ternary_lines <- function(y, ...) {
  xy <- ternary_coords(y)
  graphics::lines(xy, ...)
  invisible(xy)
}

# Plotting coordinates of closed three-part compositions: corners at (0, 0),
# (1, 0) and (1/2, sqrt(3)/2).
ternary_coords <- function(y) {
  if (is.data.frame(y)) y <- as.matrix(y)
  if (is.null(dim(y)) && is.numeric(y) && length(y) == 3L) y <- matrix(y, 1L)
  if (!is.matrix(y) || !is.numeric(y) || ncol(y) != 3L)
    stop_input("'y' must be a numeric matrix or data frame with three columns (components)")
  bad <- rows_with(!is.finite(y) | y < 0)
  if (length(bad))
    stop_input(sprintf("'y' has missing, infinite or negative entries in %s",
                       describe_rows(bad)))
  s <- rowSums(y)
  if (any(s <= 0))
    stop_input(sprintf("'y' has no positive component in %s", describe_rows(which(s <= 0))))
  y <- y / s
  cbind(x = y[, 2L] + y[, 3L] / 2, y = y[, 3L] * sqrt(3) / 2)
}
