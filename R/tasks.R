# The tasks of a run: which positions (and which permutations) each covers, and how
# big they are. Positions are independent and the native library keeps no state, so
# every split into tasks gives bitwise the same results.

# Task records. Each names what it computes:
#   list(kind = "scan", chr, idx): the native outputs of positions `idx` of chromosome
#     `chr`;
#   list(kind = "perm", chr, idx, perm, cols): for each column of the matrix `perm` (a
#     permutation of the individuals that `pheno` names; `cols` says which of the run's
#     permutations they are), the largest finite log10 likelihood over those positions
#     and the number of failed ones.
# A run of several traits adds `trait`, the number of the trait's prepared scan.
# The positions are runs of at most `chunk_size`, never crossing a chromosome; the
# positions of a chromosome are shared out evenly among its runs.
scan_tasks <- function(prep, chunk_size = prep$chunk_size) {
  tasks <- list()
  for (c in seq_along(prep$chrs)) {
    n_pos <- dim(prep$chrs[[c]])[2L]
    n_chunk <- ceiling(n_pos / chunk_size)
    ends <- round(seq_len(n_chunk) * n_pos / n_chunk)
    starts <- c(1L, ends[-n_chunk] + 1L)
    for (k in seq_len(n_chunk)) {
      tasks[[length(tasks) + 1L]] <- list(kind = "scan", chr = c, idx = starts[k]:ends[k])
    }
  }
  tasks
}

# The scan tasks once for each batch of permutation columns (a list of column numbers
# of `perms`), the positions chunked as perm_batches() chose.
perm_tasks <- function(prep, perms, batches, trait = 1L) {
  chunks <- scan_tasks(prep, attr(batches, "chunk_size") %||% prep$chunk_size)
  tasks <- list()
  for (b in batches) {
    for (t in chunks) {
      tasks[[length(tasks) + 1L]] <- list(kind = "perm", chr = t$chr, idx = t$idx,
                                          perm = perms[, b, drop = FALSE], cols = b,
                                          trait = trait)
    }
  }
  tasks
}

# Tasks a parallel run aims at per worker. A forked worker's share of the tasks is fixed
# when it starts, so shares balance only when each is many tasks; each task still costs
# one payload and one native call per permutation, small beside its positions.
tasks_per_worker <- 16L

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
perm_batches <- function(prep, n_perm) {
  workers <- n_workers(prep$cores, prep$cl)
  target <- if (workers == 1L) 20L else tasks_per_worker * workers
  chunk_size <- prep$control$chunk_size %||% prep$chunk_size
  if (is.null(prep$control$chunk_size) && is.null(prep$cl) && workers > 1L) {
    n_pos <- vapply(prep$chrs, function(a) dim(a)[2L], 1)
    d <- dim(prep$chrs[[1L]])
    # permutation payloads carry every individual's rows
    chunk_size <- default_chunk_size(n_pos, d[1L], d[3L], 1L)
    if (length(scan_tasks(prep, chunk_size)) * n_perm < target) {
      chunk_size <- max(1L, min(chunk_size, ceiling(sum(n_pos) * n_perm / target)))
    }
  }
  n_chunks <- length(scan_tasks(prep, chunk_size))
  n_batch <- max(1L, min(n_perm, ceiling(target / n_chunks)))
  batches <- split(seq_len(n_perm), ceiling(seq_len(n_perm) / ceiling(n_perm / n_batch)))
  structure(unname(batches), chunk_size = chunk_size)
}
