// apps.ctl "coap get URI [psk NAME]": one confirmable GET through a CoAP
// session of its own (the LwM2M retransmission settings), to the address
// literal and port of a "coap://" URI, or over DTLS with the stored PSK
// table NAME for "coaps://". A block-wise (Block2) answer is followed
// block by block to its end. Runs on the kernel worker as an application
// would; prints "coap C.DD length N" and the payload, or "error: N".
#include "ctl_coap.h"

#include <stdio.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ctl_coap_uri.h"
#include "ctl_kernel.h"
#include "ctl_words.h"
#include "net_ssl.h"
#include "zvapi_coap.h"
#include "zvrt.h"

namespace {

// A block-wise resource is followed to its end, up to this many bytes.
constexpr size_t kBodyMax = 1u << 20;

struct Outcome {
    std::atomic<bool> done{false};
    int code = -1;
    std::string payload;
    bool block2 = false;   // the response carried a Block2 option
    zvapi_Coap_Block_t block{};
};

void on_response(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *r, zvapi_Coap_Packet_t *response) {
    auto *o = static_cast<Outcome *>(r->user_data);
    if (response != nullptr) {
        o->code = response->code;
        o->payload.assign(reinterpret_cast<const char *>(response->payload), response->payload_len);
        uint32_t len = 0;
        o->block2 = zvapi_Coap_Get_Header(session, response, ZVAPI_COAP_BLOCK2, &o->block, &len) == 0 && len > 0;
        zvapi_Coap_Free_Message(session, response);
    }
    o->done = true;
}

// One CON GET of the path, asking for block num of size bytes when size is
// not 0: 0 with *o filled, or the interface's result.
int get_once(zvapi_Coap_Session_Hdl_t h, const std::string &path, uint32_t num, uint16_t size, Outcome *o) {
    zvapi_Coap_Packet_t *get = nullptr;
    int rc = zvapi_Coap_Init_Message(h, &get, COAP_TYPE_CON, 1);
    if (rc == 0 && !path.empty() && path != "/")
        rc = zvapi_Coap_Set_Header(h, get, ZVAPI_COAP_URI_PATH, path.c_str(), uint32_t(path.size()));
    if (rc == 0 && size != 0) {
        zvapi_Coap_Block_t b{};
        b.num = num;
        b.size = size;
        rc = zvapi_Coap_Set_Header(h, get, ZVAPI_COAP_BLOCK2, &b, sizeof b);
    }
    zvapi_Coap_Message_Params_t params{};
    params.callback = on_response;
    params.user_data = o;
    if (rc == 0) rc = zvapi_Coap_Send_Message(h, get, &params);
    // The request completes with its response or after its last resend
    // (at the latest when the session is destroyed: *o outlives it).
    for (int waited = 0; rc == 0 && !o->done && waited < 70000; waited += 100) zvrt_sleep(xo_ticks(100) * 19200u);
    if (get != nullptr) zvapi_Coap_Free_Message(h, get);
    return rc;
}

std::string coap_get(const CoapUri &u, const std::string &psk) {
    char line[64];
    // the control socket puts "error: " before a failed command's text
    auto error = [&line](int rc) {
        snprintf(line, sizeof line, "%d\n", rc);
        return std::string(line);
    };
    zvapi_Coap_Session_Info_t info{};
    info.max_retransmissions = 4;
    info.ack_timeout_s = 2;
    info.ack_random_factor = 1.5;
    info.max_latency_s = 100;
    zvapi_Coap_Session_Hdl_t h = 0;
    int rc = zvapi_Coap_Create_Session(&h, &info);
    if (rc != 0) return error(rc);
    net_ssl::zvapi_Net_SSL_Config_t tls{};
    tls.cipher[0] = 0xC0A8;   // PSK-AES128-CCM8
    coap_connection_config cfg{};
    cfg.sec_mode = u.secure ? COAP_SEC_PSK : COAP_SEC_NONE;
    cfg.family = u.host.find(':') != std::string::npos ? COAP_FAMILY_IPV6 : COAP_FAMILY_IPV4;
    cfg.peer_host = u.host.c_str();
    cfg.peer_port = u.port;
    if (u.secure) {
        cfg.tls_config = &tls;
        cfg.psk_name = psk.c_str();
    }
    rc = zvapi_Coap_Create_Connection(h, &cfg);
    if (rc != 0) {
        zvapi_Coap_Destroy_Session(h);
        return error(rc);
    }
    // A block-wise answer is asked for block after block, in the size the
    // server chose, until one comes without "more".
    std::deque<Outcome> outcomes;   // outlive the session, which completes what is open
    Outcome &first = outcomes.emplace_back();
    rc = get_once(h, u.path, 0, 0, &first);
    std::string body = first.payload;
    bool more = rc == 0 && first.code == 69 && first.block2 && first.block.more != 0 && first.block.size != 0;
    uint32_t num = first.block2 ? first.block.num : 0;
    const uint16_t size = first.block.size;
    std::string stopped;
    while (more && stopped.empty()) {
        if (body.size() + size > kBodyMax) {
            stopped = "more follows past " + std::to_string(kBodyMax) + " bytes\n";
            break;
        }
        Outcome &next = outcomes.emplace_back();
        const int got = get_once(h, u.path, ++num, size, &next);
        if (got != 0 || next.code != 69 || !next.block2 || next.block.num != num) {
            char why[96];
            snprintf(why, sizeof why, "more follows: block %u answered %d.%02d\n", unsigned(num),
                     next.code < 0 ? 0 : next.code >> 5, next.code < 0 ? 0 : next.code & 31);
            stopped = got != 0 ? "more follows: block " + std::to_string(num) + " not asked: " + error(got) : why;
            break;
        }
        body += next.payload;
        more = next.block.more != 0;
    }
    zvapi_Coap_Destroy_Session(h);
    if (rc != 0) return error(rc);
    if (first.code < 0) return "no response\n";
    snprintf(line, sizeof line, "coap %d.%02d length %zu\n", first.code >> 5, first.code & 31, body.size());
    return line + body + (body.empty() || body.back() == '\n' ? "" : "\n") + stopped;
}

}  // namespace

void add_coap_commands(SimControlSocket &ctl) {
    ctl.add("coap", "get URI [psk NAME] one CON GET of a coap:// or coaps:// URI (an address literal; coaps with "
                    "the stored PSK table NAME): the response's code, length and payload, or the error",
            [](const std::string &args, std::string &out) {
                const std::vector<std::string> w = ctl_words(args);
                CoapUri u;
                const bool with_psk = w.size() == 4 && w[2] == "psk" && w[3].size() < 64;
                if ((w.size() != 2 && !with_psk) || w[0] != "get" || !parse_coap_uri(w[1], u) || u.secure != with_psk) {
                    out = "usage: coap get coap://ADDRESS[:PORT][/PATH] | coaps://ADDRESS[:PORT][/PATH] psk NAME\n";
                    return false;
                }
                const std::string psk = with_psk ? w[3] : "";
                auto answer = std::make_shared<std::string>();
                if (!ctl_run_in_kernel([answer, u, psk] { *answer = coap_get(u, psk); }, 90000)) {
                    out = "the firmware did not answer\n";
                    return false;
                }
                out = *answer;
                return out.rfind("coap ", 0) == 0;
            });
}
