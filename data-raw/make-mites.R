# Builds data/mites.rda from the oribatid mite data of the vegan package
# (data sets mite, mite.env and mite.xy; GPL-2). Usage, from the package
# root: Rscript data-raw/make-mites.R
# The counts of the 35 taxa are closed to proportions: every row is divided
# by its sum, kept as `count`.
data("mite", "mite.env", "mite.xy", package = "vegan", envir = environment())
counts <- as.matrix(mite)
storage.mode(counts) <- "double"
mites <- data.frame(mite.env, x = mite.xy$x, y = mite.xy$y, count = rowSums(counts))
mites$Shrub <- factor(mites$Shrub, levels = levels(mites$Shrub), ordered = FALSE)
mites$Y <- counts / rowSums(counts)
rownames(mites) <- NULL
dimnames(mites$Y) <- list(NULL, colnames(counts))
stopifnot(nrow(mites) == 70L, ncol(mites$Y) == 35L, max(abs(rowSums(mites$Y) - 1)) < 1e-12)
save(mites, file = "data/mites.rda", compress = "xz")
