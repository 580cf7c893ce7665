# The calc_genoprob() calls of the recorded backcross and intercross probabilities
# (fixtures/genoprob-record.rds): the first 10 individuals and chromosome 2 of the
# autosomal example cross `ex`, as read (an intercross) and recoded as a backcross (AB
# for every call but AA and "not BB"), each at the markers alone and with a step of
# 2.5 cM, with the error rates 1e-4 and 0.05 and both map functions between them.
genoprob_record_cases <- function(ex) {
  keep <- seq_len(10L)
  chrs <- "2"
  ex$id <- ex$id[keep]
  ex$pheno <- ex$pheno[keep, , drop = FALSE]
  ex$geno <- lapply(ex$geno[chrs], function(g) g[keep, , drop = FALSE])
  ex$map <- ex$map[chrs]
  bc <- ex
  bc$type <- "bc"
  bc$codes <- c("A", "H")
  bc$geno <- lapply(ex$geno, function(g) {
    g[] <- c(1L, 2L, 2L, 1L, 2L)[g]
    g
  })
  cases <- list()
  settings <- list(list(0, 1e-4, "haldane"), list(0, 0.05, "kosambi"),
                   list(2.5, 1e-4, "kosambi"), list(2.5, 0.05, "haldane"))
  for (type in c("f2", "bc")) {
    for (s in settings) {
      cases[[paste(type, s[[1L]], s[[2L]], s[[3L]])]] <- list(
        cross = if (type == "f2") ex else bc, step = s[[1L]], error_prob = s[[2L]],
        map_function = s[[3L]])
    }
  }
  cases
}
