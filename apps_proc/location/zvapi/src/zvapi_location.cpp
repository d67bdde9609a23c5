// The numbered-client interface of applications and modules over the
// location API. Reports come back through the internal callbacks below,
// which find their client under locClientMutex; a module client's report
// is copied into its user buffer first, and the module is handed only
// addresses inside that buffer.
#include "zvapi_location.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <new>
#include <vector>

#include "loc_client.h"
#include "loc_timer.h"
#include "location_api_internal.h"
#include "location_control_api.h"
#include "msg.h"
#include "vemo_adapter_base.h"
#include "zvapi_location_internal.h"
#include "zvrt_guard.h"

// Keeps a table of numbered clients, each tied to one LocationAPI instance, and passes calls down
// to it and reports back up. A call finds its client by number and a report by its LocationAPI
// pointer, both under one mutex. Clients inside the image get records by value or through
// pointers, while module clients get 32-bit words that point into their own buffer, which is
// written round and round. A client must init and then set a buffer before a service operation is
// accepted. Reports are prepared under the mutex but delivered after its release.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

// __VA_OPT__ adds the comma only when arguments follow, so a plain message without values also
// compiles.
#define ZV_LOG(fmt, ...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, fmt __VA_OPT__(, ) __VA_ARGS__)

// toClient copies a Location into a zvapi_Location_t byte by byte, so both must have the same
// size. The asserts check the size alone; a change to the order of the fields in one type has to
// be made in the other too.
static_assert(sizeof(zvapi_Location_t) == ZVAPI_LOCATION_RECORD_SIZE);
static_assert(sizeof(Location) == ZVAPI_LOCATION_RECORD_SIZE);

namespace {

using zvapi_location_internal::kCallbackSlots;
using zvapi_location_internal::ModuleCallbacks;

// The values index both ModuleCallbacks::cb and the fns table in Entry::has, so the order here,
// there and in the module's callback list must stay the same. A new slot also needs kCallbackSlots
// to grow.
enum Slot : uint32_t {
    kCapabilities, kResponse, kCollective, kTracking, kBatching,
    kBreach, kSingleShot, kGnssData, kMetaData, kNmea,
};

// One client (locAPIdata).
struct Entry {
    zvapi_Loc_Client_Id id = 0;
    LocationAPI *api = nullptr;
    // The module flag decides which of the two callback sets counts: this one when it is false,
    // trampolines when it is true. The other set stays empty.
    zvapi_Loc_Callbacks_t callbacks{};   // a client inside the image
    bool module = false;
    ModuleCallbacks trampolines{};       // a module client
    uint8_t *host = nullptr;             // the user buffer (pUserSpaceBuffer), aligned
    // host and va name the same byte, so a record at offset 16 is written at host + 16 and
    // announced to the module as va + 16. Whoever moves one must move the other by the same
    // amount. For a client inside the image va stays 0.
    uint32_t va = 0;                     // its module address
    uint32_t size = 0;
    uint32_t offset = 0;                 // the next write offset

    bool has(Slot s) const {
        if (module) return trampolines.cb[s] != nullptr;
        // The entries stand in Slot order, because s picks one directly.
        const void *const fns[kCallbackSlots] = {
            reinterpret_cast<const void *>(callbacks.capabilitiesCb),
            reinterpret_cast<const void *>(callbacks.responseCb),
            reinterpret_cast<const void *>(callbacks.collectiveResponseCb),
            reinterpret_cast<const void *>(callbacks.trackingCb),
            reinterpret_cast<const void *>(callbacks.batchingCb),
            reinterpret_cast<const void *>(callbacks.geofenceBreachCb),
            reinterpret_cast<const void *>(callbacks.singleShotCb),
            reinterpret_cast<const void *>(callbacks.gnssDataCb),
            reinterpret_cast<const void *>(callbacks.gnssMetaDataCb),
            reinterpret_cast<const void *>(callbacks.gnssNmeaCb)};
        return fns[s] != nullptr;
    }
    bool bufferSet() const { return host != nullptr && size != 0; }

