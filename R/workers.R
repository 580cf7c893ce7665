# The worker side of cluster and future runs, and the packing of a plan for the trip.
#
# A call's plan and all its task records (kind, segment, chr, idx, permutation columns)
# go to each worker once; what follows is task numbers, and the worker cuts each task's
# data from its own copy of the plan with task_data(). (Where the tasks' slices are
# fewer values than a plan for every worker, as in a scan, tasks go with their data
# instead and no plan is sent; see run_on_cluster().) The callers reach these functions
# through closures whose environment is the global one (see on_worker()), so that no
# namespace function is serialised with a task.
#
# Message sizes: a socket connection of R writes a larger message in several pieces,
# and where the sender then waits for the reply, as the future package does for each
# global it sends, the second piece waits for the first to be acknowledged, which the
# receiving system delays by 40 ms (Nagle's rule meeting delayed acknowledgement): a
# round trip took 44 ms here for most arguments from 2.4 to 32 kB, under 1 ms for
# 1.6 kB and less. So a future is sent one global with its data, or the name of a file
# and a few numbers; a cluster node, every task record once with the plan and then
# numbers.

# Plans kept on this worker, by the key of the call that sent them.
worker_plans <- new.env(parent = emptyenv())

# Keeps the call sent as `shipped` (see ship_plan(), pack_call()) under `key` until
# worker_drop().
worker_load <- function(key, shipped) {
  assign(key, unpack_call(unserialize(shipped)), envir = worker_plans)
  invisible(TRUE)
}

# The results of the call's tasks numbered `numbers`, in order, against the call kept
# under `key`.
worker_run <- function(key, numbers) {
  call <- get0(key, envir = worker_plans, inherits = FALSE)
  if (is.null(call)) fail_internal("No plan was loaded on this worker for the call '%s'.", key)
  run_plan_tasks(call$plan, call$tasks[numbers])
}

# Forgets the call kept under `key`; a key never loaded is no error, so that a call may
# drop after a failed load.
worker_drop <- function(key) {
  if (exists(key, envir = worker_plans, inherits = FALSE)) rm(list = key, envir = worker_plans)
  invisible(TRUE)
}

# A future's work. `call` is the call's plan and all its tasks, packed (see
# pack_call()), or the name of the file they were written to (see write_call()).
# Where the directory `claims` is seen from here, the future runs every task, in the
# call's order, that no other future has claimed first; a task is claimed by making
# its entry in `claims`, which succeeds for one process alone. So futures that start
# late or run slow take fewer tasks, as the nodes of a cluster do. Where it is not
# seen (a job on another machine), the future runs its own share, the tasks numbered
# `numbers`; tasks that both ways reach are computed twice, to the same result.
# Returns list(numbers, results): the tasks run, and their results.
worker_share <- function(call, numbers, claims = NULL) {
  call <- if (is.character(call)) read_call(call) else unpack_call(call)
  if (is.null(claims) || !dir.exists(claims)) {
    return(list(numbers = numbers, results = run_plan_tasks(call$plan, call$tasks[numbers])))
  }
  ran <- integer(0)
  results <- list()
  for (i in call$order) {
    if (!dir.create(file.path(claims, i), showWarnings = FALSE)) next
    results[[length(results) + 1L]] <- run_task(task_data(call$tasks[[i]], call$plan))
    ran <- c(ran, i)
  }
  list(numbers = ran, results = results)
}

# A future's tasks that came with their data (see task_data()).
worker_tasks <- function(tasks) lapply(tasks, run_task)

run_plan_tasks <- function(plan, tasks) {
  lapply(tasks, function(task) run_task(task_data(task, plan)))
}

# The keys of one session's calls: its process number and a count, so that calls of
# several sessions sharing workers never meet. No random numbers are drawn for it, since
# that would move the caller's stream.
worker_keys <- new.env(parent = emptyenv())
worker_key <- function() {
  n <- (worker_keys$n %||% 0) + 1
  worker_keys$n <- n
  sprintf("%d-%.0f", Sys.getpid(), n)
}

