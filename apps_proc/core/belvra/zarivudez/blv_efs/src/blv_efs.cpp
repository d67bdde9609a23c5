// Modem file get and put: one client of the remote file service per call.
#include "blv_efs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "blv_efs_client.h"
#include "blv_ipc.h"
#include "blv_print.h"
#include "cm_request.h"
#include "efs_get_put_v01.h"
#include "memheap.h"
#include "zv_rtos.h"

namespace {

constexpr uint32_t kTimeoutMs = 30000;
constexpr uint32_t kOpenFlags = 0x20098, kFileMode = 0777;
constexpr uint32_t kPriority = 152, kStackBytes = 8192;
constexpr int kNoStack = 315;
constexpr const char *kFeatureControl = "nv/item_files/gps/cgps/ulp/tle/gnss_vornt_feature_control";
constexpr const char *kAutoselect = "/nv/item_files/mcfg/mcfg_autoselect_by_uim";

const char *const kErrnoNames[] = {
    "ENOERR", "EPERM", "ENOENT", "EEXIST", "EBADF", "ENOMEM", "EACCES", "EBUSY", "EXDEV", "ENODEV", "ENOTDIR",
    "EISDIR", "EINVAL", "EMFILE", "ETXTBSY", "ENOSPC", "ESPIPE", "ENAMETOOLONG", "ENOTEMPTY", "ELOOP", "EILSEQ",
    "ESTALE", "EDQUOT", "ENOCARD", "EBADFMT", "ENOTITM", "EROLLBACK", "FS_ERANGE", "EEOF", "EUNKNOWN_SFAT",
    "EUNKNOWN_HFAT"};

// Heap records, zeroed, freed on every way out.
template <typename T>
struct HeapRecord {
    T *p = static_cast<T *>(sys_malloc(sizeof(T)));
    HeapRecord() {
        if (p != nullptr) memset(p, 0, sizeof(T));
    }
    ~HeapRecord() { sys_free(p); }
    HeapRecord(const HeapRecord &) = delete;
    HeapRecord &operator=(const HeapRecord &) = delete;
};

bool path_ok(const char *path) {
    if (path == nullptr) return false;
    const size_t n = strnlen(path, BLV_EFS_PATH_MAX + 1);
    return n >= 1 && n <= BLV_EFS_PATH_MAX;
}

template <typename Req>
void set_path(Req *req, const char *path) {
    const size_t n = strlen(path);
    memcpy(req->path, path, n + 1);
    req->path_len = uint32_t(n + 1);
}

void efs_thread(uint32_t) {
    const uint8_t autoselect = 5;
    blv_efs_put(kAutoselect, &autoselect, 1);
}


}  // namespace

namespace blv_efs_internal {

int get_answer(const efs_get_resp_msg_v01 &resp, void *buffer, uint32_t length) {
    if (resp.resp.result != ZVMI_RESULT_SUCCESS || resp.efs_errno_valid) return -1;
    // An answer without its data leaves the buffer as it was; a shorter
    // file gives what it holds.
    if (!resp.data_valid) return -1;
    const uint32_t n = std::min({length, resp.data_len, uint32_t(ZVMI_EFS_DATA_MAX)});
    if (n != 0) memcpy(buffer, resp.data, n);
    return int(n);
}

int put_answer(const efs_put_resp_msg_v01 &resp) {
    if (resp.resp.result != ZVMI_RESULT_SUCCESS) {
        blv_printf("[%d] [%d] ZVMI service framework error. Check client", int(resp.resp.result),
                   int(resp.resp.error));
        return -1;
    }
    if (resp.efs_errno_valid) {
        blv_printf("efs error[%d]: %s\n", int(resp.efs_errno), blv_efs_errno_str(resp.efs_errno));
        return -1;
    }
    return 0;
}

Client::Client() {
    if (init() != 0) blv_printf("zv_init_service failed: svc[ZVMI_EFS_GET_PUT]\n");
}

Client::~Client() {
    if (handle_ != 0) zvmi_client_release(handle_);
}

int Client::init() {
    const int e = zv_init_service_lines(EFS_GET_PUT_V01_SERVICE_OBJECT(), &handle_, "\n");
    if (e != 0) handle_ = 0;
    return e;
}

}  // namespace blv_efs_internal

