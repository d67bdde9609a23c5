// Objects of the secure world, invoked by handle, and the authentication of
// module images.
//
// An invocation's request: {u32 handle, u32 operation, u32 counts, u32 0},
// one 8-byte entry per argument ({u32 offset, u32 size} for buffers, {u32
// handle, 0} for objects), then the input buffers' bytes at 8-byte aligned
// offsets, one after the other; output buffers are given the offsets that
// follow. The answer goes into the response region laid out the same way:
// output buffers with the bytes returned, output objects with their new
// handles (0 for none).
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "sim_tz.h"
#include "sim_tz_image.h"
#include "tz_cbor.h"
#include "tz_internal.h"
#include "tz_objects.h"

namespace sim_tz {

namespace {

constexpr uint32_t kAuthPeripheral = 25;
constexpr uint32_t kAuthMetadata = 0x02000201u;
constexpr uint32_t kAuthSegment = 0x02000202u;
constexpr uint32_t kAuthCheck = 0x02000205u;
constexpr uint32_t kAuthDone = 0x02000206u;

// Progress of the sequence in authenticate(), guarded by mu. checked is set only when metadata and
// segment are, so the last step needs to look at checked alone.
struct Auth {
    std::mutex mu;
    bool metadata = false;
    bool segment = false;
    bool checked = false;
};

Auth &auth() {
    static Auth *a = new Auth;
    return *a;
}

// ---- objects ------------------------------------------------------------

constexpr uint32_t kRoot = 1;
constexpr uint32_t kFirstHandle = 0x100;
constexpr size_t kMaxObjects = 1024;
constexpr size_t kMaxInvocationLog = 256;
constexpr uint32_t kMaxRequest = 0x01000000u;
constexpr uint32_t kMaxResponse = 0x00100000u;
constexpr uint32_t kHeader = 16;
constexpr uint32_t kEntry = 8;
constexpr uint32_t kRetain = 0xFFFE, kRelease = 0xFFFF;

// Results of the secure world's objects.
constexpr int32_t kFailed = -1;
constexpr int32_t kBadLayout = 47;     // the request does not hold together
constexpr int32_t kNoObject = -92;
constexpr int32_t kNoClass = 3;        // no such class, or not available yet
constexpr int32_t kBadImage = 4;

constexpr uint32_t kClassAppLoader = 3;
constexpr uint32_t kClassKeyManager = 121;

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::client_env: return "client environment";
    case Kind::app_loader: return "application loader";
    case Kind::controller: return "application controller";
    case Kind::app: return "application";
    case Kind::key_manager: return "key manager";
    case Kind::km_operation: return "key manager operation";
    }
    return "?";
}

// State of the object side, guarded by mu, which invoke_one() holds while it dispatches; the
// handlers must not lock it again. Handlers that load or run applications take the application
// side's lock while holding this one, so code that holds that lock must not call invoke().
struct Objects {
    std::mutex mu;
    std::map<uint32_t, Object> table;
    uint32_t next = kFirstHandle;
    bool keymgr_loaded = false;
    std::deque<Invocation> log;
    Credentials credentials;
};

Objects &objs() {
    static Objects *o = new Objects;
    return *o;
}

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t align8(uint32_t v) { return (v + 7u) & ~7u; }

