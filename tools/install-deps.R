# Installs the packages the build, the tests, the checks and the benchmarks
# need, only those that are missing.
# Usage: Rscript tools/install-deps.R [extra packages...]
#
# The packages: those DESCRIPTION names (Depends, Imports, LinkingTo,
# Suggests), the ones listed below, and the extra ones given as arguments.
# They come from R's configured repository (CRAN's current releases), except
# the ones in `from_debian`: their CRAN sources pull in heavy compiled
# dependencies, so they come prebuilt from Debian's packages (r-cran-NAME)
# when apt-get is there and we may use it, and are otherwise left out
# (the tests that need them skip themselves).
#
# Fails when a package the package needs (Depends, Imports, LinkingTo) or
# `required` could not be installed; a missing suggested one is reported.

# Needed to build and test, whatever DESCRIPTION says.
required <- c("Rcpp", "RcppArmadillo", "testthat")
# Used by the tests, the documentation or the benchmarks.
suggested <- c("Formula", "generics", "nnet", "betareg", "DirichletReg", "car",
               "knitr", "markdown", "bench")
from_debian <- c("car")

description_deps <- function(fields, file = "DESCRIPTION") {
  if (!file.exists(file)) return(character(0))
  d <- read.dcf(file, fields = fields)
  txt <- paste(d[!is.na(d)], collapse = ",")
  pk <- trimws(sub("\\(.*", "", strsplit(txt, ",")[[1L]]))
  setdiff(pk[nzchar(pk)], "R")
}

base_pkgs <- rownames(installed.packages(priority = "base"))
needed <- unique(c(required, description_deps(c("Depends", "Imports", "LinkingTo"))))
wanted <- unique(c(commandArgs(trailingOnly = TRUE), suggested,
                   description_deps("Suggests")))
wanted <- setdiff(wanted, needed)
missing_now <- function(pkgs) setdiff(setdiff(pkgs, base_pkgs), rownames(installed.packages()))

todo <- missing_now(c(needed, wanted))
if (length(todo)) {
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }

  deb <- intersect(todo, from_debian)
  if (length(deb)) {
    apt_ok <- nzchar(Sys.which("apt-get")) &&
      identical(tryCatch(system2("id", "-u", stdout = TRUE), error = function(e) ""), "0")
    if (apt_ok) {
      debs <- paste0("r-cran-", tolower(deb))
      message("Installing from Debian: ", paste(debs, collapse = ", "))
      env <- "DEBIAN_FRONTEND=noninteractive"
      rc <- system2("apt-get", c("install", "-y", "-q", debs), env = env)
      if (rc != 0L) {
        # the package lists may be missing or stale on a fresh machine
        system2("apt-get", c("update", "-q"), env = env)
        system2("apt-get", c("install", "-y", "-q", debs), env = env)
      }
    }
    left <- missing_now(deb)
    if (length(left))
      message("Not installed (no apt-get as root, or Debian lacks it): ",
              paste(left, collapse = ", "), "; the tests that need it skip themselves")
    todo <- setdiff(todo, deb)
  }

  if (length(todo)) {
    message("Installing: ", paste(todo, collapse = ", "))
    install.packages(todo, lib = lib, repos = getOption("repos"),
                     Ncpus = max(1L, parallel::detectCores()))
  }
}

still <- missing_now(needed)
if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
absent <- missing_now(setdiff(wanted, from_debian))
if (length(absent))
  message("Suggested packages not installed: ", paste(absent, collapse = ", "))
invisible(TRUE)
