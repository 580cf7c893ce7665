# The shared library exports two kinds of symbol and hides every other function, so that
# no other library's symbol can stand in for one of ours, nor ours for theirs: the
# package's own entry points (the .C scans, refits and design fits, the .Call genotype
# probabilities and their summary), and the building blocks it defines as a C interface
# of their own (the scan pmscan_covar, the continuous M-step mstep_cont and the
# allocation and pointer-table helpers of storage.h).

test_that("the shared library exports its entry points and documented building blocks", {
  skip_on_cran()
  skip_on_os(c("windows", "mac"))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  so <- getLoadedDLLs()[["sorvex"]][["path"]]
  lines <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  text <- grep(" [T] ", lines, value = TRUE)
  exported <- sort(sub("^.* [T] ", "", text))
  entry_points <- c("R_pmscan_covar", "R_pmscan_fits", "R_pmscan_parts", "R_pmscan_refit",
                    "R_pmscan_design", "R_calc_genoprob", "R_joint_genoprob",
                    "R_joint_product", "R_cross_model", "R_genoprob_summary")
  building_blocks <- c("pmscan_covar", "mstep_cont", "allocate_double", "allocate_dmatrix",
                       "reorg_errlod", "reorg_genoprob")
  expect_identical(exported, sort(c(entry_points, building_blocks)))
})
