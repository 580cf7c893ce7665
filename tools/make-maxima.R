# Makes tests/testthat/fixtures/hard-maxima.rds: the boundary-aware maxima of the LODs
# (max_lods() of tests/testthat/helper-maxlik.R) at every position of the three hard
# data sets of that helper, which take about a minute to find. The tests compare the
# scans with them and recompute a few positions to check the record.
#
#   Rscript tools/make-maxima.R OUT
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 1L)
for (f in c("helper-data.R", "helper-maxlik.R")) source(file.path("tests", "testthat", f))
maxima <- lapply(c(separated = "separated", two = "two", rare = "rare"), function(which) {
  x <- hard_data(which)
  max_lods(x$genoprob, x$pheno)
})
saveRDS(maxima, args[[1]], version = 2)
