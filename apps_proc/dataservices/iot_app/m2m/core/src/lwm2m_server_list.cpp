// Server records from the Security and Server objects, the registration
// and Bootstrap-Discover payloads that describe the client's objects, and
// the versions that worked with each server kept across restarts.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_client_lock.h"
#include "lwm2m_core.h"
#include "lwm2m_ext_obj.h"
#include "lwm2m_log.h"
#include "lwm2m_objects.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"
#include "lwm2m_server_object.h"
#include "lwm2m_utils.h"

namespace {

constexpr const char *kVersionFile = "/datatx/lwm2m/version_pr";
constexpr size_t kDiscoverPayloadMax = 1024;

// Security resources.
constexpr uint16_t kSecUri = 0, kSecIsBootstrap = 1, kSecShortId = 10, kSecHoldOff = 11;
// Server resources.
constexpr uint16_t kSrvShortId = 0, kSrvLifetime = 1, kSrvPmin = 2, kSrvPmax = 3, kSrvDisableTimeout = 5,
                   kSrvStoring = 6, kSrvBinding = 7, kSrvApnLink = 10, kSrvPreferredTransport = 22;

// Gives null when the context holds no object with this id; callers either check for that or pass
// it to Read, which then reports not ok.
lwm2m_object_t *find_object(lwm2m_context_t *c, uint16_t id) {
    return reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, id));
}

// The given resources of one instance, read through the object's read
// operation; owns the records.
class Read {
public:
    // Presets the wanted ids so that the read operation fills just those records. Count and array
    // are passed by address, so the operation may replace them, and the destructor frees whatever
    // they hold at the end. A missing object or read operation leaves ok() false.
    Read(lwm2m_object_t *object, uint16_t instance, std::initializer_list<uint16_t> ids) {
        if (object == nullptr || object->read_op == nullptr) return;
        count_ = int(ids.size());
        data_ = lwm2m_data_new(count_);
        if (data_ == nullptr) return;
        int i = 0;
        for (uint16_t id : ids) data_[i++].id = id;
        ok_ = object->read_op(instance, &count_, &data_, object) == 69;
    }
    // Every resource of the instance.
    Read(lwm2m_object_t *object, uint16_t instance) {
        // The count stays zero and the array null here, which leaves it to the read operation to
        // supply both.
        if (object == nullptr || object->read_op == nullptr) return;
        ok_ = object->read_op(instance, &count_, &data_, object) == 69;
    }
    ~Read() { lwm2m_data_free(count_, data_); }
    // Copying is barred because two holders would free the same records. There is no move either,
    // so a Read that must outlive its scope is held through a pointer.
    Read(const Read &) = delete;
    Read &operator=(const Read &) = delete;

    bool ok() const { return ok_; }
    const lwm2m_data_t *get(uint16_t id) const {
        if (!ok_) return nullptr;
        // A record still typed undefined was asked for but not supplied, so it counts as absent.
        // The pointer returned belongs to this Read and dies with it.
        for (int i = 0; i < count_; i++)
            if (data_[i].id == id && data_[i].type != LWM2M_TYPE_UNDEFINED) return &data_[i];
        return nullptr;
    }
    // True only for a present, decodable value within lo and hi, both inclusive. A caller that
    // must tell a missing resource from a bad one asks get() first.
    bool integer(uint16_t id, int64_t lo, int64_t hi, int64_t *out) const {
        const lwm2m_data_t *d = get(id);
        return d != nullptr && lwm2m_data_decode_int(d, out) == 1 && *out >= lo && *out <= hi;
    }
    bool boolean(uint16_t id, uint8_t *out) const {
        const lwm2m_data_t *d = get(id);
        return d != nullptr && lwm2m_data_decode_bool(d, out) == 1;
    }
    // An absent resource and one of another type both give an empty string. The length comes from
    // the record, so the data needs no terminator.
    std::string text(uint16_t id) const {
        const lwm2m_data_t *d = get(id);
        if (d == nullptr || (d->type != LWM2M_TYPE_STRING && d->type != LWM2M_TYPE_OPAQUE)) return {};
        return std::string(reinterpret_cast<const char *>(d->value.buffer.data), d->value.buffer.length);
    }

private:
    int count_ = 0;
    lwm2m_data_t *data_ = nullptr;
    bool ok_ = false;
};

