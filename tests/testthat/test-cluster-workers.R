# Cluster nodes and futures get a call's plan once, each genotype array in it once, and
# then small task records: every way gives a serial run's results, and the nodes keep
# nothing of the call once it returns.

# 100 individuals of the example cross on chromosomes 2 and X, with three traits.
workers_case <- function() {
  probs <- suppressMessages(calc_genoprob(example_cross, step = 20))
  ids <- example_cross$pheno$id[seq_len(100)]
  y <- setNames(example_cross$pheno$trait, example_cross$pheno$id)[ids]
  covar <- data.frame(sex = example_cross$pheno$sex, row.names = example_cross$pheno$id)
  pheno <- cbind(a = y, b = rev(y), c = ifelse(seq_along(y) %% 3 == 0, 0, y))
  rownames(pheno) <- ids
  list(genoprob = probs[ids, c("2", "X")], pheno = pheno, covar = covar[ids, , drop = FALSE])
}

# Every result the tests compare, run with the settings in `...` (cl = ...).
workers_results <- function(d, ...) {
  q <- function(expr) suppressMessages(suppressWarnings(expr))
  s <- q(sorvex:::loci_setup(d$genoprob[, "2"], d$pheno[, "a"], d$covar))
  loci <- data.frame(chr = c("2", "2"), pos = c(0, 60))
  list(
    scan = lapply(unclass(q(pmscan(d$genoprob, d$pheno, d$covar, parts = TRUE, ...))),
                  strip),
    perm = q(pmscan_perm(d$genoprob, d$pheno[, "a"], d$covar, n_perm = 5, seed = 3, ...)),
    # whole chromosomes, a batch of one permutation each: the plan goes to the workers
    perm_whole = q(pmscan_perm(d$genoprob, d$pheno[, "a"], d$covar, n_perm = 5, seed = 3,
                               chunk_size = 1000, ...)),
    perm2 = q(pmscan2_perm(d$genoprob[, "2"], d$pheno[, "a"], d$covar, step = 40,
                           n_perm = 2, seed = 4, ...))$maxima,
    profile = sorvex:::profile_locus(s, loci, which = 2, ...)
  )
}

# The plans kept on each node of `cl`, by key.
kept_plans <- function(cl) {
  unlist(parallel::clusterCall(cl, function() ls(asNamespace("sorvex")$worker_plans)))
}

# A plan whose one task is of a kind no worker knows.
failing_plan <- function() {
  list(segments = list(list(chrs = list(array(0, c(1, 1, 1))), renorm = FALSE)),
       model = list(kinds = "joint"),
       run = list(workers = 2L, control = list(maxit = 10L, tol = 1e-4)))
}
failing_tasks <- function() list(sorvex:::new_task("bogus", 1L, 1L, 1L))

test_that("a packed plan holds each genotype array once and unpacks to the same plan", {
  d <- workers_case()
  plan_of <- function(pheno) {
    suppressMessages(sorvex:::scan_setup(sorvex:::scan_arguments(d$genoprob, pheno,
                                                                   d$covar)))
  }
  one <- plan_of(d$pheno[, "a"])
  three <- plan_of(d$pheno)
  bytes <- function(x) length(serialize(x, NULL))
  genome <- bytes(unclass(d$genoprob))
  # the arrays once: the genome's, and X's with its male classes pooled, which every
  # X segment shares
  once <- bytes(c(unclass(d$genoprob), one$segments[[2L]]$chrs))
  # serialize() writes them again for every trait
  expect_gt(bytes(three), 3 * genome)
  for (plan in list(one, three)) {
    packed <- sorvex:::pack_plan(plan)
    expect_identical(sorvex:::unpack_plan(packed), plan)
    expect_lt(bytes(packed$pool), 1.02 * once)
  }
  # two more traits add their traits' data, not the genome again
  extra <- bytes(sorvex:::pack_plan(three)) - bytes(sorvex:::pack_plan(one))
  expect_lt(extra, genome / 4)

  # arrays equal in value but not in bits are kept apart
  z <- array(0, c(32, 32, 2))
  m <- z
  m[1] <- -0
  packed <- sorvex:::pack_plan(list(a = z, b = list(z, m), run = list(cl = "node")))
  expect_length(packed$pool, 2L)
  back <- sorvex:::unpack_plan(packed)
  expect_identical(back, list(a = z, b = list(z, m), run = list(cl = NULL)))
  expect_identical(1 / back$b[[2]][1], -Inf)
})

