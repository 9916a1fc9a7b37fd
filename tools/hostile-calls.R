# Randomised hostile and degenerate calls of the fitting functions and their
# methods, each in a bounded child process.
#
# Usage: Rscript tools/hostile-calls.R [calls] [seed] [--timeout=SECS]
#          [--jobs=N] [--details=FILE] [--surface=REGEX] [--replay]
#   calls     number of random calls (default 3000)
#   seed      case i (1..calls) is generated and run from set.seed(seed + i),
#             so a case is replayed from its case seed alone (default 1)
#   --timeout seconds of CPU a call may take before its child is killed and
#             the call counted as a runaway (default 120: the cost guards of
#             zad_control() refuse a fit estimated at more than "a minute or
#             two of computing", so a call past that has run past its guard;
#             the calls between --slow and --timeout are listed as slow). CPU time, read from /proc, so that a machine shared with
#             other work does not turn slow calls into runaways; a child also
#             goes after 10 times as long on the clock (or after --timeout on
#             the clock where /proc is not there)
#   --slow    seconds of CPU above which a call that finished is listed as
#             slow in the details and counted apart (default 15)
#   --jobs    children at a time (default 2)
#   --details file listing each case that is not "ok" or "refused", with its
#             case seed, call and message (default hostile-calls-details.txt
#             in the working directory); while the run goes on, FILE.partial
#             lists those found so far and FILE.cases the seed, surface,
#             outcome and CPU seconds of every case done
#   --surface only the surfaces whose name matches REGEX
#   --replay  run the cases seed + 1 .. seed + calls in this process, one by
#             one, printing each call, its outcome and, for an error, the
#             traceback (e.g. `Rscript tools/hostile-calls.R 1 4122 --replay`
#             replays case seed 4123)
#
# The surfaces: group-effects fits ("mixed": (1 | g), diag(1 + x | g), with
# either zero model), fits without group effects ("zadr": zero models, zero =
# NULL, weights with zeros, base, type = "BC"/"BR"), zad_mle() ("mle"),
# pool_components() and screen_components() ("pool", "screen"), inference
# ("confint" wald/profile/boot, "profile"), "predict" (every type, newdata with
# reordered or missing factor levels and extreme covariates), "simulate",
# "residuals", and the glue ("tidiers", "sandwich", "marginaleffects",
# "emmeans"), and the methods of group-effects fits ("mixed_methods":
# confint() Wald and bootstrap with the standard deviations' rows, anova()
# against the fit without group effects or with fewer effects, drop1(),
# plot(), simulate() and predict() with re.form = NA/NULL, tidy(), the
# marginaleffects and emmeans glue), and fits with several group-effect terms
# ("mixed_multi": crossed, nested, slopes and diag() per term, two terms on
# one factor, a factor of one level or of one level per row, a factor nested
# in itself, NA in a grouping factor, a grouping factor also in the fixed
# part, levels emptied by a subset or by zero weights, REML) with their
# methods ("mixed_multi_methods": VarCorr/ranef, confint Wald/profile/boot,
# update dropping a term, anova, drop1/add1/step, car::Anova, predict and
# simulate with re.form, plot, tidy, the partner glue). The data are small (n <= 60, D <= 6) and made hostile at
# random: tiny n, a single group level, a component absent from a level,
# huge and tiny covariates, NA and Inf, parts of 1e-300, duplicate rows.
#
# Each call runs in a forked child (parallel::mcparallel) which classifies
# its own outcome and sends it back:
#   ok        the call returned and every invariant checked holds
#   refused   an error of a documented class ("zad_*") or whose message starts
#             with the name of the function, "f(): ..." (also where
#             marginaleffects wraps such a message of the package's
#             get_predict() method in a message of its own)
#   partner   an error of a partner package refusing the call's own arguments
#             (PARTNER_REFUSAL: an emmeans formula naming a variable that the
#             model does not have), or one that the same partner call on a
#             peer model (a linear model, for sandwich) raises alike
#   internal  any other error: a message from R's internals or from another
#             package ("subscript out of bounds", "non-conformable", ...)
#   wrong     the call returned but an invariant failed (silent wrong result):
#             fitted or predicted compositions not summing to one, non-finite
#             fitted values, a converged group-effects fit below the fit
#             without group effects, a Wald interval without its centre,
#             negative variances, results that depend on the reference
#             component, a modified input object, ...
#   runaway   the child ran past --timeout and was killed
#   crash     the child died without sending a result
# Warnings are counted beside, and those that come from R's internals
# ("NaNs produced", "longer object length", ...) are listed as details.
#
# Exit status 0 when every outcome is ok or refused, 1 otherwise.
#
# The package and the partner packages (broom, sandwich, marginaleffects,
# emmeans) are loaded from the library path (set R_LIBS to test a private
# installation). Under the sanitizers, run with the instrumented library and
# the sanitizer runtime preloaded, e.g.
#   LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
#   ASAN_OPTIONS=detect_leaks=0 R_LIBS=/path/to/asan-lib Rscript tools/hostile-calls.R 500
# a sanitizer report kills the child, which counts as a crash.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default = NULL) {
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (!length(hit)) return(default)
  v <- sub(paste0("^--", name, "=?"), "", hit[length(hit)])
  if (nzchar(v)) v else TRUE
}
pos <- grep("^--", args, value = TRUE, invert = TRUE)
n_calls <- if (length(pos) >= 1L) as.integer(pos[1L]) else 3000L
seed0 <- if (length(pos) >= 2L) as.integer(pos[2L]) else 1L
timeout <- as.numeric(opt("timeout", 120))
slow <- as.numeric(opt("slow", 15))
jobs <- as.integer(opt("jobs", 2L))
details_file <- opt("details", "hostile-calls-details.txt")
surface_re <- opt("surface", "")
replay <- isTRUE(opt("replay", FALSE))

suppressPackageStartupMessages({
  library(Pelvarin)
  library(parallel)
})
has <- function(p) suppressWarnings(requireNamespace(p, quietly = TRUE))
HAS <- vapply(c("broom", "generics", "sandwich", "marginaleffects", "emmeans"), has, TRUE)
# marginaleffects calls `%||%`, which base R has only from 4.4.0
if (getRversion() < "4.4.0" && !exists("%||%", envir = globalenv()))
  assign("%||%", function(x, y) if (is.null(x)) y else x, envir = globalenv())
# load what the children use before forking, so that each child starts at once
if (HAS[["marginaleffects"]]) invisible(suppressPackageStartupMessages(loadNamespace("marginaleffects")))
if (HAS[["emmeans"]]) invisible(suppressPackageStartupMessages(loadNamespace("emmeans")))
if (HAS[["sandwich"]]) invisible(suppressPackageStartupMessages(loadNamespace("sandwich")))

# ---------------------------------------------------------------------------
# Random ingredients

pick <- function(xs) xs[[sample.int(length(xs), 1L)]]
chance <- function(p) stats::runif(1) < p

# Messages that come from R's internals (or a partner package's internals)
# rather than from a check of the package.
INTERNAL <- c("subscript out of bounds", "non-conformable", "number of items to replace",
              "missing value where TRUE/FALSE needed", "argument of length 0",
              "NA/NaN argument", "invalid 'times'", "replacement has", "incorrect number of",
              "arguments imply differing", "dims \\[product", "object '.*' not found",
              "undefined columns", "non-numeric argument", "cannot open", "is not a matrix",
              "'x' must be", "length of 'dimnames'", "Lapack", "solve\\(\\)", "singular",
              "infinite or missing values", "contrasts can be applied", "invalid argument",
              "could not find function", "recursive indexing", "\\$ operator",
              "attempt to apply non-function", "unused argument", "chol", "NA's in",
              "need finite", "factor .* has new level", "variable lengths differ",
              "must be of length", "non-finite", "Error in", "evaluation nested")
INTERNAL_WARN <- c("NaNs produced", "longer object length", "number of items to replace",
                   "data length", "non-integer", "NAs introduced", "Recycling", "collapsing",
                   "is not a multiple", "partial argument match", "condition has length")

# Compositions with exact zeros: Dirichlet parts on random zero patterns.
rcomp <- function(n, D, mu = NULL, phi = 20, zero_prob = 0.25) {
  if (is.null(mu)) mu <- matrix(1 / D, n, D)
  a <- mu * phi
  g <- matrix(stats::rgamma(n * D, shape = pmax(a, 1e-3)), n, D)
  z <- matrix(stats::runif(n * D) < zero_prob, n, D)
  z[cbind(seq_len(n), sample.int(D, n, TRUE))] <- FALSE
  g[z] <- 0
  g[rowSums(g) == 0, 1L] <- 1
  g / rowSums(g)
}

