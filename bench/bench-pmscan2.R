# Times the two-dimensional scan on the example cross at 2 cM (346 positions, about
# 60 000 pairs, F2, 300 individuals), serial and on 8 forked workers, beside the
# one-locus scan of the same positions and a one-locus scan of 9-class arrays; splits
# a pair's time into its pieces; and times 2D permutations at 5 cM on 8 workers.
# Medians of runs; `uptime` is printed beside the parallel figures. Not run by the
# tests. From the repository root, after tools/setup.sh:
#   Rscript bench/bench-pmscan2.R [library] [reps]
# (SORVEX_BENCH_PERM=n times n permutations, default 16; SORVEX_BENCH_PARTS picks the
# sections, any of "scan,pieces,perm", default all.)
source("bench/setup.R")
parts <- strsplit(Sys.getenv("SORVEX_BENCH_PARTS", "scan,pieces,perm"), ",")[[1]]
reps <- if (length(bench_args) >= 2L) as.integer(bench_args[[2]]) else 3L
n_perm <- as.integer(Sys.getenv("SORVEX_BENCH_PERM", "16"))

median_time <- function(reps, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) {
    system.time(eval(expr, env))[["elapsed"]]
  }, 1))
}
uptime <- function() trimws(system("uptime", intern = TRUE))

probs <- suppressMessages(calc_genoprob(example_cross, step = 2))
trait <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
n_pos <- sum(vapply(probs, function(a) dim(a)[2], 1L))

# 9-class arrays of as many positions: each autosome position's probabilities times
# those of a position of the next autosome (the joint classes of a pair on two
# chromosomes), scanned by the one-locus scan as if they were genotypes
auto <- setdiff(names(probs), "X")
nine <- lapply(seq_along(auto), function(k) {
  a <- probs[[auto[k]]]
  b <- probs[[auto[k %% length(auto) + 1L]]]
  j <- (seq_len(dim(a)[2]) - 1L) %% dim(b)[2] + 1L
  out <- array(0, c(dim(a)[1], dim(a)[2], 9L))
  for (h in 1:3) for (g in 1:3) out[, , g + 3L * (h - 1L)] <- a[, , g] * b[, j, h]
  dimnames(out) <- list(dimnames(a)[[1]], dimnames(a)[[2]], NULL)
  attr(out, "map") <- attr(probs, "map")[[auto[k]]]
  out
})
names(nine) <- auto
n_nine <- sum(vapply(nine, function(a) dim(a)[2], 1L))

n_pairs <- choose(n_pos, 2)
cat(sprintf("2D scan of the example cross at 2 cM: %d positions, %d pairs, %d individuals\n",
            n_pos, n_pairs, nrow(example_cross$pheno)))

if ("scan" %in% parts) {
cat("\n(a) serial (one run each)\n")
t1 <- median_time(1L, suppressMessages(pmscan(probs, trait, covar)))
t9 <- median_time(1L, suppressMessages(pmscan(nine, trait, covar)))
t2 <- median_time(1L, scan2 <- suppressMessages(pmscan2(probs, trait, covar)))
stopifnot(nrow(scan2) == n_pairs)
cat(sprintf("  1D scan, 3 classes:   %7.1f positions/s (%d positions, %.2f s)\n",
            n_pos / t1, n_pos, t1))
cat(sprintf("  1D scan, 9 classes:   %7.1f positions/s (%d positions, %.2f s)\n",
            n_nine / t9, n_nine, t9))
cat(sprintf("  2D scan:              %7.1f pairs/s (%.1f s)\n", n_pairs / t2, t2))

cat("\n(a) 8 forked workers;", uptime(), "\n")
p1 <- median_time(reps, suppressMessages(pmscan(probs, trait, covar, cores = 8)))
p9 <- median_time(reps, suppressMessages(pmscan(nine, trait, covar, cores = 8)))
p2 <- median_time(reps, suppressMessages(pmscan2(probs, trait, covar, cores = 8)))
cat(sprintf("  1D scan, 3 classes:   %7.1f positions/s (%.2f s)\n", n_pos / p1, p1))
cat(sprintf("  1D scan, 9 classes:   %7.1f positions/s (%.2f s)\n", n_nine / p9, p9))
cat(sprintf("  2D scan:              %7.1f pairs/s (%.2f s)\n", n_pairs / p2, p2))
cat(" ", uptime(), "\n")
}

