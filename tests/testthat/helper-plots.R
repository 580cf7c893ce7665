# Recording what the plot methods draw.

# `what` (an expression of the arguments) at every call of graphics::`fn` while `code`
# runs on a PDF device of 7 by 7 inches.
record_calls <- function(fn, what, code) {
  drawn <- list()
  record <- function(values) drawn[[length(drawn) + 1L]] <<- values
  suppressMessages(trace(fn, where = asNamespace("graphics"), print = FALSE,
                         tracer = bquote(.(record)(.(what)))))
  on.exit(suppressMessages(untrace(fn, where = asNamespace("graphics"))))
  grDevices::pdf(NULL, width = 7, height = 7)
  on.exit(grDevices::dev.off(), add = TRUE)
  code
  drawn
}
