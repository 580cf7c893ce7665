# Like match.arg() (defaults to the first choice, partial names allowed), but an error
# names the argument, as every other check of the package does.
match_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1L])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i)) {
    fail_arg(arg, "`%s` must be one of %s, not %s.", arg,
             paste0("\"", choices, "\"", collapse = ", "), deparse(x)[1])
  }
  choices[i]
}
