# Compares this build with the record in fixtures/battery.rds, made once from a reference
# build (tools/make-battery.R): every output bit, warning and trace byte must be as
# recorded.
#
# The file's name sorts after those of the tests that start processes with processx
# (the fuzz and interrupt tests): once processx has started a process after a fork of
# the parallel package, later forked children are not reaped, and they linger as
# zombies until R exits. The forked runs below must not be the session's first forks.
battery <- readRDS(test_path("fixtures", "battery.rds"))

test_that("the native scan reproduces the recorded outputs, warnings and trace", {
  for (name in names(battery$native)) {
    case <- battery$native[[name]]
    expect_identical(run_battery_entry(case$args), case$result, info = name)
  }
})

# The record has no refits of failed positions and no second fit from the default start
# beside a user's start. So a position matches its record bit for bit, or its log10
# likelihood is higher than recorded (or finite where the record has NA) and it is then
# a refit or the default start's fit; the same for the permutation maxima. Columns and
# attributes the record lacks are left out of the comparison, and so is the warning
# about failed positions, whose count and text follow the refits.
as_recorded <- function(value, record) {
  at <- attributes(value)
  if (inherits(record, "pmscan_perm")) {
    v <- unname(value$A$maxima[, "lod"])
    attributes(v) <- list(seed = value$seed, n_failed = attr(record, "n_failed"),
                          class = "pmscan_perm")
    return(v)
  }
  value <- value[names(record)]
  shared <- setdiff(names(attributes(record)), c("names", "row.names", "class", "n_failed"))
  attributes(value) <- c(attributes(value)[c("names", "row.names", "class")], at[shared],
                         list(n_failed = attr(record, "n_failed")))
  value
}

same_or_better <- function(new, old, info) {
  if (inherits(old, "pmscan_perm")) {
    same <- (is.na(new) & is.na(old)) | (!is.na(new) & !is.na(old) & new == old)
    expect_true(all(same | is.na(old) | new > old), info = info)
    return(expect_identical(replace(new, !same, 0), replace(old, !same, 0), info = info))
  }
  ll_new <- new$loglik
  ll_old <- old$loglik
  same <- (is.na(ll_new) & is.na(ll_old)) | (!is.na(ll_new) & !is.na(ll_old) & ll_new == ll_old)
  expect_true(all(same | (!is.na(ll_new) & (is.na(ll_old) | ll_new > ll_old))), info = info)
  expect_identical(new[same, ], old[same, ], info = info)
}

# The message about rescaled probabilities states its tolerance, which the record's does
# not, so it is compared by class; the record has neither the message about positions
# numbered for want of a map nor the warning about native fits that stopped short.
without_failed_warning <- function(conditions) {
  conditions <- Filter(function(c) {
    !c[[1L]] %in% c("sorvex_warning_failed_positions", "sorvex_message_no_map",
                    "sorvex_warning_native_fits")
  }, conditions)
  lapply(unnamed_drops(conditions),
         function(c) if (c[[1L]] == "sorvex_message_rescaled") c[1L] else c)
}

# The message about dropped individuals names the first few; the record's has the same
# text without them.
unnamed_drops <- function(conditions) {
  lapply(conditions, function(c) {
    if (c[[1L]] == "sorvex_message_dropped") c[2L] <- sub(": [^:]*$", ".\n", c[2L])
    c
  })
}

test_that("pmscan() and pmscan_perm() reproduce the recorded results, or better them", {
  cases <- pmscan_battery_cases()
  expect_named(battery$pmscan, names(cases))
  # `perm` drops individuals: its permutations are drawn over all individuals, not as
  # recorded, and the next test reproduces its record instead
  regrouped <- "perm"
  n_same <- 0L
  for (name in names(cases)) {
    run <- cases[[name]]()
    record <- battery$pmscan[[name]]
    if (name %in% regrouped) {
      expect_identical(unnamed_drops(run$conditions), record$conditions, info = name)
      next
    }
    same_or_better(as_recorded(run$value, record$value), record$value, info = name)
    expect_identical(without_failed_warning(run$conditions),
                     without_failed_warning(record$conditions), info = name)
    n_same <- n_same + identical(as_recorded(run$value, record$value), record$value)
  }
  # only the cases with failures, or a user's start, may differ at all
  expect_gte(n_same, length(cases) - length(regrouped) - 2L)
})

test_that("the recorded permutations with dropped individuals are those of the kept ones alone", {
  # the record permuted the kept individuals among themselves: the permutations of all
  # individuals when only the kept ones are given
  example_cross <- autosomal_example_cross()
  probs <- calc_genoprob(example_cross, step = 2)
  ids <- example_cross$pheno$id
  trait <- setNames(example_cross$pheno$trait, ids)
  covar <- data.frame(sex = example_cross$pheno$sex, row.names = ids)
  kept <- !is.na(trait)
  expect_gt(sum(!kept), 0L)
  sub <- lapply(probs, function(a) a[kept, , , drop = FALSE])
  run <- pmscan_perm(sub, trait[kept], covar[kept, , drop = FALSE], map = attr(probs, "map"),
                     n_perm = 12, seed = 3)
  record <- battery$pmscan$perm$value
  same_or_better(as_recorded(run, record), record, info = "perm")
  expect_identical(as_recorded(run, record), record)
})

test_that("the record covers the shapes and outcomes it is meant to", {
  args <- lapply(battery$native, `[[`, "args")
  expect_setequal(unique(vapply(args, `[[`, 1L, "n_gen")), 1:8)
  expect_true(all(0:6 %in% vapply(args, `[[`, 1L, "n_covar")))
  warnings <- unlist(lapply(battery$native, function(c) c$result$warnings))
  expect_true(all(c("Jacobian matrix is singular.", "X'X matrix is singular.") %in%
                    trimws(warnings)))
  expect_true(any(vapply(battery$native, function(c) nzchar(c$result$printed), NA)))
})
