// The module calls of the location interface. Every module address is
// checked over its whole size against the calling module before use;
// records are copied in, results copied out, and nothing is written unless
// all of a call's addresses are the module's.
#include "zvapi_location_dispatch.h"

#include <string.h>

#include <vector>

#include "msg.h"
#include "zvapi_dispatch.h"
#include "zvapi_location.h"
#include "zvapi_location_internal.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"

// Turns a module's numbered calls, made of 32-bit words, into calls of the location library.
// init_location_hal_test binds handler to the id range, and handler passes each call to
// zvapi_location_dispatch, whose switch picks the library function. Option and geofence records
// are pulled into host memory through readIn and unpacked field by field, while results go back
// through writeOut once the library has answered. The only state kept here is the counter in init
// that numbers callback objects; clients and sessions are known only by the ids passed through.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

namespace zi = zvapi_location_internal;

constexpr int32_t kBad = ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
// Module record sizes (32-bit layouts).
constexpr uint32_t kOptionsSize = 16;        // size, interval, distance, accuracy byte
constexpr uint32_t kBatchOptionsSize = 12;   // the first three words
constexpr uint32_t kSingleShotSize = 12;     // size, power, accuracy, 2 padding, time-out
constexpr uint32_t kGeofenceOptionSize = 16; // size, mask, 2 padding, responsiveness, dwell time
constexpr uint32_t kGeofenceInfoSize = 32;   // size, 4 padding, latitude, longitude, radius
// More geofences than any engine keeps.
constexpr uint32_t kMaxGeofences = 1024;

// [va, va + len) lies wholly in the calling module's memory.
bool inModule(uint32_t va, uint64_t len) {
    // The sum is taken in 64 bits so that a range wrapping past 4 GiB is refused: va 0x1000 with
    // len 0xFFFFFFF0 gives 0x100000FF0, above the limit. A range ending exactly at 0x100000000
    // passes this line. Null and empty ranges are refused as well, so a zero length is an error
    // for every caller.
    if (va == 0 || len == 0 || len > 0xFFFFFFFFu || uint64_t(va) + len > 0x100000000ull) return false;
    return zvrt_user_range_host(va, uint32_t(len)) != nullptr;
}

bool readIn(void *dst, uint32_t va, uint32_t len) {
    return inModule(va, len) && zvrt_copy_from_user(dst, len, va, len) == 0;
}

bool writeOut(uint32_t va, uint32_t value) { return zvrt_copy_to_user(va, 4, &value, 4) == 0; }

