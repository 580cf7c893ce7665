# Runs expr and returns its value, every warning message in order and everything it
# printed, byte for byte.
run_capturing <- function(expr) {
  warnings <- character(0)
  file <- tempfile()
  con <- file(file, open = "wb")
  sink(con)
  value <- tryCatch(
    withCallingHandlers(expr, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    finally = {
      sink()
      close(con)
    }
  )
  printed <- readChar(file, file.size(file), useBytes = TRUE)
  unlink(file)
  list(value = value, warnings = warnings, printed = if (length(printed)) printed else "")
}

# Calls the entry point with a list of its twenty arguments, in order.
call_entry <- function(args) {
  do.call(.C, c(list("R_pmscan_covar"), unname(args), list(NAOK = TRUE, PACKAGE = "sorvex")))
}
