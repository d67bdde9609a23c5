// The application USB channel as a user module uses it: a module (a host
// program in the module runtime, loaded and started by the module manager)
// makes the requests through the kernel-call page, the channel runs over
// SER3 of selection 10 on the chip's controller with the real function
// drivers, and the simulated host is at the cable's other end.
#include "memory_map_testing.h"
#include "zvapi_usb.h"
#include "zv_build_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cdc_init.h"
#include "dsm.h"
#include "efs_pending_testing.h"
#include "hsu_al_dsm_utils.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"
#include "hsu_log.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "sio.h"
#include "txm_module_load.h"
#include "usb_stack_testing.h"
#include "zvapi_dispatch.h"
#include "zvapi_usb_internal.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;
using sim_usb_host::Status;

// The memory map is brought up with this end, so the tests also use it as an address that lies
// outside the module's memory.
constexpr uint32_t kImageEnd = 0x81900000u;
constexpr uint32_t kNoBlock = ZVAPI_NO_ARG_BLOCK_WORD;
// Selection 10: DIAG, NMEA, SER3 (interfaces 0-2), MODEM (interface 3).
constexpr uint8_t kSelection = 10;
constexpr uint8_t kIfSer3 = 2;

// Module addresses the requests use.
constexpr uint32_t kPointer = kScratch;           // the read's buffer pointer
// Sits 16 bytes above the pointer word and 240 bytes below kBuffer, so a request's pointer, block
// and data never overwrite one another.
constexpr uint32_t kBlock = kScratch + 0x10;      // an argument block
constexpr uint32_t kBuffer = kScratch + 0x100;    // 2 KB of data
// The callbacks borrow two code addresses of the module layout; kFunctions ties each one to the
// host function that runs there.
constexpr uint32_t kOnReceive = kOnCallback;
constexpr uint32_t kOnDtr = kFault;

// ---- the module --------------------------------------------------------------------

std::function<void()> g_job;
// Handshake with as_module: cleared before a job is posted, set by module_start once the job has
// returned.
bool g_job_done;
bool g_started;
uint32_t g_rx_calls, g_dtr_calls, g_rx_arg, g_dtr_arg;

// The module's thread: it never returns, but polls for a job posted by as_module, so every request
// in a job is made from the module's own context.
uint32_t module_start(const uint32_t *, uint32_t) {
    g_started = true;
    for (;;) {
        if (g_job) {
            // The job is taken out of g_job before it runs, so it runs once only. A moved-from
            // std::function has an unspecified value, hence the explicit null that follows.
            const std::function<void()> job = std::move(g_job);
            g_job = nullptr;
            job();
            g_job_done = true;
        }
        // Gives up the processor between polls; without the sleep this loop would spin and hold
        // back the rest of the firmware.
        module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
    }
}
// Only counts the call and keeps its latest argument; the packet itself is fetched later by a job
// calling usb_read.
uint32_t on_receive(const uint32_t *args, uint32_t count) {
    ++g_rx_calls;
    g_rx_arg = count ? args[0] : 0;
    return 0;
}
uint32_t on_dtr(const uint32_t *args, uint32_t count) {
    ++g_dtr_calls;
    g_dtr_arg = count ? args[0] : 0;
    return 0;
}

// Maps each module code address to the host function standing behind it. The count in kProgram
// must follow the number of rows here.
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, module_start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnReceive, on_receive},
    {kOnDtr, on_dtr},
};
const sim_module_program kProgram = {"usbapp", kFunctions, 5};

std::vector<uint8_t> g_image;
// Image reader for the module manager: 0 when the whole range was copied, -1 when it runs past the
// image. The sum is made in 64 bits because offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10
// in 32 bits and pass the check.
int read_image(void *, uint32_t off, void *buf, uint32_t len) {
    if (uint64_t(off) + len > g_image.size()) return -1;
    std::memcpy(buf, g_image.data() + off, len);
    return 0;
}

// ---- the requests, from the module ---------------------------------------------------

