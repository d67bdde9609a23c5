// Forwarded commands from the modem, as any bytes: the engine decodes them
// as each indication of the AT-forwarding service; a decoded command's
// parameter field, made a list the way the daemon makes it, goes through
// the AT handler's dispatch to a table whose handlers read every parameter
// as a number and as a quoted text, and through the daemon's "+CFUN"
// parameter check. Nothing reads or writes outside its buffers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "at_handler.h"
#include "atfwd_cfun.h"
#include "atfwd_v01.h"
#include "fuzz_kernel_thread.h"
#include "memheap.h"

namespace {

int read_all(const char *, at_cmd_params *p) {
    for (uint16_t i = 0; i < p->count; ++i) {
        int32_t v;
        at_handler_str_to_int(p->params[i], &v);
        const size_t n = strlen(p->params[i]);
        char *copy = static_cast<char *>(sys_malloc(n + 1));
        if (copy == nullptr) continue;
        memcpy(copy, p->params[i], n + 1);
        at_handler_free(at_handler_strip_quotes(copy), __LINE__);
        sys_free(copy);
    }
    return 0;
}

const at_cmd_entry kRows[] = {
    {"+FUZZ", read_all, read_all, read_all, read_all},
    {"+FUZZ", nullptr, nullptr, nullptr, read_all},
};
at_cmd_table g_table = {nullptr, 2, kRows};

void handle(const uint8_t *data, size_t size) {
    static atfwd_cmd_ind_v01 ind;
    static atfwd_blob_ind_v01 blob;
    for (uint16_t id : {ZVMI_ATFWD_ABORT_IND, ZVMI_ATFWD_OTHER_IND, ZVMI_ATFWD_VENDOR_IND})
        zvmi_idl_message_decode(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, id, data, uint32_t(size), &blob,
                                sizeof blob);
    if (zvmi_idl_message_decode(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_ATFWD_AT_CMD_IND, data,
                                uint32_t(size), &ind, sizeof ind) != 0)
        return;
    for (bool ext : {false, true}) {
        const uint8_t *field = ext ? ind.ext_params : ind.params;
        uint32_t len = ext ? ind.ext_params_len : ind.params_len;
        const uint32_t cap = ext ? ZVMI_ATFWD_EXT_PARAMS_MAX : ZVMI_ATFWD_PARAMS_MAX;
        if (len > cap) len = cap;
        char *params = static_cast<char *>(sys_malloc(len + 2));
        if (params == nullptr) continue;
        memcpy(params, field, len);
        params[len] = params[len + 1] = '\0';
        // The name as the table knows it, so that the rows are reached.
        at_handler_process(1, (ind.name[0] & 1) ? "+FUZZ" : ind.name, params, int(ind.op & 0xFF), int(ind.handle));
        // The daemon's own "+CFUN" reads the same list.
        bool restart = false;
        (void)atfwd::cfun_set_args(params, &restart);
        sys_free(params);
    }
}

bool set_up() {
    at_cmd_table *t = &g_table;
    return cmd_list_extend(&t);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4200) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
