library(testthat)
library(sorvex)

test_check("sorvex")