// Matches on the Security instance, not the short server id. This is what lets object_getServers
// run repeatedly and add only the instances that have no record yet.
bool listed(const lwm2m_server_t *list, uint16_t security_instance) {
    for (; list != nullptr; list = list->next)
        if (list->secObjInstID == security_instance) return true;
    return false;
}

// The Server instance whose short server id is the given one.
// The server's registration node among the power-saving votes.
void add_wakeup_node(lwm2m_context_t *c, const lwm2m_server_t *s) {
    if (lwm2m_client_app()->cfg_info.enable_psm) lwm2m_psm_add_node(c, s->shortID, nullptr, LWM2M_PSM_NODE_REGISTRATION);
}

lwm2m_list_t *find_server_instance(lwm2m_object_t *server_object, uint16_t short_id) {
    for (lwm2m_list_t *i = server_object->instanceList; i != nullptr; i = i->next) {
        Read r(server_object, i->id, {kSrvShortId});
        int64_t id = -1;
        // One failed read ends the whole search with null, whereas an instance whose id is absent
        // or out of range is merely passed over.
        if (!r.ok()) return nullptr;
        if (r.integer(kSrvShortId, 0, 65535, &id) && id == short_id) return i;
    }
    return nullptr;
}

// Lifetime, binding, default periods, preferred transport and APN link of
// the server's instance; false when a mandatory one does not read.
bool fill_from_server_instance(lwm2m_object_t *server_object, uint16_t instance, lwm2m_server_t *s) {
    // Everything that can fail is read into locals first, so a false return leaves the server
    // record as it was.
    Read r(server_object, instance,
           {kSrvLifetime, kSrvBinding, kSrvPmin, kSrvPmax, kSrvPreferredTransport, kSrvApnLink});
    int64_t lifetime = 0, pmin = 0, pmax = 0;
    if (!r.integer(kSrvLifetime, 0, 0xFFFFFFFFll, &lifetime)) return false;
    const std::string binding = r.text(kSrvBinding);
    const uint8_t bits = utils_stringToBinding(reinterpret_cast<const uint8_t *>(binding.data()), binding.size());
    // Zero bits mean the binding text named no usable transport, which covers a missing binding
    // too, as text() then gives an empty string.
    if (bits == 0) return false;
    // The default periods are optional: absent ones stay 0, but one that is present and does not
    // decode within 32 bits rejects the instance.
    if (r.get(kSrvPmin) != nullptr && !r.integer(kSrvPmin, 0, 0xFFFFFFFFll, &pmin)) return false;
    if (r.get(kSrvPmax) != nullptr && !r.integer(kSrvPmax, 0, 0xFFFFFFFFll, &pmax)) return false;
    s->lifetime = uint32_t(lifetime);
    s->binding = bits;
    s->defaultPmin = uint32_t(pmin);
    s->defaultPmax = uint32_t(pmax);
    LWM2M_LOG_INFO(" Lifetime of SSID: %d is %d", s->shortID, int(s->lifetime));
    const std::string preferred = r.text(kSrvPreferredTransport);
    s->preferredTransport =
        utils_stringToBinding(reinterpret_cast<const uint8_t *>(preferred.data()), preferred.size());
    uint32_t link = 0;
    const lwm2m_data_t *apn = r.get(kSrvApnLink);
    // A missing link, one that does not decode and a link of 0 all become -1, the same value a new
    // record starts with.
    s->apnLink = (apn != nullptr && lwm2m_data_decode_objlink(apn, &link) == 1 && link != 0) ? int32_t(link) : -1;
    return true;
}

