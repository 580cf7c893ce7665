# Forked workers for run_tasks(): a small scheduler that forks its workers once per
# run, deals them task numbers from a shared queue, heaviest first, and follows what each
# reports until every task is done or one has failed.
#
# A task is "queued" (in the queue, or yet to be written to it), "running" (a worker took
# it), "done" (its worker keeps the result), "failed" (its worker keeps the error) or
# "lost" (its worker died running it). A worker is "unforked", "starting" (forked, no task
# taken yet), "busy", "idle" (between tasks, or waiting on the queue), "stopping" (killed
# by the run, not yet reaped), and in the end "ended" (it returned its results or its
# error), "died" (it ended without returning anything) or "stopped" (killed and reaped).
#
# Two FIFOs join this process and its workers. The queue carries task numbers (4 bytes
# each) and one 0 per worker that tells it to end; a worker takes the next number with a
# blocking read whenever it is free, so a worker forked late, or slowed by other load,
# simply takes fewer. The channel carries the workers' reports, one line each:
# "took i w", "done i w" or "failed i w" for task i and worker w. Results travel only
# once, when a worker ends, through parallel's own pipe.

# Runs fun(1), ..., fun(n) on at most `cores` forked workers and returns the results in
# task order, calling tick(i) as each task finishes. Each worker inherits what `fun`
# reads, so only task numbers and results are ever sent. A task's error is raised again
# as it was, the other workers killed at once; a worker that dies (killed, or quit() in
# a task) stops the run at once with a worker error that names its process. Workers
# still running on an error or an interrupt are killed and reaped, and the FIFOs removed.
run_forked <- function(n, fun, cores, tick, weight = rep(1, n)) {
  pool <- forked_pool(n, weight, min(cores, n))
  on.exit(pool$shut_down())
  pool$run(fun, tick)
}

# The longest the pool waits for a worker to end before it reads the channel again: the
# longest a finished task waits to be counted, far below a task's time.
poll_seconds <- 0.02

# Task numbers waiting in the queue at any time: well within what even a one-page pipe
# holds, so that writing never blocks, not even once every worker has died. The queue is
# topped up as workers take numbers from it.
queue_window <- 256L

