// Logs for user modules (service numbers 65718 to 65722): every module
// address is checked and copied with the memory layer's ownership checks;
// a record is copied in whole before it is submitted.
#include <cstring>

#include "diag_module.h"
#include "log.h"
#include "memheap.h"
#include "zvrt_mem.h"

namespace {

int32_t to_user(uint32_t dst, const void *src, uint32_t n) {
    return dst != 0 && zvrt_copy_to_user(dst, n, src, n) == 0 ? 0 : -1;
}

int32_t log_module(uint32_t id, uint32_t word0, uint32_t word1, const uint32_t *) {
    switch (id) {
    case DIAG_MODULE_LOG_SUBMIT: {
        log_hdr_type h{};
        if (word0 == 0 || zvrt_copy_from_user(&h, sizeof h, word0, sizeof h) != 0) return -1;
        if (h.len < LOG_HDR_SIZE || h.len > LOG_MAX_RECORD) return -1;
        void *copy = sys_malloc(h.len);
        if (copy == nullptr) return -1;
        int32_t rc = -1;
        // The length is read once: what is submitted is what was copied.
        if (zvrt_copy_from_user(copy, h.len, word0, h.len) == 0) {
            static_cast<log_hdr_type *>(copy)->len = h.len;
            rc = log_submit(copy) ? 0 : -1;
        }
        sys_free(copy);
        return rc;
    }
    case DIAG_MODULE_LOG_SET_LENGTH: {
        const uint16_t len = uint16_t(word1);
        return to_user(word0 + offsetof(log_hdr_type, len), &len, sizeof len);
    }
    case DIAG_MODULE_LOG_SET_CODE: {
        const uint16_t code = uint16_t(word1);
        return to_user(word0 + offsetof(log_hdr_type, code), &code, sizeof code);
    }
    case DIAG_MODULE_LOG_SET_TIME: {
        log_hdr_type h{};
        log_set_timestamp(&h);
        return to_user(word0 + offsetof(log_hdr_type, ts_lo), &h.ts_lo, 8);
    }
    case DIAG_MODULE_LOG_STATUS:
        return log_status(uint16_t(word0)) ? 0 : -1;
    default:
        return -1;
    }
}

}  // namespace

namespace log_internal {
void module_register() { diag_module_set_part(DIAG_MODULE_LOG_SUBMIT, DIAG_MODULE_LOG_STATUS, log_module); }
}  // namespace log_internal
