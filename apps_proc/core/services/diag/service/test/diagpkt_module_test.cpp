// Command tables of user modules: the test module's image under the module
// manager (its code the module runtime's host program) registers tables
// through its service numbers; the host sends its requests HDLC-framed on
// the diagnostic port, the module's callback thread runs the handlers and
// their answers reach the host.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "diag_module.h"
#include "diag_testing.h"
#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "zvapi_dispatch.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"

namespace {

using namespace diag_testing;
using namespace my_module;

constexpr uint32_t kOtherBase = 0x60100000;
// Filler for the argument block word of a call that passes no further arguments, as the delayed-id
// calls here do.
constexpr uint32_t kNoBlock = ZVAPI_NO_ARG_BLOCK_WORD;
constexpr uint32_t kKernelMemory = 0x81900000;

// The module's functions (code addresses of the probe's base).
constexpr uint32_t kDispatch = kOnCallback;   // the module library's part: calls the entry's handler
constexpr uint32_t kEcho = kFault;            // answers with the request, its last byte inverted
constexpr uint32_t kDelayed = kBase + 0x300;  // answers at once, then with a delayed response
constexpr uint32_t kRefuse = kBase + 0x380;   // answers with error 20

// Module memory (the data area is made larger than the image's for the
// tables of the limit test).
constexpr uint32_t kTable = kScratch;             // 20 bytes
// An entry takes 12 bytes, so eight end at kScratch + 0xA0 and leave 0x20 bytes before kBlock. The
// first test puts the entry of its second table there.
constexpr uint32_t kEntries = kScratch + 0x40;    // up to 8 entries
constexpr uint32_t kBlock = kScratch + 0xC0;      // argument block of the start thread
constexpr uint32_t kReq = kScratch + 0x100;       // request buffer
constexpr uint32_t kReqSize = 64;
// The 64 bytes up to kCbBlock are as many as kReqSize, so an echo of the largest request the
// buffer takes still fits without running into the argument block.
constexpr uint32_t kRsp = kScratch + 0x180;       // the handlers' response
// Kept apart from kBlock so that a handler answering on the callback thread does not overwrite
// arguments of a call made on the start thread.
constexpr uint32_t kCbBlock = kScratch + 0x1C0;   // argument block of the callback thread
// The 129 tables take 2580 bytes and end at kScratch + 0xE14, which is why with_modules loads an
// image with an enlarged data area.
constexpr uint32_t kTables = kScratch + 0x400;    // 129 tables of 20 bytes
constexpr uint32_t kDataSize = 0x3000;

// ---- the modules' code ------------------------------------------------------------------

struct Dispatched {
    // The five words the dispatch function was called with, in the order they arrive.
    uint32_t handler, request, length, key, delayed_id;
};

// What the tests know of one module. The module's threads fill dispatched and results, and the
// test reads them after the host's wait has passed. with_modules clears both, so counts in a test
// start from zero.
struct Probe {
    uint32_t base = kBase;
    modmgr_test::Commands commands;
    std::vector<Dispatched> dispatched;
    std::vector<int32_t> results;   // of the handlers' module calls
    txm_module_instance instance;
};
Probe g_probes[2];

// Both modules run the same C++ functions, so the module whose thread is running decides which
// probe they use. It therefore works only on a module's thread. A code start other than kBase
// selects the second probe.
Probe &self() { return sim_module_current()->code_start == kBase ? g_probes[0] : g_probes[1]; }
// Turns an address laid out for kBase into the running module's own. In the first module it
// changes nothing; in the second it adds kOtherBase - kBase.
uint32_t at(uint32_t va) { return self().base + (va - kBase); }

// A module call with its argument block.
int32_t call(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> a, uint32_t block) {
    // Only the block's address is translated here. w0, w1 and the words in a go through as given,
    // so callers apply at() themselves, or leave it out to pass an address outside the module.
    return modmgr_test::call_with_block(at(block), id, w0, w1, std::move(a));
}
// Copies the answer into the module's memory first, because the service takes it from there. A
// nonzero length overrides the real size, so a caller can announce 11 bytes of a 12-byte response.
int32_t respond(const std::vector<uint8_t> &bytes, uint32_t type, uint32_t length = 0) {
    module_write(at(kRsp), bytes.data(), uint32_t(bytes.size()));
    return call(DIAG_MODULE_RSP_SEND, at(kRsp), length ? length : uint32_t(bytes.size()), {type}, kCbBlock);
}
// Takes a final address, not one to be translated: handlers receive the request's address in their
// own module already.
std::vector<uint8_t> request_bytes(uint32_t va, uint32_t len) {
    std::vector<uint8_t> b(len);
    module_read(va, b.data(), len);
    return b;
}

uint32_t probe_start(const uint32_t *, uint32_t) { self().commands.serve(); }
// (handler, request, length, key, delayed id): the handler gets (request,
// length, delayed id).
uint32_t probe_dispatch(const uint32_t *a, uint32_t) {
    // Recorded before the handler runs, since the key in a[3] goes no further than this function.
    self().dispatched.push_back({a[0], a[1], a[2], a[3], a[4]});
    const uint32_t args[3] = {a[1], a[2], a[4]};
    return module_call_function(a[0], args, 3);
}
uint32_t probe_echo(const uint32_t *a, uint32_t) {
    // The inverted byte proves that the answer came from the module and not from an echo
    // elsewhere: {75, 200, 1, 0, 0x11, 0x22} returns ending in 0xDD, and a bare 4-byte request
    // returns ending in 0xFF. The request must hold at least one byte for back().
    std::vector<uint8_t> b = request_bytes(a[0], a[1]);
    b.back() ^= 0xFF;
    self().results.push_back(respond(b, DIAG_MODULE_RSP_NORMAL));
    return 0;
}
uint32_t probe_delayed(const uint32_t *a, uint32_t) {
    std::vector<uint8_t> head = request_bytes(a[0], 4);
    // The id can be had in two ways, by this call and as the handler's third argument, and both
    // must agree.
    const uint32_t id = uint32_t(module_call(DIAG_MODULE_DELAYED_ID, 0, 0, kNoBlock));
    EXPECT_EQ(id, a[2]);
    std::vector<uint8_t> now = head;
    // After the 4 bytes of the request's header come four zero bytes, the id at bytes 8 and 9 with
    // the low byte first, and the response count at bytes 10 and 11: 12 bytes in all.
    now.insert(now.end(), {0, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), 0, 0});
    std::vector<uint8_t> later = now;
    later[10] = 1;   // response count
    later.push_back('D');
    Probe &p = self();
    // The five sends are ordered to show what uses up the waiting request. The two short ones
    // return -1 and leave it waiting, so the third succeeds; the fourth finds it answered and
    // returns -1. The delayed response still goes out after that, so each request adds -1, -1, 0,
    // -1, 0 to results.
    p.results.push_back(respond(now, DIAG_MODULE_RSP_NORMAL, 11));    // short of the version-2 header
    p.results.push_back(respond(now, DIAG_MODULE_RSP_DELAYED, 11));
    p.results.push_back(respond(now, DIAG_MODULE_RSP_NORMAL));
    p.results.push_back(respond(now, DIAG_MODULE_RSP_NORMAL));         // answered already
    p.results.push_back(respond(later, DIAG_MODULE_RSP_DELAYED));
    return 0;
}
uint32_t probe_refuse(const uint32_t *a, uint32_t) {
    // With an error code as the type, the bytes sent are the request to be echoed behind that
    // code, so the request buffer itself is passed and nothing is copied to kRsp.
    self().results.push_back(call(DIAG_MODULE_RSP_SEND, a[0], a[1], {DIAG_BAD_PARM_F}, kCbBlock));
    return 0;
}

