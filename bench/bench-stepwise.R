# Time of stepwise_loci() on a simulated three-locus F2 (an epistatic pair and a locus
# acting only on the point mass, as design `three` of sim-stepwise.R): 300
# individuals, 5 autosomes of 100 cM, markers every 10 cM and a grid every `step` cM,
# forward to 5 loci with interactions and refinement, then backward. Serial and on
# `workers` forks, in `reps` interleaved rounds (bench/common.R; each round runs both,
# the order turning between rounds): the median time of each, the speed-up as the
# median of the ratios within a round, the load at the rounds' starts and ends, and
# the check that both give the same path. Also the share of the time in the candidate
# scans (profile_locus()) of the serial runs (median over rounds). Not run by the tests.
#   Rscript bench/bench-stepwise.R [library] [workers] [reps] [step]
source("bench/setup.R")
source("bench/common.R")
arg <- function(i, default) {
  if (length(bench_args) >= i && nzchar(bench_args[[i]])) as.numeric(bench_args[[i]]) else default
}
workers <- as.integer(arg(2L, 4))
reps <- as.integer(arg(3L, 3))
step <- arg(4L, 2)
ns <- asNamespace("sorvex")

set.seed(24)
n_ind <- 300L
map <- stats::setNames(rep(list(seq(0, 100, by = 10)), 5L), as.character(1:5))
sim <- ns$breed_cross("f2", n_ind, map)
code <- function(chr, pos) {
  match(sim$geno[[chr]][, match(pos, map[[chr]])], c("AA", "AB", "BB")) - 2
}
g1 <- code("1", 30)
g2 <- code("2", 60)
g4 <- code("4", 50)
eta <- -0.2 + 0.4 * g1 + 0.4 * g2 + 0.8 * g1 * g2 + 0.8 * g4
level <- 5 + 0.3 * g1 + 0.3 * g2 + 0.6 * g1 * g2
trait <- stats::setNames(ifelse(stats::runif(n_ind) < stats::plogis(eta), 0,
                                level + stats::rnorm(n_ind)), sim$id)
probs <- suppressMessages(calc_genoprob(ns$as_cross(sim), step = step))
n_pos <- sum(vapply(probs, function(a) dim(a)[2L], 1L))
# penalties of the size calc_penalties() gives for such a cross (see sim-stepwise.R)
pen <- c(main = 3.5, heavy = 5, light = 3)

cat(sprintf("stepwise_loci(): F2, %d individuals, %d positions (grid %g cM), max_loci 5, interactions, refine; load %s\n",
            n_ind, n_pos, step, paste(round(as.numeric(strsplit(
              sub(".*average: ", "", system("uptime", intern = TRUE)), ", ")[[1]]), 2),
              collapse = " ")))

# the time in profile_locus(), counted on the serial run
in_profiles <- 0
timed_profile <- ns$profile_locus
assignInNamespace("profile_locus", function(...) {
  t0 <- proc.time()[["elapsed"]]
  on.exit(in_profiles <<- in_profiles + proc.time()[["elapsed"]] - t0)
  timed_profile(...)
}, "sorvex")

run <- function(cores) {
  suppressMessages(stepwise_loci(probs, trait, penalties = pen, max_loci = 5, cores = cores))
}
res <- list()
shares <- numeric(0)
x <- interleaved_rounds(list(
  serial = function() {
    in_profiles <<- 0
    t <- system.time(res$serial <<- run(1L))[["elapsed"]]
    shares[length(shares) + 1L] <<- in_profiles / t
    bench_seconds(serial = t)
  },
  parallel = function() res$parallel <<- run(workers)), reps, quiet = TRUE)
assignInNamespace("profile_locus", timed_profile, "sorvex")
cat(sprintf("serial: median %.1f s; %d workers: median %.1f s (speed-up %.2f); candidate scans %.0f%% of the serial time\n",
            median_seconds(x, "serial"), workers, median_seconds(x, "parallel"),
            median_ratio(x, "serial", "parallel"), 100 * stats::median(shares)))
cat(load_note(x), "\n")
cat("same path and chosen model serial and parallel:",
    identical(res$serial$path, res$parallel$path) &&
      identical(res$serial$models, res$parallel$models), "\n")
print(res$serial)
