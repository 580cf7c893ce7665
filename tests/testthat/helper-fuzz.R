# Seeded fuzzing in child R processes, so that a crash (or a sanitizer stopping the
# process) is caught and pinned on the case that caused it. fuzz_run() is the one runner
# of test-fuzz-*.R; tools/fuzz.sh runs those files with more cases.

# The fuzz suites start Rscript through bash and take minutes: they run in the project's
# own test run and in tools/fuzz.sh (both set NOT_CRAN), not under R CMD check.
skip_fuzz <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("processx")
}

# Runs run(case) for every case in child processes and checks each result that is not a
# crash with check(case, result), which returns the rules it breaks (character(0) if
# none). describe(case, k) names the k-th case in a failure message. Returns
# list(counts = a table of "ok", "error", "crash", problems = one line per failed case).
fuzz_run <- function(cases, run, check, describe) {
  results <- run_cases_in_child(cases, run)
  problems <- character(0)
  for (k in seq_along(cases)) {
    res <- results[[k]]
    bad <- if (res$status == "crash") {
      paste("crash:", res$message, res$detail)
    } else {
      check(cases[[k]], res)
    }
    if (length(bad)) {
      problems <- c(problems, sprintf("%s: %s", describe(cases[[k]], k),
                                      paste(bad, collapse = "; ")))
    }
  }
  status <- vapply(results, function(r) r$status, "")
  list(counts = table(factor(status, c("ok", "error", "crash"))), problems = problems)
}

# Runs fun(case) for every case in as few child processes as possible. Before each case
# the child records its index in a progress file; when a child dies, that index is the
# crashing case, and a fresh child carries on with the next one. Returns one list per
# case: list(status = "ok"/"error"/"crash", value, message, warnings, detail).
# On Linux a child runs under a 4 GB limit on its address space (ulimit -v), so that a
# "huge count" fails as an allocation error instead of exhausting a shared machine;
# under AddressSanitizer, which cannot run under that limit, the sanitizer's own
# max_allocation_size_mb (set by tools/sanitize.sh) plays that part. Elsewhere the limit
# is not reliable (macOS ignores it), and the child runs without one.
run_cases_in_child <- function(cases, fun, timeout = 600, mem_kb = 4e6) {
  n <- length(cases)
  out <- vector("list", n)
  # fun travels to the child on its own, not with the test environment around it.
  environment(fun) <- globalenv()
  dir <- tempfile("fuzz-")
  dir.create(dir)
  withr::defer(unlink(dir, recursive = TRUE))
  # One result file per case, written as soon as the case is done, so that a crash
  # loses nothing of the cases before it.
  paths <- file.path(dir, c("input.rds", "results", "progress", "child.R"))
  names(paths) <- c("input", "output", "progress", "script")
  writeLines(child_script(), paths[["script"]])
  limit <- Sys.info()[["sysname"]] == "Linux" && !nzchar(Sys.getenv("SORVEX_SANITIZED"))
  next_case <- 1L
  while (next_case <= n) {
    todo <- seq.int(next_case, n)
    saveRDS(list(cases = cases, idx = todo, fun = fun), paths[["input"]])
    dir.create(paths[["output"]], showWarnings = FALSE)
    file.create(paths[["progress"]])
    run <- run_rscript(c(paths[["script"]], paths[["input"]], paths[["output"]],
                         paths[["progress"]]),
                       mem_kb = if (limit) mem_kb, timeout = timeout)
    for (k in todo) {
      f <- file.path(paths[["output"]], k)
      if (file.exists(f)) out[[k]] <- readRDS(f)
    }
    if (run$status == 0L && !is.null(out[[n]])) break
    done <- suppressWarnings(as.integer(readLines(paths[["progress"]])))
    crashed <- if (length(done)) done[length(done)] else next_case
    out[[crashed]] <- crash_result(run)
    next_case <- crashed + 1L
  }
  out
}

# The result of a case whose child died (processx::run()'s `run`). The child's own
# report (a sanitizer's, R's segfault trace) is forwarded to this process's stderr,
# where the sanitizer run looks for it.
crash_result <- function(run) {
  err <- strsplit(run$stderr, "\n")[[1]]
  if (length(err)) writeLines(utils::tail(err, 60), con = stderr())
  list(
    status = "crash",
    message = sprintf("child exited with status %s%s", run$status,
                      if (isTRUE(run$timeout)) " (timeout)" else ""),
    detail = paste(utils::tail(err, 20), collapse = "\n")
  )
}

