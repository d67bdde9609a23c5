// The module manager over the real module image (my_module.elf and its raw
// form): loading and its refusals, authentication, the test module's run,
// module requests through the kernel-call page, callbacks and module
// faults. Module code is the module runtime's host programs.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "zvmesa.h"
#include "flash_testing.h"
#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "my_module_program.h"
#include "sim_tz.h"
#include "sim_kernel.h"
#include "sim_module_rt.h"
#include "txm_module_load.h"
#include "zvapi_dispatch.h"
#include "zvrt.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"

namespace {

using namespace my_module;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error.
Bytes file_bytes(const char *path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
// Read once and shared by all tests, so a test that wants a damaged image must change a copy.
const Bytes &elf() {
    static const Bytes b = file_bytes(MY_MODULE_ELF);
    return b;
}
const Bytes &udom() {
    static const Bytes b = file_bytes(MY_MODULE_UDOM);
    return b;
}

// Copies the bytes because the offset need not be aligned. The value is right on a little-endian
// host, and the caller must leave four bytes after the offset.
uint32_t le32(const Bytes &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Stands in for file_read and flash_read with an image held in memory; ctx is the byte vector.
int mem_read(void *ctx, uint32_t off, void *buf, uint32_t len) {
    const Bytes &b = *static_cast<const Bytes *>(ctx);
    // The sum is taken in 64 bits. In 32 bits an offset of 0xFFFFFFFF with length 2 would wrap to
    // 1 and pass the test.
    if (uint64_t(off) + len > b.size()) return -1;
    std::memcpy(buf, b.data() + off, len);
    return 0;
}
// Skips the file system, so that a test can feed the loader altered bytes. The const_cast is
// harmless because mem_read turns the pointer back to const.
int32_t load_bytes(txm_module_instance *m, const char *name, const Bytes &b) {
    txm_module_reader r{mem_read, const_cast<Bytes *>(&b), 512, 0};
    return txm_module_manager_image_load(m, name, &r);
}

// ---- the probe: the image's code as the tests want it --------------------------

std::function<void()> g_body;                      // the start function
// Set it before creating a thread that enters at kFault; probe_aux looks it up when that thread
// runs.
std::function<uint32_t(const uint32_t *)> g_aux;   // the function at kFault
uint32_t g_callbacks;
uint32_t g_callback_args[8];
uint32_t g_callback_firsts[32];   // the first argument of each callback, in order
// Doubles as the sign that the start function has run, so a test clears it before waiting for a
// new start.
uint32_t g_app_id;

// Publishes the application id, runs the test's body on the module's start thread, then sleeps
// forever so that the module stays started and can still serve callbacks.
uint32_t probe_start(const uint32_t *args, uint32_t count) {
    g_app_id = count ? args[0] : 0;
    if (g_body) g_body();
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 1000, 0, 0);
}
// Records the call and answers with the sum of its first two arguments. A completion can therefore
// be matched to its call: arguments 1 and 2 come back as 3.
uint32_t probe_callback(const uint32_t *args, uint32_t count) {
    // The array holds the first 32 calls, while g_callbacks goes on counting beyond that.
    if (g_callbacks < std::size(g_callback_firsts)) g_callback_firsts[g_callbacks] = count ? args[0] : 0;
    ++g_callbacks;
    for (uint32_t i = 0; i < 8; ++i) g_callback_args[i] = i < count ? args[i] : 0;
    return args[0] + args[1];
}
uint32_t probe_aux(const uint32_t *args, uint32_t) { return g_aux ? g_aux(args) : 0; }

// Ties the image's code addresses to host functions. The shell and the callback loop are the
// runtime's own; the start, callback and fault entries are the probe's.
const sim_module_function kProbeFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, probe_start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, probe_callback},
    {kFault, probe_aux},
};
// The last number is the count of rows in kProbeFunctions and has to change with the table.
const sim_module_program kProbe = {"probe", kProbeFunctions, 5};

// ---- the world: kernel, memory map, registry, file system, manager -----------------

// The chip's secure world refuses this call (-1); 0: none.
void refuse(uint32_t call_id) {
    // Starts from the current settings so that only the refusal changes. It stays in force until
    // the next refuse call.
    sim_tz::Settings s = sim_tz::settings();
    s.refused_call = call_id;
    s.refused_status = -1;
    sim_tz::set_settings(s);
}

// The register-based calls the secure world saw (the convention probe left
// out), oldest first.
std::vector<uint32_t> secure_calls() {
    std::vector<uint32_t> ids;
    for (const sim_tz::Call &c : sim_tz::calls())
        if (!c.buffer_based && c.id != 0x82000601u) ids.push_back(c.id);
    return ids;
}

// Builds a fresh system for one test: clears the probe's globals, brings up memory map, dispatcher
// and registry, writes the module file, runs the start-up step, then calls body on the simulated
// system's thread.
template <typename F>
void in_system(F body, bool test_module = false) {
    g_body = nullptr;
    g_aux = nullptr;
    g_callbacks = 0;
    dalsys_test::run([&] {
        efs_pending_reset();
        // Comes before the start-up step, which asks for the module region.
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        sim_module_program_register(&kProbe);
        my_module_program_register();
        efs_mkdir("/core", 0755);
        // A failed assertion returns from this lambda, so body does not run on a half-built
        // system.
        ASSERT_EQ(efs_write_file(ZVRT_TEST_MODULE_PATH, elf().data(), uint32_t(elf().size())), 0);
        // Load source 0 selects the file system. With the test module off by default, tests can
        // expect an empty module list.
        zvrt_txm_module_settings_set(0, test_module ? 1 : 0);
        sim_tz::clear_calls();
        // Lifts a refusal left by an earlier test, which would otherwise make the test module fail
        // to authenticate during start-up.
        refuse(0);
        zvrt_txm_module_manager();
        body();
    });
}

// Waits (virtual time) until cond holds, up to ten minutes of module time.
template <typename C>
bool wait_for(C cond) {
    // 60000 ticks of 10 ms make the ten minutes. The sleep is what lets the module's lower threads
    // run. cond is evaluated once more at the end, so it should have no side effects.
    for (int i = 0; i < 60000 && !cond(); ++i) tx_thread_sleep(1);
    return cond();
}

// Global because module threads, the fault handler and the test bodies use it long after
// start_probe has returned.
txm_module_instance g_probe;

// The probe loaded from the ELF file, authenticated, mapped and started.
void start_probe() {
    // A leftover id would make the load fail as already loaded. The zeroed load source also
    // selects the file system.
    std::memset(static_cast<void *>(&g_probe), 0, sizeof g_probe);
    ASSERT_EQ(zvrt_txm_module_load_and_start(&g_probe, "probe", ZVRT_TEST_MODULE_PATH), 0);
    ASSERT_TRUE(wait_for([] { return g_app_id == kApplicationId; }));
}

