# The zero-pattern model.
#
# Each row's zero pattern (which components are exactly zero) is one of the P
# patterns observed in the data. Their probabilities follow a multinomial
# logit in covariates w_j (an n x r design W) with the most frequent pattern
# as reference:
#   log(P(pattern a | w_j) / P(reference | w_j)) = w_j' gamma_a,  a = 2..P.
# The likelihood of a zero-adjusted Dirichlet model is the product of the
# Dirichlet density of the positive parts given the pattern and the pattern
# probability, so this model is fitted on its own and its log-likelihood,
#   sum_j v_j log P(pattern_j | w_j)   (v_j the case weights),
# is added to the Dirichlet part.
#
# The fitted model is a list of class "zad_zero":
#   coefficients  (P - 1) x r matrix, rows = non-reference patterns;
#   patterns      P x D 0/1 matrix (1 = positive), rows named by their labels,
#                 reference first;
#   pattern       each row's pattern index (NULL for zad_mle fits);
#   w             the design (n x r; for zad_mle fits the 1 x 1 intercept);
#   fitted        pattern probabilities: n x P, or 1 x P for a model without
#                 covariates (intercept only, and zad_mle fits), one row
#                 standing for every observation (pattern_probabilities()
#                 gives them row by row);
#   loglik, vcov, df, freq (rows per pattern), wfreq (weighted rows per
#   pattern), converged, iters;
#                 vcov is NULL for intercept-only models with more than
#                 `big_vcov` patterns (zero_vcov() then computes it);
#   formula, terms, xlevels, contrasts (NULL unless built from a formula).

#' The zero-pattern model
#'
#' How [zadr()] and [zad_mle()] model which components of a composition are
#' exactly zero, and the functions that report on that part of a fit.
#'
#' The zero pattern of a row is the set of its positive components. A
#' zero-adjusted Dirichlet model gives each row the probability of its pattern
#' times the Dirichlet density of its positive part, whose mean is the mean
#' composition `mu` renormalised over the positive components. The log-likelihood
#' is the sum of the two parts, so the pattern model is fitted on its own and
#' its parameters add to the degrees of freedom of the whole model.
#'
#' The pattern probabilities follow a multinomial logit over the patterns
#' observed in the data, with the most frequent pattern as reference:
#' \deqn{\log\frac{P(a \mid w)}{P(\mathrm{ref} \mid w)} = w^\top \gamma_a.}{log(P(a | w) / P(ref | w)) = w' gamma_a.}
#' The `zero` argument of [zadr()] chooses its covariates:
#' \describe{
#'   \item{`zero = ~ 1` (the default)}{no covariates: the probabilities are the
#'     observed frequencies of the patterns, as in [zad_mle()].}
#'   \item{`zero = ~ w`}{covariates of their own, from `data`: does the chance
#'     that a component is absent change with `w`?}
#'   \item{`zero = NULL`}{no model for the patterns: the fit conditions on the
#'     observed ones (zeros fixed by design, or nearly every row with a
#'     pattern of its own).}
#' }
#' Patterns are named by their zero components: `"zero(none)"`,
#' `"zero(clay)"`, `"zero(silt,clay)"`, or by their position, `"zero(#17)"`,
#' when they have more than 12 zero components; the coefficients by their
#' pattern, as in `"zero(clay):depth"`. A pattern model with covariates is
#' fitted by Newton's method (Fisher scoring) and gives the same estimates
#' as a multinomial logit of the pattern factor, e.g. [nnet::multinom()].
#' Case weights, when given, weight the pattern model too.
#'
#' With many components nearly every row has a pattern of its own, and a
#' model over the patterns has nothing to work with. `zero_type = "component"`
#' (in [zadr()], [zadr.fit()] and [zad_mle()]) models instead each component's
#' absence by its own logit, \eqn{\pi_k(w) = P(y_k = 0 \mid w)}{pi_k(w) = P(y_k = 0 | w)},
#' the components independent given `w` and conditioned on at least one
#' positive part:
#' \deqn{P(a \mid w) = \frac{\prod_k \pi_k^{z_{ak}} (1 - \pi_k)^{1 - z_{ak}}}{1 - \prod_k \pi_k},}{P(a | w) = prod_k pi_k^z_ak (1 - pi_k)^(1 - z_ak) / (1 - prod_k pi_k),}
#' where \eqn{z_{ak}} is 1 when component \eqn{k} is zero in pattern \eqn{a}.
#' Components never zero get no parameters, so the model has (components
#' with zeros) x (columns of the `zero` design) parameters whatever the
#' number of patterns. Its coefficients are named `"zero(clay):w"` by
#' component; it is fitted by Newton's method (the log-likelihood is
#' concave), and when a component is never zero it equals separate logistic
#' regressions of the components' absence. `predict(fit, type = "zero")`
#' gives each component's probability of being zero under either model.
#'
#' @section When the zeros cannot be modelled:
#' A pattern model makes no sense when nearly every row has its own pattern
#' (more patterns than half the number of rows): `zero = ~ 1` then warns and
#' a `zero` formula with covariates is refused, both pointing to
#' `zero = NULL` (or to the component model). A `zero` formula with
#' \eqn{r} model-matrix columns is also refused, before any fitting, when its
#' \eqn{(P - 1) r} parameters outnumber the rows outside the reference
#' pattern.
#'
#' When the covariates keep a pattern out of some rows (a factor level
#' without it, or one end of a covariate's range) its coefficients run off
#' to infinity (quasi-separation): as [stats::glm()] does for fitted
#' probabilities of 0 or 1, the fit warns, naming the pattern and the level
#' or the range (or, from [zadr.fit()], the rows and the coefficients that
#' run off). In the component model, a component whose zeros the covariates
#' separate (absent in every row of a factor level, say) gets a warning of
#' class `"zad_separation_warning"` naming it.
#'
#' @section What a fit tells about its zeros:
#' \itemize{
#'   \item `coef(fit, model = "zero")`, `vcov(fit, model = "zero")` and
#'     `summary(fit)`: the coefficients `gamma_a` with their standard errors
#'     ([zadr-methods]);
#'   \item `predict(fit, newdata, type = "pattern")`: the pattern
#'     probabilities; `predict(fit, newdata)`: the expected composition with
#'     its zeros, the average over the patterns of the renormalised means,
#'     weighted by their probabilities ([predict.zadr()]);
#'   \item `anova(fit, update(fit, zero = ~ w))`, `drop1(fit, model = "zero")`
#'     and `car::Anova()`: likelihood-ratio and Wald tests of the pattern
#'     model's terms ([zadr-term-tests]);
#'   \item [simulate()] and [rzad()]: new compositions with their zeros.
#' }
#'
#' @seealso The article "What the zero models mean" on the package's website.
#' @examples
#' fit <- zadr(cbind(redsandstone, graysandstone, crystalline, misc) ~ log(Count),
#'             data = glacial, zero = ~ log(Count))
#' # the patterns and the pattern model
#' coef(fit, model = "zero")
#' # does the chance of a zero change with the count?
#' anova(update(fit, zero = ~ 1), fit)
#' # pattern probabilities and expected compositions at three counts
#' new <- data.frame(Count = c(100, 300, 1000))
#' round(predict(fit, new, type = "pattern"), 3)
#' round(predict(fit, new), 3)
#' @name zero-patterns
NULL

# ---------------------------------------------------------------------------
# Coefficients without covariates

# Above this many patterns an intercept-only model does not store the
# (P - 1) x (P - 1) covariance of its coefficients: zero_vcov() computes it
# on request.
big_vcov <- 1000L

