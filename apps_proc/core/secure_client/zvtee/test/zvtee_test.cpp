// Secure object invocation against the chip's secure world, in virtual
// time: the credentials, the handle registry, the request layout, the
// driver calls of the system and of a user module, the application loader
// and the crypto votes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "clock_testing.h"
#include "dalsys.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "icbarb_testing.h"
#include "scm_test_chip.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "time_of_day.h"
#include "zvrt_module_test.h"
#include "zvtee_invoke.h"
#include "zv_temp_dir.h"

namespace {

// A body on a fresh chip with the secure-call client and the driver
// framework (the crypto clocks) up.
template <typename F>
void on_chip(F body) {
    // The body runs inside a lambda, so a fatal ASSERT in it leaves just the body: the driver
    // framework is still taken down before the simulated chip goes.
    scm_test::on_chip([&] {
        dalsys();
        body();
        dal_sys_deinit();
    });
}

// The registry as start-up makes it, with an empty file system (no
// application to load).
void zvtee_testing_registry_up() {
    efs_pending_reset();
    // A fatal failure here returns from this helper alone, so the calling test goes on and fails
    // at its next use of the registry.
    ASSERT_EQ(zvtee_invoke_init(), ZVTEE_OK);
}

// A local object that counts its references.
struct Counted {
    // Starts at zero because the test's own hold is not counted: the number is exactly the
    // references that the registry and the lookups have taken and not yet given back.
    int refs = 0;
    static int32_t invoke(void *ctx, uint32_t op, zvtee_arg *, uint32_t) {
        // The context is a bare pointer to an object on the test's stack, so that object has to
        // outlive its registrations. The tests call zvtee_invoke_deinit, which releases what is
        // still registered, while it is in scope.
        auto *c = static_cast<Counted *>(ctx);
        if (op == ZVTEE_OP_RETAIN) ++c->refs;
        else if (op == ZVTEE_OP_RELEASE) --c->refs;
        // Every operation succeeds, invocations included, so when a test sees an error for such an
        // object the refusal came from the library and not from the object.
        return 0;
    }
};

// The client environment's registry handle for the system.
int32_t open_env(uint32_t owner = 0) {
    int32_t h = ZVTEE_NO_HANDLE;
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form.
    // After a failed open the caller gets whatever the handle was left at, initially
    // ZVTEE_NO_HANDLE.
    EXPECT_EQ(zvtee_open_over_zvapi(0, owner, &h), ZVTEE_OK);
    return h;
}

// Decodes the bytes with an independent CBOR reader, so the encoder is not checked against itself.
// Needs python3 with the cbor2 module. Any failure on the way yields an empty or partial string,
// which the caller's sscanf then rejects.
std::string read_with_cbor2(const uint8_t *bytes, size_t len) {
    char path[64];
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's file.
    snprintf(path, sizeof path, "/tmp/zvtee_cred.%d", int(getpid()));
    FILE *f = fopen(path, "wb");
    if (f == nullptr) return "";
    fwrite(bytes, 1, len, f);
    fclose(f);
    // Prints the sorted key list, then the values of keys 1 and 6, for example "[1, 6] 20493
    // 315964800005".
    const std::string cmd = std::string("/usr/bin/python3 -c 'import cbor2,sys; d=cbor2.loads(open(sys.argv[1],\"rb\").read()); "
                                        "print(sorted(d.keys()), d[1], d[6])' ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    unlink(path);
    return out;
}

TEST(ZvteeCredentials, AnotherDecoderReadsTheMapAndSmallBuffersAreRefused) {
    on_chip([] {
        uint8_t buf[ZVTEE_CREDENTIALS_SIZE];
        size_t len = 0;
        uint64_t before = 0, after = 0;
        // The clock is read on both sides of the call, so the time in the credentials can be
        // bounded without knowing the exact instant it was taken.
        time_get_ms(&before);
        ASSERT_EQ(smcInvokeCred_GetCredentials(ZVTEE_IDENTITY_MODULE, buf, sizeof buf, &len), ZVTEE_OK);
        time_get_ms(&after);
        const std::string seen = read_with_cbor2(buf, len);
        unsigned long long id = 0, ms = 0;
        // The literal "[1, 6]" in the format makes this a check of the key set too: a missing or
        // additional key stops the match before either number is converted, and the count is then
        // not 2.
        ASSERT_EQ(sscanf(seen.c_str(), "[1, 6] %llu %llu", &id, &ms), 2) << seen;
        EXPECT_EQ(id, 20493u);
        // Key 6 holds the time_get_ms value plus a fixed offset of 315964800000 ms: a clock
        // reading of 5 would appear as 315964800005.
        EXPECT_GE(ms, before + 315964800000ull);
        EXPECT_LE(ms, after + 315964800000ull);

        uint8_t small[8];
        // Filled with a non-zero pattern first, so the zeros found after the refusal prove that
        // the call cleared the buffer and did not merely leave it alone.
        std::memset(small, 0xAA, sizeof small);
        EXPECT_EQ(smcInvokeCred_GetCredentials(0, small, sizeof small, &len), ZVTEE_ECRED_SMALL);
        for (uint8_t b : small) EXPECT_EQ(b, 0);
        // A size of zero is no error but an empty result with length 0, whereas a null buffer with
        // a non-zero size is refused with 2.
        EXPECT_EQ(smcInvokeCred_GetCredentials(0, small, 0, &len), ZVTEE_OK);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(smcInvokeCred_GetCredentials(0, nullptr, 8, &len), 2);
    });
}

TEST(ZvteeCredentials, TheSecureWorldDecodesTheSystemsCredentialsOnOpen) {
    on_chip([] {
        zvtee_testing_registry_up();
        const int32_t h = open_env();
        EXPECT_GE(h, ZVTEE_HANDLE_BASE);
        const sim_tz::Credentials c = sim_tz::last_credentials();
        EXPECT_TRUE(c.seen);
        EXPECT_EQ(c.identity, 0);
        EXPECT_GE(c.ms, 315964800000ll);   // the system time starts at 0 here
        // The registry holds the last reference to the remote object, so removing the entry drops
        // its count to zero and sends the release. This comes before zvtee_invoke_deinit, which
        // would release the entry as well and hide a removal that did not.
        EXPECT_EQ(zvtee_cb_remove(h, 0), ZVTEE_OK);
        EXPECT_EQ(sim_tz::live_objects(), 0u);   // the release reached the secure world
        zvtee_invoke_deinit();
    });
}

TEST(ZvteeRegistry, SixtyFourEntriesFromHandle100AndRemovalOnlyByTheOwner) {
    on_chip([] {
        zvtee_testing_registry_up();
        Counted c;
        std::vector<int32_t> handles;
        for (int i = 0; i < 64; ++i) {
            int32_t h = 0;
            // Owners alternate: even handles belong to owner 0 and odd ones to owner 1, which is
            // why 101 (i = 1) serves for the ownership checks below.
            ASSERT_EQ(zvtee_cb_register(Counted::invoke, &c, uint32_t(i % 2), &h), ZVTEE_OK);
            handles.push_back(h);
        }
        EXPECT_EQ(handles.front(), 100);
        EXPECT_EQ(handles.back(), 163);
        EXPECT_EQ(c.refs, 64);
        int32_t h = 0;
        EXPECT_EQ(zvtee_cb_register(Counted::invoke, &c, 0, &h), ZVTEE_EFULL);
        // Registration retains the object before it looks for a slot, so the count went to 65 for
        // a moment. The refusal has to give that reference back.
        EXPECT_EQ(c.refs, 64);

        // Entry 101 belongs to owner 1: owner 0 cannot remove it.
        EXPECT_EQ(zvtee_cb_remove(101, 0), 1);
        zvtee_object o{};
        // No entry has owner 9, so reading 1 afterwards shows that the lookup wrote the value.
        uint32_t owner = 9;
        ASSERT_EQ(zvtee_cb_get_with_owner(101, &o, &owner), ZVTEE_OK);
        EXPECT_EQ(owner, 1u);
        // The lookup hands out a reference of its own on top of the registry's 64. The caller must
        // release it, or the count would not reach 0 at the end.
        EXPECT_EQ(c.refs, 65);
        zvtee_object_release(o);
        EXPECT_EQ(zvtee_cb_remove(101, 1), ZVTEE_OK);
        EXPECT_EQ(c.refs, 63);
        EXPECT_EQ(zvtee_cb_get(101, &o), ZVTEE_EHANDLE);
        // Handles 99 and 164 map to indexes -1 and 64, just outside the table on either side,
        // while 101 above is in range but its slot is free. All three give the same error.
        EXPECT_EQ(zvtee_cb_get(99, &o), ZVTEE_EHANDLE);
        EXPECT_EQ(zvtee_cb_get(164, &o), ZVTEE_EHANDLE);
        // The freed entry is the next one taken.
        ASSERT_EQ(zvtee_cb_register(Counted::invoke, &c, 0, &h), ZVTEE_OK);
        EXPECT_EQ(h, 101);
        zvtee_invoke_deinit();
        // Deinit releases the remaining entries whoever owns them: the 64 references fall to 0
        // without a single removal by an owner.
        EXPECT_EQ(c.refs, 0);
    });
}

TEST(ZvteeInvoke, InputBuffersLieAtEightByteAlignedOffsetsAfterTheTable) {
    on_chip([] {
        zvtee_testing_registry_up();
        const int32_t env = open_env();
        // Lengths 5 and 9 are not multiples of 8, so they show the padding: they take up 8 and 16
        // bytes. The last, 16, needs none.
        uint8_t a[5] = {1, 2, 3, 4, 5}, b[9] = {}, c[16] = {};
        zvtee_arg args[3] = {};
        args[0].b = {a, sizeof a};
        args[1].b = {b, sizeof b};
        args[2].b = {c, sizeof c};
        zvtee_invocation inv{7, ZVTEE_COUNTS(3, 0, 0, 0), 0, 8, args};
        // The client environment has no operation 7; the layout is what counts.
        EXPECT_NE(zvtee_invoke_handler(ZVTEE_CALL_INVOKE, env, &inv), ZVTEE_OK);
        const sim_tz::Invocation last = sim_tz::invocations().back();
        EXPECT_EQ(last.op, 7u);
        ASSERT_EQ(last.entries.size(), 3u);
        // The table ends at 16 + 3 x 8 = 40, where the first buffer starts. The next ones follow
        // at 40 + 8 = 48 and 48 + 16 = 64. The table keeps the real lengths, not the padded ones.
        EXPECT_EQ(last.entries[0], std::make_pair(40u, 5u));   // 16 + 3 x 8
        EXPECT_EQ(last.entries[1], std::make_pair(48u, 9u));
        EXPECT_EQ(last.entries[2], std::make_pair(64u, 16u));
        EXPECT_EQ(last.object, "client environment");
        // A null buffer with a size is refused before anything is sent.
        const size_t seen = sim_tz::invocations().size();
        // The invocation record points at this array, so changing the entry is enough to change
        // what the next call sends.
        args[1].b = {nullptr, 4};
        EXPECT_EQ(zvtee_invoke_handler(ZVTEE_CALL_INVOKE, env, &inv), ZVTEE_EBUFFER);
        EXPECT_EQ(sim_tz::invocations().size(), seen);
        // An input object that is not in the registry.
        zvtee_arg objs[1];
        // Handle 150 is index 50: inside the table's range but never filled, so the lookup during
        // marshalling fails and the request is not sent.
        objs[0].handle = 150;
        zvtee_invocation with_obj{0, ZVTEE_COUNTS(0, 0, 1, 0), 0, 8, objs};
        EXPECT_EQ(zvtee_invoke_handler(ZVTEE_CALL_INVOKE, env, &with_obj), ZVTEE_EIN_OBJECT);
        zvtee_invoke_deinit();
    });
}

TEST(ZvteeInvoke, OnlyTheOwnersRemoteEntriesCanBeInvoked) {
    on_chip([] {
        zvtee_testing_registry_up();
        // Registered for owner 7, while zvtee_invoke_handler acts for the system, which is owner
        // 0.
        const int32_t theirs = open_env(7);
        zvtee_invocation inv{0, 0, 0, 8, nullptr};
        EXPECT_EQ(zvtee_invoke_handler(ZVTEE_CALL_INVOKE, theirs, &inv), ZVTEE_EBADARG);
        EXPECT_EQ(zvtee_invoke_handler(ZVTEE_CALL_RELEASE, theirs, nullptr), ZVTEE_EBADARG);
        zvtee_object o{};
        // The refused release must have left the entry in place. This lookup takes a reference,
        // which the next line returns.
        EXPECT_EQ(zvtee_cb_get(theirs, &o), ZVTEE_OK);   // still there
        zvtee_object_release(o);
        // A local object is not a remote one, even for its owner.
        Counted c;
        int32_t local = 0;
        ASSERT_EQ(zvtee_cb_register(Counted::invoke, &c, 0, &local), ZVTEE_OK);
        // Counted::invoke would answer 0, so an invocation that did reach the local object would
        // show up as success here.
        EXPECT_EQ(zvtee_invoke_handler(ZVTEE_CALL_INVOKE, local, &inv), ZVTEE_EBADARG);
        EXPECT_EQ(zvtee_invoke_handler(12345, 0, nullptr), ZVTEE_EBADARG);
        zvtee_invoke_deinit();
    });
}

TEST(ZvteeModule, AModuleOpensTheRootWithItsIdentityAndOthersCannotUseItsEntry) {
    using zvrt_module_test::Module;
    on_chip([] {
        zvtee_testing_registry_up();
        int32_t handle = 0;
        {
            Module m;
            const uint32_t out = zvrt_module_test::kData + 0x100;
            // The module's call passes its arguments as plain 32-bit words; the ones that this
            // call does not use are zero.
            ASSERT_EQ(zvtee_invoke_handler_user(ZVTEE_CALL_OPEN_ROOT, out, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                      ZVTEE_OK);
            handle = Module::get<int32_t>(out);
            EXPECT_GE(handle, ZVTEE_HANDLE_BASE);
            EXPECT_EQ(sim_tz::last_credentials().identity, ZVTEE_IDENTITY_MODULE);
            // A handle address outside the module's memory.
            EXPECT_EQ(zvtee_invoke_handler_user(ZVTEE_CALL_OPEN_ROOT, zvrt_module_test::kKernelData, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0),
                      ZVTEE_EBADARG);

            // The module invokes its environment: a 4-byte class id in, an
            // object out; class 3 is the application loader.
            const uint32_t rec = zvrt_module_test::kData + 0x200, argv = rec + 0x40, cls = rec + 0x80;
            Module::put<uint32_t>(cls, 3);
            // The record has the same five fields, in the same order, as the zvtee_invocation used
            // by the system's calls, but as 32-bit words with the module's address of the argument
            // array last.
            const uint32_t record[5] = {0, ZVTEE_COUNTS(1, 0, 0, 1), 0, 8, argv};
            Module::put(rec, record);
            // Each argument takes two words, so the input buffer (address, size) fills the first 8
            // bytes and the output object's handle comes back at argv + 8.
            const uint32_t entries[4] = {cls, 4, 0, 0};
            Module::put(argv, entries);
            ASSERT_EQ(zvtee_invoke_handler_user(ZVTEE_CALL_INVOKE, uint32_t(handle), rec, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0),
                      ZVTEE_OK);
            const int32_t loader = Module::get<int32_t>(argv + 8);
            EXPECT_GE(loader, ZVTEE_HANDLE_BASE);
            EXPECT_EQ(zvtee_invoke_handler_user(ZVTEE_CALL_RELEASE, uint32_t(loader), 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0),
                      ZVTEE_OK);
            // An argument array that runs out of the module's memory.
            const uint32_t bad[5] = {0, ZVTEE_COUNTS(1, 0, 0, 1), 0, 8, zvrt_module_test::kDataEnd - 4};
            // Two arguments need 16 bytes, but the array starts 4 bytes before the end of the
            // module's data, so the whole range has to be checked and not just its start.
            Module::put(rec, bad);
            EXPECT_EQ(zvtee_invoke_handler_user(ZVTEE_CALL_INVOKE, uint32_t(handle), rec, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0),
                      ZVTEE_EBADARG);
        }
        // The system (another owner) cannot invoke or remove the module's entry.
        zvtee_invocation inv{0, 0, 0, 8, nullptr};
        EXPECT_EQ(zvtee_invoke_handler(ZVTEE_CALL_INVOKE, handle, &inv), ZVTEE_EBADARG);
        EXPECT_EQ(zvtee_cb_remove(handle, 0), 1);
        // A caller that is no module has no identity for the module calls.
        EXPECT_EQ(zvtee_invoke_handler_user(ZVTEE_CALL_OPEN_ROOT, 0x1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                  ZVTEE_EFAILURE);
        zvtee_invoke_deinit();
    });
}

TEST(ZvteeObjects, ObjectsOfTheDriverCallsCountReferencesAndReleaseTheirEntry) {
    on_chip([] {
        zvtee_testing_registry_up();
        zvtee_object env{};
        ASSERT_EQ(zvtee_get_client_env(&env), ZVTEE_OK);
        zvtee_object loader{};
        ASSERT_EQ(IOpener_open(env, ZVTEE_CLASS_APP_LOADER, &loader), ZVTEE_OK);
        // One object is the client environment, the other the loader opened from it.
        EXPECT_EQ(sim_tz::live_objects(), 2u);
        // Retain only counts: nothing reaches the secure world.
        const size_t seen = sim_tz::invocations().size();
        zvtee_object_retain(loader);
        zvtee_object_release(loader);
        EXPECT_EQ(sim_tz::invocations().size(), seen);
        EXPECT_EQ(sim_tz::live_objects(), 2u);
        // This is the last reference to the loader, so it does reach the secure world: the retain
        // and release pair above left the count where it was.
        zvtee_object_release(loader);
        EXPECT_EQ(sim_tz::live_objects(), 1u);
        // Unknown classes are refused by the secure world.
        zvtee_object none{};
        EXPECT_NE(IOpener_open(env, 999, &none), ZVTEE_OK);
        EXPECT_EQ(none.invoke, nullptr);
        // Local objects cannot be sent.
        Counted c;
        zvtee_arg args[1];
        // Callers at this level pass objects in the argument's o member; the registry calls in the
        // other tests pass handles.
        args[0].o = zvtee_object{Counted::invoke, &c};
        EXPECT_EQ(zvtee_object_invoke(env, 0, args, ZVTEE_COUNTS(0, 0, 1, 0)), ZVTEE_EHANDLE);
        zvtee_object_release(env);
        EXPECT_EQ(sim_tz::live_objects(), 0u);
        zvtee_invoke_deinit();
    });
}

TEST(ZvteeVotes, AnInvocationHoldsTheCryptoClocksAndBandwidthWhileItRuns) {
    on_chip([] {
        // Clears what earlier tests left in the clock counters, since the checks below compare
        // absolute numbers.
        clock_testing_reset();
        icbarb_testing_start();   // "/icb/arbiter", which the bus client waits for
        zvtee_testing_registry_up();
        const int32_t env = open_env();
        uint32_t cls = 3;
        zvtee_arg args[2] = {};
        args[0].b = {&cls, 4};
        zvtee_invocation inv{0, ZVTEE_COUNTS(1, 0, 0, 1), 0, 8, args};
        ASSERT_EQ(zvtee_invoke_handler(ZVTEE_CALL_INVOKE, env, &inv), ZVTEE_OK);
        for (const char *name : {"gcc_crypto_clk", "gcc_crypto_axi_clk", "gcc_crypto_ahb_clk"}) {
            clock_testing_state st{};
            ASSERT_EQ(clock_testing_get(name, &st), 0) << name;
            // One enable in total and none outstanding means that the invocation voted once and
            // took its vote back, and that opening the environment beforehand enabled no clock.
            EXPECT_EQ(st.enables, 1u) << name;
            EXPECT_EQ(st.refs, 0u) << name;
        }
        icbarb_testing_client bus{};
        ASSERT_EQ(icbarb_testing_get("/node/apss/crypto", &bus), 0);
        EXPECT_EQ(bus.first_pair.master, 23u);
        EXPECT_EQ(bus.first_pair.slave, 0u);
        EXPECT_EQ(bus.requests, 1u);
        EXPECT_EQ(bus.completes, 1u);
        // Nested votes: the last one off ends the request.
        EXPECT_EQ(zvtee_crypto_vote(0, 1), 0);
        // The second vote issues a new request on the same bus client, so the level in force
        // becomes that of the latest vote, whatever the earlier one asked for.
        EXPECT_EQ(zvtee_crypto_vote(2, 1), 0);
        // There are three levels, 0 to 2. Level 3 is refused before anything is counted, so it
        // needs no matching vote off.
        EXPECT_EQ(zvtee_crypto_vote(3, 1), -1);
        // The level is ignored when a vote is taken off. One of the two votes remains, and no new
        // request is issued: the bandwidth stays at level 2's 300000000, and the one completion
        // seen is still the invocation's.
        EXPECT_EQ(zvtee_crypto_vote(0, 0), 0);
        ASSERT_EQ(icbarb_testing_get("/node/apss/crypto", &bus), 0);
        EXPECT_EQ(bus.ib, 300000000u);
        EXPECT_EQ(bus.completes, 1u);
        EXPECT_EQ(zvtee_crypto_vote(0, 0), 0);
        ASSERT_EQ(icbarb_testing_get("/node/apss/crypto", &bus), 0);
        EXPECT_EQ(bus.completes, 2u);
        // The count is already zero, so there is no vote to take back and the clocks are left
        // alone.
        EXPECT_EQ(zvtee_crypto_vote_off(), -1);
        zvtee_invoke_deinit();
    });
}

// A signed image in the RAM file system.
void put_image(const char *path, const std::string &key, const std::string &name, sim_tz::ImageKind kind) {
    std::vector<uint8_t> img;
    std::string why;
    ASSERT_EQ(sim_tz::make_image(key, name, kind, std::vector<uint8_t>(300, 0x5A), img, &why), 0) << why;
    // The results are not checked because the directories already exist when a test stores a
    // second image.
    efs_mkdir("/firmware", 0755);
    efs_mkdir("/firmware/image", 0755);
    ASSERT_EQ(efs_put(path, img.data(), uint32_t(img.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
}

TEST(ZvteeLoader, StartUpLoadsTheKeyManagerSignedByTheTrustedKeyAndClass121Opens) {
    on_chip([] {
        std::string why;
        const std::string priv = sim_tz::image_private_key_path();
        // The key pair is written to the simulated secure world's own key paths, so images signed
        // with this private key are the ones it accepts.
        ASSERT_EQ(sim_tz::make_key_pair(priv, sim_tz::image_public_key_path(), &why), 0) << why;
        zvtee_testing_registry_up();
        zvtee_object env{};
        ASSERT_EQ(zvtee_get_client_env(&env), ZVTEE_OK);
        zvtee_object km{};
        EXPECT_NE(IOpener_open(env, 121, &km), ZVTEE_OK);   // not loaded yet
        zvtee_invoke_deinit();

        // Signed by another key: refused, start-up goes on.
        const ZvTempDir other_dir("zvtee_other");
        const std::string other = other_dir.path() + "/other.pem", other_pub = other + ".pub";
        ASSERT_EQ(sim_tz::make_key_pair(other, other_pub, &why), 0) << why;
        // Same path, name and kind as the image that loads further down: the signing key is the
        // one thing that differs, so it must be the reason for the refusal.
        put_image(ZVTEE_KEYMGR_IMAGE, other, "keymgrapp32", sim_tz::ImageKind::key_manager);
        unlink(other.c_str());
        unlink(other_pub.c_str());
        // Calls zvtee_invoke_init directly: zvtee_testing_registry_up would empty the file system
        // first and the image would be gone.
        EXPECT_EQ(zvtee_invoke_init(), ZVTEE_OK);
        EXPECT_TRUE(sim_tz::loaded_apps().empty());
        zvtee_invoke_deinit();

        // Stored with EFS_O_TRUNC, so it replaces the refused image at the same path.
        put_image(ZVTEE_KEYMGR_IMAGE, priv, "keymgrapp32", sim_tz::ImageKind::key_manager);
        EXPECT_EQ(zvtee_invoke_init(), ZVTEE_OK);
        EXPECT_EQ(sim_tz::loaded_apps(), std::vector<std::string>{"keymgrapp32"});
        // The environment is opened anew because the deinit above ended the registry that the
        // earlier one was opened under.
        ASSERT_EQ(zvtee_get_client_env(&env), ZVTEE_OK);
        ASSERT_EQ(IOpener_open(env, 121, &km), ZVTEE_OK);
        zvtee_object_release(km);

        // An application's object through its controller.
        put_image("/firmware/image/testapp.sec", priv, "testapp", sim_tz::ImageKind::test_application);
        zvtee_object ctl{}, app{};
        // Two references come back, the controller's and the application object's, and each is
        // released on its own.
        ASSERT_EQ(zvtee_get_app_object("/firmware/image/testapp.sec", &ctl, &app), ZVTEE_OK);
        EXPECT_NE(app.invoke, nullptr);
        zvtee_object_release(app);
        zvtee_object_release(ctl);
        EXPECT_EQ(zvtee_load_app("/firmware/image/none.sec", &ctl), ZVTEE_EFAILURE);
        zvtee_object_release(env);
        // Environment, key manager, controller and application object have all been given back,
        // and the failed load of a file that does not exist left nothing behind.
        EXPECT_EQ(sim_tz::live_objects(), 0u);
        zvtee_invoke_deinit();
    });
}

}  // namespace
