// The modem's debug-trace control service.
#include "trace_ctl.h"

#include <stdio.h>

#include "zvmi_service_ids.h"

namespace modem_trace {

using modem_svc::Reply;
using modem_svc::Request;
using modem_svc::Service;
using modem_svc::Tlvs;

namespace {

// Serves the trace-control messages from a single State, which each handler reads or changes. The
// constructor wraps every handler so that the lock is held from the silence check to the reply,
// and arguments are checked before anything changes. The public calls that read or change the
// state take the same lock, so they see a request either wholly applied or not at all. Register
// writes and power-processor settings are only recorded here, and describe prints them from a
// copy.
constexpr uint32_t kAllEvents = 0xFFFFFFFFu;
// In a set request this number means the whole bitmap; in a get it is read as the ordinary bit 31
// of word 7.
constexpr uint32_t kAllEntities = 255;

bool get_bool(const modem_svc::Tlv *t, bool *on) {
    uint32_t v = 0;
    // Anything but 0 or 1 is refused rather than taken as on, and the caller's value is left
    // alone.
    if (!modem_svc::get_u32(t, &v) || v > 1) return false;
    *on = v == 1;
    return true;
}

// Returns nothing, so that a handler can refuse and leave in one statement.
void bad(Reply &reply) { reply.fail(modem_svc::kErrMalformed); }

std::string text_of(const modem_svc::Tlv *t) {
    return t == nullptr ? std::string() : std::string(t->value.begin(), t->value.end());
}

}  // namespace

TraceCtlService::TraceCtlService(modem_router::RouterFar &router) {
    st_.tag = kDefaultTag;
    // Every handler takes the lock, stays silent when told to, and answers a
    // request whose arguments do not parse with error 1.
    auto handler = [this](auto body) {
        // The body is captured by copy because the returned handler lives on after the constructor
        // has ended.
        return [this, body](Service &, const Request &req, Reply reply) {
            // The lock is not recursive and is held through the body, so a handler must not call
            // state(), event_on() or another method that takes it.
            std::lock_guard<std::mutex> g(mu_);
            // Comes before any parsing, so a request met with silence changes nothing and is not
            // counted either.
            if (st_.silent) return;
            body(req, reply);
        };
    };
    // Static, so the handlers can use these without capturing them.
    static constexpr uint8_t a1 = ZVMI_ZVDSS_CTRL_TLV_ARG1, a2 = ZVMI_ZVDSS_CTRL_TLV_ARG2,
                             a3 = ZVMI_ZVDSS_CTRL_TLV_ARG3;
    static constexpr uint8_t answer = ZVMI_ZVDSS_CTRL_TLV_ANSWER;

    modem_svc::ServiceDef def;
    def.name = "trace-ctl";
    def.service_id = ZVMI_ZVDSS_CTRL_SERVICE_ID;
    def.idl_version = ZVMI_ZVDSS_CTRL_IDL_MAJOR;
    def.instance = ZVMI_ZVDSS_CTRL_INSTANCE_MODEM;
    def.messages = {
        {ZVMI_ZVDSS_CTRL_GET_SWT,
         handler([this](const Request &, Reply &reply) { reply.ok(Tlvs().u32(answer, st_.tracing ? 1 : 0)); })},
        {ZVMI_ZVDSS_CTRL_SET_SWT, handler([this](const Request &req, Reply &reply) {
             bool on = false;
             if (!get_bool(req.tlv(a1), &on)) return bad(reply);
             st_.tracing = on;
             reply.ok();
         })},
        {ZVMI_ZVDSS_CTRL_GET_ENTITY, handler([this](const Request &req, Reply &reply) {
             uint32_t e = 0;
             if (!modem_svc::get_u32(req.tlv(a1), &e) || e >= 256) return bad(reply);
             // Entity 37 is bit 5 of word 1. The range check above keeps the index within the
             // eight words.
             reply.ok(Tlvs().u32(answer, (st_.entities[e / 32] >> (e % 32)) & 1u));
         })},
        {ZVMI_ZVDSS_CTRL_SET_ENTITY, handler([this](const Request &req, Reply &reply) {
             uint32_t e = 0;
             bool on = false;
             if (!modem_svc::get_u32(req.tlv(a1), &e) || !get_bool(req.tlv(a2), &on) || (e >= 256 && e != kAllEntities))
                 return bad(reply);
             set_entity(e, on);
             reply.ok();
         })},
        {ZVMI_ZVDSS_CTRL_GET_ALL_ENTITIES, handler([this](const Request &, Reply &reply) {
             // The eight words go out as 32 bytes just as they lie in memory, entity 0 being the
             // lowest bit of the first word.
             reply.ok(Tlvs().add(answer, st_.entities, sizeof st_.entities));
         })},
        {ZVMI_ZVDSS_CTRL_SET_ALL_ENTITIES, handler([this](const Request &req, Reply &reply) {
             bool on = false;
             if (!get_bool(req.tlv(a1), &on)) return bad(reply);
             for (uint32_t &w : st_.entities) w = on ? 0xFFFFFFFFu : 0;
             reply.ok();
         })},
        {ZVMI_ZVDSS_CTRL_GET_TAG,
         handler([this](const Request &, Reply &reply) { reply.ok(Tlvs().str(answer, st_.tag)); })},
        {ZVMI_ZVDSS_CTRL_GET_EVENT, handler([this](const Request &req, Reply &reply) {
             uint32_t id = 0;
             if (!modem_svc::get_u32(req.tlv(a1), &id)) return bad(reply);
             auto it = st_.events.find(id);
             // An event without an entry of its own follows the common state. After all events are
             // switched on and event 7 off, 7 answers 0 and 8 answers 1.
             const bool on = it != st_.events.end() ? it->second : st_.all_events;
             reply.ok(Tlvs().u32(answer, on ? 1 : 0));
         })},
        {ZVMI_ZVDSS_CTRL_SET_EVENT, handler([this](const Request &req, Reply &reply) {
             uint32_t id = 0;
             bool on = false;
             if (!modem_svc::get_u32(req.tlv(a1), &id) || !get_bool(req.tlv(a2), &on)) return bad(reply);
             if (id == kAllEvents) {
                 // Entries set one by one would otherwise override the new common state. The
                 // all-events id is itself never stored, so a get for it answers the common state.
                 st_.events.clear();
                 st_.all_events = on;
             } else {
                 st_.events[id] = on;
             }
             reply.ok();
         })},
        {ZVMI_ZVDSS_CTRL_SET_RPM_EVENTS, handler([this](const Request &req, Reply &reply) {
             uint32_t dest = 0;
             uint8_t group = 0;
             uint64_t mask = 0;
             if (!modem_svc::get_u32(req.tlv(a1), &dest) || dest > 1 || !modem_svc::get_u8(req.tlv(a2), &group) ||
                 !modem_svc::get_u64(req.tlv(a3), &mask))
                 return bad(reply);
             // Counted once the arguments parse but before a refusal, so a refused request raises
             // the count and leaves the settings as they were.
             ++st_.rpm_requests;
             if (st_.refuse_power) return reply.fail(kErrRefused);
             st_.rpm_events_set = true;
             st_.rpm_destination = dest;
             st_.rpm_group = group;
             st_.rpm_mask = mask;
             reply.ok();
         })},
        {ZVMI_ZVDSS_CTRL_SET_HWE_REG, handler([this](const Request &req, Reply &reply) {
             uint32_t addr = 0, value = 0;
             if (!modem_svc::get_u32(req.tlv(a1), &addr) || !modem_svc::get_u32(req.tlv(a2), &value))
                 return bad(reply);
             // Writes are kept in order of arrival, repeats included, and nothing here removes
             // them.
             st_.hwe_writes.emplace_back(addr, value);
             reply.ok();
         })},
        {ZVMI_ZVDSS_CTRL_GET_ETM,
         handler([this](const Request &, Reply &reply) { reply.ok(Tlvs().u32(answer, st_.etm ? 1 : 0)); })},
        {ZVMI_ZVDSS_CTRL_SET_ETM, handler([this](const Request &req, Reply &reply) {
             bool on = false;
             if (!get_bool(req.tlv(a1), &on)) return bad(reply);
             st_.etm = on;
             reply.ok();
         })},
        {ZVMI_ZVDSS_CTRL_SET_RPM_ETM, handler([this](const Request &req, Reply &reply) {
             bool on = false;
             if (!get_bool(req.tlv(a1), &on)) return bad(reply);
             // Counted and refused in the same order as the event settings above, on the same
             // counter.
             ++st_.rpm_requests;
             if (st_.refuse_power) return reply.fail(kErrRefused);
             st_.rpm_etm = on;
             reply.ok();
         })},
        {ZVMI_ZVDSS_CTRL_GET_ETM_CONFIG, handler([this](const Request &req, Reply &reply) {
             // The argument must be present and within the length limit, but its content plays no
             // part in the answer.
             if (req.tlv(a1) == nullptr || req.tlv(a1)->value.size() > ZVMI_ZVDSS_CTRL_TEXT_MAX) return bad(reply);
             reply.ok(Tlvs().str(answer, st_.etm_config));
         })},
        {ZVMI_ZVDSS_CTRL_SET_ETM_CONFIG, handler([this](const Request &req, Reply &reply) {
             if (req.tlv(a1) == nullptr || req.tlv(a1)->value.size() > ZVMI_ZVDSS_CTRL_TEXT_MAX) return bad(reply);
             // An argument that is present but empty passes the check and clears the text.
             st_.etm_config = text_of(req.tlv(a1));
             reply.ok();
         })},
    };
    // Created last, once the definition is complete and the default tag is in place.
    svc_ = std::make_unique<Service>(router, def);
}

// The caller must hold the lock and pass an entity below 256, since the word index is not checked
// here.
void TraceCtlService::set_entity(uint32_t entity, bool on) {
    if (entity == kAllEntities) {
        for (uint32_t &w : st_.entities) w = on ? 0xFFFFFFFFu : 0;
        return;
    }
    // For entity 37 the mask is 0x20, applied to word 1; the other entities of that word keep
    // their state.
    const uint32_t bit = 1u << (entity % 32);
    if (on) st_.entities[entity / 32] |= bit;
    else st_.entities[entity / 32] &= ~bit;
}

State TraceCtlService::state() {
    std::lock_guard<std::mutex> g(mu_);
    // Returns a full copy made under the lock, so the caller can read it at leisure while requests
    // go on changing the original.
    return st_;
}

bool TraceCtlService::entity_on(uint32_t entity) {
    std::lock_guard<std::mutex> g(mu_);
    // The range test comes first and keeps the index inside the array; a number of 256 or more
    // simply reads as off.
    return entity < 256 && ((st_.entities[entity / 32] >> (entity % 32)) & 1u) != 0;
}

bool TraceCtlService::event_on(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = st_.events.find(id);
    // Must stay the same rule as in the get-event handler, so that tests see what a request would
    // be answered.
    return it != st_.events.end() ? it->second : st_.all_events;
}

bool TraceCtlService::set_tag(const std::string &tag) {
    // A tag that is too long leaves the old one in place; a shorter one is stored without padding.
    if (tag.size() > ZVMI_ZVDSS_CTRL_TAG_LEN) return false;
    std::lock_guard<std::mutex> g(mu_);
    st_.tag = tag;
    return true;
}

void TraceCtlService::set_etm_config(const std::string &text) {
    std::lock_guard<std::mutex> g(mu_);
    st_.etm_config = text;
}

void TraceCtlService::set_refuse_power(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    // Affects only the two power-processor requests; other requests are answered as before.
    st_.refuse_power = on;
}

void TraceCtlService::set_silent(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    // Waits for a handler under way to finish. Requests that came in during silence are not kept,
    // so switching it off answers none of them later.
    st_.silent = on;
}

std::string TraceCtlService::describe() {
    // Takes no lock of its own, since state() does and a second lock on the same thread would
    // hang. The text is then built from the copy.
    const State s = state();
    std::string out;
    char line[160];
    uint32_t count = 0;
    // Adds up the set bits of the eight words, so a full bitmap gives 8 times 32, or 256.
    for (uint32_t w : s.entities) count += uint32_t(__builtin_popcount(w));
    snprintf(line, sizeof line, "tracing %s, entities on %u, tag \"%s\", etm %s\n", s.tracing ? "on" : "off", count,
             s.tag.c_str(), s.etm ? "on" : "off");
    out += line;
    out += "entities:";
    bool any = false;
    for (uint32_t e = 0; e < 256; ++e) {
        if ((s.entities[e / 32] >> (e % 32)) & 1u) {
            // With every bit set, the loop stops at entity 0 and prints one word instead of 256
            // numbers.
            if (count == 256) {
                out += " all";
                any = true;
                break;
            }
            out += ' ';
            out += std::to_string(e);
            any = true;
        }
    }
    out += any ? "\n" : " none\n";
    out += std::string("events: others ") + (s.all_events ? "on" : "off");
    // Lists only the events that have their own entry, in rising order of id, as in "events:
    // others on 7=off".
    for (const auto &[id, on] : s.events) {
        out += ' ';
        out += std::to_string(id);
        out += on ? "=on" : "=off";
    }
    out += "\n";
    // Joined as a string and not through the 160-byte line buffer, because set_etm_config puts no
    // limit on the text and a long one would be cut.
    out += "etm config \"" + s.etm_config + "\"\n";
    snprintf(line, sizeof line, "hwe writes %zu", s.hwe_writes.size());
    out += line;
    // Each write is appended before the buffer is used for the next, so the list can grow beyond
    // the size of the buffer.
    for (const auto &[addr, value] : s.hwe_writes) {
        snprintf(line, sizeof line, " 0x%08X=0x%08X", addr, value);
        out += line;
    }
    out += "\n";
    // Tells settings never received from ones received as 0, which the numbers alone could not
    // show.
    if (s.rpm_events_set)
        snprintf(line, sizeof line, "power: requests %u, events destination %u group %u mask 0x%016llX, etm %s\n",
                 s.rpm_requests, s.rpm_destination, s.rpm_group, (unsigned long long)s.rpm_mask,
                 s.rpm_etm ? "on" : "off");
    else
        snprintf(line, sizeof line, "power: requests %u, events not set, etm %s\n", s.rpm_requests,
                 s.rpm_etm ? "on" : "off");
    out += line;
    out += std::string("refuse-power ") + (s.refuse_power ? "on" : "off") + ", silent " + (s.silent ? "on" : "off") +
           "\n";
    return out;
}

}  // namespace modem_trace
