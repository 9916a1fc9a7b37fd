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
#' The default is panels 1 to 3, and 4 when there are three components (or
#' `ternary` chooses three).
#'
#' Panels with one plot per component (3 for `"zadr"`, 2 for `"zad_mle"`
#' fits) are drawn as small multiples, up to 12 per page, when the device
#' holds a single panel; within a layout set by `par(mfrow = )` they fill it
#' as they come. `components` chooses the components of these panels and
#' of the residual panels, so that wide data (tens to hundreds of species)
#' can be looked at a few components at a time.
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
#' @param col colours of the components (recycled). By default a
#'   colour-blind friendly palette of eight colours: with more than eight
#'   components drawn, the eight most abundant (by mean proportion) get them
#'   and the others are drawn in grey behind them, as one "other" entry of
#'   the legend.
#' @param components the components to draw in the residual and per-component
#'   panels, by name or position (default all).
#' @param legend whether to draw the legends. They stand outside the data
#'   region: in the right margin of the residual panels (which widen it for
#'   them) and below the triangle of a ternary diagram.
#' @param ternary for the ternary diagram of a fit with more than three
#'   components: three components (names or positions), or a list of three
#'   groups of components whose sums (amalgamations) are drawn, such as
#'   `list(Oribatids = c("a", "b"), Mesostigmata = "c", rest = 4:35)`; the
#'   list's names label the corners. Rows where all three are zero are left
#'   out.
#' @param ... further graphical parameters for the panels, such as `cex`,
#'   `ylim` or `main`; they take precedence over the panels' own.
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
#' # residuals against fitted means and the normal QQ plot, side by side
#' op <- par(mfrow = c(1, 2))
#' plot(fit, which = 1:2)
#' par(op)
#' # observed against fitted, one panel per component in a row
#' plot(fit, which = 3)
#' # the ternary diagram with the fitted means
#' plot(fit, which = 4)
#' # a fit without covariates: the marginal distributions
#' plot(zad_mle(d$Y), which = 2)
#' @name plot.zadr
NULL

#' @rdname plot.zadr
#' @export
plot.zadr <- function(x, which = NULL, ask = NULL, col = NULL, components = NULL,
                      legend = TRUE, ternary = NULL, ...) {
  D <- ncol(x$y)
  which <- check_which(which, if (D == 3L || !is.null(ternary)) 1:4 else 1:3, 5L,
                       if (is.null(ternary)) D else 3L)
  r <- residual_inputs(x)
  nm <- r$names[[2L]]
  comp <- select_components(components, nm)
  pal <- component_palette(nm, comp, r$y, col)
  rq <- quantile_residuals(r)
  legend <- check_legend(legend)
  panels <- length(which) + (3L %in% which) * (length(comp) - 1L)
  with_ask(panels, ask, {
    for (w in which) switch(w,
      residuals_vs_fitted(r$mu, rq, comp, pal, legend, ...),
      residual_qq(rq, comp, pal, legend, ...),
      small_multiples(length(comp), function()
        observed_vs_fitted(r$y, expected_response(x, r), nm, comp, pal$col, ...)),
      ternary_fit(amalgamate(r$y, ternary, nm), amalgamate(r$mu, ternary, nm),
                  ternary_names(ternary, nm), legend = legend, ...),
      residuals_vs_index(rq, comp, pal, legend, ...))
  })
  invisible(x)
}

#' @rdname plot.zadr
#' @export
plot.zad_mle <- function(x, which = NULL, ask = NULL, col = NULL, components = NULL,
                         legend = TRUE, ternary = NULL, ...) {
  D <- length(x$mu)
  which <- check_which(which, if (D == 3L || !is.null(ternary)) 1L else 2L, 3L,
                       if (is.null(ternary)) D else 3L, ternary = 1L)
  r <- residual_inputs(x)
  nm <- r$names[[2L]]
  comp <- select_components(components, nm)
  pal <- component_palette(nm, comp, r$y, col)
  legend <- check_legend(legend)
  panels <- length(which) + (2L %in% which) * (length(comp) - 1L)
  with_ask(panels, ask, {
    for (w in which) switch(w,
      ternary_fit(amalgamate(r$y, ternary, nm), amalgamate(matrix(x$mu, 1L), ternary, nm),
                  ternary_names(ternary, nm), mean_label = "fitted mean", legend = legend, ...),
      small_multiples(length(comp), function() marginal_fit(x, r, nm, comp, pal$col, ...)),
      residual_qq(quantile_residuals(r), comp, pal, legend, ...))
  })
  invisible(x)
}

