# Coverage and width of the locus-position intervals of lod_interval(): the 1.5- and
# 1.8-LOD support intervals and the 95% Bayes credible interval, on simulated crosses
# with one locus at a uniformly random position of one 100 cM chromosome (markers every
# 10 cM, probabilities every 1 cM). Settings: F2 and backcross, n = 150 and 400, a
# locus acting on both parts, on the binary part only or on the continuous part only;
# then F2 crosses of 200 and weak loci (effects 0.6 times as large, peak LODs about 3).
# Each interval is taken on the joint LOD and, for a one-part locus, on that part's LOD
# too. Not run by the tests. From the repository root, after tools/setup.sh:
#   Rscript bench/bench-intervals.R [library] [n_rep] [cores]
source("bench/setup.R")
n_rep <- if (length(bench_args) >= 2L) as.integer(bench_args[[2]]) else 1000L
cores <- if (length(bench_args) >= 3L) as.integer(bench_args[[3]]) else 8L
cores <- min(cores, 8L, parallel::detectCores())  # the machine may be shared

markers <- stats::setNames(seq(0, 100, by = 10), sprintf("M%02d", 0:10))

# One gamete along ordered positions (cM) without interference: the parental origin
# switches between neighbours with the Haldane recombination fraction.
gamete <- function(pos) {
  r <- 0.5 * (1 - exp(-2 * diff(pos) / 100))
  switches <- stats::runif(length(r)) < r
  (stats::rbinom(1L, 1L, 0.5) + cumsum(c(0L, switches))) %% 2L
}

# Genotype codes at the markers (1 = AA, 2 = AB, 3 = BB; a backcross has 1 and 2) and
# the number of B alleles at the locus, for n individuals.
sim_genotypes <- function(n, type, locus) {
  pos <- c(markers, locus = locus)
  o <- order(pos)
  b <- t(vapply(seq_len(n), function(i) {
    g <- gamete(pos[o]) + if (type == "f2") gamete(pos[o]) else 0L
    g[order(o)]
  }, numeric(length(pos))))
  list(geno = b[, seq_along(markers), drop = FALSE] + 1L, locus = b[, length(pos)])
}

# A cross object in the form read_cross() gives it.
as_cross <- function(geno, type, trait) {
  id <- sprintf("i%d", seq_len(nrow(geno)))
  storage.mode(geno) <- "integer"
  dimnames(geno) <- list(id, names(markers))
  structure(list(pheno = data.frame(id = id, trait = trait, stringsAsFactors = FALSE),
                 id = id, geno = list("1" = geno), map = list("1" = markers), type = type,
                 codes = c("A", "H", "B", "C", "D")[seq_len(if (type == "bc") 2L else 5L)]),
            class = "cross")
}

# Effects per setting, on the additive scale of the B allele count: the logit of being
# at the point mass and the mean (sd 1) of the others. Chosen so that the peak LOD is
# about 5 to 8 on average; a backcross has half the genotype variance of an F2, and
# its allele count is centred at 0.5. A weak locus has 0.6 times these effects, which
# puts its peak LOD near the usual thresholds.
effects <- function(n, type, locus, strength = "usual") {
  size <- sqrt(150 / n) * (if (type == "bc") 1.5 else 1) *
    (if (strength == "weak") 0.6 else 1)
  switch(locus, both = c(bin = 0.80, cont = 0.60) * size,
         bin = c(bin = 1.15, cont = 0) * size, cont = c(bin = 0, cont = 0.80) * size)
}

# One replicate: the cross, the scan with per-part LODs and the intervals.
one_replicate <- function(n, type, locus, strength) {
  at <- stats::runif(1L, 0, 100)
  g <- sim_genotypes(n, type, at)
  eff <- effects(n, type, locus, strength)
  a <- g$locus - if (type == "f2") 1 else 0.5
  at_mass <- stats::runif(n) < stats::plogis(-0.4 + eff[["bin"]] * a)
  trait <- ifelse(at_mass, 0, 5 + eff[["cont"]] * a + stats::rnorm(n))
  cross <- as_cross(g$geno, type, trait)
  probs <- calc_genoprob(cross, step = 1)
  scan <- pmscan(probs, stats::setNames(trait, cross$id), parts = TRUE)
  cols <- c("lod", if (locus == "bin") "lod_bin", if (locus == "cont") "lod_cont")
  rows <- lapply(cols, function(col) {
    ends <- list(lod_interval(scan, chr = "1", drop = 1.5, lodcolumn = col)$pos,
                 lod_interval(scan, chr = "1", drop = 1.8, lodcolumn = col)$pos,
                 lod_interval(scan, chr = "1", method = "bayes", prob = 0.95,
                              lodcolumn = col)$pos)
    data.frame(column = col, peak_lod = max(scan[[col]], na.rm = TRUE),
               method = c("lod 1.5", "lod 1.8", "bayes 0.95"),
               covered = vapply(ends, function(e) e[1] <= at && at <= e[3], TRUE),
               width = vapply(ends, function(e) e[3] - e[1], 1))
  })
  do.call(rbind, rows)
}

settings <- rbind(
  expand.grid(locus = c("both", "bin", "cont"), type = c("f2", "bc"), n = c(150L, 400L),
              strength = "usual", stringsAsFactors = FALSE),
  data.frame(locus = "both", type = "f2", n = 200L, strength = "usual"),
  expand.grid(locus = c("both", "bin", "cont"), type = "f2", n = 200L, strength = "weak",
              stringsAsFactors = FALSE),
  expand.grid(locus = "both", type = c("f2", "bc"), n = c(150L, 400L), strength = "weak",
              stringsAsFactors = FALSE))
cat(sprintf("bench-intervals: %d replicates per setting, %d cores; %s\n", n_rep, cores,
            trimws(system("uptime", intern = TRUE))))
started <- proc.time()[["elapsed"]]
RNGkind("L'Ecuyer-CMRG")
table_rows <- list()
for (s in seq_len(nrow(settings))) {
  st <- settings[s, ]
  # a seed per setting: mclapply() would otherwise hand every setting the same streams
  set.seed(20261224 + s)
  reps <- parallel::mclapply(seq_len(n_rep), function(r) {
    one_replicate(st$n, st$type, st$locus, st$strength)
  }, mc.cores = cores, mc.set.seed = TRUE)
  failed <- vapply(reps, inherits, TRUE, "try-error")
  if (any(failed)) stop("a replicate failed: ", reps[failed][[1]], call. = FALSE)
  all <- do.call(rbind, reps)
  for (key in unique(paste(all$column, all$method))) {
    d <- all[paste(all$column, all$method) == key, ]
    p <- mean(d$covered)
    table_rows[[length(table_rows) + 1L]] <- data.frame(
      setting = s, n = st$n, cross = st$type, locus = st$locus, strength = st$strength,
      column = d$column[1],
      interval = d$method[1], mean_peak_lod = round(mean(d$peak_lod), 2),
      coverage = sprintf("%.3f +- %.3f", p, sqrt(p * (1 - p) / nrow(d))),
      mean_width_cM = round(mean(d$width), 1),
      # the replicates a scan would report, at a typical threshold
      coverage_lod3 = sprintf("%.3f (%d)", mean(d$covered[d$peak_lod >= 3]),
                              sum(d$peak_lod >= 3)), stringsAsFactors = FALSE)
  }
}
options(width = 200)
print(do.call(rbind, table_rows), row.names = FALSE)
cat(sprintf("run time %.0f s; %s\n", proc.time()[["elapsed"]] - started,
            trimws(system("uptime", intern = TRUE))))