# Covariance of the coefficients log(f_a / f_1) / w of an intercept-only
# model (w the value of the intercept column), f the weighted pattern counts:
#   (diag(1 / f_a) + 1 / f_1) / w^2 over the non-reference patterns.
intercept_vcov <- function(wf, w1, nm) {
  K <- length(wf) - 1L
  if (K < 1L) return(matrix(0, 0L, 0L))
  v <- (diag(1 / wf[-1L], K) + 1 / wf[1L]) / w1^2
  dimnames(v) <- list(nm, nm)
  v
}

# ---------------------------------------------------------------------------
# Fitting

# Probabilities of the P patterns (n x P, reference first) for the design W
# and the (P - 1) x r coefficient matrix: the softmax of the predictors, the
# reference's fixed at 0 (softmax_rows()).
zero_probabilities <- function(W, coefficients, labels = NULL) {
  if (!nrow(W))
    return(matrix(0, 0L, nrow(coefficients) + 1L, dimnames = list(rownames(W), labels)))
  pr <- softmax_rows(cbind(0, W %*% t(coefficients), deparse.level = 0))
  dimnames(pr) <- list(rownames(W), labels)
  pr
}

# Expected (= observed: the logit link is canonical) information of the
# stacked coefficients (gamma_2, ..., gamma_P), each of length r:
#   block (a, b) = sum_j v_j p_ja (delta_ab - p_jb) w_j w_j',
# the multinomial information of multinomial_information() (BLAS
# cross-products, no loop over patterns).
zero_information <- function(W, pr, wt) multinomial_information(pr, W, wt)

# Flat names of the zero model's coefficients, stacked by pattern:
# "zero(clay):(Intercept)", "zero(clay):depth", ...
zero_coef_names <- function(coefficients) {
  if (!length(coefficients)) return(character())
  paste0(rep(rownames(coefficients), each = ncol(coefficients)), ":",
         rep(colnames(coefficients), nrow(coefficients)))
}

# The zero model of a zad_mle() fit of type `zero_type`: the frequencies of
# its patterns as fitted (with the warning of check_zero_patterns() where
# they are too many to mean much), or the component model of the same
# weighted pattern counts, whose log-likelihood term replaces theirs.
mle_zero_model <- function(fit, zero_type) {
  if (zero_type == "pattern") {
    check_zero_patterns(nrow(fit$patterns), fit$nobs, 1L, "zad_mle", mle_advice)
    return(fit)
  }
  zm <- component_zero_counts(fit$zero$patterns, fit$zero$wfreq, fit$zero$freq)
  fit$loglik <- fit$loglik - fit$zero$loglik + zm$loglik
  fit$zero <- zm
  fit
}

# What the too-many-patterns warning of zad_mle() advises.
mle_advice <- paste0("Consider zadr(y ~ 1, zero = NULL) to condition on the observed patterns, ",
                     "or zero_type = \"component\" (one logit per component)")

# Checks that the patterns leave a model that makes sense: with (nearly)
# every row its own pattern the probabilities are estimated from one or two
# rows each; with covariates, a model with more parameters than the rows
# support is refused before any fitting. Each non-reference pattern has r
# coefficients, which only the rows outside the reference pattern can pin
# down: with fewer of them than parameters ((P - 1) r), on average fewer
# than one row per coefficient, the estimates are not determined (they run
# off or sit on single rows) and the information, of size ((P - 1) r)^2,
# costs n ((P - 1) r)^2 operations a step. `nref` is the (weighted) number
# of rows of the reference pattern (NULL: not known, that test skipped).
# `fun` names the calling function in messages, `advice` ends the warning.
check_zero_patterns <- function(P, n, r, fun = "zadr",
                                advice = paste0("Consider zero = NULL to condition on the observed ",
                                                "patterns, or zero_type = \"component\" (one ",
                                                "logit per component)"),
                                nref = NULL, work_limit = NULL) {
  if (P <= 1L) return(invisible(TRUE))
  many <- P > n / 2
  npar <- (P - 1) * r
  other <- if (is.null(nref)) n else n - nref
  if (r > 1L && (many || npar >= n || npar > other))
    stop_input(sprintf(paste0("%s(): the zero-pattern model cannot be fitted: %d rows show %d ",
                              "different zero patterns, so a pattern model with %d covariate ",
                              "columns has %d parameters, more than the %d rows outside the ",
                              "reference pattern can determine; use zero = NULL to condition ",
                              "on the observed patterns, zero_type = \"component\" (the ",
                              "component zero model: one logit per component with zeros), or ",
                              "fewer covariates in 'zero'"),
                       fun, n, P, r, (P - 1L) * r, round(other)))
  # Each Newton step forms the information in n ((P - 1) r)^2 operations and
  # factorises it in ((P - 1) r)^3: beyond 1e10 of them (several seconds a
  # step on one core, a fit of minutes) the model is refused before any
  # work, as the component model answers the same question at a fraction of
  # the cost.
  work <- as.double(n) * npar^2 + as.double(npar)^3
  # (settings stored before the limit existed take the default)
  if (is.null(work_limit)) work_limit <- zad_control()$zero_work_limit
  if (r > 1L && work > work_limit)
    stop_cost(sprintf(paste0("%s(): the zero-pattern model with %d patterns and %d covariate ",
                              "columns has %.0f parameters; each of its Newton steps on %d rows ",
                              "costs about %.1e operations (minutes for the fit), so it is not ",
                              "fitted; use zero_type = \"component\" (one logit per component ",
                              "with zeros: as many parameters per covariate column as components), ",
                              "zero = NULL to condition on the observed patterns, or fewer ",
                              "covariates in 'zero' (zad_control(zero_work_limit = ) sets the limit)"),
                       fun, P, r, npar, n, work), work = work, limit = work_limit)
  if (many)
    warning(sprintf(paste0("%s(): %d rows show %d different zero patterns, so nearly every row ",
                           "has a pattern of its own and the pattern probabilities are estimated ",
                           "from one or two rows each; the log-likelihood and AIC are dominated by ",
                           "this term. %s"),
                    fun, n, P, advice), call. = FALSE)
  invisible(TRUE)
}

