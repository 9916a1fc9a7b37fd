# Parametric bootstrap intervals: `R` responses drawn from the fitted model
# by simulate(), each refitted with the settings of the fit (same designs,
# weights, zero model, reference component, control and type of estimate).
#
# Each chunk of replicates is drawn and refitted in one task, from its own
# L'Ecuyer-CMRG random number stream, and the tasks are spread over `cores`
# forked processes: the replicates, and so the intervals, do not depend on
# the number of cores (see boot_replicates()). Forked children fit on one
# thread (the native code knows it runs in a fork).

# confint() of every kind of fit: the intervals of `method` for the
# parameters `parm` of part `model`. `vcov` (a covariance or a function
# computing one) serves Wald intervals only; with the other methods, and
# arguments in `...` that a method does not take, a warning says they are
# not used.
confint_fit <- function(object, parm, level, model, vcov, method, ...) {
  level <- check_level(level, "confint")
  # (a fit that conditions on its patterns has no zero model to give
  # intervals for: said, not an empty table)
  if (model == "zero" && is.null(object$zero)) submodel(object, "zero")
  # (nor has a zero model fitted to a single pattern: every row positive in
  # the same components, no component ever zero under the component model)
  if (model == "zero" && !length(coef(object, model = "zero")))
    stop_input(paste0("confint(): every row of this fit has the same zero pattern, so its ",
                      "zero model has no parameters to give intervals for"))
  if (!is.null(vcov) && method != "wald")
    warning(sprintf("confint(): 'vcov' is not used with method = \"%s\"", method),
            call. = FALSE)
  if (method == "boot") return(boot_intervals(object, parm, level, model, ...))
  warn_unused("confint", ..., where = sprintf(" with method = \"%s\"", method))
  if (method == "profile") return(profile_intervals(object, parm, level, model))
  if (method == "profile_br") return(profile_br_intervals(object, parm, level, model))
  cf <- coef(object, model = model)
  wald_intervals(cf, chosen_vcov(object, vcov, model, "confint"),
                 expand_parm(object, parm, names(cf)), level)
}

# The estimates confint() gives intervals for: those of coef(object, model =
# ) and, for a fit with group effects, the standard deviations of the effects
# (random_sd()), after the others with model "full" and alone with "random".
interval_estimates <- function(object, model) {
  if (model == "random") return(random_sd(object))
  c(coef(object, model = model), if (model == "full") random_sd(object))
}

# The interval method of confint(): "wald", "profile", "profile_br" or "boot", in any case
# ("Wald", as drop1()'s test is spelled), the first when not given; other
# values are refused with a classed error.
interval_method <- function(method) {
  choices <- c("wald", "profile", "profile_br", "boot")
  if (identical(method, choices)) return("wald")
  m <- if (is.character(method) && length(method) == 1L && !is.na(method))
    pmatch(tolower(method), choices)
  if (!length(m) || is.na(m))
    stop_input(sprintf("confint(): 'method' should be one of %s, not %s",
                       paste0("\"", choices, "\"", collapse = ", "), deparse1(method)))
  choices[m]
}

# A confidence level: one number strictly between 0 and 1.
check_level <- function(level, fun, arg = "level") {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop_input(sprintf("%s(): '%s' must be one number in (0, 1)", fun, arg))
  as.double(level)
}