// Runs f on the probe's start thread and waits for it.
void as_probe(const std::function<void()> &f) {
    // Lives in this frame and is written by the module's thread, so the wait at the end must not
    // be dropped: it keeps done and f in place while the body uses them.
    bool done = false;
    // An id left by an earlier run would end the wait in start_probe before this module has
    // started.
    g_app_id = 0;
    // The lambda stays in g_body after this function returns and refers to its finished frame. A
    // later start of the probe therefore has to set g_body again first.
    g_body = [&] {
        f();
        done = true;
    };
    start_probe();
    ASSERT_TRUE(wait_for([&] { return done; }));
}

// Passed in place of an argument block's address. The service then sees zeros for all ten block
// words.
constexpr uint32_t kNoBlock = ZVAPI_NO_ARG_BLOCK_WORD;

// ---- loading ----------------------------------------------------------------------

TEST(ModuleLoad, ImagesAreCheckedBeforeAnythingIsKept) {
    in_system([] {
        // In a 32-bit ELF header the word at 28 is the offset of the program headers, and the word
        // at 4 in a header is the segment's file offset. This takes the first program header to be
        // the loadable one.
        const uint32_t pre = le32(elf(), le32(elf(), 28) + 4);   // the loadable segment's file offset
        // The case with a bad id in the ELF's preamble writes to byte 0x1000 and depends on this.
        ASSERT_EQ(pre, 0x1000u);
        // One way to alter an image and the result the loader must give. The overflow cases use
        // values so near 2^32 that adding a page, or a few hundred bytes for the stacks, wraps.
        // Cutting the ELF to 60 bytes leaves its 52-byte header but not a whole 32-byte program
        // header.
        struct Case {
            const char *what;
            std::function<void(Bytes &)> change;
            bool raw;
            int32_t result;
        } cases[] = {
            {"the ELF image", [](Bytes &) {}, false, 0},
            {"the raw image", [](Bytes &) {}, true, 0},
            {"neither ELF nor UDOM", [](Bytes &b) { b[0] = 'X'; }, true, 242},
            {"properties bit 1", [](Bytes &b) { b[20] |= 2; }, true, 243},
            {"code size 0", [](Bytes &b) { put32(b, 56, 0); }, true, 242},
            {"no start function", [](Bytes &b) { put32(b, 28, 0); }, true, 242},
            {"data size overflowing", [](Bytes &b) { put32(b, 60, 0xFFFFF000u); }, true, 5},
            {"stacks overflowing", [](Bytes &b) { put32(b, 40, 0xFFFFFF00u); }, true, 5},
            {"a bad id in the ELF's preamble", [](Bytes &b) { b[0x1000] = 'X'; }, false, 242},
            {"ELF headers cut short", [](Bytes &b) { b.resize(60); }, false, -7},
        };
        for (const Case &c : cases) {
            // A copy, so that one case's change does not reach the next case or the shared image.
            Bytes b = c.raw ? udom() : elf();
            c.change(b);
            txm_module_instance m{};
            EXPECT_EQ(load_bytes(&m, "probe", b), c.result) << c.what;
            if (c.result == 0) {
                EXPECT_EQ(m.id, TXM_MODULE_ID) << c.what;
                EXPECT_EQ(m.state, uint32_t(TXM_MODULE_LOADED));
                EXPECT_EQ(m.code_start, kBase);
                EXPECT_EQ(m.data_start, kBase + 0x1000);
                EXPECT_EQ(m.start_function, kStart);
                EXPECT_EQ(m.callback_entry, kCallbackLoop);
                // An ELF image gets a secure record and a raw one does not;
                // zvrt_txm_module_load_and_start decides by this whether to authenticate.
                EXPECT_EQ(m.secure != nullptr, !c.raw);
                EXPECT_EQ(load_bytes(&m, "probe", b), 241) << "a second load";
                EXPECT_EQ(txm_module_manager_unload(&m), 0u);
            }
            // Holds for both kinds of case: an accepted image has been unloaded by now, and a
            // refused one must not have marked the instance as loaded.
            EXPECT_EQ(m.id, 0u) << c.what;
            // With a null array and no room, the call serves only to get the number of loaded
            // modules.
            EXPECT_EQ(txm_module_list(nullptr, 0), 0u) << c.what;
        }
        txm_module_instance m{};
        EXPECT_EQ(txm_module_set_load_source(nullptr, 1), -2);
        EXPECT_EQ(txm_module_get_load_source(nullptr), -2);
        // A path that cannot be opened gives TXM_MODULE_LOAD_ERROR, which is 32.
        EXPECT_EQ(txm_module_manager_file_load(&m, "probe", 0, "/core/none"), 32);
        EXPECT_EQ(txm_module_elf_check(&m, ZVRT_TEST_MODULE_PATH, 1), 0);
        // With the flag 0 the pointer is taken as the image's bytes. The raw image has no ELF
        // magic, hence -4, while the missing file below gives -7.
        EXPECT_EQ(txm_module_elf_check(&m, udom().data(), 0), -4);
        EXPECT_EQ(txm_module_elf_check(&m, "/core/none", 1), -7);
    });
}

// The load source 0x11A11D reads a raw partition: one that the flash does
// not have fails at open, for the test module too.
TEST(ModuleLoad, ARawFlashSourceNamingNoPartitionFailsAtOpen) {
    // Runs on the flash fixture instead of in_system, because ftl_open needs a flash. No module
    // file is written, so nothing could load through the file system by mistake.
    flash_testing::run({}, [](flash_testing::Fixture &) {
        kernel_boot_test::memory_map_up(0x81900000);
        zvrt_txm_module_settings_set(TXM_MODULE_LOAD_SOURCE_RAW_FLASH, 1);
        zvrt_txm_module_manager();   // "nand_demo_module" is no partition here
        // The failure of ftl_open becomes the load error 32 and travels through
        // zvrt_txm_module_load_and_start into the start-up status.
        EXPECT_EQ(zvrt_txm_module_manager_status(), 32);
        EXPECT_EQ(zvrt_txm_test_module()->id, 0u);
        txm_module_instance m{};
        // The path alone does not select a partition; without this, the name would be opened as a
        // file.
        txm_module_set_load_source(&m, TXM_MODULE_LOAD_SOURCE_RAW_FLASH);
        EXPECT_EQ(txm_module_get_load_source(&m), int32_t(TXM_MODULE_LOAD_SOURCE_RAW_FLASH));
        EXPECT_EQ(txm_module_manager_file_load(&m, "probe", 0, "no_such_partition"), 32);
        EXPECT_EQ(m.id, 0u);
        // Puts back the settings' initial values, since they are global and outlast this system.
        zvrt_txm_module_settings_set(0, 1);
    });
}

