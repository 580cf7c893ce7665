# Recording what the plot methods draw.

# `what` (an expression of the arguments) at every call of graphics::`fn` while `code`
# runs on a PDF device of `width` by `height` inches.
record_calls <- function(fn, what, code, width = 7, height = 7) {
  drawn <- list()
  record <- function(values) drawn[[length(drawn) + 1L]] <<- values
  suppressMessages(trace(fn, where = asNamespace("graphics"), print = FALSE,
                         tracer = bquote(.(record)(.(what)))))
  on.exit(suppressMessages(untrace(fn, where = asNamespace("graphics"))))
  grDevices::pdf(NULL, width = width, height = height)
  on.exit(grDevices::dev.off(), add = TRUE)
  code
  drawn
}
