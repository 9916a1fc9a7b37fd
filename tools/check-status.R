# Fails when R CMD check reported an error or a warning.
log <- readLines(commandArgs(trailingOnly = TRUE)[1L])
status <- grep("^Status:", log, value = TRUE)
cat(status, sep = "\n")
if (!length(status) || grepl("ERROR|WARNING", status[length(status)]))
  quit(status = 1L)
