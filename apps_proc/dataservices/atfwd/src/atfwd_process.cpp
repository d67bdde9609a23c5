// The daemon's commands: registration, deregistration, responses and URCs
// in pieces, the response time-out and the other components' event kinds.
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "at_handler.h"
#include "atfwd_internal.h"
#include "m2m_at.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace atfwd {

namespace {

// The names of a ";"-list, empty ones skipped.
std::vector<std::string> split(const char *list) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = list; *p != '\0'; ++p) {
        if (*p == ';') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // A list needs no closing ";": "+A;;+B" pushes "+A" in the loop, skips the empty name and gets
    // "+B" here.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

void stop_timer() {
    if (g.timer == nullptr || !g.timer->running) {
        MSG_LOG(MSG_LVL_LOW, "ATFWD timer no run");
        return;
    }
    timer_clr(&g.timer->timer, 3 /* seconds */);
    // A time-out command already queued when the answer is processed finds this at 0, and
    // process_timeout then does nothing.
    g.timer->running = 0;
}

}  // namespace

// Sends one piece and waits up to kSendTimeoutMs for the service's reply. There are two ways to
// fail: the message did not get through (rc), or the service refused it (resp.result).
bool send_resp_piece(int32_t result, uint8_t piece, const std::string &text) {
    atfwd_resp_req_v01 req{};
    req.handle = g.serving.handle;
    req.result = result;
    req.piece = piece;
    // The length is not checked here: the caller must pass a piece that fits req.text, which is
    // why send_pieces cuts the text first.
    memcpy(req.text, text.data(), text.size());
    atfwd_resp_v01 resp{};
    const int32_t rc = zvmi_client_send_msg_sync(g.client, ZVMI_ATFWD_RESP_AT_CMD_REQ, &req, sizeof req, &resp,
                                                 sizeof resp, kSendTimeoutMs);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "send resp fail, zvmi_err %d", rc);
        return false;
    }
    if (resp.resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "send resp fail, resp.error %d", resp.resp.error);
        return false;
    }
    MSG_LOG(MSG_LVL_LOW, "send ZVMI_AT_FWD_RESP_AT_CMD_RESP_V01 succ");
    return true;
}

namespace {

bool send_urc_piece(uint8_t piece, const std::string &text) {
    atfwd_urc_req_v01 req{};
    req.piece = piece;
    memcpy(req.text, text.data(), text.size());
    atfwd_resp_v01 resp{};
    const int32_t rc = zvmi_client_send_msg_sync(g.client, ZVMI_ATFWD_SEND_AT_URC_REQ, &req, sizeof req, &resp,
                                                 sizeof resp, kSendTimeoutMs);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "send URC fail, zvmi_err %d", rc);
        return false;
    }
    if (resp.resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "send URC fail, resp.error %d", resp.resp.error);
        return false;
    }
    MSG_LOG(MSG_LVL_LOW, "send ZVMI_AT_SEND_AT_URC_RESP_V01 succ");
    return true;
}

// A framed text in pieces of at most `piece` characters: one complete
// piece when it fits, else first, middle ... last.
template <typename Send>
bool send_pieces(const std::string &text, size_t piece, Send send) {
    // An empty text also takes this path, so something is sent even when there is no text.
    if (text.size() <= piece) return send(uint8_t(ZVMI_ATFWD_PIECE_COMPLETE), text);
    bool ok = true;
    // Stops at the first piece that fails; the rest of the text is not sent.
    for (size_t at = 0; at < text.size() && ok; at += piece) {
        // With piece 100, a text of 250 goes out as first (0), middle (100) and last (200, since
        // 300 >= 250). A text of 200 gives first and last, with no empty piece at the end. Since
        // the text is longer than one piece, the first is never also the last.
        const bool first = at == 0, last = at + piece >= text.size();
        const uint8_t type = first ? ZVMI_ATFWD_PIECE_FIRST : last ? ZVMI_ATFWD_PIECE_LAST : ZVMI_ATFWD_PIECE_MIDDLE;
        ok = send(type, text.substr(at, piece));
    }
    return ok;
}

// The failure notice of a registration: the whole list.
void reg_failed(atfwd_cmd_cb cb, const char *names) { call_back(cb, 0, names, nullptr, 1, 0); }

}  // namespace