int32_t usb_open() { return module_call(ZVAPI_USB_OPEN, 0, 0, kNoBlock); }
// Only the default address gets the bytes stored first. With any other address nothing is written
// there and the string supplies just the length, which lets a test name memory the module does not
// own.
int32_t usb_write(const std::string &bytes, uint32_t at = kBuffer) {
    if (at == kBuffer) module_write(kBuffer, bytes.data(), uint32_t(bytes.size()));
    return module_call(ZVAPI_USB_WRITE, at, uint32_t(bytes.size()), kNoBlock);
}
// Leaves the buffer as it is, so the caller must have filled it beforehand when the contents
// matter.
int32_t usb_write_length(uint32_t length) { return module_call(ZVAPI_USB_WRITE, kBuffer, length, kNoBlock); }
// Reads into `into` (the pointer stored at kPointer) with the given size.
int32_t usb_read(uint32_t size, uint32_t into = kBuffer, uint32_t pointer_at = kPointer) {
    // The read request takes the address of a word that holds the buffer's address, not the
    // buffer's address itself. When a test passes its own pointer_at, no word is stored and `into`
    // has no effect.
    if (pointer_at == kPointer) module_write32(kPointer, into);
    return module_call(ZVAPI_USB_READ, pointer_at, size, kNoBlock);
}
std::string module_bytes(uint32_t at, uint32_t n) {
    std::string s(n, '\0');
    module_read(at, s.data(), n);
    return s;
}
// The callback's argument does not fit in the request's direct words, so it travels as the first
// word of a block in module memory, whose address is the last argument.
int32_t usb_ioctl(uint32_t command, uint32_t function, uint32_t argument) {
    // The remaining words are zero-initialized, so nothing left over from the stack reaches the
    // kernel side.
    uint32_t block[ZVAPI_ARG_WORDS] = {argument};
    module_write(kBlock, block, sizeof block);
    return module_call(ZVAPI_USB_IOCTL, command, function, kBlock);
}

// ---- the world ---------------------------------------------------------------------------

struct World {
    usb_test::Stack &s;
    txm_module_instance module{};

    // Runs f on the module's thread and waits for it.
    void as_module(const std::function<void()> &f) {
        g_job_done = false;
        g_job = f;
        // Each idle_us(1000) lets 1 ms of chip time pass, so a job gets at most 20 s. The wait
        // also keeps the locals a job captures by reference alive while it runs.
        for (int i = 0; i < 20000 && !g_job_done; ++i) s.host().idle_us(1000);
        ASSERT_TRUE(g_job_done);
    }
    // Lets the firmware run until cond holds (or 5 s of chip time).
    template <typename C>
    bool settle(C cond) {
        // The condition is tested before the first wait and once more at the end, so it must give
        // the same answer when asked again after turning true.
        for (int i = 0; i < 5000 && !cond(); ++i) s.host().idle_us(1000);
        return cond();
    }
};

// An address of 0 means that no such endpoint was found; endpoint 0 is the control endpoint and is
// never a bulk one.
struct Eps {
    uint8_t bulk_in = 0, bulk_out = 0;
};
// Walks the configuration descriptor and keeps the bulk endpoints that follow the wanted
// interface's descriptor. For example, the bytes 07 05 83 02 describe an endpoint (type 5) at
// address 0x83 with transfer type 2, bulk; bit 7 of the address marks it as IN, so bulk_in becomes
// 0x83.
Eps endpoints_of(const sim_usb_host::Enumeration &e, uint8_t iface) {
    Eps eps;
    int current = -1;
    const std::vector<uint8_t> &c = e.config;
    // Each step advances by the descriptor's own length byte; a length below 2 ends the walk,
    // since a zero length would otherwise loop forever.
    for (size_t at = 0; at + 2 <= c.size() && c[at] >= 2; at += c[at]) {
        // An endpoint descriptor does not name its interface, so the number of the last interface
        // descriptor passed is remembered.
        if (c[at + 1] == 4) current = c[at + 2];
        if (c[at + 1] != 5 || current != iface) continue;
        const uint8_t addr = c[at + 2], type = c[at + 3] & 3;
        if (type == 2 && (addr & 0x80)) eps.bulk_in = addr;
        else if (type == 2) eps.bulk_out = addr;
    }
    return eps;
}

// The choosing call takes no argument: the selection reaches it through the NV item, which is
// therefore written and read back first.
void choose(uint8_t selection) {
    efs_pending_reset();
    hsu_conf_sel_nv_init();
    hsu_conf_sel_nv_write(HSU_NV_DEVICE_COMPOSITION, selection);
    hsu_conf_sel_nv_read(HSU_NV_DEVICE_COMPOSITION);
    hsu_conf_sel_choose_composition();
}

