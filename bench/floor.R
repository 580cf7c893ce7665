# The mandated-call loop (bench/floor.c): the time of only the transcendental calls the
# native scan's operations must make, at the iteration counts of each position. Source
# from the repository root after bench/setup.R and bench/data.R; floor.c is built here
# with R CMD SHLIB, R's own flags, into a temporary directory.

floor_dll <- local({
  dll <- NULL
  function() {
    if (!is.null(dll)) return(dll)
    dir <- tempfile("floor")
    dir.create(dir)
    file.copy(file.path("bench", "floor.c"), dir)
    so <- file.path(dir, paste0("floor", .Platform$dynlib.ext))
    old <- setwd(dir)
    on.exit(setwd(old))
    out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "floor.c"),
                   stdout = TRUE, stderr = TRUE)
    if (!file.exists(so)) stop("building floor.c failed:\n", paste(out, collapse = "\n"))
    dll <<- dyn.load(so)
    dll
  }
})

# The loop's arguments from the twenty .C arguments of a scan (bench_entry_args()): the
# binary predictor at the start for every individual and genotype, and the continuous
# mean and sd of the individuals off the point mass, so that exp and Rf_dnorm4 see the
# values they see in the scan.
floor_inputs <- function(args) {
  n_ind <- args$n_ind
  n_gen <- args$n_gen
  covar <- matrix(args$covar, n_ind, args$n_covar)
  slopes <- args$start[n_gen + seq_len(args$n_covar)]
  eta <- outer(as.vector(covar %*% slopes), args$start[seq_len(n_gen)], "+")
  cont <- args$mass_flag == 0L
  list(eta = as.double(eta), mu = rep(mean(args$pheno[cont]), n_gen),
       sd = stats::sd(args$pheno[cont]))
}

# Best elapsed seconds of `reps` runs of the loop over the positions of `args`, position
# pos making the calls of iters[pos] EM iterations after its set-up pass. A run of a
# small size may repeat the loop `times` times; the time is then per loop.
floor_seconds <- function(args, iters, reps = 3, times = 1) {
  stopifnot(length(iters) == args$n_pos)
  floor_dll()
  inp <- floor_inputs(args)
  call <- function() {
    .C("floor_loop", args$n_ind, args$n_gen, args$n_pos, inp$eta, args$pheno,
       args$mass_flag, inp$mu, inp$sd, as.integer(iters), sink = 0.0, PACKAGE = "floor")
  }
  run <- function(r) system.time(for (t in seq_len(times)) call())[["elapsed"]] / times
  min(vapply(seq_len(reps), run, 1))
}
