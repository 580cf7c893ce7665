# Profiles of a multiple-locus model on the example cross at 2 cM (298 individuals kept):
# a new third locus moved over every autosome (the search's step) and the second locus
# of the model along its own chromosome, serially and on forked workers, as candidate
# positions per second; and where the time of a serial profile goes: the joint class
# probabilities of the candidates, the native design fits, and the R refits. Serial and
# forked runs of a profile take turns in `reps` interleaved rounds (bench/common.R, the
# order turning between rounds): times are medians over rounds, speedup the median of
# serial / forked within a round, with the load at the rounds' starts and ends.
#   Rscript bench/bench-profile-loci.R [lib] [cores] [reps]
source("bench/setup.R")
source("bench/common.R")
cores <- if (length(bench_args) > 1) as.integer(bench_args[[2]]) else 3L
reps <- if (length(bench_args) > 2) as.integer(bench_args[[3]]) else 3L
ns <- asNamespace("sorvex")

probs <- calc_genoprob(example_cross, step = 2)
trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
setup <- suppressMessages(ns$loci_setup(probs, trait, covar))
loci <- data.frame(chr = c("1", "2"), pos = c(30, 50))

median_of <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) {
    system.time(eval(expr, env))[["elapsed"]]
  }, 1))
}

# Seconds spent in `fn` of the namespace while `expr` runs once.
time_in <- function(fn, expr) {
  real <- get(fn, ns)
  spent <- 0
  unlockBinding(fn, ns)
  assign(fn, function(...) {
    t <- system.time(v <- real(...))[["elapsed"]]
    spent <<- spent + t
    v
  }, envir = ns)
  on.exit({
    assign(fn, real, envir = ns)
    lockBinding(fn, ns)
  })
  force(expr)
  spent
}

cat(sprintf("uptime: %s\n", system("uptime", intern = TRUE)))
rows <- list()
for (case in list(list(label = "new locus, all autosomes", which = 3L, chr = NULL,
                       inter = NULL),
                  list(label = "new locus x L1, all autosomes", which = 3L, chr = NULL,
                       inter = list(c(1, 3))),
                  list(label = "L2 along chromosome 2", which = 2L, chr = NULL,
                       inter = NULL))) {
  run <- function(n) ns$profile_locus(setup, loci, case$inter, which = case$which,
                                      chr = case$chr, cores = n)
  prof <- run(1L)
  n_cand <- nrow(prof)
  x <- interleaved_rounds(list(serial = function() run(1L), forked = function() run(cores)),
                          reps, quiet = TRUE)
  serial <- median_seconds(x, "serial")
  forked <- median_seconds(x, "forked")
  rows[[length(rows) + 1L]] <- data.frame(
    profile = case$label, candidates = n_cand, classes = 3L^max(2L, case$which),
    serial_s = serial, per_s_serial = n_cand / serial,
    forked_s = forked, per_s_forked = n_cand / forked, cores = cores,
    speedup = median_ratio(x, "serial", "forked"),
    load = sprintf("%.1f-%.1f", min(x$load), max(x$load)))
}
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

cat("\nWhere a serial profile of a new locus over all autosomes goes",
    "(seconds; the R fits are the refits):\n")
total <- system.time(ns$profile_locus(setup, loci, which = 3L))[["elapsed"]]
prob_s <- time_in("profile_task_data", ns$profile_locus(setup, loci, which = 3L))
native_s <- time_in("design_native", ns$profile_locus(setup, loci, which = 3L))
refit_s <- time_in("fit_mixture", ns$profile_locus(setup, loci, which = 3L))
print(data.frame(total = total, joint_probabilities = prob_s, native_fits = native_s,
                 r_fits = refit_s), digits = 3, row.names = FALSE)

# a one-locus scan position for comparison: the 1D scan's positions per second
one <- median_of(pmscan(probs, trait, covar, control = pmscan_control(tol = 1e-10)))
n_pos <- sum(vapply(probs, function(a) dim(a)[2L], 1L))
cat(sprintf("\n1D scan at tol 1e-10: %d positions in %.2f s, %.0f per second\n", n_pos,
            one, n_pos / one))
cat(sprintf("uptime: %s\n", system("uptime", intern = TRUE)))
