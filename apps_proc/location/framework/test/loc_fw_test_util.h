// The framework's tests: the timer services on a fresh chip in virtual time,
// F3 messages readable, and messages that record what became of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "loc_fw_testing.h"
#include "loc_msg_task.h"
#include "loc_timer.h"
#include "timer_test_util.h"
#include "zv_kernel_test.h"
#include "zvrt_test_util.h"

namespace loc_fw_test {

using loc_fw_testing::sleep_ms;

// With the F3 messages readable.
template <typename F>
void with_framework(F body) {
    loc_fw_testing::with_timers_on_thread([&] {
        diag_test::capture_f3();
        body();
    });
}

inline bool logged(const std::vector<std::string> &texts, const std::string &text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline bool logged_containing(const std::vector<std::string> &texts, const std::string &part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string &t) { return t.find(part) != std::string::npos; });
}

// What the messages of one test did.
struct Journal {
    std::vector<int> procs;      // ids in the order their proc ran
    int deleted = 0;
    bool inProc = false;
    bool overlapped = false;
    zvrt_signal gate;            // bit 1 opens a blocking message
    zvrt_signal started;         // bit 1 when a blocking message began
    Journal() {
        zvrt_signal_init_default(&gate);
        zvrt_signal_init_default(&started);
    }
    ~Journal() {
        zvrt_signal_destroy(&gate);
        zvrt_signal_destroy(&started);
    }
    void open() { zvrt_signal_set(&gate, 1); }
    void waitStarted() {
        zvrt_signal_wait(&started, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    }
};

class RecMsg : public LocMsg {
public:
    RecMsg(Journal *j, int id, bool blocks = false) : mJ(j), mId(id), mBlocks(blocks) {}
    ~RecMsg() override { ++mJ->deleted; }
    void proc() const override {
        if (mJ->inProc) mJ->overlapped = true;
        mJ->inProc = true;
        if (mBlocks) {
            zvrt_signal_set(&mJ->started, 1);
            zvrt_signal_wait(&mJ->gate, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        } else {
            zvrt_thread_yield();   // give the senders their chance to overlap
        }
        mJ->procs.push_back(mId);
        mJ->inProc = false;
    }

private:
    Journal *mJ;
    int mId;
    bool mBlocks;
};

}  // namespace loc_fw_test