// The data log's lines so far (reading the log empties it).
std::vector<std::string> g_lines;
// Lines taken from the log are kept in g_lines, so several needles can be looked for in any order
// and settle can repeat the question. A match may be as old as the last forget_log.
bool logged(const std::string &needle) {
    for (std::string &l : hsu_os_test::log_lines(HSU_LOG_DATA)) g_lines.push_back(std::move(l));
    for (const std::string &l : g_lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}
// Both places have to be emptied: lines still in the log and those that logged has already moved
// to g_lines.
void forget_log() {
    hsu_os_test::log_lines(HSU_LOG_DATA);
    g_lines.clear();
}

// The stack of a selection with the serial layer's USB ports, the module
// manager and the module started; the body is the host.
void run(uint8_t selection, const std::function<void(World &)> &body) {
    // The image is read from disk once and shared by the later tests of the process.
    if (g_image.empty()) {
        std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
        g_image.assign(std::istreambuf_iterator<char>(f), {});
    }
    ASSERT_FALSE(g_image.empty());
    // Globals outlive a test, so a job, flag or count left by the previous one is cleared before
    // the new module can see it.
    g_job = nullptr;
    g_started = false;
    g_rx_calls = g_dtr_calls = g_rx_arg = g_dtr_arg = 0;
    zvapi_usb::forget_channel();
    // Static, so that the address given to core_set_class_inits stays valid after this function
    // returns.
    static const core_class_inits kClassDrivers = {cdc_init_acm, cdc_init_ecm, cdc_init_obex};
    core_set_class_inits(&kClassDrivers);
    const hsu_composition_row *row = hsu_conf_sel_comp_utils_row_by_sel(selection);
    ASSERT_NE(row, nullptr);
    usb_test::Params p(2);
    p.entries[0] = core_fd_entry{DEVICE_TYPE_OBEX, row->counts[HSU_COUNT_SERIAL], nullptr};
    p.entries[1] = core_fd_entry{DEVICE_TYPE_ACM, row->counts[HSU_COUNT_MODEM], nullptr};
    usb_test::run(p, [&](usb_test::Stack &s) {
        kernel_boot_test::memory_map_up(kImageEnd);
        dsm_init();
        s.locked([&] {
            choose(selection);
            hsu_al_dsm_utils_init();
            hsu_log_create(HSU_LOG_DATA);
            return 0;
        });
        // Drops lines kept from an earlier test along with those written while the stack came up,
        // so the body's log checks see only what follows.
        forget_log();
        sio_driver_entry_set(SIO_DRIVER_ENTRY_USB, sio_usb_register_ports);
        sio_init();
        zvapi_dispatch_init();
        sim_module_program_register(&kProgram);
        zvrt_txm_module_settings_set(0, 0);
        zvrt_txm_module_manager();
        World w{s};
        txm_module_reader r{read_image, nullptr, 0, 0};
        ASSERT_EQ(txm_module_manager_image_load(&w.module, "usbapp", &r), 0);
        ASSERT_EQ(zvrt_txm_module_map_memory(&w.module), 0);
        ASSERT_EQ(txm_module_manager_start(&w.module), 0u);
        // Waits until module_start is running, so the body can post jobs at once.
        ASSERT_TRUE(w.settle([] { return g_started; }));
        body(w);
        // Reached even when an ASSERT in the body fails, because that returns from the body alone.
        // It stops whichever instance w.module holds by then.
        txm_module_manager_stop(&w.module);
    });
}

// Opened, enumerated and configured, with both callbacks registered.
Eps open_and_enumerate(World &w) {
    // The callbacks are registered before the host is plugged in, as a packet that arrives without
    // a receive callback is dropped. The two arguments differ so that a mix-up of the callbacks
    // would show.
    w.as_module([] {
        EXPECT_EQ(usb_open(), ZVAPI_USB_OK);
        EXPECT_EQ(usb_ioctl(ZVAPI_USB_IOCTL_RX_CB, kOnReceive, 0x1234), ZVAPI_USB_OK);
        EXPECT_EQ(usb_ioctl(ZVAPI_USB_IOCTL_DTR_CB, kOnDtr, 0x5678), ZVAPI_USB_OK);
    });
    const auto e = w.s.plug_and_enumerate();
    EXPECT_TRUE(e.ok);
    return endpoints_of(e, kIfSer3);
}

// An Ok status tells that the device took the transfer, not that the module has heard of it;
// callers wait on g_rx_calls for that.
void host_sends(World &w, const Eps &eps, const std::string &bytes) {
    ASSERT_EQ(w.s.host().bulk_out(eps.bulk_out, std::vector<uint8_t>(bytes.begin(), bytes.end())).status, Status::Ok);
}

TEST(ZvapiUsb, CallsBeforeTheOpenAnswerNotOpenAndASecondOpenIsRefused) {
    run(kSelection, [](World &w) {
        w.as_module([] {
            EXPECT_EQ(usb_read(64), ZVAPI_USB_NOT_OPEN);
            EXPECT_EQ(usb_write("early"), ZVAPI_USB_NOT_OPEN);
            EXPECT_EQ(usb_ioctl(ZVAPI_USB_IOCTL_RX_CB, kOnReceive, 0), ZVAPI_USB_NOT_OPEN);
            EXPECT_EQ(usb_open(), ZVAPI_USB_OK);
            EXPECT_EQ(usb_open(), ZVAPI_USB_ALREADY_OPEN);
            EXPECT_EQ(usb_read(64), ZVAPI_USB_NO_DATA);
            // Commands other than the two callbacks, and ids past the four.
            EXPECT_EQ(usb_ioctl(2, kOnReceive, 0), ZVAPI_USB_UNKNOWN_IOCTL);
            // Tries the id right after the ioctl and then the last one of the service range.
            EXPECT_EQ(module_call(ZVAPI_USB_IOCTL + 1, 0, 0, kNoBlock), ZVAPI_USB_ERROR);
            EXPECT_EQ(module_call(ZVAPI_USB_SERVICE_FIRST + ZVAPI_USB_SERVICE_COUNT - 1, 0, 0, kNoBlock),
                      ZVAPI_USB_ERROR);
            // A callback function outside the module's code gives no object.
            EXPECT_EQ(usb_ioctl(ZVAPI_USB_IOCTL_RX_CB, kData, 0), ZVAPI_USB_ERROR);
            // Address 0 is refused like any other address outside the code; it does not serve to
            // unregister a callback.
            EXPECT_EQ(usb_ioctl(ZVAPI_USB_IOCTL_DTR_CB, 0, 0), ZVAPI_USB_ERROR);
        });
        EXPECT_TRUE(logged("zvapi_USB_Open, ser3_channel_already_open"));
        EXPECT_TRUE(logged("zvapi_USB_Read, User called read without opening the channel"));
        EXPECT_TRUE(logged("zvapi_USB_Read, no_data"));
    });
}

// The failed open must leave the channel closed, which is why the write answers not-open and not a
// general error.
TEST(ZvapiUsb, AModuleWithoutSer3InItsCompositionCannotOpen) {
    run(5, [](World &w) {   // DIAG, MODEM
        w.as_module([] {
            EXPECT_EQ(usb_open(), ZVAPI_USB_ERROR);
            EXPECT_EQ(usb_write("x"), ZVAPI_USB_NOT_OPEN);
        });
        EXPECT_TRUE(logged("zvapi_USB_Open, ser open failed"));
    });
}

TEST(ZvapiUsb, PacketsFromTheHostAreReadOneAtATimeAfterTheReceiveCallback) {
    run(kSelection, [](World &w) {
        const Eps eps = open_and_enumerate(w);
        host_sends(w, eps, "first packet");
        host_sends(w, eps, std::string(700, 'b'));
        // Waits for at least one call, so the test does not depend on whether each of the two
        // packets causes its own.
        ASSERT_TRUE(w.settle([] { return g_rx_calls >= 1; }));
        EXPECT_EQ(g_rx_arg, 0x1234u);
        w.as_module([] {
            // The size is an upper limit: 2048 would hold both packets, yet only the 12 bytes of
            // the first are delivered, and the next read starts at the second.
            ASSERT_EQ(usb_read(2048), ZVAPI_USB_OK);
            EXPECT_EQ(module_bytes(kBuffer, 12), "first packet");
            ASSERT_EQ(usb_read(700), ZVAPI_USB_OK);
            EXPECT_EQ(module_bytes(kBuffer, 700), std::string(700, 'b'));
            EXPECT_EQ(usb_read(2048), ZVAPI_USB_NO_DATA);
        });
    });
}

TEST(ZvapiUsb, WritesReachTheHostUpToOneItemAndLongerOnesAreRefused) {
    run(kSelection, [](World &w) {
        const Eps eps = open_and_enumerate(w);
        const std::string full(ZVAPI_USB_MAX_WRITE, 'w');
        w.as_module([&] {
            EXPECT_EQ(usb_write("to the host"), ZVAPI_USB_OK);
            EXPECT_EQ(usb_write(full), ZVAPI_USB_OK);
            module_write(kBuffer, std::string(1025, 'x').data(), 1025);
            EXPECT_EQ(usb_write_length(1025), ZVAPI_USB_NO_BUFFER);
            // A buffer outside the module's memory: kernel memory, past its end.
            EXPECT_EQ(usb_write("k", kImageEnd), ZVAPI_USB_ERROR);
            // Starts inside the module's data but ends 8 bytes beyond it, so checking the start
            // address alone would not catch it.
            EXPECT_EQ(usb_write(std::string(16, 'e'), w.module.data_end - 8), ZVAPI_USB_ERROR);
        });
        EXPECT_TRUE(logged("zvapi_USB_Write, unable to copy data from user 1 bytes"));
        const auto a = w.s.host().bulk_in(eps.bulk_in, 2048, 200000);
        ASSERT_EQ(a.status, Status::Ok);
        EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "to the host");
        std::string got;
        // The long write may reach the host in several pieces, so up to four transfers are joined
        // before comparing.
        for (int i = 0; i < 4 && got.size() < full.size(); ++i) {
            const auto b = w.s.host().bulk_in(eps.bulk_in, 2048, 200000);
            if (b.status == Status::Ok) got.append(b.data.begin(), b.data.end());
        }
        EXPECT_EQ(got, full);
        // Nothing else was sent.
        EXPECT_EQ(w.s.host().bulk_in(eps.bulk_in, 2048, 50000).status, Status::Timeout);
    });
}

