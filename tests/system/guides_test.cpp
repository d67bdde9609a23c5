// The user guides as a newcomer follows them: a fresh clone's layout (its
// build, tools, tests and docs, and the run directory "run" beside them), a
// plain run started as the README says, and each guide's command lines
// typed as written, their output checked against what the guide shows
// (guide_blocks.py).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "guide_clone.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::Ran;

struct Block {
    const char *guide;
    const char *section;
};

// A plain run (no option: a new run directory in user mode, no message
// view) and the guides' blocks that need nothing but the running module.
TEST(SystemGuides, TheGuidesCommandsGiveWhatTheGuidesShow) {
    system_test::GuideClone clone("zv_guides");
    ASSERT_TRUE(clone.ok());
    ChipRunner r;
    r.set_factory_boot(false);
    r.set_messages(false);
    ASSERT_TRUE(r.start_in(clone.run_dir()));
    ASSERT_TRUE(r.wait_for("apps_image: start-up ended", kBootBoundMs)) << r.why_not_up();
    ASSERT_TRUE(system_test::files_answering(r)) << r.why_not_up();
    // The live console takes lines once its banner is out (the running
    // guide's debug switch goes through it): shown, not switched, here.
    const int64_t deadline = system_test::now_ms() + 30000;
    while (r.control("shell blv_utility dbglog show\n").find("result 0\n") == std::string::npos &&
           system_test::now_ms() < deadline)
        usleep(200 * 1000);
    const Block blocks[] = {
        {"running.md", "A first run"},
        {"console.md", "Typing at it"},
        {"files.md", "Files from the host"},
        {"diagnostics.md", "The diagnostic port"},
        {"running.md", "Quiet by default, debug logs on request"},
    };
    for (const Block &b : blocks) {
        const Ran g = run(r, clone.blocks(b.guide, b.section));
        EXPECT_EQ(g.status, 0) << b.guide << " \"" << b.section << "\":\n" << g.out;
    }
    // A plain run's launcher shows no line per diagnostic answer.
    EXPECT_EQ(r.output().find("\npacket "), std::string::npos) << r.output();
    const int status = r.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
}

}  // namespace