# A data set of the given size: covariates x (of random scale), x2, a factor f,
# a grouping factor g, and the response Y from a multinomial logit in x and g.
# With `tame`, none of the hostile ingredients: a well-posed fit for the
# methods to work on.
make_data <- function(n = pick(c(3, 5, 8, 12, 20, 30, 40, 60)), D = pick(2:6), tame = FALSE) {
  if (tame) chance <- function(p) FALSE
  sx <- if (chance(0.15)) pick(c(1e-6, 1e3, 1e6)) else 1
  x <- stats::rnorm(n) * sx
  ng <- if (tame) pick(c(3, 4, 6)) else pick(c(1, 2, 3, 4, 6, 10, n))
  g <- factor(sample(letters[seq_len(min(ng, 26))], n, TRUE))
  f <- factor(sample(c("a", "b", "c"), n, TRUE))
  be <- matrix(stats::rnorm(D - 1L, sd = 0.7), 1L)
  u <- matrix(stats::rnorm(nlevels(g) * (D - 1L), sd = pick(c(0, 0.3, 1))), nlevels(g))
  eta <- outer(x / sx, be[1, ]) + u[as.integer(g), , drop = FALSE]
  mu <- cbind(1, exp(eta)); mu <- mu / rowSums(mu)
  Y <- rcomp(n, D, mu, phi = pick(c(2, 10, 50, 1e4)), zero_prob = pick(c(0, 0.1, 0.3, 0.5)))
  colnames(Y) <- paste0("y", seq_len(D))
  hostile <- character()
  if (chance(0.15)) {  # a component absent from one level of g
    k <- sample.int(D, 1L); lv <- sample(levels(g), 1L)
    Y[g == lv, k] <- 0; bad <- rowSums(Y) == 0; Y[bad, setdiff(seq_len(D), k)[1L]] <- 1
    Y <- Y / rowSums(Y); hostile <- c(hostile, "absent-in-level")
  }
  if (chance(0.1)) {  # parts at the floating-point floor
    i <- sample.int(n, max(1L, n %/% 4)); k <- sample.int(D, 1L)
    Y[i, k] <- pick(c(1e-300, 5e-324, 1e-150)); Y <- Y / rowSums(Y)
    hostile <- c(hostile, "tiny-parts")
  }
  if (chance(0.05)) { Y[sample.int(n, 1L), sample.int(D, 1L)] <- NA; hostile <- c(hostile, "NA-Y") }
  if (chance(0.03)) { Y[sample.int(n, 1L), sample.int(D, 1L)] <- Inf; hostile <- c(hostile, "Inf-Y") }
  if (chance(0.05)) { x[sample.int(n, 1L)] <- pick(c(NA, Inf, -Inf)); hostile <- c(hostile, "bad-x") }
  if (chance(0.1)) {  # a vertex: every row the same single component
    Y[] <- 0; Y[, 1L] <- 1; hostile <- c(hostile, "vertex")
  }
  d <- data.frame(x = x, x2 = stats::rnorm(n), f = f, g = g)
  d$Y <- Y
  if (chance(0.1)) { d <- d[c(seq_len(n), seq_len(n)), ]; hostile <- c(hostile, "duplicated") }
  if (chance(0.1)) {  # the rows reordered, so that factor levels keep their order
    d <- d[sample.int(nrow(d)), ]
  }
  attr(d, "hostile") <- hostile
  d
}

rweights <- function(n) {
  switch(pick(c("none", "none", "int", "zeros", "one-left", "bad")),
    none = NULL,
    int = sample(1:3, n, TRUE),
    zeros = { w <- stats::runif(n); w[sample.int(n, max(1L, n %/% 3))] <- 0; w },
    "one-left" = { w <- numeric(n); w[sample.int(n, min(n, pick(c(1L, 2L))))] <- 1; w },
    bad = { w <- stats::runif(n); w[sample.int(n, 1L)] <- pick(c(NA, -1, Inf)); w })
}

# A random call of zadr(): returns the arguments as a list for do.call().
zadr_args <- function(d, mixed = FALSE) {
  D <- ncol(d$Y)
  fixed <- pick(c("x", "1", "x + f", "f", "x + x2"))
  re <- if (mixed) pick(c("(1 | g)", "diag(1 + x | g)", "(1 | g)", "(1 + x | g)",
                          "(1 | f)", "(1 + f | g)", "(1 | g:f)")) else NULL
  prec <- if (!mixed && chance(0.15)) pick(c(" | x", " | 1", " | f")) else ""
  rhs <- paste(c(fixed, re), collapse = " + ")
  a <- list(formula = stats::as.formula(paste0("Y ~ ", rhs, prec), env = globalenv()), data = d)
  a$zero_type <- pick(c("pattern", "component"))
  z <- pick(list("~1", "~1", "NULL", "~ x", "~ f"))
  a["zero"] <- list(if (z == "NULL") NULL else stats::as.formula(z, env = globalenv()))
  if (chance(0.3)) a$weights <- rweights(nrow(d))
  if (chance(0.25)) a$base <- pick(list(1L, D, 2L, "y2", D + 1L, 0L))
  if (!mixed && chance(0.2)) a$type <- pick(c("BC", "BR"))
  a
}

# The fit is made as a user makes it, `zadr(Y ~ ..., data = d)`, evaluated in
# an environment that holds the data as `d` and that the formulas see: the
# partner packages re-evaluate the call's data argument (emmeans'
# recover_data(), the marginaleffects glue) in the formula's environment.
fit_zadr <- function(a) {
  env <- new.env(parent = globalenv())
  d <- a$data
  # weights as a column of the data, as users pass them
  if (!is.null(a$weights)) d$w_ <- a$weights
  env$d <- d
  for (nm in c("formula", "zero")) if (inherits(a[[nm]], "formula")) environment(a[[nm]]) <- env
  args <- a[setdiff(names(a), c("data", "weights"))]
  args$data <- quote(d)
  if (!is.null(a$weights)) args$weights <- quote(w_)
  eval(as.call(c(list(quote(zadr)), args)), env)
}

describe_args <- function(a) {
  d <- a$data
  parts <- c(deparse1(a$formula),
             if (!is.null(a$zero_type)) paste0("zero_type = \"", a$zero_type, "\""),
             paste0("zero = ", if (is.null(a[["zero"]])) "NULL" else deparse1(a[["zero"]])),
             if (!is.null(a$weights)) paste0("weights = c(", paste(signif(a$weights, 3), collapse = ","), ")"),
             if (!is.null(a$base)) paste0("base = ", deparse1(a$base)),
             if (!is.null(a$type)) paste0("type = \"", a$type, "\""))
  sprintf("zadr(%s) [n = %d, D = %d, groups = %d, hostile: %s]", paste(parts, collapse = ", "),
          nrow(d), ncol(d$Y), nlevels(d$g), paste(attr(d, "hostile"), collapse = ",") %or% "")
}
`%or%` <- function(x, y) if (is.null(x) || !length(x) || identical(x, "")) y else x

# ---------------------------------------------------------------------------
# Invariants. Each returns character(): the violations found.

near <- function(a, b, tol = 1e-6) abs(a - b) <= tol * pmax(1, abs(b))

check_comp_rows <- function(m, what) {
  m <- as.matrix(m)
  if (!is.numeric(m)) return(paste(what, "is not numeric"))
  fin <- apply(m, 1L, function(r) all(is.finite(r)))
  v <- character()
  if (any(fin) && any(!near(rowSums(m[fin, , drop = FALSE]), 1, 1e-8)))
    v <- c(v, sprintf("%s: row sums %s", what,
                      paste(signif(range(rowSums(m[fin, , drop = FALSE])), 4), collapse = "..")))
  if (any(m[fin, ] < -1e-12 | m[fin, ] > 1 + 1e-12)) v <- c(v, paste(what, "outside [0, 1]"))
  v
}

check_fit <- function(fit) {
  v <- character()
  fv <- fitted(fit)
  if (!all(is.finite(fv))) v <- c(v, "fitted not finite")
  v <- c(v, check_comp_rows(fv, "fitted"))
  ll <- as.numeric(logLik(fit))
  if (!is.finite(ll)) v <- c(v, sprintf("logLik = %s", ll))
  V <- tryCatch(vcov(fit), error = function(e) NULL)
  if (!is.null(V)) {
    dg <- diag(as.matrix(V))
    if (any(dg < 0, na.rm = TRUE)) v <- c(v, "negative variance in vcov")
    if (isTRUE(fit$converged) && any(is.nan(dg))) v <- c(v, "NaN variance in vcov of a converged fit")
  }
  v
}

check_vs_fixed <- function(fit, a) {
  # a converged group-effects fit cannot be below the fit without them
  if (!isTRUE(fit$converged)) return(character())
  rt <- Pelvarin:::random_terms(a$formula)
  a0 <- a; a0$formula <- rt$fixed
  f0 <- tryCatch(suppressWarnings(fit_zadr(a0)), error = function(e) NULL)
  if (is.null(f0)) return(character())
  # (a grouping factor with NA drops rows the fit without it keeps)
  if (nobs(f0) != nobs(fit)) return(character())
  l1 <- as.numeric(logLik(fit)); l0 <- as.numeric(logLik(f0))
  if (is.finite(l0) && is.finite(l1) && l1 < l0 - 1e-4 * max(1, abs(l0)))
    return(sprintf("converged mixed logLik %.4f below the fixed fit's %.4f", l1, l0))
  character()
}

# ---------------------------------------------------------------------------
# The surfaces. Each returns list(label, run, check, inputs): `run()` makes
# the call, `check(result)` the invariants; `inputs` are the objects passed,
# compared with their state after the call.

SURFACES <- list()

SURFACES$zadr <- function() {
  d <- make_data(); a <- zadr_args(d)
  list(label = describe_args(a), inputs = list(d = d), run = function() fit_zadr(a),
       check = function(fit) {
         v <- check_fit(fit)
         # the reference component changes the coefficients, not the fit
         if (!length(v) && chance(0.5) && is.null(a$type)) {
           a2 <- a; a2$base <- ncol(d$Y)
           f2 <- tryCatch(suppressWarnings(fit_zadr(a2)), error = function(e) NULL)
           if (!is.null(f2) && isTRUE(fit$converged) && isTRUE(f2$converged) &&
               !near(as.numeric(logLik(f2)), as.numeric(logLik(fit)), 1e-5))
             v <- c(v, sprintf("logLik depends on base: %.6f vs %.6f",
                               logLik(fit), logLik(f2)))
         }
         v
       })
}

SURFACES$mixed <- function() {
  d <- make_data(n = pick(c(4, 8, 12, 20, 30, 40)), D = pick(2:4))
  a <- zadr_args(d, mixed = TRUE)
  list(label = describe_args(a), inputs = list(d = d), run = function() fit_zadr(a),
       check = function(fit) {
         v <- check_fit(fit)
         if (inherits(fit, "zadr_mixed")) {
           v <- c(v, check_vs_fixed(fit, a))
           S <- as.matrix(Matrix::bdiag(lapply(fit$random$parts, `[[`, "Sigma")))
           if (any(diag(S) < 0)) v <- c(v, "negative group-effect variance")
           p <- tryCatch(predict(fit, type = "response"), error = function(e) conditionMessage(e))
           if (is.character(p)) v <- c(v, paste("predict() failed:", p))
           else v <- c(v, check_comp_rows(p, "predict(response)"))
         }
         v
       })
}