// The second module's counterpart of an address, computed without a running module. The function
// table below needs it at compile time, and one test uses it to name the other module's memory
// from the first.
constexpr uint32_t other(uint32_t va) { return va - kBase + kOtherBase; }
// Ties each code address to the host function that stands for it. An address used as a handler,
// dispatch function or thread entry has to be listed here, and its shifted twin in
// kOtherFunctions.
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell}, {kStart, probe_start},   {kCallbackLoop, sim_module_lib_callback_loop},
    {kDispatch, probe_dispatch},    {kEcho, probe_echo},     {kDelayed, probe_delayed},
    {kRefuse, probe_refuse},
};
const sim_module_function kOtherFunctions[] = {
    {other(kShell), sim_module_lib_shell},          {other(kStart), probe_start},
    {other(kCallbackLoop), sim_module_lib_callback_loop}, {other(kDispatch), probe_dispatch},
    {other(kEcho), probe_echo},                     {other(kDelayed), probe_delayed},
    {other(kRefuse), probe_refuse},
};
// The name has to match the one with_modules starts the module under, and 7 is the number of rows
// in the function table.
const sim_module_program kProgram = {"probe", kFunctions, 7};
const sim_module_program kOtherProgram = {"other", kOtherFunctions, 7};

// Runs f on the module's start thread and waits for it.
void as_module(Probe &p, const std::function<void()> &f) { p.commands.run(f); }

