// alloc_shim.cpp -- test-only stand-in for R_alloc, linked into the instrumented native
// test binaries only (tools/sanitize.sh, tools/valgrind.sh) with
// -Wl,--wrap=R_alloc,--wrap=vmaxget,--wrap=vmaxset, so it replaces the calls made by the
// library and the tests while libR keeps its own allocator.
//
// R's R_alloc carves small blocks out of R's own heap pages, where a read or write one
// element past a scratch vector lands in a neighbour and goes unseen. Here every request
// is its own malloc of exactly the bytes asked for, so AddressSanitizer or valgrind
// reports any access outside it. Blocks are freed when the test calls vmaxset() with the
// mark it took from vmaxget(), as a test does around its allocations, and any left over
// at the end of each test, so a use after release is caught as well.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#define R_NO_REMAP
#include <R.h>

extern "C" {
char *__real_R_alloc(std::size_t nelem, int eltsize);
void *__real_vmaxget(void);
void __real_vmaxset(const void *mark);
char *__wrap_R_alloc(std::size_t nelem, int eltsize);
void *__wrap_vmaxget(void);
void __wrap_vmaxset(const void *mark);
}

namespace {

std::vector<void *> &live_blocks() {
    static std::vector<void *> blocks;
    return blocks;
}

// (R's own mark, number of live blocks when it was taken), innermost last.
std::vector<std::pair<const void *, std::size_t>> &marks() {
    static std::vector<std::pair<const void *, std::size_t>> m;
    return m;
}

void release_from(std::size_t keep) {
    std::vector<void *> &blocks = live_blocks();
    while (blocks.size() > keep) {
        std::free(blocks.back());
        blocks.pop_back();
    }
}

// Frees whatever a test left allocated, so every test starts with an empty shim.
class ReleaseAtTestEnd : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override {
        release_from(0);
        marks().clear();
    }
};

const bool listener_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReleaseAtTestEnd);
    return true;
}();

}  // namespace

char *__wrap_R_alloc(std::size_t nelem, int eltsize) {
    // Like R: no storage and a null pointer for an empty request.
    if (nelem == 0 || eltsize <= 0) return nullptr;
    const std::size_t size = static_cast<std::size_t>(eltsize);
    if (nelem > static_cast<std::size_t>(-1) / size)
        Rf_error("cannot allocate memory block of size %.0f bytes",
                 static_cast<double>(nelem) * size);
    const std::size_t bytes = nelem * size;
    void *p = std::malloc(bytes);
    if (p == nullptr)
        Rf_error("cannot allocate memory block of size %.1f Gb",
                 static_cast<double>(bytes) / 1073741824.0);
#if defined(__SANITIZE_ADDRESS__)
    // ASan does not track definedness: fill with NaN bytes so a read before the first
    // write shows up in results. Under valgrind the block stays undefined instead.
    std::memset(p, 0xff, bytes);
#endif
    live_blocks().push_back(p);
    return static_cast<char *>(p);
}

void *__wrap_vmaxget(void) {
    void *mark = __real_vmaxget();
    marks().emplace_back(mark, live_blocks().size());
    return mark;
}

void __wrap_vmaxset(const void *mark) {
    __real_vmaxset(mark);
    std::vector<std::pair<const void *, std::size_t>> &m = marks();
    for (std::size_t k = m.size(); k-- > 0;) {
        if (m[k].first != mark) continue;
        release_from(m[k].second);
        m.resize(k);
        return;
    }
}