    // Room for n bytes from the write offset, starting again at 0 when
    // the offset leaves too little (strictly less: a record never fills
    // the buffer to its last byte).
    bool room(uint32_t n) {
        // The sum is made in 64 bits so that it cannot wrap. With size 100 and offset 80, a record
        // of 19 bytes fits (99 < 100), while one of 20 does not and goes to offset 0 instead.
        // Starting again writes over the oldest records, so a module must take what it needs from
        // a report before the buffer comes round.
        if (uint64_t(n) + offset < size) return true;
        // At offset 0 the test above has already compared n with the whole buffer, so starting
        // again cannot help. A client without a buffer has size 0 and ends here, which keeps put
        // from copying to a null host.
        if (offset == 0) return false;
        offset = 0;
        return n < size;
    }
    // Copies n bytes at the write offset: the offset of the copy, or -1.
    int64_t put(const void *data, uint32_t n) {
        if (!room(n)) {
            ZV_LOG("Invalid user buffer offset");
            return -1;
        }
        ZV_LOG("user_buffer %p buffer_size %d data_ptr %p data_size %d gOffset %d", static_cast<void *>(host), int(size),
               data, int(n), int(offset));
        const uint32_t at = offset;
        memcpy(host + at, data, n);
        // Moves on to a multiple of 4 strictly past the record, so the next one starts aligned: 5
        // bytes at offset 0 lead to 8, and 4 bytes also lead to 8, leaving a gap of 4. The callers
        // that write two pieces count this gap of at most 4 bytes in their need. The offset may
        // end up past size, in which case room starts again at 0.
        offset = ((at + n) & ~3u) + 4;
        return at;
    }
};

// The mutex guards the table, the free numbers and the counter. Adding or erasing an entry can
// move the others in the vector, so an Entry pointer holds good only while the mutex is held.
struct State {
    zvrt::LazyMutex mutex{};   // locClientMutex
    std::vector<Entry> table;  // locClientTable
    std::vector<zvapi_Loc_Client_Id> freeIds;
    zvapi_Loc_Client_Id counter = 0;
};

State gState;

zvrt_mutex *clientMutex() { return gState.mutex.get(); }

// The caller must hold clientMutex and keep holding it for as long as it uses the returned entry.
Entry *find(zvapi_Loc_Client_Id id) {
    for (Entry &e : gState.table)
        if (e.id == id) return &e;
    return nullptr;
}

// Null means the client has been removed since the report set out, and deliver then drops the
// report.
Entry *findApi(LocationAPI *api) {
    for (Entry &e : gState.table)
        if (e.api == api) return &e;
    return nullptr;
}

bool enabled() {
    if (LocationControlAPI::locationEnabled()) return true;
    ZV_LOG("Location is not enabled by control client.");
    return false;
}

// memcpy lets the word go to any byte address, so the records can be built in plain byte arrays.
// The bytes are in the processor's own order.
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Also known as loc_util_log_location.
void logPosition(const Location &l) {
    auto whole = [](double v) { return int(v); };
    // Takes the fraction of the absolute value, so the minus sign is printed once, by the whole
    // part: -12.25 at scale 100000 gives -12 and 25000, printed as -12.25000.
    auto frac = [](double v, int scale) {
        const double f = (v < 0 ? -v : v) - double(int64_t(v < 0 ? -v : v));
        return int(f * scale);
    };
    ZV_LOG("LAT: %d.%05d LON: %d.%05d ALT: %d.%02d ALT_MSL: %d.%02d", whole(l.latitude), frac(l.latitude, 100000),
           whole(l.longitude), frac(l.longitude, 100000), whole(l.altitude), frac(l.altitude, 100),
           whole(l.altitudeMeanSeaLevel), frac(l.altitudeMeanSeaLevel, 100));
    ZV_LOG("SPEED: %d.%02d BEAR: %d.%02d TIME: 0x%x%x FLAGS: %u", whole(l.speed), frac(l.speed, 100), whole(l.bearing),
           frac(l.bearing, 100), unsigned(l.timestamp >> 32), unsigned(l.timestamp & 0xFFFFFFFFu), unsigned(l.flags));
    ZV_LOG("ACC: %d.%02d VERT_ACC: %d.%02d SPEED_ACC: %d.%02d BEAR_ACC: %d.%02d", whole(l.accuracy),
           frac(l.accuracy, 100), whole(l.verticalAccuracy), frac(l.verticalAccuracy, 100), whole(l.speedAccuracy),
           frac(l.speedAccuracy, 100), whole(l.bearingAccuracy), frac(l.bearingAccuracy, 100));
}

zvapi_Location_t toClient(const Location &l) {
    zvapi_Location_t out;
    memcpy(&out, &l, sizeof out);
    return out;
}

// Runs f on the client of api under locClientMutex; f returns the
// delivery, which runs after the mutex is released (a client may call the
// interface from its callback).
void deliver(LocationAPI *api, const std::function<std::function<void()>(Entry &)> &f) {
    // f looks at the entry and must leave everything the delivery needs in the returned function,
    // by value. Once the mutex is released the entry may be moved or erased by another thread, and
    // a delivery already prepared still runs. f itself may capture the caller's locals by
    // reference, since it runs before deliver returns. An empty function means there is nothing to
    // deliver.
    std::function<void()> call;
    {
        zvrt::MutexGuard g(clientMutex());
        Entry *e = findApi(api);
        if (e == nullptr) return;
        call = f(*e);
    }
    if (call) call();
}

// A module callback with its words.
std::function<void()> trampoline(const Entry &e, Slot s, uint32_t a1, uint32_t a2 = 0, uint32_t a3 = 0) {
    zvrt_callback_trampoline t = e.trampolines.cb[s];
    // An empty function makes deliver skip the call, so a module that left this slot empty gets no
    // report.
    if (t == nullptr) return {};
    // The trampoline takes eight words; the ones a report does not use are sent as 0.
    return [t, a1, a2, a3] { t(a1, a2, a3, 0, 0, 0, 0, 0); };
}

// Copies a record into a module's buffer: its module address, or 0 (the
// report is dropped).
uint32_t copyOut(Entry &e, const void *data, uint32_t n) {
    const int64_t at = e.put(data, n);
    // 0 can stand for failure because setModuleBuffer refuses a module address of 0.
    if (at < 0) return 0;
    return e.va + uint32_t(at);
}

// ---- internal callbacks -------------------------------------------------------------

void capabilitiesCb(LocationAPI *api, uint32_t mask) {
    deliver(api, [mask](Entry &e) -> std::function<void()> {
        if (e.module) return trampoline(e, kCapabilities, mask);
        // No null check is needed: initEntry turns away a client without the capabilities,
        // response or collective callback.
        auto cb = e.callbacks.capabilitiesCb;
        return [cb, mask] { cb(mask); };
    });
}

void responseCb(LocationAPI *api, int32_t error, uint32_t id) {
    const uint32_t code = zvapi_location_internal::translate(error);
    deliver(api, [code, id](Entry &e) -> std::function<void()> {
        if (e.module) return trampoline(e, kResponse, code, id);
        auto cb = e.callbacks.responseCb;
        return [cb, code, id] { cb(code, id); };
    });
}

void collectiveResponseCb(LocationAPI *api, size_t count, const uint8_t *errors, const uint32_t *ids) {
    std::vector<uint8_t> codes(count);
    std::vector<uint32_t> wide(count), idCopy(ids, ids + count);
    // One assignment fills both lists: wide keeps the 32-bit codes for clients inside the image,
    // codes keeps one byte each for modules.
    for (size_t i = 0; i < count; ++i) codes[i] = uint8_t(wide[i] = zvapi_location_internal::translate(errors[i]));
    deliver(api, [&](Entry &e) -> std::function<void()> {
        if (!e.module) {
            auto cb = e.callbacks.collectiveResponseCb;
            // The lambda owns copies of both lists and is mutable so that it can hand out writable
            // pointers to them. The pointers are good only until the callback returns.
            return [cb, count, wide, idCopy]() mutable { cb(count, wide.data(), idCopy.data()); };
        }
        // The ids, then the code bytes, checked together.
        const uint64_t need = uint64_t(count) * 5 + 4;
        // The comparison with size comes before the cast, so a huge count is dropped rather than
        // cut to 32 bits. It also catches a client whose buffer is not set, as its size is 0.
        if (count == 0 || need >= e.size || !e.room(uint32_t(need))) {
            ZV_LOG("collective response of %u dropped: no room", unsigned(count));
            return {};
        }
        const uint32_t idsVa = copyOut(e, idCopy.data(), uint32_t(count * 4));
        const uint32_t codesVa = idsVa != 0 ? copyOut(e, codes.data(), uint32_t(count)) : 0;
        if (codesVa == 0) return {};
        return trampoline(e, kCollective, uint32_t(count), codesVa, idsVa);
    });
}

// A position report (tracking or single shot).
void positionReport(LocationAPI *api, const Location &location, Slot slot, uint32_t err) {
    logPosition(location);
    const zvapi_Location_t record = toClient(location);
    deliver(api, [&record, slot, err](Entry &e) -> std::function<void()> {
        if (!e.module) {
            if (slot == kTracking) {
                // The slot's callback is known to be there: internalCallbacks passes on trackingCb
                // or singleShotCb only for a client that has the matching one.
                auto cb = e.callbacks.trackingCb;
                return [cb, record] { cb(record); };
            }
            auto cb = e.callbacks.singleShotCb;
            return [cb, record, err] { cb(record, err); };
        }
        const uint32_t va = copyOut(e, &record, sizeof record);
        if (va == 0) return {};
        return trampoline(e, slot, va, err);
    });
}

void trackingCb(LocationAPI *api, const Location &location) { positionReport(api, location, kTracking, 0); }

void singleShotCb(LocationAPI *api, const Location &location, int32_t error) {
    positionReport(api, location, kSingleShot, zvapi_location_internal::translate(error));
}

void batchingCb(LocationAPI *api, size_t count, const Location *locations) {
    std::vector<zvapi_Location_t> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) records.push_back(toClient(locations[i]));
    deliver(api, [&records, count](Entry &e) -> std::function<void()> {
        if (!e.module) {
            auto cb = e.callbacks.batchingCb;
            return [cb, count, records]() mutable { cb(count, records.data()); };
        }
        const uint64_t n = uint64_t(count) * sizeof(zvapi_Location_t);
        // Comparing in 64 bits keeps a large batch from being cut down by the cast below. A module
        // gets no call for an empty batch, whereas a client inside the image is still called with
        // count 0.
        if (count == 0 || n >= e.size) return {};
        const uint32_t va = copyOut(e, records.data(), uint32_t(n));
        if (va == 0) return {};
        return trampoline(e, kBatching, uint32_t(count), va);
    });
}