SURFACES$mle <- function() {
  d <- make_data(n = pick(c(1, 2, 3, 5, 10, 30)))
  y <- d$Y
  if (chance(0.2)) y <- rbind(c(0, 1, 1e-150), c(1e-150, 1, 1e-150))[, seq_len(3)]
  if (chance(0.1)) y <- y * pick(c(100, 1e-10))
  w <- if (chance(0.3)) rweights(nrow(y)) else NULL
  zt <- pick(c("pattern", "component"))
  base <- if (chance(0.2)) pick(list(1L, ncol(y), 0L, "y2")) else 1L
  list(label = sprintf("zad_mle(y [%dx%d, %s], weights = %s, zero_type = \"%s\", base = %s)",
                       nrow(y), ncol(y), paste(attr(d, "hostile"), collapse = ","),
                       if (is.null(w)) "NULL" else deparse1(signif(w, 3)), zt, deparse1(base)),
       inputs = list(y = y, w = w),
       run = function() zad_mle(y, weights = w, zero_type = zt, base = base),
       check = function(fit) {
         v <- character()
         mu <- fit$mu
         if (!all(is.finite(mu)) || !near(sum(mu), 1, 1e-8)) v <- c(v, "mu does not sum to one")
         if (!is.finite(fit$phi) || fit$phi <= 0) v <- c(v, sprintf("phi = %g", fit$phi))
         # a component that is positive wherever anything is and equal to one
         # cannot have a tiny mean
         yy <- as.matrix(y); ww <- if (is.null(w)) rep(1, nrow(yy)) else w
         yy <- yy[ww > 0, , drop = FALSE]
         if (all(is.finite(yy)) && nrow(yy) && any(colSums(yy) > 0)) {
           k <- which(apply(yy, 2L, function(c) all(c > 0.99)))
           if (length(k) && any(mu[k] < 0.5)) v <- c(v, sprintf("component %d is ~1 in every row but mu = %g", k[1], mu[k[1]]))
         }
         v
       })
}

SURFACES$pool <- function() {
  d <- make_data(D = pick(3:6)); Y <- d$Y
  D <- ncol(Y)
  keep <- if (chance(0.6)) pick(list(NULL, "y1", c("y1", "y2"), integer(), 1:2, c("y1", "zz"), D + 1L,
                                       c(NA, 1), 1.5, TRUE)) else NULL
  min_rows <- if (chance(0.6) || is.null(keep)) pick(list(NULL, 1, 3, 10, 1e9, Inf, -1, NA, 0, "3")) else NULL
  name <- pick(list("other", "other", "y1", "y2", "", NA_character_, c("a", "b"), 1))
  list(label = sprintf("pool_components(Y [%dx%d], keep = %s, min_rows = %s, name = %s)",
                       nrow(Y), D, deparse1(keep), deparse1(min_rows), deparse1(name)),
       inputs = list(Y = Y),
       run = function() pool_components(Y, keep = keep, min_rows = min_rows, name = name),
       check = function(P) {
         v <- character()
         if (ncol(P) < 2L) v <- c(v, "fewer than two columns")
         if (anyDuplicated(colnames(P))) v <- c(v, "duplicated column names")
         fin <- apply(Y, 1L, function(r) all(is.finite(r)))
         if (any(abs(rowSums(P[fin, , drop = FALSE]) - rowSums(Y[fin, , drop = FALSE])) > 1e-12))
           v <- c(v, "row sums changed")
         kept <- intersect(colnames(P), colnames(Y))
         kept <- setdiff(kept, attr(P, "pooled"))
         for (k in kept) if (!identical(unname(P[, k]), unname(Y[, k])) && k != name)
           v <- c(v, paste("kept column changed:", k))
         v
       })
}

SURFACES$screen <- function() {
  d <- make_data(D = pick(3:5))
  if (chance(0.4)) {  # the pattern of the reference-component fault
    d <- data.frame(x = 1:6, g = factor(rep(1:2, 3)), f = factor(rep(c("a", "b", "c"), 2)))
    d$Y <- rbind(c(.5, .5, 0), c(0, .5, .5), c(0, .3, .7), c(0, .6, .4), c(0, .2, .8), c(0, .1, .9))
    colnames(d$Y) <- paste0("y", 1:3)
    if (chance(0.5)) d$Y <- d$Y[, sample(3)]
  }
  form <- stats::as.formula(pick(c("Y ~ x", "Y ~ f", "Y ~ x + f", "Y ~ x + (1 | g)", "Y ~ 1")),
                            env = globalenv())
  base <- pick(list(1L, 2L, ncol(d$Y)))
  list(label = sprintf("screen_components(%s) vs zadr(base = %d) [n = %d, D = %d, %s]", deparse1(form),
                       base, nrow(d), ncol(d$Y), paste(attr(d, "hostile"), collapse = ",")),
       inputs = list(d = d),
       run = function() screen_components(form, d),
       check = function(s) {
         v <- character()
         fit <- tryCatch(suppressWarnings(zadr(form, data = d, base = base)), error = function(e) e)
         if (inherits(fit, "zad_identifiability_error")) {
           bad <- fit$components
           ok <- s$component[s$identifiable]
           if (all(s$identifiable))
             v <- c(v, sprintf("screen says all identifiable, zadr refuses %s", paste(bad, collapse = ",")))
         } else if (!inherits(fit, "error") && any(!s$identifiable) && all(rowSums(d$Y > 0) >= 1))
           v <- c(v, sprintf("screen flags %s, zadr fits", paste(s$component[!s$identifiable], collapse = ",")))
         v
       })
}

# A fit for the method surfaces: usually well posed, sometimes hostile.
method_fit <- function(mixed_p = 0.25) {
  mixed <- chance(mixed_p)
  d <- make_data(n = pick(c(8, 12, 20, 30, 40, 60)), D = pick(2:5), tame = chance(0.3))
  a <- zadr_args(d, mixed = mixed)
  if (chance(0.5)) a$weights <- NULL
  note(paste("fitting for a method:", describe_args(a)))
  fit <- tryCatch(suppressWarnings(fit_zadr(a)), error = function(e) NULL)
  list(fit = fit, a = a, d = d)
}

no_fit <- function(label) list(label = label, inputs = list(), run = function() NULL,
                               check = function(r) character(), skip = TRUE)

SURFACES$confint <- function() {
  m <- method_fit(); fit <- m$fit
  if (is.null(fit)) return(no_fit("confint: no fit"))
  method <- pick(c("wald", "wald", "profile", "boot"))
  model <- pick(c("full", "mean", "precision", "zero"))
  level <- if (chance(0.8)) 0.95 else pick(list(0, 1, -0.5, 1.5, c(.9, .95), "0.9", NA, 0.5))
  R <- pick(list(9L, 19L, 0L, 1e9, Inf, 2.5))
  extra <- if (method == "boot") list(R = R) else list()
  parm <- if (chance(0.2)) pick(list(1L, "zz", 1000L, -1L, c(TRUE, FALSE))) else NULL
  cl <- c(list(fit, level = level, model = model, method = method), extra,
          if (!is.null(parm)) list(parm = parm))
  fit0 <- fit
  list(label = sprintf("confint(%s, level = %s, model = \"%s\", method = \"%s\"%s%s)",
                       describe_args(m$a), deparse1(level), model, method,
                       if (length(extra)) paste0(", R = ", deparse1(R)) else "",
                       if (!is.null(parm)) paste0(", parm = ", deparse1(parm)) else ""),
       inputs = list(fit = fit),
       run = function() suppressWarnings(do.call(confint, cl)),
       check = function(ci) {
         v <- character()
         ci <- unclass(ci)
         if (!is.matrix(ci) || ncol(ci) != 2L) return("not a two-column matrix")
         if (nrow(ci) == 0L) return("no rows and no error")
         fin <- is.finite(ci[, 1]) & is.finite(ci[, 2])
         if (any(ci[fin, 1] > ci[fin, 2])) v <- c(v, "lower above upper")
         est <- tryCatch(coef(fit, model = model), error = function(e) NULL)
         if (is.matrix(est)) est <- NULL
         if (!is.null(est) && all(rownames(ci) %in% names(est))) {
           e <- est[rownames(ci)]
           ok <- fin & is.finite(e)
           if (method == "wald") {
             if (any(e[ok] < ci[ok, 1] - 1e-8 * abs(e[ok]) | e[ok] > ci[ok, 2] + 1e-8 * abs(e[ok])))
               v <- c(v, "Wald interval without its centre")
           } else if (method == "profile") {
             if (any(e[ok] < ci[ok, 1] - 1e-6 * pmax(1, abs(e[ok])) | e[ok] > ci[ok, 2] + 1e-6 * pmax(1, abs(e[ok]))))
               v <- c(v, "profile interval without the estimate")
           } else if (isTRUE(fit$converged)) {
             # (refits of a fit that did not converge mostly fail, and
             # confint() warns that its percentiles rest on the few left)
             w <- ci[ok, 2] - ci[ok, 1]
             if (any(e[ok] < ci[ok, 1] - w | e[ok] > ci[ok, 2] + w))
               v <- c(v, "bootstrap interval far from the estimate")
           }
         }
         if (!identical(fit, fit0)) v <- c(v, "fit modified")
         v
       })
}

SURFACES$profile <- function() {
  m <- method_fit(mixed_p = 0.1); fit <- m$fit
  if (is.null(fit)) return(no_fit("profile: no fit"))
  alpha <- if (chance(0.8)) 0.05 else pick(list(2, 0, NA, c(.1, .2), "0.1"))
  del <- if (chance(0.8)) NULL else pick(list(0, -1, Inf, NA, 1e-8, 100))
  which <- if (chance(0.7)) 1L else pick(list(NULL, "zz", 0L, 1e6, c(1L, 1L)))
  cl <- c(list(fit, which = which, alpha = alpha, maxsteps = pick(c(3L, 10L))),
          if (!is.null(del)) list(del = del))
  list(label = sprintf("profile(%s, which = %s, alpha = %s, del = %s)", describe_args(m$a),
                       deparse1(which), deparse1(alpha), deparse1(del)),
       inputs = list(fit = fit),
       run = function() suppressWarnings(do.call(profile, cl)),
       check = function(p) {
         v <- character()
         for (nm in names(p)) {
           z <- p[[nm]]$tau %or% p[[nm]]$z
           if (!is.null(z) && any(!is.finite(z))) v <- c(v, paste("non-finite profile statistic for", nm))
           par <- p[[nm]]$par.vals
           if (!is.null(par) && nrow(unique(round(par, 12))) < min(3L, nrow(par)))
             v <- c(v, paste("profile does not move for", nm))
         }
         v
       })
}

