// Message-framework clients of user modules against the modem's test
// service over the real router: the module (the runtime's host program over
// the real module image) drives clients through its service numbers, its
// callback thread takes the callback messages, and every buffer and handle
// it names is checked as its own.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_kernel.h"
#include "sim_module_rt.h"
#include "txm_module.h"
#include "zvapi_dispatch.h"
#include "zvmi_service_ids.h"
#include "zvmi_shim.h"
#include "zvmi_test_chip.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;
using Bytes = std::vector<uint8_t>;
using zvmi_test::Env;
using zvmi_test::wait_for;

// Stands in the place of an argument-block address in the calls below that go straight through
// module_call and carry no further words.
constexpr uint32_t kNoBlock = ZVAPI_NO_ARG_BLOCK_WORD;

// The module's C structures of the test service's echo messages.
namespace t {
// The padding matters here: 33 bytes of str put array_len at 36, array at 40, value_valid at 72
// and value at 76, 80 bytes in all. The encoded lists that write_echo_tables places describe this
// layout, so a change to a field has to be made in both.
struct echo_req {
    char str[33];
    uint32_t array_len;
    uint16_t array[16];
    uint8_t value_valid;
    uint32_t value;
};
static_assert(sizeof(echo_req) == 80 && offsetof(echo_req, array) == 40 && offsetof(echo_req, value) == 76);
// The two result words in front move each later field 8 bytes up from its place in echo_req: array
// from 40 to 48, value from 76 to 84, and the size from 80 to 88.
struct echo_resp {
    int32_t result, error;
    char str[33];
    uint32_t array_len;
    uint16_t array[16];
    uint8_t value_valid;
    uint32_t value;
};
static_assert(sizeof(echo_resp) == 88 && offsetof(echo_resp, array) == 48 && offsetof(echo_resp, value) == 84);
}  // namespace t
// Where the second module's image is placed. Addresses written as kSomething belong to the first
// module; the second reaches its own through at() or kOther().
constexpr uint32_t kOtherBase = 0x60100000;

// Module memory the tests use (in the data area, below the callback
// thread's buffers).
constexpr uint32_t kBlock = kScratch;              // argument block, 10 words
// create_context has the shim write the context's token here and the callback loop reads it from
// here, so the context must exist before the callback thread starts.
constexpr uint32_t kCtx = kScratch + 0x40;
// One word for each handle slot. The seven words up to kTxn are free for this, and the tests use
// slots 0 to 3.
constexpr uint32_t kHandle = kScratch + 0x44;      // and up: out handles
constexpr uint32_t kTxn = kScratch + 0x60;
constexpr uint32_t kRespLen = kScratch + 0x64;
constexpr uint32_t kMsg = kScratch + 0x80;         // 48-byte callback message
// There are 0x300 bytes from here to kReq. The interface-table test puts a second object with its
// tables at kSvc + 0x200, so that set must fit in 256 bytes or it runs into the request.
constexpr uint32_t kSvc = kScratch + 0x100;        // service object, tables after it
constexpr uint32_t kReq = kScratch + 0x400;
constexpr uint32_t kResp = kScratch + 0x500;
constexpr uint32_t kBuf = kScratch + 0x600;