extern "C" {

const char *blv_efs_errno_str(int err) {
    return err >= 0 && size_t(err) < sizeof kErrnoNames / sizeof kErrnoNames[0] ? kErrnoNames[err] : "EUNKNOWN";
}

int blv_efs_get(const char *path, void *buffer, uint32_t length) {
    if (!path_ok(path) || length > BLV_EFS_IO_MAX || (buffer == nullptr && length != 0)) return -1;
    HeapRecord<efs_get_req_msg_v01> req;
    HeapRecord<efs_get_resp_msg_v01> resp;
    if (req.p == nullptr || resp.p == nullptr) return -1;
    set_path(req.p, path);
    req.p->size_valid = 1;
    req.p->size = length;
    blv_efs_internal::Client client;
    const zvmi_client_error e = zvmi_client_send_msg_sync(client.handle(), ZVMI_EFS_GET_REQ, req.p, sizeof *req.p,
                                                          resp.p, sizeof *resp.p, kTimeoutMs);
    if (e != ZVMI_NO_ERR) return -1;
    return blv_efs_internal::get_answer(*resp.p, buffer, length);
}

int blv_efs_put(const char *path, const void *data, uint32_t length) {
    if (!path_ok(path) || length > BLV_EFS_IO_MAX || (data == nullptr && length != 0)) return -1;
    HeapRecord<efs_put_req_msg_v01> req;
    HeapRecord<efs_put_resp_msg_v01> resp;
    if (req.p == nullptr || resp.p == nullptr) return -1;
    set_path(req.p, path);
    req.p->data_len = length;
    if (length != 0) memcpy(req.p->data, data, length);
    req.p->oflag = kOpenFlags;
    req.p->mode = kFileMode;
    blv_efs_internal::Client client;
    const zvmi_client_error e = zvmi_client_send_msg_sync(client.handle(), ZVMI_EFS_PUT_REQ, req.p, sizeof *req.p,
                                                          resp.p, sizeof *resp.p, kTimeoutMs);
    if (e != ZVMI_NO_ERR) {
        blv_printf("[%d] ZVMI client send msg sync failed", int(e));
        return -1;
    }
    return blv_efs_internal::put_answer(*resp.p);
}

int blv_nv_item_get(int item, void *buffer, uint32_t length) {
    char path[32];
    snprintf(path, sizeof path, "/nvm/num/%d", item);
    return blv_efs_get(path, buffer, length);
}

int blv_nv_item_put(int item, const void *data, uint32_t length) {
    char path[32];
    snprintf(path, sizeof path, "/nvm/num/%d", item);
    return blv_efs_put(path, data, length);
}

// Also known as blv_nv_write_imei.
int blv_nv_imei_write(const char *imei) {
    if (imei == nullptr || strnlen(imei, 16) != 15 || strspn(imei, "0123456789") != 15) return -1;
    uint8_t item[9] = {0x08, uint8_t((imei[0] - '0') << 4 | 0xA)};
    for (int i = 1, k = 2; i < 15; i += 2, ++k) item[k] = uint8_t((imei[i] - '0') | (imei[i + 1] - '0') << 4);
    return blv_nv_item_put(550, item, sizeof item);
}

int blv_nv_5153_write(const char *value) {
    if (value == nullptr || value[0] == '\0' || strnlen(value, 4) > 3 || strspn(value, "0123456789") != strlen(value))
        return -1;
    const int v = atoi(value);
    if (v > 255) return -1;
    const uint8_t b = uint8_t(v);
    return blv_nv_item_put(5153, &b, 1);
}

int blv_vorn_feature_control_get(uint8_t *value) {
    char path[80];
    snprintf(path, sizeof path, "/%s", kFeatureControl);
    return blv_efs_get(path, value, 1);
}

int blv_vorn_feature_control_put(const uint8_t *value) { return blv_efs_put(kFeatureControl, value, 1); }

int blv_efs_init(void) {
    // The thread's record and stack stay with it after it ends, as the
    // thread list keeps pointing at it.
    void *stack = sys_malloc(kStackBytes);
    auto *thread = static_cast<TX_THREAD *>(sys_malloc(sizeof(TX_THREAD)));
    if (stack == nullptr || thread == nullptr) {
        sys_free(stack);
        sys_free(thread);
        blv_printf("ERROR: %s: malloc failed\n\r", "blv_efs_init");
        return kNoStack;
    }
    memset(thread, 0, sizeof *thread);
    const uint32_t rc =
        tx_thread_create(thread, "blv_efs_thread", efs_thread, 0, stack, kStackBytes, kPriority, kPriority, 0, 1);
    if (rc != TX_SUCCESS) {
        sys_free(stack);
        sys_free(thread);
        blv_printf("Failed to create thread for command (%u).\n\r", unsigned(rc));
        return -1;
    }
    blv_thread_list_add(thread);
    return 0;
}

}  // extern "C"
