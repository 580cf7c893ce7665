# A future carries its tasks packed: the tasks of one batch of permutations over
# several chunks of positions share one permutation matrix, which must travel once (a
# scheduler writes every future's data to disk) and come back bit for bit. Futures on
# this machine take the tasks one at a time from a shared directory of claims.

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
  call <- sorvex:::pack_call(sorvex:::pack_plan(plan), tasks)
  expect_identical(sorvex:::worker_share(call, seq_along(tasks))$results, serial)
})

test_that("futures that see the claims take every task once, in order; others their share", {
  probs <- suppressMessages(calc_genoprob(example_cross, step = 20))
  y <- setNames(example_cross$pheno$trait, example_cross$pheno$id)
  plan <- suppressMessages(sorvex:::scan_setup(sorvex:::scan_arguments(
    probs[, c("1", "2")], y, chunk_size = 4)))
  tasks <- sorvex:::scan_tasks(plan)
  n <- length(tasks)
  expect_gt(n, 3L)
  serial <- lapply(tasks, function(t) sorvex:::run_task(sorvex:::task_data(t, plan)))
  call <- sorvex:::pack_call(sorvex:::pack_plan(plan), tasks)
  path <- sorvex:::write_call(call)
  withr::defer(unlink(path))
  claims <- withr::local_tempfile()
  dir.create(claims)
  # one task claimed already, as by a future that is running it
  taken <- call$order[2L]
  dir.create(file.path(claims, taken))
  share <- 1:2
  for (from in list(call, path)) {
    unlink(file.path(claims, setdiff(seq_len(n), taken)), recursive = TRUE)
    first <- sorvex:::worker_share(from, share, claims)
    expect_identical(first$numbers, setdiff(call$order, taken))
    expect_identical(first$results, serial[first$numbers])
    # a later future finds every task claimed
    expect_identical(sorvex:::worker_share(from, share, claims)$numbers, integer(0))
    # one that cannot see the claims (a job elsewhere) runs its share
    away <- sorvex:::worker_share(from, share, file.path(claims, "elsewhere"))
    expect_identical(away, list(numbers = share, results = serial[share]))
  }
})

test_that("a cluster node is sent a task as its number, in a message of one piece", {
  # a socket connection writes a larger message in pieces, and where the sender waits
  # for the reply the second piece waits 40 ms for the first to be acknowledged; 1.6 kB
  # and less went in one piece in every size measured
  message <- list(type = "EXEC", data = list(fun = sorvex:::run_number,
                                             args = list(1234L, key = "123456-99"),
                                             return = TRUE, tag = 1234L))
  expect_lt(length(serialize(message, NULL, xdr = FALSE)), 1600)
})
