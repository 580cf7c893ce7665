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
#' @param progress `TRUE` for a progress bar, `FALSE` for none; `NULL` shows one in
#'   interactive sessions when the run takes more than a couple of seconds.
#' @return A list of class `pmscan_control` with the elements `maxit` (an integer),
#'   `tol`, `chunk_size` (an integer or `NULL`) and `progress`, each checked.
#' @seealso [pmscan()]
#' @examples
#' pmscan_control()
#' pmscan_control(maxit = 100, tol = 1e-8)$tol
#' @export
pmscan_control <- function(maxit = 4000, tol = 1e-4, chunk_size = NULL, progress = NULL) {
  maxit <- check_count(maxit)
  check_positive(tol)
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size)
  check_flag(progress, null_ok = TRUE)
  structure(list(maxit = maxit, tol = tol, chunk_size = chunk_size, progress = progress),
            class = "pmscan_control")
}

#' @export
print.pmscan_control <- function(x, ...) {
  show <- function(v) if (is.null(v)) "NULL (chosen for the run)" else format(v)
  cat(sprintf("Point-mass scan settings: maxit %s, tol %s, chunk_size %s, progress %s.\n",
              show(x$maxit), show(x$tol), show(x$chunk_size),
              if (is.null(x$progress)) "NULL (in interactive sessions)" else x$progress))
  invisible(x)
}

# The control object of a call: `control` when it was given (`given`), else one made
# from the named arguments in `...`. Each name must be an argument of
# pmscan_control(), and not given beside `control`.
control_from <- function(given, control, ...) {
  dots <- list(...)
  nm <- names(dots)
  if (length(dots) && (is.null(nm) || any(nm == ""))) {
    fail_arg("...", "Arguments after `control` must be named (`maxit`, `tol`, `chunk_size` or `progress`), not given by position.")
  }
  unknown <- setdiff(nm, names(formals(pmscan_control)))
  if (length(unknown)) {
    fail_arg(unknown[1L], "`%s` is not an argument of `pmscan()` or `pmscan_control()`.",
             unknown[1L])
  }
  twice <- unique(nm[duplicated(nm)])
  if (length(twice)) fail_arg(twice[1L], "`%s` is given more than once.", twice[1L])
  if (given && length(dots)) {
    fail_arg(nm, "Give %s either in `control` or as %s, not both.",
             paste0("`", nm, "`", collapse = " and "),
             if (length(nm) == 1L) "an argument" else "arguments")
  }
  if (!inherits(control, "pmscan_control")) {
    fail_arg("control", "`control` must be a `pmscan_control` object from `pmscan_control()`, not %s.",
             describe(control))
  }
  # an edited object is checked again, by the same function
  settings <- unclass(control)
  do.call(pmscan_control, settings[intersect(names(settings), names(formals(pmscan_control)))])
}
