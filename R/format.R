# Numbers and counts as text, alike in every printed table of the package.

# "3 positions refit, 1 position still NA" for one LOD column; "positions refit: 3
# (lod), 0 (lod_bin); still NA: 1 (lod), 0 (lod_bin)" for several. Counts are named by
# LOD column; "" when nothing was refit and nothing is NA.
refit_note <- function(n_refit, n_na, noun) {
  parts <- character(0)
  if (length(n_refit) == 1L) {
    if (n_refit > 0) parts <- sprintf("%s refit", count_of(n_refit, noun))
    if (n_na > 0) parts <- c(parts, sprintf("%s still NA", count_of(n_na, noun)))
    return(paste(parts, collapse = ", "))
  }
  by_column <- function(n) paste(sprintf("%.0f (%s)", n, names(n)), collapse = ", ")
  if (any(n_refit > 0)) parts <- sprintf("%ss refit: %s", noun, by_column(n_refit))
  if (any(n_na > 0)) {
    parts <- c(parts, sprintf("%sstill NA: %s", if (length(parts)) "" else paste0(noun, "s "),
                              by_column(n_na)))
  }
  paste(parts, collapse = "; ")
}

# The data frame with its LOD columns (and thresholds named like them) and positions
# as text, and p-values by format.pval() as printCoefmat() shows them, so that every
# printed table of LODs reads alike; other columns are left to print.data.frame().
format_lods <- function(df, digits = max(3L, getOption("digits") - 3L)) {
  for (k in intersect(names(df), lod_names)) {
    if (is.numeric(df[[k]])) df[[k]] <- format_lod(df[[k]], digits)
  }
  for (k in intersect(names(df), c("pos", "ci_lo", "ci_hi"))) {
    if (is.numeric(df[[k]])) df[[k]] <- format_decimals(df[[k]], digits)
  }
  if (is.numeric(df$p_value)) {
    # one at a time: formatted together, one small p-value would give every other its
    # many decimals
    p_digits <- max(1L, min(5L, digits - 1L))
    df$p_value <- vapply(df$p_value, format.pval, "", digits = p_digits)
  }
  df
}

# LODs with the decimals of a LOD from 1 to 10 at `digits` significant digits: a LOD
# is read on an absolute scale, and a fixed number of decimals prints it alike in
# every table, whatever else the table holds.
format_lod <- function(x, digits) {
  ifelse(is.na(x), "NA", formatC(x, format = "f", digits = digits - 1L))
}

# Numbers as text with the decimals that give the largest absolute value `digits`
# significant digits, shared by all (fewer when every value has fewer): a value near
# 0 must not widen the whole column, as format() would let it.
format_decimals <- function(x, digits) {
  top <- max(abs(x[is.finite(x)]), 0)
  dec <- if (top > 0) max(0L, digits - (floor(log10(top)) + 1L)) else 0L
  out <- format(round(x, dec), digits = digits)
  out[is.na(x)] <- "NA"
  trimws(out)
}

# Prints a table of LODs; row names only when they say something. `digits` as in
# format_lods(), and for the other numeric columns as in print.data.frame().
print_lods <- function(df, row.names = .row_names_info(df) > 0L, right = TRUE,
                       digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  df <- format_lods(df, digits)
  class(df) <- "data.frame"
  print(df, row.names = row.names, right = right, digits = digits, ...)
}

# "Call:" and the call that made the object, then a blank line, as print.lm() shows
# it; nothing for an object without one (a scan cut to some columns keeps none).
print_call <- function(call) {
  if (is.null(call)) return(invisible())
  cat("Call:\n", paste(deparse(call), collapse = "\n"), "\n\n", sep = "")
}

check_digits <- function(digits) {
  ok <- is.numeric(digits) && length(digits) == 1L && !is.na(digits) && digits >= 1 &&
    digits <= 22 && digits == round(digits)
  if (!ok) {
    fail_arg("digits", "`digits` must be a whole number from 1 to 22, not %s.",
             describe(digits))
  }
  invisible(digits)
}

quoted <- function(x) paste0("'", x, "'", collapse = ", ")
