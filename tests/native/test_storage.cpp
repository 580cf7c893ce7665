// test_storage.cpp -- layouts of the pointer tables built over flat arrays: which element
// each table entry points at, not only what it reads, and the zero-count requests.
#include <cstdint>

#include <gtest/gtest.h>

#include <R.h>

#include "storage.h"

namespace {

// Distance in bytes between two addresses, formed on integers so that it also holds for
// addresses far outside any array.
std::uintptr_t byte_distance(const void *from, const void *to) {
    return reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from);
}

}  // namespace

TEST(ReorgGenoprob, PointsIntoTheCallersArray) {
    const void *vmax = vmaxget();
    double gp[12];
    double ***view;
    reorg_genoprob(2, 3, 2, gp, &view);  // element i + 2*(pos + 3*g)
    EXPECT_EQ(view[1][2], gp + 10);
    EXPECT_EQ(&view[1][2][1], gp + 11);
    EXPECT_EQ(view[0][1], gp + 2);
    for (int g = 0; g < 2; g++)
        for (int pos = 0; pos < 3; pos++)
            EXPECT_EQ(view[g][pos], gp + 2 * (pos + 3 * g))
                << "g " << g << " pos " << pos;
    // One position table: genotype 1's run of position pointers follows genotype 0's.
    EXPECT_EQ(view[1], view[0] + 3);
    vmaxset(vmax);
}

TEST(ReorgGenoprob, CountsOfOne) {
    const void *vmax = vmaxget();
    double gp[3];
    double ***view;
    reorg_genoprob(3, 1, 1, gp, &view);
    EXPECT_EQ(view[0][0], gp);
    EXPECT_EQ(&view[0][0][2], gp + 2);
    vmaxset(vmax);
}

TEST(ReorgGenoprob, NoPositionsGivesAGenotypeTableOnly) {
    const void *vmax = vmaxget();
    double gp[1];
    double ***view = nullptr;
    reorg_genoprob(2, 0, 3, gp, &view);
    ASSERT_NE(view, nullptr);
    // Each genotype's run of position pointers is empty, so all start at one place.
    EXPECT_EQ(view[1], view[0]);
    EXPECT_EQ(view[2], view[0]);
    vmaxset(vmax);
}

// 65536 individuals x 65536 positions: the distance between two genotypes' blocks is
// 2^32 elements, which a 32-bit product would wrap to 0. Nothing is read through the
// view; only its addresses are compared.
TEST(ReorgGenoprob, GenotypeOffsetDoesNotWrapAt32Bits) {
    const void *vmax = vmaxget();
    const int n = 65536;
    double gp[1];
    double ***view;
    reorg_genoprob(n, n, 2, gp, &view);
    const std::uintptr_t block = std::uintptr_t{1} << 32;
    EXPECT_EQ(byte_distance(gp, view[1][0]), block * sizeof(double));
    EXPECT_EQ(byte_distance(gp, view[0][n - 1]),
              std::uintptr_t{65535} * 65536 * sizeof(double));
    EXPECT_EQ(byte_distance(gp, view[1][n - 1]),
              (block + std::uintptr_t{65535} * 65536) * sizeof(double));
    vmaxset(vmax);
}

TEST(ReorgErrlod, ColumnsOfAColumnMajorArray) {
    const void *vmax = vmaxget();
    double a[12];
    double **view;
    reorg_errlod(4, 3, a, &view);  // view[c][r] is element r + 4*c
    EXPECT_EQ(view[0], a);
    EXPECT_EQ(view[1], a + 4);
    EXPECT_EQ(view[2], a + 8);
    EXPECT_EQ(&view[2][3], a + 11);
    vmaxset(vmax);
}

TEST(ReorgErrlod, CountOfOne) {
    const void *vmax = vmaxget();
    double a[4];
    double **view;
    reorg_errlod(4, 1, a, &view);
    EXPECT_EQ(view[0], a);
    vmaxset(vmax);
}

TEST(AllocateDmatrix, RowsLieOneAfterAnotherInOneBlock) {
    const void *vmax = vmaxget();
    double **m;
    allocate_dmatrix(3, 5, &m);
    EXPECT_EQ(m[1], m[0] + 5);
    EXPECT_EQ(m[2], m[0] + 10);
    EXPECT_EQ(&m[1][4] + 1, &m[2][0]);
    for (int r = 0; r < 3; r++)  // the block has room for all 15 elements
        for (int c = 0; c < 5; c++) m[r][c] = 5 * r + c;
    EXPECT_EQ(m[0][14], 14.0);
    vmaxset(vmax);
}

TEST(AllocateDmatrix, CountsOfOne) {
    const void *vmax = vmaxget();
    double **row, **col;
    allocate_dmatrix(1, 4, &row);
    allocate_dmatrix(4, 1, &col);
    ASSERT_NE(row[0], nullptr);
    EXPECT_EQ(col[3], col[0] + 3);
    row[0][3] = 1.5;
    col[3][0] = 2.5;
    EXPECT_EQ(row[0][3], 1.5);
    EXPECT_EQ(col[3][0], 2.5);
    vmaxset(vmax);
}

TEST(AllocateDouble, VectorsOfZeroAndMoreElements) {
    const void *vmax = vmaxget();
    double *empty, *v;
    allocate_double(0, &empty);  // allowed; never read through
    allocate_double(3, &v);
    ASSERT_NE(v, nullptr);
    v[0] = 1.0;
    v[2] = 3.0;
    EXPECT_EQ(v[0] + v[2], 4.0);
    vmaxset(vmax);
}

// R_alloc gives a null pointer for 0 elements, and every builder stores its first table
// entry unconditionally: each table must have room for that one entry. A store through
// a null pointer would end the test program at the test that made it.
TEST(AllocateDmatrix, ZeroRowsStoresAValidTable) {
    const void *vmax = vmaxget();
    double **m = nullptr;
    allocate_dmatrix(0, 5, &m);
    EXPECT_NE(m, nullptr);
    vmaxset(vmax);
}

TEST(ReorgErrlod, ZeroColumnsStoresAValidTable) {
    const void *vmax = vmaxget();
    double a[4] = {0, 0, 0, 0};
    double **view = nullptr;
    reorg_errlod(4, 0, a, &view);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], a);
    vmaxset(vmax);
}

TEST(ReorgGenoprob, ZeroGenotypesStoresAValidTable) {
    const void *vmax = vmaxget();
    double gp[6];
    double ***view = nullptr;
    reorg_genoprob(2, 3, 0, gp, &view);
    EXPECT_NE(view, nullptr);
    vmaxset(vmax);
}
