// The stack start and the driver registry, with a test controller driver of
// key 0x508 and a recording device core.
#include "jstart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsu_os_testing.h"
#include "hw_io.h"
#include "jstart_internal.h"

// The system's tables stay out of this test: it brings its own drivers.
namespace jstart {
// The array has one zeroed element because C++ has no empty arrays; the count of 0 below keeps it
// from being taken as an entry.
jdriver_registration system_registrations[1] = {};
const uint32_t system_registration_count = 0;
// The init table has no count of its own, so a null pointer ends it. Here the end comes first and
// no driver is registered.
const jdriver_init_fn system_init_table[] = {nullptr};
}  // namespace jstart

namespace {

using hsu_os_test::fakes;
using hsu_os_test::kStackPool;
using hsu_os_test::kStackPoolSize;
using testing::ExitedWithCode;

// The test driver writes into the same list as the fake device core. The list therefore holds the
// steps of both in the order they ran, which is what the start and stop tests compare.
std::vector<std::string> &calls() { return fakes().core_calls; }

// A controller driver that takes memory and a DMA buffer at attach and
// gives both back at detach.
struct TestDriver {
    // The per-device state: its size goes to the registry at registration, and attach and detach
    // both reach it through jdevice_get_softc. It carries what attach took over to detach.
    struct Context {
        void *block;
        jdma_handle dma;
    };
    // Static because the driver's methods are plain functions without an object. The name is
    // copied into a string, so a test can still read it after the device is gone.
    static inline std::string attached_name;
    static inline void *attached_arg;
    static int attach(jdevice_t dev) {
        calls().push_back("attach " + std::string(jdevice_get_name(dev)));
        attached_name = jdevice_get_name(dev);
        attached_arg = jdevice_get_arg(dev);
        auto *ctx = static_cast<Context *>(jdevice_get_softc(dev));
        ctx->block = JOS_MALLOC(100);
        void *v;
        uint32_t pa;
        // The DMA allocation's result is also attach's result. Only the handle is kept, as detach
        // needs nothing else to give the buffer back.
        return jdma_alloc(256, 64, &v, &pa, 0, &ctx->dma);
    }
    // Both the block and the DMA buffer have to go back here: the clean-stop test expects the leak
    // dump to count 0 entries of each kind.
    static int detach(jdevice_t dev) {
        calls().push_back("detach");
        auto *ctx = static_cast<Context *>(jdevice_get_softc(dev));
        JOS_FREE(ctx->block);
        jdma_free(ctx->dma);
        return 0;
    }
    static void uninit() { calls().push_back("driver uninit"); }
    // The first slot is the match method, null here because a controller driver is found by its
    // key. Attach, detach and, in the last slot, uninit are the ones the tests watch.
    static constexpr jdriver_methods methods = {nullptr, attach, detach, nullptr, nullptr, nullptr, uninit};
    // Has the form of an init table entry, so a stack start can run it from kInitTable; the
    // registry test calls it directly instead.
    static int reg() {
        return jdriver_register(JDRIVER_TYPE_CONTROLLER, &methods, "udc_test", 0x508, sizeof(Context));
    }
};

const jdriver_init_fn kInitTable[] = {TestDriver::reg, nullptr};

// The two parameter sets differ in their first field alone, 1 here and 0 below.
const core_device_params kEnabledParams = {1, 0, nullptr, 0, nullptr, {}, 0};
const core_device_params kDisabledParams = {0, 0, nullptr, 0, nullptr, {}, 0};

// Only the pointer to the controllers is stored, so the caller's array has to live as long as the
// arguments are used. The braces zero every field not set here, the other pools included.
jstart_args args(const jslave_controller *controllers, uint8_t count) {
    jstart_args a{};
    a.pools[0] = {sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize};
    a.controller_count = count;
    a.controllers = controllers;
    return a;
}

// The stack's start as the USB start-up runs it: the OS abstraction first,
// with the giant lock held.
template <typename F>
void run(F body) {
    // The stack's state is global and outlives a test, so it is reset first. The tables are set
    // after that, since a reset would drop them again, and before the body can start the stack.
    hsu_os_test::run([&] {
        jstart::reset();
        jstart_set_driver_tables(nullptr, 0, kInitTable);
        hsu_os_test::start_os();
        body();
        hsu_os_abstract_uninit();
    });
}

// Looks for the text anywhere in a line, so a test can leave out whatever the log puts before or
// after the message.
bool has_line(const std::vector<std::string> &lines, const std::string &s) {
    for (const std::string &l : lines)
        if (l.find(s) != std::string::npos) return true;
    return false;
}

// The empty call list shows that the refusal comes before the device core is touched: its init
// would have left an "init" line.
TEST(JstartStack, WithoutArgumentsItGivesMinus22AndStartsNothing) {
    run([] {
        EXPECT_EQ(jstart_stack(nullptr), HSU_OS_EINVAL);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "jstart_stack, DJOS_INIT, no_arguments"));
        EXPECT_TRUE(calls().empty());
        // Nothing to stop either.
        jstop_stack();
        EXPECT_TRUE(calls().empty());
    });
}

