// The thermal engine's configuration: the built-in sections and the text
// file that overlays them.
#include "thermal_config.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "efs.h"

namespace {

using std::string_view;

// Set to 1 by a "debug" line ahead of the first section and read through thermal_config_debug.
// Nothing here puts it back to 0, so it stays set through later loads, even of a file without that
// line.
int g_debug;

// One row becomes one monitor section with a single threshold holding a single action. The clear
// level sits on the far side of the trigger: below it in a rising row (95000 and 93000), above it
// in a descending one (5000 and 10000).
struct BuiltIn {
    const char *desc;
    const char *sensor;
    int32_t sampling;
    int32_t descending;
    int32_t trig;
    int32_t clr;
    const char *device;
    int32_t info;
};

// The sections of thermal target 6, the only target with any.
constexpr BuiltIn kTarget6[] = {
    {"VDD_RSTR_MONITOR-TSENS0", "tsens_tz_sensor0", 1000, 1, 5000, 10000, "vdd_restriction", 1},
    {"VDD_RSTR_MONITOR-TSENS2", "tsens_tz_sensor2", 1000, 1, 5000, 10000, "vdd_restriction", 1},
    {"CPU-MONITOR0", "tsens_tz_sensor4", 100, 0, 95000, 93000, "cpu", 1190400},
    {"CPU-MONITOR1", "tsens_tz_sensor4", 100, 0, 97000, 94000, "cpu", 1094400},
    {"CPU-MONITOR2", "tsens_tz_sensor4", 100, 0, 99000, 96000, "cpu", 800000},
};

// Cuts names longer than 32 characters instead of rejecting them. The source is a view with no
// terminator of its own, so the NUL is added here; taking the array by reference fixes the
// destination at 33 bytes.
void copy_name(char (&dst)[THERM_NAME_LEN + 1], string_view src) {
    const size_t n = std::min<size_t>(src.size(), THERM_NAME_LEN);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// A newline counts as blank too, so a value has to be cut at its line end before split sees it, or
// tokens of the next line would join it.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The lengths are compared first, so a field name never matches by its beginning alone:
// "set_point" and "set_point_clr" stay distinct.
bool same_nocase(string_view a, const char *b) {
    const size_t n = strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Reads one decimal integer from the front of text; false when none.
bool read_int(string_view text, int32_t *out) {
    // The view is not terminated and strtoll needs a NUL, hence the copy. A text of 24 characters
    // or more is refused, not cut, since a cut number would be a different number.
    char buf[24];
    if (text.empty() || text.size() >= sizeof buf) return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    char *end = nullptr;
    const long long v = strtoll(buf, &end, 10);
    // The whole text has to be the number: "5000" passes, "5000ms" does not. Parsing as long long
    // lets the range check catch what an int32_t cannot hold, and strtoll's saturated result on
    // overflow fails the same check. On failure *out keeps its old value.
    if (end == buf || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Same contract as read_int: the entire text must be consumed and *out is untouched on failure.
// The finite check also turns away "inf" and "nan", which strtof accepts.
bool read_float(string_view text, float *out) {
    char buf[32];
    if (text.empty() || text.size() >= sizeof buf) return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    char *end = nullptr;
    const float v = strtof(buf, &end);
    // An overflowing text is no number either.
    if (end == buf || *end != '\0' || !isfinite(v)) return false;
    *out = v;
    return true;
}

// Blank-separated tokens of a value, at most max of them.
uint32_t split(string_view text, string_view *out, uint32_t max, char sep = 0) {
    // Runs of separators count as one, so no empty token comes out: "a++b" split on '+' gives two
    // tokens. Whatever follows the first max tokens is dropped without a message. The tokens are
    // views into text and live only as long as it does.
    uint32_t n = 0;
    size_t i = 0;
    while (i < text.size() && n < max) {
        const auto is_sep = [&](char c) { return sep != 0 ? c == sep : blank(c); };
        while (i < text.size() && is_sep(text[i])) ++i;
        if (i >= text.size()) break;
        const size_t start = i;
        while (i < text.size() && !is_sep(text[i])) ++i;
        out[n++] = text.substr(start, i - start);
    }
    return n;
}

// A list of 1..8 integers; 0 when the first cannot be read.
uint32_t read_int_list(string_view text, int32_t *out) {
    // Reading stops at the first bad item and keeps those before it: "90000 x 95000" yields 1
    // item, not 2. The caller's array needs room for THERM_MAX_THRESHOLDS values, and a ninth
    // number is ignored.
    string_view tok[THERM_MAX_THRESHOLDS];
    const uint32_t n = split(text, tok, THERM_MAX_THRESHOLDS);
    uint32_t got = 0;
    for (; got < n; ++got)
        if (!read_int(tok[got], &out[got])) break;
    if (got != 0) therm_log_print(2, 1, "No. of items found : %u", got);
    return got;
}

// Borrows the caller's name array without copying it, so the array must outlive the parser.
struct Names {
    const char *const *list;
    uint32_t count;
    bool has(string_view name) const {
        for (uint32_t i = 0; i < count; ++i) {
            // The listed name's length is bounded by THERM_NAME_LEN, so an entry filling all 32
            // characters needs no terminator. A longer name from the file can match nothing. Case
            // is ignored, but callers store the file's spelling, not the list's.
            const size_t n = strnlen(list[i], THERM_NAME_LEN);
            if (name.size() == n && strncasecmp(name.data(), list[i], n) == 0) return true;
        }
        return false;
    }
};

// Makes one pass over the text and writes straight into the settings list. run cuts the text into
// sections, section cuts a body into fields, and the field method for the section's algorithm
// stores each value. There is no rollback: whatever was stored before an error remains.
class Parser {
public:
    Parser(thermal_setting_t *s, string_view text, Names sensors, Names devices)
        : s_(s), text_(text), sensors_(sensors), devices_(devices) {}

    // Returns 0 at the end of the text, or -14 for a header without ']', a field before the first
    // section with no value, or a section that cannot be allocated. Bad fields inside a section do
    // not end the parse; they disable that section alone.
    int run() {
        therm_log_print(1, 0, "Loading configuration file...");
        therm_log_print(1, 1, "Config file read (%u bytes)", static_cast<unsigned>(text_.size()));
        size_t pos = 0;
        while (true) {
            while (pos < text_.size() && blank(text_[pos])) ++pos;
            if (pos >= text_.size()) return 0;
            if (text_[pos] == '[') {
                const size_t close = text_.find(']', pos + 1);
                if (close == string_view::npos) {
                    therm_log_print(0, 0, "Error in file");
                    return -14;
                }
                // A body runs to the next '[' wherever it stands, even in the middle of a line, so
                // a value inside a section cannot contain that character. It also means that once
                // a section has begun, later lines belong to some section and the general fields
                // below are no longer reached.
                size_t end = text_.find('[', close + 1);
                if (end == string_view::npos) end = text_.size();
                if (!section(text_.substr(pos + 1, close - pos - 1), text_.substr(close + 1, end - close - 1)))
                    return -14;
                pos = end;
                continue;
            }
            // A field outside any section.
            size_t name_end = pos;
            while (name_end < text_.size() && !blank(text_[name_end]) && text_[name_end] != '[') ++name_end;
            const string_view name = text_.substr(pos, name_end - pos);
            // The value is the rest of the line. The name holds at least one character, because
            // blanks and '[' were dealt with above, so the loop moves forward on each pass.
            size_t line_end = text_.find('\n', name_end);
            if (line_end == string_view::npos) line_end = text_.size();
            const string_view value = trim(text_.substr(name_end, line_end - name_end));
            pos = line_end;
            // Tested before the empty-value check because "debug" needs no value; placed after it,
            // a bare "debug" line would fail the whole file.
            if (same_nocase(name, "debug")) {
                therm_log_print(1, 0, "Debug output enabled from config");
                g_debug = 1;
                continue;
            }
            if (value.empty()) {
                therm_log_print(0, 0, "Error in file");
                return -14;
            }
            if (same_nocase(name, "sampling")) {
                int32_t v[THERM_MAX_THRESHOLDS];
                // Only the first number counts here, so "sampling 3000 x" is taken as 3000, while
                // the same field inside a section has to be one clean number.
                if (read_int_list(value, v) == 0) {
                    therm_log_print(0, 0, "Invalid sampling value");
                    continue;
                }
                s_->sample_period_ms = at_least_min(v[0]);
                continue;
            }
            log_unknown(name);
        }
    }

private:
    static string_view trim(string_view v) {
        while (!v.empty() && blank(v.front())) v.remove_prefix(1);
        while (!v.empty() && blank(v.back())) v.remove_suffix(1);
        return v;
    }

    // Raises file values to 250 ms, so "sampling 100" becomes 250. Negative input is raised too,
    // which keeps a -1 in the file from looking like the unset mark. The built-in rows do not pass
    // through here and may hold 100.
    static int32_t at_least_min(int32_t v) {
        if (v < THERM_MIN_SAMPLING) {
            therm_log_print(0, 1, "Sampling time specified too low, using %d ms", THERM_MIN_SAMPLING);
            return THERM_MIN_SAMPLING;
        }
        return v;
    }

    static void log_unknown(string_view name) {
        therm_log_print(0, 1, "Ignoring unknown field '%.*s'", static_cast<int>(name.size()), name.data());
    }

    // A section named like an existing one edits that record in place, so the fields the file
    // leaves out keep their built-in or earlier values. The comparison respects case, unlike that
    // of field names, and uses the cut name: two names that share their first 32 characters are
    // the same section.
    setting_info *find_or_create(string_view name) {
        char desc[THERM_NAME_LEN + 1];
        copy_name(desc, name);
        for (setting_info *i = s_->list; i != nullptr; i = i->next) {
            if (strncmp(i->desc, desc, THERM_NAME_LEN) == 0) {
                therm_log_print(2, 1, "Found section '%s'", desc);
                return i;
            }
        }
        therm_log_print(2, 1, "Create section '%s'", desc);
        auto *info = static_cast<setting_info *>(calloc(1, sizeof(setting_info)));
        if (info == nullptr) {
            therm_log_print(0, 0, "Failed to alloc tm struct setting_info");
            return nullptr;
        }
        memcpy(info->desc, desc, sizeof desc);
        // With the algorithm unset, section treats every field except algo_type as unknown.
        info->algo_type = ALGO_IDX_UNSET;
        info->from_file = 1;
        // -1 means "not given". post_process looks for exactly this value in monitor sections to
        // decide whether a default applies; the 0 left by calloc would pass for a real period.
        info->tm.sampling_period_ms = -1;
        info->pid.sampling_period_ms = -1;
        info->ss.sampling_period_ms = -1;
        // From here the list owns the record, and free_settings releases it.
        add_setting(s_, info);
        return info;
    }

    // One line of a section: its field name and the value up to the end
    // of the line.
    struct Field {
        string_view name;
        string_view value;
    };
    // Takes one line off the front of body, which shrinks for the caller. The newline stays behind
    // and is skipped as a blank by the next call. A line with only a name succeeds with an empty
    // value, so each field decides whether it needs one; false means nothing but blanks was left.
    static bool next_field(string_view &body, Field *f) {
        while (!body.empty() && blank(body.front())) body.remove_prefix(1);
        if (body.empty()) return false;
        size_t name_end = 0;
        while (name_end < body.size() && !blank(body[name_end])) ++name_end;
        f->name = body.substr(0, name_end);
        size_t line_end = body.find('\n', name_end);
        if (line_end == string_view::npos) line_end = body.size();
        f->value = trim(body.substr(name_end, line_end - name_end));
        body.remove_prefix(line_end);
        return true;
    }

    // False means only that memory ran out, which ends the whole parse. Any other trouble is
    // logged and returns true, so the following sections are still read.
    bool section(string_view name, string_view body) {
        setting_info *info = find_or_create(name);
        if (info == nullptr) return false;
        Field f{};
        if (info->from_file) {
            // Peeks through a copy of the view, so the main loop sees the algo_type line again and
            // acts on it. The rule applies to each block of a section the file created, also when
            // its name is repeated; built-in sections already have an algorithm and may start with
            // any field.
            string_view peek = body;
            if (!next_field(peek, &f)) {
                therm_log_print(0, 1, "%s: Error in section", info->desc);
                return true;
            }
            if (!same_nocase(f.name, "algo_type")) {
                therm_log_print(0, 1, "%s: algo_type field not first field in section", info->desc);
                return true;
            }
        }
        while (next_field(body, &f)) {
            if (same_nocase(f.name, "algo_type")) {
                therm_log_print(1, 1, "Algo Type '%.*s'", static_cast<int>(f.value.size()), f.value.data());
                if (same_nocase(f.value, "monitor")) info->algo_type = MONITOR_ALGO_TYPE;
                else if (same_nocase(f.value, "pid")) info->algo_type = PID_ALGO_TYPE;
                else if (same_nocase(f.value, "ss")) info->algo_type = SS_ALGO_TYPE;
                else {
                    therm_log_print(0, 1, "Unknown algo '%.*s'", static_cast<int>(f.value.size()), f.value.data());
                    therm_log_print(0, 2, "%s: Uknown algo type for section %s", "parse_config", info->desc);
                    // The algorithm keeps its former value; only the flag takes the section out of
                    // use. The remaining lines of this block are not read.
                    info->disable = 1;
                    return true;
                }
                continue;
            }
            // A field method reports two separate things: known false for a name it does not
            // handle, which is logged and skipped, and a non-null text for a value it cannot use,
            // which disables the section.
            const char *invalid = nullptr;
            bool known = true;
            switch (info->algo_type) {
            case MONITOR_ALGO_TYPE: invalid = monitor_field(info, f, &known); break;
            case PID_ALGO_TYPE: invalid = pid_field(info, f, &known); break;
            case SS_ALGO_TYPE: invalid = ss_field(info, f, &known); break;
            default: known = false; break;
            }
            if (!known) {
                log_unknown(f.name);
                continue;
            }
            if (invalid != nullptr) {
                // The rest of the block is dropped with the section.
                therm_log_print(0, 0, "%s", invalid);
                // Fields stored before the bad one stay. A later block of the same section can
                // still clear the flag with "disable 0".
                info->disable = 1;
                return true;
            }
        }
        return true;
    }

    void found(const Field &f) {
        therm_log_print(2, 1, "Found field '%.*s'", static_cast<int>(f.name.size()), f.name.data());
    }

    // Fields every algorithm has; nullptr when handled, else the invalid
    // text; *known false when the name is not one of them.
    const char *common_field(setting_info *info, const Field &f, int32_t *sampling, char *device, bool *known) {
        if (same_nocase(f.name, "sampling")) {
            found(f);
            int32_t v = 0;
            // The period is written only after a successful read, so a bad value leaves the
            // earlier one in the record.
            if (!read_int(f.value, &v)) return "Invalid sampling value";
            *sampling = at_least_min(v);
        } else if (same_nocase(f.name, "disable")) {
            found(f);
            int32_t v = 0;
            if (!read_int(f.value, &v)) return "Invalid disable value";
            info->disable = v != 0;
        } else if (same_nocase(f.name, "sensor")) {
            found(f);
            string_view tok[1];
            if (split(f.value, tok, 1) != 1) return "Invalid sensor";
            // An unknown sensor is only logged: its name is stored all the same and the section is
            // not disabled here. Only the first word of the value is used.
            if (!sensors_.has(tok[0]))
                therm_log_print(0, 3, "%s: Unknown sensor %.*s", info->desc, static_cast<int>(tok[0].size()),
                                tok[0].data());
            copy_name(info->sensor, tok[0]);
        } else if (device != nullptr && same_nocase(f.name, "device")) {
            found(f);
            string_view tok[1];
            if (split(f.value, tok, 1) != 1) return "Invalid device";
            if (!devices_.has(tok[0]))
                therm_log_print(0, 3, "%s: Unknown device %.*s", info->desc, static_cast<int>(tok[0].size()),
                                tok[0].data());
            // device is a bare pointer, while copy_name needs an array whose size it can see, so
            // the name is built locally first. The memcpy then writes THERM_NAME_LEN + 1 bytes,
            // and the caller's field must be that long.
            char name[THERM_NAME_LEN + 1];
            copy_name(name, tok[0]);
            memcpy(device, name, sizeof name);
        } else {
            *known = false;
        }
        return nullptr;
    }

    const char *monitor_field(setting_info *info, const Field &f, bool *known) {
        tm_setting &tm = info->tm;
        // The shared fields are tried first. Only when they do not claim the name is known set
        // back to true for the checks below. The null device makes "device" an unknown field here,
        // since a monitor section names its devices in "actions".
        const char *r = common_field(info, f, &tm.sampling_period_ms, nullptr, known);
        if (*known) return r;
        *known = true;
        int32_t v[THERM_MAX_THRESHOLDS];
        if (same_nocase(f.name, "thresholds") || same_nocase(f.name, "thresholds_clr")) {
            found(f);
            const bool clr = same_nocase(f.name, "thresholds_clr");
            const uint32_t n = read_int_list(f.value, v);
            if (n == 0) return clr ? "Invalid thresholds_clr" : "Invalid thresholds";
            // The lists are tied together by position: the n-th trigger, clear level, action group
            // and info group all describe t[n]. Their lengths are counted separately and
            // reconciled in post_process, so the lines may come in any order.
            for (uint32_t i = 0; i < n; ++i) (clr ? tm.t[i].lvl_clr : tm.t[i].lvl_trig) = v[i];
            (clr ? tm._n_to_clear : tm._n_thresholds) = n;
        } else if (same_nocase(f.name, "actions")) {
            found(f);
            string_view levels[THERM_MAX_THRESHOLDS];
            // Blanks separate levels and '+' separates actions within a level:
            // "cpu+vdd_restriction cpu" gives two levels, the first with two actions and the
            // second with one. Blanks around the '+' would make it a level of its own.
            const uint32_t n = split(f.value, levels, THERM_MAX_THRESHOLDS);
            if (n == 0) return "Invalid actions";
            for (uint32_t i = 0; i < n; ++i) {
                string_view names[THERM_MAX_ACTIONS];
                const uint32_t k = split(levels[i], names, THERM_MAX_ACTIONS, '+');
                for (uint32_t j = 0; j < k; ++j) {
                    therm_action &a = tm.t[i].actions[j];
                    therm_log_print(2, 2, "Found action '%.*s'", static_cast<int>(names[j].size()), names[j].data());
                    if (devices_.has(names[j])) {
                        copy_name(a.device, names[j]);
                    } else {
                        therm_log_print(0, 2, "Unknown action '%.*s'", static_cast<int>(names[j].size()),
                                        names[j].data());
                        // An unknown device keeps its slot with an empty name. Dropping it would
                        // shift the later actions away from their entries in "action_info".
                        a.device[0] = '\0';
                    }
                    therm_log_print(1, 3, "Threshold %u Action[%u] : %s", i, j, a.device);
                }
                // The action count comes from "actions" alone. Infos beyond it are stored but not
                // counted, and an action without an info keeps the number already in the record, 0
                // in a new section.
                tm.t[i].num_actions = k;
            }
            tm._n_actions = n;
        } else if (same_nocase(f.name, "action_info")) {
            found(f);
            string_view levels[THERM_MAX_THRESHOLDS];
            const uint32_t n = split(f.value, levels, THERM_MAX_THRESHOLDS);
            if (n == 0) return "Invalid action info";
            for (uint32_t i = 0; i < n; ++i) {
                string_view infos[THERM_MAX_ACTIONS];
                const uint32_t k = split(levels[i], infos, THERM_MAX_ACTIONS, '+');
                for (uint32_t j = 0; j < k; ++j) {
                    // Infos read before the bad one are already stored, but _n_action_info is not
                    // updated, because the method returns first.
                    if (!read_int(infos[j], &tm.t[i].actions[j].info)) return "Invalid action info";
                    therm_log_print(1, 3, "Threshold %u Action Info[%u] : %d", i, j, tm.t[i].actions[j].info);
                }
            }
            tm._n_action_info = n;
        } else if (same_nocase(f.name, "descending")) {
            found(f);
            therm_log_print(1, 0, "Descending threshold triggers");
            // The presence of the line is enough; its value is not looked at. No field sets the
            // flag back to 0.
            tm.descending_thresh = 1;
        } else {
            *known = false;
        }
        return nullptr;
    }

    const char *pid_field(setting_info *info, const Field &f, bool *known) {
        pid_setting &p = info->pid;
        const char *r = common_field(info, f, &p.sampling_period_ms, p.device, known);
        if (*known) return r;
        *known = true;
        struct FloatRow {
            const char *name;
            float *to;
        };
        // The table ties each factor's field name to its member, so a new factor needs only a new
        // row.
        const FloatRow floats[] = {
            {"p_const", &p.p_const}, {"i_const", &p.i_const}, {"d_const", &p.d_const}, {"err_weight", &p.err_weight}};
        for (const FloatRow &row : floats) {
            if (!same_nocase(f.name, row.name)) continue;
            found(f);
            // An unreadable factor is ignored.
            if (read_float(f.value, row.to))
                therm_log_print(2, 2, "%s: %f", row.name, static_cast<double>(*row.to));
            // Handled either way: a factor that cannot be read keeps its earlier value and the
            // section stays enabled, unlike the integer fields below.
            return nullptr;
        }
        int32_t v = 0;
        if (same_nocase(f.name, "i_samples")) {
            found(f);
            if (!read_int(f.value, &v)) return "Invalid sampling value";
            // The window must be at least 1; zero or a negative number is replaced by 11 and the
            // section goes on.
            if (v > 0) {
                p.i_samples = v;
            } else {
                therm_log_print(0, 1, "Sampling window invalid, using %d", 11);
                p.i_samples = 11;
            }
        } else if (same_nocase(f.name, "dev_units_per_calc")) {
            found(f);
            if (!read_int(f.value, &v)) return "Invalid units per C value";
            p.units_per_C = v;
        } else if (same_nocase(f.name, "set_point") || same_nocase(f.name, "set_point_clr")) {
            found(f);
            if (!read_int(f.value, &v)) return "Invalid set_point value";
            (same_nocase(f.name, "set_point") ? p.set_point : p.set_point_clr) = v;
        } else {
            *known = false;
        }
        return nullptr;
    }

    // Follows the pattern of pid_field: shared fields first, then its own, with an unreadable
    // integer disabling the section.
    const char *ss_field(setting_info *info, const Field &f, bool *known) {
        ss_setting &ss = info->ss;
        const char *r = common_field(info, f, &ss.sampling_period_ms, ss.device, known);
        if (*known) return r;
        *known = true;
        int32_t v = 0;
        if (same_nocase(f.name, "set_point")) {
            found(f);
            if (!read_int(f.value, &v)) return "Invalid set_point value";
            ss.set_point = v;
        } else if (same_nocase(f.name, "set_point_clr")) {
            found(f);
            if (!read_int(f.value, &v)) return "Invalid set_point_clr value";
            ss.set_point_clr = v;
        } else if (same_nocase(f.name, "time_constant")) {
            found(f);
            if (!read_int(f.value, &v)) return "Invalid Time Constant value";
            // A negative constant is logged and taken as 0 instead of disabling the section.
            if (v < 0) {
                therm_log_print(0, 1, "Invalid TC specified %d ms", v);
                v = 0;
            }
            ss.time_constant = v;
        } else {
            *known = false;
        }
        return nullptr;
    }

    thermal_setting_t *s_;
    string_view text_;
    Names sensors_;
    Names devices_;
};

// sort_int_arr: the levels are sorted as records, by threshold.
void sort_levels(tm_setting &tm) {
    // Needs num_thresholds to be final. Whole records move, so a level keeps its clear value and
    // actions: triggers "95000 90000" with clears "93000 88000" become 90000/88000, then
    // 95000/93000. Levels with equal triggers keep their file order.
    const uint32_t n = tm.num_thresholds;
    const bool desc = tm.descending_thresh != 0;
    std::stable_sort(tm.t, tm.t + n, [desc](const therm_threshold &a, const therm_threshold &b) {
        return desc ? a.lvl_trig > b.lvl_trig : a.lvl_trig < b.lvl_trig;
    });
}

// Runs over the whole list, built-in sections included, so it must give the same result for a
// record the file never touched.
void post_process(thermal_setting_t *s) {
    for (setting_info *i = s->list; i != nullptr; i = i->next) {
        if (i->algo_type != MONITOR_ALGO_TYPE) continue;
        tm_setting &tm = i->tm;
        if (tm._n_thresholds == 0) i->disable = 1;
        // Only levels present in all four lists count: 3 triggers, 2 clears, 3 action groups and 3
        // infos leave 2 levels. This happens before sorting, so the levels lost are the last ones
        // written, not the highest or lowest.
        tm.num_thresholds = std::min({tm._n_thresholds, tm._n_to_clear, tm._n_actions, tm._n_action_info});
        if (tm.num_thresholds > 1) sort_levels(tm);
        // fallback_sampling_values: the configured default, else the built-in one.
        if (s->sample_period_ms > 0 && tm.sampling_period_ms == -1) {
            // Overwriting the -1 makes the period look given from now on, so a second parse with
            // another general "sampling" does not change it.
            tm.sampling_period_ms = s->sample_period_ms;
            therm_log_print(1, 3, "Using configured default sampling period %dms for section[%s] sensor[%s]",
                            tm.sampling_period_ms, i->desc, i->sensor);
        } else if (tm.sampling_period_ms == -1) {
            tm.sampling_period_ms = THERM_DEFAULT_SAMPLING;
            therm_log_print(1, 3, "Using default sampling period  %dms for section[%s] sensor[%s]\n",
                            tm.sampling_period_ms, i->desc, i->sensor);
        }
        therm_log_print(1, 3, "Desc '%s' Sensor '%s' config:  sampling %d", i->desc, i->sensor, tm.sampling_period_ms);
        for (uint32_t l = 0; l < tm.num_thresholds; ++l)
            for (uint32_t a = 0; a < tm.t[l].num_actions; ++a)
                therm_log_print(1, 4, " %d %d %s %d", tm.t[l].lvl_trig, tm.t[l].lvl_clr,
                                tm.t[l].actions[a].device[0] != '\0' ? tm.t[l].actions[a].device : "unknown",
                                tm.t[l].actions[a].info);
    }
}

}  // namespace

extern "C" {

int thermal_config_debug(void) { return g_debug; }

// Must run before anything is added. It drops the list pointer without freeing, so a list in use
// has to go through free_settings first. The -1 says that no general sampling period is
// configured.
void init_settings(thermal_setting_t *settings) {
    settings->sample_period_ms = -1;
    settings->list = nullptr;
}

void free_settings(thermal_setting_t *settings) {
    for (setting_info *i = settings->list; i != nullptr;) {
        // The link is read before the record that holds it is freed.
        setting_info *next = i->next;
        free(i);
        i = next;
    }
    // An empty list makes a second call harmless. The general sampling period is left as it was.
    settings->list = nullptr;
}

// Takes ownership, so the record must come from malloc or calloc. Names are not checked for
// duplicates, and sections end up in reverse order: the last built-in row, CPU-MONITOR2, heads the
// list.
void add_setting(thermal_setting_t *settings, setting_info *info) {
    info->next = settings->list;
    settings->list = info;
}

// Has to run before the file is parsed, as the file edits these records by name. Calling it twice
// on one list would add each row twice.
int thermal_monitor_init_data(thermal_setting_t *settings, int target) {
    if (target != 6) {
        therm_log_print(0, 1, "%s: ERROR Uknown device", "thermal_monitor_init_data");
        return -1;
    }
    for (const BuiltIn &b : kTarget6) {
        auto *info = static_cast<setting_info *>(calloc(1, sizeof(setting_info)));
        // Rows added so far stay in the list and are released by free_settings.
        if (info == nullptr) return -1;
        copy_name(info->desc, b.desc);
        copy_name(info->sensor, b.sensor);
        info->algo_type = MONITOR_ALGO_TYPE;
        tm_setting &tm = info->tm;
        tm.sampling_period_ms = b.sampling;
        tm.descending_thresh = b.descending;
        tm.num_thresholds = 1;
        // The four list lengths must be set along with num_thresholds, because post_process
        // recomputes it from them. Left at 0 they would give no levels and disable the section.
        // The file can also replace one of the lists and leave the other three at length 1.
        tm._n_thresholds = tm._n_to_clear = tm._n_actions = tm._n_action_info = 1;
        tm.t[0].lvl_trig = b.trig;
        tm.t[0].lvl_clr = b.clr;
        tm.t[0].num_actions = 1;
        copy_name(tm.t[0].actions[0].device, b.device);
        tm.t[0].actions[0].info = b.info;
        add_setting(settings, info);
    }
    return 0;
}

int parse_config_text(thermal_setting_t *settings, const char *text, uint32_t len, const char *const *sensors,
                      uint32_t num_sensors, const char *const *devices, uint32_t num_devices) {
    // strnlen ends the text at its NUL or at len, whichever comes first. The parser keeps views of
    // the text and the name lists, but names are copied into the records, so the inputs are needed
    // only during this call.
    Parser p(settings, string_view(text, strnlen(text, len)), Names{sensors, num_sensors},
             Names{devices, num_devices});
    const int r = p.run();
    // Sections parsed before a failure stay, as they are.
    post_process(settings);
    return r;
}

// On -5 the settings are untouched and the built-in sections stand as they were. On -14 from the
// parse, sections read before the error remain in the list.
int load_config(thermal_setting_t *settings, const char *path) {
    if (path == nullptr) path = THERM_CONFIG_PATH;
    // One buffer is shared by all calls, so two loads must not overlap. It is cleared first so
    // that nothing of an earlier, longer file remains.
    static char buf[THERM_CONFIG_BUFFER];
    memset(buf, 0, sizeof buf);
    efs_stat_info st{};
    int got = -1;
    // An empty file is treated like a missing one: got stays -1 and the result is -5.
    if (efs_stat(path, &st) == 0 && st.st_size > 0) {
        // The buffer keeps its last byte for the terminating NUL: a longer
        // file is read no further.
        const uint32_t want = std::min<uint32_t>(st.st_size, THERM_CONFIG_BUFFER - 1);
        const int fd = efs_open(path, EFS_O_RDONLY, 0);
        if (fd >= 0) {
            uint32_t total = 0;
            // A read may return fewer bytes than asked, so it repeats until want is reached. An
            // error or an early end stops the loop, and the bytes already read are still parsed.
            while (total < want) {
                const int32_t n = efs_read(fd, buf + total, want - total);
                if (n <= 0) break;
                total += static_cast<uint32_t>(n);
            }
            efs_close(fd);
            if (total > 0) got = static_cast<int>(total);
        }
        if (got > 0 && st.st_size > static_cast<uint32_t>(got))
            therm_log_print(0, 2, "Config file '%s' longer than %u bytes: the rest is ignored", path,
                            THERM_CONFIG_BUFFER - 1);
    }
    buf[THERM_CONFIG_BUFFER - 1] = '\0';
    if (got <= 0) {
        therm_log_print(0, 1, "Unable to open config file '%s'", path);
        return -5;
    }

    uint32_t ns = 0, nd = 0;
    // The first call, without an array, only asks for the length; the names are fetched once there
    // is room for them.
    if (sensors_manager_get_list(nullptr, &ns) != 0) {
        therm_log_print(0, 0, "Failed to get sensor list length");
        return -14;
    }
    if (devices_manager_get_list(nullptr, &nd) != 0) {
        therm_log_print(0, 0, "Failed to get tmd list length");
        return -14;
    }
    // At least one element is requested, because calloc of zero may return null, which the checks
    // below would take for a lack of memory.
    auto *snames = static_cast<char(*)[THERM_NAME_LEN]>(calloc(ns ? ns : 1, THERM_NAME_LEN));
    auto *dinfo = static_cast<device_info *>(calloc(nd ? nd : 1, sizeof(device_info)));
    auto *sptr = static_cast<const char **>(calloc(ns ? ns : 1, sizeof(char *)));
    auto *dptr = static_cast<const char **>(calloc(nd ? nd : 1, sizeof(char *)));
    int r = 0;
    if (snames == nullptr || sptr == nullptr) {
        therm_log_print(0, 0, "Failed to alloc ts_info_arr");
        r = -14;
    } else if (dinfo == nullptr || dptr == nullptr) {
        therm_log_print(0, 0, "Failed to alloc tmd_info_arr");
        r = -14;
    } else if (sensors_manager_get_list(snames, &ns) != 0) {
        therm_log_print(0, 0, "Failed to get sensor list");
        r = -14;
    } else if (devices_manager_get_list(dinfo, &nd) != 0) {
        therm_log_print(0, 0, "Failed to get tmd list");
        r = -14;
    } else {
        for (uint32_t i = 0; i < ns; ++i) {
            // The terminator is forced into the last byte, so a listed name compares with at most
            // 31 characters.
            snames[i][THERM_NAME_LEN - 1] = '\0';
            // Points into snames, which therefore has to stay allocated until the parse has
            // finished.
            sptr[i] = snames[i];
        }
        for (uint32_t i = 0; i < nd; ++i) {
            dinfo[i].name[THERM_NAME_LEN - 1] = '\0';
            dptr[i] = dinfo[i].name;
        }
        if (parse_config_text(settings, buf, static_cast<uint32_t>(got), sptr, ns, dptr, nd) != 0) {
            therm_log_print(0, 1, "Failed to parse config file '%s'", path);
            r = -14;
        }
    }
    // All paths after the allocations meet here. free accepts null, so a partly failed set of
    // allocations needs no separate cleanup.
    free(snames);
    free(dinfo);
    free(sptr);
    free(dptr);
    return r;
}

}  // extern "C"