TEST(ZvapiUsb, AReadIntoMemoryOutsideTheModuleFailsAndDropsThePacket) {
    run(kSelection, [](World &w) {
        const Eps eps = open_and_enumerate(w);
        for (const char *p : {"one", "two", "three"}) host_sends(w, eps, p);
        ASSERT_TRUE(w.settle([] { return g_rx_calls >= 1; }));
        // One callback proves only that one packet arrived; the extra 50 ms lets all three queue
        // up before the reads begin.
        w.s.host().idle_us(50000);
        w.as_module([&] {
            // Kernel memory as the buffer: the packet "one" goes.
            EXPECT_EQ(usb_read(64, kImageEnd), ZVAPI_USB_ERROR);
            // The buffer pointer itself outside the module: "two" goes.
            EXPECT_EQ(usb_read(64, kBuffer, kImageEnd), ZVAPI_USB_ERROR);
            ASSERT_EQ(usb_read(64), ZVAPI_USB_OK);
            EXPECT_EQ(module_bytes(kBuffer, 5), "three");
            EXPECT_EQ(usb_read(64), ZVAPI_USB_NO_DATA);
        });
        // Both lost packets are 3 bytes long, so the line fits either of them.
        EXPECT_TRUE(logged("zvapi_USB_Read, unable to send data to user 3 bytes"));
    });
}

