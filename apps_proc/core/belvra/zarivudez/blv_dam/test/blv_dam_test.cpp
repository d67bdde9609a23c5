// Customer module loading over the module manager: the built-in test
// module's image, with the module checksum appended, as "/customer/*.rom",
// the skip key typed on the debug UART, the version text and the signing
// setting (signatures made by the openssl tool over the very image bytes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blv_dam.h"
#include "blv_uart_testing.h"
#include "cms.h"
#include "cms_testing.h"
#include "dalsys_test_chip.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "memory_map_testing.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "sim_tz.h"
#include "txm_module.h"
#include "txm_module_load.h"
#include "zv_build_file.h"
#include "zv_rtos.h"
#include "zvapi_dispatch.h"
#include "zvapi_fs_lock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error, so callers that depend
// on the content must check for it.
Bytes file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The image with the module checksum after it.
Bytes rom(Bytes image) {
    // The sum starts at 0x10000 and is appended with its low byte first. For 300 bytes of 0x41 it
    // is 0x10000 + 0x4C2C = 0x14C2C, stored as 2C 4C 01 00.
    uint32_t sum = 0x10000;
    for (uint8_t b : image) sum += b;
    for (int i = 0; i < 4; ++i) image.push_back(uint8_t(sum >> (8 * i)));
    return image;
}
// Built on the first call and kept for the whole run, so tests may hold pointers to the result.
const Bytes &udom_rom() {
    static const Bytes b = rom(file_bytes(MY_MODULE_UDOM));
    return b;
}
const Bytes &elf_rom() {
    static const Bytes b = rom(file_bytes(MY_MODULE_ELF));
    return b;
}

std::string key_file(const char *name) { return std::string(BLV_DAM_KEYS) + "/" + name; }

// The signature of bytes by the key file, made by the openssl tool.
Bytes sign(const Bytes &bytes, const char *key) {
    // mkdtemp replaces the X's in place, which is why this is a writable array and not a pointer
    // to a literal.
    char dir[] = "/tmp/blv_dam_sigXXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string data = std::string(dir) + "/image", sig = std::string(dir) + "/image.sig";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before openssl reads it.
    std::ofstream(data, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    const std::string cmd = "openssl dgst -sha256 -sign " + key_file(key) + " -out " + sig + " " + data;
    Bytes out;
    // If the command fails the result stays empty, which the signing test asserts against before
    // it uses a signature.
    if (std::system(cmd.c_str()) == 0) out = file_bytes(sig);
    // The files go first because a directory can be removed only when it is empty.
    std::remove(data.c_str());
    std::remove(sig.c_str());
    std::remove(dir);
    return out;
}

// Atomic because the module's start function increments it while the test body reads it.
std::atomic<uint32_t> g_starts;

// Counts one start and then sleeps for ever. The start function never returns, so the module stays
// loaded and started until in_system stops it.
uint32_t start_fn(const uint32_t *, uint32_t) {
    ++g_starts;
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 1000, 0, 0);
}

// Ties the entry points of the module image to the functions that run in their place in the
// simulation.
const sim_module_function kFunctions[] = {
    {my_module::kShell, sim_module_lib_shell},
    {my_module::kStart, start_fn},
    {my_module::kCallbackLoop, sim_module_lib_callback_loop},
};
// The program is registered under the name blv_customer_app_load gives its module, so start_fn
// runs for images loaded that way. The 3 must follow the number of entries in kFunctions.
const sim_module_program kProgram = {BLV_DAM_MODULE_NAME, kFunctions, 3};

void put(const char *path, const Bytes &b) {
    ASSERT_EQ(efs_write_file(path, b.data(), uint32_t(b.size())), 0) << path;
}

