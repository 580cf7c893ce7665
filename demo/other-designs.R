# Other designs: the shipped panel of recombinant inbred lines by sib mating and the
# shipped four-way cross, each read with its type, scanned and judged by permutations.
# The README's "Other designs" shows its output.
cores <- if (.Platform$OS.type == "unix") min(4L, parallel::detectCores()) else 1L

ril <- read_cross(system.file("extdata", "example-ril.csv", package = "sorvex"),
                  type = "ril_sib")
ril
ril_probs <- calc_genoprob(ril, step = 2)
ril_trait <- setNames(ril$pheno$trait, ril$id)
ril_scan <- pmscan(ril_probs, ril_trait)       # two classes, AA and BB (AY, BY on X)
ril_perm <- pmscan_perm(ril_probs, ril_trait, n_perm = 200, seed = 1, cores = cores)
summary(ril_scan, perm = ril_perm)
find_peaks(ril_scan, threshold = ril_perm)

fourway <- read_cross(system.file("extdata", "example-fourway.csv", package = "sorvex"),
                      type = "fourway")
fourway
fourway_probs <- calc_genoprob(fourway, step = 2)
fourway_trait <- setNames(fourway$pheno$trait, fourway$id)
fourway_scan <- pmscan(fourway_probs, fourway_trait)   # four classes, AC, AD, BC, BD
fourway_perm <- pmscan_perm(fourway_probs, fourway_trait, n_perm = 200, seed = 1,
                            cores = cores)
summary(fourway_scan, perm = fourway_perm)
find_peaks(fourway_scan, threshold = fourway_perm)