void geofenceBreachCb(LocationAPI *api, const GeofenceBreachNotification &n) {
    logPosition(n.location);
    // The ids are copied here because the image client's delivery runs after the mutex is released
    // and needs a list of its own.
    std::vector<uint32_t> ids(n.ids, n.ids + n.count);
    const zvapi_Location_t where = toClient(n.location);
    const uint8_t type = uint8_t(n.type);
    const uint64_t time = n.timestamp;
    deliver(api, [&](Entry &e) -> std::function<void()> {
        if (!e.module) {
            auto cb = e.callbacks.geofenceBreachCb;
            // The notification is built inside the delivery, so that b.ids points at the list this
            // lambda owns. Built earlier, it would point at a list that has since been copied or
            // moved. The client must copy the ids if it wants them after the callback.
            return [cb, ids, where, type]() mutable {
                zvapi_Geofence_Breach_Notification_t b{};
                b.size = sizeof b;
                b.count = uint32_t(ids.size());
                b.ids = ids.data();
                b.location = where;
                b.type = type;
                cb(b);
            };
        }
        // The ids first, then the notification pointing at them; room for
        // both together.
        const uint64_t need = uint64_t(ids.size()) * 4 + ZVAPI_MODULE_BREACH_RECORD_SIZE + 4;
        if (ids.empty() || need >= e.size || !e.room(uint32_t(need))) {
            ZV_LOG("geofence breach dropped: no room");
            return {};
        }
        const uint32_t idsVa = copyOut(e, ids.data(), uint32_t(ids.size() * 4));
        if (idsVa == 0) return {};
        // Cleared first because the fields below do not cover it all: bytes 12 to 15, for one, are
        // skipped and reach the module as 0.
        uint8_t rec[ZVAPI_MODULE_BREACH_RECORD_SIZE] = {};
        put32(rec, ZVAPI_MODULE_BREACH_RECORD_SIZE);
        put32(rec + 4, uint32_t(ids.size()));
        // The module gets the ids by their address in its own buffer; a host address would mean
        // nothing to it.
        put32(rec + 8, idsVa);
        memcpy(rec + 16, &where, sizeof where);
        put32(rec + 88, type);
        put64(rec + 96, time);
        const uint32_t va = copyOut(e, rec, sizeof rec);
        if (va == 0) return {};
        return trampoline(e, kBreach, va);
    });
}

