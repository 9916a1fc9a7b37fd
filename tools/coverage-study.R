# Coverage of 95% confidence intervals for zero-adjusted Dirichlet
# regressions in small samples, by simulation. Anyone can rerun it; it takes
# minutes on two cores and stops by a time bound.
#
# Cells: D = 3 and 5 components; n = 30, 60, 120 rows; a common precision or
# a precision model (log phi linear in x); 20% or 50% of the rows with a zero
# (always in the last component, with log-odds linear in x). Each data set
# draws x ~ U(-1, 1) afresh. Fitted model: zadr(Y ~ x, zero = ~ x,
# zero_type = "component"), with `| x` for the precision model (with one
# component that takes zeros the component and pattern models are the same
# model; the component model keeps the same reference, no zero, whatever the
# share of zeros).
# Parameter types: the mean coefficients, the common precision "(phi)", the
# precision-model coefficients "(phi)_(Intercept)" and "(phi)_x", the
# zero-model coefficients.
# Methods: "wald", "profile", "profile_br" (confint()'s methods), "wald_br"
# (Wald intervals of the type = "BR" fit, a common precision on the log
# scale), and in the cells named in `boot_cells` the parametric bootstrap
# ("perc" and "basic", R = `boot_R` refits) on the first `boot_sets` data sets.
#
# Usage: Rscript tools/coverage-study.R [minutes] [cores] [sets] [sets at n = 30]
#   defaults 40 2 200 500. Results accumulate in tools/coverage-runs/ (one
#   file per block of data sets: an interrupted or time-bounded run resumes
#   where it stopped), and the summary is written to tools/COVERAGE-RESULTS.md.
#   The full run (7200 data sets) took 31 minutes on two cores shared with
#   other work. PELVARIN_COVERAGE_PILOT=1 runs only the n = 30, D = 3, 20% cells with 100
#   data sets. Needs the installed package.
Sys.setenv(OMP_NUM_THREADS = 1)
suppressPackageStartupMessages(library(Pelvarin))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
minutes <- if (length(args) >= 1L) args[1L] else 40
cores <- if (length(args) >= 2L) as.integer(args[2L]) else 2L
sets <- if (length(args) >= 3L) as.integer(args[3L]) else 200L
sets30 <- if (length(args) >= 4L) as.integer(args[4L]) else 500L
pilot <- nzchar(Sys.getenv("PELVARIN_COVERAGE_PILOT"))
deadline <- Sys.time() + 60 * minutes
level <- 0.95
block <- 20L
boot_R <- 199L
boot_sets <- 200L
out_dir <- file.path("tools", "coverage-runs")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

cells <- expand.grid(n = c(30L, 60L, 120L), D = c(3L, 5L), precision = c("common", "model"),
                     zeros = c(0.2, 0.5), stringsAsFactors = FALSE)
cells$sets <- ifelse(cells$n == 30L, sets30, sets)
cells$id <- with(cells, sprintf("n%d-D%d-%s-z%02d", n, D, precision, round(100 * zeros)))
boot_cells <- cells$id[cells$n == 30L & cells$D == 3L & cells$zeros == 0.2]
if (pilot) {
  cells <- cells[cells$id %in% boot_cells, ]
  cells$sets <- 100L
  out_dir <- file.path(out_dir, "pilot")
  dir.create(out_dir, showWarnings = FALSE)
}

# The true parameters of a cell, named as coef() names them.
truth_of <- function(cell) {
  K <- cell$D - 1L
  a <- c(0.3, -0.2, 0.1, -0.4)[seq_len(K)]
  b <- c(0.8, -0.6, 0.4, -0.3)[seq_len(K)]
  comp <- paste0("c", 2:cell$D)
  mean <- stats::setNames(c(a, b), c(paste0(comp, ":(Intercept)"), paste0(comp, ":x")))
  mean <- mean[c(rbind(paste0(comp, ":(Intercept)"), paste0(comp, ":x")))]
  prec <- if (cell$precision == "common") c("(phi)" = 20) else
    c("(phi)_(Intercept)" = 3, "(phi)_x" = 0.7)
  last <- paste0("c", cell$D)
  zero <- stats::setNames(c(stats::qlogis(cell$zeros), 0.8),
                          paste0("zero(", last, "):", c("(Intercept)", "x")))
  list(mean = mean, prec = prec, zero = zero, a = a, b = b)
}

# One data set of a cell.
draw_data <- function(cell, tr) {
  n <- cell$n
  D <- cell$D
  x <- stats::runif(n, -1, 1)
  eta <- cbind(0, outer(x, tr$b) + rep(tr$a, each = n))
  mu <- exp(eta) / rowSums(exp(eta))
  phi <- if (cell$precision == "common") rep(tr$prec[["(phi)"]], n) else
    exp(tr$prec[[1L]] + tr$prec[[2L]] * x)
  pos <- matrix(TRUE, n, D)
  pos[, D] <- stats::runif(n) >= stats::plogis(tr$zero[[1L]] + tr$zero[[2L]] * x)
  # Dirichlet draws by normalised gamma variates on the positive components
  g <- matrix(0, n, D)
  g[pos] <- stats::rgamma(sum(pos), shape = (phi * mu / rowSums(mu * pos))[pos])
  y <- g / rowSums(g)
  colnames(y) <- paste0("c", seq_len(D))
  d <- data.frame(x = x)
  d$Y <- y
  d
}

