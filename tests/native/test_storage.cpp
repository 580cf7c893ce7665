// test_storage.cpp -- layouts of the pointer tables built over flat arrays.
#include <gtest/gtest.h>

#include <R.h>

#include "interface.h"

TEST(ReorgGenoprob, PointsIntoTheCallersArray) {
    const void *vmax = vmaxget();
    double gp[12];
    double ***view;
    reorg_genoprob(2, 3, 2, gp, &view);  // element i + 2*(pos + 3*g)
    EXPECT_EQ(view[1][2], gp + 10);
    EXPECT_EQ(&view[1][2][1], gp + 11);
    EXPECT_EQ(view[0][1], gp + 2);
    vmaxset(vmax);
}