// Reads the whole module image from disk. A file that can't be opened gives an empty vector and no
// error here.
Bytes udom() {
    std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// ---- the modules' code ---------------------------------------------------------------

// One module: its start thread runs the test's commands; its callback
// thread takes shim messages and calls the functions they name.
struct Probe {
    // Load address of the module's image. Code shared by both modules adds an offset from kBase to
    // it, in place of using the constants directly.
    uint32_t base;
    modmgr_test::Commands commands;
    // An entry is added before the function it names is called, so a test that has waited for
    // calls to grow can read the matching message.
    std::vector<std::vector<uint32_t>> messages;   // as the callback thread took them
    int32_t loop_result = 0;
    bool loop_ended = false;
    std::vector<std::vector<uint32_t>> calls;      // arguments the module's callback got
    txm_module_instance instance;
    TX_THREAD callback_thread;
    uint8_t stack[2048];
};
// Entry 0 is the module at kBase, entry 1 the one at kOtherBase. They are global because the
// module's thread functions get no pointer to them and look them up through self().
Probe g_probes[2];

// Picks the probe by the load address of the module now running, so it is meant for code on a
// module's thread. Any base other than kBase counts as the second module.
Probe &self() { return sim_module_current()->code_start == kBase ? g_probes[0] : g_probes[1]; }

uint32_t probe_start(const uint32_t *, uint32_t) {
    self().commands.serve();
}
// The loop passes the message from its third word on, so argument k here is message word k + 2:
// the length in word 5 arrives as argument 3.
uint32_t probe_on_callback(const uint32_t *args, uint32_t count) {
    self().calls.emplace_back(args, args + count);
    return 0;
}
// The shim's callback loop, as the module library runs it.
uint32_t probe_callback_loop(const uint32_t *, uint32_t) {
    Probe &p = self();
    // Read once, when the thread starts. A context created later would not be noticed by this
    // loop.
    const uint32_t ctx = module_read32(p.base + (kCtx - kBase));
    const uint32_t msg_va = p.base + (kMsg - kBase);
    for (;;) {
        // Blocks until there is a message or the context is gone. Any nonzero result ends the loop
        // and is kept for the test, which is how a stopped module's thread is seen to have woken.
        const int32_t r = module_call(ZVMI_SHIM_WAIT, ctx, msg_va, kNoBlock);
        if (r != 0) {
            p.loop_result = r;
            break;
        }
        // The message is taken out of module memory before the callback runs, since the next wait
        // writes to the same buffer.
        uint32_t m[ZVMI_SHIM_MSG_WORDS];
        module_read(msg_va, m, sizeof m);
        p.messages.emplace_back(m, m + ZVMI_SHIM_MSG_WORDS);
        // Tested after the message is stored, so that a test can find the end message as the last
        // entry of messages.
        if (m[0] == ZVMI_SHIM_CB_END) break;
        // A zero function address means there is nothing to call. Eight words, m[2] to m[9], go to
        // the function; the last ones, such as m[11], are seen only in messages.
        if (m[1] != 0) module_call_function(m[1], m + 2, 8);
    }
    // Set last, so that a test waiting for it finds loop_result and messages in their final state.
    p.loop_ended = true;
    return 0;
}

// A second thread of the module: releases the client it is given.
constexpr uint32_t kReleaser = kBase + 0x300;
// Zero keeps the releaser thread polling; a client's token lets it go ahead. It must be back at
// zero before that thread is created, or a token from before would be released at once.
uint32_t g_release_token;
int32_t g_release_result;
bool g_released;
// Declared ahead because the function table below needs its address, while its body needs
// shim_call, which comes later.
uint32_t probe_releaser(const uint32_t *, uint32_t);

// Ties addresses inside the module's image to the host functions that run in their place. The
// tests' own callback loop sits at kFault, and start_callback_thread uses that address as the
// thread's entry. The count in kProbe has to follow the number of entries.
const sim_module_function kProbeFunctions[] = {
    {kShell, sim_module_lib_shell},   {kStart, probe_start},         {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, probe_on_callback}, {kFault, probe_callback_loop}, {kReleaser, probe_releaser},
};
const sim_module_program kProbe = {"probe", kProbeFunctions, 6};
// Moves an address of the first module to the same offset in the second: kBase itself becomes
// 0x60100000.
constexpr uint32_t kOther(uint32_t a) { return a - kBase + kOtherBase; }
// The same functions at the second module's addresses, except the releaser, whose thread is
// created in the first module.
const sim_module_function kOtherFunctions[] = {
    {kOther(kShell), sim_module_lib_shell},          {kOther(kStart), probe_start},
    {kOther(kCallbackLoop), sim_module_lib_callback_loop}, {kOther(kOnCallback), probe_on_callback},
    {kOther(kFault), probe_callback_loop},
};
const sim_module_program kOtherProgram = {"other", kOtherFunctions, 5};

// Runs f on the module's start thread and waits for it.
void as_module(Probe &p, const std::function<void()> &f) { p.commands.run(f); }

// A shim call with its argument block (the first two words in the request).
int32_t shim_call(uint32_t id, std::vector<uint32_t> words) {
    // Two words travel in the request itself, so shorter lists are filled with zeros. This also
    // keeps begin() + 2 within the vector: {token} is sent as token and 0, with an empty block.
    if (words.size() < 2) words.resize(2, 0);
    return modmgr_test::call_with_block(self().base + (kBlock - kBase), id, words[0], words[1],
                                        std::vector<uint32_t>(words.begin() + 2, words.end()));
}
// Gives the running module's own copy of a test address. For the first module it returns va
// unchanged; for the second, plain kSvc would name memory of the other module.
uint32_t at(uint32_t va) { return self().base + (va - kBase); }

uint32_t probe_releaser(const uint32_t *, uint32_t) {
    while (g_release_token == 0) module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
    // The result is stored before g_released is set, because the lookup hook goes on as soon as it
    // sees the flag.
    g_release_result = shim_call(ZVMI_SHIM_RELEASE, {g_release_token});
    g_released = true;
    // The thread doesn't return; it sleeps until the test terminates and deletes it.
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 1000, 0, 0);
}

// ---- the world ------------------------------------------------------------------------

void start_module(Probe &p, const char *name, uint32_t base) {
    Bytes image = udom();
    // The image on disk is used as it is for kBase, and is rebuilt for any other address before
    // the manager loads it.
    if (base != kBase) image = modmgr_test::image_at(image, base);
    p.base = base;
    modmgr_test::start_module(&p.instance, name, image);
}

// The callback thread of a module, once its shim context exists.
void start_callback_thread(Probe &p) {
    // The control block is static and used again by each test that starts this thread, so what the
    // last thread left in it is cleared first.
    std::memset(static_cast<void *>(&p.callback_thread), 0, sizeof p.callback_thread);
    // The thread starts at once, so kCtx must be filled by now. ASSERT_EQ leaves only this helper
    // when it fails; the test that called it goes on.
    ASSERT_EQ(tx_module_thread_create(&p.callback_thread, "shim callbacks", &p.instance.kernel_view,
                                      p.base + (kFault - kBase), 0, p.stack, sizeof p.stack, 60, 60, 0,
                                      TX_AUTO_START),
              0u);
}