// ---- tables as the module lays them out -----------------------------------------------

struct Table {
    // With cmd_code left at 255 and a subsystem set, the table answers command 75 requests of that
    // subsystem. The version-2 test sets cmd_code as well, for command 128.
    uint16_t delay_flag = 0, cmd_code = 255, subsys = 255;
    uint16_t proc_id = DIAGPKT_PROC_UNSET;
    std::vector<diag_module_table_entry> entries;
    uint16_t count() const { return uint16_t(entries.size()); }
};

// Writes the table at va (its entries at entries_va) in the calling module.
void write_table(uint32_t va, const Table &t, uint32_t entries_va = kEntries, int count = -1) {
    // The entries and the header that points to them are written separately, so a test can place
    // several tables without overlap by choosing both addresses.
    if (!t.entries.empty())
        module_write(at(entries_va), t.entries.data(), uint32_t(t.entries.size() * sizeof t.entries[0]));
    // A negative count means the real number of entries. Other values make the header disagree
    // with what was written, as for the tables of 0 and 513 entries that hold one.
    diag_module_table h{t.delay_flag, t.cmd_code, t.subsys, uint16_t(count < 0 ? t.count() : count), t.proc_id, 0, 0,
                        at(entries_va)};
    module_write(at(va), &h, sizeof h);
}

// The table's address and the key travel as the call's two words, the dispatch function and the
// request buffer with its size in the argument block. The defaults make a valid registration, so a
// test changes just the argument it is about.
int32_t register_table(uint32_t va, uint32_t key, uint32_t fn = kDispatch, uint32_t buffer = kReq,
                       uint32_t size = kReqSize) {
    return call(DIAG_MODULE_TBL_REG, at(va), key, {at(fn), at(buffer), size}, kBlock);
}
int32_t remove_tables(uint32_t key) { return call(DIAG_MODULE_TBL_DEREG, key, 0, {}, kBlock); }

diag_module_table_entry entry(uint16_t lo, uint16_t hi, uint32_t handler) {
    // A handler of 0 must stay 0 to mean none; translated for the second module it would become a
    // nonzero address.
    return {lo, hi, handler == 0 ? 0 : at(handler), 0};
}

// ---- the world -----------------------------------------------------------------------------

std::vector<uint8_t> image_at(uint32_t base) {
    std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
    std::vector<uint8_t> b(std::istreambuf_iterator<char>(f), {});
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); };
    // Enlarges the data area in the image before it is moved to another base, so both modules get
    // the room that kTables needs.
    put32(60, kDataSize);
    return base != kBase ? modmgr_test::image_at(b, base) : b;
}

// Runs body with the diagnostic service up and one or two modules started. The memory map, service
// numbers, manager and programs come first because starting a module relies on them. Probes are
// reset and given their base before the start, as the module's threads use them from then on.
void with_modules(const std::function<void()> &body, bool two = false) {
    with_diag([&] {
        kernel_boot_test::memory_map_up(kKernelMemory);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        sim_module_program_register(&kProgram);
        sim_module_program_register(&kOtherProgram);
        for (Probe &p : g_probes) {
            p.commands.reset();
            p.dispatched.clear();
            p.results.clear();
        }
        g_probes[0].base = kBase;
        g_probes[1].base = kOtherBase;
        modmgr_test::start_module(&g_probes[0].instance, "probe", image_at(kBase));
        if (two) modmgr_test::start_module(&g_probes[1].instance, "other", image_at(kOtherBase));
        body();
        // Modules still running are stopped while the service is up. The checks skip an instance
        // that was never started and one the test has stopped itself.
        for (Probe &p : g_probes)
            if (p.instance.id == TXM_MODULE_ID && p.instance.state == TXM_MODULE_STARTED)
                txm_module_manager_stop(&p.instance);
    });
}

