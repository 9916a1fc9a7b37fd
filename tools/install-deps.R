# Installs the packages the build, tests and checks need, only when missing.
# Usage: Rscript tools/install-deps.R [extra packages...]
# Packages come from R's configured repository (CRAN's current releases).
args <- commandArgs(trailingOnly = TRUE)
need <- c("Rcpp", "RcppArmadillo", "Formula", "testthat", "betareg", "DirichletReg", args)
repos <- getOption("repos")
have <- rownames(installed.packages())
missing <- setdiff(need, have)
if (length(missing)) {
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  message("Installing: ", paste(missing, collapse = ", "))
  install.packages(missing, lib = lib, repos = repos,
                   Ncpus = max(1L, parallel::detectCores()))
  still <- setdiff(need, rownames(installed.packages()))
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
}
invisible(TRUE)
