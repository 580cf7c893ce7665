# Times the additive two-locus fit of design_native() against the native scan on the
# same 9-class arrays: products of the probabilities of two positions of the example
# cross (F2, 300 individuals), 5 design columns per part. The fits run once per round
# in 7 interleaved rounds (bench/common.R), the order turning between rounds: each time
# is the median over rounds, vs_scan_1e4 (positions per second against the native scan
# at tol 1e-4) the median of that ratio within a round, and the 1-minute load at the
# rounds' starts and ends is printed. Not run by the tests. From the repository root,
# after tools/setup.sh has installed the package into .lib:
#   Rscript bench/bench-design.R [library]
source("bench/setup.R")
source("bench/common.R")
source(file.path("tests", "testthat", "helper-scan.R"))

ns <- asNamespace("sorvex")
probs <- suppressMessages(calc_genoprob(example_cross, step = 2))
ids <- example_cross$pheno$id
seg <- suppressMessages(prepared_scan(
  probs, setNames(example_cross$pheno$trait, ids),
  data.frame(sex = example_cross$pheno$sex, row.names = ids)
))
take <- function(chr) {
  a <- seg$chrs[[chr]]
  if (!is.null(seg$keep)) a <- a[seg$keep, , , drop = FALSE]
  a
}

# pairs of positions of chromosomes 1 and 3, the first locus fastest
n_pair <- 200
a1 <- take("1")
a3 <- take("3")
with_seed <- function(seed, code) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  set.seed(seed)
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  code
}
j1 <- with_seed(1, sample(dim(a1)[2], n_pair, replace = TRUE))
j3 <- with_seed(2, sample(dim(a3)[2], n_pair, replace = TRUE))
arr <- array(0, c(dim(a1)[1], n_pair, 9))
for (h2 in 1:3) for (h1 in 1:3) arr[, , h1 + 3 * (h2 - 1)] <- a1[, j1, h1] * a3[, j3, h2]

x <- ns$loci_design(c(3, 3))
start9 <- ns$design_start_coef(seg$flag, seg$covar, diag(9))
start_add <- ns$design_start_coef(seg$flag, seg$covar, x)
reps <- 7

runs <- list(
  scan_native_tol1e4 = function() {
    ns$scan_native(arr, seg$pheno, seg$flag, seg$covar, start9, 4000L, 1e-4)
  },
  scan_native_tol1e10 = function() {
    ns$scan_native(arr, seg$pheno, seg$flag, seg$covar, start9, 1e5L, 1e-10)
  },
  design_additive_tol1e4 = function() {
    ns$design_native(arr, seg$pheno, seg$flag, seg$covar, start_add, x, x, "joint",
                     4000L, 1e-4)
  },
  design_additive_tol1e10 = function() {
    ns$design_native(arr, seg$pheno, seg$flag, seg$covar, start_add, x, x, "joint",
                     10000L, 1e-10)
  },
  design_identity_tol1e10 = function() {
    ns$design_native(arr, seg$pheno, seg$flag, seg$covar, start9, diag(9), diag(9),
                     "joint", 10000L, 1e-10)
  },
  r_fit_additive_tol1e10 = function() {
    for (k in seq_len(20)) {
      ns$fit_mixture(arr[, k, ], seg$flag, seg$pheno, seg$covar, design = list(bin = x, cont = x))
    }
  }
)
n_of <- stats::setNames(c(rep(n_pair, 5), 20), names(runs))
values <- lapply(runs, function(f) f())
x <- interleaved_rounds(runs, reps, quiet = TRUE)
rows <- lapply(names(runs), function(nm) {
  res <- values[[nm]]
  iters <- if (is.list(res)) mean(res$iterations) else NA
  conv <- if (is.list(res)) mean(res$outcome == "converged") else NA
  data.frame(fit = nm, positions = n_of[[nm]], median_s = median_seconds(x, nm),
             pos_per_s = n_of[[nm]] / median_seconds(x, nm), mean_iter = iters,
             converged = conv,
             vs_scan_1e4 = median_ratio(x, n_of[[nm]] * per_round(x, names(runs)[1]),
                                        n_of[[1]] * per_round(x, nm)))
})
table <- do.call(rbind, rows)
cat(sprintf("9-class positions of the example cross (%d individuals, %d pairs), medians of %d interleaved rounds; %s\n",
            dim(arr)[1], n_pair, reps, load_note(x)))
print(table, row.names = FALSE, digits = 3, width = 120)
