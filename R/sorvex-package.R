#' sorvex: genome scans for traits with a point mass
#'
#' Scans a genome for trait loci when the trait has a point mass, a value that many
#' individuals share exactly while the others vary continuously. Start with
#' [pmscan()] for the scan, [pmscan_perm()] for genome-wide thresholds, then
#' [find_peaks()], [lod_interval()] and [plot.pmscan()].
#'
#' @keywords internal
#' @useDynLib sorvex
"_PACKAGE"
