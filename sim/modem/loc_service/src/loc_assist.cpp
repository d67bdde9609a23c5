// The modem's location service: the engine's assistance servers and what
// it was given (assistance data, time, device id).
#include <stdio.h>
#include <string.h>

#include <mbedtls/md5.h>

#include "modem_loc.h"
#include "zvmi_service_ids.h"

namespace modem_loc {

namespace {

// Gives 0 when the record is too short for the word, so callers that must tell that from a real
// zero check the size themselves.
uint32_t word(const std::vector<uint8_t> &r, size_t at) {
    uint32_t v = 0;
    if (r.size() >= at + 4) memcpy(&v, r.data() + at, 4);
    return v;
}

}  // namespace

void LocService::set_vorn_servers(std::vector<std::string> servers) {
    std::lock_guard<std::mutex> g(mu_);
    vorn_servers_ = std::move(servers);
}

bool LocService::has_vorn_servers() {
    std::lock_guard<std::mutex> g(mu_);
    return !vorn_servers_.empty();
}

// Works on a copy, because server_request goes on to lock mu_ in send_event.
size_t LocService::vorn_server_request() {
    std::vector<std::string> servers;
    {
        std::lock_guard<std::mutex> g(mu_);
        servers = vorn_servers_;
    }
    return server_request(servers);
}

LocService::AssistState LocService::assist() {
    std::lock_guard<std::mutex> g(mu_);
    return assist_;
}

// Called with mu_ held. It keeps its own record of the injected data in assist_, apart from the
// parts and bytes that apply_batch_locked collects.
void LocService::apply_assist_locked(uint16_t id, const std::vector<uint8_t> &r) {
    if (id == ZVMI_LOC_INJECT_ASSIST_DATA_REQ) {
        const uint32_t total = word(r, 0), parts = word(r, 4), part = word(r, 8);
        const uint32_t len = std::min<uint32_t>(word(r, 12), ZVMI_LOC_ASSIST_PART_MAX);
        // Part 1 or a change in either declared total means a new transfer, so the old bytes,
        // count and digest are dropped.
        if (part == 1 || total != assist_.total_length || parts != assist_.total_parts) {
            assist_.parts = 0;
            assist_.data.clear();
            assist_.md5.clear();
            assist_.total_length = total;
            assist_.total_parts = parts;
        }
        // A part shorter than its stated length adds no bytes, but it is still counted below.
        if (r.size() >= 16 + size_t(len)) assist_.data.insert(assist_.data.end(), r.begin() + 16, r.begin() + 16 + len);
        ++assist_.parts;
        // The digest covers the bytes held when the last-numbered part arrives, in order of
        // arrival. Until then md5 is empty and is described as "-".
        if (part == parts) {
            unsigned char sum[16];
            mbedtls_md5_ret(assist_.data.data(), assist_.data.size(), sum);
            char hex[33];
            // Each pass writes two digits and a terminator that the next pass overwrites; the last
            // one lands in hex[32], hence 33 bytes.
            for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
            assist_.md5 = hex;
        }
    } else if (id == ZVMI_LOC_INJECT_TIME_REQ && r.size() >= 12) {
        memcpy(&assist_.time_ms, r.data(), 8);
        assist_.uncertainty_ms = word(r, 8);
        assist_.time_valid = true;
    } else if (id == ZVMI_LOC_INJECT_PCID_REQ && r.size() >= 8) {
        // The low word comes first: words 1 and 2 give 0x0000000200000001.
        assist_.pcid = uint64_t(word(r, 0)) | uint64_t(word(r, 4)) << 32;
        assist_.pcid_valid = true;
    }
}

std::string LocService::describe_assist_locked() {
    std::string out;
    char line[200];
    for (const std::string &s : vorn_servers_) out += "vorn server " + s + "\n";
    if (assist_.parts != 0) {
        snprintf(line, sizeof line, "vorn data %u parts of %u, %zu of %u bytes, md5 %s\n", assist_.parts,
                 assist_.total_parts, assist_.data.size(), assist_.total_length,
                 assist_.md5.empty() ? "-" : assist_.md5.c_str());
        out += line;
    }
    if (assist_.time_valid) {
        snprintf(line, sizeof line, "time %llu ms, uncertainty %u ms\n", (unsigned long long)assist_.time_ms,
                 assist_.uncertainty_ms);
        out += line;
    }
    if (assist_.pcid_valid) {
        snprintf(line, sizeof line, "pcid %016llx\n", (unsigned long long)assist_.pcid);
        out += line;
    }
    return out;
}

}  // namespace modem_loc
