// Timers for user modules through their service ids, as a module's thread
// calls them: tokens, callback delivery, information, the time, and what a
// module that passes another module's (or a made-up) token gets.
#include "memory_map_testing.h"
#include "timer_module.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hw_io.h"
#include "sim_kernel.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zvrt.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"

namespace {

// Runs the service as a module's thread would, against a simulated clock and a real mapping of
// module memory. Each test body runs inside as_module, which sets up timers, memory map and
// user-space resolver and takes them down afterwards. The helpers write requests into module
// memory, go through the dispatcher and read the results back from the same memory. A flag picks
// which of two modules the single test thread counts as, so one thread can try another module's
// tokens.
constexpr uint64_t kMs = 19200;
// Module A: 64 KB at 0x70000000 (16 KB code, then data); module B: the same
// shape at 0x70010000. The test's thread is the module's thread; which
// module it is, is chosen per call.
constexpr uint32_t kModVa = 0x70000000, kModPa = 0x81B42000, kModSize = 0x20000;
// The start of each module's data part, 16 KB above its base: 0x70004000 for A and 0x70014000 for
// B.
constexpr uint32_t kA = kModVa + 0x4000, kB = kModVa + 0x14000;
TX_THREAD *g_thread;
bool g_as_b;

// Tells the kernel which module the thread belongs to. Threads other than the test's get 0 and so
// count as no module. A and B differ only in their address ranges, so telling their tokens apart
// rests on the range part of the owner comparison.
int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    if (thread != g_thread) return 0;
    const uint32_t base = g_as_b ? kModVa + 0x10000 : kModVa;
    *out = {base, base + 0x3FFF, base + 0x4000, base + 0xFFFF, 0, 0, 1};
    return 1;
}

// Reaches module memory through its physical address, so tests can read and write it without the
// checked copies: 0x70004000 maps to 0x81B46000. The address must lie within the 128 KB mapped for
// both modules.
uint8_t *mod(uint32_t va) { return static_cast<uint8_t *>(sim_phys_to_virt(kModPa + (va - kModVa))); }
uint32_t word(uint32_t va) {
    uint32_t w;
    std::memcpy(&w, mod(va), 4);
    return w;
}
void put(uint32_t va, const void *p, size_t n) { std::memcpy(mod(va), p, n); }
void put32(uint32_t va, uint32_t v) { put(va, &v, 4); }

// Passes the arguments the tests need; the other words of the row are 0.
int32_t call(uint32_t id, uint32_t w0, uint32_t w1 = 0, uint32_t a0 = 0, uint32_t a1 = 0) {
    return timer_module_dispatch(id, w0, w1, a0, a1, 0, 0, 0, 0, 0, 0, 0, 0);
}

template <typename F>
void as_module(F f) {
    timer_test::with_timers([&] {
        // Start from empty tables, so generations begin at 1 and token values are the same in
        // every test.
        timer_module_reset();
        kernel_boot_test::memory_map_up(0x81900000);
        // The mapping and the copied kernel tables below use address space 1, so the allocation
        // has to return exactly that.
        ASSERT_EQ(zvrt_asid_alloc(), 1);
        ASSERT_EQ(zvrt_pgtable_copy_kernel(1), 0);
        ASSERT_EQ(zvrt_mapping_create_with_asid(kModVa, kModPa, kModSize, 14, 7, 1), 0);
        std::memset(mod(kModVa), 0, kModSize);
        // Set before the resolver is installed, since resolve compares threads with it.
        g_thread = tx_thread_identify();
        g_as_b = false;
        zvrt_user_space_resolver_set(resolve);
        f();
        // The resolver goes before the tables are reset, so later tests do not start with this
        // module's identity.
        zvrt_user_space_resolver_set(nullptr);
        g_thread = nullptr;
        timer_module_reset();
    });
}

// Module memory of module A used below.
constexpr uint32_t kRecordVa = kA, kHandleVa = kA + 0x10, kAttrVa = kA + 0x20, kSetVa = kA + 0x40,
                   kInfoVa = kA + 0x60, kOutVa = kA + 0x80, kTakeVa = kA + 0xA0;

// With fresh tables the first record takes generation 1 and slot 0, so its token is 0x101.
uint32_t new_record() {
    EXPECT_EQ(call(TIMER_MODULE_CREATE_RECORD, kRecordVa), 0);
    return word(kRecordVa);
}