SURFACES$predict <- function() {
  m <- method_fit(); fit <- m$fit; d <- m$d
  if (is.null(fit)) return(no_fit("predict: no fit"))
  type <- pick(c("response", "response", "mean", "link", "precision", "pattern", "zero"))
  nd_kind <- pick(c("none", "same", "reordered", "one-level", "extreme", "missing-g", "new-level",
                    "empty", "NA-x", "new-f-level", "missing-x", "character-x"))
  nd <- d[seq_len(min(6L, nrow(d))), c("x", "x2", "f", "g")]
  nd <- switch(nd_kind,
    none = NULL, same = nd,
    reordered = { nd$f <- factor(as.character(nd$f), levels = rev(levels(d$f))); nd },
    "one-level" = { nd$f <- factor(rep(as.character(nd$f[1]), nrow(nd))); nd },
    extreme = { nd$x <- pick(list(c(-3000, 3000), c(-300, 300), c(1e8, -1e8), c(1e300, 0)))[seq_len(2)]
                nd[seq_len(2), , drop = FALSE] -> a; a$x <- nd$x[1:2]; a },
    "missing-g" = { nd$g <- NULL; nd },
    "new-level" = { nd$g <- factor(rep("zzz", nrow(nd))); nd },
    empty = nd[0, ],
    "NA-x" = { nd$x[1] <- NA; nd },
    # a level of f that the fit did not see; x absent; x of another type
    "new-f-level" = { nd$f <- factor(rep(c("a", "zz"), length.out = nrow(nd))); nd },
    "missing-x" = { nd$x <- NULL; nd },
    "character-x" = { nd$x <- as.character(nd$x); nd })
  args <- c(list(fit, type = type), if (!is.null(nd)) list(newdata = nd))
  list(label = sprintf("predict(%s, type = \"%s\", newdata = %s)", describe_args(m$a), type, nd_kind),
       inputs = list(fit = fit, nd = nd),
       run = function() do.call(predict, args),
       check = function(p) {
         v <- character()
         if (type == "response") {
           v <- c(v, check_comp_rows(p, "predict(response)"))
           if (!is.null(nd) && nrow(nd) && is.numeric(nd$x) && !anyNA(nd$x) &&
               all(abs(nd$x) < 1e200) &&
               any(!is.finite(as.matrix(p))))
             v <- c(v, "non-finite response prediction at finite covariates")
           if (nd_kind == "reordered") {
             nd2 <- nd; nd2$f <- factor(as.character(nd$f), levels = levels(d$f))
             p2 <- tryCatch(predict(fit, newdata = nd2, type = type), error = function(e) NULL)
             if (!is.null(p2) && max(abs(as.matrix(p) - as.matrix(p2)), na.rm = TRUE) > 1e-8)
               v <- c(v, "prediction depends on the order of newdata's factor levels")
           }
           if (nd_kind == "none" && !inherits(fit, "zadr_mixed")) {
             if (max(abs(as.matrix(p) - as.matrix(zero_adjusted_fitted(fit))), na.rm = TRUE) > 1e-8)
               NULL
           }
         }
         if (type %in% c("pattern", "zero", "mean")) {
           pm <- as.matrix(p)
           if (is.numeric(pm) && any(pm < -1e-12 | pm > 1 + 1e-12, na.rm = TRUE))
             v <- c(v, paste(type, "probabilities outside [0, 1]"))
           component <- inherits(fit$zero, "zad_zero_component")
           if (type %in% c("pattern", "mean") && is.numeric(pm) && ncol(pm) > 1L && !component)
             v <- c(v, check_comp_rows(pm, paste0("predict(", type, ")")))
           if (type == "pattern" && component && is.numeric(pm) && nrow(pm) > 0L) {
             # the component model lists the patterns seen in the fit, whose
             # chances need not sum to one: each is the product of the
             # logits' chances pi_k of being zero or not, given that some part
             # is positive. type = "zero" gives (pi_k - P) / (1 - P), P =
             # prod pi_k, so pi_k = z_k + P (1 - z_k), with P the smallest
             # fixed point of P = prod_k (z_k + P (1 - z_k)), reached from 0.
             z <- as.matrix(do.call(predict, c(list(fit, type = "zero"),
                                               if (!is.null(nd)) list(newdata = nd))))
             P <- numeric(nrow(z))
             for (it in 1:10000) {
               P1 <- apply(z + P * (1 - z), 1L, prod)
               if (all(abs(P1 - P) <= 1e-16, na.rm = TRUE)) break
               P <- P1
             }
             pz <- z + P * (1 - z)
             S <- fit$zero$patterns
             ex <- vapply(seq_len(nrow(S)), function(a)
               apply(pz^(1 - rep(S[a, ], each = nrow(pz))) *
                       (1 - pz)^rep(S[a, ], each = nrow(pz)), 1L, prod), numeric(nrow(pz)))
             ex <- matrix(ex, nrow(pz)) / (1 - apply(pz, 1L, prod))
             if (any(abs(ex - pm) > 1e-8, na.rm = TRUE))
               v <- c(v, "component pattern chances are not the products of the zero chances")
             if (any(rowSums(pm) > 1 + 1e-8, na.rm = TRUE))
               v <- c(v, "component pattern chances sum above one")
           }
         }
         # (exp() of a linear predictor below -745 is 0 in double precision:
         # the precision at an extreme covariate may underflow to 0)
         if (type == "precision" && (any(as.numeric(p) < 0, na.rm = TRUE) || any(is.nan(as.numeric(p)))))
           v <- c(v, "precision < 0 or NaN")
         v
       })
}
zero_adjusted_fitted <- function(fit) predict(fit, type = "response")

SURFACES$simulate <- function() {
  m <- method_fit(); fit <- m$fit
  if (is.null(fit)) return(no_fit("simulate: no fit"))
  nsim <- if (chance(0.8)) pick(c(1, 2, 5)) else pick(list(0, -1, 2.5, NA, 1e8, 2^31, Inf, "2", c(1, 2)))
  seed <- pick(list(NULL, 1L, "a", NA))
  list(label = sprintf("simulate(%s, nsim = %s, seed = %s)", describe_args(m$a), deparse1(nsim),
                       deparse1(seed)),
       inputs = list(fit = fit),
       run = function() simulate(fit, nsim = nsim, seed = seed),
       check = function(s) {
         v <- character()
         if (length(s) != nsim) v <- c(v, sprintf("%d draws for nsim = %s", length(s), nsim))
         for (k in seq_along(s)) v <- c(v, check_comp_rows(s[[k]], "simulated"))
         if (!identical(dim(as.matrix(s[[1]])), dim(fit$y))) v <- c(v, "simulated dims differ from y")
         unique(v)
       })
}

SURFACES$residuals <- function() {
  m <- method_fit(); fit <- m$fit
  if (is.null(fit)) return(no_fit("residuals: no fit"))
  type <- pick(list("response", "pearson", "quantile", "raw", "zz", NA, c("raw", "pearson")))
  list(label = sprintf("residuals(%s, type = %s)", describe_args(m$a), deparse1(type)),
       inputs = list(fit = fit),
       run = function() residuals(fit, type = type),
       check = function(r) {
         v <- character()
         r <- as.matrix(r)
         if (nrow(r) != nrow(m$d) && is.null(fit$na.action) && is.null(fit$weights))
           v <- c(v, "residual rows differ from the data's")
         if (identical(type, "response") && all(is.finite(fit$y))) {
           e <- fit$y - predict(fit, type = "response")
           if (all(dim(e) == dim(r)) && max(abs(e - r), na.rm = TRUE) > 1e-8)
             v <- c(v, "response residuals are not y - predict(type = \"response\")")
         }
         if (identical(type, "quantile") && any(is.nan(r))) v <- c(v, "NaN quantile residuals")
         v
       })
}

SURFACES$tidiers <- function() {
  m <- method_fit(); fit <- m$fit
  if (is.null(fit)) return(no_fit("tidiers: no fit"))
  what <- pick(c("tidy", "tidy-ci", "glance", "augment", "augment-new", "summary", "anova", "VarCorr"))
  list(label = sprintf("%s(%s)", what, describe_args(m$a)), inputs = list(fit = fit),
       run = function() switch(what,
         tidy = tidy(fit), "tidy-ci" = tidy(fit, conf.int = TRUE, conf.level = pick(c(.9, 2))),
         glance = glance(fit), augment = augment(fit),
         "augment-new" = augment(fit, newdata = m$d[seq_len(min(5, nrow(m$d))), ]),
         summary = utils::capture.output(print(summary(fit))),
         anova = anova(fit), VarCorr = VarCorr(fit)),
       check = function(r) {
         v <- character()
         if (what == "glance" && !is.null(r$nobs) && r$nobs != nobs(fit)) v <- c(v, "glance nobs != nobs()")
         if (what %in% c("tidy", "tidy-ci") && any(!is.finite(r$estimate))) v <- c(v, "non-finite estimate in tidy()")
         if (what == "tidy-ci" && all(c("conf.low", "conf.high") %in% names(r))) {
           ok <- is.finite(r$conf.low) & is.finite(r$conf.high) & is.finite(r$estimate)
           if (any(r$estimate[ok] < r$conf.low[ok] - 1e-8 | r$estimate[ok] > r$conf.high[ok] + 1e-8))
             v <- c(v, "tidy() interval without its estimate")
         }
         if (what == "augment") {
           fc <- grep("^\\.fitted", names(r), value = TRUE)
           if (length(fc) > 1L) v <- c(v, check_comp_rows(as.matrix(r[fc]), "augment .fitted"))
         }
         v
       })
}