// Callback objects in use across the system. A module holds one while it has at least one table
// registered, however many tables there are, so the tests use the number to see that nothing is
// left over.
uint32_t callback_objects() {
    zvrt_callback_stats s{};
    zvrt_callback_stats_get(&s);
    return s.used;
}

// The host's request and the responses that came within 200 ms.
std::vector<Bytes> host(const Bytes &req) { return request(req, 200); }

// A version-2 request with nothing after its 12-byte header; the command goes low byte first and
// the remaining eight bytes are zero.
Bytes v2(uint8_t ss, uint16_t cmd) { return {128, ss, uint8_t(cmd), uint8_t(cmd >> 8), 0, 0, 0, 0, 0, 0, 0, 0}; }

// ---- tests ----------------------------------------------------------------------------------

TEST(DiagModuleTables, AHostRequestReachesTheModulesHandlerAndItsAnswerTheHost) {
    with_modules([] {
        Probe &p = g_probes[0];
        as_module(p, [] {
            Table t;
            t.subsys = 200;
            // Code 3 is reached through a range, code 4 lies outside all entries, and code 9 is
            // covered but has no handler. The requests below try each of these.
            t.entries = {entry(1, 1, kEcho), entry(2, 3, kRefuse), entry(9, 9, 0)};
            write_table(kTable, t);
            EXPECT_EQ(register_table(kTable, 5), 0);
            // A table over the diagnostic service's own subsystem: the
            // system's table answers its commands first.
            Table own;
            own.subsys = 18;
            own.entries = {entry(0, 0xFFFF, kEcho)};
            write_table(kTable + 0x20, own, kEntries + 0x60);
            EXPECT_EQ(register_table(kTable + 0x20, 5), 0);
        });
        EXPECT_EQ(callback_objects(), 1u);   // one for the module's tables

        EXPECT_EQ(host(subsys(200, 1, {0x11, 0x22})), (std::vector<Bytes>{{75, 200, 1, 0, 0x11, 0xDD}}));
        ASSERT_EQ(p.dispatched.size(), 1u);
        EXPECT_EQ(p.dispatched[0].handler, kEcho);
        // The handler sees the module's own buffer, the one named at registration, and not an
        // address of the service.
        EXPECT_EQ(p.dispatched[0].request, kReq);
        EXPECT_EQ(p.dispatched[0].length, 6u);
        EXPECT_EQ(p.dispatched[0].key, 5u);
        // The table does not set delay_flag, so no id is given out.
        EXPECT_EQ(p.dispatched[0].delayed_id, 0u);
        // The handler's error response echoes at most 16 bytes.
        Bytes long_req = subsys(200, 3);
        for (int i = 0; i < 30; ++i) long_req.push_back(uint8_t(i));
        // The request is 34 bytes long and the answer 17: the error code and the first 16 bytes.
        Bytes want = {DIAG_BAD_PARM_F};
        want.insert(want.end(), long_req.begin(), long_req.begin() + 16);
        EXPECT_EQ(host(long_req), (std::vector<Bytes>{want}));
        EXPECT_EQ(p.results, (std::vector<int32_t>{0, 0}));

        // What the module is not called for: a code its entries do not
        // cover (19), an entry without handler (19), a request larger than
        // its buffer (21, nothing copied), a command the system answers.
        EXPECT_EQ(host(subsys(200, 4)), (std::vector<Bytes>{{DIAG_BAD_CMD_F, 75, 200, 4, 0}}));
        EXPECT_EQ(host(subsys(200, 9, {1})), (std::vector<Bytes>{{DIAG_BAD_CMD_F, 75, 200, 9, 0, 1}}));
        // A 4-byte header and 61 bytes of data make 65, one more than the buffer takes.
        Bytes too_long = subsys(200, 1, Bytes(kReqSize - 3, 0x5A));
        const std::vector<Bytes> r = host(too_long);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0][0], DIAG_BAD_LEN_F);
        EXPECT_EQ(r[0].size(), 17u);
        std::vector<uint8_t> buffer;
        as_module(p, [&] { buffer = request_bytes(kReq, kReqSize); });
        // The earlier requests contained no 0x5A, so one found here could only come from the
        // refused request.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0x5A), 0);
        const std::vector<Bytes> ranges = host(subsys(18, 522));
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].size(), 112u);   // the message service's own answer
        // Still the two calls from above: none of the four requests since then reached the module.
        EXPECT_EQ(p.dispatched.size(), 2u);
    });
}