#' Fit of the zero-pattern model
#'
#' Multinomial logit of the pattern indices on the design `W` by Newton's
#' method (= Fisher scoring, the link being canonical) with step halving.
#' An intercept-only design has the closed form log(f_a / f_1), f being the
#' weighted pattern counts.
#'
#' @param pattern integer n-vector: each row's pattern, 1 = reference.
#' @param W n x r design matrix (checked: full column rank, finite).
#' @param weights NULL (unit weights) or a non-negative n-vector of case
#'   weights.
#' @param patterns the P x D pattern matrix with row labels (reference first).
#' @param freq the number of rows with each pattern.
#' @param maxit largest number of Newton steps.
#' @param fun name of the calling function for messages.
#' @param frame NULL or a data frame of the zero formula's variables, one row
#'   per row of `W`, used to name the factor levels or covariate ranges of a
#'   separated pattern.
#' @return a `"zad_zero"` object (see the top of this file).
#' @noRd
zero_model_fit <- function(pattern, W, weights = NULL, patterns,
                           freq = tabulate(pattern, nrow(patterns)),
                           maxit = 100L, fun = "zadr", frame = NULL) {
  labels <- rownames(patterns)
  W_all <- W
  pattern_all <- pattern
  if (!is.null(weights) && any(weights == 0)) {
    # rows of weight zero take no part in the fit
    keep <- which(weights > 0)
    if (!is.null(frame)) frame <- frame[keep, , drop = FALSE]
    pattern <- pattern[keep]
    W <- W[keep, , drop = FALSE]
    weights <- weights[keep]
  }
  n <- length(pattern)
  P <- nrow(patterns)
  r <- ncol(W)
  K <- P - 1L
  wt <- if (is.null(weights)) rep(1, n) else as.double(weights)
  # weighted number of rows of each pattern
  wf <- if (is.null(weights)) as.double(tabulate(pattern, P)) else {
    s <- rowsum(wt, pattern)
    out <- numeric(P)
    out[as.integer(rownames(s))] <- s
    out
  }
  if (K > 0L && any(wf <= 0)) refuse_weightless_patterns(labels[wf <= 0], fun)
  B <- matrix(0, K, r, dimnames = list(labels[-1L], colnames(W)))
  iters <- 0L
  converged <- TRUE
  loglik_at <- function(pr) sum(wt * log(pr[cbind(seq_len(n), pattern)]))

  intercept <- K > 0L && r == 1L && all(W == W[1L])
  if (intercept) {
    # intercept only: the probabilities are the weighted frequencies, the
    # same for every row (held once)
    B[, 1L] <- log(wf[-1L] / wf[1L]) / W[1L]
    prob <- wf / sum(wf)
    pr <- matrix(prob, 1L, P, dimnames = list(NULL, labels))
  } else if (K > 0L) {
    # start: the intercept-only fit (the log-ratios of the weighted pattern
    # frequencies on a constant column, when W has one), slopes 0
    const <- which(apply(W, 2L, function(col) all(col == col[1L]) && col[1L] != 0))
    if (length(const)) B[, const[1L]] <- log(wf[-1L] / wf[1L]) / W[1L, const[1L]]
    nt <- pattern_newton(B, W, wt, pattern, labels, loglik_at, maxit)
    B <- nt$B
    pr <- nt$pr
    iters <- nt$iters
    converged <- nt$converged
    if (!converged)
      warning(sprintf("%s(): the zero-pattern model did not converge in %d iterations",
                      fun, maxit), call. = FALSE)
  } else {
    pr <- matrix(1, n, 1L, dimnames = list(rownames(W), labels))
  }

  nm <- zero_coef_names(B)
  vc <- if (intercept) {
    if (P <= big_vcov) intercept_vcov(wf, W[1L], nm)
  } else if (K > 0L) invert_information(zero_information(W, pr, wt), nm) else
    matrix(0, 0L, 0L)
  if (!intercept && K > 0L)
    warn_zero_separation(W, pr, wt, vc, frame, fun)
  loglik <- if (intercept) sum(wf[wf > 0] * log(prob[wf > 0])) else
    if (K > 0L) loglik_at(pr) else 0
  # the probabilities of every row, those of weight zero included
  if (!intercept && nrow(W_all) != nrow(W))
    pr <- if (K > 0L) zero_probabilities(W_all, B, labels) else
      matrix(1, nrow(W_all), 1L, dimnames = list(rownames(W_all), labels))
  structure(list(coefficients = B, patterns = patterns, pattern = pattern_all,
                 w = W_all, fitted = pr, loglik = loglik,
                 vcov = vc, df = K * r, freq = as.integer(freq), wfreq = wf,
                 converged = converged, iters = iters,
                 formula = NULL, terms = NULL, xlevels = NULL, contrasts = NULL),
            class = c("zad_zero_pattern", "zad_zero"))
}

# The patterns (`labels`) that occur only in rows of weight zero have no
# probability the pattern model can estimate.
refuse_weightless_patterns <- function(labels, fun) {
  many <- length(labels) > 1L
  stop_input(sprintf(paste0("%s(): the zero pattern%s %s occur%s only in rows of weight zero, ",
                            "so the pattern model cannot estimate %s probabilit%s; use ",
                            "zero = NULL or drop these rows"),
                     fun, if (many) "s" else "", paste(labels, collapse = ", "),
                     if (many) "" else "s", if (many) "their" else "its",
                     if (many) "ies" else "y"))
}

# Newton's method for the pattern model with covariates from the
# coefficients `B` (K x r), for the design `W`, the weights `wt` and each
# row's `pattern`; `loglik_at(pr)` is the log-likelihood at probabilities
# pr. Returns B, the probabilities `pr`, `iters` and `converged`.
pattern_newton <- function(B, W, wt, pattern, labels, loglik_at, maxit) {
  n <- nrow(W)
  K <- nrow(B)
  r <- ncol(B)
  ind <- matrix(0, n, K + 1L)
  ind[cbind(seq_len(n), pattern)] <- 1
  # Newton's method (Fisher scoring: the link is canonical) on the
  # coefficients stacked by pattern. The information costs n (K r)^2
  # operations, its factorisation (K r)^3: when that is large (above 1e8)
  # and the steps converge fast (the last decrement a quarter of the one
  # before or less, from a full step, and at most 1e-3 per parameter: the
  # estimates within a few hundredths of a standard error of the maximum),
  # the factor of an earlier point is kept, as the information changes by
  # the order of the step. The iteration stops, or gives up, only on a
  # fresh factor (a step from a kept one leaves an error of the order of
  # the step: the last step is a Newton step, as without reuse).
  reuse <- as.double(n) * (K * r)^2 > 1e8
  f <- NULL
  fresh <- TRUE
  prev_dec <- Inf
  state_at <- function(b) {
    pr <- zero_probabilities(W, matrix(b, K, r, byrow = TRUE), labels)
    list(pr = pr, loglik = loglik_at(pr))
  }
  score_at <- function(st, b, ...)
    list(score = as.vector(crossprod(W, wt * (ind[, -1L, drop = FALSE] -
                                                st$pr[, -1L, drop = FALSE]))))
  direction <- function(d, st, b, last) {
    if (!is.null(last)) {
      if (!reuse || last$t < 1 || last$decrement > prev_dec / 4 ||
          last$decrement > 1e-3 * K * r) f <<- NULL
      prev_dec <<- last$decrement
    }
    fresh <<- is.null(f)
    # (a singular information: probabilities at 0 or 1, separation)
    if (fresh) f <<- spd_factor(zero_information(W, st$pr, wt))
    spd_solve(NULL, d$score, f)
  }
  retry <- function() {
    if (fresh) return(FALSE)
    f <<- NULL
    TRUE
  }
  start <- zero_probabilities(W, B, labels)
  res <- maximise(as.vector(t(B)), state_at, score_at,
                  tol = function(ll) 1e-12 * (abs(ll) + 1), maxit = maxit,
                  direction = direction, retry = retry,
                  state = list(pr = start, loglik = loglik_at(start)))
  B[] <- matrix(res$theta, K, r, byrow = TRUE)
  pr <- res$state$pr
  ll <- res$state$loglik
  iters <- res$iters
  # where no step improves the log-likelihood: converged if only rounding
  # is left
  converged <- res$status == "converged" ||
    (res$status == "stuck" && res$decrement <= 1e-8 * (abs(ll) + 1))
  list(B = B, pr = pr, iters = iters, converged = converged)
}

