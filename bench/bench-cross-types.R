# The cross models at scale against the simulated breeding (R/breeding.R) and exact
# enumeration (tests/testthat/helper-breeding.R), and the speed of calc_genoprob() and
# of the scan by the number of genotype classes. Not run by the tests. From the
# repository root:
#   Rscript bench/bench-cross-types.R [library] [n_freq] [n_null] [n_three]
# (defaults: 20000 individuals per frequency check, 500 null simulations of 200
# individuals per type, 200000 individuals per three-locus check). About 5 minutes.
source("bench/setup.R")
source("bench/data.R")
source("bench/common.R")
source(file.path("tests", "testthat", "helper-breeding.R"))

arg_num <- function(i, default) if (length(bench_args) >= i) as.numeric(bench_args[[i]]) else default
n_freq <- arg_num(2L, 20000)
n_null <- arg_num(3L, 500)
n_three <- arg_num(4L, 2e5)

info_of <- function(type) sorvex:::cross_info(type)
types <- c("bc", "f2", "f3", "f4", "bc2", "bc1f2", "bc2f3", "dh", "haploid", "ril_self",
           "ril_sib", "fourway")
x_types <- c("bc", "f2", "ril_sib", "fourway")

cat("uptime at start:", system("uptime", intern = TRUE), "\n\n")
set.seed(2301)

# --- a. Two-locus frequencies ------------------------------------------------------------
# Markers at 0, 5, 25 and 75 cM: neighbours 5, 20 and 50 cM apart. Per pair the share of
# individuals whose classes differ at the two markers (model and observed), the largest
# |observed - model| cell frequency, the largest of those in standard errors, and
# Pearson's chi-square p-value over all cells.
pair_map <- c(m1 = 0, m2 = 5, m3 = 25, m4 = 75)
freq_row <- function(label, a, b, classes, expected, n) {
  obs <- pair_counts(a, b, classes) / n
  se <- sqrt(expected * (1 - expected) / n)
  z <- ifelse(se > 0, abs(obs - expected) / se, 0)
  data.frame(type = label, n = n, cM = NA_real_,
             differ_model = sum(expected) - sum(diag(expected)),
             differ_obs = sum(obs) - sum(diag(obs)),
             max_abs = max(abs(obs - expected)), max_z = max(z),
             chisq_p = pair_chisq(obs * n, expected)[["p"]])
}
rows <- list()
for (type in types) {
  info <- info_of(type)
  sim <- sorvex:::breed_cross(type, n_freq, list(`1` = pair_map))
  g <- sim$geno[["1"]]
  for (j in 1:3) {
    r <- haldane_rf(diff(pair_map[j:(j + 1L)]))
    row <- freq_row(type, g[, j], g[, j + 1L], info$classes,
                    sorvex:::cross_model_native(info$model, r)$joint[, , 1], n_freq)
    row$cM <- diff(pair_map[j:(j + 1L)])
    rows[[length(rows) + 1L]] <- row
  }
}
# On X the individual's chain states (first, second), both sexes and (but for the
# backcross) both directions together: the chain is the same for all.
for (type in x_types) {
  info <- info_of(type)
  direction <- if (is.na(info$x$drop_direction)) rep(0:1, length.out = n_freq) else 0L
  sim <- sorvex:::breed_cross(type, n_freq, list(X = pair_map), direction = direction,
                              x_chr = "X")
  st <- info$x$states(sim$sex == "male", sim$direction)
  s <- matrix(NA_integer_, n_freq, 4L)
  s[sim$geno$X == st$first] <- 1L
  s[sim$geno$X == st$second] <- 2L
  stopifnot(!anyNA(s))
  for (j in 1:3) {
    r <- haldane_rf(diff(pair_map[j:(j + 1L)]))
    row <- freq_row(paste(type, "X"), s[, j], s[, j + 1L], 1:2,
                    sorvex:::cross_model_native(info$x$chain, r)$joint[, , 1], n_freq)
    row$cM <- diff(pair_map[j:(j + 1L)])
    rows[[length(rows) + 1L]] <- row
  }
}
freq <- do.call(rbind, rows)
cat("a. Two-locus frequencies, simulated breeding against the model\n")
print(format(freq, digits = 4), row.names = FALSE)
cat(sprintf("   chi-square p below 0.01: %d of %d; smallest %.3g\n\n",
            sum(freq$chisq_p < 0.01), nrow(freq), min(freq$chisq_p)))

