/*
 * The modem's AT command processors on its serial channels over G-Link,
 * written from the channel names and the command syntax (never from the
 * image's code).
 *
 * AtModem opens the modem's end of every serial channel the image opens
 * ("DS", "DIAG", "DIAG_2", "BT", "CONTROL", "MCPY_RVD", "GPSNMEA",
 * "DATA1" ... "DATA40" and their control twins), raises signal bits 31
 * (terminal ready) and 30 (ready to receive) once connected, and on "DS"
 * and "DATA1" ... "DATA40" runs one AtProcessor per channel. Bytes on the
 * other channels are taken and dropped.
 *
 * An AtProcessor reads lines that start with "AT" or "at" and end with a
 * carriage return (a line feed right after it is ignored), edits them with
 * backspace (0x08; DEL 0x7F too), echoes what it reads (ATE0/ATE1, on by
 * default) and answers "\r\nOK\r\n" / "\r\nERROR\r\n", or 0 / 4 under
 * ATV0. A line may hold several commands ("ATE0I", "AT+CGMI;+CGMM"); the
 * first that fails ends the line with ERROR. A line longer than the command
 * buffer is ERROR. Commands: AT, E, V, I, +CGMI, +CGMM, +CGMR, +CFUN?;
 * others are added with add_command.
 *
 * Forwarding: an extended command ("+X", "$X") whose name another
 * processor registered with the modem's AT-forwarding service (a
 * Forwarder, set on the command table) is not run here: it goes to the
 * forwarder as {channel handle, op, name, parameters} and the line waits
 * for the answer (its text, then OK or ERROR) before the rest of the line
 * and what the host typed meanwhile are read on (past 16 KB of it the
 * channel holds the image off, below). Op bits: 1 name, 2 "=", 4 "?", 8 arguments (1
 * exec, 5 read, 7 test, 11 set). Parameters are split at commas outside
 * double quotes, quotes kept, each NUL-terminated, an empty string last.
 *
 * Flow: once the image has raised its bit 30 (ready to receive) on a
 * channel, the modem holds what it says there while the image holds the
 * bit down and sends it when the bit rises again. An image that has not
 * raised the bit since the channel connected does not use flow control and
 * is never held off. The modem in turn holds the image off while 16 KB or
 * more wait on its side (what it holds, packets the image has no intent
 * for yet, what the host typed while a command waits): the image's packets
 * keep their intents and its intent requests are refused until the backlog
 * is gone, so that nothing is dropped (beyond 4 MB, which only an image
 * that ignores this reaches, bytes are dropped and counted).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace modem_glink {
class GlinkFar;
}

namespace modem_at {

// What the modem says about itself (ATI, +CGMI, +CGMM, +CGMR).
struct Identity {
    const char *manufacturer;
    const char *model;
    const char *revision;
};
extern const Identity kIdentity;

// Characters after "AT" on one line. Room for any forwarded command whose
// quoted parameter takes the 512 characters a handler accepts, and small
// enough that every line that fits also fits the forwarding service's
// extended parameter field (1,500 bytes): a longer line is ERROR here and
// nothing of it is forwarded.
constexpr size_t kCommandBuffer = 1024;

class AtProcessor;

// Where the commands another processor registered go.
class Forwarder {
public:
    // The answer: text to write before the final result, and OK or ERROR.
    using Done = std::function<void(const std::string &text, bool ok)>;
    virtual ~Forwarder() = default;
    // True when the name (any case) is registered.
    virtual bool claims(const std::string &name) = 0;
    // Sends the command; done runs once with the answer, later and from any
    // thread. False: not sent (the parameters do not fit, nobody serves the
    // name any more); the command is then ERROR.
    virtual bool forward(uint32_t handle, uint32_t op, const std::string &name, const std::string &params,
                         Done done) = 0;
};

// A command line's parameters as they are forwarded: split at commas
// outside double quotes, quotes kept, each ended by a NUL, then an empty
// string.
std::string forward_params(const std::string &args);

// A command's handler: args is what follows the name up to the next ';'
// (or the end of the line) for extended commands ("+X"), the digits for
// basic ones ("E1": "1"). Information lines go to info; false is ERROR.
using Handler = std::function<bool(AtProcessor &at, const std::string &args,
                                   std::vector<std::string> *info)>;
// A command whose answer comes later: done runs once, from any thread, with
// the text before the final result and OK or ERROR; the line waits for it.
using DeferredHandler = std::function<void(const std::string &args, Forwarder::Done done)>;
// Runs fn after ms milliseconds of the chip's time (a real thread's sleep
// in modem_sim; the chip's virtual clock in tests).
using Later = std::function<void(uint32_t ms, std::function<void()> fn)>;

// The command table, shared by the processors of one modem.
class CommandTable {
public:
    CommandTable();
    // name: "+XYZ" (case does not matter) or one letter; replaces an
    // existing entry of that name.
    void add(const std::string &name, Handler handler);
    void add_deferred(const std::string &name, DeferredHandler handler);
    const Handler *find(const std::string &name) const;
    const DeferredHandler *find_deferred(const std::string &name) const;
    // How later answers are timed.
    void set_later(Later later);
    void later(uint32_t ms, std::function<void()> fn) const;
    // "+COPS=?": the operator list comes this long after the command.
    void set_cops_delay_ms(uint32_t ms) { cops_delay_ms_.store(ms); }
    uint32_t cops_delay_ms() const { return cops_delay_ms_.load(); }
    // Every command line read, as typed (line ends and editing taken out),
    // oldest first; at most the last 256.
    void log_line(const std::string &line) const;
    std::vector<std::string> log() const;
    // The forwarder the processors of this table ask first (null: none).
    void set_forwarder(Forwarder *f) { forwarder_.store(f); }
    Forwarder *forwarder() const { return forwarder_.load(); }

private:
    std::map<std::string, Handler> table_;
    std::map<std::string, DeferredHandler> deferred_;
    std::atomic<Forwarder *> forwarder_{nullptr};
    std::atomic<int> fun_{1};     // "+CFUN" level
    std::atomic<uint32_t> cops_delay_ms_{5000};
    mutable std::mutex later_mu_;
    Later later_;
    mutable std::mutex log_mu_;
    mutable std::vector<std::string> log_;
};

class AtProcessor {
public:
    using Send = std::function<void(const std::string &bytes)>;
    // handle: the channel's code in forwarded commands.
    AtProcessor(const CommandTable &table, Send send, uint32_t handle = 0);
    ~AtProcessor();
    AtProcessor(const AtProcessor &) = delete;
    AtProcessor &operator=(const AtProcessor &) = delete;

    void feed(const uint8_t *data, size_t n);
    // An unsolicited result, written as it stands.
    void unsolicited(const std::string &text);

    bool echo() const;
    bool verbose() const;
    void set_echo(bool on);
    void set_verbose(bool on);
    // A forwarded command is waiting for its answer.
    bool waiting() const;
    // Bytes the host typed while a command waits, kept for after its answer.
    size_t input_waiting() const;
    // fn is called (no lock held) once an answer took up what waited.
    void set_input_taken(std::function<void()> fn);
    // Bytes the host typed while a command waited, beyond what is kept.
    uint64_t dropped() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

// True for the names of the channels an AT processor serves.
bool is_at_channel(const std::string &name);
// True for every serial channel name (data or control) the modem serves.
bool is_serial_channel(const std::string &name);

class AtModem {
public:
    explicit AtModem(modem_glink::GlinkFar &far);
    ~AtModem();
    AtModem(const AtModem &) = delete;
    AtModem &operator=(const AtModem &) = delete;

    CommandTable &commands() { return table_; }
    // Writes an unsolicited result on every AT channel whose ready line
    // (bit 31) the image holds up; how many.
    size_t unsolicited(const std::string &text);
    // The code of a channel in forwarded commands: 6 "DS", 7-10
    // "DATA1"-"DATA4", 11 "DATA11", the others from 12 in the order they
    // opened.
    uint32_t handle_of(const std::string &channel);

    // ---- for tests ----
    // Clears or sets this side's bit 30 on a channel: false when it is not
    // open.
    bool set_ready(const std::string &channel, bool ready);
    // Sends bytes of the modem's own on a channel: false when not open.
    bool send(const std::string &channel, const std::string &bytes);
    // The channels this side opened.
    std::vector<std::string> channels();
    // What the image sends on the channel comes back unchanged (on) instead
    // of reaching its AT processor; false when the channel is not open.
    bool set_loopback(const std::string &channel, bool on);
    // Silent: nothing the modem says on any channel goes out (echo,
    // answers, unsolicited results); the commands are still run.
    void set_silent(bool on) { silent_.store(on); }
    // What the modem says goes in packets of at most this many bytes (0:
    // the default, 2,048).
    void set_packet_max(size_t bytes) { packet_max_.store(bytes); }
    // One line per channel: channel "<name>" image 0x<bits> modem 0x<bits>
    // held <bytes> dropped <bytes> (held bytes beyond the limit, and packets
    // the image never took an intent for).
    std::string describe();

private:
    struct Channel;
    void opened_by_image(const std::string &name);
    void out(Channel &c, const std::string &bytes);
    void image_signals(Channel &c, uint32_t old_sigs, uint32_t new_sigs);
    bool may_receive(Channel &c);
    void resume(Channel &c);

    modem_glink::GlinkFar &far_;
    CommandTable table_;
    std::mutex mu_;   // the records; never held across a call of far_
    std::map<std::string, std::shared_ptr<Channel>> channels_;
    std::map<std::string, uint32_t> handles_;
    uint32_t next_handle_ = 12;
    std::atomic<bool> silent_{false};
    std::atomic<size_t> packet_max_{0};
};

}  // namespace modem_at

class SimControlSocket;

namespace modem_at {
// Adds "at" to a control socket: the output of describe(), loopback,
// "at delay cops SECONDS", "at silent on|off", "at split BYTES", "at log".
void add_commands(SimControlSocket &ctl, AtModem &at);
}  // namespace modem_at