TEST(DiagModuleTables, ADelayingTableGivesEachRequestTheNextIdForItsDelayedResponse) {
    with_modules([] {
        Probe &p = g_probes[0];
        as_module(p, [] {
            Table t;
            // The flag makes the service take a new delayed id for each request and hand it to the
            // dispatch function.
            t.delay_flag = 1;
            t.cmd_code = DIAGPKT_SUBSYS_CMD_V2;
            t.subsys = 201;
            t.entries = {entry(7, 7, kDelayed)};
            write_table(kTable, t);
            EXPECT_EQ(register_table(kTable, 1), 0);
            // No request of that code waits for an answer.
            module_write(at(kRsp), v2(201, 7).data(), 12);
            // The 12 bytes are a complete header, so the length is not the reason for the refusal.
            EXPECT_EQ(call(DIAG_MODULE_RSP_SEND, at(kRsp), 12, {DIAG_MODULE_RSP_NORMAL}, kBlock), -1);
            // Outside a request there is no id, which the call reports as 0.
            EXPECT_EQ(module_call(DIAG_MODULE_DELAYED_ID, 0, 0, kNoBlock), 0);
        });
        uint16_t first = 0;
        for (int n = 0; n < 2; ++n) {
            const std::vector<Bytes> r = host(v2(201, 7));
            ASSERT_EQ(r.size(), 2u) << n;
            const uint16_t id = get16(r[0], 8);
            if (n == 0) first = id;
            EXPECT_NE(id, 0u);
            // The starting id depends on what was given out before, so the test checks the step
            // between the two requests and not a fixed value.
            EXPECT_EQ(id, uint16_t(first + n));
            // The response at once, then the delayed one with the same id.
            EXPECT_EQ(r[0], (Bytes{128, 201, 7, 0, 0, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), 0, 0}));
            EXPECT_EQ(r[1], (Bytes{128, 201, 7, 0, 0, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), 1, 0, 'D'}));
            ASSERT_EQ(p.dispatched.size(), size_t(n + 1));
            EXPECT_EQ(p.dispatched[n].delayed_id, id);
        }
        // A version-2 response short of its header either way, then the
        // answer, a second answer to the same request, the delayed one.
        EXPECT_EQ(p.results, (std::vector<int32_t>{-1, -1, 0, -1, 0, -1, -1, 0, -1, 0}));
    });
}

