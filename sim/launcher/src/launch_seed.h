// What a new run directory's flash image gets before its first boot: the
// secure applications signed with the run directory's own key pair, and on
// request the built-in test module, as one factory image of the file system.
#pragma once

#include <functional>
#include <string>

namespace launch {

struct FlashSeed {
    bool secure_apps = true;        // off with --blank-flash
    bool test_module = false;       // --test-module
    bool test_module_debug = false; // --test-module debug
    std::string fs_image_tool;      // build/bin/fs_image
    std::string test_module_elf;    // the test module's ELF image (its debug form for debug)
};

// Seeds the erased flash image at flash for the run directory run_dir: the
// key pair for secure application images in run_dir/secure (mode 0700; made
// when it is not there yet, the private key readable by its owner only),
// "/firmware/image/keymgrapp32.sec" and "/firmware/image/commonlib.sec"
// signed with it, "/core/file_load" for the test module (and, for its debug
// form, "/nv/item_files/hsusb/device_composition" choosing composition 86,
// whose SER6 function the debugger reaches the stub on). Tells what it did
// through note. False, with the reason in *why, when any step fails: the
// caller then throws the flash image away. The private key's text is never
// read back, shown or copied.
bool seed_flash(const std::string &run_dir, const std::string &flash, const FlashSeed &what,
                const std::function<void(const std::string &)> &note, std::string *why);

// Sets the firmware environment's variable name to value in the flash image
// before a boot (an empty value deletes it), through the environment tool
// at tool, as a host would between runs. False, with the reason in *why,
// when the name is not a name or the tool fails.
bool set_env(const std::string &tool, const std::string &flash, const std::string &name, const std::string &value,
             std::string *why);

}  // namespace launch
