// Test support for services of user modules: the module manager set up as
// its start-up sets it up, and modules loaded from image bytes (the module
// runtime's host programs run their code). The memory map must be up
// (kernel_boot_test::memory_map_up) and the body must run on a kernel thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <vector>

#include "sim_module_rt.h"
#include "txm_module.h"
#include "zvrt_mem.h"
#include "zvrt_mem_caller.h"

namespace modmgr_test {

// The exception thread: module faults are the manager's to handle; a fault
// of a kernel thread fails the test.
inline void watch_exceptions() {
    static TX_THREAD thread;
    static uint8_t stack[4096];
    std::memset(static_cast<void *>(&thread), 0, sizeof thread);
    const auto body = [](uint32_t) {
        tx_exception_info info{};
        while (tx_exception_wait(&info) == 0) ADD_FAILURE() << "a kernel thread faulted";
    };
    ASSERT_EQ(tx_thread_create(&thread, "exceptions", body, 0, stack, sizeof stack, 1, 1, TX_NO_TIME_SLICE,
                               TX_AUTO_START),
              0u);
}

// The manager over its region of "OEM_POOL", with the shared request stacks.
inline void start_manager() {
    uint32_t base = 0, size = 0;
    zvrt_mem_pool pool = nullptr;
    static zvrt_mem_region region;
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_PHYS;
    attr.perm = 7;
    ASSERT_EQ(zvrt_getMemRegionInfo(MEM_REGION_ID_APP_MODULES, &base, &size), 0);
    ASSERT_EQ(zvrt_mem_pool_attach("OEM_POOL", &pool), 0);
    attr.physaddr = base;
    size = (size - 0x40001u) & ~0xFFFu;
    ASSERT_EQ(zvrt_mem_region_create(&region, size, pool, &attr), 0);
    ASSERT_EQ(txm_module_manager_initialize(base, size), 0u);
    ASSERT_EQ(zvrt_module_request_stacks_init(), 0u);
}

// The image bytes moved to another base, for a second module of the same
// image: the preamble's entry words (shell +24, start +28, stop +32 when
// set, callback loop +44) become relative to the base word (+64), as the
// properties' top byte (+20, 0x01) then says.
inline std::vector<uint8_t> image_at(std::vector<uint8_t> image, uint32_t base) {
    if (image.size() < 68) return image;
    auto get = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, image.data() + off, 4);
        return v;
    };
    auto put = [&](size_t off, uint32_t v) { std::memcpy(image.data() + off, &v, 4); };
    const uint32_t props = get(20), old_base = get(64);
    for (size_t off : {24u, 28u, 32u, 44u}) {
        const uint32_t w = get(off);
        if (off == 32 && w == 0) continue;
        switch (props >> 24) {
        case 0x04: put(off, w - old_base); break;            // absolute
        case 0x01: break;                                     // already relative to the base
        default: put(off, w + uint32_t(off)); break;          // relative to the word
        }
    }
    put(20, (props & 0x00FFFFFFu) | 0x01000000u);
    put(64, base);
    return image;
}

// Loads image bytes into the (emptied) instance under name, maps and starts it.
inline void start_module(txm_module_instance *instance, const char *name, const std::vector<uint8_t> &image) {
    std::memset(static_cast<void *>(instance), 0, sizeof *instance);
    const txm_module_reader_fn read = [](void *ctx, uint32_t off, void *buf, uint32_t len) {
        const auto &b = *static_cast<const std::vector<uint8_t> *>(ctx);
        if (uint64_t(off) + len > b.size()) return -1;
        std::memcpy(buf, b.data() + off, len);
        return 0;
    };
    txm_module_reader r{read, const_cast<std::vector<uint8_t> *>(&image), 0, 0};
    ASSERT_EQ(txm_module_manager_image_load(instance, name, &r), 0);
    ASSERT_EQ(zvrt_txm_module_map_memory(instance), 0);
    ASSERT_EQ(txm_module_manager_start(instance), 0u);
}

// Registers program, starts the test module image in the file udom under
// name, runs body unless that failed, and stops the module.
inline void with_module_instance(const sim_module_program *program, const char *name, const char *udom,
                                 const std::function<void(txm_module_instance *)> &body) {
    sim_module_program_register(program);
    std::ifstream f(udom, std::ios::binary);
    const std::vector<uint8_t> image(std::istreambuf_iterator<char>(f), {});
    static txm_module_instance instance;
    start_module(&instance, name, image);
    if (testing::Test::HasFatalFailure()) return;
    body(&instance);
    txm_module_manager_stop(&instance);   // 16 when the body stopped it
}
inline void with_module(const sim_module_program *program, const char *name, const char *udom,
                        const std::function<void()> &body) {
    with_module_instance(program, name, udom, [&](txm_module_instance *) { body(); });
}