# The panels requested: `default` when NULL, else whole numbers from 1 to
# `last`; the ternary panel only for three components (or three chosen by
# `ternary`, for which D is given as 3).
check_which <- function(which, default, last, D, ternary = 4L) {
  if (is.null(which)) return(default)
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(which != round(which)) ||
      any(which < 1) || any(which > last))
    stop_input(sprintf("'which' must hold panel numbers from 1 to %d", last))
  which <- unique(as.integer(which))
  if (ternary %in% which && D != 3L)
    stop_input(sprintf(paste0("'which = %d' (the ternary diagram) needs three components; ",
                              "this fit has %d: choose three, or three groups to amalgamate, ",
                              "with 'ternary'"), ternary, D))
  which
}

check_legend <- function(legend) {
  if (!is.logical(legend) || length(legend) != 1L || is.na(legend))
    stop_input("'legend' must be TRUE or FALSE")
  legend
}

# The positions of the components to draw: `components` by name or position
# (NULL: all).
select_components <- function(components, nm) {
  if (is.null(components)) return(seq_along(nm))
  k <- if (is.character(components)) match(components, nm) else
    if (is.numeric(components) && all(components == round(components))) as.integer(components) else
      NA_integer_
  if (!length(k) || anyNA(k) || any(k < 1L | k > length(nm)))
    stop_input(sprintf(paste0("'components' must name components of the fit or give their ",
                              "positions (1 to %d)%s"), length(nm),
                       if (is.character(components) && anyNA(k))
                         paste0("; not components: ",
                                paste(utils::head(components[is.na(k)], 5L), collapse = ", ")) else
                                  ""))
  unique(k)
}

