# Refit rules: how many positions each rule of the refits flags, how many of those the
# safeguarded fit raises, and whether any position is left short of its maximum. The
# maximum of each position is taken from a second scan in which every position of every
# LOD column is refit (every rule's threshold opened), so a "miss" is a position whose
# reported LOD is more than 1e-4 below it. Data: the example cross (sex as covariate,
# the parts, and sex interacting), and simulated crosses of 200 F2 individuals drawn
# from the example cross's autosomal genotypes with a locus on chromosome 2 acting on
# both parts and a share `rate` of them at the point mass.
#   Rscript bench/bench-refit-rules.R [lib] [n_data]
source("bench/setup.R")
n_data <- if (length(bench_args) > 1) as.integer(bench_args[[2]]) else 10L
ns <- asNamespace("sorvex")

# Every call of refit_positions() records, per kind, the rules' bits of each position
# and its log10 likelihood before and after the refits.
recorded <- new.env()
record_rules <- function(expr) {
  real <- get("refit_positions", ns)
  recorded$rows <- list()
  swap <- function(f) {
    unlockBinding("refit_positions", ns)
    assign("refit_positions", f, envir = ns)
    lockBinding("refit_positions", ns)
  }
  swap(function(out, task) {
    res <- real(out, task)
    for (kind in task$kinds) {
      recorded$rows[[length(recorded$rows) + 1L]] <- data.frame(
        kind = kind, why = res[[kind]]$refit_why, before = out[[kind]]$loglik,
        after = res[[kind]]$loglik)
    }
    res
  })
  on.exit(swap(real))
  value <- expr
  list(value = value, rows = do.call(rbind, recorded$rows))
}

# The same scan with every position of every kind refit: the safeguarded maximum.
with_all_refit <- function(expr) {
  # every position flagged, by a rule that keeps the native fit where it is higher
  real <- get("refit_reasons", ns)
  unlockBinding("refit_reasons", ns)
  assign("refit_reasons", function(fit, kind, task) {
    why <- real(fit, kind, task)
    why[why == 0L] <- bitwShiftL(1L, match("low", get("refit_rules", ns)) - 1L)
    why
  }, envir = ns)
  lockBinding("refit_reasons", ns)
  on.exit({
    unlockBinding("refit_reasons", ns)
    assign("refit_reasons", real, envir = ns)
    lockBinding("refit_reasons", ns)
  }, add = TRUE)
  expr
}

sim_cross <- function(seed, rate, n = 200L) {
  set.seed(seed)
  auto <- setdiff(names(example_cross$geno), "X")
  idx <- sample(length(example_cross$id), n)
  cross <- example_cross
  cross$id <- cross$id[idx]
  cross$pheno <- cross$pheno[idx, ]
  cross$geno <- lapply(cross$geno[auto], function(g) g[idx, , drop = FALSE])
  cross$map <- cross$map[auto]
  cross$is_x <- cross$is_x[auto]
  cross$sex <- cross$sex[idx]
  cross$cross_direction <- cross$cross_direction[idx]
  q <- cross$geno[["2"]][, 5]
  q[is.na(q)] <- 2L
  # the intercept that gives the share `rate` at the point mass
  eta <- function(a) a + 0.8 * (q - 2)
  a <- stats::uniroot(function(a) mean(stats::plogis(eta(a))) - rate, c(-20, 20))$root
  at_mass <- stats::runif(n) < stats::plogis(eta(a))
  trait <- ifelse(at_mass, 0, stats::rnorm(n, 10 + 0.5 * (q - 2)))
  list(probs = calc_genoprob(cross, step = 2), trait = stats::setNames(trait, cross$id),
       covar = data.frame(sex = cross$sex, row.names = cross$id))
}

example_data <- function() {
  list(probs = calc_genoprob(example_cross, step = 2),
       trait = stats::setNames(example_cross$pheno$trait, example_cross$pheno$id),
       covar = data.frame(sex = example_cross$sex, row.names = example_cross$id))
}

# Per rule: the positions it flagged (from the scan's counts, summed over its LOD
# columns) and, for the rules applied to each fit on its own, how many of those the
# refit raised by more than 1e-6.
rule_table <- function(scan, rows) {
  rules <- get("refit_rules", ns)
  gain <- rows$after - rows$before
  raised <- vapply(seq_along(rules), function(k) {
    hit <- bitwAnd(rows$why, bitwShiftL(1L, k - 1L)) != 0L
    sum(hit & (is.na(rows$before) | gain > 1e-6), na.rm = TRUE)
  }, 1)
  data.frame(rule = rules, flagged = rowSums(attr(scan, "refit_rules"))[rules],
             raised = raised)
}

one_setting <- function(label, make, n, interact = NULL) {
  tab <- NULL
  positions <- 0
  miss <- 0
  worst <- 0
  for (s in seq_len(n)) {
    d <- make(s)
    run <- function() {
      suppressMessages(suppressWarnings(
        pmscan(d$probs, d$trait, d$covar, parts = TRUE, interact = interact)))
    }
    got <- record_rules(run())
    best <- with_all_refit(run())
    cols <- intersect(c("lod", "lod_bin", "lod_cont", "lod_int"), names(got$value))
    for (col in cols) {
      short <- best[[col]] - got$value[[col]]
      short[is.na(short)] <- 0
      miss <- miss + sum(short > 1e-4)
      worst <- max(worst, short)
    }
    positions <- positions + nrow(got$value)
    t <- rule_table(got$value, got$rows)
    tab <- if (is.null(tab)) t else transform(tab, flagged = flagged + t$flagged,
                                              raised = raised + t$raised)
  }
  cat(sprintf("\n%s: %d data sets, %d positions (each with %s fits)\n", label, n,
              positions, if (is.null(interact)) "3" else "6"))
  print(tab, row.names = FALSE)
  cat(sprintf("positions more than 1e-4 below the all-refit maximum: %d (largest shortfall %.2g)\n",
              miss, worst))
}

cat(sprintf("load %s\n", paste(scan("/proc/loadavg", "", 3, quiet = TRUE), collapse = " ")))
one_setting("example cross", function(s) example_data(), 1L)
one_setting("example cross, sex interacting", function(s) example_data(), 1L, "sex")
for (rate in c(0.05, 0.4, 0.6)) {
  one_setting(sprintf("simulated F2, %g at the point mass", rate),
              function(s) sim_cross(s, rate), n_data)
}