# Intervals of every method for one data set: a list of matrices (rows the
# parameters, columns lower and upper), NULL where a method failed.
intervals_of <- function(d, cell, boot) {
  form <- if (cell$precision == "common") Y ~ x else Y ~ x | x
  fit <- suppressWarnings(zadr(form, data = d, zero = ~ x, zero_type = "component"))
  try_ci <- function(expr) tryCatch(suppressWarnings(expr), error = function(e) NULL)
  both <- function(method, ...) {
    a <- try_ci(confint(fit, method = method, ...))
    z <- try_ci(confint(fit, model = "zero", method = method, ...))
    list(a = a, z = z)
  }
  out <- list(wald = both("wald"), profile = both("profile"), profile_br = both("profile_br"))
  br <- try_ci(Pelvarin:::refit(fit, type = "BR"))
  out$wald_br <- list(a = if (!is.null(br)) wald_br(br), z = out$wald$z)
  if (boot) {
    # (one set of refits: the basic limits are 2 * estimate minus the
    # percentile limits, reversed)
    perc <- try_ci(confint(fit, method = "boot", R = boot_R, seed = 1L, progress = FALSE))
    out$boot_perc <- list(a = perc, z = NULL)
    out$boot_basic <- list(a = if (!is.null(perc))
      2 * coef(fit)[rownames(perc)] - unclass(perc)[, 2:1, drop = FALSE], z = NULL)
  }
  lapply(out, function(m) {
    r <- rbind(m$a, m$z)
    if (is.null(r)) NULL else unclass(r)[, 1:2, drop = FALSE]
  })
}

# Wald intervals of a bias-reduced fit, a common precision on the log scale.
wald_br <- function(br) {
  ci <- unclass(confint(br))
  if ("(phi)" %in% rownames(ci)) {
    phi <- coef(br)[["(phi)"]]
    se <- sqrt(vcov(br)["(phi)", "(phi)"])
    ci["(phi)", ] <- exp(log(phi) + c(-1, 1) * stats::qnorm(0.975) * se / phi)
  }
  ci
}

# One block of data sets of a cell, each from its own seed: a data frame of
# (set, method, parameter, lower, upper, truth).
run_block <- function(cell, b) {
  tr <- truth_of(cell)
  truth <- c(tr$mean, tr$prec, tr$zero)
  idx <- (b - 1L) * block + seq_len(block)
  idx <- idx[idx <= cell$sets]
  rows <- lapply(idx, function(i) {
    set.seed(1e5 * match(cell$id, all_ids) + i)
    d <- draw_data(cell, tr)
    ci <- intervals_of(d, cell, cell$id %in% boot_cells && i <= boot_sets)
    do.call(rbind, lapply(names(ci), function(m) {
      r <- ci[[m]]
      if (is.null(r)) return(data.frame(set = i, method = m, parameter = NA_character_,
                                        lower = NA_real_, upper = NA_real_, truth = NA_real_))
      data.frame(set = i, method = m, parameter = rownames(r), lower = r[, 1], upper = r[, 2],
                 truth = unname(truth[rownames(r)]))
    }))
  })
  do.call(rbind, rows)
}

all_ids <- expand.grid(n = c(30L, 60L, 120L), D = c(3L, 5L), precision = c("common", "model"),
                       zeros = c(0.2, 0.5), stringsAsFactors = FALSE)
all_ids <- with(all_ids, sprintf("n%d-D%d-%s-z%02d", n, D, precision, round(100 * zeros)))

# the blocks still to run, the cells the article quotes first
tasks <- do.call(rbind, lapply(seq_len(nrow(cells)), function(j)
  data.frame(cell = j, block = seq_len(ceiling(cells$sets[j] / block)))))
tasks$file <- file.path(out_dir, sprintf("%s-b%03d.rds", cells$id[tasks$cell], tasks$block))
tasks <- tasks[order(cells$n[tasks$cell] != 30L, tasks$block, tasks$cell), ]
todo <- tasks[!file.exists(tasks$file), ]
cat(sprintf("%d of %d blocks to run, until %s\n", nrow(todo), nrow(tasks),
            format(deadline, "%H:%M:%S")))
run_task <- function(k) {
  if (Sys.time() > deadline) return(FALSE)
  res <- run_block(cells[todo$cell[k], ], todo$block[k])
  saveRDS(res, todo$file[k])
  TRUE
}
done <- unlist(parallel::mclapply(seq_len(nrow(todo)), run_task, mc.cores = cores,
                                  mc.preschedule = FALSE))
cat(sprintf("%d blocks run this time\n", sum(isTRUE(done) | done %in% TRUE)))

# ---- summary -------------------------------------------------------------
files <- tasks$file[file.exists(tasks$file)]
res <- do.call(rbind, lapply(files, function(f) cbind(id = sub("-b[0-9]+\\.rds$", "",
                                                                  basename(f)), readRDS(f))))
res$type <- ifelse(grepl("^zero\\(", res$parameter), "zero model",
                   ifelse(res$parameter == "(phi)", "common phi",
                          ifelse(grepl("^\\(phi\\)_", res$parameter), res$parameter, "mean")))
res$cover <- res$lower <= res$truth & res$truth <= res$upper
res$width <- res$upper - res$lower
saveRDS(res, file.path(out_dir, "all.rds"))
source(file.path("tools", "coverage-summary.R"))
