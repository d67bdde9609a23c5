// Registration and bootstrap statuses of every server across restarts,
// "/datatx/lwm2m/m2m_regstatus": a 32-bit count, then one 160-byte record
// per short server id in the order first written.
#include <cstring>
#include <vector>

#include "byteorder.h"
#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_psm.h"

namespace {

constexpr const char *kRegstatusPath = "/datatx/lwm2m/m2m_regstatus";

// The record as stored (little-endian fields).
struct RegstatusRecord {
    char location[128];
    uint8_t registration[4];     // or disabledAt (code 2)
    uint8_t lifetime[4];
    uint8_t disable_timeout[4];
    uint8_t next_cycle[4];
    uint8_t retry_start[4];
    uint8_t retry_timeout[4];
    uint8_t bs_activity[4];
    uint8_t short_id[2];
    uint8_t code;
    uint8_t is_bootstrapped;
};
// RegstatusRecord is read and written as raw memory, so its size and offsets are the file format.
// Byte arrays keep the alignment at 1 and rule out padding; a moved or resized field would misread
// files already stored.
static_assert(sizeof(RegstatusRecord) == 160);
static_assert(offsetof(RegstatusRecord, registration) == 128);
static_assert(offsetof(RegstatusRecord, bs_activity) == 152);
static_assert(offsetof(RegstatusRecord, short_id) == 156);
static_assert(offsetof(RegstatusRecord, code) == 158);
static_assert(offsetof(RegstatusRecord, is_bootstrapped) == 159);

constexpr uint8_t kUpdateDisablePending = 0x04;

// A deregistered server gives 2 while its disable-pending flag is set and 5 otherwise. States
// without a case of their own also become 5, so they come back as deregistered after a restart.
uint8_t code_of(const lwm2m_server_t &s) {
    switch (s.status) {
    case STATE_REGISTERED: return 1;
    case STATE_DEREGISTERED: return (s.updateFlags & kUpdateDisablePending) ? 2 : 5;
    case STATE_REG_RETRYING: return 3;
    case STATE_REG_FAILED: return 4;
    case STATE_BS_HOLD_OFF: return 6;
    case STATE_BS_INITIATED: return 7;
    case STATE_BS_PENDING: return 8;
    case STATE_BS_FINISHED: return 9;
    case STATE_BS_FAILED: return 10;
    case STATE_BS_RETRYING: return 11;
    default: return 5;
    }
}

// Writes only the fields that belong to the current code; the others keep what an earlier status
// left in the record. Going from code 1 to 3, for example, leaves the old location and lifetime
// bytes in place, which is harmless to restore because it reads by code too.
void fill(RegstatusRecord &r, const lwm2m_server_t &s) {
    const uint8_t code = code_of(s);
    r.code = code;
    r.is_bootstrapped = s.isBootstrapped;
    switch (code) {
    case 1:
    case 6:
        std::memset(r.location, 0, sizeof r.location);
        // Copies at most 127 characters; the preceding memset supplies the terminator and turns a
        // null location into an empty string.
        if (s.location != nullptr) std::strncpy(r.location, s.location, sizeof r.location - 1);
        le32_put(r.registration, s.registration);
        le32_put(r.lifetime, s.lifetime);
        break;
    case 2:
        // Code 2 reuses the registration bytes for disabledAt, so the earlier registration value
        // is lost once a disable is stored.
        le32_put(r.registration, s.disabledAt);
        le32_put(r.disable_timeout, s.disableTimeout);
        break;
    case 3:
    case 4:
    case 10:
    case 11:
        le32_put(r.next_cycle, s.nextCycle);
        le32_put(r.retry_start, s.retryStart);
        le32_put(r.retry_timeout, s.retryTimeout);
        break;
    case 7: le32_put(r.retry_start, s.retryStart); break;
    case 8: le32_put(r.bs_activity, s.bs_activity); break;
    default: break;
    }
}

// The record's status into the server; false for an unknown code.
bool restore(lwm2m_server_t &s, const RegstatusRecord &r) {
    s.isBootstrapped = r.is_bootstrapped;
    switch (r.code) {
    case 1:
    case 6:
        s.status = r.code == 1 ? STATE_REGISTERED : STATE_BS_HOLD_OFF;
        s.registration = le32_get(r.registration);
        s.lifetime = le32_get(r.lifetime);
        // Code 6 shares the numeric fields with code 1, but its stored location is not put back
        // into the server.
        if (r.code == 1) {
            char location[sizeof r.location];
            std::memcpy(location, r.location, sizeof location);
            // The bytes come from a file, so the copy is terminated by force before it is used as
            // a string.
            location[sizeof location - 1] = '\0';
            // The server owns its location, so the old string is released before the new copy
            // takes its place.
            lwm2m_free(s.location);
            s.location = lwm2m_strdup(location);
        }
        return true;
    case 2:
        s.status = STATE_DEREGISTERED;
        // Without this flag the next save would turn code 2 into 5 and the disable timing would no
        // longer be restored.
        s.updateFlags |= kUpdateDisablePending;
        s.disabledAt = le32_get(r.registration);
        s.disableTimeout = le32_get(r.disable_timeout);
        return true;
    case 3:
    case 4:
    case 10:
    case 11:
        s.status = r.code == 3 ? STATE_REG_RETRYING : r.code == 4 ? STATE_REG_FAILED
                 : r.code == 10 ? STATE_BS_FAILED : STATE_BS_RETRYING;
        s.nextCycle = le32_get(r.next_cycle);
        s.retryStart = le32_get(r.retry_start);
        s.retryTimeout = le32_get(r.retry_timeout);
        return true;
    case 7:
        s.status = STATE_BS_INITIATED;
        s.retryStart = le32_get(r.retry_start);
        return true;
    case 8:
        s.status = STATE_BS_PENDING;
        s.bs_activity = le32_get(r.bs_activity);
        return true;
    case 9: s.status = STATE_BS_FINISHED; return true;
    case 5:
    // code_of never yields 12, yet it is accepted here and loaded like 5.
    case 12: s.status = STATE_DEREGISTERED; return true;
    default: return false;
    }
}

// Closes the descriptor on every return path; a negative value marks a failed open and is left
// alone. Copying an Fd would close the same descriptor twice.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) efs_close(fd);
    }
};

