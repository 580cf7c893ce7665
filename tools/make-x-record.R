# Makes tests/testthat/fixtures/x-traits-record.rds: the results, messages and warnings
# of the runs of x_record_cases() (tests/testthat/helper-x-record.R), scans and
# permutations with an X chromosome, several traits and both parts, recorded from one
# build so that a later build can be compared with it bit for bit. Remake it only after
# showing that the values it holds are unchanged, and say so in the commit.
#
#   Rscript tools/make-x-record.R LIB OUT
#
# LIB: the library holding the sorvex to record; OUT: the .rds to write.
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 2L)
library(sorvex, lib.loc = args[[1]])
# every message at every call, as in the test that compares with the record
options(sorvex.messages = "always")
for (f in c("helper-conditions.R", "helper-data.R", "helper-x.R", "helper-battery.R",
            "helper-x-record.R")) {
  source(file.path("tests", "testthat", f))
}
cases <- x_record_cases()
record <- lapply(cases, function(run) run())
saveRDS(record, args[[2]], version = 2)
cat("recorded", length(record), "runs from", args[[1]], "in", args[[2]], "\n")