// As with_module, with a second module of the same image loaded at
// other_base (a neighbour whose memory the first must not reach).
inline void with_two_modules(const sim_module_program *mine, const char *mine_name,
                             const sim_module_program *theirs, const char *their_name, const char *udom,
                             uint32_t other_base, const std::function<void()> &body) {
    sim_module_program_register(mine);
    sim_module_program_register(theirs);
    std::ifstream f(udom, std::ios::binary);
    const std::vector<uint8_t> image(std::istreambuf_iterator<char>(f), {});
    static txm_module_instance first, second;
    start_module(&first, mine_name, image);
    start_module(&second, their_name, image_at(image, other_base));
    if (testing::Test::HasFatalFailure()) return;
    body();
    txm_module_manager_stop(&first);
    txm_module_manager_stop(&second);
}

// From a module's thread: a module call whose words beyond the first two are
// an argument block the module owns at `block` (the kernel's ten words, the
// ones not given zero).
inline int32_t call_with_block(uint32_t block, uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more) {
    constexpr uint32_t kWords = 10;
    more.resize(kWords, 0);
    module_write(block, more.data(), kWords * sizeof(uint32_t));
    return module_call(id, w0, w1, block);
}

// The test's commands run on a module's start thread, one at a time: the
// module's start function calls serve(), the test run().
struct Commands {
    std::function<void()> command;
    volatile bool done = false;

    // The start thread's loop (module code: it sleeps through the module's
    // own request).
    [[noreturn]] void serve() {
        for (;;) {
            if (command) {
                command();
                command = nullptr;
                done = true;
            }
            module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
        }
    }
    // Runs f on the start thread and waits for it (up to ten minutes of
    // virtual time).
    void run(const std::function<void()> &f) {
        done = false;
        command = f;
        for (int i = 0; i < 60000 && !done; ++i) tx_thread_sleep(1);
        ASSERT_TRUE(done);
    }
    void reset() {
        command = nullptr;
        done = false;
    }
    // A module call with an argument block at `block` (call_with_block),
    // made on the start thread.
    int32_t call(uint32_t block, uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
        int32_t rc = 0x7FFFFFFF;
        run([&] { rc = call_with_block(block, id, w0, w1, std::move(more)); });
        return rc;
    }
    // A value of the module's memory, read on its thread.
    template <typename T>
    T read(uint32_t va) {
        T v{};
        run([&] { module_read(va, &v, sizeof v); });
        return v;
    }
    // The last byte of the module's data area (0: not a module's thread).
    uint32_t data_end() {
        uint32_t end = 0;
        run([&] {
            zvrt_user_space space{};
            if (zvrt_caller_user_space(&space) == 1) end = space.data_end;
        });
        return end;
    }
};

// What a module's callback thread was given, callback by callback: the
// three words the kernel passes (handle, record address, user word) and the
// record of type T read from the module's memory at that address. The
// module's callback function calls take(args) on its own thread. While
// paused, take() waits on that thread (sleeping a tick at a time, as a
// module waits) before it reads anything: the callback thread stands still
// as a slow module's would.
template <typename T>
class CallbackLog {
public:
    struct Entry {
        uint32_t handle, record, user;
        T value;
    };
    uint32_t take(const uint32_t *args) {
        while (paused_.load()) module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
        Entry e{args[0], args[1], args[2], {}};
        module_read(e.record, &e.value, sizeof e.value);
        std::lock_guard<std::mutex> l(mu_);
        entries_.push_back(e);
        return 0;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        entries_.clear();
    }
    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> l(mu_);
        return entries_;
    }
    // Whether a callback came within `ticks` of the kernel's time.
    bool any_within(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            if (!entries().empty()) return true;
            tx_thread_sleep(1);
        }
        return false;
    }

    void pause() { paused_.store(true); }
    void resume() { paused_.store(false); }

private:
    std::mutex mu_;
    std::vector<Entry> entries_;
    std::atomic<bool> paused_{false};
};

}  // namespace modmgr_test