void gnssDataCb(LocationAPI *api, const GnssDataNotification &data) {
    zvapi_Gnss_Data_t record{};
    // The notification is copied whole into the client's type, so both sizes are pinned to the
    // size of the module's record. One copy then serves both kinds of client.
    static_assert(sizeof record == ZVAPI_MODULE_GNSS_DATA_RECORD_SIZE);
    static_assert(sizeof data == ZVAPI_MODULE_GNSS_DATA_RECORD_SIZE);
    memcpy(&record, &data, sizeof record);
    deliver(api, [&record](Entry &e) -> std::function<void()> {
        if (!e.module) {
            auto cb = e.callbacks.gnssDataCb;
            return [cb, record] { cb(record); };
        }
        const uint32_t va = copyOut(e, &record, sizeof record);
        return va != 0 ? trampoline(e, kGnssData, va) : std::function<void()>{};
    });
}

void gnssMetaDataCb(LocationAPI *api, const EngineMetaRecord &meta) {
    ZV_LOG("Size: %d, Flags 0x%x Backoff Time: %d Nearest GF %d Engine status %d", int(meta.size),
           unsigned(meta.flags), int(meta.backoffTime), int(meta.nearestGeofence), int(meta.engineStatus));
    zvapi_Meta_Data_t record{};
    record.size = sizeof record;
    record.flags = meta.flags;
    record.backoffTimeMillis = meta.backoffTime;
    record.nearestGeofenceMeters = meta.nearestGeofence;
    record.engineStatus = uint8_t(meta.engineStatus);
    record.energySinceLastBoot = meta.energySinceLastBoot;
    record.energySinceFirstBoot = meta.energySinceFirstBoot;
    deliver(api, [&record, &meta](Entry &e) -> std::function<void()> {
        if (!e.module) {
            auto cb = e.callbacks.gnssMetaDataCb;
            return [cb, record] { cb(record); };
        }
        // A module's record is five 32-bit words and leaves out the two energy figures. The engine
        // status is a whole word here but a single byte in the record for clients inside the
        // image.
        uint8_t rec[ZVAPI_MODULE_META_DATA_RECORD_SIZE];
        put32(rec, ZVAPI_MODULE_META_DATA_RECORD_SIZE);
        put32(rec + 4, meta.flags);
        put32(rec + 8, meta.backoffTime);
        put32(rec + 12, meta.nearestGeofence);
        put32(rec + 16, meta.engineStatus);
        const uint32_t va = copyOut(e, rec, sizeof rec);
        return va != 0 ? trampoline(e, kMetaData, va) : std::function<void()>{};
    });
}

void gnssNmeaCb(LocationAPI *api, const GnssNmeaNotification &n) {
    // Sources 1 to 4 pass through and any other value becomes 0, so a client has only five values
    // to deal with.
    const uint8_t source = n.source >= 1 && n.source <= 4 ? uint8_t(n.source) : 0;
    deliver(api, [&n, source](Entry &e) -> std::function<void()> {
        if (!e.module) {
            auto cb = e.callbacks.gnssNmeaCb;
            zvapi_Gnss_Nmea_t record{};
            record.size = sizeof record;
            record.timestamp = n.timestamp;
            // Points at the sender's text without a copy. That holds because deliver runs the
            // callback before it returns, while the notification is still alive; a client that
            // keeps the sentence must copy it.
            record.nmea = n.nmea;
            record.length = n.length;
            record.source = source;
            return [cb, record] { cb(record); };
        }
        // The text first, then the record pointing at it.
        const uint64_t need = uint64_t(n.length) + ZVAPI_MODULE_NMEA_RECORD_SIZE + 4;
        if (n.length == 0 || need >= e.size || !e.room(uint32_t(need))) {
            ZV_LOG("NMEA sentence dropped: no room");
            return {};
        }
        // Copies exactly length bytes and adds no closing zero, so the module has to go by the
        // length in the record.
        const uint32_t textVa = copyOut(e, n.nmea, n.length);
        if (textVa == 0) return {};
        uint8_t rec[ZVAPI_MODULE_NMEA_RECORD_SIZE] = {};
        put32(rec, ZVAPI_MODULE_NMEA_RECORD_SIZE);
        put64(rec + 8, n.timestamp);
        put32(rec + 16, textVa);
        put32(rec + 20, n.length);
        rec[24] = source;
        const uint32_t va = copyOut(e, rec, sizeof rec);
        return va != 0 ? trampoline(e, kNmea, va) : std::function<void()>{};
    });
}