# Quasi-separation of the pattern model, reported as glm() reports fitted
# probabilities of 0 or 1. When the covariates keep a pattern out of some
# rows (a factor level without it, or one end of a covariate's range), the
# likelihood keeps growing as its probability there goes to 0 and there is
# no finite maximum: the fit stops with probabilities like 1e-20, and its
# coefficients and standard errors (1e5 and more) mean nothing. A pattern is
# reported when its fitted probability is numerically 1 (above 1 - 1e-10) in
# some rows (complete separation of these rows), or when it is below 1e-8 in
# some rows that no pattern takes with probability 1 and the
# standard error of its log-probability in the most extreme of them exceeds
# 30 (a finite maximum with a probability this small has it near 1, since
# the other rows pin the log-probabilities down), or the covariance is not
# available. `frame` (NULL, or the variables of the zero formula for the
# rows of W) names the factor levels; without it the columns of W are used.
warn_zero_separation <- function(W, pr, wt, vc, frame, fun) {
  # a pattern with probability numerically 1 in some rows takes the others'
  # probabilities to 0 there: it is the one reported for these rows
  one <- pr > 1 - 1e-10 & wt > 0
  tiny <- pr < 1e-8 & wt > 0 & rowSums(one) == 0
  if (!any(one) && !any(tiny)) return(invisible(NULL))
  P <- ncol(pr)
  found <- character()
  label <- if (is.null(rownames(W))) identity else function(i) rownames(W)[i]
  for (a in which(colSums(one) > 0)) {
    rows <- which(one[, a])
    where <- separated_where(rows, W, frame, wt > 0)
    if (is.null(where)) where <- sprintf("%d row%s (%s)", length(rows),
                                         if (length(rows) > 1L) "s" else "",
                                         describe_rows(rows, label))
    # the patterns these rows are kept from
    gone <- setdiff(which(colSums(pr[rows, , drop = FALSE] < 1e-8) == length(rows)), a)
    found <- c(found, sprintf("%s has fitted probability 1%s in %s", colnames(pr)[a],
                              if (length(gone)) sprintf(" (%s probability 0)", paste(
                                c(colnames(pr)[gone[seq_len(min(3L, length(gone)))]],
                                  if (length(gone) > 3L) sprintf("%d more", length(gone) - 3L)),
                                collapse = ", ")) else "",
                              where))
  }
  for (a in which(colSums(tiny) > 0)) {
    rows <- which(tiny[, a])
    j <- rows[which.min(pr[rows, a])]
    # d log p_ja / d gamma_b = (delta_ab - p_jb) w_j for the non-reference b
    g <- as.vector(outer(W[j, ], (seq_len(P) == a)[-1L] - pr[j, -1L]))
    vg <- sum(g * (vc %*% g))
    if (is.finite(vg) && vg >= 0 && vg <= 900) next
    where <- separated_where(rows, W, frame, wt > 0)
    if (is.null(where)) {
      # no variable holds these rows: the direction in which the estimates
      # run off, the pattern's coefficients with huge standard errors
      se_all <- sqrt(abs(diag(vc)))
      own <- if (a > 1L) (a - 2L) * ncol(W) + seq_len(ncol(W)) else seq_along(se_all)
      big <- own[!is.finite(se_all[own]) | se_all[own] > 1e3]
      where <- sprintf("%d row%s (%s)%s", length(rows), if (length(rows) > 1L) "s" else "",
                       describe_rows(rows, label),
                       if (length(big)) sprintf(", along the coefficient%s %s",
                                                if (length(big) > 1L) "s" else "",
                                                paste(rownames(vc)[big[seq_len(min(6L, length(big)))]],
                                                      collapse = ", ")) else "")
    }
    found <- c(found, sprintf("%s has fitted probabilities below 1e-8 in %s",
                              colnames(pr)[a], where))
  }
  if (!length(found)) return(invisible(NULL))
  more <- length(found) - 5L
  warning(sprintf(paste0("%s(): fitted zero-pattern probabilities numerically 0 or 1 occurred: ",
                         "%s%s. The covariates of 'zero' separate the pattern%s from these rows ",
                         "(quasi-separation), so the maximum-likelihood estimates do not exist ",
                         "and the pattern model's coefficients and standard errors are not ",
                         "reliable; merge the levels, drop the covariate or use a simpler ",
                         "'zero' formula"),
                  fun, paste(found[seq_len(min(5L, length(found)))], collapse = "; "),
                  if (more > 0L) sprintf("; and %d more pattern%s", more,
                                         if (more > 1L) "s" else "") else "",
                  if (length(found) > 1L) "s" else ""),
          call. = FALSE)
  invisible(NULL)
}

# Where the rows `rows` (of those in `use`) lie: the levels of a factor that
# hold exactly these rows ("the rows where g is B or C"), else the end of a
# covariate's range that holds them ("the rows where x >= 1.52"), else NULL.
# Variables from `frame` when given, else the columns of W other than a
# constant one (a 0/1 column as "the rows where gB = 1").
separated_where <- function(rows, W, frame, use) {
  inside <- seq_len(nrow(W)) %in% rows
  out <- character()
  vars <- if (!is.null(frame)) as.list(frame) else {
    keep <- apply(W, 2L, function(col) any(col != col[1L]))
    as.list(as.data.frame(W[, keep, drop = FALSE], optional = TRUE))
  }
  for (nm in names(vars)) {
    x <- vars[[nm]]
    if (!is.null(dim(x)) && NCOL(x) != 1L) next
    x <- as.vector(x)
    if (is.factor(x) || is.character(x) || is.logical(x) ||
        (is.numeric(x) && all(x[use] %in% c(0, 1)))) {
      lev <- unique(as.character(x[inside]))
      if (all(inside[use] == (as.character(x[use]) %in% lev)) &&
          length(lev) < length(unique(as.character(x[use])))) {
        out <- c(out, if (is.numeric(x) && is.null(frame))
          sprintf("the rows where %s = %s", nm, lev) else
          sprintf("the rows where %s is %s", nm,
                  paste(sort(lev), collapse = if (length(lev) == 2L) " or " else ", ")))
      }
    } else if (is.numeric(x)) {
      xin <- x[inside]
      xout <- x[use & !inside]
      if (!length(xout)) next
      if (min(xin) >= max(xout))
        out <- c(out, sprintf("the rows where %s >= %s", nm, format(min(xin), digits = 4L)))
      else if (max(xin) <= min(xout))
        out <- c(out, sprintf("the rows where %s <= %s", nm, format(max(xin), digits = 4L)))
    }
  }
  if (length(out)) paste(out, collapse = " and ")
}

# The variables of the zero formula's terms `tt` in the model frame `mf`
# (for messages that name factor levels).
zero_variables <- function(tt, mf) {
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
  mf[intersect(vars, names(mf))]
}

# The zero model of a fit without covariates from the pattern counts alone
# (no pass over the rows): the probabilities are the frequencies f_a / n,
# the coefficients log(f_a / f_1) and their covariance
#   (diag(1 / f_a) + 1 / f_1) over the non-reference patterns.
# `patterns` in any order; they are sorted as zero_patterns() sorts them.
# `freq` are the (weighted) pattern frequencies, `counts` the numbers of
# rows (of positive weight) with each pattern.
zero_model_counts <- function(patterns, freq, counts = freq) {
  sp <- sorted_patterns(patterns, freq, counts)
  patterns <- sp$patterns
  freq <- sp$freq
  counts <- sp$counts
  labels <- rownames(patterns)
  P <- length(freq)
  n <- sum(freq)
  B <- matrix(log(freq[-1L] / freq[1L]), P - 1L, 1L,
              dimnames = list(labels[-1L], "(Intercept)"))
  nm <- zero_coef_names(B)
  vc <- if (P <= big_vcov) intercept_vcov(freq, 1, nm)
  structure(list(coefficients = B, patterns = patterns, pattern = NULL,
                 w = matrix(1, 1L, 1L, dimnames = list(NULL, "(Intercept)")),
                 fitted = matrix(freq / n, 1L, P, dimnames = list(NULL, labels)),
                 loglik = sum(freq * log(freq / n)), vcov = vc, df = P - 1L,
                 freq = as.integer(round(counts)), wfreq = as.double(freq),
                 converged = TRUE, iters = 0L,
                 formula = ~ 1, terms = NULL, xlevels = NULL, contrasts = NULL),
            class = c("zad_zero_pattern", "zad_zero"))
}