// A short read counts as failure, so callers never work on a partly filled count or record.
bool read_all(int fd, void *p, uint32_t n) { return efs_read(fd, p, n) == int32_t(n); }

}  // namespace

extern "C" {

// Rewrites the whole file for one changed server: load all records, find or append the one for
// this short id, refill it, then write the count and all records back. If existing records can't
// be read in full, it returns before writing, so the file stays as it was.
void lwm2m_carrier_update_regstatus(lwm2m_server_t *server) {
    if (server == nullptr) {
        LWM2M_LOG_ERROR("Passed null args");
        return;
    }
    lwm2m_client_pending_test::record().regstatus_updates.push_back(server->shortID);
    std::vector<RegstatusRecord> records;
    {
        // EFS_O_CREAT makes an empty file on first use, which the write-only open further down
        // relies on because it doesn't create one. The enclosing block closes this descriptor
        // before that second open.
        Fd in{efs_open(kRegstatusPath, EFS_O_RDONLY | EFS_O_CREAT, 0744)};
        if (in.fd < 0) {
            LWM2M_LOG_ERROR("failed to open m2m_regstatus file ");
            return;
        }
        uint8_t count_le[4];
        if (read_all(in.fd, count_le, 4)) {
            const uint32_t count = le32_get(count_le);
            // More records than the file holds is a short read below.
            const int32_t size = efs_lseek(in.fd, 0, EFS_SEEK_END);
            // Dividing the size avoids the overflow that multiplying an arbitrary count could
            // cause, and bounds the resize below. A file of 324 bytes has room for (324 - 4) / 160
            // = 2 records, so a count of 3 is rejected.
            if (size < 4 || count > uint32_t(size - 4) / sizeof(RegstatusRecord)) {
                LWM2M_LOG_ERROR("Failed to read regstatus cfg while updating");
                return;
            }
            // The seek to the end moved the file position; the records start right after the
            // 4-byte count.
            efs_lseek(in.fd, 4, EFS_SEEK_SET);
            records.resize(count);
            if (count != 0 && !read_all(in.fd, records.data(), uint32_t(count * sizeof(RegstatusRecord)))) {
                LWM2M_LOG_ERROR("Failed to read regstatus cfg while updating");
                return;
            }
        } else {
            LWM2M_LOG_INFO("Unabled to read count from regstatus cfg, rewriting...");
        }
    }
    RegstatusRecord *mine = nullptr;
    // The loop runs to the end, so with duplicate ids the last record is the one updated.
    for (auto &r : records)
        if (le16_get(r.short_id) == server->shortID) mine = &r;
    if (mine == nullptr) {
        // The new record is zeroed, so fields its status doesn't use are stored as zeros. The
        // pointer is taken after push_back, which may move the vector's storage.
        records.push_back(RegstatusRecord{});
        mine = &records.back();
        le16_put(mine->short_id, server->shortID);
    }
    fill(*mine, *server);
    // No truncation is needed, as records are only replaced or appended and the new contents cover
    // all the old records.
    Fd out{efs_open(kRegstatusPath, EFS_O_WRONLY, 0)};
    if (out.fd < 0) {
        LWM2M_LOG_ERROR("failed to open m2m_regstatus file ");
        return;
    }
    uint8_t count_le[4];
    le32_put(count_le, uint32_t(records.size()));
    const uint32_t bytes = uint32_t(records.size() * sizeof(RegstatusRecord));
    if (efs_write(out.fd, count_le, 4) != 4 || efs_write(out.fd, records.data(), bytes) != int32_t(bytes))
        LWM2M_LOG_ERROR("Failed to update regstatus");
}

// Applies the stored records in file order. A failure returns -1 but leaves the records before it
// applied; a count of 0 succeeds without changing anything.
int lwm2m_carrier_init_regstatus(lwm2m_context_t *ctx) {
    if (ctx == nullptr) {
        LWM2M_LOG_ERROR("Passed null args");
        return -1;
    }
    Fd in{efs_open(kRegstatusPath, EFS_O_RDONLY, 0)};
    if (in.fd < 0) {
        LWM2M_LOG_ERROR("failed to open m2m_regstatus file ");
        return -1;
    }
    uint8_t count_le[4];
    if (!read_all(in.fd, count_le, 4)) {
        LWM2M_LOG_ERROR("Unabled to read count from regstatus cfg");
        return -1;
    }
    const uint32_t count = le32_get(count_le);
    for (uint32_t i = 0; i < count; i++) {
        RegstatusRecord r;
        if (!read_all(in.fd, &r, sizeof r)) {
            LWM2M_LOG_ERROR("Failed to read regstatus for %u", unsigned(i));
            return -1;
        }
        const uint16_t id = le16_get(r.short_id);
        // Bootstrap servers are searched first, so an id present in both lists is restored into
        // the bootstrap entry.
        auto *s = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(ctx->bootstrap_server_list, id));
        if (s == nullptr) s = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(ctx->server_list, id));
        // The code is checked before the missing-server case, so a bad record ends the load even
        // when its server is no longer configured. It also means restore gets only codes it knows,
        // which is why its result can be ignored.
        if (r.code == 0 || r.code > 12) {
            LWM2M_LOG_ERROR("regstatus cfg file is tainted");
            return -1;
        }
        if (s == nullptr) {
            LWM2M_LOG_INFO("Server not found ");
            // The record of an unknown server is skipped but stays in the file, since updates
            // carry all records over.
            continue;
        }
        restore(*s, r);
        if (lwm2m_client_app()->cfg_info.enable_psm) {
            // Runs once per restored server, after its status is in place; a failure is logged and
            // doesn't stop the load.
            const int rc = lwm2m_psm_operation(ctx, s->shortID, nullptr, 0, 0, 1, 2);
            LWM2M_LOG_INFO("PSM result  %d", rc);
        }
    }
    return 0;
}

}  // extern "C"