TEST(JstartStack, ACleanStartAndStopLeavesNoBlockInTheLeakDump) {
    run([] {
        const jslave_controller controllers[] = {{0, JSLAVE_CONTROLLER_USB3_DEVICE, &kEnabledParams}};
        const jstart_args a = args(controllers, 1);
        ASSERT_EQ(jstart_stack(&a), 0);
        // The start order: the device core's init, the controller driver's attach, then the core's
        // enable. The name is the driver's name followed by its unit, hence udc_test0 for the
        // first device.
        EXPECT_EQ(calls(), (std::vector<std::string>{"init 1", "attach udc_test0", "enable 0"}));
        EXPECT_EQ(TestDriver::attached_arg, nullptr);   // the OS bus index, 0
        hsu_os_test::log_lines(HSU_LOG_ENG);
        jstop_stack();
        // The stop runs the start backwards. The driver's own uninit comes last because the detach
        // before it still needs the driver's methods.
        EXPECT_EQ(calls(), (std::vector<std::string>{"init 1", "attach udc_test0", "enable 0", "disable 0",
                                                     "detach", "uninit", "driver uninit"}));
        const std::vector<std::string> lines = hsu_os_test::log_lines(HSU_LOG_ENG);
        EXPECT_TRUE(has_line(lines, "DJOS, MEM: starting_memory_log_dump"));
        // Zero entries here mean that detach returned the 100-byte block and that the start's own
        // allocations were released as well; the next line says the same of the 256-byte DMA
        // buffer.
        EXPECT_TRUE(has_line(lines, "DJOS, MEM: total_bad_entries 0, using memory_size 0 (byte)"));
        EXPECT_TRUE(has_line(lines, "DJOS, MEM: un_freed_DMA_entries 0, using dma_size 0 (byte)"));
        // And it starts again.
        calls().clear();
        ASSERT_EQ(jstart_stack(&a), 0);
        // Unit 0 again, not 1: the numbering of the first run does not carry over into the second.
        EXPECT_EQ(TestDriver::attached_name, "udc_test0");
        jstop_stack();
    });
}

