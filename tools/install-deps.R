# Installs what the build, the tests, the checks and the benchmarks need,
# only what is missing.
# Usage: Rscript tools/install-deps.R [extra packages...]
#
# The R packages: those DESCRIPTION names (Depends, Imports, LinkingTo,
# VignetteBuilder, Suggests), the ones listed below, and the extra ones given
# as arguments. They come from R's configured repository (CRAN's current
# releases), except the ones in `from_debian`: their CRAN sources pull in
# heavy compiled dependencies, so they come prebuilt from Debian's packages
# (r-cran-NAME) when apt-get is there and we may use it (as root), and are
# otherwise left out (the tests that need them skip themselves).
#
# Without arguments it also installs the system tools in `tools_needed`
# through apt-get where it may, and warns when one is still missing. With
# arguments it installs the system tools that the packages named there need
# (`tools_for`: pkgdown renders the articles through pandoc).
#
# Fails when a package the package needs (Depends, Imports, LinkingTo,
# VignetteBuilder) or one in `required` could not be installed; a missing
# suggested one is reported.

# Needed to build, test and check, whatever DESCRIPTION says (the vignettes
# are built by knitr and markdown).
required <- c("Rcpp", "RcppArmadillo", "testthat", "knitr", "markdown")
# Used by the tests, the documentation or the benchmarks.
suggested <- c("Formula", "generics", "nnet", "betareg", "DirichletReg", "car", "broom",
               "bench", "modeltests", "sandwich", "lmtest", "emmeans", "marginaleffects",
               "vegan", "glmmTMB")
from_debian <- c("car", "broom", "pkgdown", "vegan", "emmeans", "sandwich", "lmtest", "glmmTMB")
# System tools (command = Debian package): R CMD check --as-cran of a package
# with vignettes needs qpdf (it looks for oversized PDFs under inst/doc and
# warns when it cannot).
tools_needed <- c(qpdf = "qpdf")
# System tools of the packages given as arguments (command = Debian package).
tools_for <- list(pkgdown = c(pandoc = "pandoc"))

args <- commandArgs(trailingOnly = TRUE)

description_deps <- function(fields, file = "DESCRIPTION") {
  if (!file.exists(file)) return(character(0))
  d <- read.dcf(file, fields = fields)
  txt <- paste(d[!is.na(d)], collapse = ",")
  pk <- trimws(sub("\\(.*", "", strsplit(txt, ",")[[1L]]))
  setdiff(pk[nzchar(pk)], "R")
}

# apt-get install of Debian packages, refreshing the package lists once when
# the first try fails (they may be missing or stale on a fresh machine).
# FALSE when apt-get is not there or we are not root.
apt_install <- function(debs) {
  root <- identical(tryCatch(suppressWarnings(system2("id", "-u", stdout = TRUE)),
                             error = function(e) ""), "0")
  if (!root || !nzchar(Sys.which("apt-get"))) return(FALSE)
  message("Installing from Debian: ", paste(debs, collapse = ", "))
  # Waits for a dpkg lock held by another install instead of failing at once.
  apt <- function(...) system2("apt-get", c("-o", "DPkg::Lock::Timeout=600", ...),
                               env = "DEBIAN_FRONTEND=noninteractive")
  if (apt("install", "-y", "-q", "--no-install-recommends", debs) != 0L) {
    apt("update", "-q")
    apt("install", "-y", "-q", "--no-install-recommends", debs)
  }
  TRUE
}

base_pkgs <- rownames(installed.packages(priority = "base"))
needed <- unique(c(required, description_deps(c("Depends", "Imports", "LinkingTo",
                                                 "VignetteBuilder"))))
wanted <- unique(c(args, suggested, description_deps("Suggests")))
wanted <- setdiff(wanted, needed)
missing_now <- function(pkgs) setdiff(setdiff(pkgs, base_pkgs), rownames(installed.packages()))

# Installed packages that do not load: one library's package beside another
# library's newer dependency (a Debian-built knitr with CRAN's xfun, say).
# They are installed again from the repository into the first library, which
# comes first on the search path. Checked in a child process, so that this
# one loads nothing it may have to replace.
unloadable <- function(pkgs) {
  pkgs <- setdiff(intersect(pkgs, rownames(installed.packages())), base_pkgs)
  if (!length(pkgs)) return(character(0))
  code <- sprintf(paste0("for (p in c(%s)) if (!isTRUE(tryCatch(requireNamespace(p, quietly = TRUE), ",
                         "error = function(e) FALSE))) cat(p, '\\n')"),
                  paste0('"', pkgs, '"', collapse = ", "))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                                  stdout = TRUE, stderr = FALSE))
  intersect(trimws(out), pkgs)
}

todo <- c(missing_now(c(needed, wanted)), unloadable(setdiff(c(needed, wanted), from_debian)))
todo <- unique(todo)
if (length(todo)) {
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) {
    lib <- Sys.getenv("R_LIBS_USER")
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }

  deb <- intersect(todo, from_debian)
  if (length(deb)) {
    apt_install(paste0("r-cran-", tolower(deb)))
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

if (length(args)) {
  arg_tools <- unlist(unname(tools_for[intersect(args, names(tools_for))]))
  absent_tools <- names(arg_tools)[!nzchar(Sys.which(names(arg_tools)))]
  if (length(absent_tools)) apt_install(unname(arg_tools[absent_tools]))
  for (tool in names(arg_tools)[!nzchar(Sys.which(names(arg_tools)))])
    warning(sprintf("the system tool %s is missing (e.g. apt-get install %s)",
                    tool, arg_tools[[tool]]), call. = FALSE)
} else {
  absent_tools <- names(tools_needed)[!nzchar(Sys.which(names(tools_needed)))]
  if (length(absent_tools)) apt_install(unname(tools_needed[absent_tools]))
  for (tool in names(tools_needed)[!nzchar(Sys.which(names(tools_needed)))])
    warning(sprintf("the system tool %s is missing: R CMD check --as-cran will warn until it is installed (e.g. apt-get install %s)",
                    tool, tools_needed[[tool]]), call. = FALSE)
}

still <- c(missing_now(needed), unloadable(needed))
if (length(still)) stop("could not install: ", paste(still, collapse = ", "))
absent <- missing_now(setdiff(wanted, from_debian))
if (length(absent))
  message("Suggested packages not installed: ", paste(absent, collapse = ", "))
invisible(TRUE)
