# What pmscan() costs beyond its native fits: time by part, allocations and peak memory,
# at 5000 x 2000 x 3 and 1000 x 500 x 3 (bench_sizes), the probabilities as one array
# and as a list of five chromosomes; no individual dropped, nothing rescaled.
# From the repository root:
#   Rscript bench/bench-overhead.R [library] [other library] [rounds]
# With a second library the two take turns, round after round (each run a fresh R
# process), and the table gives each one's medians and the median of the per-round
# ratios of their overheads; the load is noted with every round.
#
# native = the time of the fits' .C calls (the scan's, and the refits' apart), timed
# inside the same run through copies of the functions of R/native.R whose .C times
# itself; overhead = (pmscan - native) / native, the R layer's own share. The parts:
# check = check_genoprob(), setup = the rest of scan_setup() (traits, no-locus fits),
# data = task_data(), assemble = assemble_scans(). alloc = the bytes R allocated during
# one pmscan() call (bench::bench_memory()), peak = the rise of the peak resident size
# during it over the resident size once the caller's data are loaded; both in
# probability arrays (n_ind x n_pos x n_gen doubles), from a separate run.
source("bench/setup.R")
source("bench/data.R")
options(width = 160)

# The caller's data of a variant: "1 chr" (one array) or "5 chr" (a list of five).
caller_data <- function(d, variant) {
  gp <- d$genoprob
  if (variant == "5 chr") {
    n_pos <- dim(gp)[2L]
    parts <- split(seq_len(n_pos), cut(seq_len(n_pos), 5L, labels = FALSE))
    gp <- lapply(parts, function(p) gp[, p, , drop = FALSE])
    names(gp) <- as.character(seq_along(gp))
  }
  list(genoprob = gp, pheno = d$pheno, covar = d$covar, mass_flag = d$mass_flag == 1L)
}

run_pmscan <- function(x) {
  suppressMessages(pmscan(x$genoprob, x$pheno, x$covar, mass_flag = x$mass_flag,
                          progress = FALSE))
}

# Replaces the namespace function `name` by one that adds its elapsed seconds to
# clock[[slot]]; with `inner = TRUE` only its .C call is timed (a copy of the function
# whose .C is a timing wrapper). Returns a function that puts the original back.
time_in_namespace <- function(name, clock, slot, inner = FALSE) {
  ns <- asNamespace("sorvex")
  original <- get(name, ns)
  if (inner) {
    spy <- new.env(parent = environment(original))
    spy$.C <- compiler::cmpfun(function(...) {
      t0 <- proc.time()[["elapsed"]]
      on.exit(clock[[slot]] <- clock[[slot]] + proc.time()[["elapsed"]] - t0)
      base::.C(...)
    })
    timed <- original
    environment(timed) <- spy
  } else {
    timed <- function(...) {
      t0 <- proc.time()[["elapsed"]]
      on.exit(clock[[slot]] <- clock[[slot]] + proc.time()[["elapsed"]] - t0)
      original(...)
    }
  }
  # compiled now, or the JIT would compile it during the timed run, a cost of the
  # bench, not of pmscan()
  utils::assignInNamespace(name, compiler::cmpfun(timed), ns)
  function() utils::assignInNamespace(name, original, ns)
}

# One pmscan() run with its parts timed from inside: the elapsed seconds of the whole
# call and of each part. Every part comes from the same run, so a spell of load moves
# them together.
timed_run <- function(x) {
  clock <- new.env()
  slots <- c("native", "refit", "check", "setup", "data", "assemble")
  for (s in slots) clock[[s]] <- 0
  restore <- list(
    time_in_namespace("scan_native", clock, "native", inner = TRUE),
    time_in_namespace("parts_native", clock, "native", inner = TRUE),
    time_in_namespace("design_native", clock, "native", inner = TRUE),
    time_in_namespace("refit_native", clock, "refit", inner = TRUE),
    time_in_namespace("check_genoprob", clock, "check"),
    time_in_namespace("scan_setup", clock, "setup"),
    time_in_namespace("task_data", clock, "data"),
    time_in_namespace("assemble_scans", clock, "assemble"))
  on.exit(for (r in restore) r())
  total <- system.time(run_pmscan(x))[["elapsed"]]
  out <- c(total = total, unlist(mget(slots, clock)))
  out[["setup"]] <- out[["setup"]] - out[["check"]]
  out
}

