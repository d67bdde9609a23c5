// A program a test starts ends with the test: a test killed by its time-out
// or a signal runs no destructor, and a chip or server left behind keeps a
// core and its ports busy under the tests that come after.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace system_test {

// Taken before fork(): whether the child can be tied to this process. The
// kernel's tie follows the thread that forked, not the process, so only a
// fork from the main thread ties (a helper thread's end would take the
// program with it).
inline bool parent_tie_possible() { return gettid() == getpid(); }

// In the child, right after fork(): SIGTERM when the parent ends (it may
// have ended already, between the fork and here).
inline void tie_to_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
}

}  // namespace system_test