// Runs body on a fresh simulated chip with the file system and the module manager up, then removes
// the modules it left loaded. The start count, UART text and settings are cleared outside the
// chip's run because they would otherwise carry over from the test before.
template <typename F>
void in_system(F body) {
    g_starts = 0;
    blv_uart_pending_forget();
    blv_uart_pending_clear();
    cms_testing_forget();
    dalsys_test::run([&] {
        efs_pending_reset();
        zvapi_FS_lock_init();   // as the file-system task's start-up does
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        // Registered before body runs, so the program is known by the time a module is started.
        sim_module_program_register(&kProgram);
        zvrt_txm_module_settings_set(0, 0);
        zvrt_txm_module_manager();
        // Both directories must exist before body puts images or settings into them.
        efs_mkdir("/customer", 0755);
        efs_mkdir(BLV_CFG_DIR, 0755);
        body();
        std::vector<txm_module_instance *> loaded(16);
        const uint32_t n = txm_module_list(loaded.data(), 16);
        for (uint32_t i = 0; i < n; ++i) {
            // A module is stopped before it is unloaded, since its start function would otherwise
            // still be sleeping in it.
            txm_module_manager_stop(loaded[i]);
            txm_module_manager_unload(loaded[i]);
        }
    });
    cms_testing_forget();
    blv_uart_pending_forget();
}

std::string said() { return blv_uart_pending_text(); }
bool says(const std::string &part) { return said().find(part) != std::string::npos; }

// The module of that name is loaded.
bool loaded_as(const char *name) {
    txm_module_instance *list[16] = {};
    const uint32_t n = txm_module_list(list, 16);
    // The index is bounded by the array as well as by the returned count.
    for (uint32_t i = 0; i < n && i < 16; ++i)
        if (std::string(list[i]->name) == name) return true;
    return false;
}

// Gives the module's thread time to reach start_fn; loading returns without waiting for it, so
// g_starts could still be 0.
void settle() { tx_thread_sleep(10); }

TEST(CustomerModuleLoading, AValidCustomImageIsLoadedAndStarted) {
    // Both image forms take the same path, except that one with a secure part must also pass the
    // secure release before it is mapped. No signing key is configured here, hence the "is not
    // signed" warning.
    for (const Bytes *image : {&udom_rom(), &elf_rom()}) {
        in_system([&] {
            put(BLV_DAM_CUSTOM_ROM, *image);
            EXPECT_EQ(blv_customer_app_load(), 0) << said();
            settle();
            EXPECT_TRUE(says("Checksum correct -> load /customer/custom.rom")) << said();
            EXPECT_TRUE(says("is not signed")) << said();
            EXPECT_TRUE(loaded_as(BLV_DAM_MODULE_NAME));
            EXPECT_EQ(g_starts.load(), 1u);
        });
    }
}

TEST(CustomerModuleLoading, ACarriageReturnWithinTheSecondSkipsLoading) {
    in_system([] {
        // Both images are valid, so only the typed key can account for the -1.
        put(BLV_DAM_CUSTOM_ROM, udom_rom());
        put(BLV_DAM_SYSTEM_ROM, udom_rom());
        blv_uart_pending_type("\r", 1);
        EXPECT_EQ(blv_customer_app_load(), -1);
        EXPECT_TRUE(says("Key pressed")) << said();
        EXPECT_FALSE(says("Checksum correct"));
        EXPECT_FALSE(loaded_as(BLV_DAM_MODULE_NAME));
    });
}

TEST(CustomerModuleLoading, ACorruptedCustomImageFallsBackToTheSystemImage) {
    in_system([] {
        Bytes bad = udom_rom();
        // Flipping one bit changes the byte sum by 1, so the appended checksum no longer matches.
        bad[200] ^= 0x01;
        put(BLV_DAM_CUSTOM_ROM, bad);
        put(BLV_DAM_SYSTEM_ROM, udom_rom());
        EXPECT_EQ(blv_customer_app_load(), 0) << said();
        settle();
        EXPECT_TRUE(says("Missing or checksum error -> skip /customer/custom.rom")) << said();
        EXPECT_TRUE(says("Checksum correct -> load /customer/system.rom")) << said();
        EXPECT_EQ(g_starts.load(), 1u);
    });
}

TEST(CustomerModuleLoading, NoValidImageOrOneTheManagerRefusesLoadsNothing) {
    in_system([] {
        EXPECT_EQ(blv_customer_app_load(), -1);
        EXPECT_TRUE(says("Missing or checksum error -> skip /customer/system.rom")) << said();
        // A checksum-correct file that is no module image.
        put(BLV_DAM_CUSTOM_ROM, rom(Bytes(300, 0x41)));
        // Drops the lines of the first attempt, so the next check sees only what the manager's
        // refusal printed.
        blv_uart_pending_clear();
        EXPECT_EQ(blv_customer_app_load(), -1);
        EXPECT_TRUE(says("txm_module_manager_file_load failed")) << said();
        EXPECT_EQ(txm_module_list(nullptr, 0), 0u);
    });
}