// The program headers as readelf prints them.
std::string readelf_segments() {
    // If readelf cannot be run, the string comes back without segments, and the callers'
    // assertions on find report it.
    std::string out;
    // The W option keeps each segment on one line, which the callers' sscanf patterns rely on.
    if (FILE *p = popen((std::string("readelf -lW ") + MY_MODULE_ELF).c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, p)) out += line;
        pclose(p);
    }
    return out;
}

// What readelf says of the image is what the loader took from it.
TEST(ModuleLoad, ReadelfAgreesWithTheLoader) {
    const std::string out = readelf_segments();
    unsigned off = 0, va = 0, pa = 0, filesz = 0, memsz = 0;
    const size_t at = out.find("LOAD");
    ASSERT_NE(at, std::string::npos) << out;
    // The five numbers are file offset, virtual address, physical address, file size and memory
    // size, in readelf's column order.
    ASSERT_EQ(sscanf(out.c_str() + at, "LOAD 0x%x 0x%x 0x%x 0x%x 0x%x", &off, &va, &pa, &filesz, &memsz), 5);
    // The hash segment has type NULL in this image. Its memory size is not compared, so four
    // numbers are enough.
    const size_t hash = out.find("NULL");
    ASSERT_NE(hash, std::string::npos) << out;
    unsigned hoff = 0, hva = 0, hpa = 0, hsize = 0;
    ASSERT_EQ(sscanf(out.c_str() + hash, "NULL 0x%x 0x%x 0x%x 0x%x", &hoff, &hva, &hpa, &hsize), 4);
    in_system([&] {
        txm_module_instance m{};
        ASSERT_EQ(txm_module_manager_file_load(&m, "probe", 0, ZVRT_TEST_MODULE_PATH), 0);
        ASSERT_NE(m.secure, nullptr);
        EXPECT_EQ(m.secure->load_offset, off);
        EXPECT_EQ(m.code_start, va);
        EXPECT_EQ(m.secure->segment_size, memsz);
        EXPECT_EQ(m.secure->hash_offset, hoff);
        EXPECT_EQ(m.secure->hash_size, hsize);
        // The metadata is the 52-byte ELF header and two 32-byte program headers, 116 bytes
        // together, followed by the hash segment.
        EXPECT_EQ(m.secure->metadata_size, 52 + 2 * 32 + hsize);
        txm_module_manager_unload(&m);
    });
}

// Drives zvrt_txm_module_secure_release by hand after a plain file load, then repeats a refusal
// through zvrt_txm_module_load_and_start, which has to clean up by itself.
TEST(ModuleLoad, AnElfImageIsAuthenticatedInOrderAndARefusalLeavesNothing) {
    in_system([] {
        txm_module_instance m{};
        ASSERT_EQ(txm_module_manager_file_load(&m, "probe", 0, ZVRT_TEST_MODULE_PATH), 0);
        const uint32_t segment = m.physical;
        // Drops whatever was recorded up to here, so that the count below covers the release
        // alone.
        sim_tz::clear_calls();
        EXPECT_EQ(zvrt_txm_module_secure_release(&m), 0);
        std::vector<uint32_t> ids = secure_calls();
        ASSERT_EQ(ids.size(), 4u);
        EXPECT_EQ(ids[0], 0x2000201u);
        EXPECT_EQ(ids[1], 0x2000202u);
        EXPECT_EQ(ids[2], 0x2000205u);
        EXPECT_EQ(ids[3], 0x2000206u);
        EXPECT_EQ(m.secure, nullptr);   // freed
        // The first release freed the record, so there is nothing left to authenticate and the
        // call returns ZVRT_EINVALID.
        EXPECT_EQ(zvrt_txm_module_secure_release(&m), -4);
        txm_module_manager_unload(&m);

        // The segment call names the loaded segment and its size rounded to 4 KB.
        ASSERT_EQ(txm_module_manager_file_load(&m, "probe", 0, ZVRT_TEST_MODULE_PATH), 0);
        // Refusing the third call shows that the sequence stops there: three calls are seen and
        // 0x2000206 is not sent.
        refuse(0x2000205);
        sim_tz::clear_calls();
        EXPECT_EQ(zvrt_txm_module_secure_release(&m), -7);
        ids = secure_calls();
        ASSERT_EQ(ids.size(), 3u);
        EXPECT_EQ(ids.back(), 0x2000205u);
        // The release frees the record but leaves the module loaded, so the test unloads it before
        // using the instance again.
        txm_module_manager_unload(&m);
        (void)segment;

        // Loading for a start: a refusal leaves the instance empty.
        refuse(0x2000202);
        EXPECT_EQ(zvrt_txm_module_load_and_start(&m, "probe", ZVRT_TEST_MODULE_PATH), -7);
        // No unload is made here; the loader did it on the refusal.
        EXPECT_EQ(m.id, 0u);
        EXPECT_EQ(txm_module_list(nullptr, 0), 0u);
        refuse(0);
        // A raw image runs unauthenticated.
        efs_write_file("/core/raw", udom().data(), uint32_t(udom().size()));
        sim_tz::clear_calls();
        EXPECT_EQ(zvrt_txm_module_load_and_start(&m, "probe", "/core/raw"), 0);
        // Without a secure record the release step is skipped altogether, so the secure world sees
        // no call.
        EXPECT_TRUE(secure_calls().empty());
        EXPECT_EQ(m.state, uint32_t(TXM_MODULE_STARTED));
    });
}

TEST(ModuleLoad, TheZvmesaStepStartsItsModuleOnlyWhenItsFileIsThereAndAccepted) {
    in_system([] {
        // The file system is fresh and only the test module's file has been written, so the open
        // fails with the load error 32.
        EXPECT_EQ(zvmesa(), 32);   // no file
        ASSERT_EQ(efs_write_file(ZVMESA_PATH, elf().data(), uint32_t(elf().size())), 0);
        refuse(0x2000202);
        EXPECT_EQ(zvmesa(), -7);
        EXPECT_EQ(txm_module_list(nullptr, 0), 0u);
        refuse(0);
        // The probe's code under the module's name.
        static const sim_module_program kZvmesa = {ZVMESA_NAME, kProbeFunctions, 5};
        // Has to be registered before zvmesa starts the module. Reusing the probe's table lets
        // probe_start report through g_app_id.
        sim_module_program_register(&kZvmesa);
        g_app_id = 0;
        EXPECT_EQ(zvmesa(), 0);
        txm_module_instance *m = nullptr;
        // zvmesa does not hand out its instance, so the test takes it from the module list.
        ASSERT_EQ(txm_module_list(&m, 1), 1u);
        EXPECT_EQ(m->state, uint32_t(TXM_MODULE_STARTED));
        EXPECT_TRUE(wait_for([] { return g_app_id != 0; }));   // its start function ran
    });
}