// The text of a payload, refusing a piece that does not fit the limit.
class Payload {
public:
    explicit Payload(size_t limit) : limit_(limit) {}
    bool add(const std::string &piece) {
        // The first refusal is final: with a limit of 10 and 8 characters held, a piece of 5 is
        // refused, and a later piece of 2 is refused as well although it would fit. The text
        // therefore never has a gap in the middle.
        if (!fits_ || text_.size() + piece.size() > limit_) return fits_ = false;
        text_ += piece;
        return true;
    }
    bool fits() const { return fits_; }
    std::string &text() { return text_; }

private:
    size_t limit_;
    std::string text_;
    bool fits_ = true;
};

// The bracket is left open so that the caller can append an instance before closing it.
std::string path_of(uint16_t object_id) { return "</" + std::to_string(object_id); }

// One object's entries, each followed by its attributes and a comma.
template <typename Attrs>
void add_object(Payload &p, uint16_t object_id, const uint16_t *instances, size_t count, Attrs attrs) {
    // An object without instances is still announced by its id: object 5 gives "</5>,", while
    // object 3 with instances 0 and 1 gives "</3/0>,</3/1>,". The attributes callback is not run
    // in the first case.
    if (count == 0) {
        p.add(path_of(object_id) + ">,");
        return;
    }
    for (size_t i = 0; i < count; i++) p.add(path_of(object_id) + "/" + std::to_string(instances[i]) + ">" +
                                             attrs(instances[i]) + ",");
}

// Flattens the linked list into the array form that the visited objects also arrive in, so
// add_object can serve both.
std::vector<uint16_t> instance_ids(const lwm2m_object_t *o) {
    std::vector<uint16_t> ids;
    for (const lwm2m_list_t *i = o->instanceList; i != nullptr; i = i->next) ids.push_back(i->id);
    return ids;
}

float default_version() { return lwm2m_client_default_version(); }
// Positive floats sort the same way as their bit patterns, and 0x3F800000 is 1.0f. So 1.1f, with
// bits 0x3F8CCCCD, gives true and 1.0f itself gives false.
bool newer_than_10(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits > 0x3F800000u;
}

bool standard_object(uint16_t id) { return lwm2m_is_standard_object(id) != 0; }

}  // namespace