// Runs one of two requests: null names wait for the service to come up, others are registered with
// the service and then recorded in g.names. Nothing is recorded unless the service accepted the
// whole list.
int atfwd_process_reg(const char *names, atfwd_cmd_cb cb) {
    if (names == nullptr) {
        MSG_LOG(MSG_LVL_MED, "Register for ZVMI service up event");
        // When the service is already up the callback is told at once and is not put on the
        // waiting list.
        if (g.service_ready) {
            call_back(cb, 1, "SYS_UP", nullptr, 0, 0);
            return 0;
        }
        if (g.up_waiters == nullptr) {
            g.up_waiters = g.up_waiters_tail = ds_dll_init(nullptr);
        }
        // The callback pointer itself is the node's data, so there is no separate record to free.
        ds_dll_node *n = g.up_waiters == nullptr ? nullptr
                                                  : ds_dll_enq(g.up_waiters, nullptr, reinterpret_cast<void *>(cb));
        if (n == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "Failed to add ZVMI service up callback in the list\n");
            return kErrNoMemory;
        }
        g.up_waiters_tail = n;
        return 0;
    }
    // The list is made before the service is asked and stays even if that fails, so from here on
    // atfwd_dereg_cmds no longer answers ATFWD_NEVER_REGISTERED.
    if (g.names == nullptr) {
        g.names = g.names_tail = ds_dll_init(nullptr);
        if (g.names == nullptr) return kErrNoMemory;
    }
    g.reg_cb = cb;
    const std::vector<std::string> list = split(names);
    atfwd_reg_req_v01 req{};
    for (const std::string &n : list) {
        // Tested before the slot is written, so a list of exactly ZVMI_ATFWD_MAX_NAMES passes. One
        // name more rejects the whole list before anything is sent.
        if (req.count == ZVMI_ATFWD_MAX_NAMES) {
            reg_failed(cb, names);
            MSG_LOG(MSG_LVL_ERROR, "reg AT cmd err %d", kErrTooMany);
            return kErrRegister;
        }
        strncpy(req.cmds[req.count].name, n.c_str(), ZVMI_ATFWD_NAME_MAX);
        req.cmds[req.count].abort_flag = 0;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "Reg cmd %d : %s ", int(req.count), req.cmds[req.count].name);
        ++req.count;
    }
    // Reached by a list such as "" or ";;", from which split returns no names. The callback is not
    // called here.
    if (req.count == 0) {
        MSG_LOG(MSG_LVL_ERROR, "reg AT cmd err %d", kErrMissing);
        return kErrRegister;
    }
    req.ext_valid = 1;
    // module_small looks at the current module's record and not at cb, so a small module buffer
    // sets ext to 0 for other callers' registrations too.
    req.ext = module_small() ? 0 : 1;
    atfwd_reg_resp_v01 resp{};
    const int32_t rc = zvmi_client_send_msg_sync(g.client, ZVMI_ATFWD_REG_AT_CMD_REQ, &req, sizeof req, &resp,
                                                 sizeof resp, kSendTimeoutMs);
    if (rc != 0 || resp.resp.result != 0) {
        if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "Cmd reg fail,  zvmi err %d ", rc);
        else MSG_LOG(MSG_LVL_ERROR, "Cmd reg fail, resp_err %d", resp.resp.error);
        reg_failed(cb, names);
        return kErrRegister;
    }
    MSG_LOG(MSG_LVL_MED, "Cmd reg succ");
    // Overwritten by each accepted registration, so the latest reply decides.
    g.extended_params = resp.ext_valid && resp.ext == 1;
    for (uint32_t i = 0; i < req.count; ++i) {
        // A name listed already (registered again after the service came
        // back, or twice by its tables) keeps its one record: the first
        // record serves a name anyway, and a second would only grow the
        // list at every service-up and outlive the name's deregistration.
        if (find_name(req.cmds[i].name) != nullptr) continue;
        auto *node = static_cast<NameNode *>(sys_malloc(sizeof(NameNode)));
        char *name = static_cast<char *>(sys_malloc(strlen(req.cmds[i].name) + 1));
        ds_dll_node *n = nullptr;
        if (node != nullptr && name != nullptr) {
            strcpy(name, req.cmds[i].name);
            *node = NameNode{name, cb};
            n = ds_dll_enq(g.names, nullptr, node);
        }
        // A null n stands for a failure of either allocation or of the enqueue, so one test covers
        // all three. Once enqueued, the record and its name belong to the list until
        // atfwd_process_dereg frees them.
        if (n == nullptr) {
            sys_free(name);
            sys_free(node);
            return kErrNoMemory;
        }
        g.names_tail = n;
        ++g.names_count;
    }
    g.last_reg_count = req.count;
    // One notice for the whole list: the last name, with the number of names as the last argument.
    // "+A;+B" gives status 1, "+B" and 2; names that were listed already count too.
    call_back(cb, 1, req.cmds[req.count - 1].name, nullptr, 0, int(req.count));
    return 0;
}

