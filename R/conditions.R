# The one way sorvex raises errors, warnings and messages: classed conditions, so that
# callers can catch or muffle exactly the one they mean, and tests can match a class
# rather than a wording.

#' Conditions raised by sorvex
#'
#' Every error, warning and message of the package is a condition with a class of its
#' own, so that a caller can handle exactly one kind (with [tryCatch()] or
#' [withCallingHandlers()]) without matching its text, which may change.
#'
#' Errors all inherit from `sorvex_error` (and `error`):
#' * `sorvex_error_argument`: an argument is of the wrong type, length or value. The
#'   field `arg` holds the argument's name (e.g. `"maxit"`, `"covar"`).
#' * `sorvex_error_file`: a file could not be read as a cross. The fields `file`,
#'   `line` and `column` locate the first problem (`line` and `column` are `NA` when
#'   the problem has no single place, such as a file with too few lines).
#' * `sorvex_error_data`: the arguments are well formed but the data leave nothing to
#'   fit (nobody at the point mass, a constant or collinear covariate, a trait without
#'   spread). The field `arg` names the argument most to blame, or is `NULL`.
#' * `sorvex_error_worker`: a parallel worker died before returning its result (for a
#'   forked worker, field `pid`: its process).
#' * `sorvex_error_memory`: a run needs more memory than the machine can give, found
#'   before any is taken where the size can be known (the permutations of
#'   [pmscan_perm()]) or when R fails to allocate. The field `size` holds the bytes
#'   asked for (`NA` when only R's own error says).
#' * `sorvex_error_internal`: sorvex disagrees with itself (a fault to report, never a
#'   fault of the data).
#'
#' Warnings all inherit from `sorvex_warning` (and `warning`):
#' * `sorvex_warning_native_fits`: the native fit stopped short of a maximum at some
#'   positions (a singular matrix, no convergence, a fall of the likelihood) and those
#'   were refit, one warning per scan or permutation run (per trait) from [pmscan()]
#'   and [pmscan_perm()], with the counts by how the native fits ended and by refit
#'   rule (fields `outcomes`, `refit_rules`, `n_failed` and `n_total`; see the refits
#'   in [pmscan()]);
#' * `sorvex_warning_failed_positions`: positions that could not be fit, not even by
#'   the refit (fields `n_failed`, named by LOD column, and `n_total`), from [pmscan()]
#'   and [pmscan_perm()]: the same warning as `sorvex_warning_native_fits`, of both
#'   classes;
#' * `sorvex_warning_locus_fit`: [fit_locus()] met a fit that did not converge or
#'   failed (field `parts`: which of `"joint"`, `"bin"` and `"cont"`), or [fit_loci()]
#'   (field `parts`, `"joint"`; field `models`, the model fitted and those of its
#'   drop-one table that did not converge);
#' * `sorvex_warning_low_lod`: [summary.pmscan()] found LODs clearly below 0 (field
#'   `n_low`);
#' * `sorvex_warning_separation`: the covariates separate the individuals at the point
#'   mass from the others in the model without a locus, so its logistic fit runs off
#'   (field `columns`: the covariate columns whose slope runs off, followed to its
#'   limit as [fit_locus()] follows it; none when no single one can be blamed), from
#'   [pmscan()],
#'   [pmscan_perm()] and [fit_locus()], once a call (once a trait, naming it, with
#'   several traits). The LODs stand; see [fit_locus()] for the terms it reports then.
#'
#' Messages all inherit from `sorvex_message` (and `message`):
#' * `sorvex_message_absent`: individuals of `genoprob` left out because a named
#'   `pheno` does not name them (fields `n_absent`, `n_total`);
#' * `sorvex_message_dropped`: individuals left out for a missing value, the first few
#'   of them named (fields `n_dropped`, `n_total`, `ids`; `n_total` counts the
#'   individuals `pheno` names, `ids` holds the names of those dropped, or their row
#'   numbers when the inputs have no names);
#' * `sorvex_message_covar_absorbed`: `covar` columns that sex (and the cross
#'   direction) already span on the X chromosome are left out there (field `columns`),
#'   from [pmscan()], [pmscan_perm()] and [fit_locus()];
#' * `sorvex_message_plot_pages`: [plot()] of several traits (see [pmscan_multi]) on a
#'   device too small for all their panels draws them on several pages (fields
#'   `n_traits`, `per_page`);
#' * `sorvex_message_rescaled`: genotype probabilities rescaled to sum to 1 (field
#'   `tolerance`, the largest distance from 1 accepted; see [calc_genoprob()]);
#' * `sorvex_message_x_perms`: [pmscan_perm()] permutes X more times than `n_perm`
#'   by default (fields `n_perm_x`, `n_perm`, `wanted`, the count `n_perm * L / L_X`,
#'   and `capped`, whether the cap cut it);
#' * `sorvex_message_x_no_threshold`: an X chromosome of length 0 (one position) beside
#'   autosomes gets no share of the genome-wide level, so it has no threshold (field
#'   `chr`), from [pmscan_perm()] (which then does not permute it), the thresholds of
#'   [summary.pmscan_perm()], [summary.pmscan()] and [find_peaks()];
#' * `sorvex_message_no_map`: no map was found, so positions are numbered 1, 2, ...
#'   (field `chr`, the chromosomes numbered);
#' * `sorvex_message_sex_assumed`: a cross with an X chromosome has no sex column, so
#'   every individual is taken as female (fields `chr`, the X chromosome, and `n_ind`),
#'   from [read_cross()];
#' * `sorvex_message_direction_assumed`: a cross with an X chromosome has no cross
#'   direction, so every individual is taken to be of direction 0 (fields `chr` and
#'   `type`), from [read_cross()] and [calc_genoprob()];
#' * `sorvex_message_x_impossible_calls`: calls on the X chromosome that the individual
#'   cannot have, taken as typing errors (fields `chr` and `n_calls`), from
#'   [calc_genoprob()];
#' * `sorvex_message_x_left_out`: the X chromosome of a backcross whose F1 parent is the
#'   father does not segregate and is left out (field `chr`), from [calc_genoprob()];
#' * `sorvex_message_x_no_information`: positions of an X chromosome where every
#'   individual's genotype probabilities are its prior, whose LODs are 0 without a fit
#'   (fields `chr` and `n_pos`), from [pmscan()] and [pmscan_perm()].
#' * `sorvex_message_nearest_position`: loci given in cM taken at the nearest position
#'   of their chromosome (field `loci`, their numbers), from [fit_loci()].
#'
#' @section Messages said once:
#' [pmscan()], [pmscan_perm()] and [fit_locus()] check their inputs again at every
#' call, so the same inputs would give the same messages each time. Their messages are
#' therefore said once per R session: a message whose class and text were said before
#' in the session is not said again (a message that names other individuals, another
#' count or other traits is another message). `options(sorvex.messages = "always")`
#' says every message at every call; `"once"` (or `NULL`, the default) restores the
#' default. A call also says its messages only once its arguments have all been
#' checked: a call that fails on a bad argument says nothing before its error. The
#' messages of [read_cross()] and [calc_genoprob()], about the object they make, are
#' said at every call; that of `plot()` of several traits once per session.
#'
#' @examples
#' # catch a bad argument whatever its message says
#' res <- tryCatch(pmscan_control(maxit = 0), sorvex_error_argument = function(e) e$arg)
#' res
#'
#' # muffle exactly the failed-positions warning, and nothing else
#' withCallingHandlers(
#'   warning(warningCondition("3 of 10 positions failed.",
#'                            class = c("sorvex_warning_failed_positions", "sorvex_warning"))),
#'   sorvex_warning_failed_positions = function(w) invokeRestart("muffleWarning")
#' )
#' @name sorvex-conditions
NULL

