// The APN connection profiles' file: one 722-byte record per instance id,
// rewritten in place (a deleted instance's record is marked, never
// removed) and read back record by record.
#include <string.h>

#include <algorithm>

#include "efs.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_log.h"

namespace {

constexpr const char *kStateFile = "/datatx/lwm2m/apn_conn_obj_pr";
// Byte offsets in the record; bytes 0 to 2 hold the instance id and the changed flag. A text field
// runs up to the next offset, so the profile name has bytes 3 to 53, 51 in all. The copies take
// their lengths from the struct's arrays, so an array that outgrows its gap would run into the
// next field.
constexpr size_t kName = 3, kApnSet = 54, kApn = 55, kAuth = 206, kUser = 207, kSecret = 335, kSchedule = 463,
                 kPdn = 719, kEnabled = 720, kInUse = 721;

// A text field of the record: at most size - 1 bytes, always terminated.
void take_text(char *out, size_t size, const uint8_t *field) {
    memcpy(out, field, size - 1);
    out[size - 1] = '\0';
}
// Writes no terminator and clears no old bytes: the encoder zeroes the whole record first, and
// that is what ends the text.
void put_text(uint8_t *field, size_t size, const char *text) { memcpy(field, text, strnlen(text, size - 1)); }

// Authentication and PDN types are 0..3; 48..51 stand for them too.
bool take_type(uint8_t v, uint8_t *out) {
    // A stored 50 becomes 2, while 52 stays as it is and is refused below as greater than 3.
    if (v >= 48 && v <= 51) v = uint8_t(v - 48);
    if (v > 3) return false;
    *out = v;
    return true;
}

}  // namespace

extern "C" {

void lwm2m_apn_conn_record_encode(const lwm2m_apn_conn_record_t *r, uint8_t out[LWM2M_APN_CONN_RECORD]) {
    memset(out, 0, LWM2M_APN_CONN_RECORD);
    if (r == nullptr) return;
    // Low byte first, so id 258 is stored as 2, 1; the decoder and the search in the store read it
    // the same way.
    out[0] = uint8_t(r->instance_id);
    out[1] = uint8_t(r->instance_id >> 8);
    out[2] = r->changed;
    put_text(out + kName, sizeof r->profile_name, r->profile_name);
    out[kApnSet] = r->apn_set;
    put_text(out + kApn, sizeof r->apn, r->apn);
    out[kAuth] = r->auth_type;
    put_text(out + kUser, sizeof r->user_name, r->user_name);
    put_text(out + kSecret, sizeof r->secret, r->secret);
    put_text(out + kSchedule, sizeof r->schedule, r->schedule);
    out[kPdn] = r->pdn_type;
    out[kEnabled] = r->enabled;
    out[kInUse] = r->in_use;
}

int lwm2m_apn_conn_record_decode(const uint8_t *in, size_t length, lwm2m_apn_conn_record_t *r) {
    if (in == nullptr || r == nullptr || length != LWM2M_APN_CONN_RECORD) return -1;
    // Decoded into a local copy, so the caller's record stays untouched when a type is refused.
    lwm2m_apn_conn_record_t v{};
    v.instance_id = uint16_t(in[0] | in[1] << 8);
    v.changed = in[2];
    take_text(v.profile_name, sizeof v.profile_name, in + kName);
    v.apn_set = in[kApnSet] != 0;
    take_text(v.apn, sizeof v.apn, in + kApn);
    take_text(v.user_name, sizeof v.user_name, in + kUser);
    take_text(v.secret, sizeof v.secret, in + kSecret);
    take_text(v.schedule, sizeof v.schedule, in + kSchedule);
    if (!take_type(in[kAuth], &v.auth_type) || !take_type(in[kPdn], &v.pdn_type)) return -1;
    v.enabled = in[kEnabled] != 0;
    // Exactly 1 counts as in use, unlike the flags above, where any nonzero byte does.
    v.in_use = in[kInUse] == 1;
    *r = v;
    return 0;
}

int lwm2m_apn_conn_record_store(const lwm2m_apn_conn_record_t *r) {
    if (r == nullptr) {
        LWM2M_LOG_ERROR(" null args passed");
        return -1;
    }
    const int fd = efs_open(kStateFile, EFS_O_RDWR | EFS_O_CREAT, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR(" failed to open apn conn persistence file");
        return -1;
    }
    // The instance's own record (deleted or not), else a new one at the end.
    uint8_t b[LWM2M_APN_CONN_RECORD];
    int32_t at = 0;
    for (;;) {
        // Stops at the matching id or at the first read that is not a full record; either way at
        // is the index to write. With ids 4 and 7 on file, storing 7 writes at byte 722 and
        // storing 9 appends at 1444.
        const int32_t n = efs_read(fd, b, sizeof b);
        if (n != int32_t(sizeof b) || uint16_t(b[0] | b[1] << 8) == r->instance_id) break;
        at++;
    }
    lwm2m_apn_conn_record_encode(r, b);
    // The search has read past the matching record, so the position must be set back before the
    // write.
    const bool ok = efs_lseek(fd, at * int32_t(LWM2M_APN_CONN_RECORD), EFS_SEEK_SET) >= 0 &&
                    efs_write(fd, b, sizeof b) == int32_t(sizeof b);
    efs_close(fd);
    if (!ok) {
        LWM2M_LOG_ERROR(" failed to store persistent value of apn conn instance");
        return -1;
    }
    return 0;
}

int lwm2m_apn_conn_records_load(lwm2m_apn_conn_take take, void *arg) {
    if (take == nullptr) return -1;
    const int fd = efs_open(kStateFile, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR(" failed to open apn conn persistent storage");
        return -1;
    }
    int rc = 0;
    uint8_t b[LWM2M_APN_CONN_RECORD];
    for (;;) {
        const int32_t n = efs_read(fd, b, sizeof b);
        if (n == 0) break;
        lwm2m_apn_conn_record_t r;
        // A short record or one of types no profile has ends the load.
        if (n != int32_t(sizeof b) || lwm2m_apn_conn_record_decode(b, sizeof b, &r) != 0) {
            rc = -1;
            break;
        }
        // Deleted records are passed over without ending the load. The record handed to take is a
        // local of this loop, so take must copy what it wants to keep.
        if (r.in_use && take(arg, &r) != 0) {
            rc = -1;
            break;
        }
    }
    efs_close(fd);
    return rc;
}

}  // extern "C"
