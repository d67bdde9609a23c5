#include "sim_irq_bus.h"
#include "sim_irq_inbox.h"
#include "sim_shm.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zv_temp_dir.h"

namespace {

TEST(SharedRegion, TwoMappingsOfOneFileShareStores) {
    const ZvTempDir dir("sim_ipc");
    std::string path = dir.path() + "/smem.bin";
    SimSharedRegion image_side, modem_side, msgram;
    ASSERT_EQ(0, image_side.open_file(path.c_str(), SIM_SHM_FILE_SMEM_OFFSET, SIM_SMEM_SIZE,
                                      SIM_SHM_FILE_SIZE));
    ASSERT_EQ(0, modem_side.open_file(path.c_str(), SIM_SHM_FILE_SMEM_OFFSET, SIM_SMEM_SIZE,
                                      SIM_SHM_FILE_SIZE));
    ASSERT_EQ(0, msgram.open_file(path.c_str(), SIM_SHM_FILE_MSGRAM_OFFSET, SIM_MSGRAM_SIZE,
                                  SIM_SHM_FILE_SIZE));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(off_t(SIM_SHM_FILE_SIZE), st.st_size);

    EXPECT_EQ(0, image_side.data()[SIM_SMEM_SIZE - 1]);
    image_side.data()[SIM_SMEM_SIZE - 1] = 0x5A;
    EXPECT_EQ(0x5A, modem_side.data()[SIM_SMEM_SIZE - 1]);
    // The message RAM is a separate window: the block's last byte is not in it.
    EXPECT_EQ(0, msgram.data()[0]);
    msgram.data()[0] = 0xA5;
    EXPECT_EQ(0x5A, image_side.data()[SIM_SMEM_SIZE - 1]);

    // A remap sees what was stored before (the file keeps it).
    modem_side.close();
    ASSERT_EQ(0, modem_side.open_file(path.c_str(), SIM_SHM_FILE_MSGRAM_OFFSET, SIM_MSGRAM_SIZE,
                                      SIM_SHM_FILE_SIZE));
    EXPECT_EQ(0xA5, modem_side.data()[0]);
}

TEST(SharedRegion, RejectsBadWindowsAndPaths) {
    const ZvTempDir dir("sim_ipc");
    std::string path = dir.path() + "/smem.bin";
    SimSharedRegion r;
    EXPECT_EQ(-EINVAL, r.open_file(path.c_str(), 0x800, 0x1000, SIM_SHM_FILE_SIZE));
    EXPECT_EQ(-EINVAL, r.open_file(path.c_str(), SIM_SHM_FILE_SIZE, 0x1000, SIM_SHM_FILE_SIZE));
    EXPECT_EQ(-EINVAL, r.open_file(nullptr, 0, 0x1000, SIM_SHM_FILE_SIZE));
    EXPECT_EQ(-ENOENT, r.open_file("/nonexistent-dir/smem.bin", 0, 0x1000, SIM_SHM_FILE_SIZE));
    EXPECT_EQ(nullptr, r.data());
    ASSERT_EQ(0, r.open_anonymous(0x3000));
    EXPECT_EQ(0x3000u, r.size());
    EXPECT_EQ(0, r.data()[0x2FFF]);
}

#if defined(__SANITIZE_THREAD__)
// The death test below faults on purpose: the thread sanitizer is to let the
// fault end the child as it would without it, not report it as an error of
// its own. Options from the environment still apply after these.
extern "C" const char *__tsan_default_options() { return "handle_segv=0"; }
#endif

// A byte just before or just after a window is in a guard page: reading it
// ends the process with a fault, for a file window and an anonymous one.
TEST(SharedRegionDeathTest, ByteJustOutsideEitherEndFaults) {
    SimSharedRegion file, anon;
    {
        // The mapping outlives the file's name: the folder goes once the
        // file is mapped, as each death test's child runs this far and then
        // faults, never removing its own.
        const ZvTempDir dir("sim_ipc");
        const std::string path = dir.path() + "/smem.bin";
        ASSERT_EQ(0, file.open_file(path.c_str(), SIM_SHM_FILE_SMEM_OFFSET, SIM_SMEM_SIZE, SIM_SHM_FILE_SIZE));
    }
    ASSERT_EQ(0, anon.open_anonymous(SIM_MSGRAM_SIZE));
    for (SimSharedRegion *r : {&file, &anon}) {
        volatile uint8_t *first = r->data();
        volatile uint8_t *last = r->data() + r->size() - 1;
        EXPECT_EQ(0, *first + *last);   // the ends themselves are mapped
        EXPECT_DEATH((void)*(first - 1), "");
        EXPECT_DEATH((void)*(last + 1), "");
    }
}

using Inbox = SimIrqInbox;

TEST(IrqBus, InProcessPairCarriesLinesBothWaysInOrder) {
    int fds[2];
    ASSERT_EQ(0, SimIrqBus::make_pair(fds));
    Inbox at_a, at_b;
    SimIrqBus a, b;
    ASSERT_EQ(0, a.attach(fds[0], Inbox::deliver, &at_a));
    ASSERT_EQ(0, b.attach(fds[1], Inbox::deliver, &at_b));
    for (uint32_t line : {57u, 58u, 200u}) EXPECT_EQ(0, b.signal(line));
    EXPECT_EQ(0, a.signal(3));
    EXPECT_EQ((std::vector<uint32_t>{57, 58, 200}), at_a.wait_for(3));
    EXPECT_EQ((std::vector<uint32_t>{3}), at_b.wait_for(1));
}

TEST(IrqBus, SignalWithoutPeerFails) {
    SimIrqBus lone;
    EXPECT_EQ(-ENOTCONN, lone.signal(1));

    int fds[2];
    ASSERT_EQ(0, SimIrqBus::make_pair(fds));
    SimIrqBus a;
    ASSERT_EQ(0, a.attach(fds[0], nullptr, nullptr));
    close(fds[1]);
    EXPECT_LT(a.signal(1), 0);
}

TEST(IrqBus, CrossesProcesses) {
    int fds[2];
    ASSERT_EQ(0, SimIrqBus::make_pair(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The far processor: answers every line with line + 1000.
        close(fds[0]);
        uint32_t line;
        while (recv(fds[1], &line, sizeof line, 0) == sizeof line) {
            line += 1000;
            if (send(fds[1], &line, sizeof line, MSG_NOSIGNAL) != sizeof line) _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    Inbox inbox;
    {
        SimIrqBus bus;
        ASSERT_EQ(0, bus.attach(fds[0], Inbox::deliver, &inbox));
        EXPECT_EQ(0, bus.signal(2));
        EXPECT_EQ(0, bus.signal(15));
        EXPECT_EQ((std::vector<uint32_t>{1002, 1015}), inbox.wait_for(2));
    }  // closing our end ends the far side
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