# The bootstrap replicates of every parameter (mean, precision, then the
# zero model's coefficients) and the intervals of the ones asked for.
boot_intervals <- function(object, parm, level, model, R = 999L,
                           type = c("perc", "basic", "norm"), seed = NULL, cores = 1L,
                           progress = interactive(), ...) {
  warn_unused("confint", ...)
  type <- match.arg(type)
  if (!is.numeric(R) || length(R) != 1L || !is.finite(R) || R < 2 || R != round(R))
    stop_input("confint(): 'R' must be a whole number of bootstrap replicates, at least 2")
  # the replicates are held as an R x (parameters) matrix, and each is a fit
  if (R > 1e6)
    stop_input(sprintf(paste0("confint(): R = %.0f bootstrap refits are too many (at most ",
                              "1e6; a few thousand give the quantiles of a 95%% interval ",
                              "to about 1%%)"), R))
  R <- as.integer(R)
  cores <- check_cores(cores)
  check_boot_mixed_cost(object, R)
  cf <- interval_estimates(object, model)
  idx <- expand_parm(object, parm, names(cf))
  nm <- names(cf)[idx]
  est <- cf[idx]
  reps <- boot_replicates(frequency_fit(object), R, seed, cores, progress, zero = model == "zero")
  t <- reps$t[, nm, drop = FALSE]
  ok <- stats::complete.cases(t)
  report_failures(reps, ok, R)
  t <- t[ok, , drop = FALSE]
  a <- (1 - level) / 2
  pct <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  ci <- matrix(NA_real_, length(nm), 2L, dimnames = list(nm, pct))
  for (i in seq_along(nm)) {
    ti <- t[, i]
    ci[i, ] <- switch(type,
      perc = stats::quantile(ti, c(a, 1 - a), type = 6, names = FALSE),
      basic = 2 * est[i] - stats::quantile(ti, c(1 - a, a), type = 6, names = FALSE),
      # normal approximation with the bootstrap's bias and standard deviation
      norm = 2 * est[i] - mean(ti) + c(-1, 1) * stats::qnorm(1 - a) * stats::sd(ti))
  }
  structure(ci, replicates = t, failed = which(!reps$ok), messages = reps$messages,
            R = R, type = type, seed = reps$seed, class = c("zad_boot_ci", "matrix", "array"))
}

#' @rdname zadr-methods
#' @export
print.zad_boot_ci <- function(x, ...) {
  print(unclass(x)[, , drop = FALSE], ...)
  R <- attr(x, "R")
  used <- nrow(attr(x, "replicates"))
  cat(sprintf("(%s intervals from %d parametric bootstrap refits%s)\n",
              c(perc = "percentile", basic = "basic", norm = "normal")[[attr(x, "type")]],
              used, if (used < R) sprintf(" of %d; %d failed", R, R - used) else ""))
  invisible(x)
}

check_cores <- function(cores) {
  if (!is.numeric(cores) || length(cores) != 1L || is.na(cores) || cores < 1 ||
      cores != round(cores))
    stop_input("confint(): 'cores' must be a whole number of at least 1")
  cores <- as.integer(cores)
  if (cores > 1L && .Platform$OS.type == "windows") {
    warning("confint(): 'cores' > 1 needs forked processes, not available on Windows; ",
            "using 1", call. = FALSE)
    cores <- 1L
  }
  cores
}

# A fit with whole-number case weights as the fit of its rows replicated
# (weight w: w rows of weight 1), which gives the same estimates: weights of
# this kind count independent rows, so the draws of a parametric bootstrap
# are the rows replicated (drawing each row once and weighting the draw would
# count one draw w times). A fit with other weights, or none, as it is.
frequency_fit <- function(object) {
  w <- object$weights
  if (is.null(w) || any(w != round(w)) || all(w == 1)) return(object)
  s <- model_structure(object)
  rows <- rep.int(seq_along(w), w)
  # (a fit with group effects replicates the rows of its model frame too: the
  # copies of a row stay in its group)
  for (part in intersect(c("y", "x", "z", "W", "frame"), names(s)))
    if (!is.null(s[[part]])) s[[part]] <- s[[part]][rows, , drop = FALSE]
  s$weights <- NULL
  if (!is.null(s$constraint))
    s$constraint$W <- lapply(s$constraint$W, function(w) w[rows, , drop = FALSE])
  # (the tolerance of the fit scales with the weighted number of rows: the
  # same here)
  f <- suppressWarnings(fit_model(s, "confint"))
  f$call <- object$call
  f
}

