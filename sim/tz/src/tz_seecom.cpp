// The secure environment: secure applications loaded by command, the
// listeners of the processor's side that they call back, the common
// library, the region notice, the version and the log ring.
//
// A test application runs steps: each writes a raw request into a
// listener's shared buffer and names the listener (answer 1); the answer
// the processor puts into the buffer is read back when it says so (command
// 31 or 7), and the next step follows. A listener that still waits for an
// earlier answer, or a step that asks for it, is busy (answer 2) until
// command 26 continues the step. A load's last round answers the
// application's id, an invocation's last round the invocation's result.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "sim_tz.h"
#include "tz_internal.h"

namespace sim_tz {

namespace {

// Register-based call ids (without the fast and 64-bit bits).
constexpr uint32_t kVersionCall = 0x02000603u;
constexpr uint32_t kVersionFeature = 10;

enum Command : uint32_t {
    kLoad = 1,
    kShutdown = 2,
    kLookup = 3,
    kRegister = 4,
    kDeregister = 5,
    kResponse = 7,
    kLoadService = 11,
    kUnloadService = 12,
    kRegionNotice = 13,
    kLogBuffer = 14,
    kContinue = 26,
    kResponseWithList = 31,
};

struct CallForm {
    uint32_t id;
    uint32_t command;
    uint32_t args;
    bool newer;
};
// The first match wins in both lookups. Register and continue have two ids each, with the same
// command and argument count, so form_of_command() may return either; only form_of_call() can tell
// the newer form.
constexpr CallForm kForms[] = {
    {0x32000101u, kLoad, 3, false},          {0x32000102u, kShutdown, 1, false},
    {0x32000103u, kLookup, 2, false},        {0x32000206u, kRegister, 3, true},
    {0x32000201u, kRegister, 3, false},      {0x32000202u, kDeregister, 1, false},
    {0x32000203u, kResponse, 2, false},      {0x32000107u, kLoadService, 3, false},
    {0x32000108u, kUnloadService, 0, false}, {0x32000105u, kRegionNotice, 2, false},
    {0x32000106u, kLogBuffer, 2, false},     {0x32000207u, kContinue, 1, true},
    {0x32000204u, kContinue, 1, false},      {0x32000205u, kResponseWithList, 4, false},
};

const CallForm *form_of_call(uint32_t id) {
    for (const CallForm &f : kForms)
        if (f.id == id) return &f;
    return nullptr;
}

const CallForm *form_of_command(uint32_t command) {
    for (const CallForm &f : kForms)
        if (f.command == command) return &f;
    return nullptr;
}

constexpr uint32_t kDone = 0, kIncomplete = 1, kBlocked = 2, kFailed = 0xFFFFFFFFu;
constexpr int32_t kBadCall = -3;
constexpr int32_t kAnswersTooLarge = 47;
// The log region is {u16 wraps, u16 write position} followed by 4096 characters, 4100 bytes in
// all; the log command accepts no other size.
constexpr uint32_t kLogRing = 4096, kLogHeader = 4;
constexpr uint32_t kLookupBuffer = 4096, kMaxName = 64;
constexpr uint32_t kListTable = 32;
constexpr uint32_t kMaxImage = 0x00400000u;
constexpr uint32_t kMaxListener = 0x00100000u;
constexpr uint32_t kNeedsLibrary = 0x00400000u;   // above it applications need the library

struct App {
    uint32_t id = 0;
    std::string name;
    ImageKind kind{};
    std::vector<TestStep> steps;
    uint32_t flags = 0;
};

// One run of steps, for a load or an invocation. Between calls its serial is held in exactly one
// place: as the waiting session of one listener, or in one queue of blocked. The steps are a copy
// of its own, so they do not depend on the application's entry in apps.
struct Session {
    uint32_t app = 0;
    bool invocation = false;
    std::vector<TestStep> steps;
    size_t next = 0;
    bool busy_shown = false;   // the current step looked busy once
    std::vector<uint8_t> answers;
    Reply reply;
};

struct Listener {
    uint32_t pa = 0, size = 0;
    bool newer = false;
    // 0 means none, which works because serials start at 1.
    uint64_t waiting = 0;   // the session whose request it holds
};

// State behind the commands, guarded by mu. The helpers in this unnamed namespace expect the
// caller to hold it; the public functions that use the state take it once, since mu is not
// recursive.
struct Seecom {
    std::mutex mu;
    std::map<uint32_t, Listener> listeners;
    std::vector<App> apps;   // first loaded first
    uint32_t next_id = 1;
    bool library = false;
    uint32_t region_addr = 0, region_size = 0;
    uint32_t log_pa = 0;
    std::map<uint64_t, Session> sessions;
    std::map<uint32_t, std::deque<uint64_t>> blocked;   // per listener
    uint64_t next_serial = 1;
};

Seecom &sc() {
    static Seecom *s = new Seecom;   // never destroyed: calls may come late
    return *s;
}

struct Out {
    uint32_t result, type, data;
};

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// ---- the log ring -------------------------------------------------------------

void ring_write(Seecom &s, const char *text, size_t n) {
    if (s.log_pa == 0) return;
    uint8_t *ring = phys(s.log_pa, kLogHeader + kLogRing);
    if (ring == nullptr) return;
    uint16_t wraps, at;
    std::memcpy(&wraps, ring, 2);
    std::memcpy(&at, ring + 2, 2);
    // The position is read back from the memory that the log command named, so an out-of-range
    // value is set to 0 before it serves as an index.
    if (at >= kLogRing) at = 0;
    for (size_t i = 0; i < n; ++i) {
        ring[kLogHeader + at] = uint8_t(text[i]);
        if (++at == kLogRing) {
            at = 0;
            ++wraps;
        }
    }
    // The header last: a reader sees the characters before it sees them
    // counted.
    std::memcpy(ring, &wraps, 2);
    std::memcpy(ring + 2, &at, 2);
}

void vsay(Seecom &s, const char *fmt, va_list ap) {
    char line[256];
    // vsnprintf writes at most 254 characters and a terminator, but returns the length it wanted.
    // For a 300-character line n is cut from 300 to 254, the newline replaces the terminator at
    // index 254, and 255 bytes reach the ring.
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    if (n < 0) return;
    if (size_t(n) > sizeof line - 2) n = int(sizeof line - 2);
    line[n++] = '\n';
    ring_write(s, line, size_t(n));
}

// One of the secure world's own lines.
__attribute__((format(printf, 2, 3))) void say(Seecom &s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsay(s, fmt, ap);
    va_end(ap);
}

// ---- applications -------------------------------------------------------------

App *app_named(Seecom &s, const std::string &name) {
    for (App &a : s.apps)
        if (a.name == name) return &a;
    return nullptr;
}

App *app_of(Seecom &s, uint32_t id) {
    for (App &a : s.apps)
        if (a.id == id) return &a;
    return nullptr;
}

uint32_t add_app(Seecom &s, const std::string &name, ImageKind kind, const uint8_t *body, uint32_t len) {
    // A known name gives its existing id, and the new body is not looked at. load() refuses such a
    // name before it gets here; a load through the loader object does not.
    if (App *known = app_named(s, name)) return known->id;
    App a;
    a.id = s.next_id++;
    a.name = name;
    a.kind = kind;
    // Steps that do not parse leave the application loaded, but with no steps and no flags, so
    // nothing runs at load.
    if (kind == ImageKind::test_application && !parse_test_steps(body, len, a.steps, &a.flags)) {
        a.steps.clear();
        a.flags = 0;
    }
    s.apps.push_back(std::move(a));
    say(s, "app %s loaded, id %u", name.c_str(), s.apps.back().id);
    return s.apps.back().id;
}

void remove_app(Seecom &s, uint32_t id) {
    for (auto it = s.apps.begin(); it != s.apps.end(); ++it) {
        if (it->id != id) continue;
        say(s, "app %s shut down", it->name.c_str());
        s.apps.erase(it);
        return;
    }
}

// ---- sessions -------------------------------------------------------------------

// A session that cannot go on: a load's application goes with it.
void drop(Seecom &s, uint64_t serial) {
    auto it = s.sessions.find(serial);
    if (it == s.sessions.end()) return;
    if (!it->second.invocation) remove_app(s, it->second.app);
    // Both places that can hold the serial are cleared before the session goes, because answered()
    // and continue_blocked() look it up with at(), which throws when it is missing.
    for (auto &[id, l] : s.listeners)
        if (l.waiting == serial) l.waiting = 0;
    for (auto &[id, q] : s.blocked)
        for (auto b = q.begin(); b != q.end();) b = *b == serial ? q.erase(b) : b + 1;
    s.sessions.erase(it);
}

Out finish(Seecom &s, uint64_t serial) {
    Session &ss = s.sessions.at(serial);
    Out out{kDone, 0, ss.app};
    if (ss.invocation) {
        const Reply &r = ss.reply;
        uint8_t *resp = phys(r.resp_pa, r.resp_size);
        int32_t result = 0;
        // The reply was laid out in an earlier call or round, so the region is resolved again and
        // the answers are measured against the capacity that the request gave. If they do not fit,
        // the response region is left unwritten.
        if (resp == nullptr || ss.answers.size() > r.out_room || r.table.size() > r.resp_size) {
            result = kAnswersTooLarge;
        } else {
            std::memset(resp, 0, r.resp_size);
            std::memcpy(resp, r.table.data(), r.table.size());
            // The size field of the output buffer's entry: 16 bytes of header, 8 for each entry
            // before it, 4 for its offset field. With one input buffer out_entry is 1 and the size
            // goes to byte 28.
            put32(resp + 16 + 8 * r.out_entry + 4, uint32_t(ss.answers.size()));
            if (!ss.answers.empty()) std::memcpy(resp + r.out_offset, ss.answers.data(), ss.answers.size());
        }
        out = Out{kDone, uint32_t(result), 0};
    }
    s.sessions.erase(serial);
    return out;
}

// The session's next step: a request for a listener, a busy listener, or
// the end.
Out advance(Seecom &s, uint64_t serial) {
    Session &ss = s.sessions.at(serial);
    if (ss.next == ss.steps.size()) return finish(s, serial);
    const TestStep &step = ss.steps[ss.next];
    auto it = s.listeners.find(step.listener);
    if (it == s.listeners.end()) {
        // Named all the same: nobody can answer, so the session ends here.
        say(s, "listener %u is not registered", step.listener);
        // Filled in before drop(), which erases the session that ss and step refer to.
        const Out out{kIncomplete, ss.app, step.listener};
        drop(s, serial);
        return out;
    }
    Listener &l = it->second;
    // A step flagged busy is held up once even when its listener is free: the first pass sets
    // busy_shown and answers 2, then command 26 leads back here and the step goes ahead.
    // answered() clears busy_shown for the next step.
    if (l.waiting != 0 || ((step.flags & kTestStepBusy) && !ss.busy_shown)) {
        ss.busy_shown = true;
        s.blocked[step.listener].push_back(serial);
        return Out{kBlocked, ss.app, step.listener};
    }
    uint8_t *buf = phys(l.pa, l.size);
    if (buf == nullptr) {
        const Out out{kFailed, 0, 0};
        drop(s, serial);
        return out;
    }
    // A request longer than the buffer is cut; a shorter one is followed by zeros. 20 bytes in a
    // 4096-byte buffer leave 4076 zero bytes, so nothing of the previous exchange remains.
    const size_t n = std::min<size_t>(step.request.size(), l.size);
    if (n > 0) std::memcpy(buf, step.request.data(), n);
    std::memset(buf + n, 0, l.size - n);
    l.waiting = serial;
    return Out{kIncomplete, ss.app, step.listener};
}

uint64_t new_session(Seecom &s, Session ss) {
    const uint64_t serial = s.next_serial++;
    s.sessions.emplace(serial, std::move(ss));
    return serial;
}

// ---- commands ---------------------------------------------------------------------

// The image a load command names {first-part length, image length,
// physical address}, taken as the loader takes it.
struct Image {
    std::string name;
    ImageKind kind{};
    const uint8_t *body = nullptr;
    uint32_t body_len = 0;
};
int32_t image_of(const uint32_t *a, Image &img) {
    const uint32_t first = a[0], len = a[1], pa = a[2];
    if (len == 0 || len > kMaxImage || first > len) return -1;
    const uint8_t *p = phys(pa, len);
    if (p == nullptr) return -1;
    return take_image(p, len, img.name, img.kind, &img.body, &img.body_len);
}

Out load(Seecom &s, const uint32_t *a, uint32_t version) {
    Image img;
    const int32_t r = image_of(a, img);
    if (r != 0) {
        say(s, "image refused (%d)", r);
        return Out{kFailed, 0, 0};
    }
    // The common library has its own command. A name that is already loaded is refused here,
    // whereas the loader object gives a controller for the existing application.
    if (img.kind == ImageKind::common_library || app_named(s, img.name) != nullptr) return Out{kFailed, 0, 0};
    // The comparison is strict: version 0x00400000 itself loads without the library, 0x00400001
    // needs it.
    if (version > kNeedsLibrary && !s.library) {
        say(s, "app %s needs the common library", img.name.c_str());
        return Out{kFailed, 0, 0};
    }
    const uint32_t id = add_app(s, img.name, img.kind, img.body, img.body_len);
    App &app = *app_of(s, id);
    // Without the run-at-load flag or without steps the load is complete at once. Otherwise the
    // application is already listed while its steps run, and drop() takes it out again if they
    // cannot go on.
    if (!(app.flags & kTestRunAtLoad) || app.steps.empty()) return Out{kDone, 0, id};
    Session ss;
    ss.app = id;
    ss.steps = app.steps;
    return advance(s, new_session(s, std::move(ss)));
}

Out load_library(Seecom &s, const uint32_t *a) {
    Image img;
    if (s.library) return Out{kFailed, 0, 0};
    if (image_of(a, img) != 0 || img.kind != ImageKind::common_library) {
        say(s, "common library refused");
        return Out{kFailed, 0, 0};
    }
    s.library = true;
    say(s, "common library %s loaded", img.name.c_str());
    return Out{kDone, 0, 0};
}

Out lookup(Seecom &s, const uint32_t *a) {
    const uint32_t pa = a[0], len = a[1];
    const uint8_t *buf = phys(pa, kLookupBuffer);
    if (buf == nullptr || len == 0 || len > kMaxName) return Out{kFailed, 0, 0};
    const std::string name(reinterpret_cast<const char *>(buf), strnlen(reinterpret_cast<const char *>(buf), len));
    const App *app = app_named(s, name);
    return app ? Out{kDone, 0, app->id} : Out{kFailed, 0, 0};
}

Out shutdown(Seecom &s, uint32_t id) {
    if (app_of(s, id) == nullptr) return Out{kFailed, 0, 0};
    for (const auto &[serial, ss] : s.sessions)
        if (ss.app == id) return Out{kFailed, 0, 0};   // still running
    remove_app(s, id);
    return Out{kDone, 0, 0};
}

Out register_listener(Seecom &s, const uint32_t *a, bool newer) {
    const uint32_t id = a[0], pa = a[1], size = a[2];
    // An id that is already registered is refused, so a listener's buffer cannot be exchanged
    // while a session waits on it.
    if (size == 0 || size > kMaxListener || phys(pa, size) == nullptr || s.listeners.count(id))
        return Out{kFailed, 0, 0};
    s.listeners[id] = Listener{pa, size, newer, 0};
    // Small ids read best in decimal, the large ones (0x7000) in hex.
    if (id < 0x1000) say(s, "listener %u registered, %u bytes", id, size);
    else say(s, "listener 0x%x registered, %u bytes", id, size);
    return Out{kDone, 0, 0};
}

Out deregister(Seecom &s, uint32_t id) {
    auto it = s.listeners.find(id);
    if (it == s.listeners.end()) return Out{kFailed, 0, 0};
    if (it->second.waiting) drop(s, it->second.waiting);
    // A copy, because drop() erases from the queue in s.blocked and would invalidate the iterators
    // of the loop.
    const std::deque<uint64_t> waiting = s.blocked[id];
    for (uint64_t serial : waiting) drop(s, serial);
    s.blocked.erase(id);
    s.listeners.erase(id);
    say(s, "listener %u deregistered", id);
    return Out{kDone, 0, 0};
}

// The listener's answer is in its buffer: keep the step's window of it.
Out answered(Seecom &s, uint32_t id, uint32_t status) {
    auto it = s.listeners.find(id);
    if (it == s.listeners.end() || it->second.waiting == 0) return Out{kFailed, 0, 0};
    Listener &l = it->second;
    const uint64_t serial = l.waiting;
    // Released before advance(): the next step may name the same listener and would otherwise find
    // it busy with its own session. That step also gets ahead of the sessions queued in blocked,
    // which wait for command 26.
    l.waiting = 0;
    Session &ss = s.sessions.at(serial);
    if (status != 0) {
        // This side gave up on the request.
        const bool invocation = ss.invocation;
        drop(s, serial);
        // Either way the session is over. For an invocation the call counts as done and the
        // failure is its result; a failed load shows in the first word, and drop() has removed its
        // application.
        return invocation ? Out{kDone, kFailed, 0} : Out{kFailed, 0, 0};
    }
    const TestStep &step = ss.steps[ss.next];
    const uint8_t *buf = phys(l.pa, l.size);
    uint32_t n = 0;
    // The window is clipped to the buffer: with 4096 bytes, offset 4090 and length 16 give 6
    // bytes. An offset at or past the end gives none.
    if (buf != nullptr && step.answer_offset < l.size)
        n = std::min(step.answer_length, l.size - step.answer_offset);
    uint8_t head[8];
    put32(head, status);
    put32(head + 4, n);
    ss.answers.insert(ss.answers.end(), head, head + 8);
    if (n > 0) ss.answers.insert(ss.answers.end(), buf + step.answer_offset, buf + step.answer_offset + n);
    // Each answer is {status, length, bytes}, padded to a multiple of 4: 6 bytes take 8 + 6 + 2 =
    // 16. The outer % 4 keeps a length that already fits, such as 8, from getting 4 extra bytes.
    ss.answers.resize(ss.answers.size() + (4 - n % 4) % 4, 0);
    ++ss.next;
    ss.busy_shown = false;
    return advance(s, serial);
}

Out continue_blocked(Seecom &s, uint32_t id) {
    auto q = s.blocked.find(id);
    if (q == s.blocked.end() || q->second.empty() || !s.listeners.count(id)) return Out{kFailed, 0, 0};
    const uint64_t serial = q->second.front();
    // Taken off the queue here because advance() does not do it; left in, the serial could be
    // continued a second time.
    q->second.pop_front();
    Session &ss = s.sessions.at(serial);
    if (s.listeners[id].waiting != 0) {
        // Still busy: it stays first in line.
        q->second.push_front(serial);
        return Out{kBlocked, ss.app, id};
    }
    return advance(s, serial);
}

// a must hold as many values as the command's form names, which both callers check. A command that
// fails says so in the first word of its answer, not by failing the call.
Out command(Seecom &s, uint32_t cmd, const uint32_t *a, bool newer, uint32_t version) {
    switch (cmd) {
    case kLoad: return load(s, a, version);
    case kShutdown: return shutdown(s, a[0]);
    case kLookup: return lookup(s, a);
    case kRegister: return register_listener(s, a, newer);
    case kDeregister: return deregister(s, a[0]);
    case kResponse: return answered(s, a[0], a[1]);
    case kResponseWithList:
        if (a[3] != kListTable || phys(a[2], kListTable) == nullptr) return Out{kFailed, 0, 0};
        return answered(s, a[0], a[1]);
    case kLoadService: return load_library(s, a);
    case kUnloadService:
        if (!s.library) return Out{kFailed, 0, 0};
        s.library = false;
        say(s, "common library unloaded");
        return Out{kDone, 0, 0};
    case kRegionNotice:
        s.region_addr = a[0];
        s.region_size = a[1];
        return Out{kDone, 0, 0};
    case kLogBuffer:
        if (a[1] != kLogHeader + kLogRing || phys(a[0], a[1]) == nullptr) return Out{kFailed, 0, 0};
        // Set before the line below is written, so that this line already goes into the new ring.
        // The header found there is not reset; writing goes on from its position.
        s.log_pa = a[0];
        say(s, "secure world log: ring of %u characters", kLogRing);
        return Out{kDone, 0, 0};
    case kContinue: return continue_blocked(s, a[0]);
    default: return Out{kFailed, 0, 0};
    }
}

void put_out(const Out &o, uint32_t out[3]) {
    out[0] = o.result;
    out[1] = o.type;
    out[2] = o.data;
}

}  // namespace

bool seecom_is_call(uint32_t id) { return id == kVersionCall || form_of_call(id) != nullptr; }

uint32_t seecom_version() { return settings().version; }

int32_t seecom_register_call(uint32_t id, const uint32_t *args, uint32_t count, uint32_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    const uint32_t version = seecom_version();
    if (id == kVersionCall) {
        if (count != 1 || args[0] != kVersionFeature) return -1;
        out[0] = version;
        return 0;
    }
    const CallForm *f = form_of_call(id);
    if (f == nullptr || count < f->args) return kBadCall;
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    put_out(command(s, f->command, args, f->newer, version), out);
    return 0;
}

int32_t seecom_buffer_call(const uint8_t *request, uint32_t len, uint32_t out[3]) {
    out[0] = out[1] = out[2] = 0;
    if (len < 4) return kBadCall;
    const uint32_t cmd = get32(request);
    const CallForm *f = form_of_command(cmd);
    if (f == nullptr) {
        out[0] = kFailed;
        return 0;
    }
    // The command word plus its arguments: a load needs 4 * (1 + 3) = 16 bytes. No form takes more
    // than the 4 arguments that a has room for; a longer form would need a larger array.
    if (len < 4 * (1 + f->args)) return kBadCall;
    uint32_t a[4] = {};
    for (uint32_t i = 0; i < f->args; ++i) a[i] = get32(request + 4 * (1 + i));
    const uint32_t version = seecom_version();
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    // newer is false whichever form was found: only the register-based ids tell the two forms of
    // register apart.
    put_out(command(s, cmd, a, false, version), out);
    return 0;
}

// The loader object calls this while holding the lock of the object table. The order, that lock
// first and this one second, must be kept, or two calls could wait for each other for good.
uint32_t apps_add(const std::string &name, ImageKind kind, const uint8_t *body, uint32_t body_len) {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    return add_app(s, name, kind, body, body_len);
}

bool apps_is_test(const std::string &name) {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    const App *a = app_named(s, name);
    return a != nullptr && a->kind == ImageKind::test_application;
}

bool test_app_invoke(const std::string &app, const uint8_t *steps, uint32_t steps_len, Reply reply,
                     uint32_t out[3]) {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    const App *a = app_named(s, app);
    if (a == nullptr || a->kind != ImageKind::test_application) return false;
    Session ss;
    ss.app = a->id;
    ss.invocation = true;
    ss.reply = std::move(reply);
    // Steps passed in replace those of the image; without any, the image's are copied. A return of
    // false means that no session was created and out was not written.
    if (steps_len > 0) {
        uint32_t flags = 0;
        if (!parse_test_steps(steps, steps_len, ss.steps, &flags)) return false;
    } else {
        ss.steps = a->steps;
    }
    // With no steps at all, advance() goes straight to finish(), and the answer is complete before
    // this returns.
    put_out(advance(s, new_session(s, std::move(ss))), out);
    return true;
}

void seecom_reset() {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    s.listeners.clear();
    s.apps.clear();
    s.next_id = 1;
    s.library = false;
    s.region_addr = s.region_size = 0;
    s.log_pa = 0;
    s.sessions.clear();
    s.blocked.clear();
    s.next_serial = 1;
}

std::vector<ListenerInfo> listeners() {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    std::vector<ListenerInfo> out;
    for (const auto &[id, l] : s.listeners) out.push_back(ListenerInfo{id, l.size, l.newer});
    return out;
}

bool common_library_loaded() {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    return s.library;
}

std::pair<uint32_t, uint32_t> app_region() {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    return {s.region_addr, s.region_size};
}

std::vector<AppInfo> apps() {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    std::vector<AppInfo> out;
    for (const App &a : s.apps) out.push_back(AppInfo{a.id, a.name});
    return out;
}

std::vector<std::string> loaded_apps() {
    std::vector<std::string> out;
    // apps() takes the lock, so this function must not hold it.
    for (const AppInfo &a : apps()) out.push_back(a.name);
    return out;
}

// Takes the lock itself; code that already holds it has to use say().
void log_line(const char *fmt, ...) {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    va_list ap;
    va_start(ap, fmt);
    vsay(s, fmt, ap);
    va_end(ap);
}

void log_text(const std::string &text) {
    Seecom &s = sc();
    std::lock_guard<std::mutex> g(s.mu);
    // Written as it is, with no newline added and no cut at 254 characters. Text longer than the
    // ring overwrites its own beginning.
    ring_write(s, text.data(), text.size());
}

}  // namespace sim_tz