// The names must not be null, which atfwd_dereg_cmds ensures. All of them are checked before the
// service is asked, so one unlisted name refuses the whole request, and a refusal by the service
// leaves g.names as it was.
int atfwd_process_dereg(const char *names) {
    const std::vector<std::string> list = split(names);
    atfwd_dereg_req_v01 req{};
    for (const std::string &n : list) {
        if (find_name(n.c_str()) == nullptr) return kErrMissing;
        // The second limit stops repeated names: with only "+A" listed, "+A;+A" fails at its
        // second name, as req.count and g.names_count are both 1.
        if (req.count == ZVMI_ATFWD_MAX_NAMES || req.count == g.names_count) return kErrTooMany;
        strncpy(req.cmds[req.count].name, n.c_str(), ZVMI_ATFWD_NAME_MAX);
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "De-Reg cmd %d : %s ", int(req.count), req.cmds[req.count].name);
        ++req.count;
    }
    if (req.count == 0) return kErrMissing;
    atfwd_resp_v01 resp{};
    const int32_t rc = zvmi_client_send_msg_sync(g.client, ZVMI_ATFWD_DEREG_AT_CMD_REQ, &req, sizeof req, &resp,
                                                 sizeof resp, kSendTimeoutMs);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Cmd dereg fail,zvmi err %d ", rc);
        return kErrRegister;
    }
    if (resp.resp.result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Cmd dereg fail,resp_err %d", resp.resp.error);
        return kErrRegister;
    }
    MSG_LOG(MSG_LVL_MED, "Cmd dereg succ");
    g.last_dereg_count = req.count;
    for (uint32_t i = 0; i < req.count; ++i) {
        ds_dll_node *n = ds_dll_delete(g.names, &g.names_tail, req.cmds[i].name, [](const void *key, const void *data) {
            return long(atfwd_name_equal(static_cast<const char *>(key), static_cast<const NameNode *>(data)->name));
        });
        // Happens when a request repeats a name while others are listed too: the first round
        // removed its only record.
        if (n == nullptr) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Cmd %s not reged, can't dereg it\n", req.cmds[i].name);
            continue;
        }
        auto *node = static_cast<NameNode *>(ds_dll_data(n));
        --g.names_count;
        if (node != nullptr) {
            // The callback is given node->name, so it must run before the name is freed. Op 0
            // tells this notice from a failed registration, which reg_failed reports with status 0
            // and op 1.
            call_back(node->cb, 0, node->name, nullptr, 0, 0);
            sys_free(node->name);
            sys_free(node);
        }
        ds_dll_free(n);
    }
    return 0;
}