// Checks the request's layout strictly: every input where the next one
// must be, every output after them.
bool parse(const uint8_t *req, uint32_t req_size, uint32_t resp_size, Inv &inv, Invocation &rec) {
    if (req_size < kHeader) return false;
    inv.handle = get32(req);
    inv.op = get32(req + 4);
    inv.counts = get32(req + 8);
    rec.handle = inv.handle;
    rec.op = inv.op;
    rec.counts = inv.counts;
    if ((inv.counts >> 16) != 0 || get32(req + 12) != 0) return false;
    // Four counts of four bits each, in the order of the table's entries: input buffers, output
    // buffers, input objects, output objects. 0x1001 means one input buffer and one output object.
    // n is at most 60, so the table ends at 496 or earlier.
    inv.bi = inv.counts & 0xF;
    inv.bo = (inv.counts >> 4) & 0xF;
    inv.oi = (inv.counts >> 8) & 0xF;
    inv.oo = (inv.counts >> 12) & 0xF;
    const uint32_t n = inv.bi + inv.bo + inv.oi + inv.oo;
    if (kHeader + kEntry * n > req_size || kHeader + kEntry * n > resp_size) return false;
    uint32_t at = kHeader + kEntry * n;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *e = req + kHeader + kEntry * i;
        rec.entries.emplace_back(get32(e), get32(e + 4));
    }
    // at is the only offset accepted for the next buffer, so inputs cannot overlap each other or
    // the table. With one 5-byte input and one output the table ends at 32, the input must sit at
    // 32 and the output at 32 + align8(5) = 40. The 64-bit sum keeps a huge length from wrapping
    // past the check.
    for (uint32_t i = 0; i < inv.bi; ++i) {
        const uint32_t off = get32(req + kHeader + kEntry * i), len = get32(req + kHeader + kEntry * i + 4);
        if (off != at || uint64_t{off} + len > req_size) return false;
        inv.in.emplace_back(req + off, len);
        at += align8(len);
    }
    // Output offsets carry on from the inputs but are measured in the response, so a response with
    // output buffers also needs room for the space that the inputs take up.
    for (uint32_t i = inv.bi; i < inv.bi + inv.bo; ++i) {
        const uint32_t off = get32(req + kHeader + kEntry * i), len = get32(req + kHeader + kEntry * i + 4);
        if (off != at || uint64_t{off} + len > resp_size) return false;
        inv.out.emplace_back(off, len);
        at += align8(len);
    }
    for (uint32_t i = inv.bi + inv.bo; i < inv.bi + inv.bo + inv.oi; ++i)
        inv.in_objects.push_back(get32(req + kHeader + kEntry * i));
    return true;
}

// Where an invocation's answer goes.
struct Where {
    const uint8_t *req;
    uint32_t resp_pa, resp_size;
};

// Returns 0 when the table is full, which the handlers here turn into a failure. Otherwise next
// counts upwards and passes over handles in use; should it wrap, the loop also skips 0 to 0xFF, so
// neither 0 nor kRoot is handed out.
uint32_t new_object(Objects &o, Object obj) {
    if (o.table.size() >= kMaxObjects) return 0;
    while (o.next < kFirstHandle || o.table.count(o.next)) ++o.next;
    const uint32_t h = o.next++;
    o.table.emplace(h, std::move(obj));
    return h;
}

bool shape(const Inv &inv, uint32_t bi, uint32_t bo, uint32_t oi, uint32_t oo) {
    return inv.bi == bi && inv.bo == bo && inv.oi == oi && inv.oo == oo;
}

// The root: operation 1 opens a client environment for the credentials.
int32_t root_op(Objects &o, const Inv &inv, Answer &a) {
    if (inv.op != 1 || !shape(inv, 1, 0, 0, 1)) return kFailed;
    const auto cred = cbor_decode(inv.in[0].first, inv.in[0].second);
    // The credentials must be a map of exactly two entries, key 1 first and key 6 second, and
    // below both values must be non-negative integers.
    if (!cred || cred->type != CborItem::Type::map || cred->entries.size() != 2 ||
        cred->entries[0].first != 1 || cred->entries[1].first != 6)
        return kFailed;
    const CborItem &who = cred->entries[0].second, &when = cred->entries[1].second;
    if (who.type != CborItem::Type::integer || when.type != CborItem::Type::integer || who.integer < 0 ||
        when.integer < 0)
        return kFailed;
    o.credentials = Credentials{true, who.integer, when.integer};
    const uint32_t h = new_object(o, Object{Kind::client_env, {}, who.integer});
    if (h == 0) return kFailed;
    a.objects = {h};
    return 0;
}

int32_t env_op(Objects &o, const Inv &inv, Answer &a) {
    if (inv.op != 0 || !shape(inv, 1, 0, 0, 1) || inv.in[0].second != 4) return kFailed;
    // The class number is the whole input, hence the size check of 4 above. The key manager's
    // class answers kNoClass, like an unknown one, until loader_op() has taken a key manager
    // image.
    const uint32_t cls = get32(inv.in[0].first);
    Object obj;
    if (cls == kClassAppLoader) obj.kind = Kind::app_loader;
    else if (cls == kClassKeyManager && o.keymgr_loaded) obj.kind = Kind::key_manager;
    else return kNoClass;
    const uint32_t h = new_object(o, obj);
    if (h == 0) return kFailed;
    a.objects = {h};
    return 0;
}

