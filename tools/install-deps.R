# Installs the packages the build, tests and checks need, only when missing.
# Usage: Rscript tools/install-deps.R [extra packages...]
# Packages come from R's configured repository (CRAN's current releases).
args <- commandArgs(trailingOnly = TRUE)
need <- c("Rcpp", "RcppArmadillo", "generics", "testthat", "knitr", "markdown", "betareg", args)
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

# R CMD check --as-cran of a package with vignettes needs the qpdf tool (it
# looks for oversized PDFs under inst/doc and warns when it cannot). Installed
# with the system's package manager where we may, else named.
if (!length(args) && !nzchar(Sys.which("qpdf"))) {
  root <- identical(suppressWarnings(system2("id", "-u", stdout = TRUE)), "0")
  if (root && nzchar(Sys.which("apt-get"))) {
    message("Installing the system tool qpdf (needed by R CMD check --as-cran)")
    apt <- function(...) system2("apt-get", c(...), env = "DEBIAN_FRONTEND=noninteractive")
    if (apt("install", "-y", "--no-install-recommends", "qpdf") != 0L) {
      apt("update")
      apt("install", "-y", "--no-install-recommends", "qpdf")
    }
  }
  if (!nzchar(Sys.which("qpdf")))
    warning("the system tool qpdf is missing: R CMD check --as-cran will warn ",
            "until it is installed (e.g. apt-get install qpdf)", call. = FALSE)
}

# car and broom (suggested: the tests of Anova() and of the tidiers under
# broom use them) build from CRAN sources with long chains of compiled
# dependencies; Debian's prebuilt r-cran-car and r-cran-broom are used where
# we may run apt-get, and the tests that need them skip themselves otherwise.
prebuilt <- setdiff(c("car", "broom"), rownames(installed.packages()))
if (!length(args) && length(prebuilt)) {
  root <- identical(suppressWarnings(system2("id", "-u", stdout = TRUE)), "0")
  if (root && nzchar(Sys.which("apt-get"))) {
    debs <- paste0("r-cran-", prebuilt)
    message("Installing from Debian: ", paste(debs, collapse = ", "))
    apt <- function(...) system2("apt-get", c(...), env = "DEBIAN_FRONTEND=noninteractive")
    if (apt("install", "-y", debs) != 0L) {
      apt("update")
      apt("install", "-y", debs)
    }
  }
  left <- setdiff(prebuilt, rownames(installed.packages()))
  if (length(left))
    message("Not installed (suggested; their tests skip): ", paste(left, collapse = ", "))
}
