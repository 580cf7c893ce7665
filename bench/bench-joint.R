# Times the joint genotype probabilities of every pair of positions of
# calc_genoprob(example_cross, step = 2) (346 positions, about 60 000 pairs, 300
# individuals): pairs on one chromosome by the native walk, given as a 2D scan chunk
# gives them (first position outer, second ascending), and pairs on two chromosomes as
# products of the marginals; beside the time of calc_genoprob() itself. Also loci_genoprob()
# of 3 and 6 loci. Medians of 5 runs; what is compared (the pairs with calc_genoprob(),
# the native entry with its wrapper) runs in 5 interleaved rounds (bench/common.R), the
# order turning between rounds, and a ratio is the median of the ratios within a round.
# Not run by the tests. From the repository root:
#   Rscript bench/bench-joint.R [library]
source("bench/setup.R")
source("bench/common.R")
joint_genoprob <- sorvex:::joint_genoprob
loci_genoprob <- sorvex:::loci_genoprob

median_of <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], 1))
}

cat(sprintf("load average at start: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
gp <- suppressMessages(calc_genoprob(example_cross, step = 2))
n_pos <- vapply(gp, function(x) dim(x)[2L], 1L)
chrs <- names(gp)

# every pair of one chromosome, pos1 < pos2, in scan order
same_pairs <- lapply(n_pos, function(n) {
  p <- which(upper.tri(diag(n)), arr.ind = TRUE)
  p[order(p[, 1L], p[, 2L]), , drop = FALSE]
})
run_same <- function() {
  for (c in chrs) joint_genoprob(gp, c, same_pairs[[c]][, 1L], c, same_pairs[[c]][, 2L])
}
run_cross <- function() {
  for (a in seq_along(chrs)) for (b in seq_along(chrs)) {
    if (a >= b) next
    g <- expand.grid(p2 = seq_len(n_pos[b]), p1 = seq_len(n_pos[a]))
    joint_genoprob(gp, chrs[a], g$p1, chrs[b], g$p2)
  }
}
n_same <- sum(vapply(same_pairs, nrow, 1L))
n_cross <- (sum(n_pos)^2 - sum(n_pos^2)) / 2
pairs_x <- interleaved_rounds(list(
  gp = function() suppressMessages(calc_genoprob(example_cross, step = 2)),
  same = run_same, cross = run_cross), 5L, quiet = TRUE)
t_gp <- median_seconds(pairs_x, "gp")
t_same <- median_seconds(pairs_x, "same")
t_cross <- median_seconds(pairs_x, "cross")
n_ind <- dim(gp[[1L]])[1L]
cat(sprintf("calc_genoprob(example_cross, step = 2): %.3f s (%d positions, %d individuals)\n",
            t_gp, sum(n_pos), n_ind))
cat(sprintf("pairs on one chromosome (native walk):  %6d pairs, %.3f s, %.1f us per pair, %.0f ns per individual-pair\n",
            n_same, t_same, 1e6 * t_same / n_same, 1e9 * t_same / (n_same * n_ind)))
cat(sprintf("pairs on two chromosomes (products):    %6d pairs, %.3f s, %.1f us per pair\n",
            n_cross, t_cross, 1e6 * t_cross / n_cross))
cat(sprintf("all %d pairs: %.3f s, %.1f us per pair, %.1f times calc_genoprob()\n",
            n_same + n_cross, t_same + t_cross, 1e6 * (t_same + t_cross) / (n_same + n_cross),
            median_ratio(pairs_x, per_round(pairs_x, "same") + per_round(pairs_x, "cross"),
                         "gp")))
cat(" ", load_note(pairs_x), "\n")

# the native entry alone on the longest chromosome, without the R wrapper's copies
long <- chrs[which.max(n_pos)]
m <- attr(gp, "markers")[[long]]
p <- same_pairs[[long]]
entry_x <- interleaved_rounds(list(
  native = function() {
    sorvex:::joint_native(m$geno, m$marker_col, m$rf, m$model, m$sets, m$error_prob,
                          p[, 1L], p[, 2L])
  },
  wrap = function() joint_genoprob(gp, long, p[, 1L], long, p[, 2L])), 5L, quiet = TRUE)
cat(sprintf("chromosome %s, %d pairs: native entry %.3f s, joint_genoprob() %.3f s (%.2f times)\n",
            long, nrow(p), median_seconds(entry_x, "native"), median_seconds(entry_x, "wrap"),
            median_ratio(entry_x, "wrap", "native")))
cat(" ", load_note(entry_x), "\n")

# several loci: 3 on one chromosome, 6 over three (3^6 classes)
t3 <- median_of(5, loci_genoprob(gp, "1", c(5L, 20L, 40L)))
t6 <- median_of(5, loci_genoprob(gp, c("1", "1", "2", "2", "3", "3"), c(5L, 40L, 3L, 30L, 10L, 20L)))
cat(sprintf("loci_genoprob(): 3 loci on one chromosome %.1f ms; 6 loci on three (729 classes) %.1f ms\n",
            1e3 * t3, 1e3 * t6))
cat(sprintf("load average at end: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