// The client's LocationCallbacks: an internal function where the client
// has the callback.
LocationCallbacks internalCallbacks(const Entry &e) {
    LocationCallbacks c{};
    c.size = 44;
    c.capabilitiesCb = capabilitiesCb;
    c.responseCb = responseCb;
    c.collectiveResponseCb = collectiveResponseCb;
    // An optional callback is set only when the client has its own. The internal functions rely on
    // this when they call an image client's callback without checking it for null.
    if (e.has(kTracking)) c.trackingCb = trackingCb;
    if (e.has(kBatching)) c.batchingCb = batchingCb;
    if (e.has(kBreach)) c.geofenceBreachCb = geofenceBreachCb;
    if (e.has(kSingleShot)) c.singleShotCb = singleShotCb;
    if (e.has(kGnssData)) c.gnssDataCb = gnssDataCb;
    if (e.has(kMetaData)) c.gnssMetaDataCb = gnssMetaDataCb;
    if (e.has(kNmea)) c.gnssNmeaCb = gnssNmeaCb;
    return c;
}

int initEntry(zvapi_Loc_Client_Id *client, Entry entry) {
    if (client == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    if (!entry.has(kCapabilities) || !entry.has(kResponse) || !entry.has(kCollective))
        return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    zvrt::MutexGuard g(clientMutex());
    LocationCallbacks internal = internalCallbacks(entry);
    // The instance is made with the mutex held, and the entry joins the table before it is
    // released. A report arriving on another thread meanwhile waits in deliver and then finds its
    // client, where otherwise it would be dropped.
    entry.api = LocationAPI::createInstance(internal);
    if (entry.api == nullptr) return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
    // The number freed last is given out first. With clients 1, 2 and 3, ending 2 makes the next
    // client 2 again and the one after it 4. A number kept after its deinit can therefore come to
    // mean another client.
    if (!gState.freeIds.empty()) {
        entry.id = gState.freeIds.back();
        gState.freeIds.pop_back();
    } else {
        entry.id = ++gState.counter;
    }
    gState.table.push_back(entry);
    *client = entry.id;
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

// The checks of a service operation, in order: enabled, found, the
// callback it needs, the user buffer. 0 with *out set, else the result.
int serviceEntry(zvapi_Loc_Client_Id id, int slot, const char *missing, Entry **out) {
    if (!enabled()) return ZVAPI_LOCATION_ERROR_NOT_ENABLED;
    Entry *e = find(id);
    if (e == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    // A slot of -1 is for operations that need no particular callback, such as a stop, and then
    // missing may be null.
    if (slot >= 0 && !e->has(Slot(slot))) {
        ZV_LOG("%s", missing);
        return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    }
    if (!e->bufferSet()) {
        ZV_LOG("User buffer not set for client %u", unsigned(id));
        return ZVAPI_LOCATION_ERROR_NO_USER_BUFFER;
    }
    *out = e;
    return 0;
}

LocationOptions trackingOptions(const zvapi_Loc_Options_t &o) {
    return LocationOptions{uint32_t(o.size), o.minInterval, o.minDistance, 0, o.accuracyLevel};
}

// Unlike trackingOptions, this does not pass on the client's accuracyLevel; the last field is 0.
LocationOptions batchingOptions(const zvapi_Loc_Options_t &o) {
    return LocationOptions{uint32_t(o.size), o.minInterval, o.minDistance, 0, 0};
}

// Session 0 means the request failed. It is still written to *out, so the caller's variable does
// not keep an old session number.
int sessionResult(uint32_t session, uint32_t *out) {
    if (out != nullptr) *out = session;
    return session == 0 ? ZVAPI_LOCATION_ERROR_GENERAL_FAILURE : ZVAPI_LOCATION_ERROR_SUCCESS;
}

}  // namespace

namespace zvapi_location_internal {

// The two code lists run alike up to 6, and from 7 the interface's list is one ahead: 6 stays 6, 7
// becomes 8 and 12 becomes 13. Negative codes and those above 12 become the general failure.
uint32_t translate(int32_t code) {
    if (code >= 0 && code <= 6) return uint32_t(code);
    if (code >= 7 && code <= 12) return uint32_t(code) + 1;
    return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
}

int initModule(zvapi_Loc_Client_Id *client, const ModuleCallbacks &callbacks) {
    Entry e;
    e.module = true;
    e.trampolines = callbacks;
    return initEntry(client, e);
}

int setModuleBuffer(zvapi_Loc_Client_Id id, uint8_t *host, uint32_t va, uint32_t size) {
    if (host == nullptr || va == 0 || size == 0) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    // The bytes to skip so that the module's address is a multiple of 4: an address ending in 3
    // gives 1, and an aligned one gives 0 thanks to the outer mask. The module address decides,
    // not the host's, because the module is the one that reads the records there.
    const uint32_t step = (4 - (va & 3)) & 3;
    if (size <= step) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = find(id);
    if (e == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    if (!e->module) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    e->host = host + step;
    e->va = va + step;
    e->size = size - step;
    // Writing starts again at the front, as an offset from the old buffer could lie outside the
    // new one.
    e->offset = 0;
    ZV_LOG("zvapi_Loc_Set_User_Buffer: locAPIdata.pUserSpaceBuffer %p", reinterpret_cast<void *>(uintptr_t(e->va)));
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

bool bufferOf(zvapi_Loc_Client_Id id, BufferView *out) {
    zvrt::MutexGuard g(clientMutex());
    const Entry *e = find(id);
    // A client that has not set a buffer still gives true, with an address and size of 0. False
    // means an unknown client or a null out.
    if (e == nullptr || out == nullptr) return false;
    *out = BufferView{e->module ? e->va : uint32_t(reinterpret_cast<uintptr_t>(e->host)), e->size, e->offset, e->module};
    return true;
}

}  // namespace zvapi_location_internal

int zvapi_location_internal::addGeofences(zvapi_Loc_Client_Id id, size_t count, const zvapi_Geofence_Option_t *options,
                                          const zvapi_Geofence_Info_t *data, uint32_t **hostOut, uint32_t *vaOut) {
    if (!enabled()) return ZVAPI_LOCATION_ERROR_NOT_ENABLED;
    if (options == nullptr || data == nullptr || (hostOut == nullptr && vaOut == nullptr))
        return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = find(id);
    if (e == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    if (!e->bufferSet()) return ZVAPI_LOCATION_ERROR_NO_USER_BUFFER;
    if (!e->has(kBreach)) {
        ZV_LOG("Geofence breach callback missing");
        return ZVAPI_LOCATION_ERROR_CALLBACK_MISSING;
    }
    // Checked before the engine is asked, so that fences are not added whose ids could not be
    // handed back. Room for (count + 1) * 5 bytes is more than the count * 4 that put needs even
    // after starting again at 0: three fences ask for 20 bytes and write 12.
    if (count == 0 || uint64_t(count + 1) * 5 > e->size) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    std::vector<GeofenceOption> opts(count);
    std::vector<GeofenceInfo> infos(count);
    for (size_t i = 0; i < count; ++i) {
        opts[i] = GeofenceOption{options[i].size, options[i].breachTypeMask, options[i].responsiveness,
                                 options[i].dwellTime};
        infos[i] = GeofenceInfo{data[i].size, data[i].latitude, data[i].longitude, data[i].radius};
    }
    uint32_t *ids = e->api->addGeofences(count, opts.data(), infos.data());
    if (ids == nullptr) {
        ZV_LOG("Failed to add geofences.");
        return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    }
    for (size_t i = 0; i < count; ++i) ZV_LOG("geofence id %u", unsigned(ids[i]));
    const int64_t at = e->put(ids, uint32_t(count * 4));
    // The id array belongs to this function once addGeofences has returned it. It is freed as soon
    // as put has made its copy, before the failure check, so both ways out release it.
    delete[] ids;
    if (at < 0) return ZVAPI_LOCATION_ERROR_GENERAL_FAILURE;
    // The caller gets a place inside the client's buffer, not memory of its own. Later reports use
    // the same buffer and can write over the ids, so the caller should copy them soon.
    if (hostOut != nullptr) *hostOut = reinterpret_cast<uint32_t *>(e->host + at);
    if (vaOut != nullptr) *vaOut = e->va + uint32_t(at);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

extern "C" {

int zvapi_Loc_Init(zvapi_Loc_Client_Id *client, const zvapi_Loc_Callbacks_t *callbacks) {
    if (callbacks == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    Entry e;
    e.callbacks = *callbacks;
    return initEntry(client, e);
}

int zvapi_Loc_Deinit(zvapi_Loc_Client_Id id) {
    LocationAPI *api = nullptr;
    {
        zvrt::MutexGuard g(clientMutex());
        for (auto it = gState.table.begin(); it != gState.table.end(); ++it) {
            if (it->id != id) continue;
            api = it->api;
            gState.freeIds.push_back(id);
            // The entry goes before the instance is destroyed, so reports that arrive during the
            // clean-up find no client and are dropped. The erase spoils the iterator, hence the
            // break right after it.
            gState.table.erase(it);
            break;
        }
    }
    if (api == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    // Outside the mutex: the last client waits for the adapters' clean-up,
    // whose task may be delivering to another client meanwhile.
    api->destroy();
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Set_User_Buffer(zvapi_Loc_Client_Id id, uint8_t *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    const uintptr_t p = reinterpret_cast<uintptr_t>(buffer);
    // Skips to the next multiple of 4: a buffer address ending in 2 gives a step of 2. A size no
    // larger than the step leaves nothing to write to and is refused.
    const size_t step = (4 - (p & 3)) & 3;
    if (size <= step) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    // Entry keeps 32-bit sizes, so a larger buffer is used only in part. Stopping at 0xFFFFFFF0
    // also leaves put room to round up: a record ends at 0xFFFFFFEF at most, and the next offset
    // is then 0xFFFFFFF0, which still fits.
    const size_t kept = size - step > 0xFFFFFFF0u ? 0xFFFFFFF0u : size - step;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = find(id);
    if (e == nullptr) return ZVAPI_LOCATION_ERROR_ID_UNKNOWN;
    // A module's buffer needs a module address as well, so it can only be set through
    // setModuleBuffer.
    if (e->module) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    e->host = buffer + step;
    e->size = uint32_t(kept);
    e->offset = 0;
    ZV_LOG("zvapi_Loc_Set_User_Buffer: locAPIdata.pUserSpaceBuffer %p", static_cast<void *>(e->host));
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Start_Tracking(zvapi_Loc_Client_Id id, const zvapi_Loc_Options_t *options, uint32_t *session_id) {
    // Tested before the session starts, so there is always a place to return the number that a
    // later stop needs.
    if (options == nullptr || session_id == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, kTracking, "Tracking callback missing", &e)) return r;
    LocationOptions o = trackingOptions(*options);
    // The mutex stays held during the call into the LocationAPI, which keeps e valid. Reports for
    // any client wait in deliver until this function returns.
    return sessionResult(e->api->startTracking(o), session_id);
}

int zvapi_Loc_Stop_Tracking(zvapi_Loc_Client_Id id, uint32_t session_id) {
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, -1, nullptr, &e)) return r;
    e->api->stopTracking(session_id);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Update_Tracking_Options(zvapi_Loc_Client_Id id, uint32_t session_id,
                                      const zvapi_Loc_Options_t *options) {
    if (options == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, -1, nullptr, &e)) return r;
    LocationOptions o = trackingOptions(*options);
    e->api->updateTrackingOptions(session_id, o);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Start_Batching(zvapi_Loc_Client_Id id, const zvapi_Loc_Options_t *options, uint32_t *session_id) {
    if (options == nullptr || session_id == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, kBatching, "Batching callback missing", &e)) return r;
    LocationOptions o = batchingOptions(*options);
    *session_id = e->api->startBatching(o);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Stop_Batching(zvapi_Loc_Client_Id id, uint32_t session_id) {
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, -1, nullptr, &e)) return r;
    e->api->stopBatching(session_id);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Update_Batching_Options(zvapi_Loc_Client_Id id, uint32_t session_id,
                                      const zvapi_Loc_Options_t *options) {
    if (options == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, -1, nullptr, &e)) return r;
    LocationOptions o = batchingOptions(*options);
    e->api->updateBatchingOptions(session_id, o);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Get_Batched_Locations(zvapi_Loc_Client_Id id, uint32_t session_id, size_t count) {
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, -1, nullptr, &e)) return r;
    e->api->getBatchedLocations(session_id, count);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Add_Geofences(zvapi_Loc_Client_Id id, size_t count, const zvapi_Geofence_Option_t *options,
                            const zvapi_Geofence_Info_t *data, uint32_t **ids_out) {
    if (ids_out == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    // A null vaOut asks for the ids as a host pointer only.
    return zvapi_location_internal::addGeofences(id, count, options, data, ids_out, nullptr);
}

int zvapi_Loc_Remove_Geofences(zvapi_Loc_Client_Id id, size_t count, const uint32_t *ids) {
    if (!enabled()) return ZVAPI_LOCATION_ERROR_NOT_ENABLED;
    if (ids == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, -1, nullptr, &e)) return r;
    // removeGeofences is given a list it may write to, while the caller's own ids stay const.
    // count is taken on trust and must match the length of ids.
    std::vector<uint32_t> copy(ids, ids + count);
    e->api->removeGeofences(count, copy.data());
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

// Neither the client number nor the arguments are looked at, so even an unknown client gets
// NOT_SUPPORTED. Pausing and resuming below behave alike.
int zvapi_Loc_Modify_Geofences(zvapi_Loc_Client_Id, size_t, const uint32_t *, const zvapi_Geofence_Option_t *) {
    ZV_LOG("zvapi_Loc_Modify_Geofences() not supported.");
    return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
}

int zvapi_Loc_Pause_Geofences(zvapi_Loc_Client_Id, size_t, const uint32_t *) {
    ZV_LOG("zvapi_Loc_Pause_Geofences() not supported.");
    return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
}

int zvapi_Loc_Resume_Geofences(zvapi_Loc_Client_Id, size_t, const uint32_t *) {
    ZV_LOG("zvapi_Loc_Resume_Geofences() not supported.");
    return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
}

int zvapi_Loc_Get_Single_Shot(zvapi_Loc_Client_Id id, uint32_t power_level, uint32_t *session_id) {
    // Asked here as well as in serviceEntry, so that with location off the result is NOT_ENABLED
    // even when the power level or session_id is bad.
    if (!enabled()) return ZVAPI_LOCATION_ERROR_NOT_ENABLED;
    if (power_level > 2) {
        ZV_LOG("powerLevel is invalid %d", int(power_level));
        return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    }
    if (session_id == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, kSingleShot, "Singleshot callback missing", &e)) return r;
    return sessionResult(e->api->getSingleShot(power_level), session_id);
}

int zvapi_Loc_Get_Single_Shot_V2(zvapi_Loc_Client_Id id, const zvapi_Single_Shot_Request_t *request,
                                 uint32_t *session_id) {
    // The pointers come first because the request is read further down. With location off, a null
    // request therefore gives INVALID_PARAMETER, whereas a power level above 2 gives NOT_ENABLED.
    if (request == nullptr || session_id == nullptr) {
        ZV_LOG("Invalid Args %p %p", static_cast<const void *>(request), static_cast<void *>(session_id));
        return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    }
    zvrt::MutexGuard g(clientMutex());
    if (!enabled()) return ZVAPI_LOCATION_ERROR_NOT_ENABLED;
    if (request->powerLevel > 2) {
        ZV_LOG("powerLevel is invalid %d ", int(request->powerLevel));
        return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    }
    Entry *e = nullptr;
    if (int r = serviceEntry(id, kSingleShot, "Singleshot callback missing", &e)) return r;
    ZV_LOG("powerLevel=%d accuracyLevel %d timeout %d", int(request->powerLevel), int(request->accuracyLevel),
           int(request->timeout));
    // The fields go by position, with the timeout ahead of the power level; that is not the order
    // in which the log line above prints them.
    SingleShotOptions o{16, 0, request->timeout, request->powerLevel, request->accuracyLevel};
    return sessionResult(e->api->getSingleShotV2(o), session_id);
}

int zvapi_Loc_Cancel_Single_Shot(zvapi_Loc_Client_Id id, uint32_t session_id) {
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, -1, nullptr, &e)) return r;
    e->api->cancelSingleShot(session_id);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Start_Get_Gnss_Data(zvapi_Loc_Client_Id id, uint32_t *session_id) {
    if (session_id == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, kGnssData, "Gnss Data callback missing", &e)) return r;
    return sessionResult(e->api->startGnssData(), session_id);
}

int zvapi_Loc_Stop_Get_Gnss_Data(zvapi_Loc_Client_Id id, uint32_t session_id) {
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, -1, nullptr, &e)) return r;
    e->api->stopGnssData(session_id);
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Get_Backoff_Time(zvapi_Loc_Client_Id id, uint32_t *session_id) {
    if (session_id == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, kMetaData, "Metadata callback missing", &e)) return r;
    *session_id = e->api->getBackoffTime();
    // A session of 0 is only logged and the call still returns success, where sessionResult would
    // return a failure. The caller has to look at the number itself.
    if (*session_id == 0) ZV_LOG("getBackoffTime: session id 0");
    return ZVAPI_LOCATION_ERROR_SUCCESS;
}

int zvapi_Loc_Get_Best_Available_Position(zvapi_Loc_Client_Id id, uint32_t *session_id) {
    if (session_id == nullptr) return ZVAPI_LOCATION_ERROR_INVALID_PARAMETER;
    zvrt::MutexGuard g(clientMutex());
    Entry *e = nullptr;
    if (int r = serviceEntry(id, kSingleShot, "Singleshot callback missing", &e)) return r;
    return sessionResult(e->api->getBestAvailablePosition(), session_id);
}

// Neither motion tracking call looks the client up or takes the mutex; both log the number and
// refuse.
int zvapi_Loc_Start_Motion_Tracking(zvapi_Loc_Client_Id id) {
    ZV_LOG("zvapi_Loc_Start_Motion_Tracking clientId=%d (NOT YET SUPPORTED)", int(id));
    return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
}

int zvapi_Loc_Stop_Motion_Tracking(zvapi_Loc_Client_Id id) {
    ZV_LOG("zvapi_Loc_Stop_Motion_Tracking clientId=%d (NOT YET SUPPORTED)", int(id));
    return ZVAPI_LOCATION_ERROR_NOT_SUPPORTED;
}

}  // extern "C"

// Brings everything back to its starting state between tests. The clients end first, as endOfChip
// requires, and only then are the adapters and the timer and client layers below them reset. No
// other thread may be using the interface meanwhile, because the mutex itself is replaced at the
// end.
void location_testing_end() {
    std::vector<zvapi_Loc_Client_Id> ids;
    {
        zvrt::MutexGuard g(clientMutex());
        // The numbers are collected first because zvapi_Loc_Deinit takes the same mutex and erases
        // from the table this loop walks.
        for (const Entry &e : gState.table) ids.push_back(e.id);
    }
    for (zvapi_Loc_Client_Id id : ids) zvapi_Loc_Deinit(id);
    location_api_internal::endOfChip();
    loc_eng_testing_reset();
    loc_timer_testing_end();
    loc_client_testing_reset();
    gState.~State();
    // Builds a new State in the same storage, so the table and the free numbers are empty and the
    // next client is number 1 again. Nothing may touch gState between the destructor call and this
    // line.
    new (&gState) State{};
}
