// The host's requests as the diagnostic task receives them: any payloads,
// framed with valid checks as a host's own client frames them, decoded and
// dispatched by the running task to the handlers of its tables (the
// service's own commands, messages, logs, events), while the port hands out
// as many transmit items as the input says. Commands whose purpose is to
// reset or stop the module (download mode, the service's own subsystem with
// its stress tasks and mode switches) are not sent.
//
// Nothing may crash or reset the chip (a fatal error ends the process), and
// after every input, with the port's items back, a version request is
// answered: a request may not leave the task deaf or its answers stuck.
//
// One chip and task serve the session; the task runs in virtual time and
// the fuzzer's thread hands it one input at a time.
//
// Input: byte 0 chooses the transmit items (0: no limit, else 1 + b % 24);
// then records {u8 length, that many bytes}, each framed as one request
// (length & 0x7F bytes); with the length byte's top bit set only the first
// half of its frame goes, then a flag: a frame cut short.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "diag_testing.h"

namespace {

using diag_testing::Bytes;

struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> input;
    bool has_input = false, done = false, up = false;
};
Channel g_ch;

bool refused(const Bytes &p) {
    if (p.empty()) return true;
    if (p[0] == 58) return true;   // download mode
    return (p[0] == 75 || p[0] == 128) && p.size() >= 2 && p[1] == 18;
}

bool version_answered() {
    diag_testing::received(0);
    const Bytes wire = diag_testing::hdlc({0});
    Bytes req = {0x7E};
    req.insert(req.end(), wire.begin(), wire.end());
    diag_host_send(req.data(), req.size());
    for (int i = 0; i < 40; ++i)
        for (const Bytes &p : diag_testing::received(25))
            if (p.size() > 20 && p[0] == 0) return true;
    return false;
}

void handle(const std::vector<uint8_t> &in) {
    if (in.empty()) return;
    diag_host_set_item_budget(in[0] == 0 ? -1 : 1 + in[0] % 24);
    Bytes wire;
    for (size_t at = 1; at < in.size();) {
        const uint8_t head = in[at++];
        const size_t n = head & 0x7F;
        if (at + n > in.size()) break;
        const Bytes payload(in.begin() + long(at), in.begin() + long(at + n));
        at += n;
        if (refused(payload)) continue;
        Bytes f = diag_testing::hdlc(payload);
        if (head & 0x80) f.resize(f.size() / 2);   // cut short: the next flag ends it
        wire.insert(wire.end(), f.begin(), f.end());
        if (head & 0x80) wire.push_back(0x7E);
    }
    diag_host_send(wire.data(), wire.size());
    diag_testing::received(100);
    diag_host_set_item_budget(-1);
    if (!version_answered()) {
        fprintf(stderr, "fuzz_diag_dispatch: no answer to a version request after the input\n");
        __builtin_trap();
    }
}

void serve() {
    diag_testing::with_diag([] {
        {
            std::lock_guard<std::mutex> l(g_ch.mu);
            g_ch.up = true;
        }
        g_ch.cv.notify_all();
        for (;;) {
            std::vector<uint8_t> in;
            {
                // The kernel stands still while the fuzzer makes the next
                // input (this thread keeps the simulated processor).
                std::unique_lock<std::mutex> l(g_ch.mu);
                g_ch.cv.wait(l, [] { return g_ch.has_input; });
                in.swap(g_ch.input);
                g_ch.has_input = false;
            }
            handle(in);
            {
                std::lock_guard<std::mutex> l(g_ch.mu);
                g_ch.done = true;
            }
            g_ch.cv.notify_all();
        }
    });
    fprintf(stderr, "fuzz_diag_dispatch: the diagnostic task did not start\n");
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::thread(serve).detach();
    std::unique_lock<std::mutex> l(g_ch.mu);
    g_ch.cv.wait(l, [] { return g_ch.up; });
    // The kernel's thread holds the simulated processor between inputs, so
    // the chip cannot be taken down at the session's end: the process ends
    // here, before the exit handlers that would wait for it (a fault ends
    // it earlier, through the fuzzer's own path).
    atexit([] {
        fflush(nullptr);
        _exit(0);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::unique_lock<std::mutex> l(g_ch.mu);
    g_ch.input.assign(data, data + size);
    g_ch.has_input = true;
    g_ch.done = false;
    g_ch.cv.notify_all();
    g_ch.cv.wait(l, [] { return g_ch.done; });
    return 0;
}
