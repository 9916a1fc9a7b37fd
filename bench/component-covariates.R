# The cost of covariates that belong to a component. A fit with `varying`
# covariates runs the engine's pass on the augmented design [x, w_1, ...,
# w_r] (D columns per varying covariate) and maps its (p + r D)(D - 1)
# coefficients onto the free parameters, so the pass grows with
# ((p + r D)(D - 1))^2 while the model gains one slope. Times, at n = 2000
# rows without zeros and D = 3, 6, 10 components, a fit with one varying
# covariate against the ordinary fit of its mean part, both by the R engine
# (precision model `| 1`), and a fit with one component's set smaller.
# Prints its table and writes bench/COMPONENT-COVARIATES-RESULTS.md. Run from the
# repository root: Rscript bench/component-covariates.R (PELVARIN_BENCH_QUICK=1: fewer
# runs).
source("bench/common.R")
quick <- nzchar(Sys.getenv("PELVARIN_BENCH_QUICK"))
reps <- if (quick) 3L else 7L
load_start <- load_average()
n <- 2000L
col <- row_collector()
for (D in c(3L, 6L, 10L)) {
  set.seed(D)
  nm <- paste0("c", seq_len(D))
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n))
  w <- matrix(runif(n * D, 1, 3), n, D, dimnames = list(NULL, nm))
  eta <- outer(d$x1, seq(0.2, 0.6, length.out = D - 1L)) - 0.7 * (w[, -1L] - w[, 1L])
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  colnames(mu) <- nm
  d$Y <- rzad(n, mu, phi = 30)
  d$price <- w
  sets <- stats::setNames(list(~ x1), nm[D])
  tt <- med_times(varying = zadr(Y ~ x1 + x2 | 1, data = d, varying = ~ price),
                  sets = zadr(Y ~ x1 + x2 | 1, data = d, specific = sets),
                  plain = zadr(Y ~ x1 + x2 | 1, data = d), reps = reps)
  size <- sprintf("n=%d D=%d p=3", n, D)
  col$add("one varying covariate / ordinary fit", size, fmt_time(tt[["varying"]]),
          fmt_time(tt[["plain"]]), fmt_ratio(tt[["varying"]] / tt[["plain"]]), "-", NA)
  col$add("one set smaller / ordinary fit", size, fmt_time(tt[["sets"]]),
          fmt_time(tt[["plain"]]), fmt_ratio(tt[["sets"]] / tt[["plain"]]), "-", NA)
}
tab <- col$table()
md <- c(results_header("covariates that belong to a component", load_start),
        sprintf("- median of %d interleaved runs of each side", reps), "",
        results_md(tab), "",
        paste0("Both sides run the R engine (a precision model `| 1`). The ordinary fit's ",
               "pass works on p (D - 1) coefficients; a varying covariate's on ",
               "(p + D)(D - 1), of which (D - 1) p + 1 are free, so its cost grows ",
               "faster with D. A smaller set costs no more than the ordinary fit."))
writeLines(md, "bench/COMPONENT-COVARIATES-RESULTS.md")