test_that("results on a cluster and through future plans are those of a serial run", {
  d <- workers_case()
  ref <- workers_results(d)
  cl <- local_psock(2L)
  expect_identical(workers_results(d, cl = cl), ref)
  expect_length(kept_plans(cl), 0L)
  for (strategy in c("multisession", "cluster")) {
    local({
      local_future_plan(strategy, 2L)
      expect_identical(workers_results(d, cl = "future"), ref, label = strategy)
    })
  }
})

test_that("a task that fails is a worker error with its message, and leaves no plan", {
  cl <- local_psock(2L)
  cnd <- expect_sorvex_error(sorvex:::run_on_cluster(failing_tasks(), failing_plan(), cl,
                                                     function(i) NULL), "worker")
  expect_match(conditionMessage(cnd), "Unknown kind of task 'bogus'", fixed = TRUE)
  expect_length(kept_plans(cl), 0L)
  # the nodes still serve the next call
  expect_identical(parallel::clusterCall(cl, function() 1L), list(1L, 1L))

  local_future_plan("multisession", 2L)
  cnd <- expect_sorvex_error(sorvex:::run_on_future(failing_tasks(), failing_plan(),
                                                    function(i) NULL), "worker")
  expect_match(conditionMessage(cnd), "Unknown kind of task 'bogus'", fixed = TRUE)
})

test_that("tasks go with their data only where that sends fewer values", {
  d <- workers_case()
  plan <- suppressMessages(sorvex:::scan_setup(sorvex:::scan_arguments(
    d$genoprob, d$pheno[, "a"], d$covar, chunk_size = 1000)))
  packed <- sorvex:::pack_plan(plan)
  cheaper <- function(tasks, workers) {
    sorvex:::slices_cheaper(tasks, plan, packed, workers)
  }
  scan <- sorvex:::scan_tasks(plan)
  expect_true(cheaper(scan, 2L))
  # four batches of every position
  perms <- matrix(seq_len(100), 100, 4)
  perm <- sorvex:::perm_tasks(plan, perms, perms)
  expect_length(perm, 8L)
  expect_false(cheaper(perm, 2L))
  expect_true(cheaper(perm, 8L))
  expect_false(cheaper(c(scan, list(sorvex:::new_task("pairs", 1L, 1L, 1:3))), 8L))
})

test_that("futures share the tasks heaviest first, each to the least loaded", {
  task <- function(weight, cost = NULL) list(weight = weight, cost = cost)
  run <- function(workers, backend = "future", ...) {
    list(workers = workers, backend = backend, control = list(...))
  }
  shares <- function(tasks, run_of = run(2L)) sorvex:::future_shares(tasks, run_of)
  by_weight <- lapply(c(3, 5, 1, 4, 3, 2), task)
  # 5 and 4 open the two futures, then each task goes to the lighter one
  expect_identical(shares(by_weight), list(c(2L, 5L, 3L), c(4L, 1L, 6L)))
  expect_identical(shares(by_weight[1:1]), list(1L))
  # a scheduler: no future below the target seconds, none beyond the workers
  timed <- lapply(c(40, 20, 20, 10), function(s) task(1, s))
  expect_length(shares(timed, run(4L, "scheduler")), 3L)
  expect_length(shares(timed, run(2L, "scheduler")), 2L)
  expect_length(shares(timed, run(4L, "scheduler", task_seconds = 100)), 1L)
  expect_length(shares(timed, run(4L)), 4L)
})
