# Compares this build with the record in fixtures/battery.rds (tools/make-battery.R):
# every output bit, warning and trace byte of the native scan must be as a reference
# build made them, and every result, message and warning of pmscan() and pmscan_perm()
# as recorded.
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

test_that("pmscan() and pmscan_perm() reproduce the recorded results, messages and warnings", {
  cases <- pmscan_battery_cases()
  expect_named(battery$pmscan, names(cases))
  for (name in names(cases)) {
    expect_identical(cases[[name]](), battery$pmscan[[name]], info = name)
  }
})

test_that("the first record's permutations of the kept individuals are those of a run given only them", {
  # The first record permuted the kept individuals among themselves; a run permutes all
  # individuals that `pheno` names, so given only the kept ones it must draw the same.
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
  record <- battery$kept_only
  expect_identical(unname(run$A$maxima[, "lod"]), record$lod)
  expect_identical(unname(run$A$n_failed[["lod"]]), record$n_failed)
  expect_identical(run$seed, record$seed)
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

test_that("backcross and intercross probabilities are those recorded before other designs", {
  # recorded by tools/make-genoprob-record.R with the build before the cross types
  record <- readRDS(test_path("fixtures", "genoprob-record.rds"))
  cases <- genoprob_record_cases(readRDS(test_path("fixtures", "example-cross-autosomal.rds")))
  expect_identical(names(cases), names(record))
  for (name in names(cases)) {
    got <- do.call(calc_genoprob, cases[[name]])
    # the record predates the markers kept for joint probabilities; all else is as it was
    expect_type(attr(got, "markers"), "list")
    attr(got, "markers") <- NULL
    expect_identical(got, record[[name]], info = name)
  }
})