// Defines a timer of the kind; the handle (0 when refused) and the result.
int32_t define(uint32_t kind, uint32_t target, uint32_t data, uint32_t record, uint32_t *handle) {
    // The first word is 0, so these timers go into the non-deferrable group.
    const uint32_t attr[4] = {0, kind, target, data};
    put(kAttrVa, attr, sizeof attr);
    // A filler that is no result of the call, so a handle of 0 afterwards shows that the call
    // stored it.
    put32(kHandleVa, 0xFFFFFFFF);
    const int32_t rc = call(TIMER_MODULE_DEFINE, kHandleVa, kAttrVa, record);
    *handle = word(kHandleVa);
    return rc;
}

int32_t set(uint32_t handle, uint64_t first, uint64_t reload, uint32_t unit) {
    // Laid out as the set attributes are: low word before high word, then the unit.
    const uint32_t s[5] = {uint32_t(first), uint32_t(first >> 32), uint32_t(reload), uint32_t(reload >> 32), unit};
    put(kSetVa, s, sizeof s);
    return call(TIMER_MODULE_SET, handle, kSetVa);
}

int32_t info(uint32_t handle, uint8_t kind, uint8_t unit, uint64_t *out) {
    const uint8_t req[2] = {kind, unit};
    put(kInfoVa, req, 2);
    // Filler that shows whether the call wrote its 8 bytes; a value of all 0xEE means it did not.
    std::memset(mod(kOutVa), 0xEE, 8);
    const int32_t rc = call(TIMER_MODULE_INFO, handle, kInfoVa, kOutVa);
    std::memcpy(out, mod(kOutVa), 8);
    return rc;
}

// Covers the refusals of define: an unknown kind gives -1 and stores a null handle, while null
// pointers and foreign tokens give -2 and store nothing.
TEST(TimerModule, Kind3IsRefusedWithANullHandleAndTokensAreNotPointers) {
    as_module([] {
        const uint32_t record = new_record();
        EXPECT_NE(record, 0u);
        uint32_t h = 0;
        EXPECT_EQ(define(3, 0x70000100, 1, record, &h), -1);
        EXPECT_EQ(h, 0u);
        // The refused define before this did not claim its slot, so this timer gets slot 0 with
        // generation 2.
        EXPECT_EQ(define(2, 0x70000100, 1, record, &h), 0);
        EXPECT_NE(h, 0u);
        uint32_t h2 = 0;
        EXPECT_EQ(define(0, 0, 0, record, &h2), 0);
        EXPECT_NE(h2, h);
        // Null pointers and a record never issued.
        EXPECT_EQ(call(TIMER_MODULE_DEFINE, 0, kAttrVa, record), -2);
        EXPECT_EQ(call(TIMER_MODULE_DEFINE, kHandleVa, 0, record), -2);
        EXPECT_EQ(call(TIMER_MODULE_DEFINE, kHandleVa, kAttrVa, 0), -2);
        put32(kHandleVa, 0x55555555);
        // The record is 0x101, so this passes 0x201, which is the token of the first timer defined
        // above. It is a live token but not a record's, and it is refused.
        EXPECT_EQ(call(TIMER_MODULE_DEFINE, kHandleVa, kAttrVa, record + 0x100), -2);
        EXPECT_EQ(word(kHandleVa), 0x55555555u);
        EXPECT_EQ(call(TIMER_MODULE_CREATE_RECORD, 0), -2);
        // A handle pointer into kernel memory is refused before anything happens.
        EXPECT_EQ(call(TIMER_MODULE_DEFINE, 0x81900000, kAttrVa, record), -2);
    });
}