TEST(ModuleLoad, SegmentCallCarriesTheSizeRoundedTo4K) {
    const std::string out = readelf_segments();
    unsigned off = 0, va = 0, pa = 0, filesz = 0, memsz = 0;
    const size_t at = out.find("LOAD");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(sscanf(out.c_str() + at, "LOAD 0x%x 0x%x 0x%x 0x%x 0x%x", &off, &va, &pa, &filesz, &memsz), 5);
    // With a size that is already a multiple of 4096, an unrounded argument would pass as well.
    ASSERT_NE(memsz % 4096, 0u);   // so that the rounding shows
    in_system([&] {
        txm_module_instance m{};
        ASSERT_EQ(txm_module_manager_file_load(&m, "probe", 0, ZVRT_TEST_MODULE_PATH), 0);
        refuse(0x2000205);   // stop right after the segment call
        EXPECT_EQ(zvrt_txm_module_secure_release(&m), -7);
        const std::vector<uint32_t> ids = secure_calls();
        ASSERT_EQ(ids.size(), 3u);
        EXPECT_EQ(ids[1], 0x2000202u);
        // Goes to the full call records because secure_calls keeps only ids. The check on ids[1]
        // above makes sure that the loop finds a match.
        for (const sim_tz::Call &c : sim_tz::calls())
            if (c.id == 0x2000202u) {
                EXPECT_EQ(c.args[0], 25u);
                EXPECT_EQ(c.args[1], m.physical);   // the loaded segment
                // Rounds up: a size of 0x1234 plus 0xFFF is 0x2233, which becomes 0x2000.
                EXPECT_EQ(c.args[2], (memsz + 4095) & ~4095u);
            }
        txm_module_manager_unload(&m);
    });
}

// ---- the test module ---------------------------------------------------------------

TEST(ModuleRun, TheTestModuleTicksThroughTheDiagnosticService) {
    // Capture has to be on before in_system, since the test module is started inside the start-up
    // step and may print before the body runs.
    diag_test::capture_f3();
    in_system(
        [] {
            EXPECT_EQ(zvrt_txm_module_manager_status(), 0);
            txm_module_instance *m = zvrt_txm_test_module();
            ASSERT_EQ(m->id, TXM_MODULE_ID);
            EXPECT_STREQ(m->name, "my module");
            EXPECT_EQ(m->state, uint32_t(TXM_MODULE_STARTED));
            EXPECT_EQ(m->asid, 1u);
            // Its block at its virtual base in the kernel's table and its own,
            // the kernel-call page executable in its own.
            uint32_t phys = 0, perm = 0;
            // The last argument picks the table: 0 is the kernel's, 1 is the module's, matching
            // the asid checked above.
            ASSERT_EQ(zvrt_pgtable_lookup(kBase, &phys, nullptr, nullptr, &perm, 0), 0);
            EXPECT_EQ(phys, m->physical);
            ASSERT_EQ(zvrt_pgtable_lookup(kBase + 0x1000, &phys, nullptr, nullptr, &perm, 1), 0);
            EXPECT_EQ(phys, m->physical + 0x1000);
            ASSERT_EQ(zvrt_pgtable_lookup(TXM_KERNEL_CALL_PAGE, &phys, nullptr, nullptr, &perm, 1), 0);
            EXPECT_NE(perm & ZVRT_PERM_EXECUTE, 0u);
            // The kernel-call page must be missing from the kernel's own table.
            EXPECT_NE(zvrt_pgtable_lookup(TXM_KERNEL_CALL_PAGE, &phys, nullptr, nullptr, &perm, 0), 0);
            // At one tick line a second this leaves room for two lines and stops half a second
            // before the third, which keeps the exact comparison below stable.
            tx_thread_sleep(250);   // 2.5 s of module time
        },
        true);
    // Other parts of the system may print too, so the loop below keeps only lines that begin with
    // the module's tick text.
    const std::vector<std::string> texts = diag_test::drain_texts();
    std::vector<std::string> ticks;
    for (const std::string &t : texts)
        if (t.rfind("my module: tick", 0) == 0) ticks.push_back(t);
    EXPECT_EQ(ticks, (std::vector<std::string>{"my module: tick 1", "my module: tick 2"}));
    diagbuf_set_service_initialized(0);
}

// ---- module requests ---------------------------------------------------------------

