// The port-map file "rdm_config.csv": a fixed header, then one row
// "id,device,current service,default service," per device that has one,
// NUL bytes up to 2048.
//
// The file is writable from the host, so the reader trusts nothing: it reads
// within the buffer only, one line at a time, and a row whose fields do not
// fit the mapper's 39-character field is skipped whole.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "rdm_internal.h"

namespace rdm_internal {

namespace {

constexpr char kHeaderMark[] = "#------HEADER: May be removed------\n";
constexpr char kDoNotModify[] = "# Do NOT modify Format Version above or file will be regenerated!\n";
constexpr char kLineFormat[] =
    "# Required line format: \"ID,Device_Name,Mapped_Service,Default_Service,\"\n";
constexpr char kPairRule[] =
    "# \"ID,Device_Name\" pair must be valid RDM device ID coupled with correct name!\n";
constexpr char kServiceRule[] =
    "# \"Mapped_Service\", and \"Default_Service\" if present, must be valid RDM services!\n";

constexpr int kFields = 4;
constexpr int kIdOutOfRange = 1000;  // any id value beyond the devices

bool blank(char c) { return c == ' ' || c == '\t' || c == '\0'; }
// A field's value ends at white space, a separator or a line end; a line
// edited on a host may end in "\r\n".
bool ends_value(char c) { return blank(c) || c == ',' || c == '\n' || c == '\r'; }

// The fields of one row: each the first word of its comma-separated part.
struct row_fields {
    std::string_view value[kFields];
    bool too_long;
};

row_fields split_row(std::string_view line) {
    row_fields out = {};
    size_t at = 0;
    for (int f = 0; f < kFields && at <= line.size(); ++f) {
        while (at < line.size() && blank(line[at])) ++at;
        const size_t start = at;
        while (at < line.size() && !ends_value(line[at])) ++at;
        out.value[f] = line.substr(start, at - start);
        if (out.value[f].size() > kFieldMax) out.too_long = true;
        // Whatever follows the value up to the separator is not part of it.
        while (at < line.size() && line[at] != ',') ++at;
        ++at;
    }
    return out;
}

// The decimal digits of the field as a number; other characters are
// ignored, as hand-edited files have them.
int device_number(std::string_view field) {
    int value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') continue;
        value = value * 10 + (c - '0');
        if (value >= kIdOutOfRange) return kIdOutOfRange;
    }
    return value;
}

const char *name_or_blank(int8_t service) {
    if (service < 0 || service >= kServices || kServiceNames[service][0] == '\0') return " ";
    return kServiceNames[service];
}

}  // namespace

int8_t service_by_name(const char *name, size_t length) {
    if (length == 0 || length >= kServiceNameSlot) return RDM_SRVC_NONE;
    const std::string_view wanted(name, length);
    for (int s = 0; s < kServices; ++s)
        if (kServiceNames[s][0] != '\0' && wanted == kServiceNames[s]) return int8_t(s);
    return RDM_SRVC_NONE;
}

bool parse_config(std::span<const char> file, const parse_sink &sink) {
    const std::string_view text(file.data(), file.size());
    const std::string_view format(kFormatLine);
    if (text.substr(0, format.size()) != format) return false;

    uint32_t line_no = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++line_no;
        if (!line.empty() && line[0] == '#') continue;

        const row_fields row = split_row(line);
        if (row.too_long) {
            if (sink.too_long != nullptr) sink.too_long(sink.ctx, line_no);
            continue;
        }
        const int device = device_number(row.value[0]);
        if (device < 1 || device >= kDevices) continue;   // also blank lines and the padding
        const file_row r = {device, service_by_name(row.value[2].data(), row.value[2].size()),
                            service_by_name(row.value[3].data(), row.value[3].size())};
        sink.row(sink.ctx, r);
    }
    return true;
}

int format_config(std::span<char, kFileSize> out, const rdm_mapping (&map)[kDevices]) {
    std::memset(out.data(), 0, out.size());
    int used = std::snprintf(out.data(), out.size(),
                             "%s%s%s# Total size for file MUST remain exactly %d bytes!\n%s%s%s%s",
                             kFormatLine, kHeaderMark, kDoNotModify, int(kFileSize), kLineFormat,
                             kPairRule, kServiceRule, kHeaderMark);
    if (used < 0 || size_t(used) >= out.size()) return -1;
    for (int d = 1; d < kDevices; ++d) {
        const rdm_mapping &m = map[d];
        if (m.persist == 0 || (m.current == RDM_SRVC_NONE && m.default_service == RDM_SRVC_NONE))
            continue;
        const int n = std::snprintf(out.data() + used, out.size() - size_t(used), "%d,%s,%s,%s,\n",
                                    d, kDeviceTable[d].enum_name, name_or_blank(m.current),
                                    name_or_blank(m.default_service));
        if (n < 0 || size_t(used) + size_t(n) >= out.size()) {
            std::memset(out.data(), 0, out.size());
            return -1;
        }
        used += n;
    }
    return used;
}

}  // namespace rdm_internal
