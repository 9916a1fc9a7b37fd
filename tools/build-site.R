# Builds the documentation website into docs/ (not committed) with pkgdown:
# the home page, the reference with its examples run, the articles, NEWS and
# the search index. Run by `make site`, from the package's folder, with the
# package installed (the examples and articles use the installed package).
#
# The pages load their scripts and styles (icons, search, clipboard, math)
# from the site itself, lib/, copied here from the versions pinned in
# tools/package-lock.json (`npm ci` in tools/), so that the site works
# without network access; pkgdown/templates/head.html points to them.

if (!requireNamespace("pkgdown", quietly = TRUE))
  stop("pkgdown is not installed: run `Rscript tools/install-deps.R pkgdown`", call. = FALSE)
if (!nzchar(Sys.which("pandoc")) && !nzchar(Sys.getenv("RSTUDIO_PANDOC")))
  stop("pandoc is not installed (Debian package pandoc): the articles need it", call. = FALSE)
if (!requireNamespace("Pelvarin", quietly = TRUE))
  stop("Pelvarin is not installed: install it first (make install)", call. = FALSE)

modules <- file.path("tools", "node_modules")
# destination under docs/lib = source under tools/node_modules
assets <- c(
  "fontawesome/css/all.min.css"       = "@fortawesome/fontawesome-free/css/all.min.css",
  "fontawesome/css/v4-shims.min.css"  = "@fortawesome/fontawesome-free/css/v4-shims.min.css",
  "fontawesome/webfonts"              = "@fortawesome/fontawesome-free/webfonts",
  "headroom/headroom.min.js"          = "headroom.js/dist/headroom.min.js",
  "headroom/jQuery.headroom.min.js"   = "headroom.js/dist/jQuery.headroom.min.js",
  "clipboard/clipboard.min.js"        = "clipboard/dist/clipboard.min.js",
  "fuse/fuse.min.js"                  = "fuse.js/dist/fuse.min.js",
  "autocomplete/autocomplete.jquery.min.js" = "autocomplete.js/dist/autocomplete.jquery.min.js",
  "mark/mark.min.js"                  = "mark.js/dist/mark.min.js",
  "katex/katex.min.css"               = "katex/dist/katex.min.css",
  "katex/katex.min.js"                = "katex/dist/katex.min.js",
  "katex/fonts"                       = "katex/dist/fonts",
  "katex/contrib/auto-render.min.js"  = "katex/dist/contrib/auto-render.min.js"
)
absent <- assets[!file.exists(file.path(modules, assets))]
if (length(absent))
  stop("missing in tools/node_modules (run `npm ci` in tools/): ",
       paste(absent, collapse = ", "), call. = FALSE)

# The site is built from the sources alone: no look-ups of the package on
# CRAN or Bioconductor (sidebar links, release dates in the news).
options(pkgdown.internet = FALSE)

# The home page: pkgdown/index.Rmd knitted into pkgdown/index.md (not
# committed), its figure into pkgdown/assets/figures/, which pkgdown copies
# to the site's figures/ folder.
local({
  old <- setwd("pkgdown")
  on.exit(setwd(old))
  unlink(file.path("assets", "figures"), recursive = TRUE)
  knitr::opts_knit$set(base.dir = normalizePath("assets"))
  on.exit(knitr::opts_knit$set(base.dir = NULL), add = TRUE)
  knitr::knit("index.Rmd", "index.md", quiet = TRUE, envir = new.env())
})
pkgdown::build_site(".", install = FALSE, new_process = FALSE, devel = FALSE,
                    preview = FALSE)

# pkgdown runs the examples of each help page on a graphics device of its own
# (ragg::agg_png with its default file name, in docs/reference/) and saves
# each plot again under the topic's name, which is the file the page shows;
# the device's own pages, Rplot001.png and so on, are left behind. They are
# removed here, once no page refers to them (the site check fails on an
# image file that no page shows).
strays <- list.files("docs", pattern = "^Rplot[0-9]+\\.png$", recursive = TRUE,
                     full.names = TRUE)
if (length(strays)) {
  html <- unlist(lapply(list.files("docs", pattern = "\\.html$", recursive = TRUE,
                                   full.names = TRUE), readLines, warn = FALSE))
  shown <- vapply(basename(strays), function(f) any(grepl(f, html, fixed = TRUE)), NA)
  if (any(shown))
    stop("a page shows the graphics device's file ", paste(strays[shown], collapse = ", "),
         call. = FALSE)
  unlink(strays)
}

lib <- file.path("docs", "lib")
for (i in seq_along(assets)) {
  to <- file.path(lib, names(assets)[i])
  from <- file.path(modules, assets[[i]])
  dir.create(dirname(to), recursive = TRUE, showWarnings = FALSE)
  if (dir.exists(from)) {
    unlink(to, recursive = TRUE)
    dir.create(to)
    ok <- file.copy(list.files(from, full.names = TRUE), to, recursive = TRUE)
  } else {
    ok <- file.copy(from, to, overwrite = TRUE)
  }
  if (!all(ok)) stop("could not copy ", from, " to ", to, call. = FALSE)
}
cat("Site built in docs/ (", length(list.files("docs", pattern = "\\.html$", recursive = TRUE)),
    " pages)\n", sep = "")