# Draws R responses and refits them. Returns the R x (parameters) matrix `t`
# (NA rows for failed refits), `ok`, the failure `messages` (one per failed
# refit, NA otherwise) and the `seed` that reproduces the replicates.
#
# The replicates come in chunks of a size set by the size of the response
# alone (boot_chunk_size()), never by R or the number of cores. Chunk j is
# drawn from the j-th of parallel's L'Ecuyer-CMRG streams (nextRNGStream()
# applied j - 1 times to the state set.seed(seed) gives that generator), and
# each chunk, its draws and its refits, is one task: the tasks run in turn or
# on `cores` forked processes, and each replicate is the same whichever
# process makes it. So the replicates, and the intervals, do not depend on the
# number of cores, and the first replicates of a run are those of a shorter
# run with the same seed.
boot_replicates <- function(object, R, seed, cores, progress, zero = FALSE) {
  refit <- boot_refitter(object, zero)
  rng <- boot_seed(seed)
  on.exit(rng$restore())
  size <- boot_chunk_size(NROW(object$y), NCOL(object$y))
  starts <- seq.int(1L, R, by = size)
  streams <- boot_streams(rng$state, length(starts))
  chunk <- function(j) {
    assign(".Random.seed", streams[[j]], envir = .GlobalEnv)
    sims <- simulate(object, nsim = min(R, starts[j] + size - 1L) - starts[j] + 1L)
    lapply(sims, function(y) refit(y[!is.na(y[, 1L]), , drop = FALSE]))
  }
  # (each process takes every cores-th chunk of a round: a forked process
  # pays its warm-up once, so there are few of them; with a progress bar the
  # chunks run in ten rounds)
  nr <- if (progress) min(10L, length(starts)) else 1L
  rounds <- split(seq_along(starts), ceiling(seq_along(starts) * nr / length(starts)))
  bar <- if (progress) utils::txtProgressBar(min = 0, max = R, style = 3) else NULL
  if (!is.null(bar)) on.exit(close(bar), add = TRUE)
  res <- vector("list", length(starts))
  for (js in rounds) {
    res[js] <- if (cores > 1L)
      parallel::mclapply(js, chunk, mc.cores = cores, mc.preschedule = TRUE,
                         mc.set.seed = FALSE) else lapply(js, chunk)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, min(R, starts[max(js)] + size - 1L))
  }
  # (a chunk whose process died gives one failure per replicate)
  len <- pmin(size, R - starts + 1L)
  res <- unlist(lapply(seq_along(res), function(j)
    if (is.list(res[[j]]) && length(res[[j]]) == len[j]) res[[j]] else
      rep(list("the refit process failed"), len[j])), recursive = FALSE)
  ok <- vapply(res, function(r) is.numeric(r), NA)
  template <- refit(NULL)
  t <- matrix(NA_real_, R, length(template), dimnames = list(NULL, template))
  if (any(ok)) t[ok, ] <- do.call(rbind, res[ok])
  msg <- rep(NA_character_, R)
  msg[!ok] <- vapply(res[!ok], function(r)
    if (is.character(r)) r[1L] else "the refit process failed", "")
  list(t = t, ok = ok, messages = msg, seed = rng$seed)
}

# The bootstrap of a fit with group effects: R refits, each about the work
# of the fit itself (`random$work`, counted while it ran). It is refused
# before it starts where R times that exceeds the fit's mixed_work_limit,
# and each refit may take at most boot_mixed_refit_factor times the fit's
# own work (at least that of 1e8 operations, a fraction of a second): a
# refit that needs more is a failed replicate, reported with the others. So
# an admitted bootstrap runs at most that factor times its estimate.
boot_mixed_refit_factor <- 10
check_boot_mixed_cost <- function(object, R) {
  if (!inherits(object, "zadr_mixed") || !is.numeric(object$random$work)) return(invisible())
  limit <- mixed_work_limit(object)
  work <- R * object$random$work
  if (work > limit)
    stop_cost(sprintf(paste0(
      "confint(): R = %d bootstrap refits of this fit with group effects need about %.2g ",
      "operations (R times the fit's own %.2g), above the limit of %.2g; use fewer replicates ",
      "(R), or raise the limit with the fit's control = zad_control(mixed_work_limit = %.2g)"),
      R, work, object$random$work, limit, 10 * work), work, limit)
  invisible()
}

