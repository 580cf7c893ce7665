#' A simulated intercross with a point-mass trait
#'
#' An F2 intercross of 300 individuals simulated by `data-raw/make-example-cross.R`
#' (fixed seed) and read back with [read_cross()] from the shipped file
#' `system.file("extdata", "example-cross.csv", package = "sorvex")`.
#'
#' Five autosomes of 88 to 112 cM carry 55 markers about 10 cM apart, and an X
#' chromosome of 80 cM carries 9, all simulated without crossover interference
#' (Haldane map). About 5% of the genotypes are missing and about 0.4% are typing
#' errors. Marker `D3M05` is dominant: typed only as AA or "not AA" (code D); a few
#' cells on chromosomes 1 and 4 are "not BB" (code C).
#'
#' There are 142 females and 158 males, and both cross directions (147 of direction 0,
#' 153 of direction 1). X is simulated by its real transmission: every individual's X
#' from the F1 mother is one recombinant gamete; a daughter's other X is the F1
#' father's, of strain A (direction 0) or B (direction 1); a son has none and is typed
#' A (AY) or B (BY).
#'
#' One locus, on chromosome 2 at 52.3 cM, drives the trait in both of its parts: each B
#' allele lowers the chance that the trait sits at exactly 0 (logistic scale, -0.9 per
#' allele) and raises the mean of the positive values (+1.2 per allele, residual
#' standard deviation 1.5). Males (`sex` 1) are slightly more often at 0 and have a
#' mean 0.5 higher. A second locus, on X at 35.4 cM, acts in males only: BY males are
#' less often at 0 than AY males (-1.0 on the logistic scale) and have a mean 1.0
#' higher; females are untouched by it. About half of the individuals are at 0; two
#' traits are missing.
#'
#' @format An object of class `cross` (see [read_cross()]) with
#'   * `pheno`: data frame with columns `id` (character), `trait` (numeric, 0 for the
#'     point mass, `NA` for two individuals), `sex` (integer: 0 female, 1 male) and
#'     `cross_direction` (integer: 0 when the F1 father's X came from strain A, 1 from
#'     B);
#'   * `geno`: six integer matrices (300 individuals by 9 to 12 markers), codes 1 AA,
#'     2 AB, 3 BB, 4 not BB, 5 not AA, `NA` missing (on X a male's A is AY, his B BY);
#'   * `map`: marker positions in cM per chromosome;
#'   * `type`: `"f2"`; `codes`: the file's genotype codes;
#'   * `sex`, `cross_direction`, `is_x`: as [read_cross()] gives them.
#' @source Simulated by `data-raw/make-example-cross.R` in the package's repository (not
#'   in the built package); `tools/make-data.sh` remakes both files from it and
#'   `tools/check-data.sh` checks that they come out as shipped.
#' @examples
#' summary(example_cross)
#' table(example_cross$pheno$trait == 0)
"example_cross"