# The child's script: runs input$fun on the cases input$idx (arguments: the input file,
# the result folder, the progress file), each result saved as soon as it is made.
child_script <- function() {
  c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "a <- commandArgs(trailingOnly = TRUE)",
    "input <- readRDS(a[1])",
    "loadNamespace('sorvex')",
    "for (k in input$idx) {",
    "  cat(k, '\\n', file = a[3], append = TRUE)",
    "  warnings <- character(0)",
    "  sink(nullfile())",
    "  res <- tryCatch(",
    "    withCallingHandlers(",
    "      list(status = 'ok', value = input$fun(input$cases[[k]]), warnings = warnings),",
    "      warning = function(w) {",
    "        warnings <<- c(warnings, conditionMessage(w))",
    "        invokeRestart('muffleWarning')",
    "      }),",
    "    error = function(e) list(status = 'error', message = conditionMessage(e),",
    "                             warnings = warnings))",
    "  sink()",
    # A failed huge allocation leaves the heap near the limit; free it before saving.
    "  if (res$status == 'error') invisible(gc())",
    "  saveRDS(res, file.path(a[2], k))",
    "}"
  )
}

# Runs Rscript --vanilla with `args` and returns processx::run()'s result; with mem_kb,
# under that limit on the address space (through bash's ulimit -v, Linux only).
run_rscript <- function(args, mem_kb = NULL, timeout = 600) {
  rscript <- file.path(R.home("bin"), "Rscript")
  if (is.null(mem_kb)) {
    return(processx::run(rscript, c("--vanilla", args), error_on_status = FALSE,
                         timeout = timeout))
  }
  cmd <- sprintf("ulimit -v %.0f && exec %s --vanilla %s", mem_kb, shQuote(rscript),
                 paste(shQuote(args), collapse = " "))
  processx::run("bash", c("-c", cmd), error_on_status = FALSE, timeout = timeout)
}

# --- Consistent but extreme inputs of the raw entry point ---------------------------