int32_t loader_op(Objects &o, const Inv &inv, Answer &a) {
    if (inv.op != 0 || !shape(inv, 1, 0, 0, 1)) return kFailed;
    std::string name;
    ImageKind kind{};
    const uint8_t *body = nullptr;
    uint32_t body_len = 0;
    const int32_t r = take_image(inv.in[0].first, inv.in[0].second, name, kind, &body, &body_len);
    if (r != 0) return r;
    if (kind == ImageKind::common_library) return kBadImage;   // only by its own command
    // A name that is already loaded keeps its application; this then only adds another controller
    // for it.
    apps_add(name, kind, body, body_len);
    if (kind == ImageKind::key_manager) o.keymgr_loaded = true;
    const uint32_t h = new_object(o, Object{Kind::controller, name, 0});
    if (h == 0) return kFailed;
    a.objects = {h};
    return 0;
}

int32_t controller_op(Objects &o, const Object &self, const Inv &inv, Answer &a) {
    if (inv.op != 2 || !shape(inv, 0, 0, 0, 1)) return kFailed;
    const uint32_t h = new_object(o, Object{Kind::app, self.app, 0});
    if (h == 0) return kFailed;
    a.objects = {h};
    return 0;
}

// Operation 0 of a test application's object runs its steps (the input
// buffer's, or the image's): the answer comes once the last listener round
// is done.
int32_t app_op(const Object &self, const Inv &inv, Answer &a, const Where &w) {
    if (inv.op != 0 || inv.bi > 1 || inv.bo != 1 || inv.oi != 0 || inv.oo != 0 || !apps_is_test(self.app))
        return kFailed;
    // The session may outlive this call, so the reply keeps the response's physical address and
    // its own copy of the request's table: the request may have been overwritten by the time
    // finish() writes the answer.
    Reply reply;
    reply.resp_pa = w.resp_pa;
    reply.resp_size = w.resp_size;
    reply.table.assign(w.req, w.req + kHeader + kEntry * (inv.bi + inv.bo));
    reply.out_entry = inv.bi;
    reply.out_offset = inv.out[0].first;
    reply.out_room = inv.out[0].second;
    const uint8_t *steps = inv.bi ? inv.in[0].first : nullptr;
    // A length of 0, from a missing or an empty input buffer, makes test_app_invoke() run the
    // image's own steps.
    const uint32_t steps_len = inv.bi ? inv.in[0].second : 0;
    if (!test_app_invoke(self.app, steps, steps_len, std::move(reply), a.reply)) return kFailed;
    // Tells invoke_one() to take the output words from a.reply and to leave the response region to
    // finish(), which may already have written it.
    a.pending = true;
    return 0;
}

int32_t dispatch(Objects &o, const Inv &inv, Answer &a, std::string &what, const Where &w) {
    // The root has no table entry and is handled before the release code, so releasing it reaches
    // root_op() and fails.
    if (inv.handle == kRoot) {
        what = "root";
        return root_op(o, inv, a);
    }
    auto it = o.table.find(inv.handle);
    if (it == o.table.end()) return kNoObject;
    what = kind_name(it->second.kind);
    if (inv.op == kRelease) {
        if (inv.counts != 0) return kFailed;
        o.table.erase(it);
        return 0;
    }
    if (inv.op == kRetain) return kFailed;   // references are this side's own
    for (uint32_t h : inv.in_objects)
        if (h != kRoot && !o.table.count(h)) return kNoObject;
    // The handlers get a reference to the object in the table and may add new ones while they use
    // it. std::map keeps its elements in place on insertion; a vector would not.
    switch (it->second.kind) {
    case Kind::client_env: return env_op(o, inv, a);
    case Kind::app_loader: return loader_op(o, inv, a);
    case Kind::controller: return controller_op(o, it->second, inv, a);
    case Kind::key_manager:
    case Kind::km_operation:
        return key_manager_op(it->second, inv, a, [&o](Object obj) { return new_object(o, std::move(obj)); });
    case Kind::app: return app_op(it->second, inv, a, w);
    }
    return kFailed;
}

}  // namespace

