# The cost of permuting all individuals when a trait dropped some: each permutation of a
# task copies the genotype rows whose phenotype side it kept. Timed against the scan of
# those rows, per permutation and chromosome, and end to end against a run given only
# the kept individuals (the same native work without the copies). example_cross, its
# trait missing for `n_missing` more individuals off the point mass.
#   Rscript bench/bench-perm-rows.R [lib] [n_missing] [n_perm] [rounds]
# Each comparison runs its programs once per round in `rounds` interleaved rounds
# (default 5; bench/common.R), the order turning between rounds: times are medians
# over rounds, copy_share and ratio medians of the ratios within a round, and the
# 1-minute load at the rounds' starts and ends is printed with each table.
source("bench/setup.R")
source("bench/common.R")
n_missing <- if (length(bench_args) > 1) as.integer(bench_args[[2]]) else 30L
n_perm <- if (length(bench_args) > 2) as.integer(bench_args[[3]]) else 20L
n_rounds <- if (length(bench_args) > 3) as.integer(bench_args[[4]]) else 5L
loads <- list()

probs <- calc_genoprob(example_cross, step = 2)
ids <- example_cross$pheno$id
trait <- stats::setNames(example_cross$pheno$trait, ids)
set.seed(1)
trait[sample(which(!is.na(trait) & trait != 0), n_missing)] <- NA
covar <- data.frame(sex = example_cross$pheno$sex, row.names = ids)
ns <- asNamespace("sorvex")

# Per chromosome, seconds per permutation of the row copy alone and of the whole
# permutation scan of a task of that chromosome (copy included).
per_chromosome <- function(parts) {
  plan <- suppressMessages(ns$scan_setup(ns$scan_arguments(probs, trait, covar,
                                                            parts = parts)))
  prep <- plan$segments[[1L]]
  perms <- ns$draw_perms(prep$n_ind, n_perm, 5L)
  do.call(rbind, lapply(seq_along(prep$chrs), function(c) {
    task <- ns$new_task("perm", 1L, c, seq_len(dim(prep$chrs[[c]])[2L]), perms,
                        seq_len(n_perm))
    p <- ns$task_data(task, plan)
    rows <- lapply(seq_len(n_perm), function(k) ns$perm_pairs(perms[, k], prep$keep)$geno)
    x <- interleaved_rounds(list(
      # 50 passes: one copy takes well under the timer's resolution
      copy = function() {
        t <- system.time(for (i in 1:50) for (r in rows) p$genoprob[r, , , drop = FALSE])
        bench_seconds(copy = t[["elapsed"]] / (50 * n_perm))
      },
      scan = function() {
        bench_seconds(scan = system.time(ns$perm_maxima(p))[["elapsed"]] / n_perm)
      }), n_rounds, quiet = TRUE)
    loads[[length(loads) + 1L]] <<- x$load
    data.frame(parts = parts, chr = names(prep$chrs)[c], positions = length(task$idx),
               copy_ms = round(1e3 * median_seconds(x, "copy"), 4),
               perm_scan_ms = round(1e3 * median_seconds(x, "scan"), 2),
               copy_share = round(median_ratio(x, "copy", "scan"), 4))
  }))
}

# End to end, serially: the run with dropped individuals against one given only the kept
# individuals, whose permutations need no copy.
end_to_end <- function(parts) {
  kept <- !is.na(trait)
  sub <- probs[kept, ]
  x <- interleaved_rounds(list(
    all = function() {
      suppressMessages(pmscan_perm(probs, trait, covar, parts = parts, n_perm = n_perm,
                                   seed = 2))
    },
    kept = function() {
      pmscan_perm(sub, trait[kept], covar[kept, , drop = FALSE], parts = parts,
                  n_perm = n_perm, seed = 2)
    }), n_rounds, quiet = TRUE)
  loads[[length(loads) + 1L]] <<- x$load
  data.frame(parts = parts, all_s = round(median_seconds(x, "all"), 2),
             kept_only_s = round(median_seconds(x, "kept"), 2),
             ratio = round(median_ratio(x, "all", "kept"), 3))
}

# The range of the 1-minute load over the rounds since the last call.
rounds_load <- function() {
  l <- do.call(rbind, loads)
  loads <<- list()
  sprintf("rounds' load %.2f to %.2f", min(l), max(l))
}

load <- function() paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")
cat(sprintf("%d individuals, %d kept, %d permutations; load %s\n", length(trait),
            sum(!is.na(trait)), n_perm, load()))
print(rbind(per_chromosome(FALSE), per_chromosome(TRUE)), row.names = FALSE)
cat(rounds_load(), "\n")
cat(sprintf("\nWhole runs, serial; load %s\n", load()))
print(rbind(end_to_end(FALSE), end_to_end(TRUE)), row.names = FALSE)
cat(rounds_load(), "\n")
