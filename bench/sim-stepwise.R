# Power and false positives of stepwise_loci() at the 5% penalties, and the rate at
# which it declares any locus in null data. Not run by the tests.
#
# Crosses: F2 from breed_cross() (gamete by gamete), `n_ind` individuals, 5 autosomes
# of 100 cM with a marker every 10 cM and genotype probabilities at the markers; a
# trait at the point mass 0 with probability plogis(eta), else normal with sd 1. The
# designs (genotypes coded -1, 0, 1 by B alleles, less 1):
#   null   no locus;
#   two    an epistatic pair, 1@30 and 2@60, each with effects in both parts and an
#          additive-by-additive interaction in both;
#   three  the pair of `two` and 4@50, a locus acting only on the point mass.
# A true locus is found when a locus of the chosen model lies on its chromosome within
# 10 cM of it; a chosen locus farther than 10 cM from every true locus is a false
# positive.
#
# Penalties: calc_penalties() of pmscan_perm() and pmscan2_perm() of one null cross of
# the same design (its permutations, `n_perm` of each).
#
# From the repository root, after tools/setup.sh:
#   Rscript bench/sim-stepwise.R [library] [n_rep] [n_perm] [cores] [n_null] [n_ind]
# n_rep crosses of designs two and three, n_null (default 4 * n_rep) null crosses,
# replicates spread over `cores` forks (each search serial).
source("bench/setup.R")
arg <- function(i, default) {
  if (length(bench_args) >= i && nzchar(bench_args[[i]])) as.numeric(bench_args[[i]]) else default
}
n_rep <- as.integer(arg(2L, 20))
n_perm <- as.integer(arg(3L, 200))
cores <- as.integer(arg(4L, 3))
n_null <- as.integer(arg(5L, 4 * n_rep))
n_ind <- as.integer(arg(6L, 300))
max_loci <- 4L
ns <- asNamespace("sorvex")

map <- stats::setNames(rep(list(seq(0, 100, by = 10)), 5L), as.character(1:5))
designs <- list(
  null = list(loci = data.frame(chr = character(0), pos = numeric(0), bin = numeric(0),
                                cont = numeric(0)), pair = NULL),
  two = list(loci = data.frame(chr = c("1", "2"), pos = c(30, 60), bin = c(0.4, 0.4),
                               cont = c(0.3, 0.3)),
             pair = c(bin = 0.8, cont = 0.6)),
  three = list(loci = data.frame(chr = c("1", "2", "4"), pos = c(30, 60, 50),
                                 bin = c(0.4, 0.4, 0.8), cont = c(0.3, 0.3, 0)),
               pair = c(bin = 0.8, cont = 0.6))
)

sim_cross <- function(design) {
  sim <- ns$breed_cross("f2", n_ind, map)
  code <- lapply(seq_len(nrow(design$loci)), function(r) {
    at <- match(design$loci$pos[r], map[[design$loci$chr[r]]])
    match(sim$geno[[design$loci$chr[r]]][, at], c("AA", "AB", "BB")) - 2
  })
  eta <- rep(-0.2, n_ind)
  level <- rep(5, n_ind)
  for (r in seq_along(code)) {
    eta <- eta + design$loci$bin[r] * code[[r]]
    level <- level + design$loci$cont[r] * code[[r]]
  }
  if (!is.null(design$pair)) {
    eta <- eta + design$pair[["bin"]] * code[[1]] * code[[2]]
    level <- level + design$pair[["cont"]] * code[[1]] * code[[2]]
  }
  trait <- ifelse(stats::runif(n_ind) < stats::plogis(eta), 0, level + stats::rnorm(n_ind))
  probs <- suppressMessages(calc_genoprob(ns$as_cross(sim), step = 10))
  list(probs = probs, pheno = stats::setNames(trait, sim$id))
}

# Replicate i of a run from its own L'Ecuyer-CMRG stream, so that results do not
# depend on `cores`.
streams <- function(n, seed) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- .Random.seed
  lapply(seq_len(n), function(i) s <<- parallel::nextRNGStream(s))
}
replicate_runs <- function(n, seed, f) {
  st <- streams(n, seed)
  parallel::mclapply(seq_len(n), function(i) {
    assign(".Random.seed", st[[i]], envir = globalenv())
    f(i)
  }, mc.cores = cores, mc.preschedule = FALSE)
}