// memcpy keeps the read valid at any byte offset of a raw record; the bytes are taken in host
// order, without swapping.
uint32_t word(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

double real(const uint8_t *p) {
    double v;
    memcpy(&v, p, 8);
    return v;
}

// A call that answers a session id at `out`.
template <typename F>
int32_t withSession(uint32_t out, F call) {
    // Checked before the call runs, so that no session is started whose id could not be handed
    // back.
    if (!inModule(out, 4)) return kBad;
    uint32_t session = 0;
    const int32_t rc = call(&session);
    // The word is written even when the call fails; the module then reads whatever the call left
    // there, 0 if it set nothing, and rc carries the error.
    if (!writeOut(out, session)) return kBad;
    return rc;
}

bool options(uint32_t va, uint32_t len, zvapi_Loc_Options_t *o) {
    uint8_t raw[kOptionsSize] = {};
    if (!readIn(raw, va, len)) return false;
    *o = zvapi_Loc_Options_t{};
    o->size = word(raw);
    o->minInterval = word(raw + 4);
    o->minDistance = word(raw + 8);
    // A 12-byte batching record ends before the accuracy byte, so the level is 0 there; a 16-byte
    // tracking record supplies it from offset 12.
    o->accuracyLevel = len > 12 ? raw[12] : 0;
    return true;
}

int32_t init(uint32_t outId, uint32_t record, uint32_t entry) {
    uint32_t size = 0;
    if (!readIn(&size, record, 4)) return kBad;
    // The bound keeps the second read inside raw, and it must come before that read. A size of 50
    // fails since 50 % 4 is 2. A size of 0 gets past this line but is refused just below, because
    // readIn rejects an empty range.
    if (size > ZVAPI_MODULE_CALLBACKS_MAX || size % 4 != 0) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    // Zero-filled so that slots beyond a short record read as 0, meaning no callback: a record of
    // 16 bytes fills slots 0 to 2 and leaves the others empty.
    uint8_t raw[ZVAPI_MODULE_CALLBACKS_MAX] = {};
    // The place for the id is checked here, ahead of the loop, so that a bad address is refused
    // before any callback object is configured.
    if (!readIn(raw, record, size) || !inModule(outId, 4)) return kBad;
    // A distinct object per client, so that two clients of one module do not
    // share callback objects.
    static uint32_t objects = 0;
    const uint32_t object = ++objects;
    zi::ModuleCallbacks callbacks{};
    for (uint32_t slot = 0; slot < zi::kCallbackSlots; ++slot) {
        // Slot 0 follows the size word at offset 4, so slot 6 is read from offset 28 and the ten
        // slots end at byte 44.
        const uint32_t fn = word(raw + 4 + 4 * slot);
        if (fn == 0) continue;
        zvrt_callback_trampoline t = nullptr;
        if (zvrt_zvapi_callback_configure(ZVAPI_LOCATION_CALLBACK_ID_BASE + slot, object, 0, entry, fn, &t, 0) != 0 ||
            t == nullptr)
            return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
        callbacks.cb[slot] = t;
    }
    zvapi_Loc_Client_Id id = 0;
    const int rc = zi::initModule(&id, callbacks);
    // A client whose id never reached the module could not be closed by it, so it is taken down
    // again.
    if (rc == 0 && !writeOut(outId, id)) {
        zvapi_Loc_Deinit(id);
        return kBad;
    }
    return rc;
}

int32_t setBuffer(uint32_t id, uint32_t va, uint32_t size) {
    if (!inModule(va, size)) return kBad;
    // The library gets both views of the same range: the host pointer to write through and the
    // module address to report.
    auto *host = static_cast<uint8_t *>(zvrt_user_range_host(va, size));
    return zi::setModuleBuffer(id, host, va, size);
}

int32_t addGeofences(uint32_t id, uint32_t count, uint32_t optionsVa, uint32_t infosVa, uint32_t outVa) {
    // The limit comes before the size arithmetic, which it keeps small: 1024 entries need at most
    // 16384 option bytes and 32768 info bytes, so the 32-bit lengths cannot wrap and the vectors
    // stay bounded.
    if (count == 0 || count > kMaxGeofences) return kBad;
    std::vector<uint8_t> rawOpts(size_t(count) * kGeofenceOptionSize), rawInfos(size_t(count) * kGeofenceInfoSize);
    if (!readIn(rawOpts.data(), optionsVa, uint32_t(rawOpts.size())) ||
        !readIn(rawInfos.data(), infosVa, uint32_t(rawInfos.size())) || !inModule(outVa, 4))
        return kBad;
    std::vector<zvapi_Geofence_Option_t> opts(count);
    std::vector<zvapi_Geofence_Info_t> infos(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *o = rawOpts.data() + i * kGeofenceOptionSize;
        // The mask takes the low half of the word at offset 4; the cast drops the two padding
        // bytes in the upper half.
        opts[i] = zvapi_Geofence_Option_t{word(o), uint16_t(word(o + 4)), word(o + 8), word(o + 12)};
        const uint8_t *g = rawInfos.data() + i * kGeofenceInfoSize;
        // The doubles start at offset 8, after the size word and its padding, and the last one
        // ends at byte 32.
        infos[i] = zvapi_Geofence_Info_t{word(g), real(g + 8), real(g + 16), real(g + 24)};
    }
    uint32_t idsVa = 0;
    const int rc = zi::addGeofences(id, count, opts.data(), infos.data(), nullptr, &idsVa);
    // What the module receives is one word, the module address of the id array, not the ids
    // themselves.
    if (rc == 0 && !writeOut(outVa, idsVa)) return kBad;
    return rc;
}

int32_t removeGeofences(uint32_t id, uint32_t count, uint32_t idsVa) {
    if (count == 0 || count > kMaxGeofences) return kBad;
    std::vector<uint32_t> ids(count);
    if (!readIn(ids.data(), idsVa, count * 4)) return kBad;
    return zvapi_Loc_Remove_Geofences(id, count, ids.data());
}

int32_t singleShotV2(uint32_t id, uint32_t optionsVa, uint32_t out) {
    // Needs no zero fill, since it is used only after all 12 bytes have been read. Bytes 6 and 7
    // are padding and are skipped.
    uint8_t raw[kSingleShotSize];
    if (!readIn(raw, optionsVa, sizeof raw)) return kBad;
    zvapi_Single_Shot_Request_t r{};
    r.size = word(raw);
    r.powerLevel = raw[4];
    r.accuracyLevel = raw[5];
    r.timeout = word(raw + 8);
    return withSession(out, [&](uint32_t *s) { return zvapi_Loc_Get_Single_Shot_V2(id, &r, s); });
}

// The dispatcher delivers more words than any location call takes; those after the fifth argument
// are ignored.
int32_t handler(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t, uint32_t,
                uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return zvapi_location_dispatch(id, w0, w1, a0, a1, a2);
}

}  // namespace

