# Small data sets that several test files share.

# Four components in 120 rows in three factor levels, where component r is
# absent in every row of level a: the component zero model with zero = ~ f
# separates r. `d`: f, a covariate x and the response Y.
separated_data <- function() {
  set.seed(8)
  n <- 120
  f <- factor(rep(c("a", "b", "c"), each = 40))
  y <- matrix(stats::rgamma(n * 4, 2), n, 4, dimnames = list(NULL, c("p", "q", "r", "s")))
  y[sample(n, 30), "q"] <- 0
  y[f == "a", "r"] <- 0
  y[sample(n, 20), "s"] <- 0
  d <- data.frame(f = f, x = stats::rnorm(n))
  d$Y <- y / rowSums(y)
  d
}

# Three components in 60 rows of five groups, the mean changing with x, the
# second and third components zero in a fifth of the rows each.
grouped_data <- function() {
  set.seed(4)
  n <- 60
  d <- data.frame(x = stats::rnorm(n), g = factor(rep(1:5, 12)))
  eta <- cbind(0, 0.3 + 0.5 * d$x, -0.3)
  d$Y <- rzad(n, exp(eta) / rowSums(exp(eta)), phi = 25,
              patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1)), prob = c(0.6, 0.2, 0.2))
  d
}
