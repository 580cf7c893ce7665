# What pmscan() costs beyond its native scan: time, allocations and peak memory, at
# 5000 x 2000 x 3 and 1000 x 500 x 3 (bench_sizes), the probabilities as one array and
# as a list of five chromosomes; no individual dropped, nothing rescaled.
# From the repository root: Rscript bench/bench-overhead.R [library]
#
# native = the bare .C calls of the scan, replayed with the very arguments pmscan()
# passed (caught once by a copy of sorvex:::scan_native whose .C records them); overhead
# = (pmscan - native) / native. alloc = bench::mark()'s mem_alloc of one pmscan() call in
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

# The .C argument lists of every native call one pmscan() run makes.
captured_calls <- function(x) {
  ns <- asNamespace("sorvex")
  original <- get("scan_native", ns)
  calls <- list()
  spy <- new.env(parent = environment(original))
  spy$.C <- function(...) {
    args <- list(...)
    calls[[length(calls) + 1L]] <<- args
    do.call(base::.C, args)
  }
  copy <- original
  environment(copy) <- spy
  utils::assignInNamespace("scan_native", copy, ns)
  on.exit(utils::assignInNamespace("scan_native", original, ns))
  invisible(run_pmscan(x))
  calls
}

replay <- function(calls) {
  for (a in calls) suppressWarnings(do.call(base::.C, a))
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
  calls <- captured_calls(x)
  # interleaved, so that both meet the same spells of load; fewer runs at the big size
  reps <- if (arrays > 1e8) 2L else 3L
  native <- total <- Inf
  for (r in seq_len(reps)) {
    native <- min(native, system.time(replay(calls))[["elapsed"]])
    total <- min(total, system.time(run_pmscan(x))[["elapsed"]])
  }
  alloc <- if (have_bench) {
    mark <- bench::mark(run_pmscan(x), iterations = 1, check = FALSE, filter_gc = FALSE)
    as.numeric(mark$mem_alloc) / arrays
  } else NA_real_
  data.frame(size = bench_label(s), layout = variant, n_covar = s$n_covar,
             mass_rate = s$mass_rate, seed = s$seed, native_calls = length(calls),
             native_s = native, pmscan_s = total, overhead = (total - native) / native,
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
