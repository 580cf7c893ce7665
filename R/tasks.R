# The tasks of a run: which segment, positions and permutations each covers, and the
# data it takes along. Positions are independent and the native library keeps no
# state, so every split into tasks gives bitwise the same results.

# A task record, the one shape of every piece of work (a position's refits are part of
# the task that fits it):
#   kind     "scan": the fits of positions `idx` of chromosome `chr` of segment
#            `segment` (a number into the plan's segments); "perm": for each column of
#            `perm` (a permutation of the individuals that `pheno` names; `cols` says
#            which of the run's permutations they are) the largest LOD of every column
#            over those positions, and the counts of their fits; "perm_fits": the
#            log10 likelihoods themselves, per position and permutation; "pairs" and
#            "perm_pairs": the same for pairs of positions (see R/pair-tasks.R);
#            "profile": the fits of a multiple-locus model with one locus at each of
#            positions `idx` of chromosome `chr` (a name), the model in `job` (see
#            profile_locus())
#   weight   its work: positions times permutations (what the progress bar counts)
#   cost     its estimated seconds (see task_cost()): what the back ends order by
# task_data() adds what a worker needs to run it: `seg` (the segment without its
# genotype arrays), `genoprob` (the arrays' slice of the task), `kinds`, `maxit`, `tol`.
new_task <- function(kind, segment, chr, idx, perm = NULL, cols = NULL, cost = NA_real_) {
  list(kind = kind, segment = segment, chr = chr, idx = idx, perm = perm, cols = cols,
       weight = length(idx) * if (is.null(perm)) 1 else ncol(perm), cost = cost,
       seg = NULL, genoprob = NULL, kinds = NULL, maxit = NULL, tol = NULL)
}

# Seconds of the fits of one individual, genotype class and position, at 3 classes:
# the serial scan's seconds over n_ind * n_gen * n_pos on the 3-class data sets of
# bench/data.R (1000 x 500, 5000 x 2000) and on 2000 x 2000 x 3, 4.8e-7 to 4.9e-7 s on
# the machine the package is developed on. A fit's logistic part has a term per class,
# so beyond 3 classes the seconds grow with their square too (8 classes, 1000 x 200:
# 3.5e-6 s, where 4.9e-7 x (8 / 3)^2 gives 3.5e-6). Only the sizes of tasks depend on
# it, never a result.
unit_seconds <- 4.9e-7

# The estimated seconds of the fits of `n_pos` positions of `n_ind` individuals with
# `n_gen` classes, under `n_perm` permutations, of `n_kinds` kinds of LOD (a kind after
# the first counts less: see position_cost()).
task_cost <- function(n_ind, n_gen, n_pos, n_perm = 1, n_kinds = 1) {
  unit_seconds * n_ind * n_gen * max(1, n_gen / 3)^2 * n_pos * n_perm * n_kinds
}

# The seconds of work a task of the run aims at: the caller's `task_seconds`, else 1 s
# where a task starts in milliseconds (forks, clusters, local future plans) and 30 s on
# a scheduler, whose jobs take seconds to start.
target_task_seconds <- function(run) {
  run$control$task_seconds %||% if (identical(run$backend, "scheduler")) 30 else 1
}

# Tasks at least per worker of a parallel run, so that a worker slowed by other load,
# or the last tasks, leave the others little to wait for; but never so many that tasks
# fall below a tenth of the target, where their start-up would show. On 8 forked
# workers, 8 a worker beat 3 by 5 to 6 points of efficiency on a loaded machine
# (bench/bench-forked.R's scan and 16 permutations).
min_tasks_per_worker <- 8L

# The cost per task of a parallel run with work of total cost `total`: about the
# target, smaller for at least min_tasks_per_worker tasks a worker down to a tenth of
# the target. On a scheduler the tasks are grouped into jobs of at least the target
# (see future_shares()), and smaller tasks let the jobs' shares come out even. A
# serial run has no such share.
task_share <- function(total, run) {
  target <- target_task_seconds(run)
  n <- max(ceiling(total / target),
           min(min_tasks_per_worker * run$workers, floor(total / (target / 10))))
  total / max(1, n)
}

# The estimated cost of one position of segment `seg` in one scan, every model it fits
# counted: the kinds of LOD (the two parts of `parts = TRUE` add 0.8 of the joint fit's
# time, measured on 1000 x 500 x 3), the split model, and a user's start beside the
# default.
position_cost <- function(seg, kinds) {
  fits <- (1 + 0.4 * (length(kinds) - 1)) * (if (is.null(seg$split)) 1 else 2) *
    (if (seg$user_start) 2 else 1)
  task_cost(length(seg$flag), seg$n_gen, 1, 1, fits)
}

segment_positions <- function(seg) vapply(seg$chrs, function(a) dim(a)[2L], 1)

