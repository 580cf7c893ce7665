// canary_overrun.cpp -- proves that the instrumented native build can see an overrun of
// R_alloc scratch: writes one double past a three-element block. tools/sanitize.sh
// builds it with the allocator shim and expects AddressSanitizer to stop it; if it
// exits cleanly, the shim or the instrumentation is not in effect.
#define R_NO_REMAP
#include <R.h>

int main() {
    volatile double *x = reinterpret_cast<double *>(R_alloc(3, sizeof(double)));
    x[3] = 1.0;
    return 0;
}