vm_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field), s, value = TRUE)))
}

# The child process of one run: the timed run, then (with `memory`) another run for the
# peak resident size and the allocations, in probability arrays.
child_run <- function(rds, variant, memory) {
  d <- readRDS(rds)
  x <- caller_data(d, variant)
  arrays <- 8 * prod(dim(d$genoprob))
  rm(d)
  invisible(gc())
  out <- timed_run(x)
  peak <- alloc <- NA_real_
  if (memory) {
    invisible(gc())
    base <- vm_kb("VmRSS")
    cat("5", file = "/proc/self/clear_refs")  # restarts VmHWM from the current size
    invisible(run_pmscan(x))
    peak <- (vm_kb("VmHWM") - base) * 1024 / arrays
    if (requireNamespace("bench", quietly = TRUE)) {
      alloc <- sum(as.numeric(bench::bench_memory(run_pmscan(x))$mem_alloc)) / arrays
    }
  }
  c(out, alloc = alloc, peak = peak)
}

loadavg <- function() scan("/proc/loadavg", "", 1, quiet = TRUE)

fresh_run <- function(lib, rds, variant, memory) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("bench/bench-overhead.R", shQuote(lib), "--run", rds, shQuote(variant),
                   as.integer(memory)), stdout = TRUE)
  v <- scan(text = utils::tail(out, 1L), quiet = TRUE)
  names(v) <- c("total", "native", "refit", "check", "setup", "data", "assemble",
                "alloc", "peak")
  v
}

overhead_main <- function(libs, rounds) {
  cat(sprintf("== R-side overhead of pmscan() (libraries %s; %d interleaved rounds) ==\n",
              paste(libs, collapse = " and "), rounds))
  rows <- list()
  for (r in c(2L, 1L)) {
    s <- bench_sizes[r, ]
    rds <- tempfile(fileext = ".rds")
    saveRDS(bench_data(s), rds, compress = FALSE)
    for (variant in c("1 chr", "5 chr")) {
      runs <- lapply(libs, function(l) list())
      loads <- character(0)
      for (k in seq_len(rounds)) {
        loads <- c(loads, loadavg())
        # the libraries take turns, and which goes first alternates
        for (i in if (k %% 2L) seq_along(libs) else rev(seq_along(libs))) {
          runs[[i]][[k]] <- fresh_run(libs[[i]], rds, variant, memory = k == 1L)
        }
      }
      over <- lapply(runs, function(rs) {
        vapply(rs, function(v) (v[["total"]] - v[["native"]] - v[["refit"]]) /
                 (v[["native"]] + v[["refit"]]), 1)
      })
      for (i in seq_along(libs)) {
        m <- do.call(rbind, runs[[i]])
        med <- apply(m, 2L, stats::median, na.rm = TRUE)
        rows[[length(rows) + 1L]] <- data.frame(
          size = bench_label(s), layout = variant, lib = basename(libs[[i]]),
          total_s = med[["total"]], native_s = med[["native"]], refit_s = med[["refit"]],
          overhead = stats::median(over[[i]]), check_s = med[["check"]],
          setup_s = med[["setup"]], data_s = med[["data"]],
          assemble_s = med[["assemble"]], alloc_arrays = m[1L, "alloc"],
          peak_arrays = m[1L, "peak"],
          ratio = if (i > 1L) stats::median(over[[i]] / over[[1L]]) else NA_real_,
          load = paste(loads, collapse = " "))
      }
    }
    unlink(rds)
  }
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
  cat("overhead = (total - native - refit) / (native + refit), median of the rounds; ratio =",
      "median per-round overhead of this library / the first's; alloc_arrays and",
      "peak_arrays in multiples of the probability array (first round); load = the",
      "1-minute load average at the start of each round\n\n")
}

if (length(bench_args) >= 5L && bench_args[[2]] == "--run") {
  cat(child_run(bench_args[[3]], bench_args[[4]], bench_args[[5]] == "1"), "\n")
} else {
  libs <- normalizePath(c(bench_lib, if (length(bench_args) >= 2L) bench_args[[2]]))
  rounds <- if (length(bench_args) >= 3L) as.integer(bench_args[[3]]) else 3L
  overhead_main(libs, rounds)
}
