# The settings of a scan and of a one-position fit: control objects, checked in one place.

#' Settings of a point-mass genome scan
#'
#' The settings of [pmscan()] and [pmscan_perm()] that are neither data nor workers:
#' how long each position's EM fit may run, and how the run is cut into tasks and
#' shown. They may be given to [pmscan()] as `control = pmscan_control(...)` or as
#' arguments of their own, as in `pmscan(genoprob, pheno, maxit = 100)`.
#'
#' @param maxit Maximum number of EM iterations per position.
#' @param tol Convergence tolerance on the rise of the log10 likelihood.
#' @param chunk_size Largest number of positions per native call; `NULL` chooses it
#'   from the number of workers and the size of the data. It never changes a result.
#' @param task_seconds Seconds of work each task of a parallel run aims at, from an
#'   estimate of each position's cost; `NULL` takes 1 s on forked workers, clusters
#'   and local future plans (`multisession`, `multicore`, `cluster`, `sequential`),
#'   and 30 s on any other future plan, such as a batch scheduler's, whose jobs take
#'   seconds to start. Tasks are made smaller, down to a tenth of this, so that each
#'   worker gets at least eight (on a scheduler they never go below it). It never
#'   changes a result.
#' @param progress `TRUE` for a progress bar, `FALSE` for none; `NULL` shows one in
#'   interactive sessions when the run takes more than a couple of seconds.
#' @return A list of class `pmscan_control` with the elements `maxit` (an integer),
#'   `tol`, `chunk_size` (an integer or `NULL`) and `progress`, and `task_seconds` when
#'   given, each checked.
#' @seealso [pmscan()]
#' @examples
#' pmscan_control()
#' pmscan_control(maxit = 100, tol = 1e-8)$tol
#' @export
pmscan_control <- function(maxit = 4000, tol = 1e-4, chunk_size = NULL, progress = NULL,
                           task_seconds = NULL) {
  maxit <- check_count(maxit)
  check_positive(tol)
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size)
  check_flag(progress, null_ok = TRUE)
  settings <- list(maxit = maxit, tol = tol, chunk_size = chunk_size, progress = progress)
  # only when given, so that the settings a result records stay as they were
  if (!is.null(task_seconds)) {
    check_positive(task_seconds)
    settings$task_seconds <- task_seconds
  }
  structure(settings, class = "pmscan_control")
}

#' @export
print.pmscan_control <- function(x, ...) {
  show <- function(v) if (is.null(v)) "NULL (chosen for the run)" else format(v)
  cat(sprintf("Point-mass scan settings: maxit %s, tol %s, chunk_size %s, task_seconds %s, progress %s.\n",
              show(x$maxit), show(x$tol), show(x$chunk_size),
              if (is.null(x$task_seconds)) "NULL (by back end)" else format(x$task_seconds),
              if (is.null(x$progress)) "NULL (in interactive sessions)" else x$progress))
  invisible(x)
}

#' Settings of a one-position fit
#'
#' The settings of [fit_locus()]: how far its fit (EM, then Newton steps on the
#' observed-data likelihood) climbs. They may be given to [fit_locus()] as `control =
#' locus_control(...)` or as arguments of their own, as in `fit_locus(genoprob, pheno,
#' chr = 2, pos = 40, tol = 1e-8)`.
#'
#' @param tol Convergence tolerance on the rise of the log10 likelihood (and on what
#'   the Newton decrement says is left of it).
#' @param maxit Maximum number of iterations.
#' @return A list of class `locus_control` with the elements `tol` and `maxit` (an
#'   integer), each checked.
#' @seealso [fit_locus()]
#' @examples
#' locus_control()
#' locus_control(tol = 1e-8)$tol
#' @export
locus_control <- function(tol = 1e-10, maxit = 10000) {
  check_positive(tol)
  maxit <- check_count(maxit)
  structure(list(tol = tol, maxit = maxit), class = "locus_control")
}

#' @export
print.locus_control <- function(x, ...) {
  cat(sprintf("One-position fit settings: tol %s, maxit %s.\n", format(x$tol),
              format(x$maxit)))
  invisible(x)
}

# The control object of a call of `fun`: `control` when it was given (`given`), else
# one made by the function named `make` ("pmscan_control" or "locus_control", also the
# class of what it makes)
# from the named arguments in `...`. Each name must be an argument of `make`, and not
# given beside `control`.
control_from <- function(given, control, ..., make = "pmscan_control", fun = "pmscan()") {
  dots <- list(...)
  nm <- names(dots)
  settings <- names(formals(make))
  made_by <- paste0(make, "()")
  if (length(dots) && (is.null(nm) || any(nm == ""))) {
    fail_arg("...", "Arguments after `control` must be named (%s), not given by position.",
             or_list(paste0("`", settings, "`")))
  }
  unknown <- setdiff(nm, settings)
  if (length(unknown)) {
    fail_arg(unknown[1L], "`%s` is not an argument of `%s` or `%s`.", unknown[1L], fun,
             made_by)
  }
  twice <- unique(nm[duplicated(nm)])
  if (length(twice)) fail_arg(twice[1L], "`%s` is given more than once.", twice[1L])
  if (given && length(dots)) {
    fail_arg(nm, "Give %s either in `control` or as %s, not both.",
             paste0("`", nm, "`", collapse = " and "),
             if (length(nm) == 1L) "an argument" else "arguments")
  }
  if (!inherits(control, make)) {
    fail_arg("control", "`control` must be a `%s` object from `%s`, not %s.", make,
             made_by, describe(control))
  }
  # an edited object is checked again, by the same function
  values <- unclass(control)
  do.call(make, values[intersect(names(values), settings)])
}

# "`a`, `b` or `c`".
or_list <- function(x) {
  if (length(x) == 1L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "or", x[length(x)])
}
