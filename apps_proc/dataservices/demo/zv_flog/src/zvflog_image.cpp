// The flash-log service's image commands: an image pushed into a raw flash
// partition page by page, and application modules loaded, checked, started
// and stopped in five slots.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "txm_module.h"
#include "txm_module_load.h"
#include "zvapi_fs.h"
#include "zvflog_state.h"

namespace {

using namespace zvflog;

#define FLOG(...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, __VA_ARGS__)

constexpr uint32_t kModuleSlots = 5;
// 1920000 ticks for 100 ms means a clock of 19.2 MHz, or 19200 ticks per millisecond; use that
// rate when changing the pause.
constexpr xo_ticks kStopPause = 1920000;   // 100 ms

// in_use is 1 for a taken slot, and other values count as free. The member defaults describe an
// empty slot, so assigning a fresh zvflog_module_slot{} is how the code frees one.
struct zvflog_module_slot {
    char name[kPathField] = {};
    txm_module_instance instance{};
    uint32_t in_use = 0;
};

zvflog_module_slot g_modules[kModuleSlots];

// ---- flash push --------------------------------------------------------------

void flash_error() {
    FLOG("Zvflog_Push_Ftl_util: Error\n");
    release_flash();
}

// Writes the whole page buffer at next_page, then moves on and empties the buffer. On failure it
// returns -1 with the state unchanged, and the caller has to abandon the push.
int write_page() {
    FLOG("Zvflog_Write_To_lpa: Writing to Flash Memory\n");
    const int32_t rc = zvapi_FTL_Write_lpa(g_state.flash.handle, g_state.flash.next_page, 1, g_state.flash.page);
    if (rc != 0) {
        FLOG("Zvflog_Write_To_lpa : Writing to flash failed with error %d\n", int(rc));
        return -1;
    }
    ++g_state.flash.next_page;
    // The last page is written in full even when partly filled, so stale bytes of the page before
    // must not remain. With a total of 5000 bytes, the third page holds 904 image bytes and 1144
    // zeros.
    memset(g_state.flash.page, 0, kPageBytes);
    g_state.flash.in_page = 0;
    return 0;
}

// Handles packet 1 of a push, whose payload is "partition:image" and whose total is the image size
// in bytes. Success sends no reply here; the answer comes from flash_data once the last byte is
// written or something fails.
void flash_open(const zvflog_packet &p) {
    const size_t colon = p.payload.find(':');
    if (colon == std::string_view::npos) {
        FLOG(" ZVFLOG_Push_FTL_Cmd partition name not found\n");
        return;
    }
    const std::string_view part = p.payload.substr(0, colon);
    const std::string_view image = p.payload.substr(colon + 1);
    if (part.size() <= 2 || image.empty()) return;
    // A zero byte inside the name would cut it short at c_str(), and a different partition from
    // the one named would be opened.
    if (part.size() > ZVAPI_FTL_NAME_MAX || part.find('\0') != std::string_view::npos ||
        image.size() >= kLongField) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    // A push still under way is closed and freed first, as its handle and buffer would otherwise
    // be overwritten and lost. The checks above come earlier, so a packet they turn down leaves
    // that push untouched.
    release_flash();
    g_state.partition = std::string(part);
    g_state.path = std::string(image);
    FLOG("ZVFLOG_Push_FTL_Cmd : Partition Name %s and Binary Name %s\n", g_state.partition.c_str(),
         g_state.path.c_str());
    if (zvapi_FTL_Open(&g_state.flash.handle, g_state.partition.c_str()) != 0) {
        FLOG(" ZVFLOG_Push_FTL_Cmd partition Open Failed\n");
        // With a null handle, a later release_flash does not try to close a partition that never
        // opened.
        g_state.flash.handle = nullptr;
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    zvapi_FTL_info info{};
    const int32_t rc = zvapi_FTL_Get_info(g_state.flash.handle, &info);
    if (rc != 0) {
        FLOG(" ZVFLOG_Push_FTL_Cmd partition get info Failed Error: %d\n", int(rc));
        release_flash();
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    FLOG("ZVFLOG_Push_FTL_Cmd: Block Info  lpa_count %d  lpa_size_in_kbytes %d erase_block_count %d : "
         "erase_block_size_in_kbytes %d\n",
         int(info.lpa_count), int(info.lpa_size_in_kbytes), int(info.erase_block_count),
         int(info.erase_block_size_in_kbytes));
    // Widened to 64 bits before multiplying so a large partition does not wrap: 32 blocks of 128
    // KB give 4194304 bytes. The size is compared before the erase, so an image that is too large
    // leaves the old contents in place.
    const uint64_t room = uint64_t(info.erase_block_count) * info.erase_block_size_in_kbytes * 1024u;
    // The image goes in whole pages of 2048 bytes: a partition with other
    // pages would get a garbled image.
    if (p.total > room || info.lpa_size_in_kbytes * 1024u != kPageBytes) {
        FLOG(" ZVFLOG_Push_FTL_Cmd partition Not enough memory in partition\n");
        release_flash();
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    FLOG("Erase block count value is new build%d\n", int(info.erase_block_count));
    // The whole partition is erased, not just the blocks the image needs. From here on the old
    // contents are gone, even if the push fails later.
    const int32_t erased = zvapi_FTL_Erase_block(g_state.flash.handle, 0, info.erase_block_count);
    if (erased != 0) {
        FLOG(" ZVFLOG_Push_FTL_Cmd Erase Flash Partition Failed with Error: %d\n", int(erased));
        release_flash();
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    FLOG(" ZVFLOG_Push_FTL_Cmd  block size =%d \n", int(kPageBytes));
    // A non-null page also marks an open push, which flash_data tests, so it is allocated only
    // after the erase succeeded. Zeroed memory gives the first page the same padding as later
    // ones.
    g_state.flash.page = static_cast<uint8_t *>(calloc(kPageBytes, 1));   // zvflog_alloc_page_buffer
    if (g_state.flash.page == nullptr) {
        FLOG(" ZVFLOG_Push_FTL_Cmd Failed to allocate block buffer memory\n");
        release_flash();
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    g_state.flash.next_page = g_state.flash.in_page = g_state.flash.written = 0;
    // This packet was number 1, so the first data packet has to be number 2.
    g_state.last = 1;
    g_state.total = p.total;
}

// Appends one packet to the page buffer, writing a page out when the data runs past its end.
// Packets before the last get no reply on success.
void flash_data(const zvflog_packet &p) {
    // Data carries no offset and is simply appended, so a skipped or repeated packet would shift
    // the rest of the image. Any break in the sequence ends the push.
    if (g_state.flash.page == nullptr || p.number != uint16_t(g_state.last + 1)) {
        FLOG("Zvflog_Push_Ftl_util: Out of order packet received expected ID  %d and received id %d\n",
             int(g_state.last + 1), int(p.number));
        respond(p.session, ZVFLOG_RESULT_FAIL);
        flash_error();
        return;
    }
    const auto *data = reinterpret_cast<const uint8_t *>(p.payload.data());
    uint32_t left = uint32_t(p.payload.size());
    // Only the total from packet 1 was checked against the partition size, so data beyond it is
    // refused.
    if (g_state.flash.written + left > g_state.total) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        flash_error();
        return;
    }
    // With 1500 bytes in the page and 1000 arriving, 548 fill the page, it is written, and 452
    // start the next one. A packet that ends exactly at the page end does not write yet; the full
    // page waits for more data or for the end of the image.
    if (g_state.flash.in_page + left > kPageBytes) {
        const uint32_t fill = kPageBytes - g_state.flash.in_page;
        memcpy(g_state.flash.page + g_state.flash.in_page, data, fill);
        g_state.flash.in_page = kPageBytes;
        g_state.flash.written += fill;
        data += fill;
        left -= fill;
        if (write_page() != 0) {
            respond(p.session, ZVFLOG_RESULT_FAIL);
            flash_error();
            return;
        }
    }
    memcpy(g_state.flash.page + g_state.flash.in_page, data, left);
    g_state.flash.in_page += left;
    g_state.flash.written += left;
    g_state.last = p.number;
    // written counts bytes taken into the buffer, not bytes already on flash, so the last page is
    // still pending when the two are equal.
    if (g_state.flash.written != g_state.total) {
        FLOG("Zvflog_Push_Ftl_util: 2KB Page Data not Full\n");
        return;
    }
    FLOG("Zvflog_Push_Ftl_util: End of Data Received\n");
    if (g_state.flash.in_page != 0 && write_page() != 0) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        flash_error();
        return;
    }
    // Release comes before the OK, so the partition is closed by the time the sender hears of
    // success.
    release_flash();
    FLOG("Zvflog_Push_Ftl_util: Command Successful sent OK to script\n");
    respond(p.session, ZVFLOG_RESULT_OK);
}

// ---- modules -----------------------------------------------------------------

int zvflog_find_module_slot(std::string_view name) {
    // found also stops the loop, so the lowest matching index wins and -1 remains when nothing
    // matches.
    int found = -1;
    for (uint32_t i = 0; i < kModuleSlots && found < 0; ++i)
        if (g_modules[i].in_use == 1 && strncmp(g_modules[i].name, std::string(name).c_str(), 4) == 0)
            found = int(i);
    FLOG("ZVFLOG APP instance %d\n", found);
    return found;
}

// Returns the lowest free index or -1. It reserves nothing; the caller has to set in_use.
int zvflog_find_free_module_slot() {
    for (uint32_t i = 0; i < kModuleSlots; ++i)
        if (g_modules[i].in_use != 1) {
            FLOG("ZVFLOG Found empty app slot %d\n", int(i));
            return int(i);
        }
    FLOG("ZVFLOG Unable to find empty app slot\n");
    return -1;
}

// Loads, checks and starts the module of slot; 1 or 255.
uint8_t load_and_start(zvflog_module_slot &slot, uint32_t source, const std::string &path) {
    txm_module_instance *m = &slot.instance;
    FLOG("ZVFLOG Setting the Storage type as %d  \n", int(source));
    // For source 0 the path is a file under /datatx/; otherwise it is a partition name.
    if (txm_module_set_load_source(m, source) != 0) {
        FLOG("ZVFLOG Module failed to set storage type %s \n", slot.name);
        return ZVFLOG_RESULT_FAIL;
    }
    FLOG("ZVFLOG Loading the Module via Module Loader %s \n", slot.name);
    FLOG("ZVFLOG Loading the Module via Module Loader Module Path %s \n", path.c_str());
    int32_t rc = txm_module_manager_file_load(m, slot.name, 0, path.c_str());
    if (rc != 0) {
        FLOG("ZVFLOG Module failed to load module %s with ret value as %d \n", slot.name, int(rc));
        return ZVFLOG_RESULT_FAIL;
    }
    // Only an image the secure world accepted runs: one without the record
    // it checks (not ELF) is refused as a failed check.
    if (m->secure == nullptr || zvrt_txm_module_secure_release(m) != 0) {
        FLOG("oem_app_load : Module name %s file Integrity failed \n", slot.name);
        // Unloading here matters to process_module_load, which frees the slot only when
        // instance.id is 0.
        txm_module_manager_unload(m);
        return ZVFLOG_RESULT_FAIL;
    }
    if (zvrt_txm_module_map_memory(m) != 0) {
        txm_module_manager_unload(m);
        return ZVFLOG_RESULT_FAIL;
    }
    FLOG("ZVFLOG Module Starting Module %s \n", slot.name);
    if (txm_module_manager_start(m) != 0) {
        FLOG("ZVFLOG Module Starting Module failed %s \n", slot.name);
        return ZVFLOG_RESULT_FAIL;
    }
    FLOG("ZVFLOG Module Successfully Started %s \n", slot.name);
    return ZVFLOG_RESULT_OK;
}

}  // namespace

namespace zvflog {

// Can be called in any state: a null handle is skipped, free accepts null, and the reset makes a
// second call harmless. The partition, path, last and total fields of g_state are left as they
// are.
void release_flash() {
    if (g_state.flash.handle != nullptr) zvapi_FTL_Close(&g_state.flash.handle);
    g_state.flash.handle = nullptr;
    free(g_state.flash.page);
    g_state.flash = FlashWrite{};
}

// Number 1 opens a push even in the middle of another; other numbers are taken as data.
void process_flash_push(const zvflog_packet &p) {
    FLOG("ZVFLOG Process Push flash Command Called  and pkt id %d\n", int(p.number));
    if (p.number == 1)
        flash_open(p);
    else
        flash_data(p);
}

// A load is a single packet, so higher numbers are refused. With source 0 the payload is a file
// name; otherwise it is "partition:module".
void process_module_load(const zvflog_packet &p, uint32_t source) {
    if (p.number > 1) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    FLOG("ZVFLOG App Load Start Command \n");
    // A packet from another session leaves name and path empty, and they go on like that to the
    // name check below.
    const bool session = p.session == g_state.session;
    std::string name, path;
    if (session && source == 0) {
        FLOG("ZVFLOG App Load Start Command EFS\n");
        name = std::string(p.payload);
        path = "/datatx/" + name;
    } else if (session) {
        FLOG("ZVFLOG App Load Start Command NAND\n");
        const size_t colon = p.payload.find(':');
        if (colon == std::string_view::npos) {
            FLOG(" ZVFLOG_App_Load_Start partition name not found\n");
            respond(p.session, ZVFLOG_RESULT_FAIL);
            return;
        }
        path = std::string(p.payload.substr(0, colon));
        name = std::string(p.payload.substr(colon + 1));
    }
    // The 8 is the length of "/datatx/" and the 1 is the terminator, so prefix and name together
    // fit in kPathField. Refusing a slash keeps the file directly in that directory. For source 0
    // the path needs no check of its own, being the fixed prefix plus the checked name.
    if (!safe_name(name, kPathField - 1 - 8) || name.find('/') != std::string::npos ||
        (source != 0 && !safe_name(path, ZVAPI_FTL_NAME_MAX))) {
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    FLOG("ZVFLOG Module Name EFS: %s and Module path %s\n", name.c_str(), path.c_str());
    if (source == 0) {
        int32_t fd = -1;
        // Opened only to learn that the file is there, before a slot is taken; the loader gets the
        // path, not this descriptor.
        if (fs_open(path.c_str(), ZVAPI_FS_O_RDONLY, &fd) != 0) {
            FLOG("ZVFLOG Module Returning invalid file handle \n");
            respond(p.session, ZVFLOG_RESULT_FAIL);
            return;
        }
        fs_close(fd);
    }
    const int index = zvflog_find_free_module_slot();
    if (index < 0) {
        FLOG("ZVFLOG Unable to find empty slot for module %s\n", name.c_str());
        respond(p.session, ZVFLOG_RESULT_FAIL);
        return;
    }
    FLOG("ZVFLOG Found empty slot with index id %d\n", index);
    zvflog_module_slot &slot = g_modules[index];
    slot = zvflog_module_slot{};
    snprintf(slot.name, sizeof slot.name, "%s", name.c_str());
    slot.in_use = 1;
    // After a failure the slot is kept while instance.id is non-zero, because clearing it would
    // lose the table's record of a module that is still loaded.
    const uint8_t result = load_and_start(slot, source, path);
    // A slot whose module did not load or pass its check is free again.
    if (result != ZVFLOG_RESULT_OK && slot.instance.id == 0) slot = zvflog_module_slot{};
    respond(p.session, result);
}

// Takes a module down in the reverse order of loading: stop, unmap, unload, then free the slot.
// The OK goes out only after the unload succeeded.
void zvflog_process_module_stop(const zvflog_packet &p) {
    FLOG("ZVFLOG App Load Start Command \n");
    std::string name;
    if (p.session == g_state.session) {
        name = std::string(p.payload.substr(0, std::min<size_t>(p.payload.size(), kPathField - 1)));
        FLOG("ZVFLOG Module Name : %s \n", name.c_str());
    }
    const int index = zvflog_find_module_slot(name);
    if (index < 0) {
        FLOG("ZVFLOG Module not present %s \n", name.c_str());
        return;
    }
    FLOG("ZVFLOG Module Stop Called with module index %d\n", index);
    zvflog_module_slot &slot = g_modules[index];
    if (txm_module_manager_stop(&slot.instance) != 0) {
        FLOG("ZVFLOG Module Starting Module failed %s \n", slot.name);
        return;
    }
    // Gives whatever is still winding down after the stop 100 ms before its memory mapping goes.
    zvrt_sleep_basic(kStopPause);
    zvrt_txm_module_unmap_memory(&slot.instance);
    FLOG("ZVFLOG Module Stopped Successfully\n");
    if (txm_module_manager_unload(&slot.instance) != 0) {
        FLOG("ZVFLOG Module failed to unload module %s \n", slot.name);
        return;
    }
    FLOG("ZVFLOG Module unloaded successfully\n");
    respond(p.session, ZVFLOG_RESULT_OK);
    // Cleared only at the end: the early returns above keep in_use at 1, so the module can still
    // be found by name.
    slot = zvflog_module_slot{};
    FLOG("ZVFLOG Module Stopped Successfully with index %d\n", index);
}

// Resets the table only. It stops and unloads nothing, and the stop command can no longer find a
// module that was listed.
void forget_modules() {
    for (zvflog_module_slot &s : g_modules) s = zvflog_module_slot{};
}

}  // namespace zvflog