TEST(DiagModuleTables, RegistrationTakesOnlyTheModulesOwnMemoryAndCode) {
    with_modules(
        [] {
            Probe &p = g_probes[0];
            as_module(p, [] {
                Table t;
                t.subsys = 200;
                t.entries = {entry(1, 1, kEcho)};
                write_table(kTable, t);
                // Each case spoils one part of a registration that would otherwise hold, and runs
                // on the module's start thread because the address helpers need a current module.
                struct Case {
                    const char *what;
                    std::function<int32_t()> reg;
                } cases[] = {
                    {"a table in kernel memory",
                     [] { return call(DIAG_MODULE_TBL_REG, kKernelMemory, 1, {at(kDispatch), at(kReq), 64}, kBlock); }},
                    {"a table in the other module",
                     [] { return call(DIAG_MODULE_TBL_REG, other(kTable), 1, {at(kDispatch), at(kReq), 64}, kBlock); }},
                    {"entries in kernel memory",
                     [] {
                         // The header lies in the module's own memory; only the entries pointer
                         // leads out of it, so checking the table's address alone would not catch
                         // this.
                         diag_module_table h{0, 255, 200, 1, 1, 0, 0, kKernelMemory};
                         module_write(at(kTable + 0x20), &h, sizeof h);
                         return register_table(kTable + 0x20, 1);
                     }},
                    {"a handler in its data",
                     [] {
                         Table d;
                         d.entries = {entry(1, 1, kData)};
                         write_table(kTable + 0x20, d, kEntries + 0x20);
                         return register_table(kTable + 0x20, 1);
                     }},
                    {"a dispatch function in its data", [] { return register_table(kTable, 1, kData); }},
                    {"a buffer in kernel memory",
                     [] { return call(DIAG_MODULE_TBL_REG, at(kTable), 1, {at(kDispatch), kKernelMemory, 64}, kBlock); }},
                    {"a buffer in its code", [] { return register_table(kTable, 1, kDispatch, kStart); }},
                    {"a buffer past its memory", [] { return register_table(kTable, 1, kDispatch, kReq, 0x10000); }},
                    {"a buffer of 0 bytes", [] { return register_table(kTable, 1, kDispatch, kReq, 0); }},
                    {"no entries",
                     [] {
                         Table d;
                         d.entries = {entry(1, 1, kEcho)};
                         write_table(kTable + 0x20, d, kEntries + 0x20, 0);
                         return register_table(kTable + 0x20, 1);
                     }},
                    {"513 entries",
                     [] {
                         Table d;
                         d.entries = {entry(1, 1, kEcho)};
                         write_table(kTable + 0x20, d, kEntries + 0x20, DIAG_MODULE_TBL_MAX_ENTRIES + 1);
                         return register_table(kTable + 0x20, 1);
                     }},
                };
                for (const Case &c : cases) EXPECT_EQ(c.reg(), -1) << c.what;
            });
            EXPECT_EQ(callback_objects(), 0u);   // none left behind
            // The valid table at kTable took part in several refused calls, and none of them may
            // have left it registered.
            EXPECT_EQ(host(subsys(200, 1)), (std::vector<Bytes>{{DIAG_BAD_CMD_F, 75, 200, 1, 0}}));

            // 128 tables; the 129th is refused, and the same table again
            // replaces its registration.
            as_module(p, [] {
                for (uint32_t i = 0; i <= DIAG_MODULE_TBL_MAX; ++i) {
                    Table t;
                    // Tables 0 to 127 answer code i of subsystem 100. The one too many uses
                    // subsystem 200, which leaves that subsystem free for the replacement below.
                    t.subsys = uint16_t(i < DIAG_MODULE_TBL_MAX ? 100 : 200);
                    t.entries = {entry(uint16_t(i), uint16_t(i), kEcho)};
                    // The tables share eight entry slots, so later ones overwrite the entries of
                    // earlier ones in the module's memory. Table 127 uses slot 7, which nothing
                    // writes after it, so its entry still stands when the host asks for code 127.
                    write_table(kTables + 20 * i, t, kEntries + 12 * (i % 8));
                    EXPECT_EQ(register_table(kTables + 20 * i, 1), i < DIAG_MODULE_TBL_MAX ? 0 : -1) << i;
                }
                Table t;
                t.subsys = 200;
                t.entries = {entry(128, 128, kEcho)};
                // Table 0's address now holds a different table. Registering it succeeds although
                // 128 are taken, because the address identifies the registration; code 0 of
                // subsystem 100 is gone afterwards and code 128 of subsystem 200 answers.
                write_table(kTables, t);
                EXPECT_EQ(register_table(kTables, 1), 0);
            });
            EXPECT_EQ(callback_objects(), 1u);
            EXPECT_EQ(host(subsys(200, 128)), (std::vector<Bytes>{{75, 200, 128, 0xFF}}));
            EXPECT_EQ(host(subsys(100, 0)), (std::vector<Bytes>{{DIAG_BAD_CMD_F, 75, 100, 0, 0}}));
            EXPECT_EQ(host(subsys(100, 127)), (std::vector<Bytes>{{75, 100, 127, 0xFF}}));
        },
        true);
}

