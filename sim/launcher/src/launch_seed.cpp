// Seeding a new run directory's flash image: a host tree of the files the
// first boot should find, packed and written by the factory-image tool.
#include "launch_seed.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "sim_tz_image.h"

namespace launch {

namespace {

// The kind goes to the signing call along with the name, so each entry must pair the two
// correctly.
struct SecureApp {
    const char *name;
    sim_tz::ImageKind kind;
    const char *body;   // the secure world runs its own code for it; the body only marks the image
};
constexpr SecureApp kSecureApps[] = {
    {"keymgrapp32", sim_tz::ImageKind::key_manager, "keymgrapp32: key manager\n"},
    {"commonlib", sim_tz::ImageKind::common_library, "commonlib: common library\n"},
};
constexpr char kSecureAppDir[] = "/firmware/image";
// The composition a run directory made for the debugger gets (DIAG, SER3,
// SER5, SER6, MODEM).
constexpr uint8_t kDebugComposition = 86;

// Runs a host tool and waits for it: true when it exits with 0.
bool run_tool(const std::vector<std::string> &argv) {
    // The child only builds an argument array and replaces itself, while the parent blocks until
    // it ends, so tools run strictly one after another.
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        // No PATH search happens here, so the first argument must be a path to the tool. The array
        // ends with a null pointer because execv finds its end that way.
        execv(a[0], a.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers
        // inherited from the parent, and the nonzero code makes the parent report failure.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool killed by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes every folder of path below root (root exists).
bool make_parents(const std::string &root, const std::string &path) {
    // The search starts at 1 to step over the leading slash, and the part after the last slash is
    // never created. For "/core/file_load" the only slash found is at 5, so just "/core" is made.
    // A folder that already exists is fine, since several files share parents.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        if (mkdir((root + path.substr(0, at)).c_str(), 0755) != 0 && errno != EEXIST) return false;
    return true;
}

// A file at path (absolute in the module's file system) under the tree root.
bool put_file(const std::string &root, const std::string &path, const std::vector<uint8_t> &bytes) {
    if (!make_parents(root, path)) return false;
    std::ofstream f(root + path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

// An empty file is a success with out empty; only a file that cannot be opened or a read error
// gives false.
bool read_file(const std::string &path, std::vector<uint8_t> &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// remove takes files and empty folders alike. A nonzero result stops the walk, leaving the rest of
// the tree in place.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// FTW_DEPTH visits a folder after its contents, so it is empty when its turn comes. FTW_PHYS keeps
// the walk from following symbolic links out of the tree.
void remove_tree(const std::string &root) { nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// secure/ of the run directory, owner only, and its key pair for images.
bool key_pair(const std::string &secure, bool *made, std::string *why) {
    if (mkdir(secure.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create " + secure + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    // lstat makes a symbolic link fail the folder test instead of being followed. The chmod
    // matters for a folder that was already there, whose mode mkdir did not set.
    if (lstat(secure.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || chmod(secure.c_str(), 0700) != 0) {
        *why = secure + " is not a folder this user can protect";
        return false;
    }
    const std::string priv = secure + "/" + sim_tz::kSigningKeyFile, pub = secure + "/" + sim_tz::kTrustedKeyFile;
    *made = false;
    // An existing pair is reused only when both halves are readable; if either is missing, a new
    // pair is made for both paths.
    if (access(priv.c_str(), R_OK) == 0 && access(pub.c_str(), R_OK) == 0) {
        if (chmod(priv.c_str(), 0600) == 0) return true;
        *why = "cannot protect " + priv + ": " + strerror(errno);
        return false;
    }
    std::string error;
    if (sim_tz::make_key_pair(priv, pub, &error) != 0) {
        *why = "cannot make the key pair for secure application images: " + error;
        return false;
    }
    *made = true;
    return true;
}

}  // namespace

bool seed_flash(const std::string &run_dir, const std::string &flash, const FlashSeed &what,
                const std::function<void(const std::string &)> &note, std::string *why) {
    // The debug flag alone does not count as something to seed.
    if (!what.secure_apps && !what.test_module) return true;
    if (access(what.fs_image_tool.c_str(), X_OK) != 0) {
        *why = "cannot find fs_image at " + what.fs_image_tool + " (build it first)";
        return false;
    }
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    std::string seed = run_dir + "/.seed.XXXXXX";
    if (mkdtemp(seed.data()) == nullptr) {
        *why = std::string("cannot make a seed folder: ") + strerror(errno);
        return false;
    }
    // The packed image sits beside the seed folder, not in it, so it stays out of the tree being
    // packed and needs its own unlink.
    const std::string image = seed + ".img";
    // Notes are collected and passed on only once every step has worked, so a failed run reports
    // nothing but its reason.
    std::vector<std::string> notes;
    bool ok = true;
    if (what.secure_apps) {
        const std::string secure = run_dir + "/secure";
        bool made = false;
        ok = key_pair(secure, &made, why);
        if (ok)
            notes.push_back((made ? "new key pair for secure application images in " : "key pair for secure application images in ") +
                            secure);
        for (const SecureApp &app : kSecureApps) {
            // Also stops before the first application when the key pair failed, which keeps that
            // reason in *why.
            if (!ok) break;
            std::vector<uint8_t> signed_image;
            std::string error;
            const std::string body = app.body;
            const std::string path = std::string(kSecureAppDir) + "/" + app.name + ".sec";
            ok = sim_tz::make_image(secure + "/" + sim_tz::kSigningKeyFile, app.name, app.kind,
                                    std::vector<uint8_t>(body.begin(), body.end()), signed_image, &error) == 0;
            if (!ok) *why = "cannot sign " + path + ": " + error;
            else if (!(ok = put_file(seed, path, signed_image))) *why = "cannot write " + path + " into the seed";
            else notes.push_back("secure application " + path + " signed with its private key");
        }
    }
    if (ok && what.test_module) {
        std::vector<uint8_t> elf;
        ok = read_file(what.test_module_elf, elf) && put_file(seed, "/core/file_load", elf);
        if (!ok) *why = "cannot find the test module at " + what.test_module_elf + " (build it first)";
        else notes.push_back(std::string("test module") + (what.test_module_debug ? " (debug form)" : "") +
                             " seeded as /core/file_load");
    }
    if (ok && what.test_module_debug) {
        // The debugger reaches the stub on port 0x21D: the USB composition
        // with SER6 (the setting's one byte).
        const std::vector<uint8_t> composition = {kDebugComposition};
        ok = put_file(seed, "/nv/item_files/hsusb/device_composition", composition);
        if (!ok) *why = "cannot write the USB composition into the seed";
        else notes.push_back("USB composition 86 (SER6 for the debugger)");
    }
    // The flash is touched only here, after the whole tree is complete, and the write runs only if
    // the pack succeeded.
    if (ok && !(run_tool({what.fs_image_tool, "pack", seed, image}) &&
                run_tool({what.fs_image_tool, "write", image, flash}))) {
        ok = false;
        *why = "fs_image could not pack or write the seed";
    }
    // Failures after mkdtemp fall through to this point instead of returning, so the folder and
    // image are removed either way. The image may not exist yet, so the result of unlink is
    // ignored.
    remove_tree(seed);
    unlink(image.c_str());
    if (ok)
        for (const std::string &n : notes) note(n);
    return ok;
}

bool set_env(const std::string &tool, const std::string &flash, const std::string &name, const std::string &value,
             std::string *why) {
    if (name.empty() || name.find_first_of("= \t\n") != std::string::npos) {
        *why = "\"" + name + "\" is not a variable name";
        return false;
    }
    if (access(tool.c_str(), X_OK) != 0) {
        *why = "cannot find fw_env at " + tool + " (build it first)";
        return false;
    }
    std::vector<std::string> argv = {tool, "set", flash, name};
    // An empty value is left out rather than passed as an empty argument: the tool then gets
    // "set", the flash and the name only.
    if (!value.empty()) argv.push_back(value);
    if (!run_tool(argv)) {
        *why = "fw_env could not set " + name + " in " + flash;
        return false;
    }
    return true;
}

}  // namespace launch
