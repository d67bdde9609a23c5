// The AT command line: reading, echo and editing, splitting a line into its
// commands, the built-in commands and the result codes.
#include <ctype.h>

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
    add("+CFUN", [](AtProcessor &, const std::string &args, std::vector<std::string> *info) {
        if (args != "?") return false;
        info->push_back("+CFUN: 1");
        return true;
    });
}

void CommandTable::add(const std::string &name, Handler handler) { table_[upper(name)] = std::move(handler); }

const Handler *CommandTable::find(const std::string &name) const {
    auto it = table_.find(upper(name));
    return it != table_.end() ? &it->second : nullptr;
}

AtProcessor::AtProcessor(const CommandTable &table, Send send) : table_(table), send_(std::move(send)) {}

void AtProcessor::feed(const uint8_t *data, size_t n) {
    std::string echoed;
    for (size_t i = 0; i < n; ++i) {
        const char c = char(data[i]);
        if (c == '\n' && after_cr_) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = false;
        if (echo_) echoed += c;
        if (c == '\r') {
            // What was echoed goes out before the answer.
            if (!echoed.empty()) send_(std::exchange(echoed, {}));
            line_done();
            after_cr_ = true;
        } else if (c == kBackspace || c == kDelete) {
            if (!line_.empty()) line_.pop_back();
        } else if (c == '\n' || c == '\0') {
            // stray line ends and fill are not part of a command
        } else if (line_.size() < kCommandBuffer + 2) {
            line_ += c;
        } else {
            overflow_ = true;
        }
    }
    if (!echoed.empty()) send_(echoed);
}

void AtProcessor::line_done() {
    std::string line;
    for (char c : std::exchange(line_, {}))
        if (c != ' ') line += c;
    const bool overflow = std::exchange(overflow_, false);
    if (line.empty() && !overflow) return;
    std::vector<std::string> info;
    bool ok = false;
    if (!overflow && line.size() >= 2 && (line.compare(0, 2, "AT") == 0 || line.compare(0, 2, "at") == 0))
        ok = run(line.substr(2), &info);
    std::string out;
    if (!info.empty()) {
        if (verbose_) out += "\r\n";
        for (size_t i = 0; i < info.size(); ++i) out += info[i] + "\r\n";
    }
    if (verbose_)
        out += ok ? "\r\nOK\r\n" : "\r\nERROR\r\n";
    else
        out += ok ? "0\r" : "4\r";
    send_(out);
}

// Runs the commands of one line in order; false at the first that fails.
bool AtProcessor::run(const std::string &cmds, std::vector<std::string> *info) {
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
        const Handler *h = table_.find(name);
        if (h == nullptr || name.size() < 1 || !(*h)(*this, args, info)) return false;
    }
    return true;
}

}  // namespace modem_at