extern "C" {

// Creates a record for each Security instance that is in neither list, sorting it into the
// bootstrap or the regular list. Records already present are not refreshed. A return of -1 does
// not mean nothing was added: records linked before the failure stay in the lists.
int object_getServers(lwm2m_context_t *context) {
    if (context == nullptr) {
        LWM2M_LOG_ERROR("Invalid input parameters - contextP[0x%x]", 0u);
        return -1;
    }
    lwm2m_object_t *security = find_object(context, LWM2M_SECURITY_OBJECT_ID);
    lwm2m_object_t *server_object = find_object(context, LWM2M_SERVER_OBJECT_ID);
    if (security == nullptr || server_object == nullptr) {
        LWM2M_LOG_ERROR("Cannot find either server [0x%x] or security [0x%x] object information",
                        unsigned(server_object != nullptr), unsigned(security != nullptr));
        return -1;
    }
    int result = 0;
    for (lwm2m_list_t *inst = security->instanceList; inst != nullptr; inst = inst->next) {
        if (listed(context->bootstrap_server_list, inst->id) || listed(context->server_list, inst->id)) continue;
        Read r(security, inst->id, {kSecIsBootstrap, kSecShortId, kSecHoldOff});
        // A Security instance that cannot be read stops the walk at once, unlike an unusable
        // Server instance below, which is skipped so that the remaining servers still get their
        // records.
        if (!r.ok()) return -1;
        uint8_t is_bootstrap = 0;
        int64_t short_id = 0;
        // The bootstrap flag must be decoded first because it sets the lower bound: short id 0 is
        // accepted for a bootstrap server only.
        if (!r.boolean(kSecIsBootstrap, &is_bootstrap) ||
            !r.integer(kSecShortId, is_bootstrap ? 0 : 1, 65535, &short_id)) {
            LWM2M_LOG_ERROR("Security instance %d has no usable short server id", inst->id);
            return -1;
        }
        auto *s = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        if (s == nullptr) return -1;
        // The allocation is zeroed, so only the fields whose starting value is not zero, or comes
        // from the instance, are set here.
        s->secObjInstID = inst->id;
        s->shortID = uint16_t(short_id);
        s->apnLink = -1;
        s->version = default_version();
        s->status = STATE_DEREGISTERED;
        if (is_bootstrap) {
            int64_t hold_off = 0;
            if (r.get(kSecHoldOff) != nullptr && !r.integer(kSecHoldOff, 0, 0xFFFFFFFFll, &hold_off)) {
                lwm2m_free(s);
                return -1;
            }
            // For a bootstrap server the lifetime field carries the hold-off time, 0 when the
            // resource is absent, since such a server has no Server instance to take a lifetime
            // from.
            s->lifetime = uint32_t(hold_off);
            LWM2M_LOG_INFO("Lifetime of SSID[%d] is %d", s->shortID, int(s->lifetime));
            context->bootstrap_server_list =
                reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_ADD(context->bootstrap_server_list, s));
            add_wakeup_node(context, s);
            continue;
        }
        // The regular server's remaining settings live in the Server object, tied to this Security
        // instance only by the short id.
        lwm2m_list_t *server_instance = find_server_instance(server_object, s->shortID);
        if (server_instance == nullptr || !fill_from_server_instance(server_object, server_instance->id, s)) {
            LWM2M_LOG_ERROR("No usable server instance for SSID[%d]", s->shortID);
            // The record is not linked yet, so it is freed here. Its Security instance stays
            // unlisted, and a later call tries it again.
            lwm2m_free(s);
            result = -1;
            continue;
        }
        float persisted = 0;
        // A version stored for this short id replaces the default set above; without one the
        // default stands.
        if (get_persisted_lwm2m_server_version(s->shortID, &persisted) == 0 && persisted != 0) s->version = persisted;
        context->server_list = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_ADD(context->server_list, s));
        add_wakeup_node(context, s);
    }
    return result;
}

