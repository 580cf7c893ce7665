# The simulated F2 design that bench/coverage.R and bench/coverage-sigma.R share:
# one chromosome with typed markers every 10 cM over 40 cM and the locus at 15 cM,
# midway between two markers, so that its genotype is known only through them; a sex
# covariate in both parts. The truth, at the covariate means: logit of being at the
# point mass and mean of the others, per genotype AA, AB, BB; both additive (dominance
# 0). About 40% of the individuals are at the point mass; the sd off it is 1.
markers <- c(0, 10, 20, 30, 40)
locus_at <- 15
truth_bin <- c(-0.9, -0.4, 0.1)
truth_cont <- c(10, 10.35, 10.7)
sex_effect <- c(bin = 0.4, cont = 0.5)
truth_sigma <- 1

haldane <- function(d) 0.5 * (1 - exp(-2 * d / 100))

# F2 transition matrix between genotypes 1..3 at recombination fraction r.
f2_step <- function(r) {
  s <- 1 - r
  matrix(c(s^2, r * s, r^2, 2 * r * s, s^2 + r^2, 2 * r * s, r^2, r * s, s^2), 3L)
}

# One data set of n individuals, drawn from the current random stream: genotypes along
# the chromosome, 0/1 probabilities at the markers and those of the flanking markers at
# the locus, sex, and the trait.
sim_f2_set <- function(n) {
  map <- sort(c(markers, locus_at))
  geno <- matrix(0L, n, length(map))
  geno[, 1] <- sample.int(3L, n, replace = TRUE, prob = c(0.25, 0.5, 0.25))
  for (p in 2:length(map)) {
    tm <- f2_step(haldane(map[p] - map[p - 1]))
    geno[, p] <- vapply(geno[, p - 1], function(g) sample.int(3L, 1L, prob = tm[g, ]), 1L)
  }
  at <- match(locus_at, map)
  prob <- array(0, c(n, length(map), 3L),
                dimnames = list(sprintf("i%03d", seq_len(n)), paste0("p", map),
                                c("AA", "AB", "BB")))
  for (k in 1:3) prob[, , k] <- geno == k
  left <- f2_step(haldane(map[at] - map[at - 1]))[geno[, at - 1], , drop = FALSE]
  right <- t(f2_step(haldane(map[at + 1] - map[at]))[, geno[, at + 1], drop = FALSE])
  w <- left * right
  prob[, at, ] <- w / rowSums(w)
  attr(prob, "map") <- stats::setNames(map, dimnames(prob)[[2]])
  sex <- stats::rbinom(n, 1L, 0.5)
  q <- geno[, at]
  male <- sex - mean(sex)
  at_mass <- stats::runif(n) < stats::plogis(truth_bin[q] + sex_effect[["bin"]] * male)
  trait <- ifelse(at_mass, 0,
                  stats::rnorm(n, truth_cont[q] + sex_effect[["cont"]] * male, truth_sigma))
  names(trait) <- dimnames(prob)[[1]]
  list(prob = prob, trait = trait, covar = data.frame(sex = sex, row.names = names(trait)))
}