// Runs one test in a fresh simulated chip: probes and shim are reset, the manager is started, the
// programs are registered, and only then are the modules started, because their threads run the
// registered functions. A failed ASSERT directly in body returns from body alone, so the modules
// are still stopped and the context count is still checked.
void in_chip(const std::function<void(Env &)> &body, bool two_modules = false) {
    zvmi_test::run([&](Env &env) {
        for (Probe &p : g_probes) {
            p.commands.reset();
            p.messages.clear();
            p.calls.clear();
            p.loop_ended = false;
            p.loop_result = 0;
        }
        zvmi_shim_testing_reset();
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        sim_module_program_register(&kProbe);
        sim_module_program_register(&kOtherProgram);
        start_module(g_probes[0], "probe", kBase);
        if (two_modules) start_module(g_probes[1], "other", kOtherBase);
        body(env);
        // A started module's shim goes with it.
        for (Probe &p : g_probes)
            if (p.instance.id == TXM_MODULE_ID && p.instance.state == TXM_MODULE_STARTED)
                txm_module_manager_stop(&p.instance);
        // Holds for each test: whatever it left open must have gone when its modules stopped.
        EXPECT_EQ(zvmi_shim_context_count(), 0u);
    });
}

// ---- module-side helpers ----------------------------------------------------------------

uint32_t create_context() {
    EXPECT_EQ(shim_call(ZVMI_SHIM_CONTEXT_CREATE, {at(kCtx)}), 0);
    return module_read32(at(kCtx));
}

// The test service's object with no tables (raw messages need none).
void write_raw_service_object(uint32_t va) {
    // With zero counts and no type table there is nothing further for the kernel's copy to follow.
    // Version 1 is below 5, so the minor version and the parent are not read either.
    zvmi_shim_module_service_object s{};
    s.library_version = 1;
    s.idl_version = ZVMI_TEST_IDL_MAJOR;
    s.service_id = ZVMI_TEST_SERVICE_ID;
    s.max_msg_len = 1024;
    module_write(va, &s, sizeof s);
}

// A client on any instance of the test service, its indications to the
// module's callback with data 0x1D.
uint32_t open_client(uint32_t svc_va, uint32_t slot = 0) {
    // Slots let one test keep several handles: slot 2 is written at kHandle + 8. Without a slot
    // argument each call overwrites the first.
    const uint32_t out = at(kHandle) + 4 * slot;
    EXPECT_EQ(shim_call(ZVMI_SHIM_CLIENT_INIT_INSTANCE,
                        {svc_va, ZVMI_ANY_INSTANCE, at(kOnCallback), 0x1D, 0, 1000, out}),
              0);
    return module_read32(out);
}

const Bytes kEchoRaw = {0x01, 0x02, 0x00, 'h', 'i', 0x02, 0x03, 0x00, 0x01, 0x34, 0x12};
// 18 bytes, compared in full. The length the shim reports, in kRespLen or in word 5 of the
// callback message, has to match it too.
const Bytes kEchoRawResp = {0x02, 0x04, 0x00, 0, 0, 0, 0, 0x01, 0x02, 0x00, 'h', 'i', 0x03, 0x03, 0x00, 0x01, 0x34, 0x12};

// ---- tests --------------------------------------------------------------------------------