TEST(DiagModuleTables, RemovalTakesTheCallersTablesOfTheKeyOnly) {
    with_modules(
        [] {
            Probe &p = g_probes[0];
            Probe &o = g_probes[1];
            auto table = [](uint16_t subsys, uint32_t va, uint32_t key) {
                Table t;
                t.subsys = subsys;
                t.entries = {entry(1, 1, kEcho)};
                // The entries are offset by as much as the table is, so two tables of one module
                // do not share an entry.
                write_table(va, t, kEntries + (va - kTable));
                EXPECT_EQ(register_table(va, key), 0);
            };
            as_module(p, [&] {
                table(200, kTable, 1);
                table(202, kTable + 0x20, 2);
            });
            // Key 1 is used in both modules on purpose: a removal that went by key alone would
            // take the first module's table too.
            as_module(o, [&] { table(203, kTable, 1); });
            EXPECT_EQ(callback_objects(), 2u);
            as_module(o, [] { EXPECT_EQ(remove_tables(2), -1); });   // it has none of key 2
            EXPECT_EQ(host(subsys(202, 1)), (std::vector<Bytes>{{75, 202, 1, 0xFF}}));
            as_module(o, [] { EXPECT_EQ(remove_tables(1), 0); });
            EXPECT_EQ(host(subsys(203, 1)), (std::vector<Bytes>{{DIAG_BAD_CMD_F, 75, 203, 1, 0}}));
            EXPECT_EQ(host(subsys(200, 1)), (std::vector<Bytes>{{75, 200, 1, 0xFF}}));
            EXPECT_EQ(callback_objects(), 1u);   // the other module's went with its last table
            as_module(p, [] {
                EXPECT_EQ(remove_tables(1), 0);
                // A second removal finds nothing under the key and returns -1, while the table of
                // key 2 keeps answering and keeps the callback object.
                EXPECT_EQ(remove_tables(1), -1);
            });
            EXPECT_EQ(host(subsys(200, 1)), (std::vector<Bytes>{{DIAG_BAD_CMD_F, 75, 200, 1, 0}}));
            EXPECT_EQ(host(subsys(202, 1)), (std::vector<Bytes>{{75, 202, 1, 0xFF}}));
            EXPECT_EQ(callback_objects(), 1u);
            as_module(p, [] { EXPECT_EQ(remove_tables(2), 0); });
            EXPECT_EQ(callback_objects(), 0u);
        },
        true);
}

TEST(DiagModuleTables, AModuleThatStopsLosesItsTables) {
    with_modules([] {
        Probe &p = g_probes[0];
        as_module(p, [] {
            Table t;
            t.subsys = 200;
            t.entries = {entry(1, 1, kEcho)};
            write_table(kTable, t);
            EXPECT_EQ(register_table(kTable, 1), 0);
        });
        EXPECT_EQ(host(subsys(200, 1)), (std::vector<Bytes>{{75, 200, 1, 0xFF}}));
        // The table is still registered at this point, so its removal and that of the callback
        // object are left to the stop.
        ASSERT_EQ(txm_module_manager_stop(&p.instance), 0u);
        EXPECT_EQ(host(subsys(200, 1)), (std::vector<Bytes>{{DIAG_BAD_CMD_F, 75, 200, 1, 0}}));
        EXPECT_EQ(callback_objects(), 0u);
        // Started again, it registers afresh.
        ASSERT_EQ(txm_module_manager_start(&p.instance), 0u);
        // The table is not written again: the registration reads what the module stored in its
        // data area before the stop.
        as_module(p, [] { EXPECT_EQ(register_table(kTable, 1), 0); });
        EXPECT_EQ(host(subsys(200, 1)), (std::vector<Bytes>{{75, 200, 1, 0xFF}}));
    });
}

TEST(DiagModuleTables, ResponsesAreCheckedAndTakenFromTheModulesOwnMemory) {
    with_modules([] {
        Probe &p = g_probes[0];
        // The three buffer cases use error type 20, which needs no waiting request, so the buffer
        // is what gets them refused. The second starts within the data area and runs past its end.
        as_module(p, [&] {
            const Bytes b = {75, 200, 1};
            module_write(at(kRsp), b.data(), 3);
            struct Case {
                const char *what;
                uint32_t buffer, length, type;
            } cases[] = {
                {"a buffer in kernel memory", kKernelMemory, 4, 20},
                {"a buffer running past its memory", p.instance.data_end - 3, 8, 20},
                {"no buffer", 0, 4, 20},
                {"a type no command code can be", at(kRsp), 3, 256},
                {"a response of nothing", at(kRsp), 0, DIAG_MODULE_RSP_NORMAL},
                {"a command 75 response of 3 bytes", at(kRsp), 3, DIAG_MODULE_RSP_NORMAL},
            };
            for (const Case &c : cases)
                EXPECT_EQ(call(DIAG_MODULE_RSP_SEND, c.buffer, c.length, {c.type}, kBlock), -1) << c.what;
            // An error response needs no request.
            EXPECT_EQ(call(DIAG_MODULE_RSP_SEND, at(kRsp), 3, {DIAG_BAD_CMD_F}, kBlock), 0);
        });
        std::vector<Bytes> got;
        for (Bytes &r : received(50))
            if (!is_message(r)) got.push_back(r);
        // A single packet shows that the accepted error response reached the host and that the
        // refused calls sent nothing.
        EXPECT_EQ(got, (std::vector<Bytes>{{DIAG_BAD_CMD_F, 75, 200, 1}}));
    });
}

}  // namespace
