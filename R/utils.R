# Small helpers that every file may use: none of them knows the package's objects.

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L) return(deparse(x)[1])
  cls <- paste(class(x), collapse = "/")
  if (is.null(dim(x))) sprintf("a %s of length %d", cls, length(x))
  else sprintf("a %s with dim %s", cls, paste(dim(x), collapse = " x "))
}

# Lists up to five names and says how many more there are.
name_list <- function(x) {
  shown <- paste0("'", utils::head(x, 5L), "'", collapse = ", ")
  if (length(x) > 5L) shown <- sprintf("%s and %d more", shown, length(x) - 5L)
  shown
}

`%||%` <- function(a, b) if (is.null(a)) b else a