TEST(ZvapiUsb, ABufferSmallerThanThePacketCopiesNothingAndThePacketStays) {
    run(kSelection, [](World &w) {
        const Eps eps = open_and_enumerate(w);
        const std::string packet(300, 'p');
        host_sends(w, eps, packet);
        ASSERT_TRUE(w.settle([] { return g_rx_calls >= 1; }));
        w.as_module([&] {
            // The dots make even a partial copy visible: 299 is one byte short and must leave all
            // 300 untouched, while 300 fits exactly. Unlike a failed copy, a short size keeps the
            // packet for the next read.
            module_write(kBuffer, std::string(300, '.').data(), 300);
            EXPECT_EQ(usb_read(299), ZVAPI_USB_ERROR);
            EXPECT_EQ(module_bytes(kBuffer, 300), std::string(300, '.'));
            ASSERT_EQ(usb_read(300), ZVAPI_USB_OK);
            EXPECT_EQ(module_bytes(kBuffer, 300), packet);
            EXPECT_EQ(usb_read(300), ZVAPI_USB_NO_DATA);
        });
    });
}

TEST(ZvapiUsb, AHostThatDropsDtrDiscardsUnreadPacketsAndTheModuleHearsOfIt) {
    run(kSelection, [](World &w) {
        const Eps eps = open_and_enumerate(w);
        host_sends(w, eps, "unread 1");
        host_sends(w, eps, "unread 2");
        ASSERT_TRUE(w.settle([] { return g_rx_calls >= 1; }));
        w.s.host().idle_us(50000);
        EXPECT_EQ(g_dtr_calls, 0u);
        // Emptied just before the unplug, so the disconnect line found below can only come from
        // it.
        forget_log();
        w.s.host().unplug();
        ASSERT_TRUE(w.settle([] { return g_dtr_calls == 1; }));
        EXPECT_EQ(g_dtr_arg, 0x5678u);
        EXPECT_TRUE(logged("zvapi_usb_dtr_cb, disconnect event"));
        w.as_module([] { EXPECT_EQ(usb_read(64), ZVAPI_USB_NO_DATA); });
        // The host back: the channel carries data again.
        const Eps again = endpoints_of(w.s.plug_and_enumerate(), kIfSer3);
        // The module has neither opened the channel again nor registered anew; its open and its
        // callbacks outlast the unplugging.
        host_sends(w, again, "back");
        ASSERT_TRUE(w.settle([] { return g_rx_calls >= 2; }));
        w.as_module([] {
            ASSERT_EQ(usb_read(64), ZVAPI_USB_OK);
            EXPECT_EQ(module_bytes(kBuffer, 4), "back");
        });
    });
}