uint32_t g_seen[13];
// Lets a test show that a refused request did not reach the service.
uint32_t g_seen_calls;
// A service that keeps what it was given. In g_seen, index 0 is the id, 1 and 2 are the direct
// words and 3 to 12 are the ten words of the argument block. The result 77 shows that the
// service's answer gets back to the module.
int32_t record(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
               uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
               uint32_t a9) {
    const uint32_t v[13] = {id, w0, w1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    std::memcpy(g_seen, v, sizeof v);
    ++g_seen_calls;
    return 77;
}

TEST(ModuleCalls, RequestsReachTheirServicesWithEveryPointerChecked) {
    in_system([] {
        ASSERT_EQ(zvapi_dispatch_register(65542, 1, record), 0);
        // This body runs as module code, so its pointers are module addresses and are written and
        // read through the runtime's helpers.
        as_probe([] {
            // The system timer's counter, written into the module's memory.
            module_write32(kScratch, 0xFFFFFFFFu);
            module_write32(kScratch + 4, 0xFFFFFFFFu);
            EXPECT_EQ(module_call(66662, kScratch, kScratch + 4, kNoBlock), 0);
            // The service stores the high word first. Both words were preset to all ones, so one
            // left unwritten would spoil the comparison.
            const uint64_t counter = uint64_t(module_read32(kScratch)) << 32 | module_read32(kScratch + 4);
            EXPECT_EQ(counter, sim_clock_now());
            // A destination in kernel memory must be refused even though the other pointer is
            // good.
            EXPECT_NE(module_call(66662, 0x81900000, kScratch, kNoBlock), 0);

            EXPECT_EQ(module_call(0x10000 + 1255, 0, 0, kNoBlock), -1);
            EXPECT_EQ(module_call(66510, 0, 0, kNoBlock), 29);   // no row: not bound
            EXPECT_EQ(module_call(95, 0, 0, 0), 29);             // past the kernel's own
            EXPECT_EQ(module_call(0xFFFF, 0, 0, 0), 29);

            // The device application's ids: not bound until its dispatcher
            // is given, then passed to it unchanged.
            EXPECT_EQ(module_call(0x20005, 1, 2, 3), 29);
            // The handler below captures nothing, so it can only reach a static or global object.
            // The clear drops entries from an earlier run.
            static std::vector<std::array<uint32_t, 4>> fid_calls;
            fid_calls.clear();
            zvapi_dispatch_set_fid_handler([](uint32_t id, uint32_t w0, uint32_t w1, uint32_t w2) -> int32_t {
                fid_calls.push_back({id, w0, w1, w2});
                return 7;
            });
            EXPECT_EQ(module_call(0x20005, 1, 2, 3), 7);
            // Takes the handler away again so that these ids are unbound for whatever runs next.
            zvapi_dispatch_set_fid_handler(nullptr);
            ASSERT_EQ(fid_calls.size(), 1u);
            EXPECT_EQ(fid_calls[0], (std::array<uint32_t, 4>{0x20005u, 1u, 2u, 3u}));

            // Writes 100 to 109 as the block. The last word lands in g_seen[12], since the block
            // starts at index 3: 3 + 9.
            for (uint32_t i = 0; i < 10; ++i) module_write32(kScratch + 0x40 + 4 * i, 100 + i);
            EXPECT_EQ(module_call(65542, 5, 6, kScratch + 0x40), 77);
            EXPECT_EQ(g_seen[1], 5u);
            EXPECT_EQ(g_seen[3], 100u);
            EXPECT_EQ(g_seen[12], 109u);
            EXPECT_EQ(module_call(65542, 5, 6, kNoBlock), 77);
            for (int i = 3; i < 13; ++i) EXPECT_EQ(g_seen[i], 0u) << i;
            // Taken before the bad blocks. The third of them starts inside the module, but ten
            // words need 40 bytes, so it ends 20 bytes past data_end.
            const uint32_t calls = g_seen_calls;
            // A block outside the module: kernel memory, its code, past its end.
            for (uint32_t block : {0x81900000u, kBase, g_probe.data_end - 20})
                EXPECT_EQ(module_call(65542, 5, 6, block), -9) << std::hex << block;
            EXPECT_EQ(g_seen_calls, calls);
        });
    });
}

TX_SEMAPHORE g_gate;
uint32_t g_entered, g_left;
// Keeps its caller's request stack occupied for as long as g_gate has no count to give.
int32_t gate(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
             uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++g_entered;
    tx_semaphore_get(&g_gate, TX_WAIT_FOREVER);
    ++g_left;
    return 0;
}

// Eleven module threads call a service that blocks. Ten get in, and the last one enters after the
// first has given its stack back.
TEST(ModuleCalls, AnEleventhRequestWaitsForAStack) {
    in_system([] {
        ASSERT_EQ(zvapi_dispatch_register(65540, 1, gate), 0);
        // The count starts at zero, so each thread blocks until the test puts the semaphore.
        tx_semaphore_create(&g_gate, "gate", 0);
        g_entered = g_left = 0;
        // Only brings the module up, so that its kernel view and code addresses can be used for
        // the threads below.
        as_probe([] {});
        uint32_t done = 0;
        // Refers to done in this frame, so the test has to wait for all eleven threads before it
        // leaves.
        g_aux = [&](const uint32_t *) {
            module_call(65540, 0, 0, kNoBlock);
            ++done;
            return 0u;
        };
        static TX_THREAD threads[11];
        static uint8_t stacks[11][1024];
        // The arrays are static and keep their contents from an earlier run, so the control blocks
        // are cleared by hand.
        std::memset(static_cast<void *>(threads), 0, sizeof threads);
        for (int i = 0; i < 11; ++i)
            ASSERT_EQ(tx_module_thread_create(&threads[i], "requester", &g_probe.kernel_view, kFault, 0,
                                              stacks[i], sizeof stacks[i], 50, 50, 0, TX_AUTO_START),
                      0u);
        ASSERT_TRUE(wait_for([] { return g_entered == 10; }));
        // Gives the eleventh thread a full second in which it would get in if the limit did not
        // hold.
        tx_thread_sleep(100);
        EXPECT_EQ(g_entered, 10u);   // the eleventh waits for a stack
        EXPECT_EQ(zvrt_module_request_stacks_busy(), 10u);
        tx_semaphore_put(&g_gate);
        // The single put let one request finish, and its stack went to the waiting thread.
        ASSERT_TRUE(wait_for([] { return g_entered == 11; }));
        // Ten requests are still blocked at this point: nine of the first ten and the eleventh.
        for (int i = 0; i < 10; ++i) tx_semaphore_put(&g_gate);
        ASSERT_TRUE(wait_for([&] { return done == 11; }));
        EXPECT_EQ(zvrt_module_request_stacks_busy(), 0u);
    });
}

// Queues and event-flag groups: the module's own, its buffers checked, gone
// when it stops.
TEST(ModuleCalls, QueuesAndEventFlagsAreTheModulesOwnAndGoWhenItStops) {
    in_system([] {
        uint32_t q = 0, f = 0;
        as_probe([&] {
            // ThreadX messages are at most 16 words, so 17 is just over the limit.
            EXPECT_EQ(module_call(TXM_REQ_QUEUE_CREATE, kScratch, 17, 4), int32_t(TX_SIZE_ERROR));
            // The new token would be written to kernel memory, so the request is refused.
            EXPECT_EQ(module_call(TXM_REQ_QUEUE_CREATE, 0x81900000u, 2, 4), -9);
            ASSERT_EQ(module_call(TXM_REQ_QUEUE_CREATE, kScratch, 2, 4), 0);
            q = module_read32(kScratch);
            // Sends the messages 1, 2 and 3, 4, each of two words as the queue was created.
            for (uint32_t v : {1u, 3u}) {
                const uint32_t m[2] = {v, v + 1};
                module_write(kScratch + 0x10, m, sizeof m);
                EXPECT_EQ(module_call(TXM_REQ_QUEUE_SEND, q, kScratch + 0x10, 0), 0);
            }
            EXPECT_EQ(module_call(TXM_REQ_QUEUE_SEND, q, 0x81900000u, 0), -9);
            // A buffer that is not its own: the message stays queued.
            EXPECT_EQ(module_call(TXM_REQ_QUEUE_RECEIVE, q, 0x81900000u, 0), -9);
            // The eight-byte message would start inside the module and run past its end.
            EXPECT_EQ(module_call(TXM_REQ_QUEUE_RECEIVE, q, g_probe.data_end - 3, 0), -9);
            // Both messages arrive whole and in order, which shows that the refused receives above
            // took nothing from the queue.
            for (uint32_t v : {1u, 3u}) {
                EXPECT_EQ(module_call(TXM_REQ_QUEUE_RECEIVE, q, kScratch + 0x20, 0), 0);
                EXPECT_EQ(module_read32(kScratch + 0x20), v);
                EXPECT_EQ(module_read32(kScratch + 0x24), v + 1);
            }
            EXPECT_EQ(module_call(TXM_REQ_QUEUE_RECEIVE, q, kScratch + 0x20, 0), int32_t(TX_QUEUE_EMPTY));
            ASSERT_EQ(module_call(TXM_REQ_EVENT_FLAGS_CREATE, kScratch + 4, 0, 0), 0);
            f = module_read32(kScratch + 4);
            // Tokens name objects of their kind only.
            EXPECT_EQ(module_call(TXM_REQ_QUEUE_SEND, f, kScratch + 0x10, 0), int32_t(TX_QUEUE_ERROR));
            EXPECT_EQ(module_call(TXM_REQ_EVENT_FLAGS_SET, q, 1, TX_OR), int32_t(TX_GROUP_ERROR));
            // A token that names no object is refused in the same way as one of the wrong kind.
            EXPECT_EQ(module_call(TXM_REQ_EVENT_FLAGS_SET, 0x0B0000FFu, 1, TX_OR), int32_t(TX_GROUP_ERROR));
        });
        // The queue and the event-flag group both outlive the body that made them.
        EXPECT_EQ(txm_module_objects_in_use(), 2u);
        // One module thread waits for both bits; another sets them one by one.
        uint32_t waiters = 0, woke = 0, actual = 0;
        // One function plays both parts: the first thread to enter waits, and the second sets the
        // flags.
        g_aux = [&](const uint32_t *) -> uint32_t {
            if (waiters++ == 0) {
                // The wanted bits, the option and the wait time; the service fills the fourth word
                // with the flags it found, read back at kScratch + 0x4C.
                const uint32_t rec[4] = {0x5, TX_AND, TX_WAIT_FOREVER, 0};
                module_write(kScratch + 0x40, rec, sizeof rec);
                EXPECT_EQ(module_call(TXM_REQ_EVENT_FLAGS_GET, f, 0, kScratch + 0x40), 0);
                actual = module_read32(kScratch + 0x4C);
                ++woke;
            } else {
                // Bit 0 alone does not satisfy TX_AND for 0x5, so the waiter must still sleep
                // after ten ticks. Adding 0x4 completes it.
                module_call(TXM_REQ_EVENT_FLAGS_SET, f, 0x1, TX_OR);
                module_call(SIM_MODULE_REQ_SLEEP, 10, 0, 0);
                EXPECT_EQ(woke, 0u);
                module_call(TXM_REQ_EVENT_FLAGS_SET, f, 0x4, TX_OR);
            }
            return 0u;
        };
        static TX_THREAD threads[2];
        static uint8_t stacks[2][1024];
        std::memset(static_cast<void *>(threads), 0, sizeof threads);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(tx_module_thread_create(&threads[i], "flags", &g_probe.kernel_view, kFault, 0, stacks[i],
                                              sizeof stacks[i], 50, 50, 0, TX_AUTO_START),
                      0u);
            // Lets the first thread run and take the waiter's part before the second one exists.
            tx_thread_sleep(1);
        }
        ASSERT_TRUE(wait_for([&] { return woke == 1; }));
        EXPECT_EQ(actual, 0x5u);
        EXPECT_EQ(txm_module_manager_stop(&g_probe), 0u);
        // Nothing was deleted by the module itself, so the stop must have released both objects.
        EXPECT_EQ(txm_module_objects_in_use(), 0u);
    });
}

