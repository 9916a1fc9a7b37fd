# The response drawn for replicate i of a bootstrap seeded with `seed`, as
# the streams are documented: chunks of 20 replicates, chunk j drawn by
# simulate() from the j-th L'Ecuyer-CMRG stream of set.seed(seed).
boot_draw <- function(fit, seed, i) {
  withr::with_preserve_seed({
    set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion",
             sample.kind = "Rejection")
    s <- .Random.seed
    for (j in seq_len((i - 1) %/% 20)) s <- parallel::nextRNGStream(s)
    assign(".Random.seed", s, envir = globalenv())
    y <- simulate(fit, nsim = (i - 1) %% 20 + 1)[[(i - 1) %% 20 + 1]]
    RNGkind("Mersenne-Twister", "Inversion", "Rejection")
    y
  })
}
