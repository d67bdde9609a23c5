/*
 * The modem's side of subsystem control (service 0x2B, version 2, instance
 * 34 for the modem as peer 18), hosted on the modem's service harness, and
 * the modem's own restart-related state:
 *
 * - it answers 0x20 (restart), 0x21 (shut down), 0x23 (subsystem event) and
 *   0x24 (hibernate), each followed by an empty indication of the same id;
 *   after 0x20, 0x21 and 0x24 it shuts down: bit 7 of its SMP2P entry
 *   "slave-kernel", once the work set with set_before_shutdown (the data
 *   path's uplink taken) is done. A silent modem answers but neither
 *   indicates nor shuts down;
 * - as a client of the image's service (instance 16) it sends 0x20 to 0x23;
 * - it fails (its reason in shared-memory item 421, bit 0), bites its
 *   watchdog (the image's interrupt 56) and asks the image for a restart
 *   or a power-off (bits 4 and 5);
 * - it acknowledges the image's fatal error (the image writes 1 to its
 *   "master-kernel" entry) with bit 3.
 *
 * Everything is thread-safe; handlers run where the router delivers.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modem_services.h"
#include "modem_smem.h"

class SimControlSocket;

namespace modem_ssctl {

// Bits of the modem's "slave-kernel" entry.
constexpr uint32_t kBitError = 1u << 0;
constexpr uint32_t kBitAckFatal = 1u << 3;
constexpr uint32_t kBitWantsRestart = 1u << 4;
constexpr uint32_t kBitWantsPowerOff = 1u << 5;
constexpr uint32_t kBitShutDown = 1u << 7;
// The modem's watchdog interrupt at the image.
constexpr uint32_t kWdogLine = 56;
// Shared-memory item of the modem's failure reason.
constexpr uint32_t kReasonItem = 421;
constexpr uint32_t kReasonItemSize = 200;

class Ssctl {
public:
    using Raise = void (*)(void *ctx, uint32_t line);

    Ssctl(modem_router::RouterFar &router, modem_mproc::ModemMproc &mproc, Raise raise, void *raise_ctx);
    ~Ssctl();
    Ssctl(const Ssctl &) = delete;
    Ssctl &operator=(const Ssctl &) = delete;

    modem_svc::Service &service() { return *svc_; }

    // An image SMP2P entry changed (the modem's watcher calls this).
    void on_apps_smp2p(const char *name, uint32_t old_value, uint32_t new_value);

    // The modem fails with text as its reason ("" leaves the item empty).
    void crash(const std::string &text);
    // The modem's watchdog bites.
    void wdog();
    // The modem asks the image for a restart / a power-off.
    void ask_restart();
    void ask_poweroff();
    // Silent: commands are answered, never indicated or carried out.
    void set_silent(bool on);

    // The modem's "slave-kernel" value as it wrote it last.
    uint32_t state();
    // Message ids of the requests taken so far, oldest first.
    std::vector<uint16_t> commands();
    // Called with each request's message id once it is answered (tests
    // note when).
    void set_observer(std::function<void(uint16_t msg)> observer);
    // Runs before the modem shuts down on a request (0x20, 0x21, 0x24), on
    // the request's thread: the modem lets out what the image handed it
    // before it asked. Null removes it, once a call under way has ended.
    void set_before_shutdown(std::function<void()> work);

    // The client side: a request to the image's service and its response
    // (none when the image offers no service or stays silent ms of host
    // time).
    std::optional<modem_svc::Client::Message> request(uint16_t msg, const modem_svc::Tlvs &tlvs, int ms);
    // The same in two steps, for callers that must not block (a kernel
    // thread in virtual time polls): the transaction id (0: no service),
    // then its response if it came within ms.
    uint16_t send(uint16_t msg, const modem_svc::Tlvs &tlvs);
    std::optional<modem_svc::Client::Message> response(uint16_t txn, int ms);
    // An indication of the image's service, waited for up to ms.
    std::optional<modem_svc::Client::Message> wait_indication(uint16_t msg, int ms);

private:
    void set_bits(uint32_t set);
    void command(uint16_t msg, const modem_svc::Request &req, modem_svc::Reply reply);

    modem_mproc::ModemMproc &mproc_;
    Raise raise_;
    void *raise_ctx_;
    std::mutex mu_;
    uint32_t state_ = 0;
    bool silent_ = false;
    std::vector<uint16_t> commands_;
    std::function<void(uint16_t)> observer_;
    std::mutex before_shutdown_mu_;   // held while the work runs
    std::function<void()> before_shutdown_;
    std::unique_ptr<modem_svc::Service> svc_;
    modem_svc::Client client_;
};

// modem.ctl: "ssr crash <text>", "ssr wdog", "ssr restart", "ssr poweroff",
// "ssr silent on|off", "ssr state", and "ssctl restart|shutdown|reason|
// event <name> <event>" for the client side.
void add_commands(SimControlSocket &ctl, Ssctl &ssctl);

}  // namespace modem_ssctl