# --- b. Null LOD against chi-square with 2(k - 1) df -------------------------------------
# n_null independent markers (1000 cM apart) of 200 individuals, known genotypes, one
# trait with 30% at the point mass and a normal rest, independent of them.
far <- stats::setNames(1000 * seq_len(n_null), sprintf("m%d", seq_len(n_null)))
null_rows <- list()
for (type in types) {
  info <- info_of(type)
  k <- length(info$classes)
  sim <- sorvex:::breed_cross(type, 200, list(`1` = far))
  g <- sim$geno[["1"]]
  prob <- array(0, c(dim(g), k), dimnames = list(NULL, colnames(g), info$classes))
  for (s in seq_len(k)) prob[, , s][g == info$classes[s]] <- 1
  y <- ifelse(stats::runif(200) < 0.3, 0, stats::rnorm(200, 2))
  scan <- suppressMessages(pmscan(prob, y, map = list(`1` = far)))
  stat <- 2 * log(10) * scan$lod
  df <- 2 * (k - 1)
  null_rows[[type]] <- data.frame(
    type = type, classes = k, df = df, sims = n_null, mean_stat = mean(stat),
    above_95 = mean(stat > stats::qchisq(0.95, df)),
    ks_p = suppressWarnings(stats::ks.test(stat, "pchisq", df))$p.value)
}
cat("b. Null LOD: 2 ln(10) LOD against chi-square(2(k - 1)), 200 individuals\n")
print(format(do.call(rbind, null_rows), digits = 3), row.names = FALSE)
cat("\n")

# --- c. The chain over three loci of the selfed and backcrossed generations ---------------
# Their chain uses each pair of neighbours' exact frequencies; over three loci it is an
# approximation. Exact three-locus frequencies (enumeration) and simulated ones (n_three
# individuals) against prior x trans x trans: the largest absolute cell difference and
# the total variation distance.
three_rows <- list()
gaps_list <- list(c(10, 10), c(20, 20), c(5, 30), c(30, 30))
for (type in c("f3", "f4", "f6", "bc1f2", "bc2f3", "bc2")) {
  info <- info_of(type)
  k <- length(info$classes)
  for (gaps in gaps_list) {
    r <- haldane_rf(gaps)
    m <- sorvex:::cross_model_native(info$model, r)
    chain <- array(0, c(k, k, k))
    for (a in 1:k) for (b in 1:k) for (c in 1:k) {
      chain[a, b, c] <- m$prior[a] * m$trans[a, b, 1] * m$trans[b, c, 2]
    }
    exact <- generations_exact(r, info$breeding$backcrosses, info$breeding$selfings)
    map3 <- c(a = 0, b = gaps[1], c = sum(gaps))
    sim <- sorvex:::breed_cross(type, n_three, list(`1` = map3))
    g <- sim$geno[["1"]]
    obs <- table(factor(g[, 1], info$classes), factor(g[, 2], info$classes),
                 factor(g[, 3], info$classes)) / n_three
    three_rows[[length(three_rows) + 1L]] <- data.frame(
      type = type, cM = paste(gaps, collapse = "+"),
      exact_max_abs = max(abs(exact - chain)), exact_tv = sum(abs(exact - chain)) / 2,
      sim_max_abs = max(abs(obs - chain)), sim_max_se = max(sqrt(chain * (1 - chain) / n_three)),
      sim_vs_exact_p = pair_chisq(as.vector(obs) * n_three, as.vector(exact))[["p"]])
  }
}
cat(sprintf("c. Three-locus error of the chain of later generations (simulated: %d)\n", n_three))
print(format(do.call(rbind, three_rows), digits = 3), row.names = FALSE)
cat("\n")

# --- d. calc_genoprob() time per individual x position ----------------------------------
# 1000 individuals, 5 chromosomes of 100 markers 1 cM apart, step 0.25 (1985 positions);
# simulated calls with 3% missing and 10% partly informative where the design has such
# codes. The X rows: one chromosome of 100 markers (397 positions), both sexes. Each of
# 5 interleaved rounds (bench/common.R) times every cross once, the order turning
# between rounds, so that a change of load meets them all: ns is the median over
# rounds, vs_2_states the median over rounds of the ratio to that round's median of
# the autosomal 2-state crosses.
uptime_d <- system("uptime", intern = TRUE)
mar <- stats::setNames(seq(0, 99), sprintf("m%d", 1:100))
crosses <- list()
for (type in types) {
  sim <- sorvex:::breed_cross(type, 1000, stats::setNames(rep(list(mar), 5), 1:5))
  crosses[[type]] <- sorvex:::as_cross(sim, missing = 0.03, partial = 0.1)
}
for (type in x_types) {
  info <- info_of(type)
  direction <- if (is.na(info$x$drop_direction)) rep(0:1, length.out = 1000) else 0L
  sim <- sorvex:::breed_cross(type, 1000, list(X = mar), direction = direction, x_chr = "X")
  crosses[[paste(type, "X")]] <- sorvex:::as_cross(sim, missing = 0.03, partial = 0.1)
}
n_pos <- vapply(crosses, function(cr) {
  gp <- suppressMessages(calc_genoprob(cr, step = 0.25))
  sum(vapply(gp, function(a) dim(a)[2], 1))
}, 1)
gp_rounds <- interleaved_rounds(lapply(crosses, function(cr) {
  function() suppressMessages(calc_genoprob(cr, step = 0.25))
}), 5L, quiet = TRUE)
states_of <- vapply(crosses, function(cr) {
  if (any(cr$is_x)) 2L else length(info_of(cr$type)$classes)
}, 1L)
# ns per individual x position, rounds x crosses
ns_rounds <- sweep(gp_rounds$seconds[, names(crosses), drop = FALSE], 2L,
                   1e-9 * vapply(crosses, function(cr) length(cr$id), 1) * n_pos, "/")
