/*
 * A simulated USB host (a PC's host controller and its USB core, as far as
 * a device sees them) on the bus side of the chip's controller model.
 *
 * It resets the bus and connects at high speed (or full speed when asked),
 * runs control transfers (set-up, data in max-packet pieces, status),
 * enumerates as a PC does, runs bulk and interrupt transfers with the
 * short-packet and zero-length-packet rules, suspends and resumes the bus
 * and answers the device's remote wake-up, and disconnects. Every transfer
 * goes into a capture in pcap form with usbmon headers (link type 220).
 *
 * The host acts on the thread that calls it; waiting for the device (a
 * NAKed token is retried a microframe later) spends time on the clock it
 * was given. In-process tests call it from a kernel thread of low priority,
 * so that the firmware runs whenever the host waits.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim_usb.h"
#include "sim_usb_capture.h"

namespace sim_usb_host {

struct Setup {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

enum class Status {
    Ok,
    Stall,      // the device halted the endpoint (or the control pipe)
    Timeout,    // NAKed for longer than the transfer's time-out: cancelled
    NoDevice,   // no answer at all: not there, not addressed, no pull-up
};

struct Transfer {
    Status status = Status::NoDevice;
    std::vector<uint8_t> data;
    std::vector<uint32_t> packets;   // the size of every data packet, in order
};

// A device's endpoint as its configuration descriptor gives it.
struct EndpointInfo {
    uint8_t type;        // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t mps;
    uint8_t interval;
};

struct Enumeration {
    bool ok = false;
    std::string failed;               // the step that failed, when one did
    uint8_t address = 0;
    std::vector<uint8_t> device;      // 18 bytes
    std::vector<uint8_t> config;      // the whole first configuration
    std::map<uint8_t, std::string> strings;   // by index (ASCII of UTF-16LE)
    std::map<uint8_t, EndpointInfo> endpoints; // by address
};

// Time as the host sees it: now, and time spent waiting.
struct Clock {
    std::function<uint64_t()> now;            // 19.2 MHz counts
    std::function<void(uint64_t counts)> wait;
    // Lets the device react to what the last transaction raised (as the
    // gap between two transactions on a real bus does).
    std::function<void()> settle;
    // wait is a sleep of the host's own time: a wait for a NAKing endpoint
    // then ends as soon as the device arms an endpoint, as a controller
    // that polls every microframe would see it at once.
    bool sleeps = false;
};
// The simulated kernel's clock (sim_clock_now, sim_clock_consume).
Clock kernel_clock();

class Host : public sim_usb::HostListener {
public:
    static constexpr uint64_t kCountsPerUs = 192 / 10;   // 19.2 MHz

    explicit Host(sim_usb::Port &port, Clock clock = kernel_clock());
    ~Host() override;
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // The capture: every transfer from now on (false when it cannot be written).
    bool capture_to(const std::string &path);
    void capture_close();

    // Cable and line conditions. A stamp of each goes into stamps().
    void plug();
    void unplug();
    bool pullup() const;
    // How often the device has put its pull-up on: a hub sees each as a new
    // connection, however short the time it was off.
    uint32_t connections() const;
    // Waits up to timeout_us for the device's pull-up.
    bool wait_pullup(uint64_t timeout_us);
    // A hub's attach debounce: waits up to timeout_us for a connection that
    // stays, unchanged, for 100 ms (a device that drops its pull-up and puts
    // it on again meanwhile starts the count afresh); false at once when the
    // pull-up is off.
    bool debounce_attach(uint64_t timeout_us);
    // Reset signalling and the speed handshake; the device is at address 0.
    void reset(sim_usb::Speed speed = sim_usb::Speed::High);
    void suspend();
    void resume();
    bool suspended() const;
    // Time passes on an idle bus; a remote wake-up the device signals is
    // answered (20 ms of resume signalling, then the bus runs again).
    void idle_us(uint64_t us);

    // Transfers; the time-out counts only NAKed time.
    static constexpr uint64_t kControlTimeoutUs = 5000000;
    Transfer control(const Setup &s, std::span<const uint8_t> out = {}, uint64_t timeout_us = kControlTimeoutUs);
    // A control read whose data stage the host ends after `packets` packets.
    Transfer control_read_cut(const Setup &s, uint32_t packets);
    Transfer bulk_in(uint8_t ep, uint32_t length, uint64_t timeout_us = 1000000);
    // Bulk IN transfers of `length` until `want` bytes came or `rounds`
    // transfers were made; `between` runs after each one that brought
    // nothing (a test feeds the device's source there). Whatever came.
    std::vector<uint8_t> bulk_in_until(uint8_t ep, size_t want, uint32_t length, uint64_t timeout_us,
                                       int rounds, const std::function<void()> &between);
    Transfer bulk_out(uint8_t ep, std::span<const uint8_t> data, bool zero_packet = false,
                      uint64_t timeout_us = 1000000);
    Transfer interrupt_in(uint8_t ep, uint32_t length, uint64_t timeout_us = 1000000);
    // An IN request that stays queued while the device NAKs, as a PC's
    // driver keeps its bulk and interrupt IN requests: submitted (and
    // captured) once, polled a few tokens at a time, completed once.
    struct PendingIn {
        bool active = false;
        Capture::Urb urb{};
        uint8_t ep = 0;
        uint32_t length = 0;
        Transfer t;
    };
    void submit_in(PendingIn &p, uint8_t ep, uint8_t type, uint32_t length);
    // Tokens until the request completes (true: p.t holds it, p is free
    // again) or the device NAKed `naks` in a row (false: still queued).
    bool poll_in(PendingIn &p, uint32_t naks);
    // A queued request given up (unplug, reset): captured as such.
    void cancel_in(PendingIn &p);
    // A control transfer the host gives up on after its set-up packet (it
    // goes on with another): captured as cancelled.
    Transfer control_abandoned(const Setup &s);
    // Whether idle time answers the device's remote wake-up (yes at first).
    void answer_wakeups(bool on) { answer_wakeups_ = on; }
    // Answers a remote wake-up the device signalled since the last look
    // (20 ms of resume signalling, then the bus runs again): true when it
    // did. For a host that is not inside a transfer or idle_us().
    bool answer_remote_wakeup();
    // How many transfers carried something so far: every control transfer
    // whose set-up the device took, every IN transfer that brought a packet
    // and every OUT transfer of which a packet went (a token the device
    // NAKed is no transfer). A host's autosuspend watches it.
    uint64_t transfers() const { return transfers_; }
    // A bulk OUT transfer cut by an unplug after `packets` packets.
    Transfer bulk_out_unplugged_after(uint8_t ep, std::span<const uint8_t> data, uint32_t packets);

    // Enumeration as a PC does it: device descriptor (wLength 64),
    // SET_ADDRESS, the 18-byte descriptor, the configuration header then
    // the whole configuration, string 0 and every string named, and
    // SET_CONFIGURATION with the first configuration's value.
    Enumeration enumerate(sim_usb::Speed speed = sim_usb::Speed::High);

    uint8_t address() const { return address_; }
    sim_usb::Speed speed() const { return speed_; }
    uint64_t now() const { return clock_.now(); }

    struct Stamp {
        std::string what;   // "plug", "unplug", "reset", "suspend", "remote_wakeup", "resume"
        uint64_t at;
    };
    std::vector<Stamp> stamps() const;
    uint64_t last_stamp(const std::string &what) const;   // 0 when none

    // Called (on the device's side, without the host's lock) whenever the
    // device may have data for a queued IN request or room for what it
    // NAKed on an OUT endpoint, signals a remote wake-up or switches its
    // pull-up: a host thread that polls its requests seldom, or sleeps while
    // the bus is quiet, looks again at once.
    void set_in_ready(std::function<void()> fn);

    // sim_usb::HostListener (from the device's side, any thread).
    void pullup_changed(bool on) override;
    void remote_wakeup() override;
    void in_ready() override;
    void out_ready() override;

private:
    enum class Dir { In, Out };
    uint64_t microframe() const;
    void settle();
    // The device's arming of endpoints, counted: a wait for a NAKing
    // endpoint that began before the latest one ends at once.
    uint64_t armed() const;
    struct NakWait {
        explicit NakWait(const Host &h) : seen(h.armed()) {}
        uint64_t waited = 0;
        uint32_t retries = 0;
        uint64_t seen;   // armed() when the endpoint was last tried
    };
    bool nak_wait(NakWait &n, uint64_t timeout_us);
    // Waits counts, or less when the clock sleeps and the device arms an
    // endpoint after seen; seen becomes armed(). The counts waited.
    uint64_t wait_armed(uint64_t counts, uint64_t &seen);
    void stamp(const std::string &what);
    uint16_t mps_of(uint8_t ep) const;
    Transfer in_transfer(uint8_t ep, uint8_t type, uint32_t length, uint64_t timeout_us);
    bool in_token(PendingIn &p, bool *nak);
    void finish_in(PendingIn &p, Status status);
    Transfer out_transfer(uint8_t ep, uint8_t type, std::span<const uint8_t> data, bool zero_packet,
                          uint64_t timeout_us, uint32_t unplug_after);
    Transfer control_impl(const Setup &s, std::span<const uint8_t> out, uint64_t timeout_us, uint32_t cut_after);
    Status finish_status(uint64_t timeout_us, Dir dir);

    sim_usb::Port &port_;
    Clock clock_;
    Capture capture_;
    uint8_t address_ = 0;
    uint8_t next_address_ = 1;
    uint16_t mps0_ = 64;
    sim_usb::Speed speed_ = sim_usb::Speed::High;
    std::map<uint8_t, EndpointInfo> endpoints_;
    mutable std::mutex mu_;   // guards what the device's side touches
    bool pullup_ = false;
    uint32_t connections_ = 0;
    bool wakeup_pending_ = false;
    std::function<void()> in_ready_;
    uint64_t armed_ = 0;
    std::condition_variable armed_cv_;
    bool answer_wakeups_ = true;
    bool suspended_ = false;
    std::vector<Stamp> stamps_;
    std::atomic<uint64_t> transfers_{0};
};

}  // namespace sim_usb_host