# ---------------------------------------------------------------------------
# Pieces the front ends and the methods share

# `zero` as given to zadr(): NULL or a one-sided formula.
check_zero_formula <- function(zero) {
  if (is.null(zero)) return(NULL)
  if (is.character(zero) && length(zero) == 1L)
    zero <- tryCatch(stats::as.formula(zero), error = function(e) NULL)
  if (!inherits(zero, "formula") || length(zero) != 2L)
    stop_input(paste0("'zero' must be a one-sided formula for the zero-pattern model, such ",
                      "as ~ 1 or ~ depth, or NULL to condition on the observed zero patterns"))
  zero
}

# The formula whose model frame holds the variables of the model formula and
# of the zero formula, so that `subset` and `na.action` act on all parts at
# once: a plain formula whose right side adds them all up (the parts of a
# two-part formula `Y ~ x | z` included; `|` at the top of the right side
# becomes `+`). The terms of each part are then taken with part_terms().
zero_frame_formula <- function(formula, zero) {
  env <- environment(formula)
  f <- formula
  attributes(f) <- NULL
  bars <- function(e)
    if (is.call(e) && identical(e[[1L]], as.name("|")))
      call("+", bars(e[[2L]]), bars(e[[3L]])) else e
  f[[3L]] <- call("+", bars(f[[3L]]), zero[[2L]])
  structure(f, class = "formula", .Environment = env)
}

# The terms of one part of a model (the mean formula or the zero formula)
# whose variables sit in a model frame built for several parts: with the
# frame's "predvars" (so that poly(), scale() and the like are evaluated on
# new data as on the fitted data) and "dataClasses" of its variables.
# `lhs`, the response of the model, given for a one-sided part (the precision
# or zero formula), keeps the response out of a `.` in it: `.` stands for the
# other columns of `data`, as in the mean formula.
part_terms <- function(formula, data, frame_terms, lhs = NULL) {
  if (!is.null(data) && !is.null(lhs) && length(formula) == 2L &&
      "." %in% all.names(formula)) {
    f2 <- formula
    attributes(f2) <- NULL
    f2 <- structure(as.call(list(as.name("~"), lhs, f2[[2L]])), class = "formula",
                    .Environment = environment(formula))
    tt <- stats::delete.response(stats::terms(f2, data = data))
  } else {
    tt <- if (is.null(data)) stats::terms(formula) else stats::terms(formula, data = data)
  }
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
  all_vars <- vapply(as.list(attr(frame_terms, "variables"))[-1L], deparse1, "")
  pv <- as.list(attr(frame_terms, "predvars"))[-1L]
  if (length(pv) == length(all_vars))
    attr(tt, "predvars") <- as.call(c(quote(list), pv[match(vars, all_vars)]))
  cls <- attr(frame_terms, "dataClasses")
  attr(tt, "dataClasses") <- cls[intersect(vars, names(cls))]
  tt
}

# The zero model's patterns and design, checked before any fitting: `zp`
# the patterns of the response `y` (zero_patterns(), built with the rows of
# positive weight as `keep`). `W` is NULL when the fit conditions on the
# patterns.
zero_setup <- function(zp, y, W, fun, weights = NULL, type = "pattern", work_limit = NULL) {
  if (is.null(W)) return(NULL)
  keep <- zp$keep
  zp <- zp[c("patterns", "pattern", "freq")]
  zp$type <- type
  if (type == "component") {
    zp[c("Z", "components")] <- component_zero_indicators(y, zp$patterns)
    zp$wfreq <- if (is.null(weights)) as.double(zp$freq) else {
      pat <- zp$pattern[weights > 0]
      as.double(tapply(weights[weights > 0], factor(pat, seq_len(nrow(zp$patterns))), sum))
    }
  } else
    check_zero_patterns(nrow(zp$patterns), if (is.null(keep)) nrow(y) else length(keep),
                        ncol(W), fun, nref = zp$freq[1L], work_limit = work_limit)
  if (!is.null(keep))
    check_rank(W[keep, , drop = FALSE], sprintf("%s(): the zero-pattern model matrix 'zero'", fun),
               "among the rows of positive weight")
  zp$W <- W
  zp
}

# Fits the zero model set up by zero_setup() and adds it to the fit: its
# log-likelihood joins the Dirichlet part's. Case weights, when the fit has
# them, weight the pattern model too.
attach_zero_model <- function(fit, setup, fun) {
  if (is.null(setup)) {
    fit$zero <- NULL
    return(fit)
  }
  zm <- if (identical(setup$type, "component"))
    component_zero_fit(setup, setup$W, fit$weights, component_names(fit$y), fun) else
    zero_model_fit(setup$pattern, setup$W, fit$weights, setup$patterns, setup$freq, fun = fun,
                   frame = setup$frame)
  fit$zero <- zm
  fit$loglik <- fit$loglik + zm$loglik
  fit
}

# Number of parameters of the zero model (0 when the fit conditions on the
# patterns).
zero_df <- function(zero) if (is.null(zero)) 0L else as.integer(zero$df)

# Zero-model coefficients as a named vector, and their covariance matrix.
zero_coef <- function(zero) {
  if (is.null(zero)) return(stats::setNames(numeric(), character()))
  B <- zero$coefficients
  stats::setNames(as.vector(t(B)), zero_coef_names(B))
}
zero_vcov <- function(zero) {
  if (is.null(zero)) return(matrix(0, 0L, 0L))
  if (is.null(zero$vcov))
    return(intercept_vcov(zero$wfreq, zero$w[1L], zero_coef_names(zero$coefficients)))
  zero$vcov
}

# Standard errors of the zero model's coefficients (from the diagonal alone
# when the covariance is not stored).
zero_se <- function(zero) {
  if (!is.null(zero$vcov)) return(sqrt(diag(zero$vcov)))
  wf <- zero$wfreq
  stats::setNames(sqrt(1 / wf[-1L] + 1 / wf[1L]) / abs(zero$w[1L]),
                  zero_coef_names(zero$coefficients))
}

