# Data for the multiple-locus fits: known F2 genotypes of two loci on two chromosomes
# (0/1 probabilities, so that the mixture is a logistic regression and a normal linear
# model with the same design), and the log-likelihood of a fit's model in the user's
# units, for checks of its information by numerical differences.

# n individuals, loci on chromosomes 1 and 2 (the second position of each), a 0/1
# covariate; the trait at 0 or normal, moved by both loci and by their product.
known_loci <- function(n = 400, seed = 5) {
  local_test_seed(seed)
  classes <- c("AA", "AB", "BB")
  ids <- sprintf("k%03d", seq_len(n))
  g <- matrix(sample.int(3L, 3L * n, replace = TRUE, prob = c(1, 2, 1)), n, 3L)
  chr <- function(cols) {
    a <- array(0, c(n, 3L, 3L), dimnames = list(ids, sprintf("p%d", 1:3), classes))
    for (j in 1:3) a[cbind(seq_len(n), j, cols[, j])] <- 1
    attr(a, "map") <- stats::setNames(c(0, 10, 20), sprintf("p%d", 1:3))
    a
  }
  # the second chromosome's neighbours are drawn apart from its locus
  g2 <- matrix(sample.int(3L, 3L * n, replace = TRUE, prob = c(1, 2, 1)), n, 3L)
  probs <- list(`1` = chr(g), `2` = chr(g2))
  dimnames(probs$`2`)[[2L]] <- sprintf("q%d", 1:3)
  names(attr(probs$`2`, "map")) <- sprintf("q%d", 1:3)
  x <- stats::rbinom(n, 1L, 0.5)
  a <- g[, 2L] - 2
  b <- g2[, 2L] - 2
  at <- stats::runif(n) < stats::plogis(-0.3 + 0.8 * a - 0.6 * b + 0.5 * a * b + 0.4 * x)
  y <- ifelse(at, 0, stats::rnorm(n, 5 + 0.7 * a + 0.5 * b - 0.4 * a * b + 0.3 * x))
  list(probs = probs, pheno = stats::setNames(y, ids),
       covar = data.frame(x = x, row.names = ids),
       g1 = factor(classes[g[, 2L]], classes), g2 = factor(classes[g2[, 2L]], classes),
       x = x, at = at)
}

# The log-likelihood (natural logs) of the model of fit `f` at coefficients `th` (in
# the fit's units: genotype terms at the covariate means, slopes per unit of the
# covariate columns), from the class probabilities `prob` of the kept individuals.
loci_loglik <- function(f, prob, flag, y, z, th) {
  d <- f$design
  m <- ncol(d)
  k <- ncol(z)
  zc <- sweep(z, 2L, colMeans(z))
  a <- th[seq_len(m)]
  b <- th[m + seq_len(k)]
  mu <- th[m + k + seq_len(m)]
  g <- th[2L * m + k + seq_len(k)]
  s <- th[length(th)]
  eta <- outer(drop(zc %*% b), drop(d %*% a), "+")
  mean <- outer(drop(zc %*% g), drop(d %*% mu), "+")
  at <- matrix(flag == 1, nrow(prob), ncol(prob))
  lik <- prob * ifelse(at, stats::plogis(eta),
                       (1 - stats::plogis(eta)) * stats::dnorm(y, mean, s))
  sum(log(rowSums(lik)))
}

# The Hessian of `fn` at `x` by central differences of step h * max(1, |x|).
num_hessian <- function(fn, x, h = 1e-4) {
  n <- length(x)
  step <- h * pmax(1, abs(x))
  out <- matrix(0, n, n)
  f0 <- fn(x)
  for (i in seq_len(n)) {
    for (j in seq_len(i)) {
      e_i <- replace(numeric(n), i, step[i])
      e_j <- replace(numeric(n), j, step[j])
      v <- if (i == j) {
        (fn(x + e_i) - 2 * f0 + fn(x - e_i)) / step[i]^2
      } else {
        (fn(x + e_i + e_j) - fn(x + e_i - e_j) - fn(x - e_i + e_j) + fn(x - e_i - e_j)) /
          (4 * step[i] * step[j])
      }
      out[i, j] <- out[j, i] <- v
    }
  }
  out
}

# A simulated F2 of two chromosomes of 100 cM (markers every 10 cM) with loci at 40 cM
# of chromosome 1 (both parts) and 70 cM of chromosome 2 (the continuous part), and
# its genotype probabilities every 5 cM.
two_locus_cross <- function(n = 300, seed = 11) {
  local_test_seed(seed)
  map <- list(`1` = stats::setNames(seq(0, 100, 10), paste0("a", 0:10)),
              `2` = stats::setNames(seq(0, 100, 10), paste0("b", 0:10)))
  sim <- sorvex:::breed_cross("f2", n, map)
  cross <- sorvex:::as_cross(sim)
  a <- match(sim$geno[["1"]][, "a4"], c("AA", "AB", "BB")) - 2
  b <- match(sim$geno[["2"]][, "b7"], c("AA", "AB", "BB")) - 2
  at <- stats::runif(n) < stats::plogis(-0.2 + 1.2 * a)
  y <- ifelse(at, 0, stats::rnorm(n, 10 + 0.8 * a + 1.0 * b))
  list(probs = calc_genoprob(cross, step = 5), pheno = stats::setNames(y, sim$id))
}
