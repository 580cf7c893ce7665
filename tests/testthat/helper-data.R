# Simulated crosses for the tests: marker genotypes along chromosomes with Haldane
# recombination, genotype probabilities at every position from the flanking typed
# markers (so they reflect recombination and are not uniform), and a trait with a
# point mass at 0 driven by one locus in both parts and by sex.

# Random test data come from R's default generators whatever kinds the session has set,
# so that the numbers they give (and the snapshots made from them) stay the same; the
# session's generator and seed are restored afterwards.
with_test_seed <- function(seed, code) {
  withr::with_seed(seed, code, .rng_kind = "Mersenne-Twister",
                   .rng_normal_kind = "Inversion", .rng_sample_kind = "Rejection")
}
local_test_seed <- function(seed, env = parent.frame()) {
  withr::local_seed(seed, .local_envir = env, .rng_kind = "Mersenne-Twister",
                    .rng_normal_kind = "Inversion", .rng_sample_kind = "Rejection")
}

haldane <- function(d) 0.5 * (1 - exp(-2 * d / 100))

# Transition matrix between genotypes at recombination fraction r.
transition <- function(r, type) {
  if (type == "bc") return(matrix(c(1 - r, r, r, 1 - r), 2L))
  s <- 1 - r
  matrix(c(s^2, r * s, r^2, 2 * r * s, s^2 + r^2, 2 * r * s, r^2, r * s, s^2), 3L)
}

# n individuals, n_chr chromosomes of positions every `step` cM over `len` cM, every
# `typed`-th position a typed marker. The locus sits at position `qtl` of chromosome 1.
sim_cross <- function(n = 150, n_chr = 2, len = 40, step = 5, typed = 2, type = "bc",
                      qtl = 5, bin_eff = 1.5, cont_eff = 1, sex_eff = 0.5, seed = 1) {
  with_test_seed(seed, {
    pos <- seq(0, len, by = step)
    n_pos <- length(pos)
    n_gen <- if (type == "bc") 2L else 3L
    prior <- if (type == "bc") c(0.5, 0.5) else c(0.25, 0.5, 0.25)
    gen_names <- if (type == "bc") c("AA", "AB") else c("AA", "AB", "BB")
    ids <- sprintf("ind%03d", seq_len(n))
    genoprob <- list()
    geno <- list()
    for (c in seq_len(n_chr)) {
      g <- matrix(0L, n, n_pos)
      g[, 1] <- sample.int(n_gen, n, replace = TRUE, prob = prior)
      for (p in 2:n_pos) {
        tm <- transition(haldane(pos[p] - pos[p - 1]), type)
        g[, p] <- vapply(g[, p - 1], function(a) sample.int(n_gen, 1L, prob = tm[a, ]), 1L)
      }
      marks <- seq(1L, n_pos, by = typed)
      prob <- array(0, c(n, n_pos, n_gen),
                    dimnames = list(ids, sprintf("c%d.%g", c, pos), gen_names))
      for (p in seq_len(n_pos)) {
        left <- max(marks[marks <= p])
        right <- if (any(marks >= p)) min(marks[marks >= p]) else NA
        for (i in seq_len(n)) {
          w <- transition(haldane(pos[p] - pos[left]), type)[g[i, left], ]
          if (!is.na(right)) {
            w <- w * transition(haldane(pos[right] - pos[p]), type)[, g[i, right]]
          }
          prob[i, p, ] <- w / sum(w)
        }
      }
      attr(prob, "map") <- stats::setNames(pos, dimnames(prob)[[2]])
      genoprob[[as.character(c)]] <- prob
      geno[[as.character(c)]] <- g
    }
    sex <- factor(sample(c("F", "M"), n, replace = TRUE))
    q <- geno[[1]][, qtl] - 1
    male <- as.numeric(sex == "M")
    at_mass <- runif(n) < stats::plogis(-0.8 + bin_eff * q + sex_eff * male)
    trait <- ifelse(at_mass, 0, stats::rnorm(n, 10 + cont_eff * q + sex_eff * male))
    names(trait) <- ids
    list(genoprob = genoprob, geno = geno, pheno = trait, mass_flag = at_mass,
         covar = data.frame(sex = sex, row.names = ids), map = pos, qtl = qtl,
         ids = ids, type = type)
  })
}

# A valid argument list for pmscan() on a small backcross, one chromosome.
tiny_args <- function() {
  x <- sim_cross(n = 60, n_chr = 1, len = 20, step = 5, seed = 3)
  list(genoprob = x$genoprob[[1]], pheno = x$pheno, covar = x$covar)
}

# Every warning message of expr, in order; the value is dropped.
collect_warnings <- function(expr) run_capturing(expr)$warnings

# A scan without its call, for comparing scans made by different calls.
strip <- function(scan) {
  attr(scan, "call") <- NULL
  scan
}