TEST(JstartStack, AFailingCoreEnableUndoesEveryStepInReverse) {
    run([] {
        // Core 1 is made to fail with -5, so core 0 is already enabled at that moment and core 2
        // has not had its turn.
        fakes().enable_fails_for = 1;
        fakes().enable_result = -5;
        const jslave_controller controllers[] = {{0, JSLAVE_CONTROLLER_USB3_DEVICE, &kEnabledParams},
                                                 {1, JSLAVE_CONTROLLER_DEVICE_3, &kEnabledParams},
                                                 {2, JSLAVE_CONTROLLER_DEVICE_3, &kDisabledParams}};
        const jstart_args a = args(controllers, 3);
        EXPECT_EQ(jstart_stack(&a), -5);
        // Core 1 gets no disable, as its enable failed; only core 0 is undone. There is one attach
        // for three controllers: the two of kind JSLAVE_CONTROLLER_DEVICE_3 leave no attach line.
        EXPECT_EQ(calls(), (std::vector<std::string>{"init 3", "attach udc_test0", "enable 0", "enable 1",
                                                     "disable 0", "detach", "uninit", "driver uninit"}));
        const std::vector<std::string> lines = hsu_os_test::log_lines(HSU_LOG_ENG);
        // The log prints the result as an unsigned number: -5 becomes 4294967296 - 5 = 4294967291.
        EXPECT_TRUE(has_line(lines, "DJOS_INIT, err_running_jslave_enable, core 1, rc 4294967291"));
        EXPECT_TRUE(has_line(lines, "DJOS_INIT, err_start_stack, rc 4294967291"));
        // Everything is given back: nothing leaks and the stack starts again.
        jos_mem_leak_dump();
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "total_bad_entries 0, using memory_size 0 (byte)"));
        // No core has the index -1, so the same arguments now start without an error.
        fakes().enable_fails_for = -1;
        calls().clear();
        ASSERT_EQ(jstart_stack(&a), 0);
        jstop_stack();
    });
}

TEST(JstartStack, AFailingStepBeforeTheHardwareUndoesOnlyWhatWasDone) {
    run([] {
        // The device core refuses: the drivers registered so far go again.
        fakes().core_init_result = -12;
        const jslave_controller controllers[] = {{0, JSLAVE_CONTROLLER_USB3_DEVICE, &kEnabledParams}};
        const jstart_args a = args(controllers, 1);
        EXPECT_EQ(jstart_stack(&a), -12);
        // No "uninit" of the device core, since its init failed; the "driver uninit" shows that
        // the registration made before it was taken back.
        EXPECT_EQ(calls(), (std::vector<std::string>{"init 1", "driver uninit"}));
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "DJOS_INIT, err_start_slave"));
        // No controller driver: the hardware's attach fails with -2.
        fakes().core_init_result = 0;
        calls().clear();
        // Static because the stack's state keeps a pointer to the init table and not a copy, so
        // the table must outlive this block.
        static const jdriver_init_fn none[] = {nullptr};
        jstart_set_driver_tables(nullptr, 0, none);
        EXPECT_EQ(jstart_stack(&a), -2);
        // Here the device core did come up and is taken down again. With an empty table the test
        // driver was not registered, so there is no "driver uninit" line.
        EXPECT_EQ(calls(), (std::vector<std::string>{"init 1", "uninit"}));
        const std::vector<std::string> lines = hsu_os_test::log_lines(HSU_LOG_ENG);
        // -2 printed as unsigned: 4294967296 - 2 = 4294967294.
        EXPECT_TRUE(has_line(lines, "DJOS_INIT, err_driver_attach, rc 4294967294"));
        EXPECT_TRUE(has_line(lines, "DJOS_INIT, err_running_hw_init"));
    });
}

// ---- the registry ------------------------------------------------------------------

int attach_ok(jdevice_t) { return 0; }
// Does nothing but fill the detach slot, without which the registry refuses a driver.
int detach_ok(jdevice_t) { return 0; }