# The mixed_work_limit a fit was made with.
mixed_work_limit <- function(object) {
  limit <- object$control$mixed_work_limit
  if (is.null(limit)) zad_control()$mixed_work_limit else limit
}

# Replicates per chunk of the bootstrap: 20, fewer when 20 draws of the n x D
# response would pass 1e7 numbers.
boot_chunk_size <- function(n, D) as.integer(max(1, min(20, floor(1e7 / (n * D)))))

# The seed of the bootstrap's streams and the caller's generator kept safe:
# `seed` as simulate() takes it, or, for NULL, one whole number drawn from the
# session's stream (which so moves on by one draw, and set.seed() before the
# call reproduces it). `state` is the L'Ecuyer-CMRG state of set.seed(seed)
# (normal draws by inversion, sampling by rejection, whatever the session
# uses); `restore()` puts the caller's generator, its kind included, back as
# it was (after that one draw).
boot_seed <- function(seed) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1L)
  if (is.null(seed)) {
    seed <- as.integer(floor(stats::runif(1L) * .Machine$integer.max))
  } else {
    # (checked as simulate() checks it)
    simulation_seed(seed)$restore()
  }
  saved <- get(".Random.seed", envir = .GlobalEnv)
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
  list(seed = structure(seed, kind = list("L'Ecuyer-CMRG", "Inversion", "Rejection")),
       state = get(".Random.seed", envir = .GlobalEnv),
       restore = function() assign(".Random.seed", saved, envir = .GlobalEnv))
}

# The states of `k` consecutive L'Ecuyer-CMRG streams from `state`.
boot_streams <- function(state, k) {
  out <- vector("list", k)
  for (j in seq_len(k)) {
    out[[j]] <- state
    state <- parallel::nextRNGStream(state)
  }
  out
}

# A function refitting one simulated response like the fit, through the
# fit's own structure (refit()): the estimates (named as coef(), then for a
# fit with group effects their standard deviations, then
# with `zero` the zero model's coefficients aligned with the fit's, see
# zero_aligned_coef()), or an error message. Called with NULL it returns the
# parameter names.
boot_refitter <- function(object, zero = FALSE) {
  nm <- c(names(coef(object)), names(random_sd(object)),
          if (zero) names(coef(object, model = "zero")))
  s <- model_structure(object)
  # (a refit with group effects may take at most boot_mixed_refit_factor
  # times the work of the fit itself: see check_boot_mixed_cost())
  if (inherits(object, "zadr_mixed") && is.numeric(object$random$work))
    s$control$mixed_work_limit <- min(mixed_work_limit(object),
                                      boot_mixed_refit_factor * max(object$random$work, 1e8))
  function(y) {
    if (is.null(y)) return(nm)
    tryCatch({
      s$y <- y
      f <- suppressWarnings(fit_model(s, "confint"))
      if (!isTRUE(f$converged) || (!is.null(f$zero) && !isTRUE(f$zero$converged)))
        stop("the refit did not converge", call. = FALSE)
      out <- c(coef(f), random_sd(f))
      if (zero) out <- c(out, zero_aligned_coef(f$zero, object$zero))
      if (!all(is.finite(out))) stop("the refit has non-finite estimates", call. = FALSE)
      unname(out)
    }, error = function(e) conditionMessage(e))
  }
}

# Says how many refits failed, and why (the most common messages).
report_failures <- function(reps, ok, R) {
  nfail <- sum(!ok)
  if (!nfail) return(invisible())
  if (nfail == R)
    stop_input(sprintf("confint(): all %d bootstrap refits failed; the first said: %s", R,
                       reps$messages[!reps$ok][1L]))
  why <- sort(table(reps$messages[!ok]), decreasing = TRUE)
  why <- why[seq_len(min(3L, length(why)))]
  warning(sprintf(paste0("confint(): %d of %d bootstrap refits failed and are left out of ",
                         "the intervals, which use the other %d (%s)"),
                  nfail, R, R - nfail,
                  paste(sprintf("%d: %s", as.integer(why), names(why)), collapse = "; ")),
          call. = FALSE)
}