// Brings the record named by the argument up to date from the Server object and takes over the
// pending change bits. Returns -1 when the record or the object is missing, or when a read inside
// the locked section fails.
int object_UpdateServerList(lwm2m_context_t *context, uint16_t short_server_id) {
    lwm2m_server_t *s = context != nullptr
                            ? reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(context->server_list, short_server_id))
                            : nullptr;
    if (s == nullptr) {
        LWM2M_LOG_ERROR("ServerList not found in object_UpdateServerList");
        return -1;
    }
    lwm2m_object_t *server_object = find_object(context, LWM2M_SERVER_OBJECT_ID);
    if (server_object == nullptr) {
        LWM2M_LOG_ERROR("ServerObjP is NULL");
        return -1;
    }
    lwm2m_server_pending_t *pending = lwm2m_server_pending();
    int result = 0;
    // The return statements inside leave only this lambda, so the outcome travels through result,
    // captured by reference. The early ones leave the pending bits and id in place for a later
    // call.
    lwm2m_under_client_mutex([&] {
        // The instance of the server last changed; the record keeps its
        // values when none has its id.
        std::unique_ptr<Read> match;
        for (lwm2m_list_t *i = server_object->instanceList; i != nullptr && match == nullptr; i = i->next) {
            // The whole instance is read, not just the id, because the matching Read is kept and
            // supplies the other values below. Ones that do not match are freed on each turn.
            auto r = std::make_unique<Read>(server_object, i->id);
            int64_t id = -1;
            if (!r->ok()) {
                result = -1;
                return;
            }
            if (r->integer(kSrvShortId, 0, 65535, &id) && id == pending->short_server_id) match = std::move(r);
        }
        if (match == nullptr) return;
        // The locals start from the current values, so a resource the instance does not have
        // leaves its field unchanged.
        int64_t lifetime = s->lifetime, disable = s->disableTimeout, pmin = s->defaultPmin, pmax = s->defaultPmax;
        if (match->get(kSrvLifetime) != nullptr) match->integer(kSrvLifetime, 0, 0xFFFFFFFFll, &lifetime);
        if (match->get(kSrvDisableTimeout) != nullptr)
            match->integer(kSrvDisableTimeout, 0, 0xFFFFFFFFll, &disable);
        if (match->get(kSrvPmin) != nullptr) match->integer(kSrvPmin, 0, 0xFFFFFFFFll, &pmin);
        if (match->get(kSrvPmax) != nullptr) match->integer(kSrvPmax, 0, 0xFFFFFFFFll, &pmax);
        // A lifetime the Server object already handed over is still a change
        // for the power-saving votes.
        const bool changed = s->lifetime != uint32_t(lifetime) || s->disableTimeout != uint32_t(disable) ||
                             s->defaultPmin != uint32_t(pmin) || s->defaultPmax != uint32_t(pmax) ||
                             (pending->bits & LWM2M_SERVER_PENDING_LIFETIME) != 0;
        s->lifetime = uint32_t(lifetime);
        s->disableTimeout = uint32_t(disable);
        s->defaultPmin = uint32_t(pmin);
        s->defaultPmax = uint32_t(pmax);
        // Written straight into the record. A value that is present but does not decode makes the
        // call return -1, yet the steps below still run.
        if (match->get(kSrvStoring) != nullptr && !match->boolean(kSrvStoring, &s->notificationStoring)) result = -1;
        for (uint8_t bit : {LWM2M_SERVER_PENDING_UPDATE, LWM2M_SERVER_PENDING_LIFETIME, LWM2M_SERVER_PENDING_BINDING,
                            LWM2M_SERVER_PENDING_DISABLE, LWM2M_SERVER_PENDING_APN}) {
            // Each set bit moves from the pending set to the server's flags and is cleared at the
            // source, so one change is handed over once. Bits already in updateFlags are kept, and
            // the client thread is woken for each bit moved.
            if ((pending->bits & bit) == 0) continue;
            s->updateFlags |= bit;
            pending->bits &= uint8_t(~bit);
            lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
        }
        lwm2m_client_signal(LWM2M_CLIENT_SIG_OBSERVE_CHANGE);
        // The comparison was made before the fields were overwritten, so the vote is renewed only
        // for a real change or a pending lifetime.
        if (changed && lwm2m_client_app()->cfg_info.enable_psm) {
            const int psm = lwm2m_psm_operation(context, s->shortID, nullptr, 0, 0, LWM2M_PSM_NODE_REGISTRATION,
                                                LWM2M_PSM_OP_CHANGED);
            LWM2M_LOG_INFO(" PSM result  %d", psm);
        }
        if (lwm2m_client_app()->cfg_info.per_regstatus_feat) lwm2m_carrier_update_regstatus(s);
        // Cleared last, as the id was needed above to pick the instance.
        pending->short_server_id = 0;
    });
    return result;
}