TEST(ZvmiShim, ARawRequestIsAnsweredIntoModuleMemoryAndAnIndicationWaitsToBeFetched) {
    in_chip([](Env &env) {
        Probe &p = g_probes[0];
        uint32_t client = 0;
        as_module(p, [&] {
            create_context();
            write_raw_service_object(kSvc);
            client = open_client(kSvc);
            module_write(kReq, kEchoRaw.data(), uint32_t(kEchoRaw.size()));
            EXPECT_EQ(shim_call(ZVMI_SHIM_SEND_RAW_SYNC, {client, ZVMI_TEST_ECHO_REQ, kReq, uint32_t(kEchoRaw.size()),
                                                          kResp, 256, kRespLen, 1000}),
                      0);
            // The shim writes the real length here; 256 in the call was only the room in the
            // buffer.
            const uint32_t n = module_read32(kRespLen);
            Bytes resp(n);
            module_read(kResp, resp.data(), n);
            EXPECT_EQ(resp, kEchoRawResp);
        });
        // Checked outside as_module, because an ASSERT inside that lambda would leave only the
        // lambda and the test would go on without a client.
        ASSERT_NE(client, 0u);
        EXPECT_EQ(zvmi_shim_client_count(), 1u);
        // Started only now: the synchronous request above was answered without any thread waiting
        // for callbacks.
        start_callback_thread(p);

        // 600 bytes of indication: kind 3 with a data handle and the length.
        std::vector<modem_router::Address> clients = env.services.test().service().clients();
        ASSERT_EQ(clients.size(), 1u);
        // 597 characters and the 3 bytes of type and length before them make the 600 bytes
        // expected below.
        std::string big(597, 'x');
        for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
        env.services.test().service().indicate(clients[0], ZVMI_TEST_IND, modem_svc::Tlvs().str(0x01, big));
        // Waits for the call and not for the message, since the message is stored first and both
        // are examined next.
        ASSERT_TRUE(wait_for([&] { return p.calls.size() == 1; }, 5000));
        ASSERT_EQ(p.messages.size(), 1u);
        const std::vector<uint32_t> &m = p.messages[0];
        EXPECT_EQ(m[0], uint32_t(ZVMI_SHIM_CB_INDICATION));
        EXPECT_EQ(m[1], kOnCallback);
        EXPECT_EQ(m[2], client);
        EXPECT_EQ(m[3], ZVMI_TEST_IND);
        // The indication's bytes are not in the message. The word is a handle with which the
        // module fetches them into a buffer of its own.
        EXPECT_NE(m[4], 0u);
        EXPECT_EQ(m[5], 600u);
        EXPECT_EQ(m[6], 0x1Du);
        EXPECT_EQ(m[11], 0u);
        // The module's function ran with the same arguments, on its own thread.
        EXPECT_EQ(p.calls[0][0], client);
        EXPECT_EQ(p.calls[0][3], 600u);
        // Copied out while m is valid: the next message is appended to the same vector, which may
        // move its elements.
        const uint32_t data_handle = m[4];
        as_module(p, [&] {
            // The result is the number of bytes copied, here cut from 600 to the 100 the buffer
            // holds. One fetch uses up the handle, so the other 500 bytes are gone, as the second
            // call shows with 1.
            EXPECT_EQ(shim_call(ZVMI_SHIM_FETCH, {client, data_handle, 600, kBuf, 100}), 100);
            Bytes got(100);
            module_read(kBuf, got.data(), 100);
            EXPECT_EQ(got[0], 0x01);
            // The length field still tells the full 597, although only 100 - 3 = 97 characters of
            // the string fitted.
            EXPECT_EQ(got[1] | got[2] << 8, 597);
            EXPECT_EQ(std::string(got.begin() + 3, got.end()), big.substr(0, 97));
            EXPECT_EQ(shim_call(ZVMI_SHIM_FETCH, {client, data_handle, 600, kBuf, 100}), 1);   // freed
        });

        // An asynchronous raw request: the response reaches the module's
        // buffer when its callback thread takes the message.
        as_module(p, [&] {
            // The synchronous call left the very same response in this buffer. Overwriting it
            // makes sure that the bytes compared at the end came from the asynchronous request.
            module_write(kResp, Bytes(64, 0xEE).data(), 64);
            EXPECT_EQ(shim_call(ZVMI_SHIM_SEND_RAW_ASYNC, {client, ZVMI_TEST_ECHO_REQ, kReq, uint32_t(kEchoRaw.size()),
                                                           kResp, 64, kOnCallback, 0x77, kTxn}),
                      0);
            EXPECT_NE(module_read32(kTxn), 0u);
        });
        ASSERT_TRUE(wait_for([&] { return p.calls.size() == 2; }, 5000));
        const std::vector<uint32_t> &r = p.messages[1];
        EXPECT_EQ(r[0], uint32_t(ZVMI_SHIM_CB_RAW_RESPONSE));
        EXPECT_EQ(r[2], client);
        EXPECT_EQ(r[4], kResp);
        EXPECT_EQ(r[5], kEchoRawResp.size());
        EXPECT_EQ(r[6], 0x77u);
        EXPECT_EQ(r[7], 0u);
        EXPECT_EQ(r[11], 0u);   // the transaction's token stays in the kernel
        as_module(p, [&] {
            Bytes got(kEchoRawResp.size());
            module_read(kResp, got.data(), uint32_t(got.size()));
            EXPECT_EQ(got, kEchoRawResp);
        });
    });
}

