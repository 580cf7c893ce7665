# Records calc_genoprob() on part of the autosomal example cross, read as an intercross
# and recoded as a backcross, under two error rates and both map functions, so that
# later builds can show their backcross and intercross probabilities unchanged bit for
# bit (test-results-unchanged.R). Run with the build to record:
#   Rscript tools/make-genoprob-record.R LIB OUT.rds
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript tools/make-genoprob-record.R LIB OUT.rds", call. = FALSE)
library(sorvex, lib.loc = args[1L])
source(file.path("tests", "testthat", "helper-genoprob-record.R"))
record <- lapply(genoprob_record_cases(readRDS(file.path("tests", "testthat", "fixtures",
                                                         "example-cross-autosomal.rds"))),
                 function(case) do.call(calc_genoprob, case))
saveRDS(record, args[2L], version = 2)