// Returns the text's length without its terminator, or 0 when an argument is unusable or the text
// does not fit. With no alternate path, Server instance 0 and an object 5 without instances, the
// text is </>;rt="oma.lwm2m";ct=1543,</1/0>,</5>.
int object_getRegisterPayload(lwm2m_context_t *context, lwm2m_server_t *server, char *buffer, size_t length) {
    if (context == nullptr || buffer == nullptr || length == 0) return 0;
    // One byte is held back for the terminating zero that the final copy writes.
    Payload p(length - 1);
    const char *alt = context->alt_path;
    p.add(std::string("<") + (alt != nullptr && alt[0] != '\0' ? alt : "/") + ">;rt=\"oma.lwm2m\";ct=1543,");
    const auto none = [](uint16_t) { return std::string(); };
    for (lwm2m_object_t *o = context->object_list; o != nullptr; o = o->next) {
        // The Security object is left out of what a server is told at registration;
        // object_bs_discover, by contrast, does list it.
        if (o->objID == LWM2M_SECURITY_OBJECT_ID) continue;
        const std::vector<uint16_t> ids = instance_ids(o);
        add_object(p, o->objID, ids.data(), ids.size(), none);
    }
    // Has to stay ahead of the visit below, which stores this registration's entries on the same
    // server.
    if (server != nullptr) cleanExtObjInfoList(server);
    struct Visit {
        Payload *p;
        lwm2m_server_t *server;
    } v{&p, server};
    // The visitor captures nothing, so the payload and the server reach it through the argument
    // pointer.
    lwm2m_app_visit_objects(
        [](void *arg, uint16_t object_id, const uint16_t *instances, uint16_t count) {
            auto *v = static_cast<Visit *>(arg);
            if (standard_object(object_id)) return;
            add_object(*v->p, object_id, instances, count, [](uint16_t) { return std::string(); });
            if (v->server == nullptr) return;
            // The last argument separates the two cases: 0 records an object without instances, 1
            // a real instance, so instance 0 is not mistaken for none.
            if (count == 0) storeRegisteringExtObj(v->server, object_id, 0, 0);
            for (uint16_t i = 0; i < count; i++) storeRegisteringExtObj(v->server, object_id, instances[i], 1);
        },
        &v);
    if (!p.fits()) return 0;
    std::string &text = p.text();
    // A payload that fits holds at least the root entry, and every piece ends in a comma, so there
    // is always one to remove.
    text.pop_back();   // the final comma
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return int(text.size());
}

// On 69 the caller owns a buffer of exactly the returned length, without a terminating zero. Every
// other result leaves the buffer null and the length 0. An object id of 0xFFFF selects all
// objects.
int object_bs_discover(lwm2m_context_t *context, uint16_t object_id, uint8_t **buffer, size_t *length) {
    if (buffer != nullptr) *buffer = nullptr;
    if (length != nullptr) *length = 0;
    if (context == nullptr || buffer == nullptr || length == nullptr) return LWM2M_RESULT_INTERNAL_ERROR;
    const float version = default_version();
    const bool with_uri = newer_than_10(version);
    Payload p(kDiscoverPayloadMax);
    // The version prefix is written only for these two exact values. At 1.1, asking for object 1
    // with instance 0 and short id 101 gives lwm2m="1.1",</1/0>;ssid=101.
    if (version == 1.0f) p.add("lwm2m=\"1.0\",");
    else if (version == 1.1f) p.add("lwm2m=\"1.1\",");
    bool matched = false, missing_uri = false;
    for (lwm2m_object_t *o = context->object_list; o != nullptr; o = o->next) {
        if (object_id != 0xFFFF && o->objID != object_id) continue;
        matched = true;
        const std::vector<uint16_t> ids = instance_ids(o);
        add_object(p, o->objID, ids.data(), ids.size(), [&](uint16_t instance) {
            std::string attrs;
            if (o->objID == LWM2M_SECURITY_OBJECT_ID) {
                Read r(o, instance, {kSecUri, kSecIsBootstrap, kSecShortId});
                uint8_t is_bootstrap = 0;
                int64_t ssid = 0;
                // A bootstrap server's own Security instance is listed bare, without short id or
                // URI.
                if (r.boolean(kSecIsBootstrap, &is_bootstrap) && is_bootstrap) return attrs;
                if (r.integer(kSecShortId, 0, 65535, &ssid)) attrs += ";ssid=" + std::to_string(ssid);
                if (with_uri) {
                    // An absent URI cannot stop the walk from inside this callback, so it is noted
                    // and the whole payload is dropped after the visit.
                    if (r.get(kSecUri) == nullptr) missing_uri = true;
                    attrs += ";uri=\"" + r.text(kSecUri) + "\"";
                }
            } else if (o->objID == LWM2M_SERVER_OBJECT_ID) {
                Read r(o, instance, {kSrvShortId});
                int64_t ssid = 0;
                if (r.integer(kSrvShortId, 0, 65535, &ssid)) attrs += ";ssid=" + std::to_string(ssid);
            }
            return attrs;
        });
    }
    // The flag goes in by pointer because an object may exist only among the visited ones, and
    // finding it there must also count as a match.
    struct Visit {
        Payload *p;
        uint16_t wanted;
        bool *matched;
    } v{&p, object_id, &matched};
    lwm2m_app_visit_objects(
        [](void *arg, uint16_t id, const uint16_t *instances, uint16_t count) {
            auto *v = static_cast<Visit *>(arg);
            if (v->wanted != 0xFFFF && id != v->wanted) return;
            *v->matched = true;
            add_object(*v->p, id, instances, count, [](uint16_t) { return std::string(); });
        },
        &v);
    // The payload may already hold the version prefix, so its being empty could not show that no
    // object matched.
    if (!matched) return LWM2M_RESULT_NOT_FOUND;
    if (!p.fits() || missing_uri) return 0;
    std::string &text = p.text();
    if (!text.empty() && text.back() == ',') text.pop_back();
    // At least one byte is requested, because an allocation of size 0 may return null and would
    // then look like a failure.
    auto *copy = static_cast<uint8_t *>(lwm2m_malloc(text.size() == 0 ? 1 : text.size()));
    if (copy == nullptr) return LWM2M_RESULT_INTERNAL_ERROR;
    std::memcpy(copy, text.data(), text.size());
    *buffer = copy;
    *length = text.size();
    return 69;
}

