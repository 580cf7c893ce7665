# The tasks of a two-dimensional scan: chunks of pairs of one chromosome pair, in the
# order pos1 then pos2 ascending, and for permutations batches of permutations against
# each chunk. Like position tasks they keep no state, so every chunking and back end
# gives the same numbers.

# The pair tasks of the plan: kind "pairs", `segment` the chromosome pair (a number
# into plan$pairs$chrpairs), `idx` its pairs.
pair_tasks <- function(plan) {
  size <- pair_chunk_size(plan, plan$run$workers)
  tasks <- list()
  for (k in seq_along(plan$pairs$chrpairs)) {
    for (idx in pair_chunks(length(plan$pairs$chrpairs[[k]]$i1), size)) {
      tasks[[length(tasks) + 1L]] <- new_task("pairs", k, k, idx)
    }
  }
  tasks
}

# Pairs per chunk: the caller's chunk size, or for a serial run whole chromosome pairs
# and for a parallel one tasks_per_worker chunks a worker, each within 2^24 values of
# joint probabilities (128 MB), made once per chunk.
pair_chunk_size <- function(plan, workers) {
  size <- plan$run$control$chunk_size
  if (!is.null(size)) return(size)
  p <- plan$pairs
  n_pairs <- vapply(p$chrpairs, function(cp) length(cp$i1), 1)
  n_class <- max(vapply(p$chrpairs, function(cp) length(cp$cls), 1))
  by_memory <- floor(2^24 / (p$segs[[1L]]$n_ind * n_class))
  by_workers <- if (workers == 1L) max(n_pairs)
                else ceiling(sum(n_pairs) / (tasks_per_worker * workers))
  max(1L, as.integer(min(by_workers, by_memory)))
}

# Runs of at most `size` of `n` pairs, shared out evenly.
pair_chunks <- function(n, size) {
  n_chunk <- ceiling(n / size)
  ends <- round(seq_len(n_chunk) * n / n_chunk)
  starts <- c(1L, ends[-n_chunk] + 1L)
  lapply(seq_len(n_chunk), function(k) starts[k]:ends[k])
}

# The permutation tasks of the pairs: each batch of permutation columns against each
# chunk of pairs (kind "perm_pairs"). As for positions, chunks are whole chromosome
# pairs unless the caller chose a size or the workers need more tasks; a serial run
# still gets about 20, for the progress bar.
perm_pair_tasks <- function(plan, perms) {
  run <- plan$run
  n_perm <- ncol(perms)
  target <- if (run$workers == 1L) 20L else tasks_per_worker * run$workers
  size <- pair_chunk_size(plan, 1L)
  n_pairs <- vapply(plan$pairs$chrpairs, function(cp) length(cp$i1), 1)
  n_chunks <- function(size) sum(vapply(n_pairs, function(n) ceiling(n / size), 1))
  if (is.null(run$control$chunk_size) && n_chunks(size) * n_perm < target) {
    size <- max(1L, min(size, ceiling(sum(n_pairs) * n_perm / target)))
  }
  n_batch <- max(1L, min(n_perm, ceiling(target / n_chunks(size))))
  batches <- split(seq_len(n_perm), ceiling(seq_len(n_perm) / ceiling(n_perm / n_batch)))
  tasks <- list()
  for (b in unname(batches)) {
    for (k in seq_along(plan$pairs$chrpairs)) {
      for (idx in pair_chunks(n_pairs[[k]], size)) {
        tasks[[length(tasks) + 1L]] <- new_task("perm_pairs", k, k, idx,
                                                perms[, b, drop = FALSE], b)
      }
    }
  }
  tasks
}

# The one-locus permutation tasks (kind "perm_fits") of every segment: the log10
# likelihood at each position under each permutation, which the pairs' conditional
# LODs of the same permutation need.
perm_fit_tasks <- function(plan, perms) {
  tasks <- list()
  for (s in seq_along(plan$segments)) {
    seg <- plan$segments[[s]]
    batches <- perm_batches(seg, plan$run, ncol(perms))
    for (b in batches) {
      for (chunk in position_chunks(seg, attr(batches, "chunk_size"))) {
        tasks[[length(tasks) + 1L]] <- new_task("perm_fits", s, chunk$chr, chunk$idx,
                                                perms[, b, drop = FALSE], b)
      }
    }
  }
  tasks
}

# A pair task with its data: the pair model's data (`seg`, the start of the chromosome
# pair's classes), the genotype probabilities of its two chromosomes (joint ones are
# made on the worker), the pairs' columns, classes and design (`pair`), and the
# one-locus log10 likelihoods at each pair's two positions (`singles`, per kind: a
# vector, or a matrix of the task's permutations).
pair_task_data <- function(task, plan) {
  p <- plan$pairs
  cp <- p$chrpairs[[task$segment]]
  idx <- task$idx
  seg <- p$segs[[cp$group]]
  seg$start <- seg$default_start <- cp$start
  task$seg <- seg
  task$pair <- list(chr1 = cp$chr1, chr2 = cp$chr2, col1 = cp$col1[idx],
                    col2 = cp$col2[idx], cls = cp$cls, design = cp$design,
                    renorm = cp$renorm)
  task$genoprob <- p$genoprob[unique(c(cp$chr1, cp$chr2))]
  at <- function(src, chr, i) {
    lapply(p$singles[[src]], function(by_chr) {
      v <- by_chr[[chr]]
      if (is.matrix(v)) v[i, task$cols, drop = FALSE] else v[i]
    })
  }
  task$singles <- list(s1 = at(cp$src[1L], cp$chr1, cp$i1[idx]),
                       s2 = at(cp$src[2L], cp$chr2, cp$i2[idx]))
  task$kinds <- p$kinds
  task$maxit <- plan$run$control$maxit
  task$tol <- plan$run$control$tol
  task
}
