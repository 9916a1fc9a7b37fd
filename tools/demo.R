# Example fit: a zero-adjusted Dirichlet regression on simulated sediment
# compositions with exact zeros, then its summary.
library(Pelvarin)
set.seed(1)
n <- 500
d <- data.frame(depth = runif(n, 0, 10),
                site = factor(sample(c("north", "south"), n, replace = TRUE)))
# true log-ratios of silt and clay against sand
eta <- cbind(silt = -0.2 + 0.10 * d$depth + 0.3 * (d$site == "south"),
             clay = -1.0 + 0.15 * d$depth - 0.2 * (d$site == "south"))
mu <- exp(cbind(sand = 0, eta)) / rowSums(exp(cbind(0, eta)))
d$Y <- rzad(n, mu, phi = 25,
            patterns = rbind(c(1, 1, 1), c(1, 1, 0), c(1, 0, 1)),
            prob = c(0.8, 0.15, 0.05))
cat("Zero patterns in the data:\n")
print(table(apply(d$Y > 0, 1, function(p) paste(colnames(d$Y)[p], collapse = "+"))))
fit <- zadr(Y ~ depth + site, data = d)
print(summary(fit))
cat("\nExpected compositions at depth 5, zeros included:\n")
print(predict(fit, newdata = data.frame(depth = 5, site = c("north", "south"))))