# The scan tasks of every segment of the plan, in segment order.
scan_tasks <- function(plan) {
  run <- plan$run
  kinds <- plan$model$kinds
  share <- if (!identical(run$backend, "serial")) {
    task_share(sum(vapply(plan$segments, function(seg) {
      position_cost(seg, kinds) * sum(segment_positions(seg))
    }, 1)), run)
  }
  tasks <- list()
  for (s in seq_along(plan$segments)) {
    seg <- plan$segments[[s]]
    c_pos <- position_cost(seg, kinds)
    for (chunk in position_chunks(seg, scan_chunk_size(seg, run, share, c_pos))) {
      tasks[[length(tasks) + 1L]] <- new_task("scan", s, chunk$chr, chunk$idx,
                                              cost = c_pos * length(chunk$idx))
    }
  }
  taper_tasks(tasks, run)
}

# The permutation tasks of every segment: each batch of permutation columns (see
# perm_batches()) against each chunk of positions. `perms` and `perms_x` are the
# permutations of the autosomes and of X.
perm_tasks <- function(plan, perms, perms_x) {
  n_perm <- function(seg) ncol(if (seg$region == "X") perms_x else perms)
  share <- perm_share(plan, n_perm)
  tasks <- list()
  for (s in seq_along(plan$segments)) {
    seg <- plan$segments[[s]]
    p <- if (seg$region == "X") perms_x else perms
    if (!ncol(p)) next
    batches <- perm_batches(seg, plan$run, ncol(p), share, plan$model$kinds)
    c_pos <- position_cost(seg, plan$model$kinds)
    for (b in batches) {
      for (chunk in position_chunks(seg, attr(batches, "chunk_size"))) {
        tasks[[length(tasks) + 1L]] <- new_task("perm", s, chunk$chr, chunk$idx,
                                                p[, b, drop = FALSE], b,
                                                c_pos * length(chunk$idx) * length(b))
      }
    }
  }
  taper_tasks(tasks, plan$run)
}

# The cost per task of the permutations of every segment of the plan, `n_perm(seg)`
# each; NULL for a serial run.
perm_share <- function(plan, n_perm) {
  run <- plan$run
  if (identical(run$backend, "serial")) return(NULL)
  task_share(sum(vapply(plan$segments, function(seg) {
    position_cost(seg, plan$model$kinds) * sum(segment_positions(seg)) * n_perm(seg)
  }, 1)), run)
}

# Runs of at most `chunk_size` positions of a segment, list(chr, idx) each, never
# crossing a chromosome; the positions of a chromosome are shared out evenly among its
# runs.
position_chunks <- function(seg, chunk_size) {
  chunks <- list()
  for (c in seq_along(seg$chrs)) {
    n_pos <- dim(seg$chrs[[c]])[2L]
    n_chunk <- ceiling(n_pos / chunk_size)
    ends <- round(seq_len(n_chunk) * n_pos / n_chunk)
    starts <- c(1L, ends[-n_chunk] + 1L)
    for (k in seq_len(n_chunk)) {
      chunks[[length(chunks) + 1L]] <- list(chr = c, idx = starts[k]:ends[k])
    }
  }
  chunks
}

# The task with its data (see new_task()): the genotype probabilities of its positions
# (rescaled where asked) and the segment's inputs. A scan task gets the kept
# individuals' rows; a permutation task gets every individual's, since a permutation
# pairs any genotype row with any phenotype row. A task of a whole chromosome that
# needs every row gets the array itself: a subset would copy it all.
task_data <- function(task, plan) {
  if (identical(task$kind, "profile")) return(profile_task_data(task, plan))
  if (task$kind %in% c("pairs", "perm_pairs")) return(pair_task_data(task, plan))
  seg <- plan$segments[[task$segment]]
  x <- seg$chrs[[task$chr]]
  whole <- length(task$idx) == dim(x)[2L]
  rows <- if (task$kind %in% c("perm", "perm_fits")) NULL else seg$keep
  if (!is.null(rows)) x <- x[rows, task$idx, , drop = FALSE]
  else if (!whole) x <- x[, task$idx, , drop = FALSE]
  if (seg$renorm[task$chr]) x <- renormalise(x)
  seg$chrs <- NULL
  task$seg <- seg
  task$genoprob <- x
  task$kinds <- plan$model$kinds
  task$maxit <- plan$run$control$maxit
  task$tol <- plan$run$control$tol
  task
}

# The positions per chunk of a scan of segment `seg`, at most the caller's chunk size.
# A serial run takes whole chromosomes (so a chromosome's array reaches the native call
# without a copy of its own), up to what one .C vector can index. A parallel run takes
# about `share` seconds a task at `c_pos` a position, each .C copy kept far below R's
# vector limits.
scan_chunk_size <- function(seg, run, share = NULL, c_pos = NULL) {
  n_pos <- segment_positions(seg)
  size <- if (is.null(share)) {
    default_chunk_size(n_pos, length(seg$flag), seg$n_gen, 1L)
  } else {
    positions_per_task(share / c_pos, length(seg$flag), seg$n_gen)
  }
  min(size, run$control$chunk_size %||% size)
}

