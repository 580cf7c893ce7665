# Tasks are sized by their estimated seconds of work, per back end. The sizes only
# decide where and when the fits run, never what they give.

fake_run <- function(workers, backend, task_seconds = NULL, chunk_size = NULL) {
  structure(list(workers = workers, backend = backend,
                 control = list(task_seconds = task_seconds, chunk_size = chunk_size)),
            class = "sorvex_run_settings")
}

test_that("work is shared into tasks of about the target, a few a worker, never tiny", {
  cases <- data.frame(
    total   = c(6,      1,      100,    100,         10,          10,     10,     0.001),
    workers = c(8,      8,      2,      50,          50,          4,      1,      8),
    backend = c("fork", "fork", "fork", "scheduler", "scheduler", "cluster", "future",
                "fork"),
    seconds = c(NA,     NA,     NA,     NA,          NA,          0.5,    NA,     NA),
    # 8 a worker, floored at a tenth of 1 s; 1 s each; on a scheduler too (its jobs
    # are grouped from them), floored at a tenth of 30 s; 8 a worker at 0.5 s; 1 s
    # each; one task
    n_tasks = c(60,     10,     100,    33,          3,           32,     10,     1))
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    run <- fake_run(k$workers, k$backend, if (!is.na(k$seconds)) k$seconds)
    share <- task_share(k$total, run)
    expect_equal(k$total / share, k$n_tasks, label = sprintf("case %d", i))
  }
  expect_identical(vapply(c("fork", "cluster", "future", "scheduler"), function(b) {
    target_task_seconds(fake_run(8, b))
  }, 1), c(fork = 1, cluster = 1, future = 1, scheduler = 30))
  expect_identical(target_task_seconds(fake_run(8, "scheduler", 5)), 5)
  # a profile's run settings carry a plain list of settings
  expect_identical(target_task_seconds(list(backend = "fork", control = list())), 1)
})

test_that("the back end is named from `cores` and `cl`", {
  expect_identical(run_settings(1, NULL, pmscan_control())$backend, "serial")
  expect_identical(run_settings(3, NULL, pmscan_control())$backend, "fork")
  skip_if_not_installed("future")
  withr::defer(future::plan(old))
  old <- future::plan("sequential")
  expect_identical(run_settings(1, "future", pmscan_control())$backend, "future")
  old <- future::plan("multisession", workers = 2L)
  expect_identical(future_backend(future::plan()), "future")
  # a plan of any other kind is a scheduler's
  slurm <- structure(function(...) NULL,
                     class = c("batchtools_slurm", "batchtools", "future", "function"))
  expect_identical(future_backend(slurm), "scheduler")
})

test_that("task costs grow with individuals, classes, positions, permutations and kinds", {
  base <- task_cost(100, 3, 10)
  expect_equal(base, unit_seconds * 100 * 3 * 10)
  expect_equal(task_cost(200, 3, 10, n_perm = 4, n_kinds = 2), 16 * base)
  # beyond 3 classes the logistic part's terms add their square
  expect_equal(task_cost(100, 6, 10), 8 * base)
  expect_equal(task_cost(100, 2, 10), base * 2 / 3)
})

# Every position of every segment in exactly one task, each chromosome's in order.
expect_covers <- function(tasks, plan) {
  for (s in seq_along(plan$segments)) {
    seg <- plan$segments[[s]]
    mine <- Filter(function(t) t$segment == s, tasks)
    for (c in seq_along(seg$chrs)) {
      idx <- unlist(lapply(Filter(function(t) t$chr == c, mine), `[[`, "idx"))
      expect_identical(idx, seq_len(dim(seg$chrs[[c]])[2L]))
    }
  }
}

test_that("scan tasks cover every position once, within the chunk size, heaviest first", {
  x <- sim_cross(n = 100, n_chr = 3, len = 95, step = 1, seed = 41)
  setup <- function(...) scan_setup(scan_arguments(x$genoprob, x$pheno, ...))
  plan <- setup()
  total <- sum(task_costs(scan_tasks(plan)))
  c_pos <- position_cost(plan$segments[[1L]], "joint")
  expect_equal(total, c_pos * 3 * 96)
  # serial: whole chromosomes, as one native call each
  expect_identical(lengths(lapply(scan_tasks(plan), `[[`, "idx")), rep(96L, 3))
  # workers x target seconds: tasks (first the share, then the last ones cut finer)
  cases <- list(list(cores = 2, secs = total / 8, n = c(16, 26), taper = TRUE),
                # 8 a worker; cut finer they would fall below a tenth of the target
                list(cores = 4, secs = total / 2, n = c(20, 21), taper = FALSE),
                list(cores = 4, secs = 1e-9, n = 288, taper = FALSE),
                # one task a chromosome
                list(cores = 2, secs = 1e9, n = 3, taper = FALSE))
  for (k in cases) {
    plan <- setup(cores = k$cores, task_seconds = k$secs)
    tasks <- scan_tasks(plan)
    expect_covers(tasks, plan)
    expect_true(length(tasks) >= min(k$n) && length(tasks) <= max(k$n),
                label = sprintf("%d tasks for %d cores at %g s", length(tasks), k$cores, k$secs))
    cost <- task_costs(tasks)
    expect_equal(sum(cost), total)
    # never below a tenth of the target, unless a single position is
    expect_true(all(cost >= min(k$secs / 10, c_pos) * (1 - 1e-12)))
    first <- cost[task_order(tasks)]
    expect_false(is.unsorted(rev(first)))
    # the last tasks handed out are cut finer than the first
    if (k$taper) expect_lt(first[length(first)], first[1L])
  }
  # the caller's chunk size bounds positions per task, whatever the target
  plan <- setup(cores = 2, task_seconds = 1e9, chunk_size = 7)
  tasks <- scan_tasks(plan)
  expect_covers(tasks, plan)
  expect_lte(max(lengths(lapply(tasks, `[[`, "idx"))), 7L)
})

