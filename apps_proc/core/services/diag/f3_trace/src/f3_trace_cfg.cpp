// Where the F3 RAM trace's configuration comes from, in start-up order:
// the built-in defaults, the device configuration, the NV item files, and
// at run time the diagnostic command 526. A source that cannot be read
// leaves the earlier setting.
#include <cstdio>
#include <cstring>

#include "devcfg.h"
#include "diagpkt.h"
#include "efs.h"
#include "f3_trace.h"
#include "f3_trace_internal.h"
#include "msg.h"

// Fills the trace's two configuration bytes from outside sources and hands them to
// diag_f3_trace_set_config, usually recording which source supplied them. Item files are read
// through the group in g_nv, so registration has to succeed before the first read;
// diag_f3_trace_nvcfg registers on every call. Each start-up function first installs the save
// function in the message service, so messages can reach the trace whichever of them runs. The
// command handler replaces both bytes at run time.
MSG_SSID_REGISTER(MSG_SSID_TRACE);

namespace {

constexpr uint8_t kSsidDiag = 18;
constexpr uint16_t kCmdConfig = 526;
constexpr uint32_t kHdr = sizeof(diagpkt_subsys_hdr_type);
constexpr char kDevice[] = "diag_f3_trace";
constexpr char kGroupName[] = "f3_trace";
constexpr char kListDir[] = "/nv/item_files/conf/";
constexpr uint32_t kPutFlags = EFS_O_AUTODIR | EFS_O_CREAT | EFS_O_RDWR;   // 0x80042
constexpr uint32_t kPutMode = 0x1FF;
constexpr uint32_t kMaxLine = 120;

// An NV item: {name, size in bytes, 0}.
struct ItemRow {
    char name[60];
    uint32_t size;
    uint32_t reserved;
};
// A row's position is its item index less the group's first index, so the order must match the
// F3_TRACE_NV_ numbers.
constexpr ItemRow kItems[] = {
    {"f3_trace_control", 1, 0},
    {"f3_trace_detail", 1, 0},
    {"f3_trace_max_files", 1, 0},
};

// A registered group of items: {first index, last index, directory, rows}.
struct GroupRow {
    uint8_t first;
    uint8_t last;
    char dir[10];
    // Only the pointer is kept, so the rows must outlive the group; kItems is constant and does.
    const ItemRow *rows;
};

struct NvState {
    GroupRow group;
    bool registered;
};
NvState g_nv;

// The list file that names an item for the item-file service holds the
// item's path and a newline; a path too long for a line gives length 0.
uint32_t item_path(char *out, size_t size, const char *dir, const char *name) {
    // snprintf returns the length the whole path needs, so a result of size or more means it was
    // cut. The control item's path takes 47 characters.
    const int n = std::snprintf(out, size, "/nv/item_files/%s/%s/%s", kGroupName, dir, name);
    return n < 0 || size_t(n) >= size ? 0 : uint32_t(n);
}

// Writes the missing list files, then makes the group readable. A failed write does not stop the
// loop, but the group is then not stored and an earlier registration stays as it was.
bool f3_trace_nv_register_items(uint32_t group, uint32_t first, uint32_t last, const ItemRow *rows,
                    const char *dir) {
    if (rows == nullptr || first > last) return false;
    if (group != 0) {
        MSG_LOG_HASHED(MSG_LVL_HIGH, "F3 trace: unknown item group %u", group);
        return false;
    }
    bool ok = true;
    for (uint32_t i = first; i <= last; ++i) {
        char list[64], line[kMaxLine + 1];
        std::snprintf(list, sizeof list, "%s%s%u%s", kListDir, kGroupName, i - first, ".conf");
        // One byte less is offered so that the newline fits: at most 119 characters of path and
        // the newline make kMaxLine bytes. The newline replaces the terminator, so the line is
        // handled by its length from here on.
        uint32_t length = item_path(line, sizeof line - 1, dir, rows[i - first].name);
        if (length != 0) line[length++] = '\n';
        char seen[kMaxLine + 1];
        // A list file that can be read is left alone; its content is not compared with the line.
        if (efs_get(list, seen, length) != -1) continue;
        if (efs_put(list, line, length, kPutFlags, kPutMode) != 0) {
            MSG_LOG_HASHED(MSG_LVL_HIGH, "F3 trace: list file %u not written", i - first);
            ok = false;
        }
    }
    if (ok) {
        g_nv.group.first = uint8_t(first);
        g_nv.group.last = uint8_t(last);
        std::memset(g_nv.group.dir, 0, sizeof g_nv.group.dir);
        std::strncpy(g_nv.group.dir, dir, sizeof g_nv.group.dir - 1);
        g_nv.group.rows = rows;
        g_nv.registered = true;
    }
    return ok;
}

// Gives 3 when the item is refused before its file is touched and 1 when the file cannot be read;
// f3_trace_nv_read turns both into 1.
uint32_t f3_trace_nv_read_item(uint32_t index, uint32_t size, void *buffer) {
    const GroupRow &gr = g_nv.group;
    if (!g_nv.registered || index < gr.first || index > gr.last) {
        MSG_LOG_HASHED(MSG_LVL_HIGH, "F3 trace: item %u is in no group", index);
        return 3;
    }
    if (gr.rows[index - gr.first].size != size) {
        MSG_LOG_HASHED(MSG_LVL_HIGH, "F3 trace: item %u is not %u bytes", index, size);
        return 3;
    }
    char path[kMaxLine + 1];
    if (item_path(path, sizeof path, gr.dir, gr.rows[index - gr.first].name) == 0) return 3;
    if (efs_get(path, buffer, size) == -1) {
        MSG_LOG_HASHED(MSG_LVL_HIGH, "F3 trace: item %u not read", index);
        return 1;
    }
    return 0;
}

void install() { msg_set_trace_save(f3_trace_save_msg); }

diagpkt_user_table_entry_type kEntries[] = {{kCmdConfig, kCmdConfig, f3_trace_diag_config_handler, 0}};
diagpkt_user_table_type g_table = {0, 255, kSsidDiag, 1, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, kEntries};

}  // namespace

