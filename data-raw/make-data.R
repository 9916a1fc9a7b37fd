# Builds data/glacial.rda and data/payments.rda from the csv files of the
# sources named in R/data.R. Usage, from the package root:
#   Rscript data-raw/make-data.R path/to/csv-directory
# The compositions are closed: every row is divided by its sum.
dir <- commandArgs(trailingOnly = TRUE)[1L]
if (is.na(dir)) stop("give the directory holding glacial.csv and payments.csv")

g <- utils::read.csv(file.path(dir, "glacial.csv"))
parts <- c("redsandstone", "graysandstone", "crystalline", "misc")
total <- rowSums(g[parts])
glacial <- data.frame(g[parts] / total, percent = total, Count = g$Count)
stopifnot(nrow(glacial) == 92L, max(abs(rowSums(glacial[parts]) - 1)) < 1e-12)

p <- utils::read.csv(file.path(dir, "payments.csv"))
parts <- c("spay_wc", "spay_bc", "spay_traintrade", "spay_home", "spay_traincomm")
payments <- data.frame(nace = factor(p$nace), year = p$year, month = p$month,
                       localunit = p$localunit, spay = p$spay,
                       p[parts] / rowSums(p[parts]))
stopifnot(nrow(payments) == 535L)

save(glacial, file = "data/glacial.rda", compress = "xz")
save(payments, file = "data/payments.rda", compress = "xz")