TEST(CustomerModuleLoading, TheVersionCheckWantsOnePointZero) {
    in_system([] {
        Bytes image = udom_rom();
        for (const char *version : {"2.0", "1.0"}) {
            // Copies four characters, the closing NUL included, over bytes 124..127. The checksum
            // is left stale on purpose: blv_dam_load does not look at it, only
            // blv_customer_app_load does.
            std::copy(version, version + 4, image.begin() + BLV_DAM_VERSION_OFFSET);
            put("/customer/v.rom", image);
            blv_uart_pending_clear();
            // Called directly because blv_customer_app_load passes 0 for version_check and would
            // never reach this check.
            const int rc = blv_dam_load("versioned", "/customer/v.rom", 1, EFS_O_RDONLY);
            if (std::string(version) == "2.0") {
                EXPECT_EQ(rc, -1);
                EXPECT_TRUE(says("Error: dam: version info mismatch")) << said();
            } else {
                // Past the check: the manager loads it (no program of that
                // name runs, which the check does not need).
                EXPECT_FALSE(says("version info mismatch")) << said();
            }
        }
        EXPECT_EQ(blv_dam_load("x", "/customer/missing.rom", 1, EFS_O_RDONLY), -1);
        EXPECT_TRUE(says("Error: dam file is not exist")) << said();
    });
}

TEST(CustomerModuleLoading, WithASigningKeyOnlyAProperlySignedImageLoads) {
    // The signatures cover the image together with its appended checksum, since the loader hashes
    // the whole file.
    const Bytes good = sign(udom_rom(), "signing.key");
    const Bytes foreign = sign(udom_rom(), "other.key");
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(foreign.empty());
    Bytes changed = udom_rom();
    // With the checksum rebuilt after this change, the image passes at_verify and only the
    // signature can stop it.
    changed[300] ^= 1;
    changed = rom(Bytes(changed.begin(), changed.end() - 4));   // checksum right again
    struct Case {
        const char *what;
        const Bytes *image;
        const Bytes *signature;   // null: none
        int result;
        const char *line;
    };
    const Bytes image = udom_rom();
    // Each refused case names the line it must end with, so a refusal for some other reason fails
    // the test.
    const Case cases[] = {
        {"unsigned", &image, nullptr, -1, "has no signature"},
        {"another key's signature", &image, &foreign, -1, "signature is not valid"},
        {"changed after signing", &changed, &good, -1, "signature is not valid"},
        {"signed", &image, &good, 0, "Checksum correct"},
    };
    for (const Case &c : cases) {
        in_system([&] {
            const Bytes pub = file_bytes(key_file("signing.pub"));
            put("/belvra_cfg/dam.pub", pub);
            put(BLV_DAM_CONF, Bytes{});
            ASSERT_EQ(cms_set_str(BLV_DAM_CONF, BLV_DAM_SIGN_KEY_SETTING, "/belvra_cfg/dam.pub"), 0);
            put(BLV_DAM_CUSTOM_ROM, *c.image);
            // The adjacent literals join to "/customer/custom.rom.sig", the name the loader
            // derives from the image's path.
            if (c.signature != nullptr) put(BLV_DAM_CUSTOM_ROM BLV_DAM_SIGNATURE_SUFFIX, *c.signature);
            // The checksum alone picks the image. A custom image refused for its signature gives
            // -1 and system.rom is not tried after it.
            EXPECT_EQ(blv_customer_app_load(), c.result) << c.what << ": " << said();
            EXPECT_TRUE(says(c.line)) << c.what << ": " << said();
            EXPECT_EQ(loaded_as(BLV_DAM_MODULE_NAME), c.result == 0) << c.what;
            // That warning belongs to the path without a key, so its absence shows that the
            // setting was read.
            EXPECT_FALSE(says("is not signed")) << c.what;
        });
    }
}

}  // namespace