# Positions per chunk of a serial run: whole chromosomes, up to what one .C vector can
# index. `workers` above 1 (a profile's tasks) gets the parallel default: about
# `min_tasks_per_worker` chunks a worker.
default_chunk_size <- function(n_pos, n_ind, n_gen, workers) {
  if (workers == 1L) {
    return(max(1L, as.integer(min(max(n_pos), floor(.Machine$integer.max / (n_ind * n_gen))))))
  }
  positions_per_task(sum(n_pos) / (min_tasks_per_worker * workers), n_ind, n_gen)
}

# `n` positions per task (rounded down, at least 1), at most 2^24 values of
# probabilities (128 MB) and 2^20 positions.
positions_per_task <- function(n, n_ind, n_gen) {
  max(1L, as.integer(min(floor(n), floor(2^24 / (n_ind * n_gen)), 2^20)))
}

# Batches of permutations (lists of their numbers), each run against every chunk of
# positions, with the positions per chunk in the attribute "chunk_size". A serial run
# takes whole chromosomes and about 20 tasks, for the progress bar. A parallel run
# takes tasks of about `share` seconds (see perm_share()): whole chromosomes while a
# permutation of one is within the share, batching permutations to fill it, else
# chunks of positions one permutation each. The caller's chunk size bounds the
# chunks either way.
perm_batches <- function(seg, run, n_perm, share = NULL, kinds = "joint") {
  if (is.null(share)) {
    chunk_size <- scan_chunk_size(seg, run)
    n_chunks <- length(position_chunks(seg, chunk_size))
    n_batch <- max(1L, min(n_perm, ceiling(20L / n_chunks)))
    batches <- split(seq_len(n_perm), ceiling(seq_len(n_perm) / ceiling(n_perm / n_batch)))
    return(structure(unname(batches), chunk_size = chunk_size))
  }
  c_pos <- position_cost(seg, kinds)
  chunk_size <- min(scan_chunk_size(seg, run, share, c_pos), max(segment_positions(seg)))
  per_batch <- max(1, floor(share / (c_pos * chunk_size)))
  structure(even_runs(n_perm, ceiling(n_perm / per_batch)), chunk_size = chunk_size)
}

# `k` runs of consecutive numbers of 1 to `n`, of sizes that differ by at most 1.
even_runs <- function(n, k) {
  ends <- round(seq_len(k) * n / k)
  starts <- c(1L, ends[-k] + 1L)
  lapply(seq_len(k), function(j) starts[j]:ends[j])
}

# The tasks `tasks` (in their order) with the last of them to be handed out cut finer:
# heaviest first, a task that starts when work `left` remains (itself included) is cut
# into pieces of about left / (2 * workers), never below a tenth of the target, so that
# the workers run out of work together rather than one task apart. A scan task is cut
# into runs of its positions, in place (results stay in position order); a permutation
# task into batches of its permutations, or of its positions when it has one. Not on a
# scheduler, whose jobs are grouped from the tasks, nor in a serial run.
taper_tasks <- function(tasks, run) {
  if (run$backend %in% c("serial", "scheduler") || !length(tasks)) return(tasks)
  cost <- task_costs(tasks)
  floor_cost <- target_task_seconds(run) / 10
  queue <- task_order(tasks)
  left <- rev(cumsum(rev(cost[queue])))
  pieces <- rep(1L, length(tasks))
  pieces[queue] <- pmax(1L, floor(cost[queue] / pmax(left / (2 * run$workers), floor_cost)))
  out <- vector("list", length(tasks))
  for (i in seq_along(tasks)) out[[i]] <- cut_task(tasks[[i]], pieces[i])
  unlist(out, recursive = FALSE)
}

# Task `task` as a list of `k` tasks of about equal shares (fewer when it has fewer
# positions or permutations to share out), each with its share of the cost.
cut_task <- function(task, k) {
  by_perm <- !is.null(task$perm) && ncol(task$perm) > 1L
  n <- if (by_perm) ncol(task$perm) else length(task$idx)
  k <- min(k, n)
  if (k <= 1L) return(list(task))
  lapply(even_runs(n, k), function(at) {
    if (by_perm) {
      piece <- new_task(task$kind, task$segment, task$chr, task$idx,
                        task$perm[, at, drop = FALSE], task$cols[at])
    } else {
      piece <- new_task(task$kind, task$segment, task$chr, task$idx[at], task$perm,
                        task$cols)
    }
    piece$cost <- task$cost * length(at) / n
    piece
  })
}

# The tasks' costs, by which back ends hand out the heaviest first (their weights where
# some task has no cost).
task_costs <- function(tasks) {
  cost <- vapply(tasks, function(t) t$cost %||% NA_real_, 1)
  if (anyNA(cost)) cost <- vapply(tasks, `[[`, 1, "weight")
  cost
}

# The task numbers in the order a back end hands them out: heaviest first, ties in task
# order.
task_order <- function(tasks) order(task_costs(tasks), decreasing = TRUE)
