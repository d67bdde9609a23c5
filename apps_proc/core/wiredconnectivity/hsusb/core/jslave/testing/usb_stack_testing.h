// Test support for the USB device stack: the stack started on the chip with
// the real controller driver and device core, vendor-type test functions
// (type 13) whose pipes and calls tests look at, and the simulated host on
// the controller model's bus side, capturing to a file that tshark reads.
//
// The test body is the host: it runs at a low priority, so that the
// firmware (job thread, deferred routines, timers) runs whenever the host
// waits on the bus. Calls into the stack go through locked(), as a function
// driver's task calls in: under the giant lock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hsu_os_testing.h"
#include "jslave_fd.h"
#include "sim_usb_host.h"

namespace usb_test {

constexpr uint32_t kHostPriority = 200;
// Simulated memory for test buffers beyond the stack's pool.
constexpr uint32_t kTestBuffers = 0x81F10000u;
constexpr uint32_t kTestBuffersSize = 0x00080000u;

// A vendor-type function: one interface of class 0xFF with the pipes asked
// for, in that order.
struct PipeSpec {
    uint8_t type;        // CORE_XFER_*
    bool in;
    uint8_t interval;
};

struct Function {
    std::vector<PipeSpec> spec;
    bool with_iad = false;
    const char *iface_string = nullptr;
    // Filled at init.
    core_ctx *core = nullptr;
    core_fd_desc desc{};
    core_interface iface{};
    core_alt_setting alts[2]{};
    uint8_t alt_count = 1;
    core_pipe pipes[2][8]{};
    uint8_t iad[8]{};
    int init_result = 0;
    // What the core did to it.
    int enables = 0, disables = 0, suspends = 0, resumes = 0, uninits = 0;
    int enable_result = 0;
    std::vector<std::vector<uint8_t>> requests;   // set-up packets the interface got
    std::function<int(const uint8_t *setup)> on_request;   // -95 when not set

    core_pipe *pipe(size_t i, uint8_t alt = 0) { return &pipes[alt][i]; }
};

// Up to four test functions, in the order of a configuration's entries.
Function &function(size_t i);
// Init callbacks of functions 0..3 (entries of DEVICE_TYPE_VENDOR).
int (*function_init(size_t i))(core_ctx *core);

// Device parameters of a test configuration: the given functions, one
// configuration (attributes: remote wake-up; 250 in 2 mA units).
struct Params {
    core_device_info info{};
    core_fd_entry entries[4]{};
    core_config_param configs[2]{};
    core_device_params params{};
    std::string product = "Torvane Halvern RSX";
    std::string manufacturer = "Torvane, Incorporated";
    std::string serial = "1a2b3c4d";
    std::string config_string = "Torvane Configuration";
    // The stack's memory pool (at hsu_os_test::kStackPool; at most up to
    // the test buffers).
    uint32_t pool_size = hsu_os_test::kStackPoolSize;
    explicit Params(size_t functions, uint8_t attributes = 0x02);
    Params(const Params &) = delete;
};

// The stack as a test drives it.
class Stack {
public:
    explicit Stack(Params &params);
    ~Stack();
    sim_usb_host::Host &host() { return *host_; }
    core_ctx *core() const;
    // Runs f under the giant lock.
    template <typename F>
    auto locked(F f) {
        HsuGiantGuard g(__FILE_NAME__, __LINE__);
        return f();
    }
    // The adaptation layer's permission to enumerate (and VBUS present).
    void allow_enumeration();
    // Cable in, enumeration allowed, pull-up seen, enumerated.
    sim_usb_host::Enumeration plug_and_enumerate(sim_usb::Speed speed = sim_usb::Speed::High);
    std::string capture_path() const { return capture_; }
    // Finishes the capture file (later transfers are not captured).
    void close_capture() { host_->capture_close(); }

private:
    std::unique_ptr<sim_usb_host::Host> host_;
    std::string capture_;
    std::string capture_dir_;
};

// Runs body on the fresh chip with the stack started from params.
void run(Params &params, const std::function<void(Stack &)> &body);
void run(size_t functions, const std::function<void(Stack &)> &body);
// Starts the stack from params expecting the start to fail with rc.
void run_expecting_start(Params &params, int rc);

// A request on a test buffer of the given size at an offset of the test
// buffers (a placeholder handle: the request does not own it).
core_request *test_request(uint32_t size, uint32_t offset);
void free_test_request(core_request *req);

// Completions of test requests, in order.
struct Completion {
    core_request *req;
    uint8_t status;
    uint32_t bytes;
    uint32_t count;
};
std::vector<Completion> &completions();
void record_completion(core_request *req);
// A chain of test requests (sizes), each on its own part of the test
// buffers, completing into completions(); ends marks which end a transfer.
core_request *test_chain(const std::vector<uint32_t> &sizes, const std::vector<uint8_t> &ends = {});

// tshark on a capture: its output lines for the fields of each packet that
// matches the display filter ("" for all), separated by commas; a field
// that occurs more than once gives its first occurrence ("f"), or all of
// them separated by spaces ("a").
std::vector<std::string> tshark(const std::string &capture, const std::string &filter,
                                const std::vector<std::string> &fields, const std::string &occurrence = "f");

// Standard requests.
sim_usb_host::Setup get_descriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t language = 0);

}  // namespace usb_test
