# Times calc_genoprob() on simulated F2 crosses of 1000 and 5000 individuals x 2000
# positions (5 chromosomes of 100 markers 1 cM apart, step 0.25), and one case with
# coincident markers, whose readings are multiplied in logs. Cost should grow linearly
# in individuals x positions. Not run by the tests. From the repository root:
#   Rscript bench/bench-genoprob.R [library]
source("bench/setup.R")

# Random codes are enough for timing: the passes do the same work whatever they read.
sim_cross <- function(n_ind, n_chr = 5, n_mar = 100, spacing = 1, seed = 1) {
  set.seed(seed)
  id <- sprintf("i%d", seq_len(n_ind))
  geno <- list()
  map <- list()
  for (c in seq_len(n_chr)) {
    names_c <- sprintf("c%dm%d", c, seq_len(n_mar))
    g <- matrix(sample(c(1:5, NA), n_ind * n_mar, replace = TRUE,
                       prob = c(0.3, 0.45, 0.2, 0.01, 0.01, 0.03)), n_ind)
    storage.mode(g) <- "integer"
    dimnames(g) <- list(id, names_c)
    geno[[as.character(c)]] <- g
    map[[as.character(c)]] <- stats::setNames(spacing * (seq_len(n_mar) - 1), names_c)
  }
  structure(list(pheno = data.frame(id = id), id = id, geno = geno, map = map,
                 type = "f2", codes = c("A", "H", "B", "C", "D")), class = "cross")
}

for (n_ind in c(1000, 5000)) {
  cross <- sim_cross(n_ind)
  gc(reset = TRUE)
  gp <- calc_genoprob(cross, step = 0.25)
  mem <- sum(gc()[, 6])
  n_pos <- sum(lengths(attr(gp, "map")))
  rm(gp)
  t <- best_of(3, calc_genoprob(cross, step = 0.25))
  cat(sprintf("%5d individuals x %d positions: %.2f s, %.1f ns per individual-position, peak %.0f MB\n",
              n_ind, n_pos, t, 1e9 * t / (n_ind * n_pos), mem))
}
# Markers in bins of 10 at one position: the same number of positions, read per locus.
cross <- sim_cross(1000, n_mar = 100, spacing = 0)
for (chr in names(cross$map)) cross$map[[chr]][] <- rep(0:9, each = 10)
t <- best_of(3, calc_genoprob(cross, step = 0))
cat(sprintf(" 1000 individuals x 500 markers in bins of 10: %.2f s\n", t))
