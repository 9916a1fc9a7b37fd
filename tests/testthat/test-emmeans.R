# emmeans on zadr fits: against the beta regression peer's emmeans (two
# components), the coefficients themselves on the log-ratio scale, and
# marginaleffects' delta method on the composition scale.

rel_err <- function(a, b) max(abs(unname(a) - unname(b))) / max(abs(unname(b)))

test_that("with two components emmeans and pairs equal the beta regression peer's on every scale", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("betareg")
  data("ReadingSkills", package = "betareg", envir = environment())
  b <- betareg::betareg(accuracy ~ dyslexia * iq | dyslexia + iq, data = ReadingSkills,
                        control = betareg::betareg.control(fstol = 1e-12, fsmaxit = 500L))
  # (converged as far as rounding allows: a tolerance below the rounding noise
  # of the log-likelihood warns that it cannot be met)
  z <- suppressWarnings(zadr(cbind(other = 1 - accuracy, acc = accuracy) ~ dyslexia * iq |
                               dyslexia + iq, data = ReadingSkills,
                             control = zad_control(tol = 1e-14, maxiters = 200L)))
  # our mode, the peer's mode
  modes <- list(c("link", "link"), c("response", "response"), c("mean", "response"),
                c("precision", "precision"), c("phi.link", "phi.link"))
  for (m in modes) {
    by_comp <- !m[1] %in% c("precision", "phi.link")
    grid_form <- if (by_comp) ~ dyslexia | component else ~ dyslexia
    ez <- suppressMessages(emmeans::emmeans(z, grid_form, mode = m[1]))
    eb <- suppressMessages(emmeans::emmeans(b, ~ dyslexia, mode = m[2]))
    for (f in list(identity, pairs)) {
      sz <- as.data.frame(summary(f(ez)))
      sb <- as.data.frame(summary(f(eb)))
      if (by_comp) sz <- sz[sz$component == "acc", ]
      est <- function(s) s[[match("SE", names(s)) - 1L]]
      expect_lt(rel_err(est(sz), est(sb)), 1e-6)
      expect_lt(rel_err(sz$SE, sb$SE), 1e-6)
    }
  }
})

emm_fixture <- function(n = 400, seed = 31) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), f = factor(sample(c("A", "B", "C"), n, TRUE)), z = runif(n))
  eta <- cbind(0.2 + 0.5 * d$x + 0.4 * (d$f == "B"), -0.4 + 0.3 * (d$f == "C") + 0.2 * d$x)
  mu <- exp(cbind(0, eta)) / rowSums(exp(cbind(0, eta)))
  y <- rzad(n, mu, phi = exp(2.5 + 0.5 * d$z))
  colnames(y) <- c("sand", "silt", "clay")
  y[runif(n) < plogis(-1.5 + 0.8 * (d$f == "C") + 0.5 * d$x), "clay"] <- 0
  d$Y <- y / rowSums(y)
  d
}

test_that("on the log-ratio scale contrasts are the coefficients", {
  skip_if_not_installed("emmeans")
  d <- emm_fixture()
  fit <- zadr(Y ~ x + f | z, data = d, zero = ~ x + f, base = "silt")
  em <- emmeans::emmeans(fit, ~ f | component, mode = "link")
  ct <- as.data.frame(summary(emmeans::contrast(em, "trt.vs.ctrl")))
  V <- vcov(fit, model = "mean")
  for (comp in c("sand", "clay")) {
    for (lev in c("B", "C")) {
      row <- ct[ct$component == comp & ct$contrast == paste(lev, "- A"), ]
      nm <- paste0(comp, ":f", lev)
      expect_equal(row$estimate, unname(coef(fit)[nm]), tolerance = 1e-10)
      expect_equal(row$SE, sqrt(V[nm, nm]), tolerance = 1e-10)
    }
  }
  # the centred log-ratios sum to zero over the components and differ by the
  # log-ratios
  lat <- as.data.frame(summary(emmeans::emmeans(fit, ~ component | f, mode = "latent")))
  expect_equal(as.vector(tapply(lat$emmean, lat$f, sum)), c(0, 0, 0), tolerance = 1e-10)
  lr <- as.data.frame(summary(em))
  a <- lat[lat$component == "clay", "emmean"] - lat[lat$component == "silt", "emmean"]
  expect_equal(a, lr[lr$component == "clay", "emmean"], tolerance = 1e-10)
})

