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
#            "perm_pairs": the same for pairs of positions (see R/pair-tasks.R)
#   weight   its work: positions times permutations
# task_data() adds what a worker needs to run it: `seg` (the segment without its
# genotype arrays), `genoprob` (the arrays' slice of the task), `kinds`, `maxit`, `tol`.
new_task <- function(kind, segment, chr, idx, perm = NULL, cols = NULL) {
  list(kind = kind, segment = segment, chr = chr, idx = idx, perm = perm, cols = cols,
       weight = length(idx) * if (is.null(perm)) 1 else ncol(perm),
       seg = NULL, genoprob = NULL, kinds = NULL, maxit = NULL, tol = NULL)
}

# The scan tasks of every segment of the plan, in segment order.
scan_tasks <- function(plan) {
  tasks <- list()
  for (s in seq_along(plan$segments)) {
    seg <- plan$segments[[s]]
    for (chunk in position_chunks(seg, scan_chunk_size(seg, plan$run))) {
      tasks[[length(tasks) + 1L]] <- new_task("scan", s, chunk$chr, chunk$idx)
    }
  }
  tasks
}

# The permutation tasks of every segment: each batch of permutation columns (see
# perm_batches()) against each chunk of positions. `perms` and `perms_x` are the
# permutations of the autosomes and of X.
perm_tasks <- function(plan, perms, perms_x) {
  tasks <- list()
  for (s in seq_along(plan$segments)) {
    seg <- plan$segments[[s]]
    p <- if (seg$region == "X") perms_x else perms
    if (!ncol(p)) next
    batches <- perm_batches(seg, plan$run, ncol(p))
    for (b in batches) {
      for (chunk in position_chunks(seg, attr(batches, "chunk_size"))) {
        tasks[[length(tasks) + 1L]] <- new_task("perm", s, chunk$chr, chunk$idx,
                                                p[, b, drop = FALSE], b)
      }
    }
  }
  tasks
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

# Tasks a parallel run aims at per worker. A forked worker's share of the tasks is fixed
# when it starts, so shares balance only when each is many tasks; each task still costs
# one copy of its data and one native call per permutation, small beside its positions.
tasks_per_worker <- 16L

# The positions per chunk of a scan of segment `seg`: the caller's chunk size, or
# default_chunk_size() for its individuals and the run's workers.
scan_chunk_size <- function(seg, run) {
  run$control$chunk_size %||%
    default_chunk_size(vapply(seg$chrs, function(a) dim(a)[2L], 1L), length(seg$flag),
                       seg$n_gen, run$workers)
}

# Positions per chunk. A serial run takes whole chromosomes (so a chromosome's array
# reaches the native call without a copy of its own), up to what one .C vector can
# index; a parallel run takes tasks_per_worker chunks a worker, each .C copy kept far
# below R's vector limits.
default_chunk_size <- function(n_pos, n_ind, n_gen, workers) {
  if (workers == 1L) {
    return(max(1L, as.integer(min(max(n_pos), floor(.Machine$integer.max / (n_ind * n_gen))))))
  }
  by_workers <- ceiling(sum(n_pos) / (tasks_per_worker * workers))
  by_memory <- floor(2^24 / (n_ind * n_gen))
  max(1L, as.integer(min(by_workers, by_memory, 2^20)))
}

# Batches of permutations (lists of their numbers), each run against every chunk of
# positions, with the positions per chunk in the attribute "chunk_size". In this process
# and on forked workers, which read the genotype probabilities in place, permutations
# give work enough to share out without splitting chromosomes: unless the caller chose a
# chunk size, chunks are whole chromosomes, split only when chromosomes times
# permutations are too few tasks for the workers. A cluster or a future plan is sent the
# probabilities of each task, so there the chunks of a scan keep those of a round within
# one copy of the genome. A serial run still gets about 20 tasks, for the progress bar.
perm_batches <- function(seg, run, n_perm) {
  workers <- run$workers
  target <- if (workers == 1L) 20L else tasks_per_worker * workers
  chunk_size <- scan_chunk_size(seg, run)
  if (is.null(run$control$chunk_size) && is.null(run$cl) && workers > 1L) {
    n_pos <- vapply(seg$chrs, function(a) dim(a)[2L], 1)
    d <- dim(seg$chrs[[1L]])
    # permutation tasks carry every individual's rows
    chunk_size <- default_chunk_size(n_pos, d[1L], d[3L], 1L)
    if (length(position_chunks(seg, chunk_size)) * n_perm < target) {
      chunk_size <- max(1L, min(chunk_size, ceiling(sum(n_pos) * n_perm / target)))
    }
  }
  n_chunks <- length(position_chunks(seg, chunk_size))
  n_batch <- max(1L, min(n_perm, ceiling(target / n_chunks)))
  batches <- split(seq_len(n_perm), ceiling(seq_len(n_perm) / ceiling(n_perm / n_batch)))
  structure(unname(batches), chunk_size = chunk_size)
}
