// The controller's BAM: one device and three polled pipes (command
// elements, write data, read data), and the running of an operation's
// descriptor lists on them.
#include <initializer_list>

#include "bam.h"
#include "flash_internal.h"
#include "msg.h"

namespace flash {

namespace {

// Runs flash operations over the controller's DMA pipes, one at a time. bam_setup opens the device
// and its pipes and keeps the handles in w, where a non-null device handle means that setup is
// done. bam_run then queues the command, read and write lists before it waits on any of them, and
// polls each used pipe until its last descriptor completes. A failure at either stage re-enables
// the pipes, so the next operation does not build on a half-finished one.
constexpr uint32_t kBamBase = 0x07984000u;
constexpr uint32_t kPipeOptions = 0x1000039u;
constexpr uint32_t kCmdPipe = 2, kWritePipe = 0, kReadPipe = 1;
constexpr uint32_t kCmdRing = 176, kDataRing = 96;
constexpr uint32_t kMaxPolls = 100000;

struct Wrapper {
    bam_handle handle;
    bam_pipe_handle cmd, write, read;
};
Wrapper w;

bam_pipe_handle open_pipe(uint32_t num, uint8_t dir, uint32_t pa, uint8_t *va, uint32_t size) {
    bam_pipe_config c{};
    c.options = kPipeOptions;
    c.dir = dir;
    c.mode = BAM_MODE_SYSTEM;
    c.desc_base_va = va;
    c.desc_base_pa = pa;
    c.desc_size = size;
    return bam_pipe_init(w.handle, num, &c, nullptr);
}

// After a failed operation the rings and the controller start over.
void restart_pipes() {
    for (bam_pipe_handle p : {w.cmd, w.write, w.read}) {
        if (p != nullptr) bam_pipe_enable(p);
    }
}

// Each descriptor carries its index as user data, which await matches later. An empty list
// succeeds without touching the pipe, so bam_run can pass zero reads or writes.
bool queue(bam_pipe_handle pipe, const Desc *list, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        // One doorbell per list: the last descriptor rings it.
        const uint32_t flags = (uint32_t(list[i].flags) >> 4) | (i + 1 < n ? BAM_IOVEC_FLAG_NO_SUBMIT : 0u);
        if (bam_pipe_transfer(pipe, list[i].pa, list[i].size, flags, reinterpret_cast<void *>(uintptr_t(i))) !=
            BAM_SUCCESS)
            return false;
    }
    return true;
}

// Polls until the list's last descriptor reports; false on an error event
// or when it never does.
bool await(bam_pipe_handle pipe, uint32_t n) {
    // n must not be zero: n - 1 would wrap to an index that no completion carries. That is why
    // bam_run skips the wait for empty read and write lists.
    const uintptr_t last = n - 1;
    for (uint32_t k = 0; k < kMaxPolls; ++k) {
        bam_result r{};
        if (bam_pipe_poll(pipe, &r) != BAM_SUCCESS) return false;
        if (r.event == BAM_EVENT_EOT || r.event == BAM_EVENT_DESC_DONE) {
            // Completions of earlier descriptors are passed over, but each still uses up one of
            // the kMaxPolls polls.
            if (reinterpret_cast<uintptr_t>(r.data.xfer.xfer_user_data) == last) return true;
        } else if (r.event == BAM_EVENT_PIPE_BIT3 || r.event == BAM_EVENT_ERROR) {
            return false;
        }
    }
    return false;
}

}  // namespace

// Drops the handles without deinitialising anything, so the next bam_setup opens the device and
// pipes afresh.
void bam_forget() { w = Wrapper{}; }

bool bam_setup(uint32_t fifo_pa, uint8_t *fifo_va) {
    if (w.handle != nullptr) return true;
    const bam_config cfg = {kBamBase, kBamBase, 0, 12, 512, 0, 0};
    w.handle = bam_init(&cfg, nullptr);
    if (w.handle == nullptr) return false;
    w.cmd = open_pipe(kCmdPipe, BAM_DIR_CONSUMER, fifo_pa, fifo_va, kCmdRing);
    // The three rings share one block of 176 + 96 + 96 = 368 bytes: commands at 0, writes at 176,
    // reads at 272.
    w.write = open_pipe(kWritePipe, BAM_DIR_CONSUMER, fifo_pa + kCmdRing, fifo_va + kCmdRing, kDataRing);
    w.read = open_pipe(kReadPipe, BAM_DIR_PRODUCER, fifo_pa + kCmdRing + kDataRing,
                       fifo_va + kCmdRing + kDataRing, kDataRing);
    if (w.cmd == nullptr || w.write == nullptr || w.read == nullptr) {
        // Some pipes may be open already; bam_teardown skips the null ones and clears w, so setup
        // can be tried again.
        bam_teardown();
        return false;
    }
    return true;
}

void bam_teardown() {
    for (bam_pipe_handle p : {w.cmd, w.write, w.read}) {
        if (p != nullptr) bam_pipe_deinit(p);
    }
    if (w.handle != nullptr) bam_deinit(w.handle, 0);
    w = Wrapper{};
}

bool bam_run(const Desc *cmds, uint32_t ncmds, const Desc *reads, uint32_t nreads, const Desc *writes,
             uint32_t nwrites) {
    if (w.handle == nullptr) return false;
    bool ok = queue(w.cmd, cmds, ncmds) && queue(w.read, reads, nreads) && queue(w.write, writes, nwrites);
    if (!ok) {
        MSG_LOG(MSG_LVL_ERROR, "flash_bam_wrapper: transfer not queued");
    } else if (!await(w.cmd, ncmds) || (nreads && !await(w.read, nreads)) || (nwrites && !await(w.write, nwrites))) {
        MSG_LOG(MSG_LVL_ERROR, "flash_bam_wrapper: completion missing after %d polls", kMaxPolls);
        ok = false;
    }
    if (!ok) restart_pipes();
    return ok;
}

}  // namespace flash
