# What pmscan() costs beyond its native scan: time, allocations and peak memory, at
# 5000 x 2000 x 3 and 1000 x 500 x 3 (bench_sizes), the probabilities as one array and
# as a list of five chromosomes; no individual dropped, nothing rescaled.
# From the repository root: Rscript bench/bench-overhead.R [library]
#
# native = the time pmscan() spent in its .C calls, timed inside the same run (through a
# copy of sorvex:::scan_native whose .C times itself); the best of 2-3 runs; overhead =
# (pmscan - native) / native. alloc = bench::mark()'s mem_alloc of one pmscan() call in
# probability arrays (n_ind x n_pos x n_gen doubles). peak = VmHWM of a fresh R process
# during pmscan() minus its resident size once the caller's data are loaded, in arrays.
# With `--peak <rds> <variant>` the script is that fresh process and prints the number.
source("bench/setup.R")
source("bench/data.R")
options(width = 150)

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
  pmscan(x$genoprob, x$pheno, x$covar, mass_flag = x$mass_flag, progress = FALSE)
}

# One pmscan() run with its .C calls timed from inside: c(total, native, calls), the
# elapsed seconds of the whole call, of its .C calls and their number. Both times come
# from the same run, so a spell of load on the machine moves them together. The .C is
# a recording copy of sorvex:::scan_native's, which adds one closure call per chunk.
timed_run <- function(x) {
  ns <- asNamespace("sorvex")
  original <- get("scan_native", ns)
  native <- 0
  calls <- 0L
  spy <- new.env(parent = environment(original))
  spy$.C <- function(...) {
    t0 <- proc.time()[["elapsed"]]
    on.exit({
      native <<- native + proc.time()[["elapsed"]] - t0
      calls <<- calls + 1L
    })
    base::.C(...)
  }
  copy <- original
  environment(copy) <- spy
  utils::assignInNamespace("scan_native", copy, ns)
  on.exit(utils::assignInNamespace("scan_native", original, ns))
  total <- system.time(run_pmscan(x))[["elapsed"]]
  c(total = total, native = native, calls = calls)
}

vm_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field), s, value = TRUE)))
}

# In a fresh process: the rise of the peak resident size during pmscan() over the
# resident size with the caller's data loaded, in probability arrays.
peak_in_arrays <- function(rds, variant) {
  d <- readRDS(rds)
  x <- caller_data(d, variant)
  arrays <- 8 * prod(dim(d$genoprob))
  rm(d)
  invisible(gc())
  base <- vm_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")  # restarts VmHWM from the current size
  invisible(run_pmscan(x))
  (vm_kb("VmHWM") - base) * 1024 / arrays
}

fresh_peak <- function(rds, variant) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("bench/bench-overhead.R", shQuote(bench_lib), "--peak", rds,
                   shQuote(variant)), stdout = TRUE)
  as.numeric(utils::tail(out, 1L))
}

have_bench <- requireNamespace("bench", quietly = TRUE) &&
  Sys.getenv("SORVEX_BENCH_NO_ALLOC") != "1"

overhead_row <- function(s, variant, rds) {
  d <- readRDS(rds)
  x <- caller_data(d, variant)
  arrays <- 8 * prod(dim(d$genoprob))
  runs <- vapply(seq_len(if (arrays > 1e8) 2L else 3L), function(r) timed_run(x),
                 numeric(3))
  best <- runs[, which.min(runs["total", ])]
  alloc <- if (have_bench) {
    mark <- bench::mark(run_pmscan(x), iterations = 1, check = FALSE, filter_gc = FALSE)
    as.numeric(mark$mem_alloc) / arrays
  } else NA_real_
  data.frame(size = bench_label(s), layout = variant, n_covar = s$n_covar,
             mass_rate = s$mass_rate, seed = s$seed, native_calls = best[["calls"]],
             native_s = best[["native"]], pmscan_s = best[["total"]],
             overhead = (best[["total"]] - best[["native"]]) / best[["native"]],
             alloc_arrays = alloc, peak_arrays = fresh_peak(rds, variant))
}

overhead_main <- function() {
  cat(sprintf("== R-side overhead of pmscan() (library %s, load %s) ==\n", bench_lib,
              paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
  if (!have_bench) cat("package bench not available: no allocation column\n")
  rows <- list()
  for (r in c(2L, 1L)) {
    s <- bench_sizes[r, ]
    rds <- tempfile(fileext = ".rds")
    saveRDS(bench_data(s), rds, compress = FALSE)
    for (variant in c("1 chr", "5 chr")) {
      rows[[length(rows) + 1L]] <- overhead_row(s, variant, rds)
    }
    unlink(rds)
  }
  print(do.call(rbind, rows), row.names = FALSE, digits = 3)
  cat("overhead = (pmscan - native) / native; alloc_arrays and peak_arrays in multiples",
      "of the probability array\n\n")
}

if (length(bench_args) >= 4L && bench_args[[2]] == "--peak") {
  cat(peak_in_arrays(bench_args[[3]], bench_args[[4]]), "\n")
} else {
  overhead_main()
}