int atfwd_process_resp(const char *text, int32_t result) {
    // Cleared before sending, so even if the send fails, another atfwd_send_resp gets
    // ATFWD_NOT_PENDING.
    g.response_pending = false;
    stop_timer();
    auto send = [result](uint8_t type, const std::string &piece) { return send_resp_piece(result, type, piece); };
    if (result == 0) {
        // An ERROR text is framed on both sides; an OK text below gets only the leading "\r\n". A
        // null text is sent as an empty one.
        const std::string framed = text != nullptr ? std::string("\r\n") + text + "\r\n" : std::string();
        // An ERROR text too long for one piece is cut as an OK text is.
        return send_pieces(framed, kRespPiece, send) ? 0 : kErrMessage;
    }
    if (result != 1) return 0;
    const std::string framed = text != nullptr ? std::string("\r\n") + text : std::string();
    if (framed.size() > kRespPiece) return send_pieces(framed, kRespPiece, send) ? 0 : kErrMessage;
    const bool ok = send(uint8_t(ZVMI_ATFWD_PIECE_COMPLETE), framed);
    const char *name = g.serving.name;
    // Reached only by an OK answer sent in one piece. The callbacks come after the send and run
    // even if it failed.
    if (g.serving.op == AT_CMD_OP_SET) {
        atfwd_ipr_cb ipr;
        atfwd_cmux_cb cmux;
        {
            // The pointers are copied under the mutex but called without it, because a callback
            // that posts a command takes the same mutex in atfwd_cmd_post.
            zvrt::MutexGuard held(&g.mutex);
            ipr = g.ipr_cb;
            cmux = g.cmux_cb;
        }
        if (strncasecmp(name, "+IPR", 4) == 0 && ipr != nullptr) ipr();
        if (strncasecmp(name, "+CMUX", 5) == 0 && cmux != nullptr) cmux(0, 0, 0, 0);
    }
    return ok ? 0 : kErrMessage;
}

int atfwd_process_urc(const char *name, const char *text) {
    if (name == nullptr || text == nullptr) return kErrMissing;
    // Name "+MOD" and text "42" become "\r\n+MOD:42\r\n". The frame counts towards the piece size.
    const std::string framed = std::string("\r\n") + name + ":" + text + "\r\n";
    return send_pieces(framed, kUrcPiece, send_urc_piece) ? 0 : kErrMessage;
}

int process_timeout() {
    // The time-out is queued like any command, so the answer may have been processed before it.
    // The flags then show nothing is left to answer, and a second result is not sent.
    if (g.timer == nullptr || !g.timer->running || !g.response_pending) return 0;
    stop_timer();
    g.response_pending = false;
    // Result 0 with an empty text answers the command as failed.
    return send_resp_piece(0, ZVMI_ATFWD_PIECE_COMPLETE, std::string()) ? 0 : kErrMessage;
}

// Frees the payloads of the event kinds once they are handled, but leaves the command and its
// texts to the caller.
int run_cmd(atfwd_cmd *c) {
    switch (c->kind) {
    case ATFWD_CMD_REG: return atfwd_process_reg(c->text, c->cb);
    case ATFWD_CMD_DEREG: return atfwd_process_dereg(c->text);
    case ATFWD_CMD_RESP: return atfwd_process_resp(c->resp_text, c->result);
    case ATFWD_CMD_URC: return atfwd_process_urc(c->text, c->urc_text);
    case ATFWD_CMD_RESP_TIMEOUT: return process_timeout();
    case ATFWD_CMD_ATHDL_EVT: {
        auto *e = static_cast<at_handler_event *>(c->payload);
        if (e == nullptr) return kErrMissing;
        const int rc = at_handler_process(e->status, e->name, e->params, e->op, e->count_or_handle);
        // The strings are reached through the event, so they are freed before it.
        sys_free(e->name);
        sys_free(e->params);
        sys_free(e);
        return rc;
    }
    case ATFWD_CMD_M2M_EVT: {
        auto *p = static_cast<m2m_at_event_payload *>(c->payload);
        if (p == nullptr) return kErrMissing;
        m2m_at_event *ev = p->event;
        // Without an event there is only the wrapper to free.
        if (ev == nullptr) {
            sys_free(p);
            return kErrNoEventRecord;
        }
        if (ev->type == 10 || ev->type == 11) m2m_at_report_request(p->client_id, ev, p->value);
        else m2m_at_report_event(p->client_id, ev, p->value);
        sys_free(ev->detail);
        sys_free(ev->data);
        sys_free(ev);
        sys_free(p);
        return 0;
    }
    case ATFWD_CMD_M2M_OBJCHANGE: {
        auto *p = static_cast<m2m_at_objchange_payload *>(c->payload);
        if (p == nullptr) return kErrMissing;
        // Gets the address of the text field, so the free below releases whatever pointer the
        // field holds after the call.
        m2m_at_report_objchange(p->client_id, &p->text);
        sys_free(p->text);
        sys_free(p);
        return 0;
    }
    default: return kErrUnknownKind;
    }
}

}  // namespace atfwd
