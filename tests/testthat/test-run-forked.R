# The forked scheduler's record of a run: which worker ran each task, and how each task
# and worker ended. The error a run raises is judged by these, so a report read wrongly
# (a task taken for a worker, a worker's last reports left unread) blames the wrong one.
# The file's name sorts after those of the tests that start processes with processx: a
# fork before them would leave later forked children unreaped (see
# test-results-unchanged.R).

# A task that leaves its worker's process id in `dir`, then does `then(i)`.
pid_task <- function(dir, then) {
  force(then)
  function(i) {
    writeLines(format(Sys.getpid()), file.path(dir, i))
    then(i)
  }
}

ran_by <- function(dir, i) vapply(file.path(dir, i), function(f) as.integer(readLines(f)), 1L,
                                  USE.NAMES = FALSE)

test_that("a forked run records the worker of every task, and the one whose task failed", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  pool <- forked_pool(9L, rep(1, 9), 3L)
  out <- pool$run(pid_task(dir, function(i) i * 2L), function(i) NULL)
  pool$shut_down()
  expect_identical(out, as.list(seq_len(9L) * 2L))
  expect_identical(pool$task_state, rep("done", 9L))
  expect_identical(pool$pid[pool$task_worker], ran_by(dir, 1:9))
  expect_identical(pool$worker_state, rep("ended", 3L))

  # task 4, the fourth out (weights decide the order), fails while the others are busy
  unlink(file.path(dir, "*"))
  pool <- forked_pool(8L, 8:1, 3L)
  fun <- pid_task(dir, function(i) {
    if (i == 4L) fail_data("Task %d went wrong.", i, arg = "pheno")
    Sys.sleep(if (i > 4L) 30 else 0.1)
    i
  })
  cnd <- expect_sorvex_error(pool$run(fun, function(i) NULL), "data", "pheno")
  pool$shut_down()
  expect_identical(conditionMessage(cnd), "Task 4 went wrong.")
  expect_identical(pool$task_state[4L], "failed")
  w <- pool$task_worker[4L]
  expect_identical(pool$pid[w], ran_by(dir, 4L))
  expect_identical(pool$worker_state[w], "ended")
  expect_identical(pool$worker_state[-w], rep("stopped", 2L))
  done <- which(pool$task_state == "done")
  expect_identical(pool$pid[pool$task_worker[done]], ran_by(dir, done))
  expect_false(file.exists(file.path(dir, "8")))
})

test_that("a forked worker that dies mid-queue is named, its task lost, no process left", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/stat"), "no /proc to list child processes")
  dir <- withr::local_tempdir()
  pool <- forked_pool(12L, rep(1, 12), 2L)
  fun <- pid_task(dir, function(i) {
    if (i == 5L) tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(0.05)
    i
  })
  cnd <- suppressWarnings(expect_sorvex_error(pool$run(fun, function(i) NULL), "worker"))
  pool$shut_down()
  expect_identical(cnd$pid, ran_by(dir, 5L))
  w <- pool$task_worker[5L]
  expect_identical(pool$pid[w], cnd$pid)
  expect_identical(pool$task_state[5L], "lost")
  expect_identical(pool$worker_state, replace(c("stopped", "stopped"), w, "died"))
  expect_identical(pool$task_state[1:2], c("done", "done"))
  expect_true(any(pool$task_state == "queued"))
  expect_identical(children_left(), 0L)
  expect_false(any(file.exists(pool$paths)))
})
