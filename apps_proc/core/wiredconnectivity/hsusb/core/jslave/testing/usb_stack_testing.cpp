// The USB stack on the chip, its test functions and the simulated host.
#include "usb_stack_testing.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <unistd.h>

#include "hsu_ids.h"
#include "hsu_os_bus.h"
#include "hw_io.h"
#include "jstart.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "sim_usb.h"

namespace usb_test {

namespace {

// Starts the USB stack on a simulated chip, gives it up to four vendor functions whose callbacks
// count their calls, and runs a test body against a simulated host. A test fills the function
// slots, and start_stack then has the core call the init functions, which build descriptors from
// the slots and register them. run() wraps this with the system start and the teardown, and the
// Stack object it passes to the body owns the host and its capture file. Slots, completions and
// the buffer offset are shared by the whole process.
Function g_functions[4];
uint32_t g_next_offset = 0;

core_fd_desc *get_desc(void *ctx) { return &static_cast<Function *>(ctx)->desc; }
// The result comes from the slot, so a test can make the enabling of a function fail.
int enable(void *ctx) {
    auto *f = static_cast<Function *>(ctx);
    ++f->enables;
    return f->enable_result;
}
void disable(void *ctx) { ++static_cast<Function *>(ctx)->disables; }
void suspend(void *ctx) { ++static_cast<Function *>(ctx)->suspends; }
void resume(void *ctx) { ++static_cast<Function *>(ctx)->resumes; }
void uninit(void *ctx) { ++static_cast<Function *>(ctx)->uninits; }
// The setup bytes are copied, so a test can look at them after the call. Without a handler in the
// slot, the request is refused with -95.
int request(void *ctx, const uint8_t setup[8]) {
    auto *f = static_cast<Function *>(ctx);
    f->requests.emplace_back(setup, setup + 8);
    return f->on_request ? f->on_request(setup) : -95;
}

// The handler for control requests is missing here because it belongs to the interface and is set
// in init_function.
const core_fd_ops kOps = {get_desc, enable, disable, suspend, resume, uninit};

// The sizes for all speeds are filled in at once, so one pipe serves whichever speed the host
// picks. A bulk pipe gets 64, 512 and 1024 bytes.
void fill_pipe(core_pipe &p, const PipeSpec &s) {
    p = core_pipe{};
    p.type = s.type;
    p.flags = s.in ? 0 : CORE_PIPE_DIR_OUT;
    p.interval = s.interval;
    switch (s.type) {
    case CORE_XFER_BULK: p.mps_full = 64, p.mps_high = 512, p.mps_super = 1024; break;
    case CORE_XFER_INTERRUPT: p.mps_full = 16, p.mps_high = 16, p.mps_super = 16; break;
    default: p.mps_full = 64, p.mps_high = 64, p.mps_super = 64; break;
    }
}

// The start table holds plain functions that take only the core, so the slot number has to be part
// of the function itself. Each start rebuilds the interface from the slot, which lets the same
// slot serve a later start or a reconfiguration.
template <size_t I>
int init_function(core_ctx *core) {
    Function &f = g_functions[I];
    f.core = core;
    f.iface = core_interface{};
    f.iface.request = request;
    // The core picks the number, so the same function works in any position.
    f.iface.number = CORE_IFACE_NUMBER_AUTO;
    f.iface.if_class = 0xFF;
    f.iface.string_slot = f.iface_string ? core_add_string_descriptor(core, f.iface_string, CORE_STRING_OTHER) : 0;
    // All alternate settings get the same endpoints, but each has its own pipe objects and with
    // them its own queues.
    for (uint8_t a = 0; a < f.alt_count; ++a) {
        for (size_t p = 0; p < f.spec.size(); ++p) fill_pipe(f.pipes[a][p], f.spec[p]);
        f.alts[a] = core_alt_setting{uint8_t(f.spec.size()), f.pipes[a], nullptr, 0};
    }
    f.iface.alts = f.alts;
    f.iface.alt_count = f.alt_count;
    // This is an interface association of 8 bytes and type 11 that covers one interface of the
    // vendor class. Its first interface is 0 as counted within the function.
    const uint8_t iad[8] = {8, 11, 0, 1, 0xFF, 0, 0, 0};
    std::copy(iad, iad + 8, f.iad);
    f.desc = core_fd_desc{CORE_SPEED_HIGH, 0, 1, &f.iface, f.with_iad ? f.iad : nullptr};
    // The result is also kept in the slot, so a test can see the registration fail even when the
    // stack start reports something else.
    f.init_result = core_register_fd(core, &kOps, &f);
    return f.init_result;
}

int (*const kInits[4])(core_ctx *) = {init_function<0>, init_function<1>, init_function<2>, init_function<3>};

int cable_in(uint32_t) { return sim_chip_usb_port().cable() ? 1 : 0; }

}  // namespace

Function &function(size_t i) { return g_functions[i]; }

int (*function_init(size_t i))(core_ctx *core) { return kInits[i]; }

// The tables point into this same object, at its strings, entries and configurations. It must
// therefore stay in place while the stack uses it, and a plain copy would still point into the
// original. The power value of 250 counts in steps of 2 mA and gives 500 mA.
Params::Params(size_t functions, uint8_t attributes) {
    info.vendor_id = HSU_VENDOR_ID;
    info.product_id = 0x7E57;
    info.bcd_usb = 0x0200;
    info.product = product.c_str();
    info.manufacturer = manufacturer.c_str();
    info.serial_number = serial.c_str();
    info.config_string = config_string.c_str();
    for (size_t i = 0; i < functions && i < 4; ++i) entries[i] = {DEVICE_TYPE_VENDOR, 1, kInits[i]};
    configs[0] = {uint32_t(functions), entries, nullptr, attributes, 250};
    params.core_type = 1;
    params.device_info = &info;
    params.config_count = 1;
    params.configs = configs;
}

Stack::Stack(Params &) : host_(new sim_usb_host::Host(sim_chip_usb_port())) {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    // mkdtemp replaces the X characters in this array, so it must be writable. The new directory
    // keeps tests running at the same time from writing to the same capture.
    char dir[] = "/tmp/usb_capture_XXXXXX";
    const char *d = mkdtemp(dir);
    if (d != nullptr) capture_dir_ = d;
    // A parameterised test's name carries a '/', which is no file name.
    std::string name = t != nullptr ? t->name() : "usb";
    std::replace(name.begin(), name.end(), '/', '_');
    capture_ = (d != nullptr ? capture_dir_ : std::string("/tmp")) + "/" + name + ".pcap";
    host_->capture_to(capture_);
}

Stack::~Stack() {
    // The host goes first, as it is still writing the capture that is removed below.
    host_.reset();
    if (getenv("USB_TEST_KEEP_CAPTURE") != nullptr) {
        printf("capture kept: %s\n", capture_.c_str());
        return;
    }
    unlink(capture_.c_str());
    if (!capture_dir_.empty()) rmdir(capture_dir_.c_str());
}

core_ctx *Stack::core() const { return core_get_by_index(0); }

void Stack::allow_enumeration() {
    // The bus voltage is raised before enumeration is allowed, so the core sees a powered cable
    // when it gets permission.
    hsu_os_test::fakes().vbus_high = 1;
    locked([] {
        core_allow_enumeration(0);
        return 0;
    });
}

sim_usb_host::Enumeration Stack::plug_and_enumerate(sim_usb::Speed speed) {
    host_->plug();
    allow_enumeration();
    return host_->enumerate(speed);
}

// The stack start as the USB start-up runs it, with the one controller.
int start_stack(Params &params) {
    // The array is static because the stack is given a pointer to it and goes on running after
    // this function has returned.
    static jslave_controller controllers[1];
    controllers[0] = {0, JSLAVE_CONTROLLER_USB3_DEVICE, &params.params};
    jstart_args args{};
    // The stack's pool lies below the test buffers in the same memory, and this limit keeps it
    // from growing into them.
    if (params.pool_size > kTestBuffers - hsu_os_test::kStackPool) return HSU_OS_EINVAL;
    args.pools[0] = {sim_phys_to_virt(hsu_os_test::kStackPool), hsu_os_test::kStackPool, params.pool_size};
    args.controller_count = 1;
    args.controllers = controllers;
    return jstart_stack(&args);
}

void dump_logs() {
    for (uint32_t kind : {HSU_LOG_UDC, HSU_LOG_UDC_CTRL, HSU_LOG_ENG, HSU_LOG_BUS})
        for (const std::string &l : hsu_os_test::log_lines(kind)) printf("[%s] %s\n", hsu_log_kind_name(kind), l.c_str());
}

// The platform is set before the system starts, and the stack is started with the giant lock held.
// The body then runs without the lock at the host's priority, so the stack's own threads can work.
// Priority and lock are restored before the stack is stopped.
void run(Params &params, const std::function<void(Stack &)> &body) {
    hsu_os_test::run([&] {
        for (uint32_t kind : {HSU_LOG_UDC, HSU_LOG_UDC_CTRL}) {
            hsu_log_create(kind);
            hsu_os_test::log_lines(kind);
        }
        const hsu_os_bus_platform platform = {nullptr, nullptr, cable_in, nullptr, 0, 0, 1};
        hsu_os_bus_set_platform(0, &platform);
        hsu_os_test::start_os();
        ASSERT_EQ(start_stack(params), 0);
        HSU_GIANT_UNLOCK();
        uint32_t old = 0;
        tx_thread_priority_change(tx_thread_identify(), kHostPriority, &old);
        completions().clear();
        // Every run places its buffers from the start of the test area again, so addresses do not
        // depend on the tests before it.
        g_next_offset = 0;
        {
            // The inner scope ends the host and its capture while the stack is still running.
            Stack stack(params);
            body(stack);
        }
        if (getenv("USB_TEST_LOGS") != nullptr) dump_logs();
        tx_thread_priority_change(tx_thread_identify(), old, &old);
        HSU_GIANT_LOCK();
        jstop_stack();
        hsu_os_abstract_uninit();
    });
}

// For starts that are meant to fail: no host is created, and only the system layer is taken down
// afterwards.
void run_expecting_start(Params &params, int rc) {
    hsu_os_test::run([&] {
        hsu_os_test::start_os();
        EXPECT_EQ(start_stack(params), rc);
        hsu_os_abstract_uninit();
    });
}

void run(size_t functions, const std::function<void(Stack &)> &body) {
    Params p(functions);
    run(p, body);
}

core_request *test_request(uint32_t size, uint32_t offset) {
    jdma_handle h = nullptr;
    void *v = nullptr;
    uint32_t pa = 0;
    // A size of 0 asks for a handle without memory, which is then pointed at a fixed place in the
    // test area. The request takes its length from that handle and does not own the buffer.
    if (jdma_alloc(0, 0, &v, &pa, 0, &h) != 0) return nullptr;
    jdma_dummy_set(h, sim_phys_to_virt(kTestBuffers + offset), kTestBuffers + offset, size);
    core_request *r = core_request_alloc(size, h);
    return r;
}

void free_test_request(core_request *req) {
    while (req != nullptr) {
        core_request *next = req->next_chain;
        // The link is cut because core_request_free would otherwise free the rest of the chain,
        // whose handles this loop still has to reach.
        req->next_chain = nullptr;
        jdma_handle h = req->dma;
        core_request_free(req);
        // The handle is emptied before it is freed, so that the test area is not released as if it
        // had been allocated.
        jdma_dummy_set(h, nullptr, 0, 0);
        jdma_free(h);
        req = next;
    }
}

std::vector<Completion> &completions() {
    static std::vector<Completion> c;
    return c;
}

// The values are copied, so checks still work after the request has been freed. The pointer then
// serves only to tell which request it was.
void record_completion(core_request *req) {
    completions().push_back({req, req->status, req->bytes_transferred, req->completed_count});
}

core_request *test_chain(const std::vector<uint32_t> &sizes, const std::vector<uint8_t> &ends) {
    core_request *head = nullptr, **tail = &head;
    for (size_t i = 0; i < sizes.size(); ++i) {
        core_request *r = test_request(sizes[i], g_next_offset);
        // Each buffer starts on its own 4096 byte page: 200 bytes move the offset by 0x1000 and
        // 5000 bytes by 0x2000, while an empty request still takes one page. At the end of the
        // area the offset wraps to the start.
        g_next_offset = (g_next_offset + std::max<uint32_t>(0x1000u, (sizes[i] + 0xFFFu) & ~0xFFFu)) % kTestBuffersSize;
        r->complete = record_completion;
        r->transfer_size = sizes[i];
        // A list of ends shorter than the sizes leaves the remaining requests at their default,
        // where each ends its own transfer.
        if (i < ends.size()) r->ends_transfer = ends[i];
        *tail = r;
        tail = &r->next_chain;
    }
    return head;
}

std::vector<std::string> tshark(const std::string &capture, const std::string &filter,
                                const std::vector<std::string> &fields, const std::string &occurrence) {
    // The text goes through a shell. A single quote inside it closes the quoting, adds an escaped
    // quote and opens it again.
    auto quote = [](const std::string &v) {
        std::string q = "'";
        for (char ch : v) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return q + "'";
    };
    std::string cmd = "tshark -r " + quote(capture);
    if (!filter.empty()) cmd += " -Y " + quote(filter);
    if (!fields.empty()) {
        cmd += " -T fields -E separator=, -E occurrence=" + occurrence + " -E aggregator=' '";
        for (const std::string &f : fields) cmd += " -e " + f;
    }
    cmd += " 2>/dev/null";
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string l(buf);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        lines.push_back(l);
    }
    pclose(p);
    return lines;
}

// The descriptor type goes in the high byte of the value and the index in the low byte, so type 3
// with index 2 gives 0x0302. The language travels in the index field of the setup packet.
sim_usb_host::Setup get_descriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t language) {
    return {0x80, 6, uint16_t(type << 8 | index), language, length};
}

}  // namespace usb_test