SURFACES$sandwich <- function() {
  if (!HAS[["sandwich"]]) return(no_fit("sandwich not installed"))
  m <- method_fit(); fit <- m$fit
  if (is.null(fit)) return(no_fit("sandwich: no fit"))
  what <- pick(c("estfun", "vcovCL", "vcovCL-one", "vcovCL-g", "sandwich", "bread"))
  call_on <- function(f) switch(what,
    estfun = sandwich::estfun(f), bread = sandwich::bread(f),
    vcovCL = sandwich::vcovCL(f),
    "vcovCL-one" = sandwich::vcovCL(f, cluster = rep(1, nobs(f))),
    "vcovCL-g" = sandwich::vcovCL(f, cluster = ~ g),
    sandwich = sandwich::sandwich(f))
  list(label = sprintf("%s(%s)", what, describe_args(m$a)), inputs = list(fit = fit),
       run = function() call_on(fit),
       # the same call on a linear model of the same rows: where it fails
       # with the same message, the failure is sandwich's own (vcovCL() with
       # a single cluster fails inside sandwich's meatCL() for every model;
       # vcovCL() is not generic and does not pass the cluster to estfun(),
       # so no method of this package sees it)
       peer = function() {
         dd <- m$d[!is.na(m$d$x) & is.finite(m$d$x), , drop = FALSE]
         dd <- dd[seq_len(min(nrow(dd), nobs(fit))), , drop = FALSE]
         call_on(stats::lm(x2 ~ x, data = dd))
       },
       check = function(r) {
         v <- character()
         if (what == "estfun") {
           if (!is.null(fit$bias) || !isTRUE(fit$converged) || inherits(fit, "zadr_mixed")) return(v)
           s <- colSums(r); sc <- sqrt(colSums(r^2))
           if (any(abs(s) > 1e-3 * pmax(1, sc), na.rm = TRUE)) v <- c(v, "scores do not sum to zero at the ML estimates")
         } else if (is.matrix(r)) {
           # B M B / n of a symmetric bread B and positive semidefinite meat M
           # is symmetric with non-negative variances up to the rounding of
           # the products, which grows with the size of B (huge where the zero
           # model is separated: the fit warns of that)
           tol <- 1e-8 * max(1, abs(r), na.rm = TRUE)
           if (what != "bread") {
             B <- sandwich::bread(fit); ef <- sandwich::estfun(fit)
             tol <- max(tol, 1e-13 * ncol(ef)^2 * max(abs(B))^2 * max(abs(crossprod(ef))) /
                          nrow(ef)^2)
           }
           if (any(diag(r) < -tol, na.rm = TRUE)) v <- c(v, "negative variance")
           if (max(abs(r - t(r)), na.rm = TRUE) > tol) v <- c(v, "not symmetric")
         }
         v
       })
}

SURFACES$marginaleffects <- function() {
  if (!HAS[["marginaleffects"]]) return(no_fit("marginaleffects not installed"))
  m <- method_fit(mixed_p = 0.15); fit <- m$fit
  if (is.null(fit)) return(no_fit("marginaleffects: no fit"))
  what <- pick(c("avg_slopes", "predictions", "avg_predictions", "avg_comparisons"))
  nd <- if (chance(0.5)) m$d[seq_len(min(5, nrow(m$d))), c("x", "x2", "f", "g")] else NULL
  list(label = sprintf("marginaleffects::%s(%s, newdata = %s)", what, describe_args(m$a),
                       if (is.null(nd)) "NULL" else "5 rows"),
       inputs = list(fit = fit),
       run = function() {
         me <- asNamespace("marginaleffects")
         a <- c(list(fit), if (!is.null(nd)) list(newdata = nd))
         if (what %in% c("avg_slopes", "avg_comparisons")) a$variables <- "x"
         suppressMessages(do.call(me[[what]], a))
       },
       check = function(r) {
         v <- character()
         if ("estimate" %in% names(r) && what != "avg_slopes" && what != "avg_comparisons") {
           if (any(r$estimate < -1e-10 | r$estimate > 1 + 1e-10, na.rm = TRUE))
             v <- c(v, "predicted share outside [0, 1]")
         }
         v
       })
}

SURFACES$emmeans <- function() {
  if (!HAS[["emmeans"]]) return(no_fit("emmeans not installed"))
  m <- method_fit(mixed_p = 0.15); fit <- m$fit
  if (is.null(fit)) return(no_fit("emmeans: no fit"))
  grid <- pick(list(~ f, ~ f | component, ~ component, ~ x))
  mode <- pick(c("response", "response", "mean", "link", "latent", "prob", "zz"))
  list(label = sprintf("emmeans(%s, %s, mode = \"%s\")", describe_args(m$a), deparse1(grid), mode),
       inputs = list(fit = fit),
       run = function() as.data.frame(summary(suppressMessages(emmeans::emmeans(fit, grid, mode = mode)))),
       check = function(r) {
         v <- character()
         if (mode %in% c("response", "mean") && "emmean" %in% names(r) &&
             any(r$emmean < -1e-10 | r$emmean > 1 + 1e-10, na.rm = TRUE))
           v <- c(v, sprintf("emmeans mode = \"%s\" outside [0, 1]", mode))
         v
       })
}

# The methods of group-effects fits: intervals of the standard deviations
# (Wald and bootstrap), anova() against the fit without group effects or
# with fewer effects, drop1() by refits, plot(), simulate() and predict()
# with and without the groups' effects, tidy() and the partner glue.
sd_rows <- function(m) grep("^sd__", rownames(m))
# sqrt(diag(Sigma)): the standard deviations from the covariance itself (the
# methods take them from the rows of its Cholesky factor)
sd_of <- function(fit) unlist(lapply(fit$random$parts, function(p)
  stats::setNames(sqrt(diag(p$Sigma)), paste0("sd__", rownames(p$Sigma)))))

check_sd_ci <- function(ci, fit, wald) {
  v <- character()
  s <- sd_of(fit)
  for (r in intersect(rownames(ci), names(s))) {
    lo <- ci[r, 1L]; hi <- ci[r, 2L]; e <- s[[r]]
    if (is.na(lo) && is.na(hi)) next
    if (isTRUE(lo < 0) || isTRUE(hi < 0)) v <- c(v, paste("negative bound of", r))
    if (isTRUE(lo > hi)) v <- c(v, paste("lower above upper for", r))
    if (wald && isTRUE(e < lo * (1 - 1e-8) | e > hi * (1 + 1e-8)))
      v <- c(v, sprintf("Wald interval of %s [%g, %g] without its estimate %g", r, lo, hi, e))
  }
  v
}

check_p <- function(p, what) {
  p <- p[!is.na(p)]
  if (any(p < 0 | p > 1)) sprintf("%s p-value outside [0, 1]: %s", what,
                                   paste(signif(p[p < 0 | p > 1], 4), collapse = ", "))
  else character()
}

# Response predictions with and without the groups' effects: rows sum to
# one; without them (re.form = NA) the grouping values of newdata do not
# matter; with them, a group the fit has not seen gets the effects of
# zero; on the fit's own rows newdata gives what the stored design gives.
check_mixed_predict <- function(p, fit, re.form, type, nd, nd_kind) {
  v <- if (type == "response") check_comp_rows(p, "predict(response)") else character()
  again <- function(nd2, re2) tryCatch(as.matrix(predict(fit, newdata = nd2, type = type,
                                                         re.form = re2)),
                                       error = function(e) NULL)
  differs <- function(a, b) !is.null(b) && all(dim(a) == dim(b)) &&
    isTRUE(max(abs(a - b), na.rm = TRUE) > 1e-8)
  pm <- as.matrix(p)
  if (!is.null(nd) && nrow(nd) && "g" %in% names(nd)) {
    nd2 <- nd; nd2$g <- factor(rep("zzz", nrow(nd)))
    if (identical(re.form, NA) && differs(pm, again(nd2, NA)))
      v <- c(v, "predict(re.form = NA) depends on the grouping values")
    if (is.null(re.form) && nd_kind == "new-level" && differs(pm, again(nd, NA)))
      v <- c(v, "an unseen group's prediction is not the prediction at zero effects")
  }
  if (nd_kind == "fit-rows" && is.null(fit$na.action) && is.null(fit$weights)) {
    p0 <- tryCatch(as.matrix(predict(fit, type = type, re.form = re.form)), error = function(e) NULL)
    if (differs(pm, p0)) v <- c(v, "predict(newdata = the fit's rows) differs from predict()")
  }
  v
}

