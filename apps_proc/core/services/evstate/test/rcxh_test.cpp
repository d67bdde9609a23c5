/*
 * Checks which frame and which catch an exception reaches. The bodies append a word to g_trace at
 * each step and compare the whole string, so a part that is skipped, repeated or out of order
 * shows up. Each body calls rcxh_init first, because frames are found through the thread-local
 * slot it creates.
 */
#include <gtest/gtest.h>

#include <string>

#include "evstate_test_util.h"
#include "rcxh.h"
#include "sim_chip.h"

namespace {

using evstate_test::in_kernel;
using testing::ExitedWithCode;

// Catches match by the address of these objects along the parent links, not by name: timeout leads
// to io and then base, while other stands apart.
const rcxh_exception kBase = {"base", nullptr};
const rcxh_exception kIo = {"io", &kBase};
const rcxh_exception kTimeout = {"timeout", &kIo};
const rcxh_exception kOther = {"other", nullptr};

// Kept outside the test bodies, so no string with a destructor lives across a throw.
std::string g_trace;

[[noreturn]] void fail_deep(const rcxh_exception *e) {
    g_trace += "deep ";
    rcxh_throw("deep.c", 7, e);
}

// One frame with catches for io and base, the given exception thrown from a
// nested call (or nothing thrown for null).
void one_frame(const rcxh_exception *thrown) {
    rcxh_frame f;
    // After a throw, setjmp returns a second time with the state set to thrown, so the body is
    // skipped and control goes on to the catches.
    RCXH_TRY(f) {
        g_trace += "try ";
        if (thrown) fail_deep(thrown);
        g_trace += "done ";
    }
    RCXH_CATCH(f, kIo) { g_trace += "io "; }
    RCXH_CATCH(f, kBase) { g_trace += "base "; }
    RCXH_FINALLY(f) { g_trace += "finally "; }
    RCXH_ENDTRY(f);
}

TEST(RcxhTest, TheFirstMatchingCatchTakesTheExceptionOrAParent) {
    struct Case {
        const rcxh_exception *thrown;
        const char *trace;
    } cases[] = {
        {nullptr, "try done finally "},
        {&kTimeout, "try deep io finally "},    // a child of io, caught once
        {&kBase, "try deep base finally "},
    };
    in_kernel([&] {
        rcxh_init();
        for (const auto &c : cases) {
            g_trace.clear();
            one_frame(c.thrown);
            EXPECT_EQ(g_trace, c.trace);
        }
    });
}

TEST(RcxhTest, UncaughtAndFinallyThrowsGoToTheOuterFrame) {
    in_kernel([] {
        rcxh_init();
        // Pass 0 leaves through the rethrow at the end of one_frame and never enters the inner
        // try; pass 1 skips one_frame and throws from the inner finally.
        for (int from_finally = 0; from_finally < 2; ++from_finally) {
            g_trace.clear();
            rcxh_frame outer;
            RCXH_TRY(outer) {
                // Not caught here: the end of the inner try throws it on.
                if (!from_finally) one_frame(&kOther);
                rcxh_frame inner;
                RCXH_TRY(inner) { g_trace += "inner "; }
                RCXH_FINALLY(inner) {
                    g_trace += "finally ";
                    RCXH_THROW(kTimeout);   // straight to the outer frame
                }
                RCXH_ENDTRY(inner);
                g_trace += "not reached ";
            }
            RCXH_CATCH(outer, kOther) { g_trace += "outer-other "; }
            RCXH_CATCH(outer, kBase) { g_trace += "outer-base "; }
            RCXH_ENDTRY(outer);
            EXPECT_EQ(g_trace, from_finally ? "inner finally outer-base "
                                            : "try deep finally outer-other ");
        }
    });
}

TEST(RcxhTest, AThrowFromACatchLeavesTheFrame) {
    in_kernel([] {
        rcxh_init();
        g_trace.clear();
        rcxh_frame outer;
        RCXH_TRY(outer) {
            rcxh_frame inner;
            RCXH_TRY(inner) { fail_deep(&kIo); }
            RCXH_CATCH(inner, kIo) {
                g_trace += "inner-io ";
                // The frame is in its caught state, so this throw jumps back into inner itself.
                // Its catch now refuses, its finally runs, and the end of the try passes the
                // exception to outer.
                fail_deep(&kIo);
            }
            RCXH_FINALLY(inner) { g_trace += "finally "; }
            RCXH_ENDTRY(inner);
        }
        RCXH_CATCH(outer, kIo) { g_trace += "outer-io "; }
        RCXH_ENDTRY(outer);
        EXPECT_EQ(g_trace, "deep inner-io deep finally outer-io ");
    });
}

TEST(RcxhDeathTest, AThrowWithoutAFrameIsFatal) {
    EXPECT_EXIT(in_kernel([] {
                    rcxh_init();
                    // With no try entered the slot holds no frame, so rcxh_throw stops with its
                    // own number 120, which the expected message contains.
                    RCXH_THROW(kIo);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "rcxh:120:Error Fatal");
}

}  // namespace
