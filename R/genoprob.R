# Genotype probabilities along each chromosome by the hidden Markov model of a cross.

#' @useDynLib sorvex
NULL
