# The worker side of cluster and future runs, and the packing of a plan for the trip.
#
# A plan goes to each worker once per run_tasks() call; the tasks that follow are small
# records (kind, segment, chr, idx, permutation columns) whose data the worker cuts from
# its own copy of the plan with task_data(). (Where the tasks' slices are fewer values
# than a plan for every worker, as in a scan, tasks go with their data instead and no
# plan is sent; see run_on_cluster().) The callers reach these functions through
# closures whose environment is the global one (see on_worker()), so that no namespace
# function is serialised with a task.

# Plans kept on this worker, by the key of the call that sent them.
worker_plans <- new.env(parent = emptyenv())

# Keeps the plan sent as `shipped` (see ship_plan()) under `key` until worker_drop().
worker_load <- function(key, shipped) {
  assign(key, unship_plan(shipped), envir = worker_plans)
  invisible(TRUE)
}

# The results of the small task records `tasks`, in order, against the plan kept under
# `key`.
worker_run <- function(key, tasks) {
  plan <- get0(key, envir = worker_plans, inherits = FALSE)
  if (is.null(plan)) fail_internal("No plan was loaded on this worker for the call '%s'.", key)
  run_plan_tasks(plan, tasks)
}

# Forgets the plan kept under `key`; a key never loaded is no error, so that a call may
# drop after a failed load.
worker_drop <- function(key) {
  if (exists(key, envir = worker_plans, inherits = FALSE)) rm(list = key, envir = worker_plans)
  invisible(TRUE)
}

# A future's work: its plan arrives with it, packed (see pack_plan()), so nothing is
# kept once it returns. It is not serialised ahead as for a cluster: the future keeps
# what it was sent while it runs, and the packed plan is then the one copy. The tasks
# come packed too: the tasks of one batch of permutations over several chunks of
# positions hold the same permutation matrix, which would otherwise travel once each.
worker_batch <- function(packed, tasks) {
  run_plan_tasks(unpack_plan(packed), unpack_plan(tasks))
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
run_one <- on_worker(function(task, key) asNamespace("sorvex")$worker_run(key, list(task))[[1L]])

# The packed plan (see pack_plan()) as it travels to every node: serialised once in
# this process, so that each node's share costs a copy of bytes, not a serialisation
# of its own. Native byte order: results are identical only across hosts that run the
# same build anyway.
ship_plan <- function(packed) serialize(packed, NULL, xdr = FALSE)

unship_plan <- function(shipped) unpack_plan(unserialize(shipped))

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
