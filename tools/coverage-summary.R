# The tables of tools/coverage-study.R from its results `res` (one row per
# data set, method and parameter), written to tools/COVERAGE-RESULTS.md (or,
# for a pilot run, printed). Sourced by coverage-study.R.
summarise_cell <- function(r, sets_run) {
  # per data set, the share of the type's parameters covered; the Monte
  # Carlo SE from the spread of that share over the data sets
  ok <- !is.na(r$cover)
  per <- tapply(r$cover[ok], r$set[ok], mean)
  lo <- tapply((r$truth < r$lower)[ok], r$set[ok], mean)
  hi <- tapply((r$truth > r$upper)[ok], r$set[ok], mean)
  data.frame(sets = length(per), failed = sets_run - length(per), coverage = mean(per),
             mcse = stats::sd(per) / sqrt(length(per)), below = mean(hi), above = mean(lo),
             width = mean(r$width[ok]))
}
# the data sets each method was run on (a failed method leaves a row with
# no parameter), by cell
sets_run <- tapply(res$set, paste(res$id, res$method), function(s) length(unique(s)))
keys <- unique(res[!is.na(res$type), c("id", "method", "type")])
tab <- do.call(rbind, lapply(seq_len(nrow(keys)), function(k) {
  r <- res[res$id == keys$id[k] & res$method == keys$method[k] & res$type %in% keys$type[k], ]
  cbind(keys[k, ], summarise_cell(r, sets_run[[paste(keys$id[k], keys$method[k])]]))
}))
# the mean coefficients: also the range of their coverages
mean_range <- do.call(rbind, lapply(split(res[res$type %in% "mean", ],
                                          ~ id + method, drop = TRUE), function(r) {
  cv <- tapply(r$cover, r$parameter, mean, na.rm = TRUE)
  data.frame(id = r$id[1], method = r$method[1], type = "mean", lowest = min(cv),
             highest = max(cv))
}))
tab <- merge(tab, mean_range, all.x = TRUE)
# widths against the basic bootstrap's, on the data sets where both exist
width_ratio <- function(id, method, type) {
  a <- res[res$id == id & res$method == method & res$type %in% type & !is.na(res$width), ]
  b <- res[res$id == id & res$method == "boot_basic" & res$type %in% type & !is.na(res$width), ]
  m <- merge(a, b, by = c("set", "parameter"))
  if (!nrow(m)) return(NA_real_)
  mean(tapply(m$width.x, m$parameter, mean) / tapply(m$width.y, m$parameter, mean))
}
tab$width_vs_basic <- mapply(width_ratio, tab$id, tab$method, tab$type)
tab <- tab[order(tab$id, tab$type, tab$method), ]
saveRDS(tab, file.path(out_dir, "table.rds"))
# n = 30, every cell together: the data sets of the cells pooled, each
# counted once per parameter type
res30 <- res[grepl("^n30-", res$id) & !is.na(res$type), ]
res30$type <- ifelse(res30$type %in% c("(phi)_(Intercept)", "(phi)_x"),
                     paste("precision model,", res30$type), res30$type)
pooled <- do.call(rbind, lapply(split(res30, ~ type + method, drop = TRUE), function(r) {
  runs <- sum(sets_run[paste(unique(r$id), r$method[1])])
  r$set <- paste(r$id, r$set)
  cbind(type = r$type[1], method = r$method[1], cells = length(unique(r$id)),
        summarise_cell(r, runs))
}))
pooled <- pooled[order(pooled$type, pooled$method), ]
# widths against the basic bootstrap's over every mean and precision
# parameter of the bootstrap's cells: the mean over the parameters of the
# ratio of mean widths on the same data sets
overall_width <- sapply(setdiff(unique(res$method), "boot_basic"), function(m) {
  a <- res[res$id %in% boot_cells & res$method == m & !is.na(res$width), ]
  b <- res[res$id %in% boot_cells & res$method == "boot_basic" & !is.na(res$width), ]
  x <- merge(a, b, by = c("id", "set", "parameter"))
  if (!nrow(x)) return(NA_real_)
  key <- paste(x$id, x$parameter)
  mean(tapply(x$width.x, key, mean) / tapply(x$width.y, key, mean))
})
saveRDS(overall_width, file.path(out_dir, "width.rds"))
saveRDS(pooled, file.path(out_dir, "pooled30.rds"))

fmt <- function(x, d = 3) ifelse(is.na(x), "-", formatC(x, format = "f", digits = d))
md_table <- function(t) {
  c("| cell | parameter | method | sets | failed | coverage | MC SE | miss below | miss above | mean coverage range | width / basic boot |",
    "|---|---|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %d | %d | %s | %s | %s | %s | %s | %s |", t$id, t$type, t$method,
            t$sets, t$failed, fmt(t$coverage), fmt(t$mcse), fmt(t$below), fmt(t$above),
            ifelse(is.na(t$lowest), "-", paste0(fmt(t$lowest), "-", fmt(t$highest))),
            fmt(t$width_vs_basic, 2)))
}
if (pilot) {
  options(width = 150)
  print(tab[, c("id", "type", "method", "sets", "failed", "coverage", "mcse", "below", "above",
                "lowest", "width_vs_basic")], digits = 3, row.names = FALSE)
} else {
  main <- tab[grepl("^n30-", tab$id), ]
  md <- c("# Coverage of 95% intervals: results of tools/coverage-study.R", "",
          sprintf("- run finished %s; Pelvarin %s, %s", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
                  utils::packageVersion("Pelvarin"), R.version.string),
          sprintf("- data sets per cell: up to %d at n = 30, %d otherwise (column `sets`: those run within the time bound that gave an interval; `failed`: no interval, e.g. a profile that does not cross its cut-off)", sets30, sets),
          sprintf("- bootstrap (`boot_perc`, `boot_basic`): R = %d refits, on the first %d data sets of the cells %s only", boot_R, boot_sets, paste(boot_cells, collapse = ", ")),
          "- cell names: n rows, D components, common precision or precision model, percentage of rows with a zero",
          "- coverage: share of intervals containing the true value (for the mean coefficients, averaged over them); MC SE: its Monte Carlo standard error; miss below / above: the interval lies below / above the truth",
          "- width / basic boot: mean width over the mean width of the basic bootstrap interval on the same data sets, averaged over the parameters of the type",
          "", "## n = 30, all cells pooled", "",
          "Each parameter type over the n = 30 cells that have it (the bootstrap: its two cells only).", "",
          "| parameter | method | cells | sets | failed | coverage | MC SE | miss below | miss above |",
          "|---|---|---|---|---|---|---|---|---|",
          sprintf("| %s | %s | %d | %d | %d | %s | %s | %s | %s |", pooled$type, pooled$method,
                  pooled$cells, pooled$sets, pooled$failed, fmt(pooled$coverage),
                  fmt(pooled$mcse), fmt(pooled$below), fmt(pooled$above)),
          "", sprintf("Mean width over the basic bootstrap's, over the %d mean and precision parameters of the cells %s: %s.",
                      length(unique(paste(res$id, res$parameter)[res$id %in% boot_cells & res$method == "boot_basic" & !is.na(res$parameter)])),
                      paste(boot_cells, collapse = " and "),
                      paste(sprintf("%s %s", names(overall_width), fmt(overall_width, 2)), collapse = ", ")),
          "", "## n = 30, by cell", "", md_table(main), "", "## All cells", "", md_table(tab))
  writeLines(md, file.path("tools", "COVERAGE-RESULTS.md"))
  cat("Wrote tools/COVERAGE-RESULTS.md\n")
}