// ---- callbacks -----------------------------------------------------------------------

zvrt_callback_trampoline g_tramp;
// Zero configures callbacks without a completion; otherwise it comes from
// zvrt_callback_completion_token.
uint32_t g_completion_token;
// Configures (callback id a0, object a1, module function a2) for the caller.
// Function 0 with the release flag (a3): the service lets the object go.
int32_t configure(uint32_t, uint32_t, uint32_t, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                  uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    // Cleared first, so that a refused or failed configure leaves null instead of an earlier
    // trampoline.
    g_tramp = nullptr;
    if (a2 == 0 && a3 == 1) {
        uintptr_t pair[2] = {0, 0};
        zvrt_callback_object_set(a0, a1, ZVRT_CALLBACK_KIND_ZVCB, 0, pair);
        return 0;
    }
    return zvrt_zvapi_callback_configure(a0, a1, 0, 0, a2, &g_tramp, g_completion_token);
}
// Lays out the block that configure reads as a0 to a3, at kScratch + 0x80 to 0x8C. It writes
// module memory and makes a module call, so it has to run on a module thread.
int32_t configure_call(uint32_t id, uint32_t object, uint32_t fn, uint32_t release = 0) {
    module_write32(kScratch + 0x8C, release);
    module_write32(kScratch + 0x80, id);
    module_write32(kScratch + 0x84, object);
    module_write32(kScratch + 0x88, fn);
    return module_call(65541, 0, 0, kScratch + 0x80);
}

uint32_t g_completed[4];
uint32_t g_completions;
// Keeps the last four answers in a ring, while g_completions counts them all.
void completion(uint32_t value) { g_completed[g_completions++ % 4] = value; }