// Entries queue up while nobody waits, and a later take returns them at once; with an empty queue
// it waits for the next expiry.
TEST(TimerModule, TwoCallbackExpiriesComeOutOf65793InOrderWithoutWaiting) {
    as_module([] {
        const uint32_t record = new_record();
        uint32_t first = 0, second = 0;
        ASSERT_EQ(define(2, 0x70000100, 11, record, &first), 0);
        ASSERT_EQ(define(2, 0x70000200, 22, record, &second), 0);
        // The timer defined second is started first but runs longer, so the order checked below is
        // that of expiry at 10 and 20 ms, not of definition or start.
        ASSERT_EQ(set(second, 20, 0, T_MSEC), 0);
        ASSERT_EQ(set(first, 10, 0, T_MSEC), 0);
        timer_sleep(50, T_MSEC, 1);   // both fire before the module's thread asks
        const uint64_t before = sim_clock_now();
        ASSERT_EQ(call(TIMER_MODULE_TAKE_CALLBACK, record, kTakeVa), 0);
        EXPECT_EQ(word(kTakeVa), 0x70000100u);
        EXPECT_EQ(word(kTakeVa + 4), 11u);
        ASSERT_EQ(call(TIMER_MODULE_TAKE_CALLBACK, record, kTakeVa), 0);
        EXPECT_EQ(word(kTakeVa), 0x70000200u);
        EXPECT_EQ(word(kTakeVa + 4), 22u);
        EXPECT_EQ(sim_clock_now(), before);   // neither waited
        // A periodic timer: the next take waits for its expiry.
        ASSERT_EQ(set(first, 30, 30, T_MSEC), 0);
        // The bit set by the two earlier expiries may still be there while the queue is empty, so
        // take must look again and go on waiting.
        ASSERT_EQ(call(TIMER_MODULE_TAKE_CALLBACK, record, kTakeVa), 0);
        // The simulated clock counts 19200 per millisecond, so at least 576000 counts must have
        // passed.
        EXPECT_GE(sim_clock_now() - before, 30 * kMs);
        EXPECT_EQ(word(kTakeVa), 0x70000100u);
        EXPECT_EQ(call(TIMER_MODULE_STOP, first), 0);
        // The timer is no longer running, which stop reports as -1; its token is still valid, or
        // the result would be -2.
        EXPECT_EQ(call(TIMER_MODULE_STOP, first), -1);
    });
}

TEST(TimerModule, UndefiningAFiredOneShotGivesMinus15AndFreesIt) {
    as_module([] {
        const uint32_t record = new_record();
        uint32_t h = 0;
        ASSERT_EQ(define(0, 0, 0, record, &h), 0);
        ASSERT_EQ(set(h, 5, 0, T_MSEC), 0);
        timer_sleep(10, T_MSEC, 1);
        // The one-shot fired at 5 ms, so it is no longer active when undefined at 10 ms.
        EXPECT_EQ(call(TIMER_MODULE_UNDEFINE, h), -15);
        // Freed: the handle is no longer the module's.
        EXPECT_EQ(call(TIMER_MODULE_UNDEFINE, h), -2);
        EXPECT_EQ(set(h, 5, 0, T_MSEC), -2);
        // A running one undefines with 0.
        ASSERT_EQ(define(0, 0, 0, record, &h), 0);
        ASSERT_EQ(set(h, 1, 0, T_SEC), 0);
        EXPECT_EQ(call(TIMER_MODULE_UNDEFINE, h), 0);
    });
}

// Reads the three kinds of information at known clock values, and checks that -4 and -8 store 0
// over the filler.
TEST(TimerModule, InformationOfARunningAndAStoppedTimer) {
    as_module([] {
        const uint32_t record = new_record();
        uint32_t h = 0;
        ASSERT_EQ(define(0, 0, 0, record, &h), 0);
        uint64_t v = 0;
        // Defined but never set, so it counts as not running.
        EXPECT_EQ(info(h, 2, T_MSEC, &v), -4);
        EXPECT_EQ(v, 0u);
        ASSERT_EQ(set(h, 100, 0, T_MSEC), 0);
        // Read straight after the set, so it is the count from which the 100 ms run.
        const uint64_t armed = sim_clock_now();
        timer_sleep(30, T_MSEC, 1);
        EXPECT_EQ(info(h, 2, T_MSEC, &v), 0);
        // 100 ms set less 30 ms slept leaves 70.
        EXPECT_EQ(v, 70u);
        EXPECT_EQ(info(h, 1, T_MSEC, &v), 0);
        EXPECT_EQ(v, 100u);
        EXPECT_EQ(info(h, 0, 0, &v), 0);
        // The expiry is an absolute count, 1920000 past the start, whatever unit is passed.
        EXPECT_EQ(v, armed + 100 * kMs);
        // The timer is still running here, so the -8 comes from the kind alone.
        EXPECT_EQ(info(h, 3, T_MSEC, &v), -8);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(call(TIMER_MODULE_STOP, h), 0);
        EXPECT_EQ(info(h, 2, T_MSEC, &v), -4);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(call(TIMER_MODULE_INFO, h, 0, kOutVa), -2);
        EXPECT_EQ(call(TIMER_MODULE_INFO, h, kInfoVa, 0), -2);
    });
}