# Raises an error of class `class` (a sorvex_error subclass) with message
# sprintf(fmt, ...) and the named fields in `fields`.
raise_error <- function(class, fields, fmt, ...) {
  msg <- if (...length()) sprintf(fmt, ...) else fmt
  cnd <- do.call(errorCondition, c(list(msg, class = c(class, "sorvex_error"), call = NULL),
                                   fields))
  stop(cnd)
}

# A bad argument: `arg` is its name, without backticks.
fail_arg <- function(arg, fmt, ...) {
  raise_error("sorvex_error_argument", list(arg = arg), fmt, ...)
}

# Data that leave nothing to fit; `arg` names the argument most to blame, if one is.
fail_data <- function(fmt, ..., arg = NULL) {
  raise_error("sorvex_error_data", list(arg = arg), fmt, ...)
}

# A fault of sorvex itself, never of the caller's data.
fail_internal <- function(fmt, ...) {
  raise_error("sorvex_error_internal", list(), fmt, ...)
}

# Memory that cannot be had: `size` is the number of bytes asked for and `what` what
# they are for; or, with R's own error `cnd`, the size it says it could not allocate
# (NA when it says it otherwise).
fail_memory <- function(size, what = "", cnd = NULL) {
  if (!is.null(cnd)) {
    size <- memory_asked(conditionMessage(cnd))
    what <- sprintf("R could not allocate %s (%s)",
                    if (is.na(size)) "enough" else format_bytes(size), conditionMessage(cnd))
  }
  raise_error("sorvex_error_memory", list(size = as.double(size)),
              "Not enough memory: %s. Use fewer permutations, or run them in parts with other seeds.",
              what)
}