two_auto <- names(crosses)[states_of == 2L & !grepl("X", names(crosses))]
base_rounds <- apply(ns_rounds[, two_auto, drop = FALSE], 1L, stats::median)
timing <- data.frame(type = names(crosses), states = states_of, positions = n_pos,
                     ns = apply(ns_rounds, 2L, stats::median),
                     vs_2_states = apply(ns_rounds / base_rounds, 2L, stats::median),
                     row.names = NULL)
timing$states_sq_ratio <- (timing$states / 2)^2
cat("d. calc_genoprob(): ns per individual x position, medians of 5 interleaved rounds (",
    uptime_d, ";", load_note(gp_rounds), ")\n")
print(format(timing, digits = 3), row.names = FALSE)
grow <- stats::coef(stats::lm(log(ns) ~ log(states), data = timing[!grepl("X", timing$type), ]))
cat(sprintf(paste0("   time grows as states^%.2f over 2 to 4 states (states squared ",
                   "would be 2.00)\n\n"), grow[[2]]))

# --- e. The scan by number of classes ----------------------------------------------------
# pmscan() of 1000 individuals x 500 positions, no covariate, soft probabilities, with
# 2, 3 and 4 classes (a backcross, an F2 and a four-way cross's shape), in 3
# interleaved rounds: ms_per_position is the median over rounds, vs_2 the median of
# the ratios within a round to the 2-class scan. An
# EM iteration's work is linear in the classes (the E-step's terms of every individual
# and class, cell-mean M-steps), so the time per position over iterations x classes
# (us_per_iter_class, iterations from the bare native scan of the same data) should
# stay about flat.
uptime_e <- system("uptime", intern = TRUE)
scan_runs <- list()
scan_rows <- list()
for (k in 2:4) {
  d <- bench_data(data.frame(n_ind = 1000L, n_pos = 500L, n_gen = k, n_covar = 0L,
                             mass_rate = 0.4, seed = 1L))
  gp <- d$genoprob
  dimnames(gp) <- list(NULL, sprintf("p%d", 1:500), sprintf("g%d", 1:k))
  map <- list(`1` = stats::setNames(seq(0, by = 0.2, length.out = 500), dimnames(gp)[[2]]))
  y <- d$pheno
  y[d$mass_flag == 1L] <- 0
  scan_runs[[sprintf("classes_%d", k)]] <- local({
    gp <- gp
    y <- y
    map <- map
    function() suppressMessages(pmscan(gp, y, map = map))
  })
  iters <- sorvex:::scan_native(gp, d$pheno, d$mass_flag, NULL, d$start, 4000L, 1e-4)$iterations
  scan_rows[[k]] <- data.frame(classes = k, mean_iterations = mean(iters))
}
scans <- do.call(rbind, scan_rows)
scan_x <- interleaved_rounds(scan_runs, 3L, quiet = TRUE)
scans$ms_per_position <- 1e3 * vapply(names(scan_runs), median_seconds, 1, x = scan_x) / 500
scans$us_per_iter_class <- 1e3 * scans$ms_per_position / (scans$mean_iterations * scans$classes)
scans$vs_2 <- vapply(names(scan_runs), function(nm) median_ratio(scan_x, nm, "classes_2"), 1)
scans <- scans[c("classes", "ms_per_position", "mean_iterations", "us_per_iter_class", "vs_2")]
cat("e. pmscan() by number of classes, 1000 individuals x 500 positions (", uptime_e, ";",
    load_note(scan_x), ")\n")
print(format(scans, digits = 3), row.names = FALSE)
cat("\nuptime at end:", system("uptime", intern = TRUE), "\n")