// There is no close: a module that stops leaves the channel to the next one,
// without its unread packets and without its callbacks (their objects went
// with it, and a slot they freed may serve another module).
TEST(ZvapiUsb, AStoppedModulesChannelGoesToTheNextModuleWithoutItsPacketsOrCallbacks) {
    run(kSelection, [](World &w) {
        const Eps eps = open_and_enumerate(w);
        host_sends(w, eps, "for the first");
        ASSERT_TRUE(w.settle([] { return g_rx_calls >= 1; }));
        ASSERT_EQ(txm_module_manager_stop(&w.module), 0u);
        ASSERT_EQ(txm_module_manager_unload(&w.module), 0u);
        // The transfer must still complete with no module loaded, while the receive count stays at
        // 1 because the first module's callback is gone.
        host_sends(w, eps, "while nobody is there");
        w.s.host().idle_us(50000);
        EXPECT_EQ(g_rx_calls, 1u);

        // Still true from the first module; without the reset the wait below would pass before the
        // second one runs.
        g_started = false;
        txm_module_reader r{read_image, nullptr, 0, 0};
        ASSERT_EQ(txm_module_manager_image_load(&w.module, "usbapp", &r), 0);
        ASSERT_EQ(zvrt_txm_module_map_memory(&w.module), 0);
        ASSERT_EQ(txm_module_manager_start(&w.module), 0u);
        ASSERT_TRUE(w.settle([] { return g_started; }));
        w.as_module([] {
            // The new module has to open for itself, and its first open answers OK and not
            // already-open, though the channel underneath was never closed.
            EXPECT_EQ(usb_read(64), ZVAPI_USB_NOT_OPEN);
            EXPECT_EQ(usb_write("not yet"), ZVAPI_USB_NOT_OPEN);
            EXPECT_EQ(usb_open(), ZVAPI_USB_OK);
            EXPECT_EQ(usb_open(), ZVAPI_USB_ALREADY_OPEN);
            // Neither the first module's unread packet nor the one sent in between is handed on.
            EXPECT_EQ(usb_read(64), ZVAPI_USB_NO_DATA);
            EXPECT_EQ(usb_ioctl(ZVAPI_USB_IOCTL_RX_CB, kOnReceive, 0x4321), ZVAPI_USB_OK);
        });
        // The earlier endpoints still hold, since the host stayed plugged in and configured
        // throughout.
        host_sends(w, eps, "for the second");
        ASSERT_TRUE(w.settle([] { return g_rx_calls >= 2; }));
        EXPECT_EQ(g_rx_arg, 0x4321u);
        w.as_module([] {
            ASSERT_EQ(usb_read(64), ZVAPI_USB_OK);
            EXPECT_EQ(module_bytes(kBuffer, 14), "for the second");
        });
    });
}

TEST(ZvapiUsb, PacketsArrivingWithoutAReceiveCallbackAreDropped) {
    run(kSelection, [](World &w) {
        w.as_module([] { EXPECT_EQ(usb_open(), ZVAPI_USB_OK); });
        const Eps eps = endpoints_of(w.s.plug_and_enumerate(), kIfSer3);
        host_sends(w, eps, "nobody listens");
        // Waiting for the log line makes sure the packet has been handled, so the empty read that
        // follows means dropped and not merely late.
        ASSERT_TRUE(w.settle([] { return logged("zvapi_app_cb_func not registered, dropping the DSM"); }));
        w.as_module([] { EXPECT_EQ(usb_read(64), ZVAPI_USB_NO_DATA); });
    });
}

}  // namespace