# `fun` with the global environment as its own: serialised, it carries its body and
# nothing of the namespace, which the worker then finds by name.
on_worker <- function(fun) {
  environment(fun) <- globalenv()
  fun
}

# What a cluster's nodes are sent to call (see run_on_cluster()).
load_plan <- on_worker(function(key, shipped) {
  asNamespace("sorvex")$worker_load(key, shipped)
})
drop_plan <- on_worker(function(key) asNamespace("sorvex")$worker_drop(key))
run_with_data <- on_worker(function(task) asNamespace("sorvex")$run_task(task))
run_number <- on_worker(function(i, key) asNamespace("sorvex")$worker_run(key, i)[[1L]])

# A call's plan, packed (`packed`, from pack_plan()), and its tasks, packed too, as
# they go to the workers, with the order in which the tasks are handed out (heaviest
# first, see task_order()). The tasks share nothing with the plan, so each is packed on
# its own.
pack_call <- function(packed, tasks) {
  list(plan = packed, tasks = pack_plan(tasks), order = task_order(tasks))
}

unpack_call <- function(packed) {
  list(plan = unpack_plan(packed$plan), tasks = unpack_plan(packed$tasks),
       order = packed$order)
}

read_call <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  unpack_call(unserialize(con))
}

# The packed call (see pack_call()) as it travels to every node: serialised once in
# this process, so that each node's share costs a copy of bytes, not a serialisation
# of its own. Native byte order: results are identical only across hosts that run the
# same build anyway.
ship_plan <- function(packed) serialize(packed, NULL, xdr = FALSE)

# The packed call written to a new file in the session's temporary directory, for
# workers on this machine (see worker_share()); NULL where it cannot be written (a full
# disk), and the caller then sends the data as it would to another machine.
write_call <- function(packed) {
  path <- tempfile("sorvex-call-", fileext = ".bin")
  ok <- tryCatch({
    con <- file(path, "wb")
    on.exit(close(con))
    serialize(packed, con, xdr = FALSE)
    TRUE
  }, error = function(e) FALSE)
  if (ok) return(path)
  unlink(path)
  NULL
}

# The plan packed: `value` the plan with each large numeric vector (the genotype
# arrays) replaced by a reference into `pool`, which holds each distinct one once.
# serialize() writes a vector once for each place that holds it, and the segments of a
# plan (of each region, of each trait) hold the same arrays; unpack_plan() puts them
# back, one copy referenced from every place. The cluster itself stays behind.
pack_plan <- function(plan) {
  if (!is.null(plan$run)) plan$run["cl"] <- list(NULL)
  pool <- list()
  sig <- character(0)
  walk <- function(v) {
    if (is.list(v)) {
      if (!length(v)) return(v)
      out <- lapply(unclass(v), walk)
      attributes(out) <- attributes(v)
      return(out)
    }
    if (!is.numeric(v) || length(v) < shared_min_length) return(v)
    s <- paste(typeof(v), length(v), paste(dim(v), collapse = "x"))
    for (k in which(sig == s)) {
      # bitwise, so that 0 and -0 or NaNs of other payloads stay apart
      if (identical(pool[[k]], v, num.eq = FALSE, single.NA = FALSE)) return(shared_ref(k))
    }
    pool[[length(pool) + 1L]] <<- v
    sig[length(pool)] <<- s
    shared_ref(length(pool))
  }
  value <- walk(plan)
  list(value = value, pool = pool)
}

unpack_plan <- function(shipped) {
  pool <- shipped$pool
  walk <- function(v) {
    if (inherits(v, "sorvex_shared_ref")) return(pool[[v$k]])
    if (is.list(v) && length(v)) {
      out <- lapply(unclass(v), walk)
      attributes(out) <- attributes(v)
      return(out)
    }
    v
  }
  walk(shipped$value)
}

shared_ref <- function(k) structure(list(k = k), class = "sorvex_shared_ref")

# Vectors shorter than this travel in place: sharing them saves little.
shared_min_length <- 1024L
