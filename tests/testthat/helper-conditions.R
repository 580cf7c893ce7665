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

# Expects expr to fail with a sorvex error of `class` ("argument", "data", "file",
# "worker"); for an argument error also that it names `arg`. Returns the condition.
expect_sorvex_error <- function(expr, class, arg = NULL) {
  cnd <- expect_error(expr, class = paste0("sorvex_error_", class))
  expect_s3_class(cnd, "sorvex_error")
  if (!is.null(arg)) expect_identical(cnd$arg, arg)
  invisible(cnd)
}