test_that("permutation tasks cover every position under every permutation once", {
  x <- sim_cross(n = 60, n_chr = 3, len = 30, step = 5, seed = 34)
  covered <- function(tasks, n_pos, n_perm) {
    seen <- matrix(0L, n_pos, n_perm)
    for (t in tasks) {
      at <- (t$chr - 1L) * 7L + t$idx
      seen[at, t$cols] <- seen[at, t$cols] + 1L
      expect_identical(t$perm, perms[, t$cols, drop = FALSE])
    }
    all(seen == 1L)
  }
  perms <- draw_perms(60L, 50L, 1L)
  # serial: whole chromosomes, about 20 tasks for the progress bar
  plan <- scan_setup(scan_arguments(x$genoprob, x$pheno))
  tasks <- perm_tasks(plan, perms, NULL)
  expect_true(covered(tasks, 21L, 50L))
  expect_identical(unique(lengths(lapply(tasks, `[[`, "idx"))), 7L)
  expect_identical(length(tasks), 21L)
  per_perm <- position_cost(plan$segments[[1L]], "joint") * 7
  cases <- list(
    # a chromosome's permutation within the share: whole chromosomes, batched
    list(secs = per_perm * 4, cores = 2, whole = TRUE),
    # below it: chunks of positions, one permutation each
    list(secs = per_perm / 3, cores = 3, whole = FALSE),
    list(secs = 1e-9, cores = 2, whole = FALSE))
  for (k in cases) {
    plan <- scan_setup(scan_arguments(x$genoprob, x$pheno, cores = k$cores,
                                      task_seconds = k$secs))
    tasks <- perm_tasks(plan, perms, NULL)
    expect_true(covered(tasks, 21L, 50L))
    n_idx <- lengths(lapply(tasks, `[[`, "idx"))
    n_cols <- lengths(lapply(tasks, `[[`, "cols"))
    expect_identical(max(n_idx) == 7L, k$whole)
    expect_identical(max(n_cols) > 1L, k$whole)
    expect_equal(sum(task_costs(tasks)), per_perm * 3 * 50)
  }
})

test_that("every task size gives results identical to a serial run", {
  d <- sim_x_data(n = 120, n_pos = 9, sex_effect = 1, seed = 12)
  scan <- function(...) strip(pmscan(d$probs, d$pheno, parts = TRUE, ...))
  perm <- function(...) pmscan_perm(d$probs, d$pheno, parts = TRUE, n_perm = 5, seed = 3, ...)
  ref_scan <- scan()
  ref_perm <- perm()
  for (secs in c(1e-9, 1e9)) {
    expect_identical(scan(task_seconds = secs), ref_scan)
    expect_identical(perm(task_seconds = secs, chunk_size = 2), ref_perm)
  }
  skip_on_os("windows")
  for (secs in c(1e-9, 1e-4, 1e9)) {
    expect_identical(scan(cores = 2, task_seconds = secs), ref_scan, label = secs)
    expect_identical(perm(cores = 2, task_seconds = secs), ref_perm, label = secs)
  }
  expect_identical(scan(cores = 2, task_seconds = 1e-9, chunk_size = 3), ref_scan)
  expect_identical(perm(cores = 2, chunk_size = 1), ref_perm)
  # an interacting covariate splits every position's fit in two
  by_sex <- function(...) strip(pmscan(d$probs, d$pheno, d$covar, interact = "sex", ...))
  expect_identical(by_sex(cores = 2, task_seconds = 1e-9), by_sex())
})

test_that("pair scans and their permutations of every task size are identical to serial", {
  skip_on_os("windows")
  probs <- suppressMessages(calc_genoprob(example_cross, step = 25))
  ids <- example_cross$pheno$id[1:100]
  pheno <- setNames(example_cross$pheno$trait, example_cross$pheno$id)[ids]
  g <- probs[ids, c("2", "3")]
  scan2 <- function(...) strip(suppressMessages(pmscan2(g, pheno, ...)))
  perm2 <- function(...) suppressMessages(pmscan2_perm(g, pheno, n_perm = 3, seed = 7, ...))
  ref_scan <- scan2()
  ref_perm <- perm2()
  for (secs in c(1e-9, 1e-3, 1e9)) {
    expect_identical(scan2(cores = 2, task_seconds = secs), ref_scan, label = secs)
    expect_identical(perm2(cores = 2, task_seconds = secs)$maxima, ref_perm$maxima,
                     label = secs)
  }
})