TEST(ZvmiShim, ModuleBuffersAreCheckedAsTheModulesOwnAndNothingIsSentOtherwise) {
    in_chip([](Env &env) {
        Probe &p = g_probes[0];
        as_module(p, [&] {
            create_context();
            write_raw_service_object(kSvc);
            const uint32_t client = open_client(kSvc);
            module_write(kReq, kEchoRaw.data(), uint32_t(kEchoRaw.size()));
            // Counted before the refused calls and compared after them, which shows that the
            // checks come before anything is sent, even when the bad address is that of an output.
            const size_t sent = env.services.test().service().requests().size();
            const uint32_t len = uint32_t(kEchoRaw.size());
            struct Case {
                const char *what;
                // Each case is a valid call with one address changed, so that the refusal can be
                // put down to that address.
                std::vector<uint32_t> words;
            } cases[] = {
                {"request in kernel memory", {client, ZVMI_TEST_ECHO_REQ, 0x81900000u, len, kResp, 256, kRespLen, 0}},
                {"request in its code", {client, ZVMI_TEST_ECHO_REQ, kBase, len, kResp, 256, kRespLen, 0}},
                {"response in kernel memory", {client, ZVMI_TEST_ECHO_REQ, kReq, len, 0x81900000u, 256, kRespLen, 0}},
                {"response past its end", {client, ZVMI_TEST_ECHO_REQ, kReq, len, p.instance.data_end - 10, 256,
                                           kRespLen, 0}},
                {"length out in kernel memory", {client, ZVMI_TEST_ECHO_REQ, kReq, len, kResp, 256, 0x81900000u, 0}},
            };
            for (const Case &c : cases) EXPECT_EQ(shim_call(ZVMI_SHIM_SEND_RAW_SYNC, c.words), -9) << c.what;
            EXPECT_EQ(env.services.test().service().requests().size(), sent);
            // A service object outside the module, and tables that point out of it.
            EXPECT_EQ(shim_call(ZVMI_SHIM_CLIENT_INIT_INSTANCE,
                                {0x81900000u, ZVMI_ANY_INSTANCE, 0, 0, 0, 1000, kHandle + 8}),
                      -9);
            zvmi_shim_module_service_object s{};
            module_read(kSvc, &s, sizeof s);
            // The object itself is readable this time and starts as a copy of the good one. Its
            // request table is not, so the refusal comes from ServiceCopy::service when it copies
            // that table.
            s.n_msgs[0] = 1;
            s.msgid_to_msg[0] = 0x81900000u;
            module_write(kSvc + 0x80, &s, sizeof s);
            EXPECT_EQ(shim_call(ZVMI_SHIM_CLIENT_INIT_INSTANCE,
                                {kSvc + 0x80, ZVMI_ANY_INSTANCE, 0, 0, 0, 1000, kHandle + 8}),
                      -9);
            // A missing place for the handle has its own result, -17, apart from the -9 for an
            // address outside the module.
            EXPECT_EQ(shim_call(ZVMI_SHIM_CLIENT_INIT_INSTANCE, {kSvc, ZVMI_ANY_INSTANCE, 0, 0, 0, 1000, 0}), -17);
            // Still just the client opened at the start: none of the refused calls left one
            // behind.
            EXPECT_EQ(zvmi_shim_client_count(), 1u);
            // Handles that are not its clients: nothing behind them is read.
            for (uint32_t h : {0u, client + 1, 0x81900000u, module_read32(kCtx)})
                EXPECT_EQ(shim_call(ZVMI_SHIM_SEND_RAW_SYNC, {h, ZVMI_TEST_ECHO_REQ, kReq, len, kResp, 256, kRespLen, 0}),
                          -18)
                    << h;
            // Unlisted numbers of the two ranges.
            EXPECT_EQ(module_call(0x10044, 0, 0, kNoBlock), -1);
            EXPECT_EQ(module_call(0x10059, 0, 0, kNoBlock), -1);
            EXPECT_EQ(module_call(0x10067, 0, 0, kNoBlock), 1);
            EXPECT_EQ(module_call(ZVMI_SHIM_SVC_HDR_LEN, 0, 0, kNoBlock), 7);
        });
    });
}

TEST(ZvmiShim, AnotherModulesHandleIsRefused) {
    in_chip(
        [](Env &) {
            uint32_t mine = 0, theirs = 0, their_ctx = 0;
            // Both modules run the same steps, the second one first, each through at() so that it
            // uses its own memory.
            for (int i : {1, 0}) {
                as_module(g_probes[i], [&] {
                    const uint32_t ctx = create_context();
                    write_raw_service_object(at(kSvc));
                    (i == 0 ? mine : theirs) = open_client(at(kSvc));
                    if (i == 1) their_ctx = ctx;
                });
            }
            ASSERT_NE(theirs, 0u);
            // If the two tokens were equal, the refusals below would say nothing about whose
            // client it is.
            ASSERT_NE(mine, theirs);
            as_module(g_probes[0], [&] {
                module_write(kReq, kEchoRaw.data(), uint32_t(kEchoRaw.size()));
                const uint32_t len = uint32_t(kEchoRaw.size());
                EXPECT_EQ(shim_call(ZVMI_SHIM_SEND_RAW_SYNC,
                                    {theirs, ZVMI_TEST_ECHO_REQ, kReq, len, kResp, 256, kRespLen, 1000}),
                          -18);
                EXPECT_EQ(shim_call(ZVMI_SHIM_FETCH, {theirs, 1, 1, kBuf, 1}), -18);
                EXPECT_EQ(shim_call(ZVMI_SHIM_RELEASE, {theirs}), -18);
                EXPECT_EQ(shim_call(ZVMI_SHIM_CONTEXT_DESTROY, {their_ctx}), -18);
                // A wait on a context that isn't the caller's gives 1 and not -18, the same answer
                // as for a context already destroyed.
                EXPECT_EQ(shim_call(ZVMI_SHIM_WAIT, {their_ctx, kMsg}), 1);
                EXPECT_EQ(shim_call(ZVMI_SHIM_SEND_RAW_SYNC,
                                    {mine, ZVMI_TEST_ECHO_REQ, kReq, len, kResp, 256, kRespLen, 1000}),
                          0);
            });
            // The handle is good for its own module.
            as_module(g_probes[1], [&] {
                // Data handle 1 names nothing, so a 1 here means that the client was accepted and
                // only the data was not found. The other module got -18 for the same call.
                EXPECT_EQ(shim_call(ZVMI_SHIM_FETCH, {theirs, 1, 1, at(kBuf), 1}), 1);
                EXPECT_EQ(shim_call(ZVMI_SHIM_RELEASE, {theirs}), 0);
            });
            // The second module's client is released; the first module's remains, untouched by the
            // refused calls.
            EXPECT_EQ(zvmi_shim_client_count(), 1u);
        },
        true);
}