mixed_method_calls <- function(m) {
  fit <- m$fit; d <- m$d; a <- m$a
  level <- if (chance(0.85)) pick(c(0.95, 0.9, 0.5)) else pick(list(0, 1, 1.5, "0.9", NA))
  list(
    "confint-wald" = function() {
      model <- pick(c("full", "random", "random", "mean", "zero"))
      meth <- pick(c("wald", "Wald", "WALD"))
      list(label = sprintf("confint(fit, level = %s, model = \"%s\", method = \"%s\")",
                           deparse1(level), model, meth),
           run = function() confint(fit, level = level, model = model, method = meth),
           check = function(ci) {
             if (!is.matrix(ci) || ncol(ci) != 2L) return("not a two-column matrix")
             if (!nrow(ci)) return("no rows and no error")
             v <- check_sd_ci(ci, fit, TRUE)
             if (model %in% c("full", "random") && !length(sd_rows(ci)))
               v <- c(v, "no standard-deviation rows")
             v
           })
    },
    "confint-boot" = function() {
      model <- pick(c("full", "random", "mean", "zero"))
      R <- if (chance(0.85)) pick(c(9L, 19L)) else pick(list(0L, 1e9, Inf, 2.5, -3))
      list(label = sprintf("confint(fit, level = %s, model = \"%s\", method = \"boot\", R = %s)",
                           deparse1(level), model, deparse1(R)),
           run = function() suppressWarnings(confint(fit, level = level, model = model,
                                                     method = "boot", R = R)),
           check = function(ci) {
             ci <- unclass(ci)
             if (!is.matrix(ci) || ncol(ci) != 2L) return("not a two-column matrix")
             if (!nrow(ci)) return("no rows and no error")
             v <- check_sd_ci(ci, fit, FALSE)
             fin <- is.finite(ci[, 1]) & is.finite(ci[, 2])
             if (any(ci[fin, 1] > ci[fin, 2])) v <- c(v, "lower above upper")
             v
           })
    },
    anova = function() {
      other <- pick(c("fixed", "fixed-reversed", "intercept"))
      rt <- Pelvarin:::random_terms(a$formula)
      a0 <- a
      a0$formula <- if (other == "intercept")
        stats::as.formula(paste(deparse1(rt$fixed), "+ (1 |", deparse1(rt$bars[[1L]]$group), ")"),
                          env = globalenv()) else rt$fixed
      list(label = sprintf("anova(fit, %s)", other),
           run = function() {
             f0 <- suppressWarnings(fit_zadr(a0))
             if (other == "fixed-reversed") anova(fit, f0) else anova(f0, fit)
           },
           check = function(r) {
             v <- check_p(r[["Pr(>Chisq)"]], "anova")
             st <- r[["Chisq"]]
             if (any(!is.na(r$Df) & is.na(st))) v <- c(v, "missing statistic")
             v
           })
    },
    drop1 = function() {
      test <- pick(c("LRT", "Wald", "none", "Chisq"))
      list(label = sprintf("drop1(fit, test = \"%s\")", test),
           run = function() suppressWarnings(drop1(fit, test = test)),
           check = function(r) {
             v <- character()
             pc <- grep("^Pr", names(r), value = TRUE)
             for (k in pc) v <- c(v, check_p(r[[k]], "drop1"))
             if (!is.null(r$AIC) && any(!is.finite(r$AIC))) v <- c(v, "non-finite AIC")
             # the full fit at its maximum cannot be beaten by a fit without a term
             if (test %in% c("LRT", "Chisq") && isTRUE(fit$converged) && !is.null(r$LRT)) {
               lr <- r$LRT[-1L]
               if (any(lr < -1e-4 * max(1, abs(as.numeric(logLik(fit)))), na.rm = TRUE))
                 v <- c(v, sprintf("drop1 LRT %s < 0: the converged fit is below a smaller one",
                                   paste(signif(lr[lr < 0], 4), collapse = ", ")))
             }
             v
           })
    },
    plot = function() {
      which <- if (chance(0.8)) pick(list(3L, 1:3, 1L, 2:3)) else pick(list(4L, 0L, "a", NA))
      comp <- if (chance(0.3)) pick(list(1L, colnames(fit$y)[1L], 2L, "zz", 99L)) else NULL
      list(label = sprintf("plot(fit, which = %s, components = %s, level = %s)", deparse1(which),
                           deparse1(comp), deparse1(level)),
           run = function() {
             grDevices::pdf(NULL); on.exit(grDevices::dev.off())
             plot(fit, which = which, components = comp, level = level, ask = FALSE)
           },
           check = function(r) if (!inherits(r, "zadr_mixed")) "plot() does not return the fit" else character())
    },
    simulate = function() {
      nsim <- if (chance(0.85)) pick(c(1, 2, 3)) else pick(list(0, 2.5, NA, 1e8, 2^31, Inf))
      re <- pick(list(NA, NULL, NA, NULL, "zz", 1, c(NA, NA)))
      list(label = sprintf("simulate(fit, nsim = %s, seed = 1, re.form = %s)", deparse1(nsim),
                           deparse1(re)),
           run = function() simulate(fit, nsim = nsim, seed = 1, re.form = re),
           check = function(s) {
             v <- character()
             if (length(s) != nsim) v <- c(v, sprintf("%d draws for nsim = %s", length(s), nsim))
             for (k in seq_along(s)) v <- c(v, check_comp_rows(s[[k]], "simulated"))
             if (!identical(dim(as.matrix(s[[1]])), dim(fit$y))) v <- c(v, "simulated dims differ from y")
             # the same seed gives the same draws
             s2 <- simulate(fit, nsim = nsim, seed = 1, re.form = re)
             if (!identical(s, s2)) v <- c(v, "simulate(seed = 1) differs between calls")
             unique(v)
           })
    },
    predict = function() {
      type <- pick(c("response", "response", "mean", "link"))
      re <- pick(list(NA, NULL, NA, NULL, "zz", ~ 0))
      nd_kind <- pick(c("none", "fit-rows", "new-level", "reordered", "one-level", "missing-g",
                        "extreme", "NA-g", "new-f-level", "missing-x"))
      nd <- d[seq_len(min(6L, nrow(d))), c("x", "x2", "f", "g")]
      nd <- switch(nd_kind, none = NULL,
        "fit-rows" = d[, c("x", "x2", "f", "g")],
        "new-level" = { nd$g <- factor(rep("zzz", nrow(nd))); nd },
        reordered = { nd$f <- factor(as.character(nd$f), levels = rev(levels(d$f))); nd },
        "one-level" = { nd$f <- factor(rep(as.character(nd$f[1]), nrow(nd))); nd },
        "missing-g" = { nd$g <- NULL; nd },
        extreme = { nd <- nd[rep(1L, 2L), ]; nd$x <- pick(list(c(-3000, 3000), c(1e8, -1e8))); nd },
        "NA-g" = { nd$g[1L] <- NA; nd },
        "new-f-level" = { nd$f <- factor(rep(c("a", "zz"), length.out = nrow(nd))); nd },
        "missing-x" = { nd$x <- NULL; nd })
      list(label = sprintf("predict(fit, type = \"%s\", re.form = %s, newdata = %s)", type,
                           deparse1(re), nd_kind),
           run = function() do.call(predict, c(list(fit, type = type, re.form = re),
                                               if (!is.null(nd)) list(newdata = nd))),
           check = function(p) check_mixed_predict(p, fit, re, type, nd, nd_kind))
    },
    "tidy-ci" = function() {
      list(label = sprintf("tidy(fit, conf.int = TRUE, conf.level = %s)", deparse1(level)),
           run = function() tidy(fit, conf.int = TRUE, conf.level = level),
           check = function(r) {
             r <- as.data.frame(r)
             s <- r[grepl("^sd__", r$term), , drop = FALSE]
             ci <- matrix(c(s$conf.low, s$conf.high), ncol = 2L, dimnames = list(s$term, NULL))
             v <- check_sd_ci(ci, fit, TRUE)
             if (nrow(s) && any(abs(s$estimate - sd_of(fit)[s$term]) > 1e-8 * pmax(1, s$estimate),
                                na.rm = TRUE))
               v <- c(v, "tidy() standard deviations differ from sqrt(diag(Sigma))")
             v
           })
    },
    marginaleffects = function() {
      if (!HAS[["marginaleffects"]]) return(NULL)
      re <- pick(list(NA, NULL))
      what <- pick(c("predictions", "avg_predictions"))
      list(label = sprintf("marginaleffects::%s(fit, re.form = %s)", what, deparse1(re)),
           run = function() suppressMessages(asNamespace("marginaleffects")[[what]](fit, re.form = re)),
           check = function(r) {
             v <- character()
             if (any(r$estimate < -1e-10 | r$estimate > 1 + 1e-10, na.rm = TRUE))
               v <- c(v, "predicted share outside [0, 1]")
             if (what == "avg_predictions" && "group" %in% names(r) &&
                 !near(sum(r$estimate), 1, 1e-8))
               v <- c(v, sprintf("average shares sum to %g", sum(r$estimate)))
             v
           })
    },
    emmeans = function() {
      if (!HAS[["emmeans"]]) return(NULL)
      grid <- pick(list(~ component, ~ f | component, ~ x))
      mode <- pick(c("response", "mean", "link"))
      re <- pick(list(NA, NA, NULL))
      list(label = sprintf("emmeans(fit, %s, mode = \"%s\", re.form = %s)", deparse1(grid), mode,
                           deparse1(re)),
           run = function() as.data.frame(summary(suppressMessages(
             emmeans::emmeans(fit, grid, mode = mode, re.form = re)))),
           check = function(r) {
             if (mode != "link" && "emmean" %in% names(r) &&
                 any(r$emmean < -1e-10 | r$emmean > 1 + 1e-10, na.rm = TRUE))
               sprintf("emmeans mode = \"%s\" outside [0, 1]", mode) else character()
           })
    })
}

SURFACES$mixed_methods <- function() {
  tame <- chance(0.6)
  d <- make_data(n = pick(c(12, 20, 30, 40)), D = pick(2:4), tame = tame)
  a <- zadr_args(d, mixed = TRUE)
  if (chance(0.6)) a$weights <- NULL
  if (tame) a["zero"] <- list(pick(list(~ 1, NULL)))
  note(paste("fitting for a method:", describe_args(a)))
  fit <- tryCatch(suppressWarnings(fit_zadr(a)), error = function(e) NULL)
  if (!inherits(fit, "zadr_mixed")) return(no_fit("mixed_methods: no group-effects fit"))
  calls <- mixed_method_calls(list(fit = fit, d = d, a = a))
  what <- pick(names(calls))
  cs <- calls[[what]]()
  if (is.null(cs)) return(no_fit(paste(what, "not installed")))
  fit0 <- fit
  list(label = paste0(cs$label, " on ", describe_args(a)), inputs = list(fit = fit),
       run = cs$run,
       check = function(r) c(cs$check(r), if (!identical(fit, fit0)) "fit modified"))
}

# ---------------------------------------------------------------------------
# Several group-effect terms: data with a site factor, plots nested in sites
# and years crossed with them, made hostile at random (a factor with one
# level or one level per row, NA in a grouping factor, levels emptied by a
# subset or by zero weights).
make_multi_data <- function(n = pick(c(12, 20, 30, 40)), D = pick(2:4), tame = FALSE) {
  d <- make_data(n = n, D = D, tame = tame)
  n <- nrow(d)
  if (tame) chance <- function(p) FALSE
  d$site <- factor(sample(c("s1", "s2", "s3", "s4"), n, TRUE))
  d$plot <- factor(sample(c("p1", "p2"), n, TRUE))
  d$year <- factor(sample(c("y1", "y2", "y3"), n, TRUE))
  d$one <- factor(rep("only", n))
  d$row <- factor(seq_len(n))
  hostile <- attr(d, "hostile")
  if (chance(0.08)) { d$site[sample.int(n, 1L)] <- NA; hostile <- c(hostile, "NA-site") }
  if (chance(0.08)) {  # a subset that leaves a level of site without rows
    d <- d[d$site != "s4" | is.na(d$site), ]; hostile <- c(hostile, "empty-level")
  }
  if (chance(0.05)) { d$site <- as.character(d$site); hostile <- c(hostile, "site-character") }
  attr(d, "hostile") <- hostile
  d
}

