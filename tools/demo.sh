#!/usr/bin/env bash
# Installs what the demo needs, builds sorvex, then runs the README's walkthrough
# (demo/walkthrough.R, also `demo("walkthrough", package = "sorvex")`) on the shipped
# example cross, echoing its code and output. Its figures go to <stem>-1.png,
# <stem>-2.png, ... for the stem given as the first argument (default
# demo-out/sorvex-demo in the checkout, a folder git ignores and R CMD build leaves out,
# wherever this is run from). The README's outputs and figures come from the same
# script through `Rscript tools/walkthrough.R`.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
stem=$(realpath -m "${1:-$here/../demo-out/sorvex-demo}")
export SORVEX_DEMO_PNG="${stem%.png}-%d.png"
# Only what the demo needs: R, a compiler, make and the packages sorvex imports.
# shellcheck source=tools/setup.sh
source "$here/setup.sh" demo
cd "$SORVEX_ROOT"
mkdir -p "$(dirname "$stem")"
Rscript - <<'RSCRIPT'
library(sorvex, lib.loc = ".lib")
# every figure of the walkthrough to its own file
png(Sys.getenv("SORVEX_DEMO_PNG"), width = 1000, height = 450, res = 110)
demo("walkthrough", package = "sorvex", lib.loc = ".lib", ask = FALSE, echo = TRUE)
invisible(dev.off())
figures <- Sys.glob(sub("%d", "*", Sys.getenv("SORVEX_DEMO_PNG"), fixed = TRUE))
cat("\nFigures written to:\n", paste0("  ", figures, "\n"), sep = "")
RSCRIPT
