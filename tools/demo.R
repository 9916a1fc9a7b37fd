# Example fit on simulated compositions with exact zeros.
library(Pelvarin)
set.seed(1)
n <- 500
y <- matrix(rgamma(n * 3, shape = c(4, 2, 1)), n, 3, byrow = TRUE)
y[sample(n, 60), 3] <- 0
y <- y / rowSums(y)
fit <- .Call("_Pelvarin_zad_mle_cpp", y, 1e-10, 100L)
str(fit)
