// The AT command line: reading, echo and editing, splitting a line into its
// commands, the built-in commands and the result codes.
#include <ctype.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "modem_at.h"

namespace modem_at {

const Identity kIdentity = {"ZV", "ZV-MODEM-SIM", "ZV.MPSS.HOST"};

namespace {

constexpr char kBackspace = 0x08, kDelete = 0x7F;

std::string upper(std::string s) {
    for (char &c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// "", "0" or "1": the switch's new state in *on.
bool switch_arg(const std::string &args, bool *on) {
    if (args.empty() || args == "0") {
        *on = false;
        return true;
    }
    if (args == "1") {
        *on = true;
        return true;
    }
    return false;
}

// An identification text, only in its plain form.
Handler text(const char *const Identity::*field) {
    return [field](AtProcessor &, const std::string &args, std::vector<std::string> *info) {
        if (!args.empty()) return false;
        info->push_back(kIdentity.*field);
        return true;
    };
}

bool extended_start(char c) { return c == '+' || c == '$'; }

}  // namespace

CommandTable::CommandTable() {
    add("E", [](AtProcessor &at, const std::string &args, std::vector<std::string> *) {
        bool on = false;
        if (!switch_arg(args, &on)) return false;
        at.set_echo(on);
        return true;
    });
    add("V", [](AtProcessor &at, const std::string &args, std::vector<std::string> *) {
        bool on = false;
        if (!switch_arg(args, &on)) return false;
        at.set_verbose(on);
        return true;
    });
    add("I", [](AtProcessor &, const std::string &args, std::vector<std::string> *info) {
        if (!args.empty() && args != "0") return false;
        info->push_back(std::string("Manufacturer: ") + kIdentity.manufacturer);
        info->push_back(std::string("Model: ") + kIdentity.model);
        info->push_back(std::string("Revision: ") + kIdentity.revision);
        return true;
    });
    add("+CGMI", text(&Identity::manufacturer));
    add("+CGMM", text(&Identity::model));
    add("+CGMR", text(&Identity::revision));
    // The functionality level: the stand-in has no radio to switch, it
    // keeps the level a host set (0 minimum, 1 full, 4 no transmit).
    add("+CFUN", [this](AtProcessor &, const std::string &args, std::vector<std::string> *info) {
        if (args == "?") {
            info->push_back("+CFUN: " + std::to_string(fun_.load()));
            return true;
        }
        if (args == "=?") {
            info->push_back("+CFUN: (0,1,4),(0,1)");
            return true;
        }
        if (args.size() < 2 || args[0] != '=') return false;
        const std::string v = args.substr(1);
        const std::string level = v.substr(0, v.find(','));
        const std::string reset = v.find(',') == std::string::npos ? "0" : v.substr(v.find(',') + 1);
        if ((level != "0" && level != "1" && level != "4") || (reset != "0" && reset != "1")) return false;
        fun_.store(level[0] - '0');
        return true;
    });
    // Back to the stored profile: echo and verbose results on.
    add("Z", [](AtProcessor &at, const std::string &args, std::vector<std::string> *) {
        if (!args.empty() && args != "0") return false;
        at.set_echo(true);
        at.set_verbose(true);
        return true;
    });
    // The modem's profile for the application's PDN: the stand-in keeps no
    // profile, a setting in the command's form is taken.
    add("$ZVPRFMOD", [](AtProcessor &, const std::string &args, std::vector<std::string> *) {
        return args.size() > 1 && args[0] == '=';
    });
    // The operator search: the list comes after the search's time.
    add_deferred("+COPS", [this](const std::string &args, Forwarder::Done done) {
        if (args == "?") {
            done("\r\n+COPS: 0,0,\"ZV SIM NET\",7\r\n", true);
            return;
        }
        if (args != "=?") {
            done("", args == "=0" || args.empty());
            return;
        }
        later(cops_delay_ms(), [done] {
            done("\r\n+COPS: (2,\"ZV SIM NET\",\"ZVSIM\",\"00101\",7),(1,\"ZV OTHER\",\"ZVOTH\",\"00102\",9),,"
                 "(0,1,2,3,4),(0,1,2)\r\n",
                 true);
        });
    });
    // How DSR behaves; the stand-in's DSR follows the channel, any choice is taken.
    add("&S", [](AtProcessor &, const std::string &args, std::vector<std::string> *) {
        return args.empty() || args == "0" || args == "1";
    });
}

void CommandTable::add(const std::string &name, Handler handler) { table_[upper(name)] = std::move(handler); }

void CommandTable::add_deferred(const std::string &name, DeferredHandler handler) {
    deferred_[upper(name)] = std::move(handler);
}

const DeferredHandler *CommandTable::find_deferred(const std::string &name) const {
    auto it = deferred_.find(upper(name));
    return it != deferred_.end() ? &it->second : nullptr;
}

void CommandTable::set_later(Later later) {
    std::lock_guard<std::mutex> g(later_mu_);
    later_ = std::move(later);
}

void CommandTable::later(uint32_t ms, std::function<void()> fn) const {
    Later l;
    {
        std::lock_guard<std::mutex> g(later_mu_);
        l = later_;
    }
    if (l) {
        l(ms, std::move(fn));
        return;
    }
    // What fn answers is reached through weak references: it may outlive
    // the processor.
    std::thread([ms, fn = std::move(fn)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        fn();
    }).detach();
}

void CommandTable::log_line(const std::string &line) const {
    constexpr size_t kLogMax = 256;
    std::lock_guard<std::mutex> g(log_mu_);
    if (log_.size() == kLogMax) log_.erase(log_.begin());
    log_.push_back(line);
}

std::vector<std::string> CommandTable::log() const {
    std::lock_guard<std::mutex> g(log_mu_);
    return log_;
}

const Handler *CommandTable::find(const std::string &name) const {
    auto it = table_.find(upper(name));
    return it != table_.end() ? &it->second : nullptr;
}

std::string forward_params(const std::string &args) {
    std::string out;
    bool quoted = false;
    for (char c : args) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            out += '\0';
            continue;
        }
        out += c;
    }
    if (!args.empty()) out += '\0';
    out += '\0';
    return out;
}

namespace {

// What the host may type while a forwarded command waits. The channel holds
// the host off long before (AtModem); this only guards against a far side
// that does not.
constexpr size_t kQueuedMax = 4 * 1024 * 1024;

// The op of an extended command from what follows its name.
uint32_t op_of(const std::string &args, std::string *params) {
    params->clear();
    if (args.empty()) return 1;
    if (args == "?") return 5;
    if (args == "=?") return 7;
    if (args[0] == '=') {
        *params = args.substr(1);
        return params->empty() ? 3 : 11;
    }
    return 0;   // not a form a command takes
}

}  // namespace

// The processor's state. Everything it says and every command it forwards
// is an effect, carried out in order by one thread at a time without the
// lock held: the far side's lock may be held by a thread that waits for
// this one, so nothing is sent under it.
struct AtProcessor::Core : std::enable_shared_from_this<AtProcessor::Core> {
    struct Effect {
        std::string bytes;
        bool forward = false;
        uint32_t op = 0;
        std::string name, params;
        const DeferredHandler *deferred = nullptr;   // run here, answered later
    };

