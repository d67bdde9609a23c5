// The HTTP client wrapper: four numbered slots over the HTTP client's
// sessions. TLS connections check the server's certificate against the
// module's CA list and its name against the URL's host, which also goes
// out as the server name.
#include "blv_httpc.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "blv_httpc_testing.h"
#include "blv_modfile.h"
#include "blv_print.h"
#include "efs.h"
#include "net_url.h"
#include "net_http.h"
#include "net_text.h"
#include "net_ssl.h"

#define HTTPC_LOG(fmt, ...) blv_printf("[HTTPC] %03d: " fmt, __LINE__, ##__VA_ARGS__)
#define CERT_LOG(fmt, ...) blv_printf("[CERT] %03d: " fmt, __LINE__, ##__VA_ARGS__)

namespace {

using net_ssl::zvapi_Net_SSL_Config_t;

struct Limits {
    uint32_t body = 0, header = 0;   // 0: not set
};

struct State {
    blv_httpc_slot slots[BLV_HTTPC_SLOTS] = {};
    Limits limits;
};
State g;

blv_httpc_slot *valid_slot(uint32_t number) {
    if (number < 1 || number > BLV_HTTPC_SLOTS) return nullptr;
    blv_httpc_slot &s = g.slots[number - 1];
    return s.session != 0 && s.number == number ? &s : nullptr;
}

void empty_slot(blv_httpc_slot &s) {
    if (s.ssl_obj != 0) net_ssl::SSL_obj_free(s.ssl_obj);
    delete static_cast<zvapi_Net_SSL_Config_t *>(s.ssl_config);
    s = blv_httpc_slot{};
}

}  // namespace