# One argument list of the twenty-argument entry point whose lengths are all consistent,
# with values drawn from the extremes (probabilities 0/1 only, traits of +-1e308, one
# individual, 200 covariates, eight genotypes, no position, NaN and Inf in covariates
# and starting values, maxit 0, a huge-but-bounded maxit with a tiny tol).
extreme_entry_case <- function(seed) {
  local_test_seed(seed)
  pick <- function(x) x[[sample.int(length(x), 1L)]]
  n_ind <- pick(list(1L, 1L, 2L, 3L, 7L, 25L))
  n_gen <- pick(list(1L, 2L, 3L, 8L))
  n_covar <- pick(list(1L, 1L, 2L, 5L, 200L))
  n_pos <- pick(list(0L, 1L, 2L, 3L))
  n_par <- n_gen + n_covar

  cells <- n_ind * n_pos * n_gen
  genoprob <- switch(pick(list("onehot", "uniform", "random", "zeros", "ones", "tiny")),
    onehot = {
      g <- sample.int(n_gen, n_ind * n_pos, replace = TRUE)
      p <- array(0, c(n_ind, n_pos, n_gen))
      for (k in seq_len(n_gen)) p[, , k] <- as.numeric(g == k)
      p
    },
    uniform = rep(1 / n_gen, cells),
    random = sample(c(0, 1, runif(3)), cells, replace = TRUE),
    zeros = rep(0, cells),
    ones = rep(1, cells),
    tiny = rep(pick(list(1e-320, .Machine$double.xmin, 1 - 1e-16)), cells)
  )
  mass_flag <- switch(pick(list("mixed", "none", "all")),
    mixed = sample(0:1, n_ind, replace = TRUE),
    none = rep(0L, n_ind),
    all = rep(1L, n_ind)
  )
  pheno <- switch(pick(list("normal", "huge", "signed_huge", "zero", "tiny", "nonfinite")),
    normal = rnorm(n_ind),
    huge = rep(1e308, n_ind),
    signed_huge = sample(c(-1e308, 1e308), n_ind, replace = TRUE),
    zero = rep(0, n_ind),
    tiny = rep(4.9e-324, n_ind),
    nonfinite = sample(c(NaN, Inf, -Inf, NA, 1), n_ind, replace = TRUE)
  )
  covar_value <- function(n) {
    switch(pick(list("normal", "constant", "huge", "tiny", "nonfinite", "binary")),
      normal = rnorm(n),
      constant = rep(1, n),
      huge = sample(c(-1e308, 1e308), n, replace = TRUE),
      tiny = rep(1e-308, n),
      nonfinite = sample(c(NaN, Inf, -Inf, NA, 0), n, replace = TRUE),
      binary = sample(0:1, n, replace = TRUE)
    )
  }
  covar <- matrix(covar_value(n_ind * n_covar), n_ind, n_covar)
  start <- switch(pick(list("zero", "zero", "random", "huge", "nonfinite")),
    zero = rep(0, n_par),
    random = rnorm(n_par, sd = 3),
    huge = sample(c(-1e308, 1e308), n_par, replace = TRUE),
    nonfinite = sample(c(NaN, Inf, -Inf, 0), n_par, replace = TRUE)
  )
  maxit <- pick(list(0L, -1L, 1L, 3L, 25L, 200L))
  tol <- pick(list(1e-4, 1e-300, 0, -1, NaN, Inf, -Inf))
  verbose <- pick(list(0L, 2L))
  cont <- which(mass_flag == 0L)
  list(
    n_ind = n_ind, n_cont = length(cont), n_pos = n_pos, n_gen = n_gen,
    genoprob = as.double(genoprob), covar = as.double(covar),
    covar_cont = as.double(covar[cont, , drop = FALSE]), n_covar = n_covar,
    pheno = as.double(pheno), pheno_cont = as.double(pheno[cont]),
    mass_flag = as.integer(mass_flag), start = as.double(start),
    loglik = double(n_pos), bin_coef0 = double(n_pos), bin_coef1 = double(n_pos),
    cont_coef0 = double(n_pos), cont_coef1 = double(n_pos),
    maxit = maxit, tol = tol, verbose = verbose
  )
}

# Runs one entry case twice (the second time on outputs pre-filled with junk) and, when
# it has several positions, its last position alone. Runs in the child.
run_entry_case <- function(args) {
  # R then surrounds each copied argument with guard bytes and reports a write past
  # either end as an error, whatever the size of the vector.
  options(CBoundsCheck = TRUE)
  call <- function(a) {
    do.call(.C, c(list("R_pmscan_covar"), a, list(NAOK = TRUE, PACKAGE = "sorvex")))
  }
  outputs <- 13:17
  first <- call(args)
  junk <- args
  for (k in outputs) junk[[k]] <- rep(-12345.678, args$n_pos)
  second <- call(junk)
  last <- NULL
  if (args$n_pos >= 2L) {
    one <- args
    p <- args$n_pos
    gp <- array(args$genoprob, c(args$n_ind, p, args$n_gen))
    one$n_pos <- 1L
    one$genoprob <- as.double(gp[, p, , drop = FALSE])
    for (k in outputs) one[[k]] <- double(1)
    last <- call(one)[outputs]
  }
  list(first = first[outputs], second = second[outputs], last = last)
}

# What must hold for any consistent input: outputs of n_pos doubles; each loglik NA
# (R's NA, not a NaN), finite or -Inf; one "Didn't converge" warning per NA position;
# the same result again, whatever the outputs held before; and a position scanned
# alone gives what it gave among others. Returns the broken rules.
entry_case_problems <- function(args, res) {
  if (res$status == "error") return(paste("R error:", res$message))
  v <- res$value
  n_pos <- args$n_pos
  bad <- character(0)
  lens <- vapply(v$first, length, 1L)
  if (any(lens != n_pos)) bad <- c(bad, "an output does not have n_pos elements")
  ll <- v$first[[1]]
  ok_ll <- (is.na(ll) & !is.nan(ll)) | is.finite(ll) | (ll == -Inf & !is.na(ll))
  if (!all(ok_ll)) bad <- c(bad, sprintf("loglik not NA/finite/-Inf: %s", toString(ll)))
  n_dc <- sum(startsWith(res$warnings, "Didn't converge or singular matrix."))
  # The case is run twice plus the lone position, so the count of NA positions adds up.
  expect_dc <- 2L * sum(is.na(ll)) + if (!is.null(v$last)) is.na(v$last[[1]]) else 0L
  if (n_dc != expect_dc) {
    bad <- c(bad, sprintf("%d 'Didn't converge' warnings for %d NA positions", n_dc, expect_dc))
  }
  if (!identical(v$first, v$second)) bad <- c(bad, "a second identical call differs")
  if (!is.null(v$last)) {
    alone <- lapply(v$last, unname)
    among <- lapply(v$first, function(x) unname(x[n_pos]))
    if (!identical(alone, among)) bad <- c(bad, "the last position differs when scanned alone")
  }
  bad
}