# Summary of the zero part: coefficient table with standard errors (from
# the covariance `v` of the coefficients when given, else the model's), the
# pattern counts, the number of rows with zeros.
zero_summary <- function(object, v = NULL) {
  zero <- object$zero
  zp <- if (is.null(zero)) zero_patterns(object$y) else
    list(patterns = zero$patterns, freq = zero$freq)
  full <- rowSums(zp$patterns == 0) == 0
  n <- sum(zp$freq)
  out <- list(conditional = is.null(zero), type = if (is_component_zero(zero)) "component" else
                "pattern", separated = zero$separated, npatterns = nrow(zp$patterns),
              nzero = n - sum(zp$freq[full]), nobs = n,
              patterns = cbind(zp$patterns, rows = zp$freq),
              reference = rownames(zp$patterns)[1L])
  if (!is.null(zero)) {
    est <- zero_coef(zero)
    se <- if (is.null(v)) zero_se(zero) else sqrt(diag(v))
    z <- est / se
    out$coefficients <- cbind(Estimate = est, "Std. Error" = se, "z value" = z,
                              "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
    out$block <- rep(rownames(zero$coefficients), each = ncol(zero$coefficients))
    out$terms <- rep(colnames(zero$coefficients), nrow(zero$coefficients))
    out$formula <- zero$formula
    out$loglik <- zero$loglik
    out$df <- zero$df
  }
  out
}

# Prints the zero part of a summary (from zero_summary()).
print_zero_summary <- function(z, digits, all = FALSE, ...) {
  cat(sprintf("\nZero patterns: %d of %d rows have zeros; %d pattern%s\n",
              z$nzero, z$nobs, z$npatterns, if (z$npatterns > 1L) "s" else ""))
  # the component model's parameters are per component: its table stands
  # for the patterns (all = TRUE shows them too)
  if (identical(z$type, "component") && !all)
    return(print_component_zero_summary(z, digits, all = all, ...))
  P <- nrow(z$patterns)
  show <- if (all) P else min(P, 10L)
  D <- ncol(z$patterns) - 1L
  if (D > 10L && !all) {
    # many components: a 0/1 table would wrap into blocks; each pattern as its
    # number of zeros and the first of their names instead
    pat <- z$patterns[seq_len(show), seq_len(D), drop = FALSE]
    zeros <- D - rowSums(pat)
    nm <- colnames(pat)
    first <- vapply(seq_len(show), function(a) {
      zc <- nm[pat[a, ] == 0]
      if (!length(zc)) return("(none)")
      txt <- paste(utils::head(zc, 4L), collapse = ", ")
      if (length(zc) > 4L) txt <- paste0(txt, ", ...")
      txt
    }, "")
    print(data.frame(zeros = zeros, rows = z$patterns[seq_len(show), D + 1L],
                     "zero components" = first, check.names = FALSE,
                     row.names = paste0("#", seq_len(show))), right = FALSE)
  } else print(z$patterns[seq_len(show), , drop = FALSE])
  if (P > show)
    cat(sprintf("... and %d more patterns (%d rows)\n", P - show,
                sum(z$patterns[-seq_len(show), ncol(z$patterns)])))
  if (z$conditional) {
    cat("The fit conditions on the observed zero patterns (zero = NULL): no pattern model.\n")
    return(invisible(z))
  }
  if (identical(z$type, "component"))
    return(print_component_zero_summary(z, digits, all = all, ...))
  if (z$npatterns < 2L) {
    cat("Every row has the same zero pattern: the pattern model has no parameters.\n")
    return(invisible(z))
  }
  cat(sprintf("\nZero-pattern model%s: multinomial logit against '%s'\n",
              if (is.null(z$formula)) "" else paste0(" ", deparse1(z$formula)),
              z$reference))
  blocks <- unique(z$block)
  more <- 0L
  if (all(z$terms == z$terms[1L])) {
    # one term (the intercept): one table, a row per pattern
    tab <- z$coefficients
    rownames(tab) <- z$block
    more <- if (all) 0L else max(nrow(tab) - 20L, 0L)
    cat(sprintf("\nlog(P(pattern)/P(%s)), %s:\n", z$reference, z$terms[1L]))
    stats::printCoefmat(tab[seq_len(nrow(tab) - more), , drop = FALSE], digits = digits, ...)
    blocks <- character()
  } else if (length(blocks) > 10L && !all) {
    more <- length(blocks) - 10L
    blocks <- blocks[1:10]
  }
  for (b in blocks) {
    sel <- z$block == b
    tab <- z$coefficients[sel, , drop = FALSE]
    rownames(tab) <- z$terms[sel]
    cat(sprintf("\nlog(P(%s)/P(%s)):\n", b, z$reference))
    stats::printCoefmat(tab, digits = digits,
                        signif.legend = b == blocks[length(blocks)], ...)
  }
  if (more > 0L)
    cat(sprintf("... and %d more patterns: see coef(fit, model = \"zero\")\n", more))
  cat(sprintf("Pattern log-likelihood: %s on %d df\n",
              format(z$loglik, digits = digits + 2L), z$df))
  invisible(z)
}

# ---------------------------------------------------------------------------
# Prediction

# Pattern probabilities of the rows of a fit (newdata missing or NULL) or of
# new rows: an n x P matrix, one column per pattern (reference first). For
# fits without covariates `newdata` only gives the number of rows. Under the
# component model these are the probabilities of the observed patterns (they
# need not sum to one: other patterns have probability too).
pattern_probabilities <- function(object, newdata = NULL, na.action = stats::na.pass) {
  zero <- object$zero
  probs <- zero_row_probs(zero, object, newdata, na.action)
  pr <- zero_pattern_probs(zero, probs)
  colnames(pr) <- rownames(zero$patterns)
  pr
}

# The zero model's probabilities for each row of a fit (newdata NULL) or of
# new rows, in the form its class works with: the pattern probabilities
# (n x P) of the pattern model, the zero probabilities pi (n x D, 0 for the
# components never zero) of the component model. A fit without covariates
# takes from `newdata` only its number of rows.
zero_row_probs <- function(zero, object, newdata = NULL, na.action = stats::na.pass)
  UseMethod("zero_row_probs", zero_class(zero))

#' @exportS3Method
zero_row_probs.NULL <- function(zero, object, newdata = NULL, na.action = stats::na.pass)
  stop_input(paste0("this fit conditions on the observed zero patterns (zero = NULL), so ",
                    "it has no model for the patterns of new rows; refit with zero = ~ 1 ",
                    "or zero = ~ covariates"))

#' @exportS3Method
zero_row_probs.zad_zero_pattern <- function(zero, object, newdata = NULL,
                                            na.action = stats::na.pass) {
  labels <- rownames(zero$patterns)
  if (inherits(object, "zad_mle")) {
    n <- if (is.null(newdata)) mle_rows(object) else NROW(newdata)
    return(matrix(zero$fitted, n, length(labels), byrow = TRUE,
                  dimnames = list(NULL, labels)))
  }
  if (is.null(newdata)) {
    pr <- zero$fitted
    n <- nrow(object$y)
    # a model without covariates holds its probabilities once
    if (nrow(pr) == 1L && n != 1L)
      pr <- matrix(pr, n, ncol(pr), byrow = TRUE,
                   dimnames = list(rownames(object$x), labels))
    return(pr)
  }
  zero_probabilities(new_zero_design(object, newdata, na.action), zero$coefficients, labels)
}

# The zero model's design for new rows, or the error that says why it cannot
# be built.
new_zero_design <- function(object, newdata, na.action) {
  W <- new_designs(object, newdata, na.action, "zero")$w
  if (!is.null(attr(W, "error"))) stop_input(attr(W, "error"))
  W
}

# The patterns' probabilities from a model's row probabilities.
zero_pattern_probs <- function(zero, probs) UseMethod("zero_pattern_probs", zero_class(zero))

#' @exportS3Method
zero_pattern_probs.zad_zero_pattern <- function(zero, probs) probs

# Each component's chance of being zero (n x D) from a model's row
# probabilities: under the pattern model the sum of the probabilities of the
# patterns where it is zero.
zero_component_chances <- function(zero, probs, conditional = TRUE)
  UseMethod("zero_component_chances", zero_class(zero))

#' @exportS3Method
zero_component_chances.zad_zero_pattern <- function(zero, probs, conditional = TRUE)
  probs %*% (1 - zero$patterns)

# The expected composition E(y) including the zeros, for the means `mu`
# (n x D) and a model's row probabilities `probs`; `log_mu` as for
# expected_composition().
zero_expected <- function(zero, mu, probs, log_mu = function(i) log(mu[i, , drop = FALSE]))
  UseMethod("zero_expected", zero_class(zero))

#' @exportS3Method
zero_expected.zad_zero_pattern <- function(zero, mu, probs,
                                           log_mu = function(i) log(mu[i, , drop = FALSE]))
  expected_composition(mu, zero$patterns, probs, log_mu)

# E(y) and E(y^2) (`mean`, `second`: the variance of the response) for the
# means `mu`, a model's row probabilities `probs` and the precisions `phi`,
# from one pass. Given the pattern the positive parts are Beta with variance
# m (1 - m) / (phi + 1), so over the pattern model
# E(y_k^2) = sum_p P(p) m_k^(p) (1 + phi m_k^(p)) / (phi + 1).
zero_moments <- function(zero, mu, probs, phi) UseMethod("zero_moments", zero_class(zero))

#' @exportS3Method
zero_moments.zad_zero_pattern <- function(zero, mu, probs, phi) {
  n <- nrow(mu)
  D <- ncol(mu)
  second <- matrix(0, n, D)
  for (p in seq_len(nrow(zero$patterns))) {
    m <- renormalise(mu, matrix(zero$patterns[p, ] > 0, n, D, byrow = TRUE))
    second <- second + probs[, p] * m * (1 + phi * m) / (phi + 1)
  }
  list(mean = expected_composition(mu, zero$patterns, probs), second = second)
}

# A function drawing the zero patterns of the `n` rows of a fit (n x D,
# TRUE where the component is positive), the model's probabilities computed
# once for all draws. A fit that conditions on its patterns keeps them.
zero_sampler <- function(zero, object, n) UseMethod("zero_sampler", zero_class(zero))

#' @exportS3Method
zero_sampler.NULL <- function(zero, object, n) {
  pos <- object$y > 0
  function() pos
}

#' @exportS3Method
zero_sampler.zad_zero_pattern <- function(zero, object, n) {
  S <- zero$patterns == 1
  if (nrow(zero$fitted) == 1L) {
    # the same probabilities for every row
    prob <- drop(zero$fitted)
    return(function() S[sample.int(length(prob), n, replace = TRUE, prob = prob), , drop = FALSE])
  }
  probs <- zero_row_probs(zero, object)
  function() S[draw_categories(probs), , drop = FALSE]
}

# The zero model with new coefficients `B` (its matrix form) and its fitted
# probabilities recomputed.
zero_with_coef <- function(zero, B) UseMethod("zero_with_coef", zero_class(zero))

#' @exportS3Method
zero_with_coef.zad_zero_pattern <- function(zero, B) {
  zero$coefficients <- B
  # (a model without covariates holds one row of probabilities for all rows)
  W <- if (nrow(zero$fitted) == 1L) zero$w[1L, , drop = FALSE] else zero$w
  zero$fitted[] <- zero_probabilities(W, B)
  zero
}

# Expected composition including the zeros: with C_ja = p_ja / (mu_j . s_a)
# for the 0/1 pattern rows s_a, E[y_jk] = mu_jk sum_a C_ja s_ak, i.e. the sum
# over patterns of their probability times the mean renormalised to the
# pattern's positive components. Rows sum to one when the probabilities do.
#
# At large linear predictors the means of a pattern's positive components
# may all underflow (mu_j . s_a = 0, or too small to divide by) although
# their renormalised means are well defined. Such rows are computed again
# from the log means, `log_mu(i)` for rows i (by default log(mu), which
# serves when the means do not underflow): for each pattern, the log means
# of its positive components less their row maximum, exponentiated and
# normalised, so that every renormalised mean is finite where the mean is.
expected_composition <- function(mu, patterns, probs,
                                 log_mu = function(i) log(mu[i, , drop = FALSE])) {
  S <- patterns
  storage.mode(S) <- "double"
  den <- mu %*% t(S)
  C <- probs / den
  C[probs == 0] <- 0
  e <- mu * (C %*% S)
  # (rows with missing covariates stay missing)
  redo <- which((rowSums(probs > 0 & !(den > 1e-250)) > 0 | !is.finite(rowSums(e))) &
                  !is.na(rowSums(mu)) & !is.na(rowSums(probs)))
  if (length(redo)) {
    L <- log_mu(redo)
    pr <- probs[redo, , drop = FALSE]
    out <- matrix(0, length(redo), ncol(mu))
    for (a in which(colSums(pr > 0) > 0)) {
      pos <- S[a, ] > 0
      La <- L[, pos, drop = FALSE]
      top <- La[cbind(seq_len(nrow(La)), max.col(La, ties.method = "first"))]
      ea <- exp(La - top)
      out[, pos] <- out[, pos] + pr[, a] * ea / rowSums(ea)
    }
    e[redo, ] <- out
  }
  dimnames(e) <- dimnames(mu)
  e
}

# Each component's probability of being zero (n x D) for the rows of a fit
# (newdata NULL) or new rows: under the pattern model the sum of the
# probabilities of the patterns where it is zero; under the component model
# (pi_k - P) / (1 - P), the logit's pi_k conditioned on a positive part, or
# with `conditional = FALSE` pi_k itself.
zero_chances <- function(object, newdata = NULL, na.action = stats::na.pass,
                         conditional = TRUE) {
  zero <- object$zero
  nm <- if (inherits(object, "zad_mle")) names(object$mu) else colnames(object$fitted.values)
  probs <- zero_row_probs(zero, object, newdata, na.action)
  out <- zero_component_chances(zero, probs, conditional)
  dimnames(out) <- list(rownames(probs), nm)
  out
}

# Expected compositions with the zeros for the means `mu` (n x D) and the
# zero model of `object`, for its rows (newdata NULL) or new rows; `log_mu`
# as for expected_composition().
expected_with_zeros <- function(object, mu, newdata = NULL, na.action = stats::na.pass,
                                log_mu = function(i) log(mu[i, , drop = FALSE])) {
  zero <- object$zero
  probs <- zero_row_probs(zero, object, newdata, na.action)
  e <- zero_expected(zero, mu, probs, log_mu)
  dimnames(e) <- dimnames(mu)
  e
}

# Score contributions of the rows to the zero model's coefficients, in the
# order of zero_coef() (stacked by pattern, or by component): for the pattern
# model, row j adds v_j (1[pattern_j = a] - p_ja) w_j for pattern a = 2..P.
# `pattern` is each row's pattern index (NA for rows of weight zero outside
# the patterns of the fit), `weights` the case weights (NULL: unit). A model
# without covariates holds its design and probabilities as a single row,
# which stands for every row.
zero_estfun <- function(zero, pattern, weights = NULL) {
  n <- length(pattern)
  B <- zero$coefficients
  K <- nrow(B)
  r <- ncol(B)
  if (K < 1L) return(matrix(0, n, 0L))
  W <- zero$w
  if (nrow(W) != n) W <- W[rep(1L, n), , drop = FALSE]
  pr <- zero$fitted
  if (nrow(pr) != n) pr <- pr[rep(1L, n), , drop = FALSE]
  ok <- !is.na(pattern)
  if (identical(zero$type, "component")) {
    # one logit per component with zeros, pi_jk = P(y_jk = 0), given at least
    # one positive part: with z_jk = 1 for a zero and P_j = prod_k pi_jk
    # (0 when some component is never zero), the score of the logit of
    # component k is z_jk - pi_jk + P_j (1 - pi_jk) / (1 - P_j)
    comps <- zero$components
    z <- matrix(0, n, K)
    z[ok, ] <- 1 - zero$patterns[pattern[ok], comps, drop = FALSE]
    P <- if (length(comps) == ncol(zero$patterns)) exp(rowSums(log(pr))) else 0
    res <- z - pr + (P / (1 - P)) * (1 - pr)
  } else {
    ind <- matrix(0, n, K + 1L)
    ind[cbind(which(ok), pattern[ok])] <- 1
    res <- ind[, -1L, drop = FALSE] - pr[, -1L, drop = FALSE]
  }
  if (!is.null(weights)) res <- weights * res
  res[!ok, ] <- 0
  out <- W[, rep(seq_len(r), K), drop = FALSE] * res[, rep(seq_len(K), each = r), drop = FALSE]
  dimnames(out) <- list(NULL, zero_coef_names(B))
  out
}

# ---------------------------------------------------------------------------
# The zero model as a class
#
# A fit's zero part is NULL (the fit conditions on the observed patterns), a
# pattern model ("zad_zero_pattern") or a component model
# ("zad_zero_component"), both also "zad_zero". What differs between them is
# written once per class, as methods of the generics below; the methods of
# the component model are in zero-component.R. Fits stored before the
# classes existed carry only "zad_zero" and their `type`: zero_class() gives
# them their class.

zero_class <- function(zero) {
  if (is.null(zero) || length(class(zero)) > 1L) return(zero)
  class(zero) <- c(if (identical(zero$type, "component")) "zad_zero_component" else
    "zad_zero_pattern", "zad_zero")
  zero
}

# The zero model's coefficients of a refit (`zero`, of the same class as the
# fit's zero model `ref`) in the order of coef(fit, model = "zero"), for the
# bootstrap.
zero_aligned_coef <- function(zero, ref) UseMethod("zero_aligned_coef", zero_class(zero))

#' @exportS3Method
zero_aligned_coef.NULL <- function(zero, ref) numeric()

# The pattern model: against the patterns of the fit (reference first). The
# most frequent pattern of the refit, its reference, may be another one; a
# pattern of the fit that did not occur in the draw has no estimate: an error.
#' @exportS3Method
zero_aligned_coef.zad_zero_pattern <- function(zero, ref) {
  labels <- rownames(ref$patterns)
  full <- rbind(0, zero$coefficients)
  rownames(full) <- rownames(zero$patterns)
  miss <- setdiff(labels, rownames(full))
  if (length(miss))
    stop(sprintf("the pattern%s %s did not occur in the draw", if (length(miss) > 1L) "s" else "",
                 paste(miss, collapse = ", ")), call. = FALSE)
  A <- sweep(full[labels, , drop = FALSE], 2L, full[labels[1L], ])
  as.vector(t(A[-1L, , drop = FALSE]))
}

# The zero model as a part whose parameters can be profiled (see
# profile_parts()), or NULL when it has none.
zero_profile_part <- function(zero, weights) UseMethod("zero_profile_part", zero_class(zero))

#' @exportS3Method
zero_profile_part.NULL <- function(zero, weights) NULL

# The pattern model: an intercept-only model is profiled on the pattern
# counts; otherwise on the rows of positive weight.
#' @exportS3Method
zero_profile_part.zad_zero_pattern <- function(zero, weights) {
  if (!length(zero$coefficients)) return(NULL)
  B <- zero$coefficients
  K <- nrow(B)
  r <- ncol(B)
  P <- K + 1L
  W <- zero$w
  if (r == 1L && all(W == W[1L])) {
    v <- zero$wfreq
    keep <- v > 0
    W <- matrix(W[1L], P, 1L)[keep, , drop = FALSE]
    pattern <- seq_len(P)[keep]
    v <- v[keep]
  } else {
    pattern <- zero$pattern
    v <- if (is.null(weights)) rep(1, length(pattern)) else weights
    keep <- v > 0 & !is.na(pattern)
    W <- W[keep, , drop = FALSE]
    pattern <- pattern[keep]
    v <- v[keep]
  }
  n <- length(pattern)
  ind <- matrix(0, n, P)
  ind[cbind(seq_len(n), pattern)] <- 1
  pass <- function(th, parts = c("rows", "score", "info")) {
    pr <- zero_probabilities(W, matrix(th, K, r, byrow = TRUE))
    out <- list(loglik = sum(v * log(pr[cbind(seq_len(n), pattern)])))
    if ("score" %in% parts)
      out$score <- as.vector(crossprod(W, v * (ind[, -1L, drop = FALSE] -
                                                 pr[, -1L, drop = FALSE])))
    if ("info" %in% parts) out$info <- zero_information(W, pr, v)
    out
  }
  profile_zero_pass(zero, pass)
}

# A zero model's profile part from its log-likelihood pass: checked to
# reproduce the fit's log-likelihood at the estimates (NULL otherwise).
profile_zero_pass <- function(zero, pass) {
  theta <- zero_coef(zero)
  ll <- pass(theta, "rows")$loglik
  if (!isTRUE(abs(ll - zero$loglik) <= 1e-6 * (1 + abs(zero$loglik)))) return(NULL)
  info <- pass(theta, "info")$info
  list(theta = theta, pass = pass,
       se = sqrt(pmax(diag(invert_information(info, names(theta))), 0)),
       lower = rep(-Inf, length(theta)))
}

# The zero model fitted again on the same rows with the design `W` (columns
# dropped, for the term tests); `y` and `weights` are the fit's.
zero_refit <- function(zero, W, y, weights, fun) UseMethod("zero_refit", zero_class(zero))

#' @exportS3Method
zero_refit.zad_zero_pattern <- function(zero, W, y, weights, fun)
  zero_model_fit(zero$pattern, W, weights, zero$patterns, fun = fun)

# One line of print() on a fit's zero model.
zero_line <- function(zero) UseMethod("zero_line", zero_class(zero))

#' @exportS3Method
zero_line.NULL <- function(zero) "Zero patterns: taken as given (zero = NULL)"

#' @exportS3Method
zero_line.zad_zero_pattern <- function(zero) {
  P <- nrow(zero$patterns)
  sprintf("Zero-pattern model %s: %d pattern%s, log-likelihood %s on %d df",
          zero_formula_label(zero), P, if (P > 1L) "s" else "",
          format(zero$loglik, digits = 6L), zero$df)
}

zero_formula_label <- function(zero)
  if (is.null(zero$formula)) "(from a model matrix)" else deparse1(zero$formula)

# Expected compositions and zero chances carry the zero model's uncertainty:
# where its coefficients are separated (estimates run off, standard errors
# of 1e3 and more), the standard errors of every component's share computed
# from them are meaningless too. A warning names the components (or
# patterns) and how to mend the fit; `fun` names the caller.
warn_unreliable_zero <- function(object, fun) {
  zero <- object$zero
  if (is.null(zero) || !length(zero$coefficients)) return(invisible())
  se <- suppressWarnings(zero_se(zero))
  B <- zero$coefficients
  bad <- unique(c(zero$separated,
                  sub("^zero\\((.*)\\)$", "\\1",
                      rep(rownames(B), each = ncol(B))[!is.finite(se) | se > 1e3])))
  if (!length(bad)) return(invisible())
  warning(structure(class = c("zad_separation_warning", "warning", "condition"),
                    list(message = sprintf(paste0(
                      "%s: the zero model is separated for %s (standard errors of its ",
                      "coefficients of 1e3 or more), so the standard errors of expected shares ",
                      "and zero chances are not reliable, for every component; pool %s with ",
                      "pool_components(), drop the covariate that separates it from 'zero', ",
                      "or use zero = ~ 1"), fun, paste(utils::head(bad, 5L), collapse = ", "),
                      if (length(bad) > 1L) "them" else "it"),
                      call = NULL, components = bad)))
  invisible()
}
