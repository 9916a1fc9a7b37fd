# Wide, sparse compositions: the regression routine's cost per iteration (one
# row pass and the solve of its information matrix) against one Cholesky
# factorisation of a matrix of the size of that information matrix,
# p (D - 1) square. The pass costs O(K_j^2 p^2) for a row with K_j positive
# parts, so for wide data the dense solve dominates, and an optimised BLAS
# speeds up the whole fit. Run from the repository root:
# `Rscript bench/wide.R` (also part of `make bench` through bench/run.R).
if (!exists("med_times")) source("bench/common.R")

wide_bench <- function(Ds = c(100, 200, 400, 800), n = 2000, p = 3,
                       zero_frac = 0.85, iters = 3L, reps = 5L) {
  out <- list()
  for (D in Ds) {
    d <- sim_comp(n, D, p = p, zero_frac = zero_frac)
    pos <- d$y > 0
    nz <- unname(split(col(pos)[pos], factor(row(pos)[pos], levels = seq_len(n))))
    logy <- log(d$y)
    m <- p * (D - 1)
    set.seed(2)
    A <- crossprod(matrix(rnorm(2 * m * m), 2 * m, m)) + diag(m)
    fit <- function(k) .Call("_Pelvarin_zadr_irls_cpp", d$y, d$x, nz, logy, -1, k)
    tt <- med_times(fit = fit(iters), chol = chol(A), reps = reps)
    per_iter <- tt[["fit"]] / iters
    out[[length(out) + 1L]] <- data.frame(
      D = D, n = n, p = p, zeros = mean(d$y == 0), mean_K = mean(rowSums(pos)),
      size = m, iteration = per_iter, chol = tt[["chol"]],
      ratio = per_iter / tt[["chol"]])
  }
  do.call(rbind, out)
}

if (sys.nframe() == 0L) {
  res <- wide_bench()
  cat("Time per iteration (row pass + solve) beside one chol() of the same size:\n")
  print(transform(res, zeros = round(zeros, 3), mean_K = round(mean_K, 1),
                  iteration = signif(iteration, 3), chol = signif(chol, 3),
                  ratio = round(ratio, 2)), row.names = FALSE)
}
