# Several loci at once, on the shipped example cross: a two-dimensional scan of the
# autosomes, its heat map, penalties from permutations, and a stepwise search for the
# loci. The README's "Several loci at once" shows its output.
cores <- if (.Platform$OS.type == "unix") min(4L, parallel::detectCores()) else 1L
cross <- read_cross(system.file("extdata", "example-cross.csv", package = "sorvex"),
                    type = "f2")
probs <- calc_genoprob(cross, step = 2)
trait <- setNames(cross$pheno$trait, cross$pheno$id)
autosomes <- probs[c("1", "2", "3", "4", "5")]

# every pair of positions at least 5 cM apart: full, additive and interaction LODs
scan2 <- pmscan2(autosomes, trait, step = 5, cores = cores)
scan2
summary(scan2, what = c("full", "add", "int"))
plot(scan2)                    # full LOD above the diagonal, interaction below

# penalties of the penalised LOD from one- and two-dimensional permutations (use 1000
# of each in earnest; these few keep the demo short)
perm1 <- pmscan_perm(autosomes, trait, n_perm = 200, seed = 1, cores = cores)
perm2 <- pmscan2_perm(autosomes, trait, step = 10, n_perm = 50, seed = 1, cores = cores)
penalties <- calc_penalties(perm1, perm2)
penalties

# forward to four loci, then backward, by the penalised LOD; the best model is kept
search <- stepwise_loci(autosomes, trait, penalties = penalties, max_loci = 4,
                        cores = cores)
search
summary(search$chosen)