# The per-part entry point on the data of an entry case: its first twelve arguments,
# then its own fourteen outputs, maxit and tol.
parts_entry_case <- function(args) {
  n_pos <- args$n_pos
  c(args[1:12], list(loglik_bin = double(n_pos), loglik_cont = double(n_pos),
                     status_bin = integer(n_pos), status_cont = integer(n_pos),
                     iter_bin = integer(n_pos), iter_cont = integer(n_pos),
                     fall_bin = double(n_pos), fall_cont = double(n_pos),
                     edge_bin = double(n_pos), rise_bin = double(n_pos),
                     rise_prev_bin = double(n_pos), rise_cont = double(n_pos),
                     rise_prev_cont = double(n_pos),
                     par_bin = double(n_pos * (args$n_gen + args$n_covar)),
                     maxit = args$maxit, tol = args$tol))
}

# Runs one per-part case as run_entry_case() runs an entry case: twice (the second time
# on outputs pre-filled with junk) and its last position alone. Runs in the child.
run_parts_case <- function(args) {
  options(CBoundsCheck = TRUE)
  call <- function(a) {
    do.call(.C, c(list("R_pmscan_parts"), a,
                  list(NAOK = TRUE, PACKAGE = "sorvex")))
  }
  outputs <- 13:26
  first <- call(args)
  junk <- args
  for (k in c(13:14, 19:26)) junk[[k]] <- rep(-12345.678, length(args[[k]]))
  for (k in 15:18) junk[[k]] <- rep(-99L, args$n_pos)
  second <- call(junk)
  last <- NULL
  if (args$n_pos >= 2L) {
    one <- args
    p <- args$n_pos
    gp <- array(args$genoprob, c(args$n_ind, p, args$n_gen))
    one$n_pos <- 1L
    one$genoprob <- as.double(gp[, p, , drop = FALSE])
    one[13:26] <- list(double(1), double(1), integer(1), integer(1), integer(1),
                       integer(1), double(1), double(1), double(1), double(1), double(1),
                       double(1), double(1), double(args$n_gen + args$n_covar))
    last <- call(one)[outputs]
  }
  list(first = first[outputs], second = second[outputs], last = last)
}

# What must hold for any consistent input of the per-part entry: outputs of n_pos
# elements; statuses 0 to 5; each log10 likelihood R's NA exactly where its status is
# 2 or more, and finite or -Inf where it is not; a positive fall exactly where the
# status is 1; iterations between 0 and maxit; no warning; the same result again,
# whatever the outputs held before; a position alone as among others. Returns the
# broken rules.
parts_case_problems <- function(args, res) {
  if (res$status == "error") return(paste("R error:", res$message))
  v <- res$value
  bad <- character(0)
  n_par <- args$n_gen + args$n_covar
  if (any(lengths(v$first[-14]) != args$n_pos) ||
      length(v$first[[14]]) != args$n_pos * n_par) {
    bad <- c(bad, "an output does not have n_pos elements (n_par a position for par_bin)")
  }
  for (k in 1:2) {
    ll <- v$first[[k]]
    status <- v$first[[k + 2]]
    bad <- c(bad, record_problems(ll, status, v$first[[k + 4]], v$first[[k + 6]],
                                  args$maxit, v$first[[8 + 2 * k]], v$first[[9 + 2 * k]]))
  }
  if (length(res$warnings)) bad <- c(bad, paste("warned:", toString(res$warnings)))
  if (!identical(v$first, v$second)) bad <- c(bad, "a second identical call differs")
  if (!is.null(v$last)) {
    among <- lapply(v$first, last_position, n_pos = args$n_pos)
    if (!identical(lapply(v$last, unname), among)) {
      bad <- c(bad, "the last position differs when scanned alone")
    }
  }
  bad
}