extern "C" {

int32_t zvapi_location_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
    // Shared by the tracking and batching cases. Each fills it through options before use, and a
    // failed read returns before the library is called.
    zvapi_Loc_Options_t o{};
    switch (id) {
    case 65536: return init(a1, a2, a3);
    case 65537: return zvapi_Loc_Deinit(a1);
    case 65538:
        if (!options(a2, kOptionsSize, &o)) return kBad;
        return withSession(a3, [&](uint32_t *s) { return zvapi_Loc_Start_Tracking(a1, &o, s); });
    case 65539: return zvapi_Loc_Stop_Tracking(a1, a2);
    case 65540:
        if (!options(a3, kOptionsSize, &o)) return kBad;
        return zvapi_Loc_Update_Tracking_Options(a1, a2, &o);
    case 65541:
        if (!options(a2, kBatchOptionsSize, &o)) return kBad;
        return withSession(a3, [&](uint32_t *s) { return zvapi_Loc_Start_Batching(a1, &o, s); });
    case 65542: return zvapi_Loc_Stop_Batching(a1, a2);
    case 65543:
        if (!options(a3, kBatchOptionsSize, &o)) return kBad;
        return zvapi_Loc_Update_Batching_Options(a1, a2, &o);
    case 65544: return zvapi_Loc_Get_Batched_Locations(a1, a2, a3);
    case 65545: return addGeofences(a1, a2, a3, a4, a5);
    case 65546: return removeGeofences(a1, a2, a3);
    // This call and the two after it pass fixed zeros and null pointers, so the module's arrays
    // are never read; pause and resume do not even forward the client id.
    case 65547: return zvapi_Loc_Modify_Geofences(a1, 0, nullptr, nullptr);
    case 65548: return zvapi_Loc_Pause_Geofences(0, 0, nullptr);
    case 65549: return zvapi_Loc_Resume_Geofences(0, 0, nullptr);
    case 65550:
        // Only the low byte of the word is the power level, so 0x102 is taken as 2.
        return withSession(a3, [&](uint32_t *s) { return zvapi_Loc_Get_Single_Shot(a1, a2 & 0xFFu, s); });
    case 65551: return zvapi_Loc_Cancel_Single_Shot(a1, a2);
    case 65552: return setBuffer(a1, a2, a3);
    case 65553: return withSession(a2, [&](uint32_t *s) { return zvapi_Loc_Start_Get_Gnss_Data(a1, s); });
    case 65554: return zvapi_Loc_Stop_Get_Gnss_Data(a1, a2);
    // From here the out address is the second argument, as these calls take no options. Back-off
    // time and best position reuse withSession, since they too answer a single word.
    case 65555: return withSession(a2, [&](uint32_t *s) { return zvapi_Loc_Get_Backoff_Time(a1, s); });
    case 65556: return withSession(a2, [&](uint32_t *s) { return zvapi_Loc_Get_Best_Available_Position(a1, s); });
    case 65557: return singleShotV2(a1, a2, a3);
    case 65558: return zvapi_Loc_Start_Motion_Tracking(a1);
    case 65559: return zvapi_Loc_Stop_Motion_Tracking(a1);
    default: return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    }
}

void init_location_hal_test(void) {
    // A failed binding is only logged; the function returns nothing, so its caller cannot tell.
    if (zvapi_dispatch_register_entry(ZVAPI_LOCATION_FIRST_ID, ZVAPI_LOCATION_ID_COUNT, handler) != 0)
        MSG_LOG(MSG_LVL_ERROR, "init_location_hal_test: the location module calls could not be bound");
}

}  // extern "C"
