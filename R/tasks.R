# The tasks of a run: which positions (and which permutations) each covers, and how
# big they are. Positions are independent and the native library keeps no state, so
# every split into tasks gives bitwise the same results.

# Task records. Each names what it computes:
#   list(kind = "scan", chr, idx): the native outputs of positions `idx` of chromosome
#     `chr`;
#   list(kind = "perm", chr, idx, perm, cols): for each column of the matrix `perm` (a
#     permutation of the kept individuals; `cols` says which of the run's permutations
#     they are), the largest finite log10 likelihood over those positions and the
#     number of failed ones.
# The positions are runs of at most `chunk_size`, never crossing a chromosome; the
# positions of a chromosome are shared out evenly among its runs.
scan_tasks <- function(prep) {
  tasks <- list()
  for (c in seq_along(prep$chrs)) {
    n_pos <- dim(prep$chrs[[c]])[2L]
    n_chunk <- ceiling(n_pos / prep$chunk_size)
    ends <- round(seq_len(n_chunk) * n_pos / n_chunk)
    starts <- c(1L, ends[-n_chunk] + 1L)
    for (k in seq_len(n_chunk)) {
      tasks[[length(tasks) + 1L]] <- list(kind = "scan", chr = c, idx = starts[k]:ends[k])
    }
  }
  tasks
}

# The scan tasks once for each batch of permutation columns (a list of column numbers
# of `perms`).
perm_tasks <- function(prep, perms, batches) {
  chunks <- scan_tasks(prep)
  tasks <- list()
  for (b in batches) {
    for (t in chunks) {
      tasks[[length(tasks) + 1L]] <- list(kind = "perm", chr = t$chr, idx = t$idx,
                                          perm = perms[, b, drop = FALSE], cols = b)
    }
  }
  tasks
}

# Chunks big enough to amortise the call, small enough for several per worker (load
# balance and progress ticks) and for each .C copy to stay far below R's vector limits.
default_chunk_size <- function(n_pos, n_ind, n_gen, workers) {
  total <- sum(n_pos)
  by_workers <- ceiling(total / (4 * workers))
  by_memory <- floor(2^24 / (n_ind * n_gen))
  max(1L, as.integer(min(by_workers, by_memory, 2^20)))
}

# Batches of permutations (lists of their numbers), each run against every chunk of
# positions: enough tasks for every worker and for the progress bar, each long enough
# to be worth sending.
perm_batches <- function(prep, n_perm) {
  n_chunks <- length(scan_tasks(prep))
  workers <- if (is.null(prep$cl)) prep$cores else length(prep$cl)
  n_batch <- max(1L, min(n_perm, ceiling(max(8 * workers, 20) / n_chunks)))
  split(seq_len(n_perm), ceiling(seq_len(n_perm) / ceiling(n_perm / n_batch)))
}