# The rules that a log10 likelihood and its record obey at every position, whatever
# the entry: codes 0 to 5; R's NA exactly where the code is 2 or more, a finite value
# or -Inf where not; a positive fall exactly where the
# code is 1 and 0 elsewhere; iterations between 0 and maxit, 0 after a singular first
# fit, maxit where the fit did not converge; the last rise minus the fall where the
# code is 1, a rise below tol where it is 0, NA where it is 2 or more, and the rise
# before it NA exactly where fewer than two iterations ran or the code is 2 or more.
record_problems <- function(ll, code, iter, fall, maxit, rise, rise_prev) {
  bad <- character(0)
  if (!all(code %in% 0:5)) return(sprintf("code not 0-5: %s", toString(code)))
  na_ok <- identical(is.na(ll) & !is.nan(ll), code >= 2L)
  stopped <- ll[code < 2L]
  value_ok <- !anyNA(stopped) && all(is.finite(stopped) | stopped == -Inf)
  if (!na_ok || !value_ok) {
    bad <- c(bad, sprintf("loglik %s with code %s", toString(ll), toString(code)))
  }
  if (!identical(!is.na(fall) & fall > 0, code == 1L) || any(fall[code != 1L] != 0)) {
    bad <- c(bad, sprintf("fall %s with code %s", toString(fall), toString(code)))
  }
  stopped <- code < 2L
  if (!identical(is.na(rise), !stopped) || !identical(rise[code == 1L], -fall[code == 1L]) ||
      any(rise[code == 0L] < 0)) {
    bad <- c(bad, sprintf("rise %s with code %s", toString(rise), toString(code)))
  }
  if (!identical(is.na(rise_prev), !stopped | iter < 2L)) {
    bad <- c(bad, sprintf("rise_prev %s with code %s, iterations %s", toString(rise_prev),
                          toString(code), toString(iter)))
  }
  n <- max(maxit, 0L)
  if (!all(iter >= 0L & iter <= n) || any(iter[code == 2L] != 0L) ||
      any(iter[code == 5L] != n)) {
    bad <- c(bad, sprintf("iterations %s with code %s", toString(iter), toString(code)))
  }
  bad
}

# The recording entry point on the data of an entry case: its first seventeen
# arguments, then its seven records, maxit and tol.
fits_entry_case <- function(args) {
  n_pos <- args$n_pos
  c(args[1:17], list(outcome = integer(n_pos), iterations = integer(n_pos),
                     fall = double(n_pos), edge = double(n_pos), rise = double(n_pos),
                     rise_prev = double(n_pos),
                     par = double(n_pos * (2L * (args$n_gen + args$n_covar) + 1L)),
                     maxit = args$maxit, tol = args$tol))
}