    const CommandTable &table;
    Send send;
    uint32_t handle;
    mutable std::recursive_mutex mu;
    AtProcessor *owner;   // null once the processor is gone
    std::deque<Effect> effects;
    bool draining = false;
    std::string line;
    bool overflow = false;
    bool after_cr = false;
    bool echo = true;
    bool verbose = true;
    // A forwarded command waits: the rest of its line, what the line has to
    // say so far, and what the host typed meanwhile.
    bool waiting = false;
    std::string rest;
    std::string said;
    std::vector<std::string> info;
    std::string queued;
    uint64_t dropped = 0;
    // Called, no lock held, once an answer took up what the host typed.
    std::function<void()> input_taken;
    bool taken = false;

    Core(AtProcessor *o, const CommandTable &t, Send s, uint32_t h)
        : table(t), send(std::move(s)), handle(h), owner(o) {}

    void say(std::string bytes) {
        if (!bytes.empty()) effects.push_back({std::move(bytes)});
    }
    void consume(const uint8_t *data, size_t n);
    void line_done();
    // Runs commands from cmds; false at the first that fails. Stops early
    // (waiting set) at a forwarded one.
    bool run(const std::string &cmds);
    void finish(bool ok);
    // The forwarded command's answer: its text goes before the line's
    // result, then the line and what the host typed meanwhile go on.
    void answer(const std::string &text, bool ok);
    void drain();
};

void AtProcessor::Core::consume(const uint8_t *data, size_t n) {
    std::string echoed;
    for (size_t i = 0; i < n; ++i) {
        if (waiting) {
            // The rest waits for the answer.
            const size_t room = kQueuedMax - std::min(kQueuedMax, queued.size());
            const size_t keep = std::min(room, n - i);
            queued.append(reinterpret_cast<const char *>(data + i), keep);
            dropped += (n - i) - keep;
            break;
        }
        const char c = char(data[i]);
        if (c == '\n' && after_cr) {
            after_cr = false;
            continue;
        }
        after_cr = false;
        if (echo) echoed += c;
        if (c == '\r') {
            // What was echoed goes out before the answer.
            say(std::exchange(echoed, {}));
            line_done();
            after_cr = true;
        } else if (c == kBackspace || c == kDelete) {
            if (!line.empty()) line.pop_back();
        } else if (c == '\n' || c == '\0') {
            // stray line ends and fill are not part of a command
        } else if (line.size() < kCommandBuffer + 2) {
            line += c;
        } else {
            overflow = true;
        }
    }
    say(echoed);
}

void AtProcessor::Core::line_done() {
    std::string cmds;
    if (!line.empty()) table.log_line(line);
    for (char c : std::exchange(line, {}))
        if (c != ' ') cmds += c;
    const bool over = std::exchange(overflow, false);
    if (cmds.empty() && !over) return;
    info.clear();
    said.clear();
    bool ok = false;
    // What comes before the prefix is not part of the command (a host's
    // Ctrl-Z that ends a text it may have left open, line noise).
    size_t at = std::string::npos;
    for (size_t i = 0; i + 1 < cmds.size() && at == std::string::npos; ++i)
        if ((cmds[i] == 'A' && cmds[i + 1] == 'T') || (cmds[i] == 'a' && cmds[i + 1] == 't')) at = i;
    if (!over && at != std::string::npos) ok = run(cmds.substr(at + 2));
    if (!waiting) finish(ok);
}

void AtProcessor::Core::finish(bool ok) {
    std::string out = std::exchange(said, {});
    if (!info.empty()) {
        if (verbose) out += "\r\n";
        for (const std::string &l : info) out += l + "\r\n";
        info.clear();
    }
    if (verbose)
        out += ok ? "\r\nOK\r\n" : "\r\nERROR\r\n";
    else
        out += ok ? "0\r" : "4\r";
    say(out);
}

bool AtProcessor::Core::run(const std::string &cmds) {
    size_t i = 0;
    while (i < cmds.size()) {
        const char c = char(toupper(static_cast<unsigned char>(cmds[i])));
        std::string name, args;
        if (c == ';') {
            ++i;
            continue;
        }
        if (extended_start(c)) {
            size_t j = i + 1;
            while (j < cmds.size() && (isalnum(static_cast<unsigned char>(cmds[j])) || cmds[j] == '_')) ++j;
            name = cmds.substr(i, j - i);
            size_t end = cmds.find(';', j);
            if (end == std::string::npos) end = cmds.size();
            args = cmds.substr(j, end - j);
            i = end;
            if (const DeferredHandler *d = table.find_deferred(name); d != nullptr) {
                Effect e;
                e.forward = true;
                e.deferred = d;
                e.params = args;
                effects.push_back(std::move(e));
                waiting = true;
                rest = cmds.substr(i);
                return true;
            }
            Forwarder *f = table.forwarder();
            if (name.size() > 1 && f != nullptr && f->claims(name)) {
                std::string params;
                const uint32_t op = op_of(args, &params);
                if (op == 0) return false;
                Effect e;
                e.forward = true;
                e.op = op;
                e.name = name;
                e.params = op == 11 ? forward_params(params) : std::string();
                effects.push_back(std::move(e));
                waiting = true;
                rest = cmds.substr(i);
                return true;
            }
        } else if (isalpha(static_cast<unsigned char>(c)) || c == '&') {
            size_t j = i + 1;
            if (c == '&') {
                if (j >= cmds.size() || !isalpha(static_cast<unsigned char>(cmds[j]))) return false;
                ++j;
            }
            name = cmds.substr(i, j - i);
            size_t k = j;
            while (k < cmds.size() && isdigit(static_cast<unsigned char>(cmds[k]))) ++k;
            args = cmds.substr(j, k - j);
            i = k;
        } else {
            return false;
        }
        const Handler *h = table.find(name);
        if (h == nullptr || name.size() < 1) return false;
        // A handler may switch echo or verbose through the processor, whose
        // setters take the (recursive) lock again.
        if (owner == nullptr || !(*h)(*owner, args, &info)) return false;
    }
    return true;
}
void AtProcessor::Core::answer(const std::string &text, bool ok) {
    if (!waiting || owner == nullptr) return;
    waiting = false;
    if (!info.empty()) {
        if (verbose) said += "\r\n";
        for (const std::string &l : info) said += l + "\r\n";
        info.clear();
    }
    said += text;
    const bool line_ok = ok && run(std::exchange(rest, {}));
    if (waiting) return;   // the line forwarded another command
    finish(line_ok);
    const std::string more = std::exchange(queued, {});
    taken = taken || !more.empty();
    consume(reinterpret_cast<const uint8_t *>(more.data()), more.size());
}

void AtProcessor::Core::drain() {
    std::unique_lock<std::recursive_mutex> g(mu);
    if (draining) return;
    draining = true;
    while (!effects.empty()) {
        Effect e = std::move(effects.front());
        effects.pop_front();
        // What is to be said one after another (a line's echo and its
        // answer) goes in one send: one packet for the image to take.
        while (!e.forward && !effects.empty() && !effects.front().forward) {
            e.bytes += effects.front().bytes;
            effects.pop_front();
        }
        Forwarder *f = table.forwarder();
        g.unlock();
        bool refused = false;
        if (!e.forward) {
            send(e.bytes);
        } else {
            std::weak_ptr<Core> weak = weak_from_this();
            Forwarder::Done done = [weak](const std::string &text, bool ok) {
                auto c = weak.lock();
                if (!c) return;
                {
                    std::lock_guard<std::recursive_mutex> held(c->mu);
                    c->answer(text, ok);
                }
                c->drain();
            };
            if (e.deferred != nullptr)
                (*e.deferred)(e.params, std::move(done));
            else
                refused = f == nullptr || !f->forward(handle, e.op, e.name, e.params, std::move(done));
        }
        g.lock();
        if (refused) answer("", false);   // the command is ERROR, the line ends with it
    }
    draining = false;
    if (!std::exchange(taken, false) || !input_taken) return;
    const std::function<void()> call = input_taken;
    g.unlock();
    call();
}

AtProcessor::AtProcessor(const CommandTable &table, Send send, uint32_t handle)
    : core_(std::make_shared<Core>(this, table, std::move(send), handle)) {}

AtProcessor::~AtProcessor() {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    core_->owner = nullptr;
}

void AtProcessor::feed(const uint8_t *data, size_t n) {
    {
        std::lock_guard<std::recursive_mutex> g(core_->mu);
        core_->consume(data, n);
    }
    core_->drain();
}

void AtProcessor::unsolicited(const std::string &text) {
    {
        std::lock_guard<std::recursive_mutex> g(core_->mu);
        core_->say(text);
    }
    core_->drain();
}

bool AtProcessor::echo() const {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    return core_->echo;
}
bool AtProcessor::verbose() const {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    return core_->verbose;
}
void AtProcessor::set_echo(bool on) {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    core_->echo = on;
}
void AtProcessor::set_verbose(bool on) {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    core_->verbose = on;
}
bool AtProcessor::waiting() const {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    return core_->waiting;
}
size_t AtProcessor::input_waiting() const {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    return core_->queued.size();
}
void AtProcessor::set_input_taken(std::function<void()> fn) {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    core_->input_taken = std::move(fn);
}
uint64_t AtProcessor::dropped() const {
    std::lock_guard<std::recursive_mutex> g(core_->mu);
    return core_->dropped;
}

}  // namespace modem_at