extern "C" {

int blv_httpc_start(void) {
    const int32_t rc = zvapi_Net_HTTPc_Start();
    if (rc != 0) {
        HTTPC_LOG("Failed to start http client: %d\r\n", int(rc));
        return 1;
    }
    return 0;
}

int blv_httpc_stop(void) {
    // Every slot in use is disconnected: its session, TLS object and
    // configuration go with it.
    for (uint32_t k = 1; k <= BLV_HTTPC_SLOTS; ++k)
        if (valid_slot(k) != nullptr) blv_httpc_disconnect(k);
    const int32_t rc = zvapi_Net_HTTPc_Stop();
    if (rc != 0) {
        HTTPC_LOG("Failed to stop httpc client: %d\r\n", int(rc));
        return 1;
    }
    return 0;
}

// Also known as blv_httpc_set_config.
int blv_httpc_set_limits(uint32_t body_len, uint32_t header_len) {
    if (body_len % 4 != 0) {
        HTTPC_LOG("httpc_body_len %% 4 != 0\r\n");
        return 1;
    }
    g.limits.body = std::min(body_len, BLV_HTTPC_BODY_MAX);
    g.limits.header = std::min(header_len, BLV_HTTPC_HEADER_MAX);
    HTTPC_LOG("Max body len:%d Max header len:%d\r\n", int(g.limits.body), int(g.limits.header));
    return 0;
}

int blv_httpc_new(const char *connect_url, uint16_t port, uint32_t timeout_ms, blv_httpc_cb cb, uint32_t *number) {
    if (connect_url == nullptr || number == nullptr || std::strlen(connect_url) >= BLV_HTTPC_CONNECT_URL_MAX) {
        HTTPC_LOG("Maximum 64 bytes supported as Connect URL\r\n");
        return 1;
    }
    blv_httpc_slot *slot = nullptr;
    for (uint32_t k = 0; k < BLV_HTTPC_SLOTS && slot == nullptr; ++k)
        if (g.slots[k].number == 0) slot = &g.slots[k];
    if (slot == nullptr) {
        HTTPC_LOG("No More avalible HTTP CLIENT\r\n");
        return 1;
    }
    *slot = blv_httpc_slot{};
    slot->number = uint32_t(slot - g.slots) + 1;
    blv_httpc_target target{};
    blv_httpc_connect_target(connect_url, port, &target);
    if (target.tls) {
        slot->ssl_obj = net_ssl::SSL_obj_new(net_ssl::SSL_CLIENT_ROLE);
        if (slot->ssl_obj == 0) {
            HTTPC_LOG("ERROR: Unable to create SSL context\r\n");
            empty_slot(*slot);
            return 1;
        }
        if (file_exist(BLV_CERT_CLIENT_PEM) == 1 && file_exist(BLV_CERT_CLIENT_KEY) == 1) {
            if (blv_cert_convert_client(BLV_CERT_CLIENT_PEM, BLV_CERT_CLIENT_KEY, BLV_CERT_CLIENT_STORED) != 0) {
                HTTPC_LOG("Failed to convert_certificate\r\n");
                empty_slot(*slot);
                return 1;
            }
            if (net_ssl::SSL_cert_load(slot->ssl_obj, net_ssl::SSL_CERTIFICATE_TYPE, BLV_CERT_CLIENT_STORED) != 0) {
                HTTPC_LOG("ERROR: Unable to load the SSL certificate\r\n");
                empty_slot(*slot);
                return 1;
            }
        } else {
            HTTPC_LOG("WARN: %s or %s does not exist, skip SSL certificate part\r\n", BLV_CERT_CLIENT_PEM,
                      BLV_CERT_CLIENT_KEY);
        }
        if (blv_cert_convert_ca(BLV_CERT_CA_PEM, BLV_CERT_CA_STORED) != 0) {
            HTTPC_LOG("Failed to convert_ca_list\r\n");
            empty_slot(*slot);
            return 1;
        }
        if (net_ssl::SSL_cert_load(slot->ssl_obj, net_ssl::SSL_CA_LIST_TYPE, BLV_CERT_CA_STORED) != 0) {
            HTTPC_LOG("ERROR: Unable to load the SSL CA list\r\n");
            empty_slot(*slot);
            return 1;
        }
        // The server must prove the name the URL asked for.
        auto *cfg = new (std::nothrow) zvapi_Net_SSL_Config_t{};
        if (cfg == nullptr || std::strlen(target.host) >= sizeof cfg->verify.match_name) {
            delete cfg;
            HTTPC_LOG("ERROR: Unable to create SSL context\r\n");
            empty_slot(*slot);
            return 1;
        }
        cfg->verify.domain = 1;
        cfg->verify.time_validity = 1;
        cfg->verify.send_alert = 1;
        std::memcpy(cfg->verify.match_name, target.host, std::strlen(target.host) + 1);
        // A server name goes out only for a name (never for an address).
        uint32_t literal = 0;
        if (ipstack::inet_pton(2, target.host, &literal) != 0 && std::strchr(target.host, ':') == nullptr) {
            cfg->sni_name = cfg->verify.match_name;
            cfg->sni_name_size = uint16_t(std::strlen(target.host));
        }
        slot->ssl_config = cfg;
    }
    const uint32_t body = g.limits.body ? g.limits.body : BLV_HTTPC_BODY_DEFAULT;
    const uint32_t header = g.limits.header ? g.limits.header : BLV_HTTPC_HEADER_MAX;
    slot->session = zvapi_Net_HTTPc_New_Session(timeout_ms, slot->ssl_obj, cb ? cb : blv_httpc_default_callback,
                                                slot, body, header);
    if (slot->session == 0) {
        HTTPC_LOG("No available http client session\r\n");
        empty_slot(*slot);
        return 1;
    }
    const auto *cfg = static_cast<const zvapi_Net_SSL_Config_t *>(slot->ssl_config);
    int32_t rc = slot->ssl_obj != 0 && cfg != nullptr ? zvapi_Net_HTTPc_Configure_SSL(slot->session, cfg) : 0;
    if (rc == 0) rc = zvapi_Net_HTTPc_Connect(slot->session, target.host, target.port);
    if (rc != 0) {
        HTTPC_LOG("Failed to connect %s:%d: %d\r\n", target.host, int(target.port), int(rc));
        zvapi_Net_HTTPc_Free_Session(slot->session);
        empty_slot(*slot);
        return 1;
    }
    *number = slot->number;
    return 0;
}

int blv_httpc_disconnect(uint32_t number) {
    blv_httpc_slot *s = valid_slot(number);
    if (s == nullptr) {
        HTTPC_LOG("Failed to disconnect <client num> %d\r\n", int(number));
        return 1;
    }
    zvapi_Net_HTTPc_Free_Session(s->session);
    empty_slot(*s);
    return 0;
}

int blv_httpc_request(const char *method, uint32_t number, const char *path) {
    static constexpr struct {
        const char *name;
        uint32_t cmd;
    } kMethods[] = {{"get", HTTPC_GET}, {"put", HTTPC_PUT}, {"post", HTTPC_POST}, {"patch", HTTPC_PATCH},
                    {"head", HTTPC_HEAD}};   // the client's own numbers: each name sends its method
    uint32_t cmd = 0;
    for (const auto &m : kMethods)
        if (method != nullptr && std::strcmp(method, m.name) == 0) cmd = m.cmd;
    if (cmd == 0) {
        HTTPC_LOG("Unknown http client command\r\n");
        return 1;
    }
    blv_httpc_slot *s = valid_slot(number);
    if (s == nullptr) {
        HTTPC_LOG("Failed to %s <client num> %d\r\n", method, int(number));
        return 1;
    }
    const int32_t rc = zvapi_Net_HTTPc_Request(s->session, cmd, path ? path : "/");
    if (rc != 0) {
        HTTPC_LOG("http client %s failed on error: %d\r\n", method, int(rc));
        return 1;
    }
    return 0;
}

int blv_httpc_set_body(uint32_t number, const char *data, uint32_t length) {
    HTTPC_LOG("<client num> %d\r\n", int(number));
    blv_httpc_slot *s = valid_slot(number);
    if (s == nullptr) {
        HTTPC_LOG("<client num> error\r\n");
        return 1;
    }
    if (length > BLV_HTTPC_BODY_MAX) {
        HTTPC_LOG("len is MAX\r\n");
        length = BLV_HTTPC_BODY_MAX;
    }
    if (data == nullptr) return 1;
    HTTPC_LOG("len = %d\r\n", int(length));
    const int32_t rc = zvapi_Net_HTTPc_Set_Body(s->session, data, length);
    if (rc != 0) {
        HTTPC_LOG("http client setbody failed on error: %d\r\n", int(rc));
        return 1;
    }
    return 0;
}

int blv_httpc_add_header_field(uint32_t number, const char *name, const char *value) {
    blv_httpc_slot *s = valid_slot(number);
    if (s == nullptr) {
        HTTPC_LOG("<client num> error\r\n");
        return 1;
    }
    const int32_t rc = zvapi_Net_HTTPc_Add_Header_Field(s->session, name, value);
    if (rc != 0) {
        HTTPC_LOG("http client addheaderfield failed on error: %d\r\n", int(rc));
        return 1;
    }
    return 0;
}

// Also known as blv_httpc_clear_header_fields.
int blv_httpc_clear_header(uint32_t number) {
    blv_httpc_slot *s = valid_slot(number);
    if (s == nullptr) {
        HTTPC_LOG("<client num> error\r\n");
        return 1;
    }
    const int32_t rc = zvapi_Net_HTTPc_Clear_Header(s->session);
    if (rc != 0) {
        HTTPC_LOG("http client clearheader failed on error: %d\r\n", int(rc));
        return 1;
    }
    return 0;
}

int blv_httpc_set_param(uint32_t number, const char *key, const char *value) {
    HTTPC_LOG("<client num> %d\r\n", int(number));
    blv_httpc_slot *s = valid_slot(number);
    if (s == nullptr) {
        HTTPC_LOG("<client num> error\r\n");
        return 1;
    }
    const int32_t rc = zvapi_Net_HTTPc_Set_Param(s->session, key, value);
    if (rc != 0) {
        HTTPC_LOG("http client setparam failed on error: %d\r\n", int(rc));
        return 1;
    }
    return 0;
}

void blv_httpc_default_callback(void *arg, int32_t state, void *response) {
    auto *slot = static_cast<blv_httpc_slot *>(arg);
    if (slot == nullptr) {
        HTTPC_LOG("HTTP Client Demo arg error %d\r\n", int(state));
        return;
    }
    if (state < 0) {
        if (state == -8)
            HTTPC_LOG("HTTP Client server closed on client[%d]\r\n", int(slot->number));
        else
            HTTPC_LOG("HTTP Client Receive error: %d. Please input 'httpc disconnect %d'\r\n", int(state),
                      int(slot->number));
        slot->received = 0;
        return;
    }
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(response);
    if (r == nullptr) return;
    if (r->length != 0) {
        HTTPC_LOG("Get header info: [%d]\r\n", int(r->length));
        if (r->data != nullptr) slot->received += r->length;
    }
    if (state == 0) {
        if (r->length != 0 && r->data == nullptr)
            HTTPC_LOG("=========> http client HEAD response: total size %d, response code %d\r\n", int(r->length),
                      int(r->resp_Code));
        if (slot->received != 0) {
            HTTPC_LOG("=========> http client received response: total size %d, response code %d\r\n",
                      int(slot->received), int(r->resp_Code));
            slot->received = 0;
        }
    }
}

char *blv_httpc_test_body(uint32_t n) {
    auto *p = static_cast<char *>(std::malloc(size_t(n) + 1));
    if (p == nullptr) {
        HTTPC_LOG("malloc failed\r\n");
        return nullptr;
    }
    for (uint32_t i = 0; i < n; ++i) p[i] = char('A' + i % 26);
    p[n] = '\0';
    return p;
}

blv_httpc_slot *blv_httpc_slot_of(uint32_t number) { return valid_slot(number); }

int blv_cert_file_read(const char *path, uint8_t **data, uint32_t *size) {
    if (path == nullptr || data == nullptr || size == nullptr) {
        CERT_LOG("Reading SSL from EFS file failed!\n\r\n");
        return -1;
    }
    const int fd = efs_open(path, 0, 0);
    if (fd < 0) {
        CERT_LOG("Opening EFS EFS file %s failed\n\r\n", path);
        return -1;
    }
    efs_stat_info st{};
    if (efs_fstat(fd, &st) != 0) {
        CERT_LOG("Reading EFS file %s failed\n\r\n", path);
        efs_close(fd);
        return -1;
    }
    auto *buf = static_cast<uint8_t *>(std::malloc(st.st_size ? st.st_size : 1));
    if (buf == nullptr) {
        CERT_LOG("SSL_cert_store: ZVAPI_ERR_NO_MEMORY \n\r\n");
        efs_close(fd);
        return -3;
    }
    const int32_t n = efs_read(fd, buf, st.st_size);
    efs_close(fd);
    if (n < 0 || uint32_t(n) != st.st_size) {
        CERT_LOG("SSL_cert_store: Reading EFS file error\n\r\n");
        std::free(buf);
        return -1;
    }
    *data = buf;
    *size = st.st_size;
    return 0;
}

int blv_cert_convert_ca(const char *pem_path, const char *stored_name) {
    const char *paths[1] = {pem_path};
    uint8_t *data = nullptr;
    uint32_t size = 0;
    if (blv_cert_file_read(pem_path, &data, &size) != 0) {
        CERT_LOG("ERROR: Reading CA from EFS failed!! \r\n\r\n");
        return 1;
    }
    std::free(data);
    return blv_cert_convert_ca_list(paths, 1, stored_name);
}

int blv_cert_convert_client(const char *cert_path, const char *key_path, const char *stored_name) {
    uint8_t *cert = nullptr, *key = nullptr;
    uint32_t cert_size = 0, key_size = 0;
    if (blv_cert_file_read(cert_path, &cert, &cert_size) != 0) {
        CERT_LOG("ERROR: Reading client certificate from EFS failed!! \r\n\r\n");
        return 1;
    }
    if (blv_cert_file_read(key_path, &key, &key_size) != 0) {
        CERT_LOG("ERROR: Reading key information from EFS failed!! \r\n\r\n");
        std::free(cert);
        return 1;
    }
    int rc = 1;
    if (stored_name == nullptr) {
        CERT_LOG("ERROR: output file is NULL!\r\n");
    } else {
        net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
        info.type = net_ssl::SSL_CERTIFICATE_TYPE;
        info.info.cert = {cert, cert_size, key, key_size, nullptr};
        rc = net_ssl::SSL_cert_convert_and_store(&info, stored_name) == 0 ? 0 : 1;
        if (rc != 0) CERT_LOG("ERROR: Unable to convert and store the certificate from FLASH!\r\n");
    }
    std::free(cert);
    std::free(key);
    return rc;
}

int blv_cert_convert_ca_list(const char *const *pem_paths, uint32_t count, const char *stored_name) {
    constexpr uint32_t kMax = 10;
    if (pem_paths == nullptr || count == 0 || count > kMax || stored_name == nullptr) return 1;
    uint8_t *data[kMax] = {};
    net_ssl::zvapi_Net_SSL_CA_Info_t ca[kMax] = {};
    net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
    info.type = net_ssl::SSL_CA_LIST_TYPE;
    info.info.ca_List.ca_Cnt = count;
    int rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        uint32_t size = 0;
        if (blv_cert_file_read(pem_paths[i], &data[i], &size) != 0) {
            CERT_LOG("ERROR: Reading CA list information from EFS failed!!\r\n");
            rc = 1;
            break;
        }
        ca[i] = {data[i], size};
        info.info.ca_List.ca_Info[i] = &ca[i];
    }
    if (rc == 0 && net_ssl::SSL_cert_convert_and_store(&info, stored_name) != 0) {
        CERT_LOG("ERROR: Unable to convert and store the certificate from FLASH!\r\n");
        rc = 1;
    }
    for (uint8_t *p : data) std::free(p);
    return rc;
}

}  // extern "C"