started <- Sys.time()
cat(sprintf("sim-stepwise: %d individuals, 5 x 100 cM, markers every 10 cM; n_rep %d, n_null %d, n_perm %d, %d cores\n",
            n_ind, n_rep, n_null, n_perm, cores))
set.seed(2401)
base <- sim_cross(designs$null)
perm1 <- suppressMessages(pmscan_perm(base$probs, base$pheno, n_perm = n_perm, seed = 1,
                                      cores = cores))
perm2 <- suppressMessages(pmscan2_perm(base$probs, base$pheno, n_perm = n_perm, seed = 2,
                                       cores = cores))
pen <- calc_penalties(perm1, perm2, alpha = 0.05)
cat("Penalties at 5%: ", paste(sprintf("%s %.3f", names(pen), pen), collapse = ", "),
    "\n  from pmscan_perm() and pmscan2_perm() of a null cross\n", sep = "")
cat("  2D 95% quantiles:", paste(sprintf("%s %.3f", colnames(perm2$maxima),
                                          apply(perm2$maxima, 2, stats::quantile, 0.95)),
                                  collapse = ", "), "\n")

# The chosen model of a search, judged against the design's true loci.
judge <- function(s, design) {
  chosen <- s$models[[s$best]]$loci
  truth <- design$loci
  near <- function(chr, pos) abs(pos - truth$pos) <= 10 & truth$chr == chr
  found <- vapply(seq_len(nrow(truth)), function(r) {
    any(chosen$chr == truth$chr[r] & abs(chosen$pos - truth$pos[r]) <= 10)
  }, TRUE)
  false <- sum(vapply(seq_len(nrow(chosen)), function(r) {
    !any(near(chosen$chr[r], chosen$pos[r]))
  }, TRUE))
  int_found <- !is.null(design$pair) && nrow(s$models[[s$best]]$interactions) > 0L &&
    any(apply(s$models[[s$best]]$interactions, 1, function(p) {
      all(sort(chosen$chr[p]) == c("1", "2"))
    }))
  list(found = found, false = false, n_loci = nrow(chosen), int_found = int_found)
}

run_design <- function(name, n, seed) {
  design <- designs[[name]]
  res <- replicate_runs(n, seed, function(i) {
    d <- sim_cross(design)
    s <- suppressMessages(stepwise_loci(d$probs, d$pheno, penalties = pen,
                                        max_loci = max_loci))
    judge(s, design)
  })
  bad <- vapply(res, inherits, TRUE, "try-error")
  if (any(bad)) stop("replicates failed: ", paste(res[bad], collapse = "; "))
  res
}

for (name in c("null", "two", "three")) {
  n <- if (name == "null") n_null else n_rep
  res <- run_design(name, n, 2410 + match(name, names(designs)))
  any_false <- vapply(res, function(r) r$false > 0L, TRUE)
  if (name == "null") {
    p <- mean(any_false)
    cat(sprintf("null: any locus declared in %d of %d crosses, rate %.3f (MC se %.3f; 5%% is %s)\n",
                sum(any_false), n, p, sqrt(p * (1 - p) / n),
                if (abs(p - 0.05) <= 2 * sqrt(0.05 * 0.95 / n)) "within 2 se"
                else "NOT within 2 se"))
  } else {
    found <- do.call(rbind, lapply(res, `[[`, "found"))
    truth <- designs[[name]]$loci
    colnames(found) <- sprintf("%s@%g%s", truth$chr, truth$pos,
                               ifelse(truth$cont == 0, " (bin only)", ""))
    cat(sprintf("%s: power per locus %s; interaction found %.2f; false-positive loci %.2f per cross, crosses with any %.2f (MC se %.2f)\n",
                name, paste(sprintf("%s %.2f", colnames(found), colMeans(found)), collapse = ", "),
                mean(vapply(res, `[[`, TRUE, "int_found")),
                mean(vapply(res, `[[`, 1, "false")), mean(any_false),
                sqrt(mean(any_false) * (1 - mean(any_false)) / n)))
  }
}
cat(sprintf("elapsed %.1f min\n", as.numeric(difftime(Sys.time(), started, units = "mins"))))
