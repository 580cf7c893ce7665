# Genotype probabilities of a cross with one autosome and an X chromosome, made
# directly (not through calc_genoprob()), with the classes, sexes and directions that
# calc_genoprob() records. Every individual's X genotype follows its one-meiosis chain
# between its own two classes; `sure` is the probability given to the true class
# (1 for known genotypes). The trait has a point mass at 0: `sex_effect` moves both
# parts by sex, and the X locus at position `locus` moves them by `x_effect` in males
# and by `x_effect_female` in females (BY against AY, the second class against the first).
sim_x_data <- function(n = 300, n_pos = 11, type = "f2", directions = c(0L, 1L),
                       sure = 0.9, sex_effect = 0, x_effect = 0, x_effect_female = 0,
                       locus = min(6L, n_pos), seed = 1) {
  local_test_seed(seed)
  sex <- sample(c("female", "male"), n, replace = TRUE)
  direction <- sample(directions, n, replace = TRUE)
  if (type == "bc") direction <- integer(n)
  classes <- if (type == "bc") c("AA", "AB", "AY", "BY") else c("AA", "AB", "BB", "AY", "BY")
  pair <- function(s, d) {
    if (s == "male") c("AY", "BY") else if (type == "f2" && d == 1L) c("AB", "BB")
    else c("AA", "AB")
  }
  map <- seq(0, 100, length.out = n_pos)
  r <- 0.5 * (1 - exp(-2 * diff(map) / 100))
  x <- array(0, c(n, n_pos, length(classes)),
             dimnames = list(sprintf("i%03d", seq_len(n)), sprintf("x%02d", seq_len(n_pos)),
                             classes))
  state <- matrix(0L, n, n_pos)
  for (i in seq_len(n)) {
    s <- stats::rbinom(1L, 1L, 0.5)
    for (k in seq_len(n_pos)) {
      if (k > 1L && stats::runif(1L) < r[k - 1L]) s <- 1L - s
      state[i, k] <- s
      cl <- match(pair(sex[i], direction[i]), classes)
      x[i, k, cl[s + 1L]] <- sure
      x[i, k, cl[2L - s]] <- 1 - sure
    }
  }
  n_gen <- if (type == "bc") 2L else 3L
  a <- array(stats::runif(n * n_pos * n_gen), c(n, n_pos, n_gen))
  a <- a / as.vector(apply(a, 1:2, sum))
  dimnames(a) <- list(dimnames(x)[[1L]], sprintf("a%02d", seq_len(n_pos)),
                      c("AA", "AB", "BB")[seq_len(n_gen)])
  male <- sex == "male"
  eff <- ifelse(male, x_effect, x_effect_female) * state[, locus] + sex_effect * male
  at_zero <- stats::runif(n) < stats::plogis(-0.2 - eff)
  y <- ifelse(at_zero, 0, stats::rnorm(n, 10 + eff, 1))
  ids <- dimnames(x)[[1L]]
  probs <- structure(list(`1` = a, X = x), map = list(`1` = stats::setNames(map, dimnames(a)[[2L]]),
                                                      X = stats::setNames(map, dimnames(x)[[2L]])),
                     is_x = c(`1` = FALSE, X = TRUE), sex = stats::setNames(sex, ids),
                     cross_direction = stats::setNames(direction, ids), cross_type = type,
                     class = "genoprob")
  list(probs = probs, pheno = stats::setNames(y, ids), sex = sex, direction = direction,
       state = state, covar = data.frame(sex = sex, row.names = ids, stringsAsFactors = FALSE))
}