TEST(ZvmiShim, DestroyingTheShimReleasesItsClientsAndEndsTheCallbackThread) {
    in_chip([](Env &) {
        Probe &p = g_probes[0];
        uint32_t ctx = 0;
        as_module(p, [&] {
            ctx = create_context();
            write_raw_service_object(kSvc);
            for (uint32_t i = 0; i < 3; ++i) EXPECT_NE(open_client(kSvc, i), 0u);
            // A notifier's event before its callback is registered is delivered
            // when it is.
            EXPECT_EQ(shim_call(ZVMI_SHIM_NOTIFIER_INIT, {kSvc, 0, kHandle + 12}), 0);
        });
        // Three clients and the notifier, which counts as a client too.
        EXPECT_EQ(zvmi_shim_client_count(), 4u);
        start_callback_thread(p);
        // Gives the callback thread time to take a message, so that the empty list means that no
        // event is delivered before the callback is registered.
        tx_thread_sleep(10);
        EXPECT_TRUE(p.messages.empty());
        as_module(p, [&] {
            EXPECT_EQ(shim_call(ZVMI_SHIM_REGISTER_NOTIFY_CB, {module_read32(kHandle + 12), kOnCallback, 0x44}), 0);
        });
        ASSERT_TRUE(wait_for([&] { return p.calls.size() == 1; }, 5000));
        EXPECT_EQ(p.messages[0][0], uint32_t(ZVMI_SHIM_CB_NOTIFY));
        // The event names the service object by the module's address, not by that of a kernel
        // copy, so the module can recognise it.
        EXPECT_EQ(p.messages[0][3], kSvc);
        EXPECT_EQ(p.messages[0][4], ZVMI_SERVICE_ARRIVED);
        EXPECT_EQ(p.messages[0][5], 0x44u);

        as_module(p, [&] { EXPECT_EQ(shim_call(ZVMI_SHIM_CONTEXT_DESTROY, {ctx}), 0); });
        ASSERT_TRUE(wait_for([&] { return p.loop_ended; }, 5000));
        EXPECT_EQ(p.messages.back()[0], uint32_t(ZVMI_SHIM_CB_END));
        EXPECT_EQ(zvmi_shim_client_count(), 0u);
        EXPECT_EQ(zvmi_shim_context_count(), 0u);
        as_module(p, [&] {
            // The token stays in ctx after the destroy but no longer leads anywhere: a wait gives
            // 1, the other calls -18, and so does a client that went with the context.
            EXPECT_EQ(shim_call(ZVMI_SHIM_WAIT, {ctx, kMsg}), 1);
            EXPECT_EQ(shim_call(ZVMI_SHIM_CONTEXT_DESTROY, {ctx}), -18);
            EXPECT_EQ(shim_call(ZVMI_SHIM_RELEASE, {module_read32(kHandle)}), -18);
        });
    });
}

TEST(ZvmiShim, AModuleThatStopsLosesItsShimAndItsClients) {
    in_chip([](Env &) {
        Probe &p = g_probes[0];
        as_module(p, [&] {
            create_context();
            write_raw_service_object(kSvc);
            for (uint32_t i = 0; i < 2; ++i) EXPECT_NE(open_client(kSvc, i), 0u);
        });
        start_callback_thread(p);
        // Lets the callback thread reach its wait, so that the stop finds it blocked there.
        tx_thread_sleep(5);
        EXPECT_EQ(zvmi_shim_client_count(), 2u);
        EXPECT_EQ(txm_module_manager_stop(&p.instance), 0u);
        EXPECT_EQ(zvmi_shim_client_count(), 0u);
        EXPECT_EQ(zvmi_shim_context_count(), 0u);
        // Its callback thread woke from the deleted queue with an error.
        ASSERT_TRUE(wait_for([&] { return p.loop_ended; }, 5000));
        // Unlike a destroyed context, a stopped module's loop gets no end message. It ends through
        // the error result, and messages stays empty.
        EXPECT_NE(p.loop_result, 0);
        EXPECT_TRUE(p.messages.empty());
    });
}

// One thread of the module releases a client while a call of another
// thread holds it: the client stays until that call is done with it.
uint32_t g_held;
uint32_t g_clients_meanwhile;
TEST(ZvmiShim, AClientReleasedWhileAnotherThreadsCallHoldsItStaysUntilThatCallEnds) {
    in_chip([](Env &) {
        Probe &p = g_probes[0];
        uint32_t client = 0;
        as_module(p, [&] {
            create_context();
            write_raw_service_object(kSvc);
            client = open_client(kSvc);
        });
        ASSERT_NE(client, 0u);
        g_release_token = 0;
        g_released = false;
        g_held = client;
        // A value no count here reaches, so a hook that never ran would be noticed.
        g_clients_meanwhile = 99;
        // The start thread's fetch finds the client; then the other thread
        // releases it before the fetch goes on.
        zvmi_shim_testing_lookup_hook_set([](uint32_t token) {
            // The hook acts for one lookup of this token only. Clearing g_held before the releaser
            // is let go keeps a further lookup of the same token from waiting here for a release
            // that could then not finish.
            if (token != g_held) return;
            g_held = 0;
            g_release_token = token;
            while (!g_released) tx_thread_sleep(1);
            // Read while the fetch is still inside its lookup, after the release has returned.
            g_clients_meanwhile = zvmi_shim_client_count();
        });
        static TX_THREAD releaser;
        static uint8_t stack[2048];
        std::memset(static_cast<void *>(&releaser), 0, sizeof releaser);
        ASSERT_EQ(tx_module_thread_create(&releaser, "releaser", &p.instance.kernel_view, kReleaser, 0, stack,
                                          sizeof stack, 60, 60, 0, TX_AUTO_START),
                  0u);
        // The result is 1, for a data handle that doesn't exist, and not -18: the client was found
        // before it was released, and the fetch went on with it.
        as_module(p, [&] { EXPECT_EQ(shim_call(ZVMI_SHIM_FETCH, {client, 1, 1, kBuf, 1}), 1); });
        zvmi_shim_testing_lookup_hook_set(nullptr);
        EXPECT_EQ(g_release_result, 0);
        EXPECT_EQ(g_clients_meanwhile, 1u);   // released, still held by the fetch
        EXPECT_EQ(zvmi_shim_client_count(), 0u);
        as_module(p, [&] { EXPECT_EQ(shim_call(ZVMI_SHIM_FETCH, {client, 1, 1, kBuf, 1}), -18); });
        // The releaser sleeps in an endless loop, and ThreadX deletes only threads that have
        // completed or been terminated.
        tx_thread_terminate(&releaser);
        tx_thread_delete(&releaser);
    });
}