namespace {

int32_t invoke_one(uint32_t req_pa, uint32_t req_size, uint32_t resp_pa, uint32_t resp_size, uint32_t out[3]) {
    if (req_size == 0 || req_size > kMaxRequest || resp_size < kHeader || resp_size > kMaxResponse)
        return kBadLayout;
    const uint8_t *req = phys(req_pa, req_size);
    uint8_t *resp = phys(resp_pa, resp_size);
    if (req == nullptr || resp == nullptr) return kBadLayout;
    // The regions must not overlap, since the response is cleared before the table is copied from
    // the request. Both ranges are half open: a request at 0x1000 of 0x100 bytes and a response at
    // 0x1100 pass. The 64-bit sums do not wrap near the top of the address space.
    if (uint64_t{req_pa} < uint64_t{resp_pa} + resp_size && uint64_t{resp_pa} < uint64_t{req_pa} + req_size)
        return kBadLayout;
    Objects &o = objs();
    std::lock_guard<std::mutex> g(o.mu);
    Invocation rec;
    Inv inv;
    Answer a;
    int32_t r;
    if (!parse(req, req_size, resp_size, inv, rec)) {
        r = kBadLayout;
    } else {
        r = dispatch(o, inv, a, rec.object, Where{req, resp_pa, resp_size});
    }
    if (r == 0 && a.pending) {
        // A test application's steps: its answer and result come later.
        out[0] = a.reply[0];
        out[2] = a.reply[2];
        r = int32_t(a.reply[1]);
    } else if (r == 0) {
        // The answer's table: the request's, with what came back.
        const Settings s = settings();
        std::memset(resp, 0, resp_size);
        std::memcpy(resp, req, kHeader + kEntry * (inv.bi + inv.bo + inv.oi + inv.oo));
        // A handler may give back fewer buffers or handles than asked for; the missing ones become
        // empty buffers and handle 0.
        a.bufs.resize(inv.bo);
        a.objects.resize(inv.oo, 0);
        for (uint32_t i = 0; i < inv.bo && r == 0; ++i) {
            const auto [off, cap] = inv.out[i];
            if (a.bufs[i].size() > cap) {
                r = kBadLayout;
                break;
            }
            if (!a.bufs[i].empty()) std::memcpy(resp + off, a.bufs[i].data(), a.bufs[i].size());
            // The table reports the number of bytes returned, unless the claimed_output setting is
            // non-zero: then it reports that number, while the bytes copied stay the same.
            const uint32_t claimed = s.claimed_output ? s.claimed_output : uint32_t(a.bufs[i].size());
            put32(resp + kHeader + kEntry * (inv.bi + i) + 4, claimed);
        }
        for (uint32_t i = 0; i < inv.oo; ++i)
            put32(resp + kHeader + kEntry * (inv.bi + inv.bo + inv.oi + i), a.objects[i]);
        if (r != 0) std::memset(resp, 0, resp_size);
    }
    // While listener rounds remain, r is not a result: for an answer of {1, application id,
    // listener} it holds the application's id. The log then records 0 and is not updated later.
    rec.result = a.pending && out[0] != 0 ? 0 : r;
    if (o.log.size() == kMaxInvocationLog) o.log.pop_front();
    o.log.push_back(std::move(rec));
    return r;
}

}  // namespace

void invoke(uint32_t req_pa, uint32_t req_size, uint32_t resp_pa, uint32_t resp_size, uint32_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    out[1] = uint32_t(invoke_one(req_pa, req_size, resp_pa, resp_size, out));
}

void objects_reset() {
    Objects &o = objs();
    std::lock_guard<std::mutex> g(o.mu);
    o.table.clear();
    o.next = kFirstHandle;
    o.keymgr_loaded = false;
    o.log.clear();
    o.credentials = Credentials{};
}