// Appends a record rather than replacing an older one, relying on the reader to take the latest.
// Returns 0 on success and 1 on bad arguments or a file error.
int persist_lwm2m_server_version(uint16_t short_server_id, float version) {
    uint32_t exponent;
    std::memcpy(&exponent, &version, sizeof exponent);
    // The mask keeps the exponent bits of the float. They are all zero for 0.0 and for subnormal
    // values, so both are refused without a floating-point comparison.
    if (short_server_id == 0 || (exponent & 0x7F800000u) == 0) {
        LWM2M_LOG_ERROR("Invalid parameters - short_id[%d], version[%f]", short_server_id, double(version));
        return 1;
    }
    const int fd = efs_open(kVersionFile, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_APPEND, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open version file");
        return 1;
    }
    uint32_t bits;
    std::memcpy(&bits, &version, sizeof bits);
    // The layout is fixed byte by byte, low byte first: the id, two zero bytes, then the float's
    // bits. Id 258 with version 1.0 is stored as 02 01 00 00 00 00 80 3F. The reader below depends
    // on the same order and size.
    const uint8_t record[8] = {uint8_t(short_server_id), uint8_t(short_server_id >> 8), 0, 0,
                               uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
    const bool ok = efs_write(fd, record, sizeof record) == int32_t(sizeof record);
    efs_close(fd);
    if (!ok) LWM2M_LOG_ERROR("failed to store persistent value of version");
    return ok ? 0 : 1;
}

// Returns 0 only when a record was found; otherwise it returns 1 and leaves the output untouched,
// so a caller's preset value survives.
int get_persisted_lwm2m_server_version(uint16_t short_server_id, float *version) {
    if (version == nullptr || short_server_id == 0) return 1;
    const int fd = efs_open(kVersionFile, EFS_O_RDONLY, 0);
    if (fd < 0) return 1;
    uint8_t record[8];
    bool found = false;
    // The last whole record of the short id wins; a cut tail is ignored.
    while (efs_read(fd, record, sizeof record) == int32_t(sizeof record)) {
        // The file mixes the records of all servers in the order they were written, so the scan
        // runs to the end instead of stopping at the first match.
        if (uint16_t(record[0] | record[1] << 8) != short_server_id) continue;
        const uint32_t bits = uint32_t(record[4]) | uint32_t(record[5]) << 8 | uint32_t(record[6]) << 16 |
                              uint32_t(record[7]) << 24;
        float v;
        std::memcpy(&v, &bits, sizeof v);
        // Only these two versions are accepted. A record with any other value is passed over and
        // does not displace an earlier good one.
        if (v == 1.0f || v == 1.1f) {
            *version = v;
            found = true;
        }
    }
    efs_close(fd);
    return found ? 0 : 1;
}

}  // extern "C"