# Colours a reader can tell apart: up to `top` components (the most abundant
# of those drawn, by their mean proportion) get colours of their own, the
# rest one grey, named "other (N)" in the legend. With `col` given, every
# component gets its colour (recycled) and the legend names them all.
# Returns the colour of every component (`col`, by position among all of
# them) and the legend (`labels`, `legend_col`).
component_palette <- function(nm, comp, y, col = NULL, top = 8L) {
  D <- length(nm)
  if (!is.null(col)) {
    if (!length(col)) stop_input("'col' must hold at least one colour")
    full <- rep_len(col, D)
    return(list(col = full, labels = nm[comp], legend_col = full[comp]))
  }
  # the Okabe-Ito colours, the pale yellow last
  okabe_ito <- c("#E69F00", "#56B4E9", "#009E73", "#0072B2", "#D55E00", "#CC79A7",
                 "#999999", "#F0E442")
  full <- rep("grey70", D)
  if (length(comp) <= top) {
    full[comp] <- okabe_ito[seq_along(comp)]
    return(list(col = full, labels = nm[comp], legend_col = full[comp]))
  }
  abundance <- colMeans(y[, comp, drop = FALSE])
  lead <- comp[order(-abundance)][seq_len(top)]
  lead <- sort(lead)
  # (black for the Okabe-Ito grey, which the grouped components wear)
  full[lead] <- replace(okabe_ito, 7L, "#000000")[seq_len(top)]
  full[setdiff(comp, lead)] <- "grey75"
  list(col = full, labels = c(nm[lead], sprintf("other (%d)", length(comp) - top)),
       legend_col = c(full[lead], "grey75"))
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

# One panel per component: on a device holding a single panel, small
# multiples of up to 12 panels per page (tighter margins), the layout put
# back afterwards; within a layout of the caller's, as it is.
small_multiples <- function(k, draw) {
  if (k > 1L && prod(graphics::par("mfrow")) == 1L) {
    nc <- min(k, if (k == 3L) 3L else if (k <= 4L) 2L else if (k <= 9L) 3L else 4L)
    nr <- min(ceiling(k / nc), 3L)
    # (the layout shrinks the text, and margins put back in lines would grow
    # with it: they are put back in inches, after the layout and before cex)
    op <- graphics::par(c("mfrow", "mai", "mgp", "cex"))
    graphics::par(mfrow = c(nr, nc), mar = c(3.2, 3.2, 2, 0.6), mgp = c(2, 0.6, 0))
    on.exit(graphics::par(op))
  }
  draw()
}

# The arguments of a panel's plot(): the panel's defaults, replaced by those
# the caller gave in `...` (ylim, main, xlab, ...), so that none is matched
# twice.
panel_args <- function(defaults, ...) utils::modifyList(defaults, list(...))

# Legends of the component panels stand in the right margin, outside the
# data region, so that they never cover points or labels. legend_margin()
# widens the right margin of the coming panel to hold them (in as many
# columns as the panel's height needs) and returns the settings to put back
# after the panel; legend_components() draws them there.
legend_cex <- 0.8

legend_layout <- function(labels) {
  # entry height and width in inches: a line of text at legend_cex, and the
  # longest label plus the symbol and the gaps around it
  line <- graphics::par("csi") * legend_cex
  width <- max(graphics::strwidth(labels, units = "inches", cex = legend_cex)) + 2.6 * line
  pin_height <- graphics::par("fin")[2L] -
    (graphics::par("mai")[1L] + graphics::par("mai")[3L])
  rows <- max(1L, floor(max(pin_height, line) / (1.15 * line)) - 1L)
  ncol <- ceiling(length(labels) / rows)
  list(ncol = ncol, width = ncol * width + 0.5 * line)
}

legend_margin <- function(pal, legend) {
  if (!legend) return(NULL)
  lay <- legend_layout(pal$labels)
  mai <- graphics::par("mai")
  # the legend takes at most half of the panel's width
  mai[4L] <- max(mai[4L], min(lay$width, 0.5 * graphics::par("fin")[1L]))
  graphics::par(mai = mai)
}

legend_components <- function(pal, legend, pch = 1) {
  if (!legend) return(invisible())
  lay <- legend_layout(pal$labels)
  graphics::legend("topleft", inset = c(1.01, 0), xpd = NA, legend = pal$labels,
                   col = pal$legend_col, pch = pch, bty = "n", cex = legend_cex,
                   ncol = lay$ncol)
}

# Draws the entries of `v` (n x D with NAs) of the components `comp`, the
# grouped ("other") components first so that the coloured ones stay on top.
scatter_components <- function(xv, v, comp, pal, args) {
  ok <- !is.na(v)
  ok[, -comp] <- FALSE
  grey <- pal$col == "grey75"
  colm <- matrix(pal$col, nrow(v), ncol(v), byrow = TRUE)
  back <- ok & matrix(grey, nrow(v), ncol(v), byrow = TRUE)
  front <- ok & !back
  ord <- c(which(back), which(front))
  do.call(graphics::plot, c(list(xv[ord], v[ord], col = colm[ord]), args))
  ok
}

residuals_vs_fitted <- function(mu, rq, comp, pal, legend, ...) {
  ok <- !is.na(rq)
  ok[, -comp] <- FALSE
  args <- panel_args(list(xlab = "Fitted mean", ylab = "Quantile residual",
                          main = "Residuals vs fitted"), ...)
  op <- legend_margin(pal, legend)
  on.exit(if (!is.null(op)) graphics::par(op))
  scatter_components(mu, rq, comp, pal, args)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  for (k in comp) {
    if (pal$col[k] == "grey75") next
    sel <- ok[, k]
    if (sum(sel) > 3L && length(unique(mu[sel, k])) > 3L) {
      s <- stats::lowess(mu[sel, k], rq[sel, k])
      graphics::lines(s, col = pal$col[k], lwd = 2)
    }
  }
  legend_components(pal, legend)
}

residual_qq <- function(rq, comp, pal, legend, ...) {
  sub <- rq
  sub[, -comp] <- NA
  ok <- which(!is.na(sub))
  if (!length(ok)) stop_input("the fit has no quantile residuals to plot")
  q <- stats::qqnorm(sub[ok], plot.it = FALSE)
  qx <- qy <- matrix(NA_real_, nrow(rq), ncol(rq))
  qx[ok] <- q$x
  qy[ok] <- q$y
  args <- panel_args(list(xlab = "Standard normal quantiles", ylab = "Quantile residuals",
                          main = "Normal Q-Q"), ...)
  op <- legend_margin(pal, legend)
  on.exit(if (!is.null(op)) graphics::par(op))
  scatter_components(qx, qy, comp, pal, args)
  graphics::abline(0, 1, lty = 3, col = "grey50")
  legend_components(pal, legend)
}

observed_vs_fitted <- function(y, fitted, nm, comp, col, ...) {
  for (k in comp) {
    zero <- y[, k] == 0
    lim <- range(0, y[, k], fitted[, k])
    colk <- if (col[k] %in% c("grey70", "grey75")) "grey30" else col[k]
    # the zeros are counted in the title (no legend over the data)
    title <- if (any(zero)) sprintf("%s: %d zeros (x)", nm[k], sum(zero)) else nm[k]
    args <- panel_args(list(col = ifelse(zero, "grey40", colk), pch = ifelse(zero, 4L, 1L),
                            xlim = lim, ylim = lim, xlab = paste("Fitted", nm[k]),
                            ylab = paste("Observed", nm[k]), main = title), ...)
    do.call(graphics::plot, c(list(fitted[, k], y[, k]), args))
    graphics::abline(0, 1, lty = 3, col = "grey50")
  }
}

residuals_vs_index <- function(rq, comp, pal, legend, ...) {
  ok <- !is.na(rq)
  ok[, -comp] <- FALSE
  args <- panel_args(list(xlab = "Observation", ylab = "Quantile residual",
                          main = "Residuals vs index"), ...)
  op <- legend_margin(pal, legend)
  on.exit(if (!is.null(op)) graphics::par(op))
  scatter_components(row(rq), rq, comp, pal, args)
  graphics::abline(h = 0, lty = 3, col = "grey50")
  legend_components(pal, legend)
}

# The conditional modes of a fit with group effects, one panel per effect
# (the effects `eff`, by position among the columns of the modes) of one
# term's entry of the fit's group effects (`part`): the groups
# in the order of their modes, each mode with the interval mode -/+ z sd,
# sd the square root of the conditional variance (part$condvar, the
# inverse of the negative Hessian of the group's log-density at its mode,
# mapped to u = L b), z the normal quantile of `level`; a line at zero.
group_modes <- function(part, eff, level = 0.95, ...) {
  U <- part$modes
  cv <- part$condvar
  z <- stats::qnorm(1 - (1 - level) / 2)
  G <- nrow(U)
  for (e in eff) {
    u <- U[, e]
    sd <- sqrt(pmax(cv[e, e, ], 0))
    o <- order(u)
    lo <- u - z * sd
    hi <- u + z * sd
    cex_lab <- if (G > 30L) 0.5 else if (G > 15L) 0.7 else 0.8
    args <- panel_args(list(xlim = range(lo, hi, 0), ylim = c(0.5, G + 0.5), pch = 19L,
                            col = "#0072B2", yaxt = "n", ylab = "",
                            xlab = sprintf("Conditional mode (%s%% interval)", 100 * level),
                            main = colnames(U)[e]), ...)
    do.call(graphics::plot, c(list(u[o], seq_len(G)), args))
    graphics::abline(v = 0, lty = 3, col = "grey50")
    graphics::segments(lo[o], seq_len(G), hi[o], seq_len(G), col = "#56B4E9", lwd = 2)
    graphics::points(u[o], seq_len(G), pch = 19L, col = "#0072B2")
    graphics::axis(2L, at = seq_len(G), labels = rownames(U)[o], las = 1L, cex.axis = cex_lab,
                   tick = FALSE, line = -0.6)
  }
}

# The three parts of a ternary diagram: `ternary` NULL (the three columns
# of a three-part composition), three components by name or position, or a
# list of three groups of components whose amalgamations (sums) are drawn.
ternary_groups <- function(ternary, nm) {
  if (is.null(ternary)) return(as.list(seq_along(nm)))
  groups <- if (is.list(ternary)) ternary else as.list(ternary)
  if (length(groups) != 3L)
    stop_input(paste0("'ternary' must give three components, or a list of three groups of ",
                      "components to amalgamate"))
  lapply(groups, select_components, nm = nm)
}

ternary_names <- function(ternary, nm) {
  groups <- ternary_groups(ternary, nm)
  given <- if (is.list(ternary)) names(ternary) else NULL
  vapply(seq_along(groups), function(i) {
    if (!is.null(given) && nzchar(given[i])) return(given[i])
    g <- nm[groups[[i]]]
    if (length(g) <= 2L) paste(g, collapse = "+") else sprintf("%s+%d more", g[1L], length(g) - 1L)
  }, "")
}

amalgamate <- function(y, ternary, nm) {
  groups <- ternary_groups(ternary, nm)
  out <- vapply(groups, function(g) rowSums(y[, g, drop = FALSE]), numeric(nrow(y)))
  if (is.null(dim(out))) out <- matrix(out, 1L)
  out
}

# Data in a ternary diagram: rows with a zero (on the edges) as crosses, the
# fitted means on top.
ternary_fit <- function(y, mu, nm, mean_label = "fitted means", legend = TRUE, ...) {
  # (rows where all three parts are zero have no place in the triangle)
  keep <- rowSums(y) > 0
  y <- y[keep, , drop = FALSE]
  zero <- rowSums(y == 0) > 0
  args <- panel_args(list(labels = nm, col = ifelse(zero, "#D55E00", "grey35"),
                          pch = ifelse(zero, 4L, 1L),
                          main = if (any(!keep)) sprintf("Ternary diagram (%d rows without these parts left out)", sum(!keep)) else
                            "Ternary diagram"), ...)
  do.call(ternary_plot, c(list(y), args))
  single <- nrow(mu) == 1L
  ternary_points(mu[if (single) 1L else keep, , drop = FALSE], pch = if (single) 23L else 20L,
                 col = "#0072B2", bg = "#56B4E9", cex = if (single) 1.8 else 0.8)
  if (legend) ternary_legend(c("data", "data with a zero", mean_label),
                             pch = c(1L, 4L, if (single) 23L else 20L),
                             col = c("grey35", "#D55E00", "#0072B2"), pt.bg = "#56B4E9")
}

# The legend of a ternary diagram, below the triangle and its corner labels
# (outside the plotting region): in one row when the figure is wide enough,
# otherwise in one column.
ternary_legend <- function(labels, ...) {
  line <- graphics::par("csi") * legend_cex
  width <- sum(graphics::strwidth(labels, units = "inches", cex = legend_cex)) +
    length(labels) * 2.6 * line
  ncol <- if (width < 0.95 * graphics::par("fin")[1L]) length(labels) else 1L
  # the corner labels end 0.08 below the base of the triangle (user units)
  graphics::legend(0.5, -0.1, legend = labels, ncol = ncol, xjust = 0.5, yjust = 1,
                   xpd = NA, bty = "n", cex = legend_cex, ...)
}

# Histogram of the positive values of each component with the fitted
# density: given pattern p, y_k is Beta(phi m_k, phi (1 - m_k)), m the mean
# renormalised over p; the patterns in which k is positive with another part
# are mixed by their frequencies.
marginal_fit <- function(x, r, nm, comp, col, ...) {
  pats <- x$patterns > 0
  w <- x$freq / sum(x$freq)
  for (k in comp) {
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
      do.call(graphics::plot, c(list(h), panel_args(list(
        freq = FALSE, col = grDevices::adjustcolor(col[k], 0.35), border = "white",
        xlim = c(0, right), ylim = c(0, top), xlab = paste("Positive", nm[k]), main = title),
        ...)))
    } else {
      do.call(graphics::plot, c(list(0, 0), panel_args(list(
        type = "n", xlim = c(0, 1), ylim = c(0, top), xlab = paste("Positive", nm[k]),
        ylab = "Density", main = title), ...)))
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