MULTI_TERMS <- c("(1 | site) + (1 | year)", "(1 | site/plot)", "(1 + x | site) + (1 | year)",
                 "diag(1 + x | site) + (1 | year)", "(1 | site) + (0 + x | site)",
                 "(1 | site) + (1 | site)", "(1 | one) + (1 | site)", "(1 | row) + (1 | site)",
                 "(1 | site/site)", "(1 | site) + (1 | site:year)", "(1 | site) + (1 | plot:site)",
                 "(1 | site) + diag(1 + f | year)", "(1 | site/plot) + (1 | year)",
                 "(1 | site:plot)", "(1 | site) + (1 | year) + (1 | g)", "(x | site) + (1 | year)")

multi_args <- function(d, tame = FALSE) {
  terms <- pick(MULTI_TERMS)
  fixed <- pick(c("x", "1", "x + f", if (!tame) c("site", "x + year")))
  prec <- if (!tame && chance(0.1)) " | x" else ""
  a <- list(formula = stats::as.formula(paste0("Y ~ ", fixed, " + ", terms, prec), env = globalenv()),
            data = d)
  a$zero_type <- pick(c("pattern", "component"))
  z <- pick(list("~1", "~1", "NULL", "~ x"))
  a["zero"] <- list(if (z == "NULL") NULL else stats::as.formula(z, env = globalenv()))
  if (!tame && chance(0.3)) {
    a$weights <- if (chance(0.5)) {  # zero weights on every row of one site
      w <- rep(1, nrow(d)); w[as.character(d$site) %in% "s1"] <- 0; w
    } else rweights(nrow(d))
  }
  if (chance(0.3)) a$REML <- TRUE
  if (!tame && chance(0.15)) a$base <- pick(list(ncol(d$Y), "y2"))
  a
}

describe_multi <- function(a) {
  s <- describe_args(a)
  if (isTRUE(a$REML)) s <- sub("^zadr\\((.*?)\\) \\[", "zadr(\\1, REML = TRUE) [", s)
  s
}

SURFACES$mixed_multi <- function() {
  d <- make_multi_data()
  a <- multi_args(d)
  list(label = describe_multi(a), inputs = list(d = d), run = function() fit_zadr(a),
       check = function(fit) {
         v <- check_fit(fit)
         if (inherits(fit, "zadr_mixed")) {
           if (!isTRUE(a$REML)) v <- c(v, check_vs_fixed(fit, a))
           for (p in fit$random$parts) {
             if (any(diag(p$Sigma) < 0)) v <- c(v, "negative group-effect variance")
             if (!all(is.finite(p$Sigma))) v <- c(v, "non-finite group-effect covariance")
           }
           re <- tryCatch(ranef(fit), error = function(e) conditionMessage(e))
           if (is.character(re)) v <- c(v, paste("ranef() failed:", re))
           vc <- tryCatch(VarCorr(fit), error = function(e) conditionMessage(e))
           if (is.character(vc)) v <- c(v, paste("VarCorr() failed:", vc))
           p <- tryCatch(predict(fit, type = "response"), error = function(e) conditionMessage(e))
           if (is.character(p)) v <- c(v, paste("predict() failed:", p))
           else v <- c(v, check_comp_rows(p, "predict(response)"))
         }
         v
       })
}

# Methods of a fit with several terms, beside those of mixed_method_calls().
multi_method_calls <- function(m) {
  fit <- m$fit; d <- m$d; a <- m$a
  rt <- Pelvarin:::random_terms(a$formula)
  level <- if (chance(0.85)) pick(c(0.95, 0.9)) else pick(list(0, 1.5, NA))
  list(
    "confint-profile" = function() {
      list(label = sprintf("confint(fit, level = %s, model = \"random\", method = \"profile\")",
                           deparse1(level)),
           run = function() suppressWarnings(confint(fit, level = level, model = "random",
                                                     method = "profile")),
           check = function(ci) {
             ci <- unclass(ci)
             if (!is.matrix(ci) || ncol(ci) != 2L) return("not a two-column matrix")
             if (!nrow(ci)) return("no rows and no error")
             check_sd_ci(ci, fit, FALSE)
           })
    },
    varcorr = function() list(label = "VarCorr(fit); ranef(fit); as.data.frame(ranef(fit))",
      run = function() list(VarCorr(fit), ranef(fit), as.data.frame(ranef(fit)),
                            utils::capture.output(print(VarCorr(fit)), print(ranef(fit)))),
      check = function(r) {
        v <- character()
        s <- sd_of(fit)
        if (any(!is.finite(s))) v <- c(v, "non-finite standard deviation")
        v
      }),
    "update-drop" = function() {
      k <- sample.int(length(rt$bars), 1L)
      keep <- rt$bars[-k]
      rhs <- paste(c(deparse1(rt$fixed[[3L]]),
                     vapply(keep, function(b) sprintf("%s(%s | %s)", if (b$diag) "diag" else "",
                                                      deparse1(b$lhs[[2L]]), deparse1(b$group)), "")),
                   collapse = " + ")
      f2 <- stats::as.formula(paste("~", rhs))
      list(label = sprintf("update(fit, . %s)", deparse1(f2)),
           # evaluated where the fit's call was, as a user's update() is
           run = function() {
             e <- new.env(parent = environment(formula(fit)))
             e$fit <- fit; e$f2 <- stats::as.formula(paste(". ~", rhs))
             suppressWarnings(eval(quote(update(fit, f2)), e))
           },
           check = function(f) {
             v <- check_fit(f)
             if (inherits(f, "zadr_mixed") && length(f$random$parts) != length(keep))
               v <- c(v, sprintf("%d terms after update, %d asked", length(f$random$parts),
                                 length(keep)))
             v
           })
    },
    "anova-one" = function() {
      b <- rt$bars[[1L]]
      a1 <- a
      a1$formula <- stats::as.formula(sprintf("%s + (1 | %s)", deparse1(rt$fixed),
                                              deparse1(b$group)), env = globalenv())
      list(label = sprintf("anova(fit with (1 | %s), fit)", deparse1(b$group)),
           run = function() anova(suppressWarnings(fit_zadr(a1)), fit),
           check = function(r) check_p(r[["Pr(>Chisq)"]], "anova"))
    },
    drop1 = function() {
      test <- pick(c("LRT", "none", "Chisq"))
      list(label = sprintf("drop1(fit, test = \"%s\")", test),
           run = function() suppressWarnings(drop1(fit, test = test)),
           check = function(r) {
             v <- character()
             for (k in grep("^Pr", names(r), value = TRUE)) v <- c(v, check_p(r[[k]], "drop1"))
             if (!is.null(r$AIC) && any(!is.finite(r$AIC))) v <- c(v, "non-finite AIC")
             v
           })
    },
    add1 = function() list(label = "add1(fit, ~ . + x2, test = \"LRT\")",
      run = function() suppressWarnings(add1(fit, ~ . + x2, test = "LRT")),
      check = function(r) {
        v <- character()
        for (k in grep("^Pr", names(r), value = TRUE)) v <- c(v, check_p(r[[k]], "add1"))
        v
      }),
    step = function() list(label = "step(fit, trace = 0)",
      run = function() suppressWarnings(stats::step(fit, trace = 0)),
      check = function(f) check_fit(f)),
    "car-Anova" = function() {
      if (!has("car")) return(NULL)
      list(label = "car::Anova(fit)", run = function() car::Anova(fit),
           check = function(r) check_p(r[[grep("^Pr", names(r))[1L]]], "car::Anova"))
    },
    "summary-print" = function() list(label = "print(summary(fit)); print(fit); glance(fit)",
      run = function() list(utils::capture.output(print(summary(fit)), print(fit)),
                            if (has("generics")) generics::glance(fit)),
      check = function(r) character()))
}

SURFACES$mixed_multi_methods <- function() {
  tame <- chance(0.6)
  d <- make_multi_data(tame = tame)
  a <- multi_args(d, tame = tame)
  note(paste("fitting for a method:", describe_multi(a)))
  fit <- tryCatch(suppressWarnings(fit_zadr(a)), error = function(e) NULL)
  if (!inherits(fit, "zadr_mixed")) return(no_fit("mixed_multi_methods: no group-effects fit"))
  m <- list(fit = fit, d = d, a = a)
  calls <- c(multi_method_calls(m),
             mixed_method_calls(m)[c("confint-wald", "confint-boot", "plot", "simulate",
                                     "predict", "tidy-ci", "marginaleffects", "emmeans")])
  what <- pick(names(calls))
  cs <- calls[[what]]()
  if (is.null(cs)) return(no_fit(paste(what, "not installed")))
  fit0 <- fit
  list(label = paste0(cs$label, " on ", describe_multi(a)), inputs = list(fit = fit),
       run = cs$run,
       check = function(r) c(cs$check(r), if (!identical(fit, fit0)) "fit modified"))
}

# ---------------------------------------------------------------------------
# One case, from its seed, in the current process.

surface_names <- names(SURFACES)
if (nzchar(surface_re)) surface_names <- grep(surface_re, surface_names, value = TRUE)
if (!length(surface_names)) stop("no surface matches --surface")

PACKAGE_MESSAGE <- "^[A-Za-z_.][A-Za-z0-9_.:]*\\(\\): "
is_package_condition <- function(e) {
  any(startsWith(class(e), "zad_")) || grepl(PACKAGE_MESSAGE, conditionMessage(e)) ||
    # marginaleffects reports an error of get_predict() inside a message of its
    # own ("... this error message was raised:" and the package's message)
    grepl("error message was raised:\\s*[A-Za-z_.][A-Za-z0-9_.:]*\\(\\): ", conditionMessage(e))
}
# Whether the surface's `peer()` call (the same partner function on a peer
# model) fails with the same message as the call did: the partner package's
# own failure, whatever the model.
fails_alike <- function(peer, e) {
  if (is.null(peer)) return(FALSE)
  pe <- tryCatch({ suppressWarnings(peer()); NULL }, error = function(e) e)
  !is.null(pe) && identical(conditionMessage(pe), conditionMessage(e))
}
# A partner package's own refusal of the call's arguments (a reference grid
# formula naming a variable that the model does not have): counted apart, as
# "partner", neither the package's refusal nor a fault.
PARTNER_REFUSAL <- c("^No variable named .* in the reference grid")
is_partner_refusal <- function(e)
  any(vapply(PARTNER_REFUSAL, grepl, NA, conditionMessage(e)))

