# From a cross to LOD peaks, intervals and one locus in full, on the shipped example
# cross. This is the README's walkthrough; tools/demo.sh runs it.
cross <- read_cross(system.file("extdata", "example-cross.csv", package = "sorvex"),
                    type = "f2")
cross
probs <- calc_genoprob(cross, step = 2)        # genotype probabilities every 2 cM

# name the trait and covariates by individual: pmscan() matches them to the genotypes
trait <- setNames(cross$pheno$trait, cross$pheno$id)
covar <- data.frame(sex = cross$sex, row.names = cross$id)

# individuals at 0 form the point mass; parts = TRUE adds each part's own LOD
scan <- pmscan(probs, trait, covar, parts = TRUE)
cores <- if (.Platform$OS.type == "unix") min(4L, parallel::detectCores()) else 1L
perm <- pmscan_perm(probs, trait, covar, parts = TRUE, n_perm = 1000, seed = 1,
                    cores = cores)
summary(scan, perm = perm)                     # peak per chromosome, thresholds, p-values
peaks <- find_peaks(scan, threshold = perm)    # above the 5% threshold, 1.5-LOD intervals
peaks
lod_interval(scan, chr = 2, method = "bayes")  # 95% Bayes credible interval
plot(scan, lodcolumn = c("joint", "bin", "cont"), threshold = perm)

# the highest peak in full: every effect with its standard error
top <- peaks[which.max(peaks$lod), ]
fit <- fit_locus(probs, trait, covar, chr = top$chr, pos = top$marker)
summary(fit)
plot(fit, which = 1)   # P(at the point mass) and the mean off it, by genotype

# several traits at once, under the same permutations, each with its own thresholds
traits <- data.frame(trait = trait, log_trait = log1p(trait))
scans <- pmscan(probs, traits, covar)
perms <- pmscan_perm(probs, traits, covar, n_perm = 200, seed = 1, cores = cores)
summary(perms)
find_peaks(scans, threshold = perms)

# sex in the model: X has sex-specific genotype classes, and `interact` lets the
# locus effect differ between the sexes on every chromosome (lod_int: the interaction)
by_sex <- pmscan(probs, trait, covar, interact = "sex")
perm_sex <- pmscan_perm(probs, trait, covar, interact = "sex", n_perm = 200, seed = 1,
                        cores = cores)
summary(by_sex, perm = perm_sex)               # X judged by its own thresholds
fit_x <- fit_locus(probs, trait, covar, chr = "X", pos = 36, interact = "sex")
summary(fit_x)                                 # each sex's classes, the males' BY - AY

# one sex alone: the individuals of `probs` that `pheno` does not name are left out
males <- pmscan(probs, trait[cross$sex == "male"])
summary(males)
