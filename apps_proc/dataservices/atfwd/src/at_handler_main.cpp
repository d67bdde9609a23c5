// at_handler_main: the AT handler's tables: their list, their registration with
// the daemon and the dispatch of a forwarded command to a row's handler.
#include <string.h>
#include <strings.h>

#include "at_handler.h"
#include "atfwd_internal.h"
#include "m2m_at.h"
#include "memheap.h"

namespace {

constexpr uint32_t kRegBuffer = 1000;
constexpr int kNotInTable = -70;
constexpr int kBadOp = -80;
constexpr int kBadParams = -50;

// Tables in the order they were added; only the daemon's task touches it.
at_cmd_table *g_tables = nullptr;

// "%d cmds reg sent": a table's names in lists of at most 20.
void at_handler_reg_table(const at_cmd_table *t) {
    auto *buf = static_cast<char *>(at_handler_malloc(kRegBuffer, __LINE__));
    if (buf == nullptr) return;
    memset(buf, 0, kRegBuffer);
    for (uint16_t i = 0; i < t->size; ++i) {
        const char *name = t->entries[i].name != nullptr ? t->entries[i].name : "";
        const size_t used = strlen(buf);
        if (used + strlen(name) + 1 < kRegBuffer) {
            strcat(buf, name);
            strcat(buf, ";");
        }
        if ((i + 1) % ZVMI_ATFWD_MAX_NAMES == 0 || i + 1 == t->size) {
            const int rc = atfwd_reg_cmds(buf, at_handler_fwd_cb);
            if (rc == 0) MSG_LOG(MSG_LVL_MED, "%d cmds reg sent", i);
            else MSG_LOG(MSG_LVL_ERROR, "cmd reg send fail, res %d", rc);
            memset(buf, 0, kRegBuffer);
        }
    }
    at_handler_free(buf, __LINE__);
}

// Up to 12 parameters of the list, pointers into it.
bool at_handler_parse_params(char *list, at_cmd_params *out) {
    memset(out, 0, sizeof *out);
    if (list == nullptr) return true;
    for (char *p = list; *p != '\0'; p += strlen(p) + 1) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "prsd param%d(%s)", int(out->count), p);
        out->params[out->count++] = p;
        if (out->count == AT_CMD_PARAM_SLOTS) {
            MSG_LOG(MSG_LVL_MED, "too much args");
            return false;
        }
    }
    return true;
}

int at_handler_dispatch(const at_cmd_table *t, const char *name, char *params, int op) {
    at_cmd_params parsed;
    memset(&parsed, 0, sizeof parsed);
    bool parsed_once = false;
    for (uint16_t i = 0; i < t->size; ++i) {
        const at_cmd_entry &row = t->entries[i];
        if (row.name == nullptr || atfwd::atfwd_name_equal(row.name, name) != 0) continue;
        at_cmd_handler h;
        switch (op) {
        case AT_CMD_OP_READ: h = row.read; break;
        case AT_CMD_OP_TEST: h = row.test; break;
        case AT_CMD_OP_EXEC: h = row.exec; break;
        case AT_CMD_OP_SET:
            h = row.set;
            if (!parsed_once) {
                if (!at_handler_parse_params(params, &parsed)) return kBadParams;
                parsed_once = true;
            }
            break;
        default: return kBadOp;
        }
        if (h == nullptr) continue;   // a later row of the same name may offer it
        return h(name, &parsed);
    }
    MSG_LOG(MSG_LVL_MED, "Warning: cmd not in tbl or param err");
    return kNotInTable;
}

// A copy of a parameter list up to its empty string, with one more NUL.
char *copy_params(const char *list) {
    if (list == nullptr) return nullptr;
    size_t n = 0;
    while (list[n] != '\0') n += strlen(list + n) + 1;
    auto *c = static_cast<char *>(at_handler_malloc(uint32_t(n + 2), __LINE__));
    if (c == nullptr) return nullptr;
    memcpy(c, list, n);
    c[n] = c[n + 1] = '\0';
    return c;
}

}  // namespace

