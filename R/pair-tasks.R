# The tasks of a two-dimensional scan: chunks of pairs of one chromosome pair, in the
# order pos1 then pos2 ascending, and for permutations batches of permutations against
# each chunk. Like position tasks they keep no state, so every chunking and back end
# gives the same numbers.

# The pair tasks of the plan: kind "pairs", `segment` the chromosome pair (a number
# into plan$pairs$chrpairs), `idx` its pairs.
pair_tasks <- function(plan) {
  run <- plan$run
  n_pairs <- chrpair_sizes(plan)
  share <- if (!identical(run$backend, "serial")) {
    task_share(sum(pair_costs(plan) * n_pairs), run)
  }
  size <- pair_chunk_size(plan, share)
  costs <- pair_costs(plan)
  tasks <- list()
  for (k in seq_along(plan$pairs$chrpairs)) {
    for (idx in pair_chunks(n_pairs[[k]], size)) {
      tasks[[length(tasks) + 1L]] <- new_task("pairs", k, k, idx,
                                              cost = costs[[k]] * length(idx))
    }
  }
  tasks
}

chrpair_sizes <- function(plan) {
  vapply(plan$pairs$chrpairs, function(cp) length(cp$i1), 1)
}

# The estimated cost of one pair of each chromosome pair: its individuals times its
# joint classes, for each kind of LOD.
pair_costs <- function(plan) {
  p <- plan$pairs
  vapply(p$chrpairs, function(cp) {
    task_cost(length(p$segs[[cp$group]]$flag), length(cp$cls), 1, 1, length(p$kinds))
  }, 1)
}

# Pairs per chunk, at most the caller's chunk size: for a serial run (`share` NULL)
# whole chromosome pairs, for a parallel one about `share` seconds of the costliest
# chromosome pair's pairs; each within 2^24 values of joint probabilities (128 MB),
# made once per chunk.
pair_chunk_size <- function(plan, share) {
  p <- plan$pairs
  n_pairs <- chrpair_sizes(plan)
  n_class <- max(vapply(p$chrpairs, function(cp) length(cp$cls), 1))
  by_memory <- floor(2^24 / (p$segs[[1L]]$n_ind * n_class))
  by_cost <- if (is.null(share)) max(n_pairs) else floor(share / max(pair_costs(plan)))
  size <- max(1L, as.integer(min(by_cost, by_memory)))
  min(size, plan$run$control$chunk_size %||% size)
}

# Runs of at most `size` of `n` pairs, shared out evenly.
pair_chunks <- function(n, size) {
  n_chunk <- ceiling(n / size)
  ends <- round(seq_len(n_chunk) * n / n_chunk)
  starts <- c(1L, ends[-n_chunk] + 1L)
  lapply(seq_len(n_chunk), function(k) starts[k]:ends[k])
}

# The permutation tasks of the pairs: each batch of permutation columns against each
# chunk of pairs (kind "perm_pairs"). As for positions, a serial run takes whole
# chromosome pairs and about 20 tasks, for the progress bar; a parallel one tasks of
# about its share of seconds, whole chromosome pairs while a permutation of one fits in
# it.
perm_pair_tasks <- function(plan, perms) {
  run <- plan$run
  n_perm <- ncol(perms)
  n_pairs <- chrpair_sizes(plan)
  costs <- pair_costs(plan)
  n_chunks <- function(size) sum(vapply(n_pairs, function(n) ceiling(n / size), 1))
  if (identical(run$backend, "serial")) {
    size <- pair_chunk_size(plan, NULL)
    if (is.null(run$control$chunk_size) && n_chunks(size) * n_perm < 20L) {
      size <- max(1L, min(size, ceiling(sum(n_pairs) * n_perm / 20L)))
    }
    n_batch <- max(1L, min(n_perm, ceiling(20L / n_chunks(size))))
    batches <- split(seq_len(n_perm), ceiling(seq_len(n_perm) / ceiling(n_perm / n_batch)))
  } else {
    share <- task_share(sum(costs * n_pairs) * n_perm, run)
    size <- min(pair_chunk_size(plan, share), max(n_pairs))
    per_batch <- max(1, floor(share / (max(costs) * size)))
    batches <- even_runs(n_perm, ceiling(n_perm / per_batch))
  }
  tasks <- list()
  for (b in unname(batches)) {
    for (k in seq_along(plan$pairs$chrpairs)) {
      for (idx in pair_chunks(n_pairs[[k]], size)) {
        tasks[[length(tasks) + 1L]] <- new_task("perm_pairs", k, k, idx,
                                                perms[, b, drop = FALSE], b,
                                                costs[[k]] * length(idx) * length(b))
      }
    }
  }
  tasks
}

# The one-locus permutation tasks (kind "perm_fits") of every segment: the log10
# likelihood at each position under each permutation, which the pairs' conditional
# LODs of the same permutation need.
perm_fit_tasks <- function(plan, perms) {
  kinds <- plan$model$kinds
  share <- perm_share(plan, function(seg) ncol(perms))
  tasks <- list()
  for (s in seq_along(plan$segments)) {
    seg <- plan$segments[[s]]
    batches <- perm_batches(seg, plan$run, ncol(perms), share, kinds)
    c_pos <- position_cost(seg, kinds)
    for (b in batches) {
      for (chunk in position_chunks(seg, attr(batches, "chunk_size"))) {
        tasks[[length(tasks) + 1L]] <- new_task("perm_fits", s, chunk$chr, chunk$idx,
                                                perms[, b, drop = FALSE], b,
                                                c_pos * length(chunk$idx) * length(b))
      }
    }
  }
  taper_tasks(tasks, plan$run)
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
