# A future carries its tasks packed: the tasks of one batch of permutations over
# several chunks of positions share one permutation matrix, which must travel once (a
# scheduler writes every future's data to disk) and come back bit for bit.

test_that("a future's permutation tasks carry each batch's permutations once", {
  probs <- suppressMessages(calc_genoprob(example_cross, step = 10))
  y <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
  plan <- suppressMessages(sorvex:::scan_setup(sorvex:::scan_arguments(
    probs[, c("1", "2")], y, chunk_size = 3)))
  n_ind <- dim(plan$segments[[1L]]$chrs[[1L]])[1L]
  perms <- vapply(1:40, function(k) as.integer(c(k:n_ind, seq_len(k - 1L))), integer(n_ind))
  tasks <- sorvex:::perm_tasks(plan, perms, perms[, 0L, drop = FALSE])
  n_chunks <- length(sorvex:::position_chunks(plan$segments[[1L]], 3L))
  expect_gt(n_chunks, 4L)

  packed <- sorvex:::pack_plan(tasks)
  bytes <- function(x) length(serialize(x, NULL))
  # the permutations once, not once per chunk of positions
  expect_lt(bytes(packed), bytes(tasks) / 4)
  expect_lt(bytes(packed$pool), 1.05 * bytes(perms))
  expect_identical(sorvex:::unpack_plan(packed), tasks)

  # what a future's worker computes from them is the serial run's
  serial <- lapply(tasks, function(t) sorvex:::run_task(sorvex:::task_data(t, plan)))
  expect_identical(sorvex:::worker_batch(sorvex:::pack_plan(plan), packed), serial)
})
