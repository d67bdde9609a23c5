// Power cuts for tests of what lives on the NAND (the flash driver, the
// file system): run a workload in a child chip until the NAND loses power
// at its n-th program or erase, then open the image in a fresh chip and
// check what survived.
//
//   zv_test::FlashImage image;                     // a fresh image file
//   const zv_test::PowerCut cut{SimNandController::Cut::Program, 5, seed};
//   zv_test::run_until_power_cut(image, cut, [&](const std::string &path) {
//       // a chip over path; set up; then arm and work:
//       cut.arm();                                  // counting starts here
//       ... writes ...                              // the 5th program cuts
//   });
//   zv_test::in_parent([&] { ... a fresh chip over image.path(), checks ... });
//
// The child is a death-test child: gtest runs the test again in a new
// process up to this point and the workload there. So in the child all of
// the test before it runs again: do work on the image only inside
// run_until_power_cut and in_parent (which do nothing in a child), and keep
// the test deterministic (seeds) up to there. A workload that ends without
// the cut is reported (Outcome::Finished); a child that ends any other way
// (a crash, another reset) fails the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim_nand_ctrl.h"

namespace zv_test {

// True in a death-test child.
bool in_death_test_child();

// Copies len bytes of one open file into another at the given offsets (in
// the kernel where the files allow it); false on an error.
bool copy_range(int from, int to, uint64_t from_at, uint64_t to_at, uint64_t len);

// Runs f only in the parent.
template <typename F>
void in_parent(F &&f) {
    if (!in_death_test_child()) f();
}

// A fresh NAND image (erased, the partition table, the factory bad blocks)
// in a temporary directory of the test process, named by a counter so that
// the child finds the parent's; removed with the object (in the parent).
class FlashImage {
public:
    FlashImage();
    // Named outside the count: an image a test process makes once and keeps
    // across its tests (a template), which a child must find by the same
    // name whatever the parent made before it.
    explicit FlashImage(const std::string &name);
    ~FlashImage();
    FlashImage(const FlashImage &) = delete;
    FlashImage &operator=(const FlashImage &) = delete;
    const std::string &path() const { return path_; }

private:
    FlashImage(const std::string &file, bool);
    std::string path_;
};

struct PowerCut {
    SimNandController::Cut kind;
    uint32_t n;        // the n-th program or erase after arm(), 1-based
    uint32_t seed;     // how much of that page or block made it
    // Arms the chip's NAND; operations before do not count.
    void arm() const;
};

enum class Outcome { Cut, Finished };

// Runs body(image path) in a child; returns in the parent. See above.
Outcome run_until_power_cut(const FlashImage &image, const PowerCut &cut,
                            const std::function<void(const std::string &path)> &body);

}  // namespace zv_test