TEST(ModuleCallbacks, IdsObjectsAndTheirLimits) {
    in_system([] {
        ASSERT_EQ(zvapi_dispatch_register(65541, 1, configure), 0);
        g_completion_token = 0;
        as_probe([] {
            // These ids lie just outside the two accepted ranges, 32 to 1999 and 10000 to 11999;
            // the loop further down takes the ends of both.
            for (uint32_t id : {31u, 2000u, 9999u, 12000u}) EXPECT_EQ(configure_call(id, 1, kOnCallback), -1) << id;
            // Function 0 is refused here because the release flag is not set.
            EXPECT_EQ(configure_call(32, 1, 0), -1);
            EXPECT_EQ(configure_call(32, 1, kData), 3);   // not its code
            for (uint32_t id : {32u, 1999u, 10000u, 11999u}) {
                EXPECT_EQ(configure_call(id, 1, kOnCallback), 0) << id;
                EXPECT_NE(g_tramp, nullptr) << id;
            }
            zvrt_callback_trampoline first = nullptr;
            configure_call(40, 2, kOnCallback);
            first = g_tramp;
            configure_call(40, 2, kOnCallback);
            EXPECT_EQ(g_tramp, first);   // the same object
            // Up to 124 objects; the 125th gets none.
            for (uint32_t n = 0; n < 124 - 5; ++n) {
                // Five objects exist already: one for each of the four accepted ids above and one
                // for id 40, whose second configure made no new one. The loop adds 119 to reach
                // 124.
                EXPECT_EQ(configure_call(100, 1000 + n, kOnCallback), 0);
                EXPECT_NE(g_tramp, nullptr) << n;
            }
            // The call still returns 0 when the objects have run out; only the null trampoline
            // tells.
            EXPECT_EQ(configure_call(100, 5000, kOnCallback), 0);
            EXPECT_EQ(g_tramp, nullptr);
            zvrt_callback_stats s{};
            zvrt_callback_stats_get(&s);
            EXPECT_EQ(s.used, 124u);
        });
        // A kernel thread is no module: no object.
        zvrt_callback_trampoline t = nullptr;
        EXPECT_EQ(zvrt_zvapi_callback_configure(32, 1, 0, 0, kOnCallback, &t, 0), 3);
        // Stopping the module releases its objects.
        EXPECT_EQ(txm_module_manager_stop(&g_probe), 0u);
        zvrt_callback_stats s{};
        zvrt_callback_stats_get(&s);
        EXPECT_EQ(s.used, 0u);
    });
}

// Makes three calls before the module can answer the first and follows them through to their
// completions. Then it sends late and malformed answers from module code to show that neither
// reaches the completion.
TEST(ModuleCallbacks, CallsBeforeTheAnswerAreQueuedInOrderAndOldAnswersDropped) {
    in_system([] {
        ASSERT_EQ(zvapi_dispatch_register(65541, 1, configure), 0);
        g_completions = 0;
        g_completion_token = zvrt_callback_completion_token(completion);
        ASSERT_NE(g_completion_token, 0u);
        as_probe([] { EXPECT_EQ(configure_call(50, 7, kOnCallback), 0); });
        zvrt_callback_trampoline t = g_tramp;
        ASSERT_NE(t, nullptr);
        // Three calls at once (the module's callback thread is lower).
        t(1, 2, 3, 4, 5, 6, 7, 8);
        t(10, 20, 0, 0, 0, 0, 0, 0);
        t(100, 200, 3, 4, 5, 6, 7, 8);
        // All three wait because this thread has not yet slept and the module's callback thread
        // has not run.
        EXPECT_EQ(zvrt_callback_pending(t), 3);
        EXPECT_EQ(g_probe.callbacks_requested, 3u);
        ASSERT_TRUE(wait_for([] { return g_completions == 3; }));
        // Leaves time for a repeated callback or answer to appear before the counts are checked.
        tx_thread_sleep(50);
        // Each call reaches the module once, with its own arguments, in order.
        EXPECT_EQ(g_callbacks, 3u);
        EXPECT_EQ(g_callback_firsts[0], 1u);
        EXPECT_EQ(g_callback_firsts[1], 10u);
        EXPECT_EQ(g_callback_firsts[2], 100u);
        // g_callback_args holds the last call alone, so these are the second and eighth arguments
        // of the third call.
        EXPECT_EQ(g_callback_args[1], 200u);
        EXPECT_EQ(g_callback_args[7], 8u);
        // probe_callback adds the first two arguments: 1 + 2, 10 + 20 and 100 + 200.
        EXPECT_EQ(g_completed[0], 3u);     // the module's answers
        EXPECT_EQ(g_completed[1], 30u);
        EXPECT_EQ(g_completed[2], 300u);
        EXPECT_EQ(zvrt_callback_pending(t), 0);
        EXPECT_EQ(g_completions, 3u);
        EXPECT_EQ(g_probe.callbacks_completed, g_probe.callbacks_requested);

        // An answer of an old sequence after the slot was released and
        // made again calls no completion.
        g_aux = [](const uint32_t *) {
            const uint32_t r[16] = {ZVRT_CALLBACK_SLOT_TOKEN(0), 0, 55, 0, 50, 1};   // sequence 1
            module_write(kScratch + 0x100, r, sizeof r);
            return uint32_t(module_call(SIM_MODULE_REQ_CALLBACK_RESPOND, kScratch + 0x100, 0, 0));
        };
        uint32_t done = 0;
        g_body = nullptr;
        static TX_THREAD th;
        static uint8_t st[1024];
        std::memset(static_cast<void *>(&th), 0, sizeof th);
        // Release (no function) and configure again, from the module.
        static bool reconfigured;
        // Static, so a value from an earlier run has to be cleared before the thread sets it.
        reconfigured = false;
        g_aux = [&](const uint32_t *) -> uint32_t {
            // Releases the object so that the next configure makes it anew. The answer sent
            // afterwards still carries sequence 1 from before the release.
            configure_call(50, 7, 0, 1);
            configure_call(50, 7, kOnCallback);
            reconfigured = g_tramp != nullptr;
            const uint32_t r[16] = {ZVRT_CALLBACK_SLOT_TOKEN(0), 0, 55, 0, 50, 1};   // sequence 1
            module_write(kScratch + 0x100, r, sizeof r);
            module_call(SIM_MODULE_REQ_CALLBACK_RESPOND, kScratch + 0x100, 0, 0);
            // A slot word naming no slot counts as a failure.
            const uint32_t bad[16] = {0x81900000u, 0, 66, 0, 50, 2};
            module_write(kScratch + 0x100, bad, sizeof bad);
            module_call(SIM_MODULE_REQ_CALLBACK_RESPOND, kScratch + 0x100, 0, 0);
            ++done;
            return 0u;
        };
        // Taken before the thread exists, so that the difference below comes from its two answers.
        zvrt_callback_stats before{};
        zvrt_callback_stats_get(&before);
        ASSERT_EQ(tx_module_thread_create(&th, "aux", &g_probe.kernel_view, kFault, 0, st, sizeof st, 50,
                                          50, 0, TX_AUTO_START),
                  0u);
        ASSERT_TRUE(wait_for([&] { return done == 1; }));
        tx_thread_sleep(10);
        EXPECT_TRUE(reconfigured);
        // Still three: neither the old answer's value 55 nor the bad one's 66 was delivered.
        EXPECT_EQ(g_completions, 3u);
        zvrt_callback_stats after{};
        zvrt_callback_stats_get(&after);
        // The answer with the bad slot word adds one failure, and the outdated one adds none.
        EXPECT_EQ(after.failures, before.failures + 1);
    });
}

