# Simulated F2 crosses for the model search: true genotypes from breed_cross() and a
# trait with a point mass at 0 shaped by loci at given markers.
#
# `loci` a data frame with chr, marker (index into the chromosome's markers), bin
# (logit effect per B allele on being at 0) and cont (effect per B allele on the level).
sim_search_cross <- function(n_ind, loci, n_chr = 3L, len = 60, spacing = 10,
                             seed = 1L) {
  withr::local_seed(seed)
  map <- stats::setNames(lapply(seq_len(n_chr), function(i) seq(0, len, by = spacing)),
                         as.character(seq_len(n_chr)))
  sim <- breed_cross("f2", n_ind, map)
  eta <- rep(-0.3, n_ind)
  level <- rep(5, n_ind)
  for (r in seq_len(nrow(loci))) {
    b <- match(sim$geno[[loci$chr[r]]][, loci$marker[r]], c("AA", "AB", "BB")) - 1
    eta <- eta + loci$bin[r] * b
    level <- level + loci$cont[r] * b
  }
  at_mass <- stats::runif(n_ind) < stats::plogis(eta)
  trait <- ifelse(at_mass, 0, level + stats::rnorm(n_ind))
  cross <- as_cross(sim)
  list(genoprob = calc_genoprob(cross, step = spacing),
       pheno = stats::setNames(trait, sim$id), map = map)
}