# Runs one recording case as run_entry_case() runs an entry case: twice (the second
# time on outputs pre-filled with junk) and its last position alone, and the warning
# entry once on the same data. Keeps what each entry warned and printed. Runs in the
# child.
run_fits_case <- function(args) {
  options(CBoundsCheck = TRUE)
  heard <- function(expr) {
    warnings <- character(0)
    printed <- utils::capture.output(value <- withCallingHandlers(expr, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
    list(value = value, warnings = warnings, printed = printed)
  }
  call <- function(a, entry = "R_pmscan_fits") {
    do.call(.C, c(list(entry), a, list(NAOK = TRUE, PACKAGE = "sorvex")))
  }
  outputs <- 13:24
  first <- heard(call(args))
  junk <- args
  for (k in c(13:17, 20:24)) junk[[k]] <- rep(-12345.678, length(args[[k]]))
  for (k in 18:19) junk[[k]] <- rep(-99L, args$n_pos)
  second <- heard(call(junk))
  covar_args <- c(args[1:17], list(maxit = args$maxit, tol = args$tol, verbose = 0L))
  old <- heard(call(covar_args, "R_pmscan_covar"))
  last <- NULL
  if (args$n_pos >= 2L) {
    one <- args
    p <- args$n_pos
    gp <- array(args$genoprob, c(args$n_ind, p, args$n_gen))
    one$n_pos <- 1L
    one$genoprob <- as.double(gp[, p, , drop = FALSE])
    one[13:24] <- list(double(1), double(1), double(1), double(1), double(1),
                       integer(1), integer(1), double(1), double(1), double(1), double(1),
                       double(2L * (args$n_gen + args$n_covar) + 1L))
    last <- call(one)[outputs]
  }
  list(first = first$value[outputs], second = second$value[outputs], last = last,
       fits_heard = c(first$warnings, second$warnings, first$printed, second$printed),
       old = old$value[13:17], old_warnings = old$warnings)
}

# What must hold for any consistent input of the recording entry: the warning entry's
# five outputs, bit for bit, and the warnings it raised, position by position, told by
# the codes; the rules of record_problems(); no warning and nothing printed; the same
# result again, whatever the outputs held before; a position alone as among others.
# Returns the broken rules.
fits_case_problems <- function(args, res) {
  if (res$status == "error") return(paste("R error:", res$message))
  v <- res$value
  bad <- character(0)
  n_all <- 2L * (args$n_gen + args$n_covar) + 1L
  if (any(lengths(v$first[-12]) != args$n_pos) ||
      length(v$first[[12]]) != args$n_pos * n_all) {
    bad <- c(bad, "an output does not have n_pos elements (2 n_par + 1 a position for par)")
  }
  if (!identical(unname(v$first[1:5]), unname(v$old))) {
    bad <- c(bad, "the five outputs differ from the warning entry's")
  }
  code <- v$first[[6]]
  bad <- c(bad, record_problems(v$first[[1]], code, v$first[[7]], v$first[[8]],
                                args$maxit, v$first[[10]], v$first[[11]]))
  if (!identical(warnings_of_codes(code), v$old_warnings)) {
    bad <- c(bad, "codes disagree with the warning entry's warnings")
  }
  if (length(v$fits_heard)) bad <- c(bad, paste("warned or printed:", toString(v$fits_heard)))
  if (!identical(v$first, v$second)) bad <- c(bad, "a second identical call differs")
  if (!is.null(v$last)) {
    among <- lapply(v$first, last_position, n_pos = args$n_pos)
    if (!identical(lapply(v$last, unname), among)) {
      bad <- c(bad, "the last position differs when scanned alone")
    }
  }
  bad
}

# Short description of a case for a failure message.
describe_entry_case <- function(args) {
  sprintf(
    "n_ind %d, n_gen %d, n_covar %d, n_pos %d, n_cont %d, maxit %d, tol %g",
    args$n_ind, args$n_gen, args$n_covar, args$n_pos, args$n_cont, args$maxit, args$tol
  )
}

# The elements of the last of n_pos positions in output `x`, which holds the same
# number for every position.
last_position <- function(x, n_pos) {
  k <- length(x) %/% n_pos
  unname(x[(n_pos - 1L) * k + seq_len(k)])
}

# Runs n seeded entry cases from seed0 and returns list(counts, problems).
fuzz_entry <- function(n, seed0) {
  seeds <- seed0 + seq_len(n) - 1L
  fuzz_run(lapply(seeds, extreme_entry_case), run_entry_case, entry_case_problems,
           function(args, k) sprintf("seed %d (%s)", seeds[k], describe_entry_case(args)))
}

# Runs n seeded recording cases (the data of the entry cases) from seed0 and returns
# list(counts, problems).
fuzz_fits <- function(n, seed0) {
  seeds <- seed0 + seq_len(n) - 1L
  cases <- lapply(seeds, function(seed) fits_entry_case(extreme_entry_case(seed)))
  fuzz_run(cases, run_fits_case, fits_case_problems,
           function(args, k) sprintf("seed %d (%s)", seeds[k], describe_entry_case(args)))
}

# Runs n seeded per-part cases (the data of the entry cases) from seed0 and returns
# list(counts, problems).
fuzz_parts <- function(n, seed0) {
  seeds <- seed0 + seq_len(n) - 1L
  cases <- lapply(seeds, function(seed) parts_entry_case(extreme_entry_case(seed)))
  fuzz_run(cases, run_parts_case, parts_case_problems,
           function(args, k) sprintf("seed %d (%s)", seeds[k], describe_entry_case(args)))
}