# Where a pair's time goes: the pieces of a pair task, timed one by one on the
# serial tasks of three chromosome pairs (within 1, 1 with 2, 2 with X).
if ("pieces" %in% parts) {
t9 <- median_time(reps, suppressMessages(pmscan(nine, trait, covar)))
plan <- suppressMessages(sorvex:::scan2_setup(probs, trait, covar, NULL, NULL, 0, NULL,
                                              NULL, 1, NULL, pmscan_control(), FALSE))
one_tasks <- sorvex:::scan_tasks(plan)
singles <- sorvex:::single_fits(plan, one_tasks, sorvex:::run_tasks(one_tasks, plan, ""))
plan$pairs$singles <- singles$loglik
tasks <- sorvex:::pair_tasks(plan)
pick <- vapply(list(c("1", "1"), c("1", "2"), c("2", "X")), function(cc) {
  which(vapply(tasks, function(t) {
    cp <- plan$pairs$chrpairs[[t$segment]]
    cp$chr1 == cc[1] && cp$chr2 == cc[2]
  }, NA))[1L]
}, 1L)
pieces <- c(joint = 0, full_native = 0, full_refits = 0, add_native = 0, add_refits = 0,
            total = 0)
n_timed <- 0
for (i in pick) {
  t <- sorvex:::task_data(tasks[[i]], plan)
  s <- t$seg
  n_timed <- n_timed + length(t$idx)
  tj <- median_time(reps, prob <- sorvex:::pair_probs(t))
  prob <- prob[s$keep, , , drop = FALSE]
  one <- list(seg = s, genoprob = prob, kinds = "joint", maxit = t$maxit, tol = t$tol)
  tn <- median_time(reps, nat <- sorvex:::scan_native(prob, s$pheno, s$flag, s$covar,
                                                       s$start, t$maxit, t$tol))
  tf <- tn + median_time(reps, sorvex:::refit_positions(list(joint = nat), one))
  ta <- median_time(reps, sorvex:::design_native(prob, s$pheno, s$flag, s$covar, NULL,
                                                  t$pair$design, t$pair$design, "joint",
                                                  t$maxit, t$tol))
  best <- pmax(t$singles$s1$joint, t$singles$s2$joint, na.rm = TRUE)
  taf <- median_time(reps, sorvex:::additive_fit(one, "joint", t$pair$design, best))
  tt <- median_time(reps, sorvex:::run_pairs(t))
  pieces <- pieces + c(tj, tn, tf - tn, ta, taf - ta, tt)
}
pieces["R_and_rest"] <- pieces[["total"]] - sum(pieces[1:5])
cat(sprintf("\nWhere the time of %d pairs goes (three chromosome pairs, serial):\n", n_timed))
for (k in names(pieces)) {
  cat(sprintf("  %-12s %7.1f us/pair  %5.1f%%\n", k, 1e6 * pieces[[k]] / n_timed,
              100 * pieces[[k]] / pieces[["total"]]))
}
full_pair <- (pieces[["joint"]] + pieces[["full_native"]] + pieces[["full_refits"]]) / n_timed
cat(sprintf(paste("  full model per pair (joint probabilities, native fit, refits):",
                  "%.0f us, %.2f x a 9-class 1D position (%.0f us)\n"),
            1e6 * full_pair, full_pair / (t9 / n_nine), 1e6 * t9 / n_nine))
}

# (b) permutations at 5 cM on 8 workers
if ("perm" %in% parts) {
probs5 <- suppressMessages(calc_genoprob(example_cross, step = 5))
n_pos5 <- sum(vapply(probs5, function(a) dim(a)[2], 1L))
cat(sprintf(paste("\n(b) 2D permutations at 5 cM (%d positions, %d pairs),",
                  "8 forked workers, %d permutations;"),
            n_pos5, choose(n_pos5, 2), n_perm), uptime(), "\n")
tp <- median_time(1L, perm <- suppressMessages(pmscan2_perm(probs5, trait, covar,
                                                             n_perm = n_perm, seed = 1,
                                                             cores = 8)))
per <- tp / n_perm
cat(sprintf(paste("  %.1f s for %d permutations: %.2f s per permutation;",
                  "1000 would take about %.0f min\n"),
            tp, n_perm, per, 1000 * per / 60))
cat(" ", uptime(), "\n")
}
