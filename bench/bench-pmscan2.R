# Times the two-dimensional scan on the example cross at 2 cM (346 positions, about
# 60 000 pairs, F2, 300 individuals), serial and on 8 forked workers, beside the
# one-locus scan of the same positions and a one-locus scan of 9-class arrays; splits
# a pair's time into its pieces; and times 2D permutations at 5 cM on 8 workers.
# What is compared runs in `reps` interleaved rounds (default 3; bench/common.R, the
# order turning between rounds): the serial and forked scans of (a), and in the pieces
# the 9-class 1D scan and one pass over the pieces. Times are medians over rounds,
# ratios (speed-ups, a pair against a 9-class position) medians of the ratios within a
# round; the load at the rounds' starts and ends and `uptime` are printed beside the
# figures. Not run by the tests. From the repository root, after tools/setup.sh:
#   Rscript bench/bench-pmscan2.R [library] [reps]
# (SORVEX_BENCH_PERM=n times n permutations, default 16; SORVEX_BENCH_PARTS picks the
# sections, any of "scan,pieces,perm", default all.)
source("bench/setup.R")
source("bench/common.R")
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
cat("\n(a) serial and on 8 forked workers;", uptime(), "\n")
x <- interleaved_rounds(list(
  serial_1d = function() suppressMessages(pmscan(probs, trait, covar)),
  serial_9 = function() suppressMessages(pmscan(nine, trait, covar)),
  serial_2d = function() scan2 <<- suppressMessages(pmscan2(probs, trait, covar)),
  fork_1d = function() suppressMessages(pmscan(probs, trait, covar, cores = 8)),
  fork_9 = function() suppressMessages(pmscan(nine, trait, covar, cores = 8)),
  fork_2d = function() suppressMessages(pmscan2(probs, trait, covar, cores = 8))),
  reps, quiet = TRUE)
stopifnot(nrow(scan2) == n_pairs)
line <- function(what, n, unit, nm) {
  t1 <- median_seconds(x, paste0("serial_", nm))
  t8 <- median_seconds(x, paste0("fork_", nm))
  cat(sprintf("  %-21s serial %7.1f %s/s (%.2f s), 8 workers %7.1f %s/s (%.2f s), speed-up %.2f\n",
              what, n / t1, unit, t1, n / t8, unit, t8,
              median_ratio(x, paste0("serial_", nm), paste0("fork_", nm))))
}
line("1D scan, 3 classes:", n_pos, "positions", "1d")
line("1D scan, 9 classes:", n_nine, "positions", "9")
line("2D scan:", n_pairs, "pairs", "2d")
cat(" ", load_note(x), "\n ", uptime(), "\n")
}

# Where a pair's time goes: the pieces of a pair task, timed one by one on the
# serial tasks of three chromosome pairs (within 1, 1 with 2, 2 with X).
if ("pieces" %in% parts) {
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
elapsed <- function(expr) system.time(expr)[["elapsed"]]
# One pass over the pieces of the picked tasks, each timed once.
time_pieces <- function() {
  pieces <- c(joint = 0, full_native = 0, full_refits = 0, add_native = 0,
              add_refits = 0, total = 0)
  for (i in pick) {
    t <- sorvex:::task_data(tasks[[i]], plan)
    s <- t$seg
    tj <- elapsed(prob <- sorvex:::pair_probs(t))
    prob <- prob[s$keep, , , drop = FALSE]
    one <- list(seg = s, genoprob = prob, kinds = "joint", maxit = t$maxit, tol = t$tol)
    tn <- elapsed(nat <- sorvex:::scan_native(prob, s$pheno, s$flag, s$covar, s$start,
                                              t$maxit, t$tol))
    tr <- elapsed(sorvex:::refit_positions(list(joint = nat), one))
    ta <- elapsed(sorvex:::design_native(prob, s$pheno, s$flag, s$covar, NULL,
                                         t$pair$design, t$pair$design, "joint", t$maxit,
                                         t$tol))
    best <- pmax(t$singles$s1$joint, t$singles$s2$joint, na.rm = TRUE)
    taf <- elapsed(sorvex:::additive_fit(one, "joint", t$pair$design, best))
    tt <- elapsed(sorvex:::run_pairs(t))
    pieces <- pieces + c(tj, tn, tr, ta, taf - ta, tt)
  }
  do.call(bench_seconds, as.list(pieces))
}
n_timed <- sum(vapply(pick, function(i) length(tasks[[i]]$idx), 1L))
px <- interleaved_rounds(list(
  nine = function() suppressMessages(pmscan(nine, trait, covar)),
  pieces = time_pieces), reps, quiet = TRUE)
pieces <- vapply(c("joint", "full_native", "full_refits", "add_native", "add_refits",
                   "total"), median_seconds, 1, x = px)
t9 <- median_seconds(px, "nine")
pieces["R_and_rest"] <- pieces[["total"]] - sum(pieces[1:5])
cat(sprintf("\nWhere the time of %d pairs goes (three chromosome pairs, serial):\n", n_timed))
for (k in names(pieces)) {
  cat(sprintf("  %-12s %7.1f us/pair  %5.1f%%\n", k, 1e6 * pieces[[k]] / n_timed,
              100 * pieces[[k]] / pieces[["total"]]))
}
full_rounds <- (per_round(px, "joint") + per_round(px, "full_native") +
                per_round(px, "full_refits")) / n_timed
cat(sprintf(paste("  full model per pair (joint probabilities, native fit, refits):",
                  "%.0f us, %.2f x a 9-class 1D position (%.0f us)\n"),
            1e6 * stats::median(full_rounds),
            median_ratio(px, full_rounds, per_round(px, "nine") / n_nine),
            1e6 * t9 / n_nine))
cat(" ", load_note(px), "\n")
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
