// The vnode pool and the default node operations.
#include <gtest/gtest.h>

#include "fs_vnode.h"

namespace {

// Checks the vnode pool's reference counting and the default operation table. The pool tests reset
// the shared pool first, so slots taken by another test cannot change their counts. The table is
// filled by vnode_ops_init_defaults and its entries are then called directly.
TEST(FsVnode, The36thRequestFailsWhile35AreReferencedAndAReleasedOneIsTakenAgain) {
    fs_vnode_reset();
    fs_vnode *v[FS_VNODE_POOL];
    for (fs_vnode *&p : v) {
        p = vnode_alloc();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->refs, 1);
    }
    EXPECT_EQ(vnode_alloc(), nullptr);
    EXPECT_EQ(fs_vnode_in_use(), FS_VNODE_POOL);
    // The extra reference takes v[7] from 1 to 2, so the first release leaves 1 and the pool stays
    // full. The second release brings it to 0, which frees the slot.
    vnode_ref(v[7]);
    vnode_release(v[7]);
    EXPECT_EQ(vnode_alloc(), nullptr);
    vnode_release(v[7]);
    EXPECT_EQ(vnode_alloc(), v[7]);
}

TEST(FsVnode, DefaultsRefuseTheNameOperationsAndTheControlsAndFindEverythingElseInvalid) {
    fs_vnode_ops ops;
    vnode_ops_init_defaults(&ops);
    fs_lookup_state s = {};
    EXPECT_EQ(ops.lookup(&s), -EFS_EPERM);
    EXPECT_EQ(ops.create(&s, 0), -EFS_EPERM);
    EXPECT_EQ(ops.link(&s, nullptr), -EFS_EPERM);
    EXPECT_EQ(ops.unlink(&s), -EFS_EPERM);
    EXPECT_EQ(ops.control_a(nullptr), -EFS_EPERM);
    EXPECT_EQ(ops.control_b(nullptr), -EFS_EPERM);
    EXPECT_EQ(ops.opendir(nullptr), nullptr);
    EXPECT_EQ(ops.write(nullptr, 0, nullptr, 0, 0), -EFS_EINVAL);
    EXPECT_EQ(ops.mkdir(&s, 0), -EFS_EINVAL);
    EXPECT_EQ(ops.raw_read(nullptr, nullptr, nullptr), -EFS_EINVAL);
    EXPECT_EQ(ops.image_write(nullptr, nullptr, 0, 0), -EFS_EINVAL);
}

TEST(FsVnodeDeathTest, AReleaseBelowZeroIsFatal) {
    EXPECT_DEATH(
        {
            fs_vnode_reset();
            fs_vnode *v = vnode_alloc();
            vnode_release(v);
            vnode_release(v);
        },
        "");
}

}  // namespace
