// The application-module loader at start-up: the lists of modules in the
// file system and in raw flash, each module loaded, authenticated, mapped
// and started through the module manager.
#include "iotapp_dam_app_load.h"

#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "iotapp_log.h"
#include "msg.h"
#include "txm_module.h"
#include "txm_module_load.h"

namespace {

constexpr uint32_t kListMax = 2048;
constexpr uint32_t kNameMax = 136;
constexpr uint32_t kStorageEfs = 0;
constexpr uint32_t kStorageNand = TXM_MODULE_LOAD_SOURCE_RAW_FLASH;

struct LoaderState {
    txm_module_instance instances[IOTAPP_APP_MAX];
    uint32_t loaded;
};
LoaderState g;

// Copies len characters into a 136-byte buffer; false (nothing copied)
// when they do not fit: a cut path could name another file.
bool fit(char (&out)[kNameMax], const char *s, size_t len) {
    if (len >= kNameMax) return false;
    memcpy(out, s, len);
    out[len] = '\0';
    return true;
}

// The list file's text with ";" appended; false when it cannot be read.
bool read_list(const char *file, char (&text)[kListMax + 2]) {
    const int fd = efs_open(file, EFS_O_RDONLY, 0);
    if (fd < 0) return false;
    const int32_t n = efs_read(fd, text, kListMax);
    efs_close(fd);
    if (n < 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "oem_app_load : Module name list read failed %s\n", file);
        return false;
    }
    text[n] = ';';
    text[n + 1] = '\0';
    return true;
}

// Loads, checks, maps and starts one module into the next free instance.
void load_one(uint32_t storage, const char *path, const char *name) {
    txm_module_instance *m = &g.instances[g.loaded];
    memset(static_cast<void *>(m), 0, sizeof *m);
    const int index = int(g.loaded);
    if (txm_module_set_load_source(m, storage) != 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "ZVFLOG Module failed to set storage type %s \n", name);
        return;
    }
    if (txm_module_manager_file_load(m, name, 0, path) != 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "oem_app_load : Module name %s failed file load and index %d\n", name, index);
        return;
    }
    // An image in ELF form runs only once the secure world accepted it;
    // only ELF images carry the record it checks.
    if (m->secure != nullptr && zvrt_txm_module_secure_release(m) != 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "oem_app_load : Module name %s file Integrity failed  at index %d\n", name, index);
        txm_module_manager_unload(m);
        return;
    }
    // The module's address space and protection, its region mapped there
    // and into the kernel's space.
    if (zvrt_txm_module_map_memory(m) != 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "oem_app_load : Module name %s failed setup mmu and index %d\n", name, index);
        txm_module_manager_unload(m);
        return;
    }
    if (txm_module_manager_start(m) != 0) {
        IOTAPP_LOG(MSG_LVL_ERROR, "oem_app_load : Module name %s failed module start and index %d\n", name, index);
        txm_module_manager_unload(m);
        return;
    }
    ++g.loaded;
}

void load_list(uint32_t storage) {
    const bool efs = storage == kStorageEfs;
    if (!efs && storage != kStorageNand) {
        IOTAPP_LOG(MSG_LVL_ERROR, "oem_app_load : Invalid Storage Type\n");
        return;
    }
    const char *file = efs ? IOTAPP_APP_LIST_EFS : IOTAPP_APP_LIST_NAND;
    if (efs) IOTAPP_LOG(MSG_LVL_HIGH, "oem_app_load : Module name list EFS %s\n", file);
    else IOTAPP_LOG(MSG_LVL_HIGH, "oem_app_load : Module name list NAND %s\n", file);
    static char text[kListMax + 2];
    if (!read_list(file, text)) return;
    IOTAPP_LOG(MSG_LVL_HIGH, "oem_app_load : Module name list %s\n", text);
    for (const char *at = text; *at != '\0' && g.loaded < IOTAPP_APP_MAX;) {
        const char *end = strchr(at, ';');
        if (end == nullptr) break;
        const char *entry = at;
        const size_t len = size_t(end - at);
        at = end + 1;
        if (len == 0) continue;
        char name[kNameMax], path[kNameMax];
        if (efs) {
            static constexpr size_t kDir = sizeof IOTAPP_APP_DIR - 1;
            if (!fit(name, entry, len) || !fit(path, IOTAPP_APP_DIR, kDir) || kDir + len >= kNameMax) {
                IOTAPP_LOG(MSG_LVL_ERROR, "oem_app_load : Module entry of %u characters too long, skipped\n",
                           unsigned(len));
                continue;
            }
            memcpy(path + kDir, entry, len);
            path[kDir + len] = '\0';
            IOTAPP_LOG(MSG_LVL_HIGH, "oem_app_load : Module name %s\n", name);
            IOTAPP_LOG(MSG_LVL_HIGH, "oem_app_load : Module path %s\n", path);
            const int fd = efs_open(path, EFS_O_RDONLY, 0);
            if (fd < 0) continue;
            efs_close(fd);
        } else {
            const char *colon = static_cast<const char *>(memchr(entry, ':', len));
            if (colon == nullptr) break;
            if (!fit(path, entry, size_t(colon - entry)) || !fit(name, colon + 1, len - size_t(colon - entry) - 1)) {
                IOTAPP_LOG(MSG_LVL_ERROR, "oem_app_load : Module entry of %u characters too long, skipped\n",
                           unsigned(len));
                continue;
            }
        }
        load_one(storage, path, name);
    }
}

}  // namespace

extern "C" {

void oem_app_load(void) {
    IOTAPP_LOG(MSG_LVL_HIGH, "OEM APP LOAD CALLED\n");
    load_list(kStorageEfs);
    load_list(kStorageNand);
    IOTAPP_LOG(MSG_LVL_HIGH, "oem_app_load : Done !!!\n");
}

uint32_t iotapp_dam_app_count(void) { return g.loaded; }

}  // extern "C"

extern "C" void iotapp_dam_app_testing_forget(void) { g = LoaderState{}; }