// Fills an object's queue before the module can run, checks that the surplus is refused and
// counted, and then shows that the drained object takes calls again.
TEST(ModuleCallbacks, AFullQueueRefusesCallsAndTheObjectKeepsWorking) {
    in_system([] {
        ASSERT_EQ(zvapi_dispatch_register(65541, 1, configure), 0);
        g_completion_token = 0;
        as_probe([] { EXPECT_EQ(configure_call(51, 8, kOnCallback), 0); });
        zvrt_callback_trampoline t = g_tramp;
        ASSERT_NE(t, nullptr);
        zvrt_callback_stats before{};
        zvrt_callback_stats_get(&before);
        // More calls than an object holds before the module runs (its
        // callback thread is lower than this one).
        const uint32_t made = ZVRT_CALLBACK_CALLS_QUEUED + 4;
        // There is no sleep between the calls, so nothing leaves the queue. The first argument is
        // the call's number, which lets the order be checked later.
        for (uint32_t n = 0; n < made; ++n) t(n, 0, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(zvrt_callback_pending(t), int32_t(ZVRT_CALLBACK_CALLS_QUEUED));
        zvrt_callback_stats full{};
        zvrt_callback_stats_get(&full);
        EXPECT_EQ(full.refused, before.refused + 4);
        ASSERT_TRUE(wait_for([] { return g_callbacks == ZVRT_CALLBACK_CALLS_QUEUED; }));
        // The callback is counted before its answer has been processed, so the queue has to be
        // waited for separately.
        ASSERT_TRUE(wait_for([&] { return zvrt_callback_pending(t) == 0; }));
        for (uint32_t n = 0; n < ZVRT_CALLBACK_CALLS_QUEUED; ++n) EXPECT_EQ(g_callback_firsts[n], n) << n;
        // Nothing is stuck: the next call reaches the module at once.
        t(777, 1, 0, 0, 0, 0, 0, 0);
        ASSERT_TRUE(wait_for([] { return g_callbacks == ZVRT_CALLBACK_CALLS_QUEUED + 1; }));
        // Reads the entry after the queued ones, so ZVRT_CALLBACK_CALLS_QUEUED has to stay below
        // the 32 entries of g_callback_firsts.
        EXPECT_EQ(g_callback_firsts[ZVRT_CALLBACK_CALLS_QUEUED], 777u);
        ASSERT_TRUE(wait_for([&] { return zvrt_callback_pending(t) == 0; }));
        EXPECT_EQ(g_probe.callbacks_completed, g_probe.callbacks_requested);
    });
}

TEST(ModuleCallbacks, TheCallbackTestServiceCallsTheModuleBack) {
    in_system([] {
        as_probe([] {
            module_call(66784, 0x55, 0, kNoBlock);            // the stored value; counter 1
            module_call(66781, kOnCallback, 0, kNoBlock);     // counter 2: called back
        });
        // The callback runs on another module thread and may come after the body has ended, so the
        // wait is out here.
        ASSERT_TRUE(wait_for([] { return g_callbacks == 1; }));
        // The service calls back with the stored value first and its counter second.
        EXPECT_EQ(g_callback_args[0], 0x55u);
        EXPECT_EQ(g_callback_args[1], 2u);
    });
}

// ---- faults --------------------------------------------------------------------------

uint32_t g_fault_words[4];
zvrt_module_fault_record g_record;
int32_t g_record_result;
// Called with the four words given at registration. It fetches the fault record here because the
// module is unloaded by the time the test looks.
void fault_handler(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    g_fault_words[0] = a;
    g_fault_words[1] = b;
    g_fault_words[2] = c;
    g_fault_words[3] = d;
    g_record_result = zvrt_module_fault_record_get(&g_probe, &g_record);
}

// The probe reads kernel memory on its start thread. The fault must reach the registered handler
// and unload the module with all that it held, and the system must be able to load it again.
TEST(ModuleFaults, AModuleReadingOutsideItsMemoryIsStoppedAndUnloaded) {
    in_system([] {
        ASSERT_EQ(zvapi_dispatch_register(65541, 1, configure), 0);
        g_completion_token = 0;
        // Neither success nor an error the test expects, so a handler that did not run shows up in
        // the check for 0.
        g_record_result = 99;
        std::memset(&g_record, 0, sizeof g_record);
        bool registered = false;
        g_body = [&] {
            // Gives the module a callback object, so that the later check for none in use has
            // something to prove.
            configure_call(60, 1, kOnCallback);
            while (!registered) module_call(SIM_MODULE_REQ_SLEEP, 1, 0, 0);
            module_read32(0x81900000);   // kernel memory: a data abort
            // Reached only if the read returns, which would mean that the fault did not stop the
            // thread.
            ADD_FAILURE() << "the module ran on after its fault";
        };
        // as_probe would not do here, since it waits for the body to finish and this one ends in a
        // fault.
        start_probe();
        EXPECT_EQ(zvrt_module_fault_handler_register(&g_probe, fault_handler, 1, 2, 3, 4), 0);
        EXPECT_EQ(zvrt_module_fault_handler_register(nullptr, fault_handler, 1, 2, 3, 4), -4);
        EXPECT_EQ(zvrt_module_fault_record_get(&g_probe, &g_record), -7);   // none yet
        // Lets the module go on to its fault now that the handler is in place.
        registered = true;
        // Unloading clears the id, so this waits for the whole clean-up and not just for the
        // handler.
        ASSERT_TRUE(wait_for([] { return g_probe.id == 0; }));
        EXPECT_EQ(g_fault_words[0], 1u);
        EXPECT_EQ(g_fault_words[3], 4u);
        ASSERT_EQ(g_record_result, 0);
        EXPECT_EQ(g_record.fault_address, 0x81900000u);
        // The name field may be filled without a terminator, so the length is capped at 20.
        EXPECT_EQ(std::string(g_record.thread_name, strnlen(g_record.thread_name, 20)), "Module Start Thread");
        EXPECT_EQ(txm_module_list(nullptr, 0), 0u);
        zvrt_callback_stats s{};
        zvrt_callback_stats_get(&s);
        EXPECT_EQ(s.used, 0u);
        EXPECT_EQ(zvrt_module_request_stacks_busy(), 0u);
        // The system runs on: the module loads and starts again.
        g_body = nullptr;
        // With g_body empty the probe just publishes its id and sleeps, so it does not fault a
        // second time.
        start_probe();
        EXPECT_EQ(g_probe.state, uint32_t(TXM_MODULE_STARTED));
    });
}

}  // namespace
