# Quick start: `make demo`, then `make test`.
R       ?= R
RSCRIPT ?= Rscript
PKG     := Pelvarin
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
# NOT_CRAN stays unset in the check so that the long tests skip themselves
# there (skip_on_cran()); tools/run-tests.R runs them.
CHECK_ENV := _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false \
             _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=false

.PHONY: deps install demo test unit check docs bench fuzz memcheck site site-check clean

deps:
	$(RSCRIPT) tools/install-deps.R

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .
	@rm -f src/*.o src/*.so

demo: install
	$(RSCRIPT) tools/demo.R

# Unit tests against the installed package, then build and check the tarball.
test: install
	$(RSCRIPT) tools/run-tests.R
	$(MAKE) check

unit: install
	$(RSCRIPT) tools/run-tests.R

check: deps
	rm -rf $(PKG).Rcheck $(TARBALL)
	$(R) CMD build --no-manual .
	env -u NOT_CRAN $(CHECK_ENV) $(R) CMD check --as-cran --no-manual $(TARBALL)
	$(RSCRIPT) tools/check-status.R $(PKG).Rcheck/00check.log

# Regenerate the Rcpp glue and the roxygen documentation (committed files).
docs:
	$(RSCRIPT) tools/install-deps.R roxygen2
	$(RSCRIPT) -e 'Rcpp::compileAttributes(); roxygen2::roxygenise()'
	@rm -f src/*.o src/*.so

# bench/run.R writes bench/RESULTS.md, bench/floor.R bench/FLOOR.md,
# bench/engine.R (the R engine: precision model, weights) bench/ENGINE-RESULTS.md,
# bench/zero.R (the pattern model at 1,000 patterns) bench/ZERO-RESULTS.md,
# bench/mixed.R (group effects, against glmmTMB) bench/MIXED-RESULTS.md,
# bench/bootstrap.R (999-replicate bootstrap, 1 and 2 cores) bench/BOOT-RESULTS.md,
# bench/interpret.R (marginaleffects and emmeans at D = 88) bench/INTERPRET-RESULTS.md,
# bench/component-covariates.R (component sets, varying covariates) bench/COMPONENT-COVARIATES-RESULTS.md.
bench: install
	$(RSCRIPT) tools/install-deps.R bench DirichletReg glmmTMB
	$(RSCRIPT) bench/run.R
	$(RSCRIPT) bench/floor.R
	$(RSCRIPT) bench/engine.R
	$(RSCRIPT) bench/zero.R
	$(RSCRIPT) bench/mixed.R
	$(RSCRIPT) bench/bootstrap.R
	$(RSCRIPT) bench/interpret.R
	$(RSCRIPT) bench/component-covariates.R

fuzz: install
	NOT_CRAN=true PELVARIN_FUZZ_CALLS=5000 $(RSCRIPT) -e 'testthat::test_file("tests/testthat/test-fuzz.R", package = "Pelvarin", load_package = "installed")'

memcheck: install
	$(RSCRIPT) tools/memcheck.R

# The documentation website in docs/ (not committed): pkgdown (Debian's
# r-cran-pkgdown, with pandoc), the scripts and styles the pages load (npm,
# tools/package-lock.json), then tools/build-site.R. The package is installed
# first; SITE_INSTALL= skips that when it is installed already (as in CI
# after the tests, or with R_LIBS pointing to a private library).
SITE_INSTALL ?= install
site: $(SITE_INSTALL)
	$(RSCRIPT) tools/install-deps.R pkgdown
	tools/install-site-tools npm
	$(RSCRIPT) tools/build-site.R

# The site is rebuilt for a check only when a file it is built from is newer
# than docs/index.html (`make site` always rebuilds it).
SITE_SOURCES := $(shell find R man vignettes src -type f -not -name '*.o' -not -name '*.so' 2>/dev/null) \
                $(wildcard pkgdown/index.Rmd pkgdown/extra.css pkgdown/templates/* pkgdown/assets/*.js) \
                DESCRIPTION NAMESPACE NEWS.md _pkgdown.yml tools/build-site.R
docs/index.html: $(SITE_SOURCES)
	$(MAKE) site

# Opens every page of the site in headless Chromium (Debian's chromium,
# driven by playwright-core) and fails on broken pages, links, images,
# console errors and reference pages without example output; screenshots go
# to site-check/.
site-check: docs/index.html
	tools/install-site-tools npm
	tools/install-site-tools browser
	node tools/check-site docs site-check

clean:
	rm -rf $(PKG).Rcheck $(TARBALL) src/*.o src/*.so .test-counts docs site-check