extern "C" {

bool cmd_list_extend(at_cmd_table **table) {
    bool res = false;
    if (table != nullptr && *table != nullptr && (*table)->entries != nullptr) {
        // The same rows again would be registered once more at every
        // service-up while the first listing serves them anyway.
        at_cmd_table **end = &g_tables;
        bool listed = false;
        for (; *end != nullptr; end = &(*end)->next) listed = listed || (*end)->entries == (*table)->entries;
        if (!listed) {
            (*table)->next = nullptr;
            *end = *table;
            *table = nullptr;
            res = true;
        }
    }
    uint32_t rows = 0;
    for (const at_cmd_table *t = g_tables; t != nullptr; t = t->next) rows += t->size;
    MSG_LOG(MSG_LVL_MED, "cmd_list_extend() out, bool res %d, total tbl_size %d", res, rows);
    return res;
}

void start(void) {
    MSG_LOG(MSG_LVL_MED, "start()");
    cmdtbl_init();
    cmdtbl_reg();
}

void cmdtbl_init(void) {
    MSG_LOG(MSG_LVL_MED, "cmdtbl_init()");
    m2m_at_table_register();
}

void cmdtbl_reg(void) {
    for (const at_cmd_table *t = g_tables; t != nullptr; t = t->next) at_handler_reg_table(t);
    MSG_LOG(MSG_LVL_MED, "cmdtbl_reg()");
}

void at_handler_fwd_cb(int status, const char *name, const char *params, int op, int count_or_handle) {
    auto *e = static_cast<at_handler_event *>(at_handler_malloc(sizeof(at_handler_event), __LINE__));
    if (e == nullptr) return;
    memset(e, 0, sizeof *e);
    e->status = uint8_t(status);
    e->op = uint8_t(op);
    e->count_or_handle = count_or_handle;
    e->name = name != nullptr ? atfwd_strdup(name) : nullptr;
    e->params = copy_params(params);
    if ((name != nullptr && e->name == nullptr) || (params != nullptr && e->params == nullptr) ||
        at_handler_post_event(ATFWD_CMD_ATHDL_EVT, e) != 0) {
        at_handler_free(e->name, __LINE__);
        at_handler_free(e->params, __LINE__);
        at_handler_free(e, __LINE__);
    }
}

int at_handler_post_event(uint8_t kind, void *payload) {
    atfwd_cmd *c = atfwd::new_cmd(kind);
    if (c == nullptr) return -60;
    c->payload = payload;
    MSG_LOG(MSG_LVL_LOW, "Switch to ATHDL");
    return atfwd_cmd_post(c) == 0 ? 0 : -60;
}

int at_handler_process(int status, const char *name, const char *params, int op, int count_or_handle) {
    if (status == 0) {
        if (op != 0) {
            MSG_LOG(MSG_LVL_ERROR, "fail Reg");
            return -20;
        }
        MSG_LOG(MSG_LVL_MED, "De-reg cmds");
        return 0;
    }
    if (op == 0) {
        MSG_LOG(MSG_LVL_MED, "reg success, reg cmd count %d", count_or_handle);
        return 0;
    }
    if (name == nullptr) return -30;
    MSG_LOG_SPRINTF(MSG_LVL_MED, "At name %s is reged, mask is %d", name, op);
    int rc = kNotInTable;
    for (const at_cmd_table *t = g_tables; t != nullptr && rc == kNotInTable; t = t->next)
        rc = at_handler_dispatch(t, name, const_cast<char *>(params), op);
    if (rc == 0 || rc == 1) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "%s success", name);
        return rc;
    }
    // Refused commands are the host's: the answer tells it, the log need not
    // raise an error.
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Cmd %s failed with error code %d", name, rc);
    atfwd_send_resp(name, nullptr, 0);
    return rc;
}

}  // extern "C"

// The tables listed so far (tests start from an empty list).
extern "C" void at_handler_testing_reset(void) { g_tables = nullptr; }