TEST(JdriverRegister, ADriverWithoutDetachOrWithBadArgumentsIsRefused) {
    run([] {
        // The registry tests start no stack, so they hand the allocator its memory themselves: one
        // pool of test memory, the other left empty.
        const jos_mem_region p[JOS_MEM_POOLS] = {{sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize}, {}};
        ASSERT_EQ(jos_init(p), 0);
        // Differs from the table below only in the missing detach, so the refusal can have no
        // other cause.
        static constexpr jdriver_methods no_detach = {nullptr, attach_ok, nullptr, nullptr, nullptr, nullptr, nullptr};
        static constexpr jdriver_methods ok = {nullptr, attach_ok, detach_ok, nullptr, nullptr, nullptr, nullptr};
        EXPECT_EQ(jdriver_register(JDRIVER_TYPE_CONTROLLER, &no_detach, "test_nodetach", 1, 0), HSU_OS_EINVAL);
        EXPECT_EQ(jdriver_register(JDRIVER_TYPE_CONTROLLER, nullptr, "test_nomethods", 1, 0), HSU_OS_EINVAL);
        EXPECT_EQ(jdriver_register(JDRIVER_TYPE_CONTROLLER, &ok, nullptr, 1, 0), HSU_OS_EINVAL);
        // The types are 1 for a controller and 2 for a USB device; 7 is neither.
        EXPECT_EQ(jdriver_register(7, &ok, "test_type7", 1, 0), HSU_OS_EINVAL);
        const std::vector<std::string> lines = hsu_os_test::log_lines(HSU_LOG_ENG);
        EXPECT_TRUE(has_line(lines, "JDRIVER, jdriver_register test_nodetach, some_methods_is_null"));
        EXPECT_TRUE(has_line(lines, "JDRIVER, jdriver_register test_nomethods, methods_is_null"));
        // Without a name there is none to print, so this line is worded differently from the other
        // three.
        EXPECT_TRUE(has_line(lines, "jdriver_register, JDRIVER, name_is_null"));
        EXPECT_TRUE(has_line(lines, "JDRIVER, jdriver_register test_type7, unknown_driver_type 7"));
        // Taken down against the order of set-up: the registry first, then the allocator it was
        // set up on.
        jdrivers_uninit();
        jos_uninit();
    });
}

TEST(JdriverAttach, AKeyNoDriverServesGivesMinus2) {
    run([] {
        const jos_mem_region p[JOS_MEM_POOLS] = {{sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize}, {}};
        ASSERT_EQ(jos_init(p), 0);
        ASSERT_EQ(TestDriver::reg(), 0);
        jdevice_t dev = nullptr;
        // The registry holds one driver, of key 0x508, so 0x999 finds none. The output pointer
        // must stay null, which the next line checks.
        EXPECT_EQ(add_generic_controller_ex(0x999, nullptr, &dev), -2);
        EXPECT_EQ(dev, nullptr);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "add_generic_controller_ex, DJOS_INIT, err_driver_attach"));
        jdevice_t d = jdevice_add(nullptr);
        // The failed attach leaves the device usable: the same one serves the next three calls and
        // is deleted at the end.
        EXPECT_EQ(jdriver_attach(JDRIVER_TYPE_CONTROLLER, d, 0x999, nullptr), -2);
        EXPECT_EQ(jdriver_attach(JDRIVER_TYPE_CONTROLLER, nullptr, 0x508, nullptr), HSU_OS_EINVAL);
        EXPECT_EQ(jdriver_attach(5, d, 0x508, nullptr), HSU_OS_EINVAL);
        // No USB device driver: the device is an unknown one, numbered.
        EXPECT_EQ(jdriver_attach(JDRIVER_TYPE_USB_DEVICE, d, 0, nullptr), -2);
        EXPECT_STREQ(jdevice_get_name(d), "unknown0");
        // The served key attaches, named after the driver and its unit.
        ASSERT_EQ(add_generic_controller_ex(0x508, &d, &dev), 0);
        EXPECT_STREQ(jdevice_get_name(dev), "udc_test0");
        // The address of d serves only as a recognisable value: what is passed in has to come back
        // as the device's ivars.
        EXPECT_EQ(jdevice_get_ivars(dev), &d);
        jdevice_t dev2 = nullptr;
        ASSERT_EQ(add_generic_controller_ex(0x508, nullptr, &dev2), 0);
        // The first device is still attached as unit 0, so the second one of the same driver
        // becomes unit 1.
        EXPECT_STREQ(jdevice_get_name(dev2), "udc_test1");
        EXPECT_EQ(jdriver_suspend(dev), 0);   // no such method
        remove_generic_controller_ex(dev);
        remove_generic_controller_ex(dev2);
        // This device came from jdevice_add and is deleted directly, while the two made by
        // add_generic_controller_ex go through its counterpart. All three must be gone for the
        // leak dump to show 0 entries.
        jdevice_delete(d);
        jdrivers_uninit();
        jos_uninit();
        jos_mem_leak_dump();
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "total_bad_entries 0"));
    });
}