# R's errors for an allocation that failed (of a vector, or of a native call's
# scratch).
is_memory_error <- function(cnd) {
  !inherits(cnd, "sorvex_error") &&
    grepl("cannot allocate (vector|memory block) of size|vector memory exhausted",
          conditionMessage(cnd))
}

# The bytes of "cannot allocate vector of size 6.0 Gb" (R's units are powers of 1024).
memory_asked <- function(msg) {
  m <- regmatches(msg, regexec("of size ([0-9.]+) ?(Kb|Mb|Gb|Tb)", msg))[[1L]]
  if (length(m) != 3L) return(NA_real_)
  as.numeric(m[2L]) * 1024^match(m[3L], c("Kb", "Mb", "Gb", "Tb"))
}

# "512 bytes", "3.2 GB", "8.6 TB": a size for a message.
format_bytes <- function(size) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  k <- max(1L, min(length(units), floor(log(max(size, 1), 1000)) + 1L))
  if (k == 1L) sprintf("%.0f bytes", size) else sprintf("%.1f %s", size / 1000^(k - 1L), units[k])
}

# A file that cannot be read: the message is prefixed with where the problem is.
fail_file <- function(file, line, column, fmt, ...) {
  where <- basename(file)
  if (!is.na(line)) where <- sprintf("%s, line %d", where, line)
  if (!is.na(column)) where <- sprintf("%s, column %d", where, column)
  msg <- paste0(where, ": ", if (...length()) sprintf(fmt, ...) else fmt)
  raise_error("sorvex_error_file",
              list(file = file, line = as.integer(line), column = as.integer(column)), msg)
}

# A warning of class `class` (a sorvex_warning subclass) with the named fields.
warn <- function(class, fields, fmt, ...) {
  msg <- if (...length()) sprintf(fmt, ...) else fmt
  cnd <- do.call(warningCondition,
                 c(list(msg, class = c(class, "sorvex_warning"), call = NULL), fields))
  warning(cnd)
}

# A message of class `class` (a sorvex_message subclass) with the named fields; base R
# has no constructor for classed messages.
inform <- function(class, fields, fmt, ...) {
  msg <- if (...length()) sprintf(fmt, ...) else fmt
  cnd <- structure(c(list(message = paste0(msg, "\n"), call = NULL), fields),
                   class = c(class, "sorvex_message", "message", "condition"))
  message(cnd)
}

# The messages said in this session, by class and text (see hold_messages()).
said_messages <- new.env(parent = emptyenv())

# Forgets every message said, so that each is said again (for tests).
reset_messages <- function() {
  rm(list = ls(said_messages, all.names = TRUE), envir = said_messages)
  invisible()
}

# Whether messages said before are said again: the option `sorvex.messages`.
messages_always <- function() {
  how <- getOption("sorvex.messages")
  if (is.null(how)) return(FALSE)
  if (!(is.character(how) && length(how) == 1L && how %in% c("once", "always"))) {
    fail_arg("sorvex.messages", "The option `sorvex.messages` must be \"once\" or \"always\", not %s.",
             describe(how))
  }
  how == "always"
}

# `expr` with the sorvex messages it gives held until it is done and then said, each
# once per session (see ?sorvex-conditions): the inputs of a scan are checked anew at
# every call, and hearing the same message at each is noise. An argument error comes
# alone, as the call never really started; any other error comes after the messages,
# which may explain it.
hold_messages <- function(expr) {
  held <- list()
  value <- withCallingHandlers(expr, sorvex_message = function(m) {
    held[[length(held) + 1L]] <<- m
    invokeRestart("muffleMessage")
  }, error = function(e) {
    if (!inherits(e, "sorvex_error_argument")) say_once(held)
    held <<- list()
  })
  say_once(held)
  value
}

# Says the messages `cnds` that this session has not heard (all with the option
# "always"); a message counts as said once it is signalled, whoever catches it.
say_once <- function(cnds) {
  always <- messages_always()
  for (cnd in cnds) {
    key <- paste(class(cnd)[1L], conditionMessage(cnd), sep = "\r")
    if (!always && exists(key, envir = said_messages, inherits = FALSE)) next
    assign(key, TRUE, envir = said_messages)
    message(cnd)
  }
  invisible()
}

# "1 position", "3 positions": the count and the noun in the number it needs.
count_of <- function(n, singular, plural = paste0(singular, "s")) {
  sprintf("%.0f %s", n, if (n == 1) singular else plural)
}
