# The zero patterns of a response, tabulated once per fit.
#
# A row's zero pattern is the set of its positive components. A fit needs
# the patterns in several places: the identifiability checks, the zero
# model, the index sets of the native routine, and the methods that look at
# the observed patterns. zero_patterns() tabulates them in one pass over the
# entries of the response (zero_structure()) and returns one object that all
# of these read:
#   pattern    each row's pattern (an index into `patterns`; NA for a row of
#              weight zero whose pattern no row of positive weight has);
#   patterns   the P x D 0/1 integer matrix of the patterns (1 = positive),
#              rows named by their labels (pattern_labels()), columns by the
#              components, sorted by decreasing frequency (ties by first
#              appearance), so that the reference pattern comes first;
#   freq       the number of rows (of positive weight) with each pattern;
#   positives  the number of positive components of each pattern;
#   keep       the rows of positive weight, or NULL when every row takes part;
#   n, D       the number of rows and of components.

# The distinct zero patterns of a checked n x D matrix of compositions in
# order of first appearance `patterns` (a P x D logical matrix, TRUE =
# positive), the pattern of every row `pattern` (integers 1..P) and the
# number of rows with each pattern `freq`.
#
# The cost is linear in the number of entries whatever D, and no temporary
# holds more than a column or about 2^20 entries. Within a block of up to 30
# columns a row's zeros are coded as the sum of 2^(k - 1) over its zero
# columns k (an exact integer, see zero_codes()); the codes of the blocks are
# folded into the pattern numbers one block at a time, each pair (pattern so
# far, code of the block) numbered by first appearance.
zero_structure <- function(y) {
  n <- nrow(y)
  D <- ncol(y)
  pattern <- NULL
  for (start in seq.int(1L, D, by = 30L)) {
    code <- zero_codes(y, start:min(D, start + 29L))
    if (is.null(pattern)) {
      pattern <- match(code, unique(code))
    } else {
      code <- match(code, unique(code))
      key <- pattern + (code - 1) * max(pattern)  # exact: below n^2 < 2^53
      pattern <- match(key, unique(key))
    }
  }
  P <- max(pattern)
  patterns <- y[match(seq_len(P), pattern), , drop = FALSE] > 0
  dimnames(patterns) <- NULL
  list(n = n, D = D, patterns = patterns, pattern = pattern, freq = tabulate(pattern, P))
}

# Codes of the zeros of columns `cols` (at most 30) of every row: the sum of
# 2^(k - 1) over the zero columns k of the block. Short matrices are compared
# a block at a time and coded by one matrix-vector product (exact: integers
# below 2^30); tall ones a column at a time, adding the bit of a column to its
# zero rows only. A column leaves about 20 bytes per row of garbage (its copy,
# its comparison, R's index of the rows), which R would let pile up to a few
# times the size of y before it collects: the garbage is collected every 16 MB
# or so, at a small fraction of the cost of making it.
zero_codes <- function(y, cols) {
  n <- nrow(y)
  if (as.double(n) * length(cols) <= 2^20) {
    zero <- y[, cols, drop = FALSE] == 0
    return(as.integer(zero %*% 2^(seq_along(cols) - 1L)))
  }
  every <- max(1L, ceiling(2^24 / (20 * n)))
  code <- integer(n)
  for (k in seq_along(cols)) {
    z <- which(y[, cols[k]] == 0)
    if (length(z)) code[z] <- code[z] + bitwShiftL(1L, k - 1L)
    z <- NULL
    if (k %% every == 0L) invisible(gc(verbose = FALSE, full = FALSE))
  }
  code
}

# The zero patterns of a checked matrix of compositions `y` (see the top of
# the file). With `keep` (the rows of positive weight) the patterns and
# their frequencies are those of these rows.
zero_patterns <- function(y, keep = NULL) {
  zs <- zero_structure(y)
  id <- zs$pattern
  if (is.null(keep)) {
    u <- seq_len(nrow(zs$patterns))
    cnt <- zs$freq
  } else {
    # the patterns of the kept rows, numbered by their first appearance there
    u <- unique(id[keep])
    id <- match(id, u)
    cnt <- tabulate(id[keep], length(u))
  }
  ord <- order(-cnt, seq_along(u))
  pattern <- order(ord)[id]
  nm <- component_names(y)
  patterns <- matrix(as.integer(zs$patterns[u[ord], , drop = FALSE]), length(u), ncol(y))
  dimnames(patterns) <- list(pattern_labels(patterns, nm), nm)
  list(patterns = patterns, pattern = pattern, freq = cnt[ord],
       positives = as.integer(rowSums(patterns)), keep = keep, n = nrow(y), D = ncol(y))
}

# The rows of positive case weight, or NULL when every row takes part (no
# weights, or none of them zero).
positive_rows <- function(w) if (!is.null(w) && any(w == 0)) which(w > 0)

