#' A simulated intercross with a point-mass trait
#'
#' An F2 intercross of 300 individuals simulated by `data-raw/make-example-cross.R`
#' (fixed seed) and read back with [read_cross()] from the shipped file
#' `system.file("extdata", "example-cross.csv", package = "sorvex")`.
#'
#' Five chromosomes of 88 to 112 cM carry 55 markers about 10 cM apart, simulated
#' without crossover interference (Haldane map). About 5% of the genotypes are missing
#' and about 0.4% are typing errors. Marker `D3M05` is dominant: typed only as AA or
#' "not AA" (code D); a few cells on chromosomes 1 and 4 are "not BB" (code C).
#'
#' One locus, on chromosome 2 at 52.3 cM, drives the trait in both of its parts: each B
#' allele lowers the chance that the trait sits at exactly 0 (logistic scale, -0.9 per
#' allele) and raises the mean of the positive values (+1.2 per allele, residual
#' standard deviation 1.5). Males (`sex` 1) are slightly more often at 0 and have a
#' mean 0.5 higher. About half of the individuals are at 0; two traits are missing.
#'
#' @format An object of class `cross` (see [read_cross()]) with
#'   * `pheno`: data frame with columns `id` (character), `trait` (numeric, 0 for the
#'     point mass, `NA` for two individuals) and `sex` (integer: 0 female, 1 male);
#'   * `geno`: five integer matrices (300 individuals by 10 to 12 markers), codes 1 AA,
#'     2 AB, 3 BB, 4 not BB, 5 not AA, `NA` missing;
#'   * `map`: marker positions in cM per chromosome;
#'   * `type`: `"f2"`.
#' @source Simulated by `data-raw/make-example-cross.R` in the package's repository (not
#'   in the built package); `tools/make-data.sh` remakes both files from it and
#'   `tools/check-data.sh` checks that they come out as shipped.
#' @examples
#' summary(example_cross)
#' table(example_cross$pheno$trait == 0)
"example_cross"