test_that("on the composition scale the means and their standard errors are marginaleffects' predictions", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("marginaleffects")
  d <- emm_fixture(seed = 32)
  fit <- zadr(Y ~ x + f | z, data = d, zero = ~ x + f)
  at <- list(x = 0.3, z = 0.5)
  grid <- data.frame(x = 0.3, z = 0.5, f = factor(c("A", "B", "C")))
  for (m in c("response", "mean", "pattern")) {
    grid_form <- if (m == "pattern") ~ f | pattern else ~ f | component
    em <- as.data.frame(summary(emmeans::emmeans(fit, grid_form, mode = m, at = at)))
    p <- marginaleffects::predictions(fit, newdata = grid, type = m)
    key_em <- paste(em[[if (m == "pattern") "pattern" else "component"]], em$f)
    o <- match(key_em, paste(p$group, p$f))
    expect_equal(em$emmean, p$estimate[o], tolerance = 1e-8)
    expect_equal(em$SE, p$std.error[o], tolerance = 1e-4)
  }
  # shares sum to one, and so do their contrasts to zero
  em <- emmeans::emmeans(fit, ~ component | f, at = at)
  s <- as.data.frame(summary(em))
  expect_equal(as.vector(tapply(s$emmean, s$f, sum)), c(1, 1, 1), tolerance = 1e-10)
  pr <- as.data.frame(summary(pairs(emmeans::emmeans(fit, ~ f | component, at = at))))
  expect_equal(as.vector(tapply(pr$estimate, pr$contrast, sum)), c(0, 0, 0), tolerance = 1e-10)
  # a precision model on both scales
  pz <- as.data.frame(summary(emmeans::emmeans(fit, ~ z, mode = "precision",
                                               at = list(z = c(0, 1)))))
  nd <- data.frame(x = 0, z = c(0, 1), f = factor("A", levels = c("A", "B", "C")))
  expect_equal(pz$emmean, unname(predict(fit, nd, type = "precision")), tolerance = 1e-10)
})

test_that("a mode the fit does not offer is refused with a classed error that names the modes", {
  skip_if_not_installed("emmeans")
  d <- emm_fixture(n = 60, seed = 33)
  fit <- zadr(Y ~ x + f, data = d, zero = ~ 1)
  # (emmeans turns an error of recover_data() into "Perhaps a 'data' or
  # 'params' argument is needed"; the refusal must come from emm_basis())
  cases <- list(zz = "zz", prob = "prob", na = NA_character_, two = c("link", "mean"),
                number = 1)
  for (nm in names(cases)) {
    err <- expect_error(emmeans::emmeans(fit, ~ f, mode = cases[[nm]]), class = "zad_input_error",
                        info = nm)
    expect_match(conditionMessage(err), "^emmeans\\(\\): mode = .* is not one of \"response\"",
                 info = nm)
  }
  # a unique abbreviation is taken, as match.arg() does
  expect_equal(summary(emmeans::emmeans(fit, ~ f | component, mode = "lat"))$emmean,
               summary(emmeans::emmeans(fit, ~ f | component, mode = "latent"))$emmean)
})

test_that("a fit conditioned on its zero patterns refuses the modes that need a zero model, naming emmeans' argument", {
  skip_if_not_installed("emmeans")
  d <- emm_fixture(n = 60, seed = 34)
  d$g <- factor(rep(1:6, length.out = nrow(d)))
  fits <- list(fixed = zadr(Y ~ x + f, data = d, zero = NULL),
               mixed = suppressWarnings(zadr(Y ~ x + f + (1 | g), data = d, zero = NULL)))
  for (nm in names(fits)) for (mode in c("response", "pattern", "zero")) {
    err <- expect_error(emmeans::emmeans(fits[[nm]], ~ f, mode = mode), class = "zad_input_error",
                        info = paste(nm, mode))
    expect_match(conditionMessage(err), "use mode = \"mean\"", fixed = TRUE, info = paste(nm, mode))
  }
  # the modes of the Dirichlet part stay available
  expect_s4_class(emmeans::emmeans(fits$mixed, ~ f | component, mode = "mean"), "emmGrid")
})