void blv_httpc_connect_target(const char *connect_url, uint16_t port, blv_httpc_target *out) {
    *out = blv_httpc_target{};
    out->port = port == 0 ? 80 : port;
    out->tls = std::strncmp(connect_url, "https://", 8) == 0;
    if (out->tls && out->port == 80) out->port = 443;
    // A URL that does not split leaves the host empty: the connect fails on it.
    net_url_host(connect_url, out->host, sizeof out->host);
}

void blv_httpc_testing_forget() {
    g = State{};
}

extern "C" const char *blv_httpc_rx_error_name(int32_t state) {
    static const char *const kNames[] = {
        "ZVAPI_NET_HTTPC_RX_ERROR_CONNECTION_CLOSED",    "ZVAPI_NET_HTTPC_RX_CONNECTION_CLOSED",
        "ZVAPI_NET_HTTPC_RX_ERROR_NO_BUFFER",            "ZVAPI_NET_HTTPC_RX_ERROR_CLIENT_TIMEOUT",
        "ZVAPI_NET_HTTPC_RX_ERROR_INVALID_RESPONSECODE", "ZVAPI_NET_HTTPC_RX_ERROR_RX_HTTP_HEADER",
        "ZVAPI_NET_HTTPC_RX_ERROR_RX_PROCESS",           "ZVAPI_NET_HTTPC_RX_ERROR_SERVER_CLOSED"};
    return state <= -1 && state >= -8 ? kNames[-state - 1] : "UNKNOWN";
}