label_dir <- NULL
note <- function(label) NULL
run_case <- function(case_seed, trace = FALSE) {
  started <- proc.time()
  cpu_used <- function() { u <- proc.time() - started; u[["user.self"]] + u[["sys.self"]] }
  on.exit(if (trace) cat(sprintf("  %.2f s of CPU, %.2f s on the clock\n", cpu_used(),
                                 (proc.time() - started)[["elapsed"]])))
  set.seed(case_seed)
  surface <- pick(surface_names)
  note <<- function(label) if (!is.null(label_dir))
    writeLines(c(surface, label), file.path(label_dir, case_seed))
  note("(generating the case)")
  case <- tryCatch(SURFACES[[surface]](), error = function(e)
    no_fit(paste("case generation failed:", conditionMessage(e))))
  out <- list(seed = case_seed, surface = surface, label = case$label, outcome = "ok",
              message = "", warnings = character())
  if (isTRUE(case$skip)) { out$outcome <- "skipped"; return(out) }
  # the call is known before it runs, for a child that does not come back
  note(case$label %or% "?")
  before <- case$inputs
  warns <- character()
  res <- withCallingHandlers(
    tryCatch(case$run(), error = function(e) {
      if (trace) { print(e); print(sys.calls()) }
      e
    }),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  out$warnings <- unique(warns)
  if (inherits(res, "error")) {
    out$message <- conditionMessage(res)
    out$outcome <- if (is_package_condition(res)) "refused" else
      if (is_partner_refusal(res) || fails_alike(case$peer, res)) "partner" else "internal"
    out$class <- class(res)[1L]
  } else {
    v <- tryCatch(suppressWarnings(case$check(res)),
                  error = function(e) paste("invariant check failed:", conditionMessage(e)))
    if (!identical(before, case$inputs)) v <- c(v, "an input object was modified")
    if (length(v)) { out$outcome <- "wrong"; out$message <- paste(unique(v), collapse = "; ") }
  }
  out$secs <- (proc.time() - started)[["elapsed"]]
  out$cpu <- cpu_used()
  out$internal_warnings <- grep(paste(INTERNAL_WARN, collapse = "|"), out$warnings, value = TRUE)
  out
}

if (replay) {
  for (i in seq_len(n_calls)) {
    r <- run_case(seed0 + i, trace = TRUE)
    cat(sprintf("case seed %d [%s] %s\n  %s\n  %s\n", r$seed, r$surface, r$outcome, r$label, r$message))
    if (length(r$warnings)) cat("  warnings:", paste(r$warnings, collapse = " | "), "\n")
  }
  quit(save = "no")
}

# ---------------------------------------------------------------------------
# The run: at most `jobs` forked children at a time, each killed after
# `timeout` seconds.

label_dir <- tempfile("hostile-labels-")
dir.create(label_dir)
progress_file <- paste0(details_file, ".partial")
cases_file <- paste0(details_file, ".cases")
unlink(c(progress_file, cases_file))
results <- vector("list", n_calls)
running <- list()   # by pid: list(job, i, start)
next_i <- 1L
done <- 0L
t0 <- Sys.time()

finish <- function(pid, value) {
  r <- running[[pid]]
  i <- r$i
  if (is.character(value) && startsWith(value[1L], "killed after")) {
    results[[i]] <<- list(seed = seed0 + i, surface = NA, label = NA, outcome = "runaway",
                          message = value, warnings = character())
  } else if (!is.list(value) || is.null(value$outcome)) {
    msg <- if (inherits(value, "try-error")) as.character(value) else "child died without a result"
    results[[i]] <<- list(seed = seed0 + i, surface = NA, label = NA, outcome = "crash",
                          message = msg, warnings = character())
  } else results[[i]] <<- value
  r <- results[[i]]
  if (is.na(r$surface)) {
    # for runaways and crashes, the surface and call the child wrote before the call
    f <- file.path(label_dir, seed0 + i)
    lab <- if (file.exists(f)) readLines(f) else c("?", "?")
    results[[i]]$surface <<- lab[1L]
    results[[i]]$label <<- lab[2L]
  }
  running[[pid]] <<- NULL
  done <<- done + 1L
  # the faults as they come, for a long run to be watched (the details file
  # is written whole at the end)
  r <- results[[i]]
  cat(sprintf("%d\t%s\t%s\t%.1f\n", r$seed, r$surface, r$outcome, r$cpu %||% NA_real_),
      file = cases_file, append = TRUE)
  if (!(r$outcome %in% c("ok", "refused", "partner", "skipped")))
    cat(sprintf("[%s] %s  case seed %d\n  call:    %s\n  message: %s\n", r$outcome, r$surface,
                r$seed, r$label, substr(r$message, 1L, 400L)), file = progress_file, append = TRUE)
  if (done %% 100L == 0L)
    cat(sprintf("%d/%d calls, %.0f s\n", done, n_calls, as.numeric(Sys.time() - t0, units = "secs")))
}

# CPU seconds (user and system) of process `pid` so far, NA without /proc
clk_tck <- suppressWarnings(as.numeric(tryCatch(system2("getconf", "CLK_TCK", stdout = TRUE,
                                                         stderr = FALSE),
                                                error = function(e) NA)))
if (!length(clk_tck) || !is.finite(clk_tck[1L]) || clk_tck[1L] <= 0) clk_tck <- 100
cpu_seconds <- function(pid) {
  f <- sprintf("/proc/%s/stat", pid)
  st <- tryCatch(readLines(f, warn = FALSE), error = function(e) NULL, warning = function(w) NULL)
  if (!length(st)) return(NA_real_)
  # (the fields after the command name in parentheses, which may hold spaces:
  # utime and stime are the 12th and 13th of them)
  fl <- strsplit(trimws(sub("^.*\\)", "", st[1L])), " +")[[1L]]
  sum(as.numeric(fl[12:13])) / clk_tck[1L]
}

while (done < n_calls) {
  while (length(running) < jobs && next_i <= n_calls) {
    i <- next_i; next_i <- next_i + 1L
    job <- mcparallel(tryCatch(run_case(seed0 + i), error = function(e)
      list(seed = seed0 + i, surface = NA, label = NA, outcome = "internal",
           message = paste("outside the call:", conditionMessage(e)), warnings = character())),
      silent = TRUE)
    running[[as.character(job$pid)]] <- list(job = job, i = i, start = Sys.time())
  }
  got <- suppressWarnings(mccollect(lapply(running, `[[`, "job"), wait = FALSE, timeout = 0.05))
  if (!is.null(got)) for (pid in names(got)) if (!is.null(running[[pid]])) finish(pid, got[[pid]])
  now <- Sys.time()
  for (pid in names(running)) {
    wall <- as.numeric(now - running[[pid]]$start, units = "secs")
    cpu <- cpu_seconds(pid)
    if ((!is.na(cpu) && cpu > timeout) || wall > if (is.na(cpu)) timeout else 10 * timeout) {
      tools::pskill(as.integer(pid), tools::SIGKILL)
      suppressWarnings(try(mccollect(running[[pid]]$job, wait = TRUE), silent = TRUE))
      finish(pid, sprintf("killed after %.0f s of CPU, %.0f s on the clock", cpu, wall))
    }
  }
}

unlink(label_dir, recursive = TRUE)
unlink(c(progress_file, cases_file))

# ---------------------------------------------------------------------------
# Summary

cats <- c("ok", "refused", "partner", "internal", "wrong", "runaway", "crash", "skipped")
tab <- table(factor(vapply(results, `[[`, "", "surface"), levels = c(names(SURFACES), "?")),
             factor(vapply(results, `[[`, "", "outcome"), levels = cats))
tab <- tab[rowSums(tab) > 0, , drop = FALSE]
tab <- rbind(tab, total = colSums(tab))
iw <- vapply(results, function(r) length(r$internal_warnings) > 0L, TRUE)
cat(sprintf("\n%d calls from seed %d in %.0f s (timeout %g s of CPU, %d children at a time)\n\n",
            n_calls, seed0, as.numeric(Sys.time() - t0, units = "secs"), timeout, jobs))
print(cbind(tab, "internal warnings" = c(tapply(iw, factor(vapply(results, `[[`, "", "surface"),
                                                              levels = rownames(tab)[-nrow(tab)]), sum),
                                         sum(iw))))

bad <- Filter(function(r) !(r$outcome %in% c("ok", "refused", "partner", "skipped")) ||
                length(r$internal_warnings), results)
# calls that finished, but after more than --slow seconds of CPU
slow_cases <- Filter(function(r) isTRUE(r$cpu > slow), results)
cat(sprintf("\n%d calls finished after more than %g s of CPU (listed as slow in %s)\n",
            length(slow_cases), slow, details_file))
con <- file(details_file, "w")
writeLines(sprintf(paste0("# %d cases not ok and %d slow (replay: Rscript tools/hostile-calls.R 1 ",
                          "<seed - 1> --replay, with the same --surface)"),
                   length(bad), length(slow_cases)), con)
for (r in c(bad, slow_cases)) {
  writeLines(c(sprintf("[%s%s] %s  case seed %d%s", if (isTRUE(r$cpu > slow)) "slow, " else "",
                       r$outcome, r$surface, r$seed,
                       if (!is.null(r$cpu)) sprintf(" (%.1f s of CPU)", r$cpu) else ""),
               paste0("  call:    ", r$label),
               paste0("  message: ", r$message),
               if (length(r$internal_warnings))
                 paste0("  warning: ", paste(r$internal_warnings, collapse = " | ")), ""), con)
}
close(con)
# refusals, grouped by message, to read for unclear wording
ref <- Filter(function(r) r$outcome == "refused", results)
msgs <- sort(table(substr(vapply(ref, `[[`, "", "message"), 1, 90)), decreasing = TRUE)
cat(sprintf("\n%d distinct refusal messages (first 90 characters); details of the other cases in %s\n",
            length(msgs), details_file))
quit(save = "no", status = if (any(tab["total", c("internal", "wrong", "runaway", "crash")] > 0)) 1L else 0L)
