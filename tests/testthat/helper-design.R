# Two-locus data for the fits over class-to-column designs: known genotypes of two
# loci, and soft joint probabilities from two positions of the example cross (their
# product, which is exact for positions on different chromosomes).

# n individuals with known classes at two loci of n1 and n2 classes, the joint class
# index with the first locus fastest, K covariates; both loci act in both parts.
known_pair <- function(n, n1, n2, n_covar, seed) {
  with_test_seed(seed, {
    g1 <- sample.int(n1, n, replace = TRUE)
    g2 <- sample.int(n2, n, replace = TRUE)
    z <- matrix(rnorm(n * n_covar), n, n_covar)
    eta <- -0.5 + 0.5 * g1 - 0.4 * g2 + z %*% rep(0.4, n_covar)
    flag <- as.integer(runif(n) < plogis(eta))
    y <- 0.4 * g1 + 0.3 * g2 + z %*% rep(0.3, n_covar) + rnorm(n)
    y <- ifelse(flag == 1, 0, y - mean(y[flag == 0]))
    joint <- g1 + n1 * (g2 - 1L)
    list(prob = outer(joint, seq_len(n1 * n2), "==") * 1, f1 = factor(g1, seq_len(n1)),
         f2 = factor(g2, seq_len(n2)), flag = flag, y = as.vector(y), z = z)
  })
}

# The example cross prepared as a scan prepares it, and the products of the
# probabilities of positions j1 of chromosome chr1 and j2 of chr2 (pairs, 9 classes,
# the first locus fastest) as an array [n, pairs, 9], the marginals as arrays m1, m2,
# and the first pair's marginals and joint probabilities as matrices.
example_pair <- function(chr1 = "1", j1 = 10, chr2 = "3", j2 = 20) {
  probs <- suppressMessages(calc_genoprob(example_cross, step = 2))
  ids <- example_cross$pheno$id
  prep <- suppressMessages(prepared_scan(
    probs, setNames(example_cross$pheno$trait, ids),
    data.frame(sex = example_cross$pheno$sex, row.names = ids)
  ))
  take <- function(chr) {
    a <- prep$chrs[[chr]]
    if (!is.null(prep$keep)) a <- a[prep$keep, , , drop = FALSE]
    a
  }
  a1 <- take(chr1)
  a2 <- take(chr2)
  n1 <- dim(a1)[3]
  n2 <- dim(a2)[3]
  arr <- array(0, c(dim(a1)[1], length(j1), n1 * n2))
  for (k in seq_along(j1)) {
    for (h2 in seq_len(n2)) {
      for (h1 in seq_len(n1)) {
        arr[, k, h1 + n1 * (h2 - 1)] <- a1[, j1[k], h1] * a2[, j2[k], h2]
      }
    }
  }
  list(prep = prep, p1 = a1[, j1[1], ], p2 = a2[, j2[1], ], prob = arr[, 1, ],
       array = arr, m1 = a1[, j1, , drop = FALSE], m2 = a2[, j2, , drop = FALSE])
}

# The mixture's log-likelihood (natural logs) over designs, written out from the model:
# theta = c(a, b, mu, g, sigma) of the parts fitted.
design_loglik_by_hand <- function(theta, prob, flag, y, z, design, part = "joint") {
  k <- ncol(z)
  m_bin <- if (part == "cont") 0 else ncol(design$bin)
  n_bin <- if (part == "cont") 0 else m_bin + k
  like <- prob
  for (c in seq_len(ncol(prob))) {
    if (part != "cont") {
      pi_c <- plogis(sum(design$bin[c, ] * theta[seq_len(m_bin)]) +
                       z %*% theta[m_bin + seq_len(k)])
      like[, c] <- like[, c] * ifelse(flag == 1, pi_c, 1 - pi_c)
    }
    if (part != "bin") {
      m_cont <- ncol(design$cont)
      cont <- theta[n_bin + seq_len(m_cont + k + 1)]
      mean_c <- sum(design$cont[c, ] * cont[seq_len(m_cont)]) + z %*% cont[m_cont + seq_len(k)]
      like[, c] <- like[, c] * ifelse(flag == 1, 1, dnorm(y, mean_c, cont[m_cont + k + 1]))
    }
  }
  like <- rowSums(like)
  if (part == "cont") like <- like[flag == 0]
  sum(log(like))
}