// ---- the module's own interface tables --------------------------------------------------

// The echo messages of the test service as a module's tables lay them out
// (32-bit addresses, the module's own copy of the common result type).
void write_echo_tables(uint32_t svc, uint32_t range_fn = 0) {
    // Lays out a full service object at svc with its tables behind it. Parts are placed from the
    // leaves up, since each table holds the addresses of earlier ones, and the object goes in
    // last. A nonzero range_fn fills the table's range pointer, which makes type_table refuse it
    // with -47.
    const uint8_t echo_req[] = {0x01, 0x56, 0x00, 0x20, 0x02, 0x51, 0x28, 0x10, 0x04, 0xC4, 0x10, 0x02, 0x4C};
    const uint8_t echo_resp[] = {0x02, 0x07, 0x00, 0x00, 0x01, 0x01, 0x56, 0x08, 0x20,
                                 0x03, 0x51, 0x30, 0x10, 0x04, 0xC4, 0x10, 0x02, 0x54};
    // A type's field list ends with its own marker, while a message's list ends with the flag on
    // its last TLV. list_len looks for one or the other, depending on which kind it is told to
    // read.
    const uint8_t result_fields[] = {ZVMI_IDL_T_ENUM16, 0, ZVMI_IDL_T_ENUM16, 4, ZVMI_IDL_FIELD_END};
    uint32_t va = svc + sizeof(zvmi_shim_module_service_object);
    auto place = [&](const void *data, uint32_t n) {
        const uint32_t here = va;
        module_write(here, data, n);
        // Rounds up to the next multiple of 4, so that words placed later are aligned: a list of
        // 13 bytes takes 16, one of 5 takes 8.
        va = (va + n + 3) & ~3u;
        return here;
    };
    const uint32_t req_list = place(echo_req, sizeof echo_req);
    const uint32_t resp_list = place(echo_resp, sizeof echo_resp);
    const uint32_t result_list = place(result_fields, sizeof result_fields);
    // Pairs of structure size and list address, the form in which type_table reads its entries.
    const uint32_t messages[] = {uint32_t(sizeof(t::echo_req)), req_list, uint32_t(sizeof(t::echo_resp)), resp_list};
    const uint32_t msg_entries = place(messages, sizeof messages);
    const uint32_t common_types[] = {8, result_list};
    const uint32_t common_type_entries = place(common_types, sizeof common_types);
    zvmi_shim_module_type_table common{1, 0, 1, {}, common_type_entries, 0, 0, 0};
    const uint32_t common_va = place(&common, sizeof common);
    const uint32_t table_va = va;
    // The table's first reference is the table itself. That is why its address is taken before it
    // is placed, and why type_table records a copy before it follows the references.
    const uint32_t refs[] = {table_va, common_va};
    // table_va + 24 is where refs will lie, directly behind this 24-byte table. Nothing may be
    // placed between the two.
    zvmi_shim_module_type_table table{0, 2, 1, {}, 0, msg_entries, table_va + 24, range_fn};
    place(&table, sizeof table);
    // The number of references isn't stored, so type_table tries sixteen words from here. Those
    // after these two belong to the entries placed next; a word that names no table leaves its
    // slot empty.
    place(refs, sizeof refs);
    const uint16_t requests[] = {ZVMI_TEST_ECHO_REQ, 0, 78};
    const uint16_t responses[] = {ZVMI_TEST_ECHO_REQ, 1, 85};
    const uint32_t req_tab = place(requests, sizeof requests);
    const uint32_t resp_tab = place(responses, sizeof responses);
    zvmi_shim_module_service_object s{};
    // From version 5 on, the minor version and the parent are read as well. Both are zero here, so
    // the object has no parent.
    s.library_version = 6;
    s.idl_version = ZVMI_TEST_IDL_MAJOR;
    s.service_id = ZVMI_TEST_SERVICE_ID;
    s.max_msg_len = 85;
    s.n_msgs[0] = 1;
    s.n_msgs[1] = 1;
    s.msgid_to_msg[0] = req_tab;
    s.msgid_to_msg[1] = resp_tab;
    s.p_type_table = table_va;
    module_write(svc, &s, sizeof s);
}