extern "C" {

void f3_trace_nv_init(void) {
    if (!f3_trace_nv_register_items(0, 0, 2, kItems, "config"))
        MSG_LOG_HASHED(MSG_LVL_HIGH, "F3 trace: NV items not registered");
}

uint32_t f3_trace_nv_read(uint32_t index, uint32_t size, void *buffer) {
    return f3_trace_nv_read_item(index, size, buffer) == 0 ? 0 : 1;
}

void diag_f3_trace(void) {
    // A message may arrive before the next line runs: the save path then sets up the ring itself,
    // and the init guard lets only one caller do it.
    install();
    f3_trace_init_once();
    diagpkt_tbl_reg(&g_table);   // f3_trace_diag_register
}

void diag_f3_trace_devcfg(void) {
    install();
    dal_prop_handle h{};
    dal_prop_value v{};
    if (dal_sys_get_property_handle_str(kDevice, &h) != 0 ||
        dal_sys_get_property_value(&h, "diag_f3_trace_control", 0, &v) != 0) {
        MSG_LOG_HASHED(MSG_LVL_HIGH, "F3 trace: no control setting in the device configuration");
        return;
    }
    const uint8_t control = uint8_t(v.val.number);
    // Off clears the detail byte too, which leaves no level accepted, and neither reads the detail
    // property nor changes the recorded source.
    if (!(control & F3_TRACE_CONTROL_ON)) {
        diag_f3_trace_set_config(0, 0);
        return;
    }
    if (dal_sys_get_property_value(&h, "diag_f3_trace_detail", 0, &v) != 0) {
        MSG_LOG_HASHED(MSG_LVL_HIGH, "F3 trace: no detail setting in the device configuration");
        return;
    }
    f3_trace_set_source(F3_TRACE_SOURCE_DEVCFG);
    diag_f3_trace_set_config(control, uint8_t(v.val.number));
}

void diag_f3_trace_nvcfg(void) {
    install();
    f3_trace_info now;
    f3_trace_get_info(&now);
    // The settings in force are the fallback for each item separately, so one readable item can
    // change its byte while the other stays.
    uint8_t control = now.control, detail = now.detail;
    f3_trace_nv_init();
    uint8_t b = 0;
    if (f3_trace_nv_read(F3_TRACE_NV_CONTROL, 1, &b) == 0) control = b;
    if (f3_trace_nv_read(F3_TRACE_NV_DETAIL, 1, &b) == 0) detail = b;
    // Items that repeat the current setting do not count as a source, so the recorded one stays.
    if (control == now.control && detail == now.detail) return;
    f3_trace_set_source(F3_TRACE_SOURCE_NV);
    diag_f3_trace_set_config(control, detail);
}

void *f3_trace_diag_config_handler(void *request, uint16_t length) {
    if (request == nullptr) return diagpkt_err_rsp(DIAG_BAD_PARM_F, nullptr, 0);
    if (length < 8) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
    const auto *r = static_cast<const uint8_t *>(request);
    auto word = [&](uint32_t at) {
        return uint32_t(r[at]) | uint32_t(r[at + 1]) << 8 | uint32_t(r[at + 2]) << 16 |
               uint32_t(r[at + 3]) << 24;
    };
    // The version word is readable from 8 bytes on, the two settings only from 16; lengths 8 to 15
    // are therefore a bad parameter, not a bad length.
    if (word(4) != 0 || length < 16) return diagpkt_err_rsp(DIAG_BAD_PARM_F, request, length);
    f3_trace_set_source(F3_TRACE_SOURCE_DIAG);
    // Only the low byte of each word counts: 0x101 and 0x20B set control 1 and detail 0x0B. The
    // setting holds even when no reply can be allocated below.
    diag_f3_trace_set_config(uint8_t(word(8)), uint8_t(word(12)));
    auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSsidDiag, diagpkt_subsys_get_cmd_code(r), kHdr + 4));
    if (rsp != nullptr) std::memset(rsp + kHdr, 0, 4);
    return rsp;
}

}  // extern "C"