// A method table holds plain function pointers with no room for data, so the score and the tag are
// template arguments: each driver gets functions of its own that log under its letter.
struct Scored {
    static inline std::vector<std::string> matched;
    template <int Score, char Tag>
    static int match(jdevice_t dev) {
        // The "+ctx" records that a context was already there while the driver was only being
        // asked for its score.
        matched.push_back(std::string(1, Tag) + (jdevice_get_softc(dev) != nullptr ? "+ctx" : ""));
        return Score;
    }
    template <char Tag>
    static int attach(jdevice_t) {
        matched.push_back(std::string("attach ") + Tag);
        return 0;
    }
};

TEST(JdriverAttach, AUsbDeviceGoesToTheHighestScoreTheFirstOfEqualOnes) {
    run([] {
        const jos_mem_region p[JOS_MEM_POOLS] = {{sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize}, {}};
        ASSERT_EQ(jos_init(p), 0);
        // The list is static, so lines of an earlier run in the same process would otherwise stay
        // in it.
        Scored::matched.clear();
        static constexpr jdriver_methods a = {Scored::match<3, 'a'>, Scored::attach<'a'>, detach_ok, nullptr, nullptr, nullptr, nullptr};
        static constexpr jdriver_methods b = {Scored::match<5, 'b'>, Scored::attach<'b'>, detach_ok, nullptr, nullptr, nullptr, nullptr};
        static constexpr jdriver_methods c = {Scored::match<5, 'c'>, Scored::attach<'c'>, detach_ok, nullptr, nullptr, nullptr, nullptr};
        // Registered in the order a, b, c with scores 3, 5 and 5, which puts c at the head of the
        // registry's list. The size of 16 gives each driver a context for the "+ctx" check.
        ASSERT_EQ(jdriver_register(JDRIVER_TYPE_USB_DEVICE, &a, "drv_a", 0, 16), 0);
        ASSERT_EQ(jdriver_register(JDRIVER_TYPE_USB_DEVICE, &b, "drv_b", 0, 16), 0);
        ASSERT_EQ(jdriver_register(JDRIVER_TYPE_USB_DEVICE, &c, "drv_c", 0, 16), 0);
        jdevice_t d = jdevice_add(nullptr);
        ASSERT_EQ(jdriver_attach(JDRIVER_TYPE_USB_DEVICE, d, 0, nullptr), 0);
        // Newest first: c, b, a; c and b score alike and c comes first.
        EXPECT_EQ(Scored::matched, (std::vector<std::string>{"c+ctx", "b+ctx", "a+ctx", "attach c"}));
        EXPECT_STREQ(jdevice_get_name(d), "drv_c0");
        jdriver_detach(d);
        jdriver_detach(d);   // no driver any more: only logged
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "JDRIVER, driver_is_null"));
        jdevice_delete(d);
        jdrivers_uninit();
        jos_uninit();
    });
}

TEST(JdeviceDeathTest, ANameThatNeedsMoreThan255BytesIsFatal) {
    // The statement runs in a child process that has to end with the reset exit code. The pattern
    // stops after "jdriver.cpp:", so the test does not depend on where in that file the error is
    // raised.
    EXPECT_EXIT(run([] {
                    const jos_mem_region p[JOS_MEM_POOLS] = {
                        {sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize}, {}};
                    jos_init(p);
                    jdevice_t d = jdevice_add(nullptr);
                    const std::string name(246, 'x');
                    j_device_set_nameunit(d, name.c_str(), 1);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: jdriver.cpp:");
}

TEST(JdeviceDeathTest, ADeviceWithoutContextIsFatal) {
    EXPECT_EXIT(run([] {
                    const jos_mem_region p[JOS_MEM_POOLS] = {
                        {sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize}, {}};
                    jos_init(p);
                    // A device fresh from jdevice_add has no driver and so no context. Asking for
                    // it must end the process and not return null.
                    jdevice_get_softc(jdevice_add(nullptr));
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: jdriver.cpp:");
}

}  // namespace
