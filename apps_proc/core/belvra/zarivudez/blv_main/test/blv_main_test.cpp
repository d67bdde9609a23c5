// The early start-up hooks are empty steps: each returns 0.
#include <gtest/gtest.h>

#include "blv_main.h"

namespace {

TEST(BlvMain, HooksZeroToFiveReturnZero) {
    int (*const hooks[])(void) = {blv_rcinit_0, blv_rcinit_1, blv_rcinit_2, blv_rcinit_3, blv_rcinit_4, blv_rcinit_5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(hooks[i](), 0) << i;
}

}  // namespace