# The patterns of the rows that take part in the fit (those of positive
# weight): the same patterns, with `pattern` and `n` for these rows only.
kept_patterns <- function(zp) {
  if (is.null(zp$keep)) return(zp)
  zp$pattern <- zp$pattern[zp$keep]
  zp$n <- length(zp$keep)
  zp$keep <- NULL
  zp
}

# The patterns with the components in the order `ord` (the reference
# component first, for the routines that take it there).
reorder_components <- function(zp, ord) {
  zp$patterns <- zp$patterns[, ord, drop = FALSE]
  zp
}

# The number of positive components of every row.
row_positives <- function(zp) zp$positives[zp$pattern]

# Each row of `y` matched to the rows of a pattern matrix `patterns` (P x D,
# 1 = positive, distinct rows): its index there, or NA for a pattern that is
# not among them.
match_patterns <- function(y, patterns) {
  P <- nrow(patterns)
  id <- zero_structure(rbind(patterns, y, deparse.level = 0))$pattern[-seq_len(P)]
  id[id > P] <- NA_integer_
  id
}

# The positive columns of every row (1-based, ascending) as a list with one
# element per row, from the patterns `zs` (zero_patterns() or
# zero_structure()). Rows with the same zero pattern share one integer
# vector, so the list costs a pointer per row plus one vector per distinct
# pattern.
positive_columns <- function(zs) {
  P <- nrow(zs$patterns)
  k <- which(t(zs$patterns) != 0) - 1L  # positive entries, pattern by pattern
  sets <- split(k %% zs$D + 1L, structure((k %/% zs$D) + 1L, levels = as.character(seq_len(P)),
                                          class = "factor"))
  unname(sets)[zs$pattern]
}

# For each component, the rows with several positive components (the rows
# that inform the model) where it is zero, ascending. Built from the zero
# patterns, in time linear in n plus the number of such entries.
informative_zero_rows <- function(zs) {
  P <- nrow(zs$patterns)
  multi <- rowSums(zs$patterns) > 1
  rows_of <- split(seq_len(zs$n), structure(zs$pattern, levels = as.character(seq_len(P)),
                                            class = "factor"))
  lapply(seq_len(zs$D), function(k) {
    sort(unlist(rows_of[which(multi & !zs$patterns[, k])], use.names = FALSE))
  })
}

# Whether the first rows of `y` (at most `rows`) show every component
# positive in a row with another positive component, which makes every mean
# identifiable (check_identifiable() then has nothing to report). A cheap
# sufficient test: most data pass it within their first rows.
identifiable_in_first_rows <- function(y, rows = 1000L) {
  pos <- y[seq_len(min(nrow(y), rows)), , drop = FALSE] > 0
  multi <- rowSums(pos) > 1
  all(colSums(pos[multi, , drop = FALSE]) > 0)
}

# Labels of patterns: "zero(clay)", "zero(silt,clay)", "zero(none)"; a
# pattern with more than `long` zero components is named by its position,
# "zero(#17)" (a list of hundreds of names would be unreadable and costly).
pattern_labels <- function(patterns, names = colnames(patterns), long = 12L) {
  P <- nrow(patterns)
  D <- ncol(patterns)
  nz <- D - rowSums(patterns != 0)
  z <- rep("none", P)
  wide <- nz > long
  z[wide] <- paste0("#", which(wide))
  short <- which(!wide & nz > 0)
  # zeros in pattern order, components ascending within a pattern
  k <- which(t(patterns[short, , drop = FALSE]) == 0)
  if (length(k)) {
    row <- (k - 1L) %/% D + 1L
    parts <- split(names[k - (row - 1L) * D],
                   structure(as.integer(row), levels = as.character(seq_along(short)),
                             class = "factor"))
    z[short] <- vapply(parts, paste, "", collapse = ",")
  }
  paste0("zero(", z, ")")
}

# Patterns (P x D, any positive entry = present) as 0/1 integer rows labelled
# by pattern, most frequent first (ties in their given order), with their
# weighted frequencies `freq` and row counts `counts` in the same order.
sorted_patterns <- function(patterns, freq, counts = freq) {
  ord <- order(-freq, seq_along(freq))
  patterns <- patterns[ord, , drop = FALSE]
  patterns[] <- as.integer(patterns > 0)
  storage.mode(patterns) <- "integer"
  rownames(patterns) <- pattern_labels(patterns)
  list(patterns = patterns, freq = freq[ord], counts = counts[ord])
}

# The patterns of the rows of a fit: from the zero model when there is one,
# else from the response.
fit_patterns <- function(object) {
  if (!is.null(object$zero) && !is.null(object$zero$pattern))
    return(list(patterns = object$zero$patterns, pattern = object$zero$pattern))
  zero_patterns(object$y)
}