// Checks that a refused call changes neither the module's memory nor the running timers, and that
// a token is worth nothing in another module.
TEST(TimerModule, BadFormatUnitAndTokensGiveMinus2AndTouchNothing) {
    as_module([] {
        const uint32_t record = new_record();
        uint32_t h = 0;
        ASSERT_EQ(define(0, 0, 0, record, &h), 0);
        // Time in a format there is none of.
        std::memset(mod(kOutVa), 0xAA, 16);
        EXPECT_EQ(call(TIMER_MODULE_TIME, 20, kOutVa), -2);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(mod(kOutVa)[i], 0xAA) << i;
        EXPECT_EQ(call(TIMER_MODULE_TIME, 17, 0), -2);
        EXPECT_EQ(call(TIMER_MODULE_TIME, 18, kOutVa), 0);   // 16 bytes, seconds and zeros
        for (int i = 4; i < 16; ++i) EXPECT_EQ(mod(kOutVa)[i], 0) << i;
        // Unit 6.
        EXPECT_EQ(set(h, 5, 0, 6), -2);
        // The refused unit must not have started the timer.
        EXPECT_EQ(timer_count_active(), 0u);
        uint64_t v = 0;
        EXPECT_EQ(info(h, 2, 6, &v), -2);
        EXPECT_EQ(v, 0xEEEEEEEEEEEEEEEEull);
        EXPECT_EQ(call(TIMER_MODULE_SLEEP, 0, 10, 6, 0), -2);
        // Made-up handles, and the same handle from another module.
        const uint32_t made_up[] = {0, 1, 0x12345678, h ^ 0x100, h + 1, uint32_t(reinterpret_cast<uintptr_t>(&v))};
        for (uint32_t bad : made_up) {
            EXPECT_EQ(set(bad, 5, 0, T_MSEC), -2) << bad;
            EXPECT_EQ(call(TIMER_MODULE_STOP, bad), -2) << bad;
            EXPECT_EQ(call(TIMER_MODULE_UNDEFINE, bad), -2) << bad;
            EXPECT_EQ(info(bad, 2, T_MSEC, &v), -2) << bad;
            EXPECT_EQ(v, 0xEEEEEEEEEEEEEEEEull) << bad;
            // The lookup comes before the wait, so a bad record token returns at once instead of
            // blocking the test.
            EXPECT_EQ(call(TIMER_MODULE_TAKE_CALLBACK, bad, kTakeVa), -2) << bad;
        }
        // From here the same thread counts as module B.
        g_as_b = true;
        EXPECT_EQ(set(h, 5, 0, T_MSEC), -2);
        EXPECT_EQ(call(TIMER_MODULE_UNDEFINE, h), -2);
        // The output pointer lies in B's own data, so the refusal comes from the record's token
        // and not from the pointer check.
        EXPECT_EQ(call(TIMER_MODULE_TAKE_CALLBACK, record, kB), -2);
        EXPECT_EQ(call(TIMER_MODULE_DEFINE, kB, kB + 0x20, record), -2);
        g_as_b = false;
        EXPECT_EQ(timer_count_active(), 0u);
        // The attempts from B have neither undefined nor changed the timer.
        EXPECT_EQ(set(h, 5, 0, T_MSEC), 0);   // still module A's
        // Ids of the row past the service.
        EXPECT_EQ(call(65795, 0), -1);
        // The last id of the row: 65786 + 50 - 1.
        EXPECT_EQ(call(65835, 0), -1);
    });
}

// A signal timer sets flags directly in the module's group and queues nothing on its record,
// though define still needs a record.
TEST(TimerModule, ASignalTimerSetsBitsOfTheModulesEventFlagGroup) {
    as_module([] {
        const uint32_t group_va = kA + 0x200;
        auto *group = reinterpret_cast<TX_EVENT_FLAGS_GROUP *>(mod(group_va));
        // Created through the test's own view of the memory, while define gets the module address;
        // both name the same group.
        ASSERT_EQ(tx_event_flags_create(group, const_cast<char *>("module flags")), TX_SUCCESS);
        const uint32_t record = new_record();
        uint32_t h = 0;
        ASSERT_EQ(define(1, group_va, 0x4, record, &h), 0);
        ASSERT_EQ(set(h, 10, 0, T_MSEC), 0);
        uint32_t got = 0;
        // Waits up to 100 ticks, which gives the 10 ms timer time to expire and set the bit.
        ASSERT_EQ(tx_event_flags_get(group, 0x4, TX_OR_CLEAR, &got, 100), TX_SUCCESS);
        EXPECT_EQ(got, 0x4u);
        // A group outside the module's memory is refused.
        EXPECT_EQ(define(1, 0x81900000, 0x4, record, &h), -1);
        EXPECT_EQ(h, 0u);
        tx_event_flags_delete(group);
    });
}

}  // namespace