# The pool of forked workers for n tasks of the given weights: an environment holding the
# states of tasks and workers, and one function for each transition. Only `run()` and
# `shut_down()` are called from outside, where the states can be read. They live in the
# closures' own frame, changed with `<<-`: through `pool$x[i] <-` a vector would be copied
# whole at every report.
forked_pool <- function(n, weight, workers) {
  task_state <- rep("queued", n)
  task_worker <- rep(NA_integer_, n)
  worker_state <- rep("unforked", workers)
  worker_task <- rep(NA_integer_, workers)
  pid <- rep(NA_integer_, workers)
  jobs <- vector("list", workers)
  # what each worker returned: list(done, results), list(error), or a try-error
  returned <- vector("list", workers)
  n_done <- 0L
  failure <- NA_integer_
  # heaviest first, then a 0 for each worker
  numbers <- c(order(weight, decreasing = TRUE), integer(workers))
  sent <- 0L
  n_taken <- 0L
  paths <- c(tempfile("sorvex-queue-"), tempfile("sorvex-done-"))
  queue <- NULL
  out <- NULL
  channel <- NULL

  live <- c("starting", "busy", "idle")
  unreaped <- function() which(worker_state %in% c(live, "stopping"))

  # A report read after its worker was killed or reaped still tells what became of the
  # task, but no longer what the worker is doing.
  set_worker <- function(w, state, task) {
    if (!worker_state[w] %in% live) return(invisible())
    worker_state[w] <<- state
    worker_task[w] <<- task
  }

  # Opens the FIFOs, fills the queue and forks the workers. Both FIFOs are opened for
  # reading and writing, so that opening waits for no reader; the channel's write end is
  # closed here once the workers hold it, so that it ends when they all have. The queue
  # is filled first, so that each worker starts on a task as soon as it is forked
  # rather than once the last one is.
  start_workers <- function(fun) {
    queue <<- fifo(paths[1L], "w+b", blocking = TRUE)
    out <<- fifo(paths[2L], "w+b", blocking = TRUE)
    refill()
    for (w in seq_len(workers)) {
      jobs[[w]] <<- parallel::mcparallel(forked_worker(w, fun, queue, out),
                                         mc.set.seed = FALSE)
      pid[w] <<- jobs[[w]]$pid
      worker_state[w] <<- "starting"
    }
    channel <<- fifo(paths[2L], "r", blocking = FALSE)
    close(out)
    out <<- NULL
  }

  # Worker w took task i from the queue: one more number can wait there.
  took <- function(i, w) {
    task_state[i] <<- "running"
    task_worker[i] <<- w
    set_worker(w, "busy", i)
    n_taken <<- n_taken + 1L
  }

  # Tops the queue up to `queue_window` numbers waiting, in one write.
  refill <- function() {
    upto <- min(length(numbers), n_taken + queue_window)
    if (upto > sent) {
      writeBin(numbers[(sent + 1L):upto], queue)
      sent <<- upto
    }
  }

  finished <- function(i, w) {
    task_state[i] <<- "done"
    set_worker(w, "idle", NA_integer_)
    n_done <<- n_done + 1L
  }

  # Task i failed on worker w: the others' work is wasted now, so they are killed; w
  # itself ends and returns the error.
  failed <- function(i, w) {
    task_state[i] <<- "failed"
    worker_task[w] <<- NA_integer_
    if (is.na(failure)) failure <<- i
    for (v in setdiff(unreaped(), w)) kill(v)
  }

  kill <- function(w) {
    if (worker_state[w] == "stopping") return(invisible())
    tools::pskill(pid[w], tools::SIGKILL)
    worker_state[w] <<- "stopping"
  }

  # Worker w is reaped with `value`, what it returned (NULL when it returned nothing).
  ended <- function(w, value) {
    returned[w] <<- list(value)
    worker_state[w] <<- if (!is.null(value)) {
      "ended"
    } else if (worker_state[w] == "stopping") {
      "stopped"
    } else {
      "died"
    }
    if (worker_state[w] == "died" && !is.na(worker_task[w])) {
      task_state[worker_task[w]] <<- "lost"
    }
  }

  # Reads the reports waiting on the channel and makes their transitions, ticking each
  # task done; stops at a failure. FALSE when there was nothing to read. The channel is
  # read without blocking, as lines: R keeps a partial line for the next read, and its
  # binary reads cannot tell "no data yet" from data.
  hear <- function(tick) {
    # none yet when a run is stopped while its workers are being forked
    if (is.null(channel)) return(FALSE)
    lines <- readLines(channel)
    if (!length(lines)) return(FALSE)
    words <- strsplit(lines, " ", fixed = TRUE)
    bad <- lengths(words) != 3L
    if (any(bad)) {
      fail_internal("A forked worker reported \"%s\", which says nothing of a task.",
                    lines[bad][1L])
    }
    words <- matrix(unlist(words), 3L)
    task <- as.integer(words[2L, ])
    worker <- as.integer(words[3L, ])
    for (k in seq_along(task)) {
      i <- task[k]
      w <- worker[k]
      what <- words[1L, k]
      if (what == "took") {
        took(i, w)
      } else if (what == "done") {
        finished(i, w)
        tick(i)
      } else if (what == "failed") {
        failed(i, w)
        break
      } else {
        fail_internal("A forked worker reported \"%s\", which says nothing of a task.",
                      lines[k])
      }
    }
    if (is.na(failure)) refill()
    TRUE
  }

  # Reaps the workers among `ws` that have ended, waiting up to `timeout` seconds for one
  # to end (a dead worker's pipe wakes the wait at once), or for all of them when `wait`.
  # A worker's reports are all in the channel before it ends, so they are heard first.
  # Returns the workers that died.
  reap <- function(ws, wait, tick, timeout = 0) {
    if (!length(ws)) return(integer(0))
    got <- suppressWarnings(parallel::mccollect(jobs[ws], wait = wait, timeout = timeout))
    if (!length(got)) return(integer(0))
    reaped <- match(as.integer(names(got)), pid)
    hear(tick)
    for (k in seq_along(got)) ended(reaped[k], got[[k]])
    reaped[worker_state[reaped] == "died"]
  }

  # While the channel is empty: waits on the workers themselves, so that one that dies is
  # seen at once rather than after the others have done all the remaining work.
  watch <- function(tick, timeout) {
    died <- reap(unreaped(), wait = FALSE, tick, timeout = timeout)
    if (length(died)) stop_died(died)
  }

  stop_died <- function(died) {
    raise_error("sorvex_error_worker", list(pid = pid[died]),
                "A forked worker (process %s) died before returning its tasks.",
                paste(pid[died], collapse = ", "))
  }

  # Once every task is done or one has failed: reaps every worker, raises the failed
  # task's error (or else the first a worker returned, or a worker error for a worker
  # that died), and puts the results in task order.
  collect <- function(tick) {
    reap(unreaped(), wait = TRUE, tick)
    if (!is.na(failure)) raise_returned(returned[[task_worker[failure]]])
    for (value in returned) raise_returned(value)
    died <- which(worker_state == "died")
    if (length(died)) stop_died(died)
    results <- vector("list", n)
    for (value in returned) results[value$done] <- value$results
    if (any(task_state != "done")) {
      fail_internal("Forked workers ended with %d of %d tasks not done.",
                    sum(task_state != "done"), n)
    }
    results
  }

  run <- function(fun, tick) {
    start_workers(fun)
    # short tasks send the next report soon after the last: the wait starts short and
    # doubles while the channel stays empty
    timeout <- poll_seconds / 32
    while (is.na(failure) && n_done < n) {
      if (hear(tick)) {
        timeout <- poll_seconds / 32
        next
      }
      # every worker has ended and all they reported is read
      if (!length(unreaped())) break
      watch(tick, timeout)
      timeout <- min(2 * timeout, poll_seconds)
    }
    collect(tick)
  }

  # On the way out of a run, normally or not: kills the workers not yet reaped, reaps
  # them, and closes and removes the FIFOs.
  shut_down <- function() {
    left <- unreaped()
    for (w in left) kill(w)
    if (length(left)) reap(left, wait = TRUE, function(i) NULL)
    for (con in list(out, channel, queue)) if (!is.null(con)) close(con)
    out <<- channel <<- queue <<- NULL
    unlink(paths)
  }

  environment()
}

# Raises the error a worker returned, as it was, if it returned one.
raise_returned <- function(value) {
  if (inherits(value, "try-error")) {
    stop(attr(value, "condition") %||% simpleError(as.character(value)))
  }
  if (is.list(value) && !is.null(value$error)) stop(value$error)
  invisible()
}

# In forked worker number `w`: takes task numbers from the FIFO `queue` until it reads 0,
# reporting on the FIFO `out` each task it takes and each it finishes, or the one that
# failed, after which it stops. Returns list(done, results), the task numbers and their
# results, or list(error).
forked_worker <- function(w, fun, queue, out) {
  # closed before the result is sent: a forked child lingers until it is collected
  on.exit(close(out))
  # one short line, one write: lines of several workers never mix
  report <- function(what, i) writeLines(paste(what, i, w), out)
  done <- integer(0)
  results <- list()
  repeat {
    i <- readBin(queue, "integer", 1L)
    if (!length(i) || i == 0L) break
    report("took", i)
    value <- tryCatch(fun(i), error = function(e) e)
    if (inherits(value, "error")) {
      report("failed", i)
      return(list(error = value))
    }
    done <- c(done, i)
    results[length(done)] <- list(value)
    report("done", i)
  }
  list(done = done, results = results)
}