TEST(ZvmiShim, MessagesAreEncodedWithTheModulesOwnTablesCopiedIntoTheKernel) {
    in_chip([](Env &) {
        Probe &p = g_probes[0];
        as_module(p, [&] {
            create_context();
            write_echo_tables(kSvc);
            const uint32_t client = open_client(kSvc);
            ASSERT_NE(client, 0u);
            t::echo_req req{};
            std::strcpy(req.str, "module");
            req.array_len = 2;
            req.array[0] = 7;
            req.array[1] = 0xBEEF;
            req.value_valid = 1;
            req.value = 0xCAFE;
            module_write(kReq, &req, sizeof req);
            // Plain structures go in and out; the shim encodes and decodes them with its copy of
            // the module's tables. The sizes are those recorded in the message entries.
            EXPECT_EQ(shim_call(ZVMI_SHIM_SEND_SYNC,
                                {client, ZVMI_TEST_ECHO_REQ, kReq, sizeof req, kResp, sizeof(t::echo_resp), 1000}),
                      0);
            t::echo_resp resp{};
            module_read(kResp, &resp, sizeof resp);
            EXPECT_EQ(resp.result, 0);
            EXPECT_STREQ(resp.str, "module");
            EXPECT_EQ(resp.array_len, 2u);
            EXPECT_EQ(resp.array[1], 0xBEEF);
            EXPECT_EQ(resp.value, 0xCAFEu);

            // The engine's operations on the module's object.
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_GET_SERVICE_ID, {kSvc, kBuf}), 0);
            EXPECT_EQ(module_read32(kBuf), ZVMI_TEST_SERVICE_ID);
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_GET_C_STRUCT_LEN, {kSvc, ZVMI_IDL_REQUEST, ZVMI_TEST_ECHO_REQ, kBuf}), 0);
            EXPECT_EQ(module_read32(kBuf), sizeof(t::echo_req));
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_ENCODE, {kSvc, ZVMI_IDL_REQUEST, ZVMI_TEST_ECHO_REQ, kReq, sizeof req,
                                                       kBuf, 128, kRespLen}),
                      0);
            // Decoded again with the same tables: the same structure.
            const uint32_t n = module_read32(kRespLen);
            EXPECT_GT(n, 0u);
            // The result goes to kResp, over the echo response already checked, so the fields
            // compared below come from this decoding.
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_DECODE, {kSvc, ZVMI_IDL_REQUEST, ZVMI_TEST_ECHO_REQ, kBuf, n, kResp,
                                                       sizeof req}),
                      0);
            t::echo_req back{};
            module_read(kResp, &back, sizeof back);
            EXPECT_STREQ(back.str, "module");
            EXPECT_EQ(back.array_len, 2u);
            EXPECT_EQ(back.array[1], 0xBEEF);
            EXPECT_EQ(back.value_valid, 1);
            EXPECT_EQ(back.value, 0xCAFEu);

            // A range check would be module code: the tables are refused.
            write_echo_tables(kSvc + 0x200, kOnCallback);
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_GET_SERVICE_ID, {kSvc + 0x200, kBuf}), -47);
            // A parent (module call 65637): both of version 5 or 6, a parent
            // without a parent of its own, never the object itself.
            EXPECT_EQ(ZVMI_SHIM_IDL_ATTACH_PARENT, 65637u);
            // The child is the object that was refused just above for its range check. Attaching
            // works all the same, and the parent is given back as the module's address, kSvc.
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_ATTACH_PARENT, {kSvc + 0x200, kSvc}), 0);
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_GET_PARENT, {kSvc + 0x200, kBuf}), 0);
            EXPECT_EQ(module_read32(kBuf), kSvc);
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_ATTACH_PARENT, {kSvc + 0x200, kSvc}), 0) << "attached again";
            // kSvc + 0x200 got its parent three calls earlier, which now rules it out as a parent
            // itself.
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_ATTACH_PARENT, {kSvc, kSvc + 0x200}), -47) << "a parent with a parent";
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_ATTACH_PARENT, {kSvc, kSvc}), -47) << "itself";
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_ATTACH_PARENT, {kSvc + 0x200, 0}), -47);
            struct Version {
                uint32_t child, parent;
                int32_t result;
            };
            // Each limit is tried on both sides: a version below 5 gives -50 and one above 6 gives
            // -48, whether it is the child's or the parent's.
            for (const Version v : {Version{6, 4, -50}, Version{4, 6, -50}, Version{7, 5, -48}, Version{5, 7, -48}}) {
                zvmi_shim_module_service_object c{}, p{};
                c.library_version = v.child;
                p.library_version = v.parent;
                // kSvc + 0x400 is the same address as kResp, free to be overwritten now that the
                // decoded structure has been read. The two objects lie 128 bytes apart.
                module_write(kSvc + 0x400, &c, sizeof c);
                module_write(kSvc + 0x480, &p, sizeof p);
                EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_ATTACH_PARENT, {kSvc + 0x400, kSvc + 0x480}), v.result)
                    << v.child << " " << v.parent;
            }
            // Outside the module's memory: refused, nothing written.
            EXPECT_EQ(shim_call(ZVMI_SHIM_IDL_ATTACH_PARENT, {kSvc + 0x200, 0x10}), -9);
        });
    });
}

}  // namespace