std::vector<Invocation> invocations() {
    Objects &o = objs();
    std::lock_guard<std::mutex> g(o.mu);
    return std::vector<Invocation>(o.log.begin(), o.log.end());
}

Credentials last_credentials() {
    Objects &o = objs();
    std::lock_guard<std::mutex> g(o.mu);
    return o.credentials;
}

uint32_t live_objects() {
    Objects &o = objs();
    std::lock_guard<std::mutex> g(o.mu);
    return uint32_t(o.table.size());
}

// An image: header, body, signature. Its name, kind and body when it holds
// together and the trusted key signed it.
int32_t take_image(const uint8_t *p, uint32_t len, std::string &name, ImageKind &kind, const uint8_t **body,
                   uint32_t *body_len) {
    // len must cover the header before a field is read. The outputs are written only after the
    // signature has passed, so on failure they keep the caller's values.
    if (len < kImageHeaderSize || std::memcmp(p, kImageMagic, 4) != 0) return kBadImage;
    const uint32_t k = get32(p + 4);
    const uint32_t n = get32(p + 8 + kImageNameSize);
    if (k < 1 || k > 3) return kBadImage;
    const char *text = reinterpret_cast<const char *>(p + 8);
    // The name needs at least one character and a terminator inside its field; nl equal to the
    // field's size means that none was found.
    const size_t nl = strnlen(text, kImageNameSize);
    if (nl == 0 || nl == kImageNameSize) return kBadImage;
    // Header and body must leave at least one byte for the signature, which is whatever remains.
    // The 64-bit sum keeps a huge n from wrapping, so the subtraction below cannot go under zero.
    if (uint64_t{kImageHeaderSize} + n >= len) return kBadImage;
    const uint32_t sig_len = len - kImageHeaderSize - n;
    if (sig_len > kImageMaxSignature) return kBadImage;
    // The signature covers the header too, and with it the kind, name and body length. A non-zero
    // result goes to the caller unchanged.
    const int32_t r = verify_image(p, kImageHeaderSize + n, p + kImageHeaderSize + n, sig_len);
    if (r != 0) return r;
    name.assign(text, nl);
    kind = ImageKind(k);
    *body = p + kImageHeaderSize;
    *body_len = n;
    return 0;
}

// A module image is taken in four steps: its metadata (an ELF header at the
// given address), its loaded segment, the check, the end. Out of order, or
// for another peripheral, the step is refused and the sequence starts over.
int32_t authenticate(uint32_t call, const uint32_t *args, uint32_t count) {
    Auth &a = auth();
    std::lock_guard<std::mutex> g(a.mu);
    auto restart = [&] {
        a.metadata = a.segment = a.checked = false;
        return -3;
    };
    if (count < 1 || args[0] != kAuthPeripheral) return restart();
    switch (call) {
    case kAuthMetadata: {
        // 52 bytes is the size of a 32-bit ELF header. Metadata is accepted at any point and
        // begins a new sequence, dropping what earlier steps had reached.
        const uint8_t *m = count >= 2 ? phys(args[1], 52) : nullptr;
        // The literal is split because a hex escape swallows all hex digits that follow: unsplit,
        // the E would become part of the escape.
        if (m == nullptr || std::memcmp(m, "\x7f" "ELF", 4) != 0) return restart();
        a.metadata = true;
        a.segment = a.checked = false;
        return 0;
    }
    case kAuthSegment:
        // The size must be a non-zero multiple of 4096: 0x3000 passes, 0x3100 restarts the
        // sequence. The step may be repeated for further segments.
        if (!a.metadata || count < 3 || args[2] == 0 || (args[2] & 0xFFFu) != 0 ||
            phys(args[1], args[2]) == nullptr)
            return restart();
        a.segment = true;
        return 0;
    case kAuthCheck:
        if (!a.metadata || !a.segment) return restart();
        a.checked = true;
        return 0;
    case kAuthDone:
        if (!a.checked) return restart();
        a.metadata = a.segment = a.checked = false;
        return 0;
    default:
        // An unknown call for the right peripheral leaves the sequence where it stands, unlike a
        // refused step.
        return -1;
    }
}

}  // namespace sim_tz
