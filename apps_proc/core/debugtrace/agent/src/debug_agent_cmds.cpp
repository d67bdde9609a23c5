// The debug agent's instructions: command tables, parameters and numbers,
// and what each command does on this processor (the trace control layer
// and the tracer) or on another (the remote trace control client).
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "busywait.h"
#include "chipinfo.h"
#include "dal.h"
#include "debug_agent_internal.h"
#include "tracer.h"
#include "zvdss_control.h"
#include "zvdss_ctrl.h"

namespace debug_agent {

namespace {

using Handler = uint32_t (*)(Parse &p);

// Carries out one tokenized line: execute looks the first token up in kTop, and the row's handler
// takes its parameters from the same Parse, the helpers moving p.next past what they used. A
// refused or missing parameter leaves its token index in p.bad for the caller's log. Instructions
// for subsystem 1 go to the local trace calls, those for other processors to the remote control
// client. The outcome of chip id and event tag checks stays in g_ctx and decides whether later
// instructions are allowed.
struct Row {
    char name[80];
    Handler handler;
};

bool same(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Looks without taking and without setting p.bad, for parameters that may be absent or that decide
// the form of the instruction.
const char *peek(const Parse &p) { return p.next < p.count ? p.tokens[p.next] : nullptr; }

// The next token: null (and result 3 for the caller) when none is left.
const char *take(Parse &p) {
    if (p.next >= p.count) {
        p.bad = p.next;
        log(kLogDetail, "Param missing.");
        return nullptr;
    }
    return p.tokens[p.next++];
}

// p.next has usually moved on by now, so callers give the index of the token to blame: one they
// noted before taking it, or the subsystem's when the command does not support that subsystem.
uint32_t invalid(Parse &p, uint32_t index) {
    p.bad = index;
    log(kLogError, "Param is invalid: %s", index < p.count ? p.tokens[index] : "");
    return DEBUG_AGENT_NOT_SUPPORTED;
}

// Looks the current token up in a table and runs its row's handler with the
// next token current.
uint32_t lookup(const Row *table, Parse &p) {
    if (p.next >= p.count) {
        p.bad = p.next;
        log(kLogDetail, "Param missing.");
        return DEBUG_AGENT_PARAM_MISSING;
    }
    const char *token = p.tokens[p.next];
    for (const Row *row = table; row->name[0] != '\0'; ++row) {
        if (!same(row->name, token)) continue;
        log(kLogDetail, "Param found: %s", token);
        if (row->handler == nullptr) return DEBUG_AGENT_DONE;
        // Moved before the handler runs, so a nested table is searched with the following token:
        // for "info get version", kTop uses token 0, kInfo token 1 and info_get token 2.
        ++p.next;
        return row->handler(p);
    }
    return invalid(p, p.next);
}

// Which word of a small set the current token is: its index, or -1 (4) /
// -2 (3, none left).
int choose(Parse &p, std::initializer_list<const char *> words) {
    // The result is the word's position in the list, which callers compare with fixed numbers or
    // use as an array index. A word cannot be inserted or moved without changing the caller. Case
    // does not matter.
    const uint32_t at = p.next;
    const char *t = take(p);
    if (t == nullptr) return -2;
    int i = 0;
    for (const char *w : words) {
        if (same(t, w)) {
            log(kLogDetail, "Param found: %s", t);
            return i;
        }
        ++i;
    }
    invalid(p, at);
    return -1;
}
uint32_t chosen_error(int c) { return c == -2 ? DEBUG_AGENT_PARAM_MISSING : DEBUG_AGENT_NOT_SUPPORTED; }

// ---- numbers ---------------------------------------------------------------------

bool all_of(const char *s, const char *digits) {
    // Refuses "0x" without digits and an empty quoted token, which would otherwise come out as 0.
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (strchr(digits, *s) == nullptr) return false;
    return true;
}

// Hexadecimal ("0x" and at most 16 significant digits), octal (a leading 0,
// at most 22 significant digits, a 22-digit value beginning with 1) or
// decimal (no leading zero, at most 20 digits); the value must fit the
// parameter's size in bytes. Values beyond 64 bits are refused, also a
// 20-digit decimal.
bool parse_number(const char *s, uint32_t size, uint64_t *out) {
    uint64_t v = 0;
    if ((s[0] == '0') && (s[1] == 'x' || s[1] == 'X')) {
        const char *d = s + 2;
        if (!all_of(d, "0123456789abcdefABCDEF")) return false;
        while (*d == '0' && d[1] != '\0') ++d;
        // Sixteen digits of 4 bits fill the 64 bits; leading zeros were skipped above so that they
        // do not count. "0x1F" gives 1 << 4 | 15 = 31.
        if (strlen(d) > 16) return false;
        for (; *d; ++d) v = v << 4 | uint64_t(*d <= '9' ? *d - '0' : (*d | 0x20) - 'a' + 10);
    } else if (s[0] == '0' && s[1] != '\0') {
        const char *d = s + 1;
        if (!all_of(d, "01234567")) return false;
        while (*d == '0' && d[1] != '\0') ++d;
        const size_t n = strlen(d);
        // 21 octal digits hold 63 bits, so a 22nd fits only when the first digit is 1, the top
        // bit. The leading 0 alone selects this branch: 010 is 8, and 08 is refused.
        if (n > 22 || (n == 22 && *d != '1')) return false;
        for (; *d; ++d) v = v << 3 | uint64_t(*d - '0');
    } else {
        if (!all_of(s, "0123456789")) return false;
        if (strlen(s) > 20) return false;
        for (const char *d = s; *d; ++d) {
            const uint64_t digit = uint64_t(*d - '0');
            // Tested before multiplying, so v * 10 + digit cannot wrap. With v =
            // 1844674407370955161 a next digit 5 passes and gives UINT64_MAX; 6 is refused,
            // because (UINT64_MAX - 6) / 10 is one less than v.
            if (v > (UINT64_MAX - digit) / 10) return false;
            v = v * 10 + digit;
        }
    }
    // Size 8 is kept apart because shifting a 64-bit value by 64 is undefined. Size 1 gives (1 <<
    // 8) - 1 = 255, so 256 is refused.
    const uint64_t max = size >= 8 ? UINT64_MAX : (uint64_t(1) << (8 * size)) - 1;
    if (v > max) return false;
    *out = v;
    return true;
}

// The next token as a number of size bytes: 0, 3 or 4.
uint32_t number(Parse &p, uint32_t size, uint64_t *out) {
    const uint32_t at = p.next;
    const char *t = take(p);
    if (t == nullptr) return DEBUG_AGENT_PARAM_MISSING;
    if (!parse_number(t, size, out)) return invalid(p, at);
    return 0;
}

// ---- subsystems and entities -------------------------------------------------------

struct Named {
    const char *name;
    uint32_t value;
};
// Several names share a number. The number is what the handlers test and what indexes kShown and
// tag_valid, so a changed value has to be followed in those places; the order of the entries has
// no meaning.
constexpr Named kSubsystems[] = {
    {"apss", 1}, {"apps", 1},  {"modem", 2}, {"mpss", 2},   {"wcnss", 3}, {"wcn", 3},   {"wlan", 3},
    {"rpm", 4},  {"adsp", 5},  {"video", 6}, {"gnss", 7},   {"sensor", 8}, {"audio", 9}, {"vpu", 10},
    {"all", kSsidAll},
};
constexpr Named kEntities[] = {
    {"none", 0}, {"tds", 1}, {"event", 2}, {"ulog", 11}, {"prof", 12}, {"diag", 13}, {"all", 255},
};

const char *shown(uint32_t ssid) {
    static const char *const kShown[] = {"RSV   ", "APPS  ", "MODEM ", "WCNSS ", "RPM   ", "ADSP  ",
                                         "VIDEO ", "GNSS  ", "SENSOR", "AUDIO ", "VPU   ", "LAST  "};
    if (ssid < sizeof kShown / sizeof kShown[0]) return kShown[ssid];
    return ssid == kSsidAll ? "ALL   " : "Unknown";
}

template <size_t N>
uint32_t named(Parse &p, const Named (&table)[N], uint32_t *out) {
    const uint32_t at = p.next;
    const char *t = take(p);
    if (t == nullptr) return DEBUG_AGENT_PARAM_MISSING;
    for (const Named &n : table) {
        if (same(n.name, t)) {
            log(kLogDetail, "Param found: %s", t);
            *out = n.value;
            return 0;
        }
    }
    *out = 0;
    return invalid(p, at);
}

uint32_t subsystem(Parse &p, uint32_t *ssid) { return named(p, kSubsystems, ssid); }

// Modem, WCNSS and ADSP take the general remote calls. RPM is left out because it has calls of its
// own for ETM and events; handlers that test this name the subsystem's token when they refuse.
bool remote(uint32_t ssid) { return ssid == 2 || ssid == 3 || ssid == 5; }
uint32_t instance(uint32_t ssid) { return zvdss_ctrl_instance(ssid); }

// The tracer's switches: done also when already so, or when the hardware
// is not tracing yet.
bool tracer_done(int rc) {
    return rc == TRACER_RETURN_SUCCESS || rc == TRACER_RETURN_ALREADY || rc == TRACER_RETURN_NOT_TRACING;
}

// The chip-id text of the chip-information device.
bool chip_id(char text[CHIPINFO_NAME_LEN + 1]) {
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &h) != DAL_SUCCESS) return false;
    const bool ok = chipinfo_get_chip_name(h, text, CHIPINFO_NAME_LEN + 1) == DAL_SUCCESS;
    dal_device_detach(h);
    return ok;
}

// ---- info ----------------------------------------------------------------------------

uint32_t info_get(Parse &p) {
    const int c = choose(p, {"version", "chipid", "sinks", "tag"});
    if (c < 0) return chosen_error(c);
    if (c == 0) {
        log(kLogResult, "DA: ver=%u.%u.%u", g_ctx.major, g_ctx.minor, g_ctx.patch);
        return DEBUG_AGENT_DONE;
    }
    if (c == 1) {
        char id[CHIPINFO_NAME_LEN + 1] = "";
        if (!chip_id(id)) return DEBUG_AGENT_FAILED;
        log(kLogResult, "DA: chipID=%s", id);
        return DEBUG_AGENT_DONE;
    }
    if (c == 2) {
        log(kLogResult, "DA: sinks are TO DO, yet");
        return DEBUG_AGENT_FAILED;
    }
    // info get tag [SS] type event: not supported.
    uint32_t ssid = 0;
    if (peek(p) != nullptr && !same(peek(p), "type")) {
        if (const uint32_t rc = subsystem(p, &ssid)) return rc;
    }
    log(kLogResult, "DA: Get SS=%u swevent tag **To Do**", ssid);
    return DEBUG_AGENT_FAILED;
}

// A passed check allows later instructions: the chip id allows hwe register writes for the rest of
// the run, a tag allows single software events of that subsystem in the same source. A failed
// check returns DEBUG_AGENT_FAILED, which ends the run, so the lines after a check run only when
// it matched.
uint32_t info_check(Parse &p) {
    const int c = choose(p, {"chipid", "tag"});
    if (c < 0) return chosen_error(c);
    if (c == 0) {
        const char *text = take(p);
        if (text == nullptr) return DEBUG_AGENT_PARAM_MISSING;
        char id[CHIPINFO_NAME_LEN + 1] = "";
        // Compared exactly, upper and lower case included, unlike the command words. A failed
        // query counts as no match.
        g_ctx.chip_valid = chip_id(id) && strcmp(id, text) == 0;
        if (g_ctx.chip_valid) {
            log(kLogResult, "DA: Chip ID is valid, %s", text);
            return DEBUG_AGENT_DONE;
        }
        log(kLogResult, "DA: Check chip ID failed, %s", text);
        return DEBUG_AGENT_FAILED;
    }
    // info check tag SS type event TAG
    uint32_t ssid = 0;
    if (const uint32_t rc = subsystem(p, &ssid)) return rc;
    const int t = choose(p, {"type"});
    if (t < 0) return chosen_error(t);
    const int e = choose(p, {"event"});
    if (e < 0) return chosen_error(e);
    const char *want = take(p);
    if (want == nullptr) return DEBUG_AGENT_PARAM_MISSING;
    if (ssid > kSsidMax) return DEBUG_AGENT_DATA_MISSING;
    char tag[ZVDSS_CTRL_TAG_LEN + 1] = "";
    bool got;
    if (ssid == 1) got = tracer_tag_get(tag, ZVDSS_CTRL_TAG_LEN) == 0;
    else got = zvdss_ctrl_tag_get(instance(ssid), tag) == 0;
    // Set in any case, so the tag is a terminated string even when it fills all ZVDSS_CTRL_TAG_LEN
    // characters.
    tag[ZVDSS_CTRL_TAG_LEN] = '\0';
    // strncmp looks at the first ZVDSS_CTRL_TAG_LEN characters alone; without the length test, a
    // longer wanted text that begins with a full-length tag would match.
    const bool valid = got && strlen(want) <= ZVDSS_CTRL_TAG_LEN && strncmp(tag, want, ZVDSS_CTRL_TAG_LEN) == 0;
    g_ctx.levels[g_ctx.depth].tag_valid[ssid] = valid;
    if (valid) {
        log(kLogResult, "DA: SS%u swevt tag is valid %s", ssid, want);
        return DEBUG_AGENT_DONE;
    }
    log(kLogResult, "DA: Check SS%u swevt tag failed %s.", ssid, want);
    return DEBUG_AGENT_FAILED;
}

constexpr Row kInfo[] = {{"get", info_get}, {"check", info_check}, {"", nullptr}};
uint32_t cmd_info(Parse &p) { return lookup(kInfo, p); }

// ---- reset, startup, delay, end --------------------------------------------------------

uint32_t cmd_reset(Parse &) {
    log(kLogResult, "DA resetting");
    return DEBUG_AGENT_FAILED;
}

uint32_t cmd_startup(Parse &p) {
    const int c = choose(p, {"agent_cfg_buffer", "agent_cfg_def.txt", "agent_cfg1.txt"});
    if (c < 0) return chosen_error(c);
    // The word's position plus 1 is the source number: agent_cfg1.txt is 2 + 1 = 3,
    // DEBUG_AGENT_SOURCE_CFG1. After a success g_ctx.depth has already moved, so the next line
    // read is the first of the new source. Every reader error becomes DEBUG_AGENT_FAILED.
    return debug_agent_open(uint32_t(c) + 1) == 0 ? DEBUG_AGENT_DONE : DEBUG_AGENT_FAILED;
}

uint32_t cmd_delay(Parse &p) {
    uint64_t ms = 0;
    if (const uint32_t rc = number(p, 4, &ms)) return rc;
    log(kLogInfo, "DA delaying");
    // In steps the busy-wait takes (at most 223 s each).
    for (uint64_t left = ms; left != 0;) {
        // 250000 ms runs as 100000, 100000 and 50000. The limit also keeps step * 1000, at most
        // 100000000, within the 32 bits of the argument.
        const uint64_t step = left < 100000 ? left : 100000;
        busywait_us(uint32_t(step * 1000));
        left -= step;
    }
    return DEBUG_AGENT_DONE;
}

uint32_t cmd_end(Parse &) {
    log(kLogInfo, "DA end instruction.");
    Level &lv = g_ctx.levels[g_ctx.depth];
    // Puts the read position at the end of this level's text, so the next read_line finds nothing
    // and the run returns to the parent, or ends at depth 0. The parent's own text goes on after
    // its startup line.
    lv.pos = lv.text_len;
    lv.last_end = 0;
    return DEBUG_AGENT_DONE;
}

// ---- sink, stm -------------------------------------------------------------------------

uint32_t cmd_sink(Parse &p) {
    const int c = choose(p, {"set", "get"});
    if (c < 0) return chosen_error(c);
    if (c == 1) {
        uint8_t mode = 0;
        if (zvdss_sink_get(&mode) != ZVDSS_SUCCESS) {
            log(kLogResult, "DA: sink=%d failed *To do*", 255);
            return DEBUG_AGENT_FAILED;
        }
        int shown_mode = 255;
        if (mode == ZVDSS_SINK_ETB || mode == ZVDSS_SINK_MEMORY || mode == ZVDSS_SINK_TPIU ||
            mode == ZVDSS_SINK_USB || mode == ZVDSS_SINK_SD)
            shown_mode = mode;
        else if (mode == ZVDSS_SINK_USB_BUFFERED)
            shown_mode = ZVDSS_SINK_USB;
        log(kLogResult, "DA: sink=%d *To do*", shown_mode);
        return DEBUG_AGENT_DONE;
    }
    const int s = choose(p, {"etb", "ddr", "tpiuA", "sd", "usb", "tpiuB"});
    if (s < 0) return chosen_error(s);
    static const uint32_t kModes[] = {ZVDSS_SINK_ETB, ZVDSS_SINK_MEMORY, ZVDSS_SINK_TPIU, ZVDSS_SINK_SD,
                                      ZVDSS_SINK_USB};
    static const char *const kNames[] = {"ETB", "DDR", "TPIU A", "SD", "USB", "TPIU B"};
    const char *name = kNames[s];
    // Returning here also keeps index 5 away from kModes, which has five entries against the six
    // of kNames.
    if (s == 5) {
        // The second pin sink is not there.
        log(kLogResult, "DA: sink set to %s failed", name);
        return DEBUG_AGENT_FAILED;
    }
    uint32_t mode = kModes[s];
    // "sink set usb" alone is the plain mode. Once a further word follows, both "type" and
    // "buffered" are required, and they replace the mode and the name in the log. After the other
    // sinks further tokens are not read.
    if (s == 4 && peek(p) != nullptr) {
        const int t = choose(p, {"type"});
        if (t < 0) return chosen_error(t);
        const int b = choose(p, {"buffered"});
        if (b < 0) return chosen_error(b);
        mode = ZVDSS_SINK_USB_BUFFERED;
        name = "USB buffered";
    }
    if (zvdss_sink_set(mode) != ZVDSS_SUCCESS) {
        log(kLogResult, "DA: sink set to %s failed", name);
        return DEBUG_AGENT_FAILED;
    }
    log(kLogResult, "DA: sink set to %s", name);
    return DEBUG_AGENT_DONE;
}

uint32_t cmd_stm(Parse &p) {
    const int c = choose(p, {"enable", "disable", "get"});
    if (c < 0) return chosen_error(c);
    if (c == 2) {
        const int s = choose(p, {"state"});
        if (s < 0) return chosen_error(s);
        uint8_t state = 0;
        if (zvdss_stm_get(&state) != ZVDSS_SUCCESS) {
            log(kLogResult, "DA: STM get failed");
            return DEBUG_AGENT_FAILED;
        }
        log(kLogResult, "DA: STM=%u", state);
        return DEBUG_AGENT_DONE;
    }
    const char *what = c == 0 ? "enable" : "disable";
    if (zvdss_stm_set(c == 0 ? 1 : 0) != ZVDSS_SUCCESS) {
        log(kLogResult, "DA: stm set to %s failed", what);
        return DEBUG_AGENT_FAILED;
    }
    log(kLogResult, "DA: stm set to %s", what);
    return DEBUG_AGENT_DONE;
}

// ---- etm -------------------------------------------------------------------------------

const char *funnel_port(uint32_t ssid) {
    switch (ssid) {
    case 2: return "port_mpss";
    case 3: return "port_wlan";
    case 4: return "port_rpm";
    case 5: return "port_adsp";
    default: return nullptr;
    }
}

// Which subsystems are accepted depends on the word that follows: enable and disable take this
// processor, the remote ones and RPM; get state takes the same without RPM; config, set or read,
// takes modem and ADSP alone.
uint32_t cmd_etm(Parse &p) {
    uint32_t ssid = 0;
    if (const uint32_t rc = subsystem(p, &ssid)) return rc;
    // The subsystem was just taken, so its index is one back. It is kept for refusals found after
    // more tokens were taken: "etm video enable" blames index 1, and the log says param2 and
    // video.
    const uint32_t ss_at = p.next - 1;
    const int c = choose(p, {"enable", "disable", "get", "config"});
    if (c < 0) return chosen_error(c);
    if (c == 0 || c == 1) {
        const bool on = c == 0;
        const char *what = on ? "enabled" : "disabled";
        bool ok;
        if (ssid == 1) ok = zvdss_etm_set(on) == ZVDSS_SUCCESS;
        else if (remote(ssid)) ok = zvdss_ctrl_etm_set(instance(ssid), on) == 0;
        else if (ssid == 4) ok = zvdss_ctrl_rpm_etm_set(instance(ssid), on) == 0;
        else return invalid(p, ss_at);
        // Another processor's funnel port is switched along with its ETM, and only after the ETM
        // call succeeded. The subsystem can only be 2, 3, 4 or 5 here, so funnel_port does not
        // give null.
        if (ok && ssid != 1) {
            ok = (on ? zvdss_funnel_port_enable(funnel_port(ssid)) : zvdss_funnel_port_disable(funnel_port(ssid))) ==
                 ZVDSS_SUCCESS;
        }
        if (!ok) {
            log(kLogResult, "DA: SS%X ETM %s failed", ssid, what);
            return DEBUG_AGENT_FAILED;
        }
        log(kLogResult, "DA: SS%X ETM %s", ssid, what);
        return DEBUG_AGENT_DONE;
    }
    if (c == 3) {
        // etm SS config TEXT
        const char *text = take(p);
        if (text == nullptr) return DEBUG_AGENT_PARAM_MISSING;
        if (ssid != 2 && ssid != 5) return invalid(p, ss_at);
        if (zvdss_ctrl_etm_config_set(instance(ssid), text) != 0) {
            log(kLogResult, "DA: SS%X ETM set config failed: %s", ssid, text);
            return DEBUG_AGENT_FAILED;
        }
        log(kLogResult, "DA: SS%X ETM set config %s", ssid, text);
        return DEBUG_AGENT_DONE;
    }
    const int g = choose(p, {"state", "config"});
    if (g < 0) return chosen_error(g);
    if (g == 0) {
        uint8_t state = 0;
        bool ok;
        if (ssid == 1) ok = zvdss_etm_get(&state) == ZVDSS_SUCCESS;
        else if (remote(ssid)) ok = zvdss_ctrl_etm_get(instance(ssid), &state) == 0;
        else return invalid(p, ss_at);
        if (!ok) {
            log(kLogResult, "DA: SS%X ETM get state failed.", ssid);
            return DEBUG_AGENT_FAILED;
        }
        log(kLogResult, "DA: SS%X ETM=%u", ssid, state);
        return DEBUG_AGENT_DONE;
    }
    const char *item = take(p);
    if (item == nullptr) return DEBUG_AGENT_PARAM_MISSING;
    if (ssid != 2 && ssid != 5) return invalid(p, ss_at);
    char text[ZVDSS_CTRL_TEXT_MAX + 1] = "";
    if (zvdss_ctrl_etm_config_get(instance(ssid), item, text, sizeof text) != 0) {
        log(kLogResult, "DA: SS%X ETM get config failed; %s", ssid, item);
        return DEBUG_AGENT_FAILED;
    }
    log(kLogResult, "DA: SS%X ETM config is %s", ssid, text);
    return DEBUG_AGENT_DONE;
}

// ---- hwe -------------------------------------------------------------------------------

// The driver's results as the agent's operations give them.
uint32_t hwe_op_result(int rc) {
    // Driver result 4 becomes 3, which hwe_report turns into DEBUG_AGENT_NOT_SUPPORTED. Results 3
    // and 5 become 2 and other failures 1, and both of those end as DEBUG_AGENT_FAILED.
    switch (rc) {
    case 0: return 0;
    case 3:
    case 5: return 2;
    case 4: return 3;
    default: return 1;
    }
}

uint32_t hwe_report(uint32_t op, const char *what) {
    if (op == 0) {
        log(kLogResult, "DA: hwe %s succeeded", what);
        return DEBUG_AGENT_DONE;
    }
    if (op == 3) {
        log(kLogResult, "DA: hwe %s param invalid", what);
        return DEBUG_AGENT_NOT_SUPPORTED;
    }
    log(kLogResult, "DA: hwe %s failed", what);
    return DEBUG_AGENT_FAILED;
}

// Takes addr and value with their numbers in either order. The register is written only once both
// are present, the subsystem is this processor or a remote one, and the chip id was checked.
uint32_t hwe_setreg(Parse &p, uint32_t ssid, uint32_t ss_at) {
    const int s = choose(p, {"setreg"});
    if (s < 0) return chosen_error(s);
    bool have_addr = false, have_value = false;
    uint64_t addr = 0, value = 0;
    for (int i = 0; i < 2; ++i) {
        const int k = choose(p, {"addr", "value"});
        if (k < 0) return chosen_error(k);
        if (const uint32_t rc = number(p, 4, k == 0 ? &addr : &value)) return rc;
        (k == 0 ? have_addr : have_value) = true;
    }
    // Both rounds may have had the same word: "hwe apps setreg addr 0x10 addr 0x20" leaves
    // have_value false, and the log names param #8, the one after the last token.
    if (!have_addr || !have_value) {
        p.bad = p.next;
        return DEBUG_AGENT_PARAM_MISSING;
    }
    if (ssid != 1 && !remote(ssid)) return invalid(p, ss_at);
    // chip_valid is cleared with the context at the start of a run, so "info check chipid" has to
    // pass earlier in the same run, at whatever level. parse_line has no text for
    // DEBUG_AGENT_DATA_MISSING, hence the log here.
    if (!g_ctx.chip_valid) {
        log(kLogError, "DA: hwe set register refused, chip ID not checked");
        return DEBUG_AGENT_DATA_MISSING;
    }
    uint32_t op;
    if (ssid == 1) op = hwe_op_result(zvdss_hwevent_set_reg(uint32_t(addr), uint32_t(value)));
    else op = zvdss_ctrl_hwe_set_reg(instance(ssid), uint32_t(addr), uint32_t(value)) == 0 ? 0 : 1;
    return hwe_report(op, "set register");
}

uint32_t cmd_hwe(Parse &p) {
    // Only looked at, since the first parameter is either a command word or a subsystem name. A
    // word that is neither falls through to subsystem(), which takes it and reports it as invalid.
    const char *t = peek(p);
    if (t == nullptr) {
        p.bad = p.next;
        return DEBUG_AGENT_PARAM_MISSING;
    }
    if (same(t, "enable") || same(t, "disable")) {
        const bool on = same(take(p), "enable");
        return hwe_report(hwe_op_result(zvdss_hwevent_set(on)), on ? "enabled" : "disabled");
    }
    if (same(t, "get")) {
        take(p);
        const int s = choose(p, {"state"});
        if (s < 0) return chosen_error(s);
        uint8_t state = 0;
        return hwe_report(hwe_op_result(zvdss_hwevent_get(&state)), "get state");
    }
    if (same(t, "set")) {
        take(p);
        const int k = choose(p, {"detect", "trigger"});
        if (k < 0) return chosen_error(k);
        uint64_t mask = 0;
        if (const uint32_t rc = number(p, 4, &mask)) return rc;
        const int rc = k == 0 ? zvdss_hwevent_detect_mask(uint32_t(mask)) : zvdss_hwevent_trigger_mask(uint32_t(mask));
        return hwe_report(hwe_op_result(rc), k == 0 ? "set detect mask" : "set trigger mask");
    }
    uint32_t ssid = 0;
    const uint32_t ss_at = p.next;
    if (const uint32_t rc = subsystem(p, &ssid)) return rc;
    return hwe_setreg(p, ssid, ss_at);
}

// ---- cti -------------------------------------------------------------------------------

uint32_t cti_block(Parse &p, char name[80]) {
    const int b = choose(p, {"block"});
    if (b < 0) return chosen_error(b);
    const char *n = take(p);
    if (n == nullptr) return DEBUG_AGENT_PARAM_MISSING;
    // The copy has no bound of its own: the token's length is limited by kTokenMax in tokenize,
    // which has to stay below the caller's 80 bytes.
    strcpy(name, n);
    return 0;
}

uint32_t cmd_cti(Parse &p) {
    const int c = choose(p, {"reset", "map", "unmap", "get"});
    if (c < 0) return chosen_error(c);
    if (c == 3) {
        log(kLogResult, "DA: CTI get");
        return DEBUG_AGENT_FAILED;
    }
    char name[80];
    if (const uint32_t rc = cti_block(p, name)) return rc;
    if (c == 0) {
        log(kLogResult, "DA: CTI reset");
        return zvdss_cti_reset(name) == ZVDSS_SUCCESS ? DEBUG_AGENT_DONE : DEBUG_AGENT_FAILED;
    }
    // type input|output, trigger N, channel N: in any order, all required.
    bool have[3] = {};
    uint64_t kind = 0, trigger = 0, channel = 0;
    // Three rounds take three pairs. A word given twice uses up a round and its later value wins;
    // the one left out is found after the loop. Trigger and channel are one byte, 0 to 255; input
    // is kind 0 and output kind 1.
    for (int i = 0; i < 3; ++i) {
        const int k = choose(p, {"type", "trigger", "channel"});
        if (k < 0) return chosen_error(k);
        uint32_t rc = 0;
        if (k == 0) {
            const int d = choose(p, {"input", "output"});
            if (d < 0) return chosen_error(d);
            kind = uint64_t(d);
        } else {
            rc = number(p, 1, k == 1 ? &trigger : &channel);
        }
        if (rc != 0) return rc;
        have[k] = true;
    }
    if (!have[0] || !have[1] || !have[2]) {
        log(kLogResult, c == 1 ? "DA: cmd cti_map failed, data missing" : "DA: cmd cti_unmap failed, data missing");
        p.bad = p.next;
        return DEBUG_AGENT_PARAM_MISSING;
    }
    const int rc = c == 1 ? zvdss_cti_map(name, uint32_t(trigger), uint32_t(channel), uint32_t(kind))
                          : zvdss_cti_unmap(name, uint32_t(trigger), uint32_t(channel), uint32_t(kind));
    log(kLogResult, c == 1 ? "DA: CTI map is TBD" : "DA: CTI unmap");
    return rc == ZVDSS_SUCCESS ? DEBUG_AGENT_DONE : DEBUG_AGENT_FAILED;
}

// ---- swt -------------------------------------------------------------------------------

bool swt_state_set(uint32_t ssid, bool on) {
    // This processor goes to the tracer, any other number to the control client. Nothing is
    // refused here or in the two functions below, so swt_set tests the subsystem before it calls
    // them.
    if (ssid == 1) return tracer_done(tracer_set_state(on));
    return zvdss_ctrl_swt_set(instance(ssid), on) == 0;
}
bool swt_entity_set(uint32_t ssid, uint32_t entity, bool on) {
    if (ssid == 1) return tracer_done(tracer_entity_control(entity, on));
    return zvdss_ctrl_entity_set(instance(ssid), entity, on) == 0;
}
bool swt_event_set(uint32_t ssid, uint32_t id, bool on) {
    if (ssid == 1) return tracer_done(tracer_event_control(id, on));
    return zvdss_ctrl_event_set(instance(ssid), id, on) == 0;
}

// The tokens left decide the form: none switches the subsystem's tracing, "event id N" one event,
// a single name an entity. "event" is also an entity name, so "event id" has to be tested first;
// "swt apps enable event" has no id and switches entity 2.
uint32_t swt_set(Parse &p, uint32_t ssid, uint32_t ss_at, bool on) {
    const char *t = peek(p);
    if (t == nullptr) {
        // swt SS enable|disable: the subsystem's tracing.
        if (ssid != 1 && !remote(ssid)) return invalid(p, ss_at);
        if (!swt_state_set(ssid, on)) {
            log(kLogResult, "DA: SS%X SWT %s failed", ssid, on ? "enable" : "disable");
            return DEBUG_AGENT_FAILED;
        }
        log(kLogResult, "DA: SS%X SWT %s", ssid, on ? "enabled" : "disabled");
        log(kLogInfo, "DA: %s SW trace %s", shown(ssid), on ? "enabled" : "disabled");
        return DEBUG_AGENT_DONE;
    }
    if (same(t, "event") && p.next + 1 < p.count && same(p.tokens[p.next + 1], "id")) {
        // swt SS enable|disable event id N
        p.next += 2;
        uint64_t id = 0;
        if (const uint32_t rc = number(p, 4, &id)) return rc;
        // Has to come before the next line, which indexes tag_valid with the subsystem.
        if (ssid > kSsidMax) return invalid(p, ss_at);
        // A single event needs the tag check passed in this same source: "swt modem enable event
        // id N" fails until "info check tag modem type event TAG" has succeeded. TRACER_EVENT_ALL
        // and the RPM go without it.
        const bool allowed = id == TRACER_EVENT_ALL || ssid == 4 || g_ctx.levels[g_ctx.depth].tag_valid[ssid];
        if (!allowed || !swt_event_set(ssid, uint32_t(id), on)) {
            log(kLogResult, "DA: SS%X SW event 0x%X %s failed", ssid, uint32_t(id), on ? "enable" : "disable");
            return DEBUG_AGENT_FAILED;
        }
        log(kLogResult, "DA: SS%X SW event 0x%X %s", ssid, uint32_t(id), on ? "enabled" : "disabled");
        return DEBUG_AGENT_DONE;
    }
    // swt SS enable|disable ENTITY
    uint32_t entity = 0;
    if (const uint32_t rc = named(p, kEntities, &entity)) return rc;
    if (ssid != 1 && !remote(ssid)) return invalid(p, ss_at);
    if (!swt_entity_set(ssid, entity, on)) {
        log(kLogResult, "DA: SS%X SW entity%u %s failed", ssid, entity, on ? "enable" : "disable");
        return DEBUG_AGENT_FAILED;
    }
    log(kLogResult, "DA: SS%X SW entity %u %s", ssid, entity, on ? "enabled" : "disabled");
    log(kLogInfo, "DA: %s SW entity %s", shown(ssid), on ? "enabled" : "disabled");
    return DEBUG_AGENT_DONE;
}

// Takes "state", "event id N" or an entity name, and needs at least one of them after get. Reading
// an event asks for no tag check, unlike switching it. RPM is refused together with the other
// subsystems that are neither local nor remote().
uint32_t swt_get(Parse &p, uint32_t ssid, uint32_t ss_at) {
    const char *t = peek(p);
    if (t == nullptr) {
        p.bad = p.next;
        return DEBUG_AGENT_PARAM_MISSING;
    }
    if (ssid != 1 && !remote(ssid)) return invalid(p, ss_at);
    if (same(t, "state")) {
        take(p);
        uint8_t state = 0;
        if (ssid == 1) state = tracer_is_enabled() ? 1 : 0;
        else if (zvdss_ctrl_swt_get(instance(ssid), &state) != 0) return DEBUG_AGENT_FAILED;
        log(kLogResult, "DA: SS%X SWT=%u TO DO", ssid, state);
        return DEBUG_AGENT_DONE;
    }
    if (same(t, "event") && p.next + 1 < p.count && same(p.tokens[p.next + 1], "id")) {
        p.next += 2;
        uint64_t id = 0;
        if (const uint32_t rc = number(p, 4, &id)) return rc;
        uint8_t state = 0;
        if (ssid == 1) state = tracer_event_is_on(uint32_t(id)) ? 1 : 0;
        else if (zvdss_ctrl_event_get(instance(ssid), uint32_t(id), &state) != 0) return DEBUG_AGENT_FAILED;
        log(kLogResult, "DA: SS%X SW envent0x%X=%u TO DO", ssid, uint32_t(id), state);
        return DEBUG_AGENT_DONE;
    }
    uint32_t entity = 0;
    if (const uint32_t rc = named(p, kEntities, &entity)) return rc;
    uint8_t state = 0;
    bool ok = true;
    if (ssid == 1) {
        state = tracer_entity_is_on(entity) ? 1 : 0;
    } else if (entity == ZVDSS_CTRL_ENTITY_ALL) {
        // On when any entity is.
        uint8_t bitmap[ZVDSS_CTRL_ENTITY_BITMAP_LEN] = {};
        ok = zvdss_ctrl_entity_get(instance(ssid), entity, bitmap, sizeof bitmap) == 0;
        for (uint8_t b : bitmap) state |= b != 0;
    } else {
        ok = zvdss_ctrl_entity_get(instance(ssid), entity, &state, 1) == 0;
    }
    if (!ok) {
        log(kLogResult, "DA: SS%X get SW entity state failed", ssid);
        return DEBUG_AGENT_FAILED;
    }
    log(kLogResult, "DA: SS%X SW entity0x%X=%u", ssid, entity, state);
    return DEBUG_AGENT_DONE;
}

// swt rpm set event destination N group N mask N
uint32_t swt_rpm_set(Parse &p, uint32_t ssid) {
    uint32_t entity = 0;
    if (const uint32_t rc = named(p, kEntities, &entity)) return rc;
    // Both words were known ones, but only rpm with event has this form, so the result is a format
    // error and no single parameter is named.
    if (ssid != 4 || entity != TRACER_ENTITY_EVENTS) return DEBUG_AGENT_FORMAT;
    bool have[3] = {};
    uint64_t values[3] = {};
    // In the order of the words given to choose below: destination has 4 bytes, group 1 and mask
    // 8. A group of 256 is refused as not fitting.
    static const uint32_t kSizes[] = {4, 1, 8};
    for (int i = 0; i < 3; ++i) {
        const int k = choose(p, {"destination", "group", "mask"});
        if (k < 0) return chosen_error(k);
        if (const uint32_t rc = number(p, kSizes[k], &values[k])) return rc;
        have[k] = true;
    }
    if (!have[0] || !have[1] || !have[2]) {
        p.bad = p.next;
        return DEBUG_AGENT_PARAM_MISSING;
    }
    if (zvdss_ctrl_rpm_events(instance(ssid), uint32_t(values[0]), uint8_t(values[1]), values[2]) != 0) {
        log(kLogResult, "DA: RPM event configuration failed");
        return DEBUG_AGENT_FAILED;
    }
    log(kLogResult, "DA: RPM event configured");
    return DEBUG_AGENT_DONE;
}

// Tracing, every entity and every event of one subsystem off.
bool swt_all_off(uint32_t ssid) {
    // All three calls run before their results are combined; chaining the calls with && would skip
    // the entities and events after a failed first call.
    const bool a = swt_state_set(ssid, false);
    const bool b = swt_entity_set(ssid, TRACER_ENTITY_ALL, false);
    const bool c = swt_event_set(ssid, TRACER_EVENT_ALL, false);
    return a && b && c;
}

uint32_t swt_reset(uint32_t ssid) {
    bool ok = true;
    if (ssid == 4) {
        // Sets destination 0 and an empty mask for groups 0 to 15 and stops at the first group
        // that fails.
        for (uint32_t group = 0; group < 16 && ok; ++group) ok = zvdss_ctrl_rpm_events(instance(4), 0, uint8_t(group), 0) == 0;
    } else if (ssid == kSsidAll) {
        // The call stands left of ok, so the subsystems after a failed one still get their calls
        // while the failure is kept for the result.
        for (uint32_t s = 1; s <= kSsidMax; ++s) ok = swt_all_off(s) && ok;
    } else {
        ok = swt_all_off(ssid);
    }
    return ok ? DEBUG_AGENT_DONE : DEBUG_AGENT_FAILED;
}

uint32_t cmd_swt(Parse &p) {
    uint32_t ssid = 0;
    // Noted before subsystem() moves p.next, for the refusals in swt_set and swt_get that come
    // after more tokens were taken.
    const uint32_t ss_at = p.next;
    if (const uint32_t rc = subsystem(p, &ssid)) return rc;
    const int c = choose(p, {"enable", "disable", "get", "set", "reset"});
    if (c < 0) return chosen_error(c);
    switch (c) {
    case 0:
    case 1: return swt_set(p, ssid, ss_at, c == 0);
    case 2: return swt_get(p, ssid, ss_at);
    case 3: return swt_rpm_set(p, ssid);
    default: return swt_reset(ssid);
    }
}

// ---- odl -------------------------------------------------------------------------------

uint32_t cmd_odl(Parse &p) {
    const int c = choose(p, {"fname", "start", "stop", "bcount"});
    if (c < 0) return chosen_error(c);
    static const char *const kTexts[] = {"DA: odl fname", "DA: odl start", "DA: odl stopr", "DA: odl bcount"};
    log(kLogResult, "%s", kTexts[c]);
    return DEBUG_AGENT_DONE;
}

// The row with the empty name ends the search in lookup and has to stay last. An empty quoted
// token does not match it but is reported as invalid.
constexpr Row kTop[] = {
    {"info", cmd_info}, {"reset", cmd_reset}, {"startup", cmd_startup}, {"delay", cmd_delay},
    {"end", cmd_end},   {"sink", cmd_sink},   {"etm", cmd_etm},         {"stm", cmd_stm},
    {"hwe", cmd_hwe},   {"cti", cmd_cti},     {"swt", cmd_swt},         {"odl", cmd_odl},
    {"", nullptr},
};

}  // namespace

// p.next has to be 0 on entry, as tokenize leaves it. A result other than DEBUG_AGENT_DONE ends
// the run.
uint32_t execute(Parse &p) { return lookup(kTop, p); }

}  // namespace debug_agent
