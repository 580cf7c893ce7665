# The bitwise battery: a record, made from an earlier build, of the native scan's outputs,
# warnings and trace over varied shapes and of pmscan()/pmscan_perm() results (see
# tools/make-battery.R). A faster loop or a leaner R layer must reproduce it exactly.

# The five outputs, every warning in order and the printed trace of one .C call.
run_battery_entry <- function(args) {
  run <- run_capturing(call_entry(args))
  run$value <- setNames(run$value, names(args))[scan_outputs]
  run
}

# Value of `expr` without its call, with every message and warning it signalled (class
# and text, in order).
run_conditions <- function(expr) {
  heard <- list()
  note <- function(cnd) {
    heard[[length(heard) + 1L]] <<- c(class(cnd)[1L], conditionMessage(cnd))
  }
  value <- withCallingHandlers(
    expr,
    message = function(m) {
      note(m)
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      note(w)
      invokeRestart("muffleWarning")
    }
  )
  attr(value, "call") <- NULL
  list(value = value, conditions = heard)
}

# The example cross the record was made from (five autosomes, no sexes or X), kept as a
# fixture so that the shipped example may change. Read from the tests' directory or,
# for tools/make-battery.R, from the package root.
autosomal_example_cross <- function() {
  dir <- if (dir.exists("fixtures")) "fixtures" else file.path("tests", "testthat", "fixtures")
  readRDS(file.path(dir, "example-cross-autosomal.rds"))
}

# The pmscan-level cases, each a function of no arguments, on that example cross:
# a plain scan; scans with nobody dropped (also of one array, and on forked workers);
# one with dropped individuals, rescaled probabilities, a given start and small chunks;
# one whose positions mostly fail; and permutation runs.
pmscan_battery_cases <- function() {
  example_cross <- autosomal_example_cross()
  probs <- calc_genoprob(example_cross, step = 2)
  ids <- example_cross$pheno$id
  trait <- setNames(example_cross$pheno$trait, ids)
  covar <- data.frame(sex = example_cross$pheno$sex, row.names = ids)
  edited <- probs
  edited[[2]] <- edited[[2]] * (1 - 4e-4)
  whole <- trait
  whole[is.na(whole)] <- 0
  gappy <- trait
  gappy[c(3, 50)] <- NA
  gappy[which(trait == 0)[1:2]] <- NA
  list(
    scan = function() run_conditions(pmscan(probs, trait, covar)),
    scan_whole = function() run_conditions(pmscan(probs, whole, covar)),
    scan_array = function() run_conditions(pmscan(probs[[3]], whole)),
    scan_forked = function() run_conditions(pmscan(probs, whole, covar, cores = 2)),
    scan_drops = function() {
      run_conditions(pmscan(edited, gappy, covar, start = c(-0.5, 0, 0.5, 0.2),
                            chunk_size = 7, tol = 1e-8))
    },
    scan_failures = function() run_conditions(pmscan(probs, trait, covar, maxit = 2)),
    perm = function() {
      run_conditions(pmscan_perm(probs, trait, covar, n_perm = 12, seed = 3))
    },
    perm_forked = function() {
      run_conditions(pmscan_perm(probs, whole, covar, n_perm = 9, seed = 4, cores = 2))
    }
  )
}
