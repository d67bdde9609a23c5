// A server's CoAP connection over the data call of its APN: the URI of its
// Security instance, the host resolved on the call's interface with the
// call's DNS servers, a session (4 resends, 2 s, 1.5, 100 s) and its
// connection, plain or DTLS with the credentials named in the sealed
// store. A dual-IP server whose host has no IPv6 address is tried once
// more over IPv4. A call whose profile or address changed re-creates the
// connections over it.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "iotapp_dss_util.h"
#include "lwm2m_client.h"
#include "lwm2m_connection.h"
#include "lwm2m_connection_internal.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_pktq.h"
#include "lwm2m_registration.h"
#include "lwm2m_security_object.h"
#include "net_ssl.h"
#include "net_text.h"
#include "net_url.h"
#include "zvapi_dnsc.h"

using namespace net_ssl;

// lwm2m_connect_server is the way in for a first connection: a connect member set in this hook
// takes the whole attempt over, otherwise connect_server runs it. connect_server parses the URI
// and runs attempt once, or twice for the IPv4 fallback. lwm2m_process_profile_change calls
// connect_server directly, so reconnects never go through the hook. A session handle of 0 means
// "no session" throughout, and the connection handle given out is the server record itself.
const lwm2m_connection_stand_in *lwm2m_connection_stand_in_hook = nullptr;

namespace {

constexpr uint8_t kIpv4 = 2;
constexpr uint8_t kIpv6 = 3;
constexpr uint8_t kDual = 4;
constexpr uint8_t kNonIp = 11;
constexpr uint16_t kDtls12 = 0xED;   // DTLS 1.2 as the TLS layer names it
constexpr uint16_t kPskCcm8 = 0xC0A8;
constexpr uint16_t kEcdheEcdsaCcm8 = 0xC0AE;
constexpr uint8_t kFixedTransport = 1;

const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }

iot_dss_ctx *call_of(void *h) { return static_cast<iot_dss_ctx *>(h); }

// Null when no data-call configuration has this short server id. The cast relies on the record
// starting with the fields of a list node.
carrier_apn_cfg_t *apn_of(carrier_apn_cfg_t *list, uint16_t id) {
    return reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_FIND(list, id));
}

// The call a server's connection runs over: IPv6 for an IPv6 connection.
iot_dss_ctx *call_for(const carrier_apn_cfg_t &apn, const lwm2m_server_t &s) {
    return call_of(s.ip_family_used == kIpv6 ? apn.v6_handle : apn.v4_handle);
}

lwm2m_object_t *object_of(lwm2m_context_t *c, uint16_t id) {
    return c == nullptr ? nullptr : reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, id));
}

// A heap copy cut to 63 characters, or null without memory. The owner of the lwm2m_cred_names
// releases it with lwm2m_free_cred_names.
char *name_buffer(const std::string &text) {
    auto *b = static_cast<char *>(lwm2m_malloc(64));
    if (b != nullptr) std::snprintf(b, 64, "%s", text.c_str());
    return b;
}

// Builds the per-server names of the sealed store: "%hu_psk.bin" with id 12 gives "12_psk.bin".
// The format must take exactly one unsigned short.
std::string format_id(const char *fmt, uint16_t id) {
    char b[64];
    std::snprintf(b, sizeof b, fmt, id);
    return b;
}

// Is_SSL_cert_file_exist answers 0 for a file that is there, hence the comparison. A null name
// counts as not stored.
bool stored(const char *name, int kind) { return name != nullptr && Is_SSL_cert_file_exist(name, kind) == 0; }

// The call's interface name and address records; false (logged) when the
// call has none.
struct CallInfo {
    char iface[16] = {};
    zvapi_DSS_Addr_Info_t *records = nullptr;
    // The records belong to this struct and go with it on every return path of its users. Pass it
    // by pointer as call_info does, since a copy would free the same records twice.
    ~CallInfo() { std::free(records); }
};

bool call_info(carrier_apn_cfg_t *list, lwm2m_server_t *s, CallInfo *out) {
    carrier_apn_cfg_t *apn = apn_of(list, s->shortID);
    if (apn == nullptr) {
        LWM2M_LOG_ERROR("Cannot find the APN configuration associated with SSID[0x%x]", s->shortID);
        return false;
    }
    // Non-IP ends here with false as well, so start_dns_client and
    // resolve_host_to_ip_without_dnsc_start both answer -1 for such a server. That is no error for
    // attempt, which ignores the first result and skips the second call.
    if (apn->ip_family == kNonIp || s->ip_family_used == kNonIp) {
        LWM2M_LOG_INFO("Non-IP family doesn't need any hostname resolution for SSID[0x%x]", s->shortID);
        return false;
    }
    iot_dss_ctx *call = call_for(*apn, *s);
    const unsigned handle = unsigned(iot_dss_get_dss_handle(call));
    uint32_t count = 0;
    out->records = iot_dss_get_ip_addr_info(call, &count);
    // A returned list with a count of 0 is refused too, because start_dns_client reads records[0]
    // without looking at the count.
    if (out->records == nullptr || count == 0) {
        LWM2M_LOG_ERROR("Fetching IP address information failed for call handle[0x%x] associated with SSID[%d]", handle,
                        s->shortID);
        return false;
    }
    if (iot_dss_get_iface_name(call, out->iface, 14) != 0) {
        LWM2M_LOG_ERROR("Fetching iface name failed for call handle[0x%x] associated with SSID[%d]", handle, s->shortID);
        return false;
    }
    LWM2M_LOG_INFO("iface name[%s] is associated with call handle[0x%x] and SSID[%d]", out->iface, handle, s->shortID);
    return true;
}

const char *family_name(uint8_t family) { return family == kIpv6 ? "IPv6" : "IPv4"; }

// The attempt's outcome: connected, failed, or to be tried again over IPv4.
enum class Attempt { connected, failed, retry_ipv4 };

// One try over the family chosen for s. It works on the caller's copy of the server record and may
// leave a new session in s.sessionH even when it fails, so connect_server has to clean that up.
// retry_ipv4 is answered only when the name lookup or the creation of the connection fails for a
// dual-IP server on IPv6; other failures end the attempt.
Attempt attempt(lwm2m_server_t &s, lwm2m_context_t *c, security_instance_t *sec, const char *host,
                const char *port) {
    char local[LWM2M_ADDRESS_TEXT_MAX] = {};
    // This call may change s.ip_family_used as well as fill the local address, so it has to come
    // before everything below that looks at the family.
    if (get_ip_for_carrier_apn_cfg(c->carrier_apn_cfg_list, &s, local) == LWM2M_RESULT_BAD_REQUEST) {
        LWM2M_LOG_ERROR("Retrieving IP address associated with SSID [%d] failed", s.shortID);
        return Attempt::failed;
    }
    // An existing session is reused, as after a profile change, when only its connection was
    // closed. A new one is made when the handle is 0, including on the IPv4 retry.
    if (s.sessionH == 0) {
        zvapi_Coap_Session_Info_t si{};
        lwm2m_link_settings_for(cfg(), &si, nullptr);
        si.user_data = c;
        si.request_cb = lwm2m_handle_request_cb;
        if (zvapi_Coap_Create_Session(&s.sessionH, &si) != 0) {
            // The handle is put back to 0 so that connect_server does not try to destroy a session
            // that was never made.
            s.sessionH = 0;
            LWM2M_LOG_ERROR("CoAP session creation failed");
            return Attempt::failed;
        }
        // A failed registration is only logged; the attempt goes on with the session.
        if (zvapi_Coap_Register_Event(s.sessionH, lwm2m_handle_event_cb) != 0)
            LWM2M_LOG_ERROR("zvapi_Coap_Register_Event returned error ");
        else
            LWM2M_LOG_INFO("zvapi_Coap_Register_Event returned success ");
    }
    // The call's DNS servers must be known before the host is looked up. The result is not
    // checked: a numeric host needs no DNS, and a lookup that cannot work fails below.
    start_dns_client(c->carrier_apn_cfg_list, &s);
    // Both parts are needed: a server configured for IPv6 only has nothing to fall back to, and a
    // dual one already on IPv4 has used its fallback.
    const bool dual_v6 = s.ip_family == kDual && s.ip_family_used == kIpv6;
    char remote[LWM2M_ADDRESS_TEXT_MAX] = {};
    // Non-IP has no addresses, so it skips the lookup and remote stays an empty text.
    if (s.ip_family_used != kNonIp &&
        resolve_host_to_ip_without_dnsc_start(c->carrier_apn_cfg_list, &s, host, remote) != 0) {
        if (dual_v6) {
            LWM2M_LOG_INFO("Resolving host address %s : %s for SSID[%d] using IPv6 server failed.. retrying with IPv4 "
                           "(Dual-IP)",
                           host, port, s.shortID);
            return Attempt::retry_ipv4;
        }
        LWM2M_LOG_ERROR("Creating CoAP connection to %s : %s for SSID[%d] failed", host, port, s.shortID);
        return Attempt::failed;
    }

    coap_connection_config cc{};
    cc.peer_host = remote;
    // The narrowing relies on lwm2m_parse_uri_text having accepted the port through net_url_port
    // before.
    cc.peer_port = uint16_t(std::strtoul(port, nullptr, 10));
    cc.family = s.ip_family_used;
    cc.transport = kFixedTransport;
    cc.sec_mode = sec->securityMode;
    cc.local_host = s.ip_family_used == kNonIp ? nullptr : local;
    // The second use of the settings function: it fills the connection part and returns the alert
    // flag, which is set on the session before the connection is created on it.
    const uint8_t epoch0 = lwm2m_link_settings_for(cfg(), nullptr, &cc).dtls_epoch0_alert;
    zvapi_Coap_Set_Extended_Config_Option(s.sessionH, ZVAPI_COAP_EXT_DTLS_EPOCH0_ALERT, &epoch0, 1);

    zvapi_Net_SSL_Config_t tls{};
    lwm2m_cred_names names{};
    carrier_apn_cfg_t *apn = apn_of(c->carrier_apn_cfg_list, s.shortID);
    // A non-IP connection is tied to its data call by handle instead of by a local address, and
    // that call is the one in v4_handle.
    if (s.ip_family_used == kNonIp && apn != nullptr)
        cc.nonip_call_handle = reinterpret_cast<void *>(uintptr_t(iot_dss_get_dss_handle(call_of(apn->v4_handle))));
    int rc;
    if (sec->securityMode == LWM2M_SECURITY_MODE_NONE) {
        rc = zvapi_Coap_Create_Connection(s.sessionH, &cc);
        LWM2M_LOG_INFO("CoAP connection without security status[%d] for SSID[%d]", rc, s.shortID);
    } else {
        LWM2M_LOG_INFO("Configuring SSL with security mode[%d] for SSID[%d]", int(sec->securityMode), s.shortID);
        if (lwm2m_configure_ssl(sec, &tls, &names, s.shortID) == -1) {
            LWM2M_LOG_ERROR("Configuring SSL failed for SSID[%d]", s.shortID);
            return Attempt::failed;
        }
        // tls lives on this stack frame and the names are freed right after the create call, on
        // success and failure alike. Both must therefore stay in place until
        // zvapi_Coap_Create_Connection has returned.
        cc.tls_config = &tls;
        cc.cert_name = names.cert_name;
        cc.ca_list_name = names.ca_list_name;
        cc.psk_name = names.psk_name;
        cc.di_cert_name = names.di_cert_name;
        rc = zvapi_Coap_Create_Connection(s.sessionH, &cc);
        LWM2M_LOG_INFO("CoAP connection with security status[%d] for SSID[%d]", rc, s.shortID);
        lwm2m_free_cred_names(&names);
    }
    if (rc != 0) {
        if (dual_v6) {
            LWM2M_LOG_INFO("Creating CoAP connection to %s : %s for SSID[%d] failed.. retrying with IPv4 (Dual-IP)", host,
                           port, s.shortID);
            return Attempt::retry_ipv4;
        }
        LWM2M_LOG_ERROR("Creating CoAP connection to %s : %s for SSID[%d] failed", host, port, s.shortID);
        return Attempt::failed;
    }
    LWM2M_LOG_INFO("Created CoAP connection to %s : %s for SSID[%d] successfully", host, port, s.shortID);
    // Kept only after success: lwm2m_process_profile_change compares the call's present address
    // with this one to see whether it moved. After a failure the old text stays, so the difference
    // is still seen next time.
    if (apn != nullptr && s.ip_family_used != kNonIp)
        std::snprintf(apn->last_address, sizeof apn->last_address, "%s", local);
    return Attempt::connected;
}

// Returns the server pointer itself on success and null on failure. The caller's record is
// overwritten only on success, apart from sessionH, which is cleared when the retry destroyed that
// session.
void *connect_server(lwm2m_server_t *server, lwm2m_context_t *c) {
    if (server == nullptr || c == nullptr) return nullptr;
    if (c->carrier_apn_cfg_list == nullptr || apn_of(c->carrier_apn_cfg_list, server->shortID) == nullptr) {
        LWM2M_LOG_ERROR("APN configuration is not valid");
        return nullptr;
    }
    lwm2m_object_t *sec_obj = object_of(c, LWM2M_SECURITY_OBJECT_ID);
    auto *sec = sec_obj == nullptr ? nullptr
                                   : reinterpret_cast<security_instance_t *>(
                                         LWM2M_LIST_FIND(sec_obj->instanceList, server->secObjInstID));
    if (sec == nullptr) return nullptr;
    // Work on a copy; the server record takes it only when connected.
    lwm2m_server_t s = *server;
    // Each connect starts without the mark of an earlier IPv6 failure; only the retry below sets
    // it for its second address selection.
    s.ipv6_failed = 0;
    char *host = nullptr;
    char *port = nullptr;
    if (lwm2m_parse_server_uri(sec_obj, server->secObjInstID, &host, &port) != 0) {
        LWM2M_LOG_ERROR("Parsing the URI information for SSID [%d] failed", server->shortID);
        return nullptr;
    }
    LWM2M_LOG_INFO("Creating COAP connection to %s : %s for SSID[%d]", host, port, server->shortID);
    Attempt a = attempt(s, c, sec, host, port);
    bool own_session_gone = false;
    // The retry starts from a fresh session. If the destroyed one was the server's own, that is
    // remembered, because server still holds its handle at this point. For example, with handle 7
    // in both records, 7 is destroyed and s gets 0; should the second attempt fail,
    // server->sessionH must become 0 too.
    if (a == Attempt::retry_ipv4) {
        s.ipv6_failed = 1;
        if (s.sessionH != 0) zvapi_Coap_Destroy_Session(s.sessionH);
        own_session_gone = s.sessionH != 0 && s.sessionH == server->sessionH;
        s.sessionH = 0;
        a = attempt(s, c, sec, host, port);
        // There is one fallback at most, so a second request for a retry counts as failure.
        if (a == Attempt::retry_ipv4) a = Attempt::failed;
    }
    // host and port serve both attempts, so they are freed only here.
    lwm2m_free(host);
    lwm2m_free(port);
    if (a != Attempt::connected) {
        // A session made by this attempt does not outlive it.
        if (s.sessionH != 0 && s.sessionH != server->sessionH) zvapi_Coap_Destroy_Session(s.sessionH);
        // and the server keeps no handle of a session the retry destroyed
        if (own_session_gone) server->sessionH = 0;
        return nullptr;
    }
    *server = s;
    return server;
}

}  // namespace

// Either pointer may be null and that part is then skipped; attempt uses it once for the session
// and once for the connection. The returned flag does not depend on the pointers.
lwm2m_link_settings lwm2m_link_settings_for(const lwm2m_client_cfg_t &c, zvapi_Coap_Session_Info_t *session,
                                            coap_connection_config *connection) {
    if (session != nullptr) {
        // With CoAP's doubling back-off these values give a confirmable message at most 2 x
        // (1+2+4+8+16) x 1.5 = 93 s before it is given up.
        session->max_retransmissions = 4;
        session->ack_timeout_s = 2;
        session->ack_random_factor = 1.5;
        session->max_latency_s = 100;
    }
    if (connection != nullptr) {
        connection->resumption_enabled = 1;
        // The target is signed 32-bit: a configured 3000000000 becomes 2147483647 instead of
        // turning negative.
        connection->resumption_timeout_s = int32_t(c.session_timeout > INT32_MAX ? INT32_MAX : c.session_timeout);
        connection->close_notify = c.enable_dtls_close_notify != 0;
    }
    // The flag is 1 only in carrier mode with the option enabled; either setting at 0 gives 0.
    return {uint8_t(c.carrier_type != 0 && c.enable_dtls_epoch_0 != 0)};
}

extern "C" {

// On success both texts are new heap copies that the caller frees with lwm2m_free. A null uri
// returns before the outputs are touched, so callers should set them to null first, as
// connect_server does; later failures leave both null.
int lwm2m_parse_uri_text(const char *uri, char **host, char **port) {
    if (uri == nullptr || host == nullptr || port == nullptr) return -1;
    *host = nullptr;
    *port = nullptr;
    // "coap" or "coaps" as written, a host and a port, and nothing else: a
    // server's URI names where it is, no user and no path.
    if (std::strncmp(uri, "coap://", 7) != 0 && std::strncmp(uri, "coaps://", 8) != 0) return -1;
    net_url_parts parts;
    // The default of 0 passed to net_url_port makes a port that cannot be used fail the test. No
    // default port is filled in, so a URI without one is refused.
    if (net_url_split(uri, &parts) != NET_URL_OK || parts.port.text == nullptr || net_url_port(&parts, 0) <= 0 ||
        parts.user.text != nullptr || parts.path.text != nullptr)
        return -1;
    // The parts are pointer and length into uri, so they are copied to get terminated strings for
    // lwm2m_strdup.
    const std::string h(parts.host.text, parts.host.len);
    const std::string p(parts.port.text, parts.port.len);
    *host = lwm2m_strdup(h.c_str());
    *port = lwm2m_strdup(p.c_str());
    // One of the two copies may have succeeded, so both are released and the caller never gets
    // half a result.
    if (*host == nullptr || *port == nullptr) {
        lwm2m_free(*host);
        lwm2m_free(*port);
        *host = *port = nullptr;
        return -1;
    }
    return 0;
}

int lwm2m_parse_server_uri(lwm2m_object_t *security_object, uint16_t instance_id, char **host, char **port) {
    char *uri = get_server_uri(security_object, instance_id);
    const int rc = lwm2m_parse_uri_text(uri, host, port);
    lwm2m_free(uri);
    return rc;
}

void lwm2m_free_cred_names(lwm2m_cred_names *names) {
    if (names == nullptr) return;
    lwm2m_free(names->cert_name);
    lwm2m_free(names->ca_list_name);
    lwm2m_free(names->psk_name);
    lwm2m_free(names->di_cert_name);
    *names = lwm2m_cred_names{};
}

// Picks the server's own list, such as "12_ca_list.bin" for id 12, or else the shared list. The
// chosen name is set even when the answer is -1, which says that the shared file is not stored
// either.
int lwm2m_configure_ssl_ca_list(lwm2m_cred_names *names, uint16_t id) {
    if (names == nullptr) return -1;
    // Releases the name of an earlier call, since lwm2m_configure_ssl may call this twice for the
    // same names.
    lwm2m_free(names->ca_list_name);
    std::string name = format_id("%hu_ca_list.bin", id);
    if (!stored(name.c_str(), SSL_CA_LIST_TYPE)) name = LWM2M_SHARED_CA_LIST ".bin";
    names->ca_list_name = name_buffer(name);
    const int rc = stored(name.c_str(), SSL_CA_LIST_TYPE) ? 0 : -1;
    LWM2M_LOG_INFO("Certificate with RootCA Mode: Ca_list:%s;return %d", name.c_str(), rc);
    return rc;
}

// Fills the TLS settings and the names of the credentials in the sealed store, moving the
// credentials there first when the instance does not refer to them yet. *names is cleared without
// being freed, so it must come in empty. After 0 the caller releases it with
// lwm2m_free_cred_names.
int lwm2m_configure_ssl(security_instance_t *sec, void *config, lwm2m_cred_names *names, uint16_t id) {
    if (sec == nullptr || config == nullptr || names == nullptr) return -1;
    auto *tls = static_cast<zvapi_Net_SSL_Config_t *>(config);
    *tls = zvapi_Net_SSL_Config_t{};
    *names = lwm2m_cred_names{};
    tls->verify.domain = 0;
    tls->verify.time_validity = 1;
    tls->verify.send_alert = 1;
    tls->max_frag_len = 2048;
    tls->protocol = kDtls12;
    if (sec->securityMode == LWM2M_SECURITY_MODE_PSK) {
        tls->cipher[0] = kPskCcm8;
        const std::string psk = format_id("%hu_psk.bin", id);
        names->psk_name = name_buffer(psk);
        // An instance that already carries the store's name has had its key moved. If that file is
        // gone the answer is -1, with no new store attempt, unlike the certificate branch below.
        if (psk == sec->credentialName) {
            if (stored(psk.c_str(), SSL_PSK_TABLE_TYPE)) return 0;
            lwm2m_free_cred_names(names);
            return -1;
        }
        LWM2M_LOG_INFO("PSK mode: PSK files not exist in sec location and reading from default AFS");
        // The instance still names another source, so the key goes into the sealed store first and
        // the instance is then persisted. With the matching name, the next connect takes the short
        // way above.
        if (lwm2m_ssl_security_store(sec, id) != 0) {
            lwm2m_free_cred_names(names);
            return -1;
        }
        LWM2M_LOG_INFO("PSK mode: storing PSK info to persistence file");
        return store_security_persistent_info(sec, 1) == 0 ? 0 : -1;
    }
    if (sec->securityMode != LWM2M_SECURITY_MODE_CERT) {
        LWM2M_LOG_ERROR("LWM2M_ERROR : Security Mode is not supported %d", int(sec->securityMode));
        return -1;
    }
    tls->cipher[0] = kEcdheEcdsaCcm8;
    const uint8_t r = cfg().rootca_support_mode;
    // Chooses how the server is checked: against a list of root CAs, or against the server's own
    // stored certificate. Only one of ca_list_name and di_cert_name gets set.
    const bool ca = lwm2m_rootca_applies(r, sec->isBootstrap) != 0;
    // Gathers the result of the server-side and client-side checks, so that whatever is absent is
    // handled by one store step further down.
    bool complete = true;
    if (ca) {
        if (lwm2m_configure_ssl_ca_list(names, id) != 0) complete = false;
    } else {
        const std::string di = format_id("%hu_server_cert.bin", id);
        names->di_cert_name = name_buffer(di);
        LWM2M_LOG_INFO("Certificate with DI Cert Mode, serverCertFName:%s di_cert:%s", sec->serverCertName, di.c_str());
        // Both conditions matter: the instance must refer to the sealed name, for id 12
        // "12_server_cert.bin", and that file must exist. Only a matching name without a file is
        // logged as an error; a different name just means the certificate has not been moved yet.
        if (di != sec->serverCertName || !stored(di.c_str(), SSL_DI_CERT_TYPE)) {
            if (di == sec->serverCertName) LWM2M_LOG_ERROR("Server Certificate is not exist in sec location");
            complete = false;
        }
    }
    const std::string cert = format_id("%hu_cert.bin", id);
    names->cert_name = name_buffer(cert);
    LWM2M_LOG_INFO("Client Certificate: clientCertFName:%s cert:%s", sec->credentialName, cert.c_str());
    // The same double test for the client's certificate, which is needed in both ways of checking
    // the server.
    if (cert != sec->credentialName) {
        complete = false;
    } else if (!stored(cert.c_str(), SSL_CERTIFICATE_TYPE)) {
        LWM2M_LOG_ERROR("Client Certificate is not exist in sec location");
        complete = false;
    }
    if (!complete) {
        LWM2M_LOG_INFO("Certificate mode: Cert files not exist in sec location and reading from default AFS");
        if (lwm2m_ssl_security_store(sec, id) != 0) {
            lwm2m_free_cred_names(names);
            return -1;
        }
        LWM2M_LOG_INFO("Certificate mode: storing cert info to persistence file");
        store_security_persistent_info(sec, 1);
        // The list was picked before the store step, which may have added the server's own one, so
        // the choice between own and shared list is made again.
        if (ca) lwm2m_configure_ssl_ca_list(names, id);
    }
    return 0;
}

// Makes sure the DNS client runs and knows the servers of this call's interface. It returns -1
// only without a server or call information; a failed start or a refused DNS server is logged and
// still gives 0, leaving the lookup to show whether it works.
int start_dns_client(carrier_apn_cfg_t *list, lwm2m_server_t *s) {
    if (s == nullptr) return -1;
    CallInfo info;
    if (!call_info(list, s, &info)) return -1;
    // one start for the client's connections (the DNS client counts them)
    const int rc = zvapi_Net_DNSc_Is_Started() ? 0 : zvapi_Net_DNSc_Command(ZVAPI_DNSC_START);
    if (rc != 0) LWM2M_LOG_ERROR("DNS client start failed with status[%d]", rc);
    // Only the first address record of the call supplies DNS servers, a primary and a secondary.
    const zvapi_DSS_Addr_Info_t &r = info.records[0];
    const int family = s->ip_family_used == kIpv6 ? kIpv6 : kIpv4;
    // A server of the call that the interface does not list yet is added.
    auto add = [&](uint32_t valid, const uint8_t *addr) {
        char text[LWM2M_ADDRESS_TEXT_MAX];
        // An absent entry or one that cannot be written as text in this family counts as nothing
        // to do, not as an error.
        if (!valid || ipstack::inet_ntop(family, addr, text, sizeof text) == nullptr) return 0;
        uint32_t index = 0;
        // 0 means the interface already lists this server; without the test each reconnect would
        // add it again.
        if (zvapi_Net_DNSc_Get_Server_Index(text, &index, info.iface) == 0) return 0;
        return zvapi_Net_DNSc_Add_Server_on_iface(text, ZVAPI_DNSC_ANY_SLOT, info.iface);
    };
    int e = add(r.dns1_valid, r.dns1);
    if (e != 0) LWM2M_LOG_ERROR("Adding primary DNS server failed for SSID[%d] with status[0x%x]", s->shortID, e);
    e = add(r.dns2_valid, r.dns2);
    if (e != 0) LWM2M_LOG_ERROR("Adding secondary DNS server failed for SSID[%d] with status[0x%x]", s->shortID, e);
    return 0;
}

// Writes the host's address as text into address, which must hold LWM2M_ADDRESS_TEXT_MAX bytes.
// The DNS client is expected to be running already, so attempt calls start_dns_client first.
int resolve_host_to_ip_without_dnsc_start(carrier_apn_cfg_t *list, lwm2m_server_t *s, const char *host,
                                          char *address) {
    if (s == nullptr || host == nullptr || address == nullptr) return -1;
    const uint8_t family = s->ip_family_used == kIpv6 ? kIpv6 : kIpv4;
    uint8_t raw[16];
    // This inet_pton answers 0 for a valid address. A host that is already numeric in the family
    // in use is copied as it is, without DNS or call information; a numeric address of the other
    // family goes on to the lookup.
    if (ipstack::inet_pton(family, host, raw) == 0) {
        std::snprintf(address, LWM2M_ADDRESS_TEXT_MAX, "%s", host);
        return 0;
    }
    CallInfo info;
    if (!call_info(list, s, &info)) return -1;
    LWM2M_LOG_INFO("Trying DNS resolve for host[%s] on iface[%s] using %s server", host, info.iface,
                   family_name(family));
    ip46addr a{};
    a.type = family;
    const int rc = zvapi_Net_DNSc_Reshost_on_iface(host, &a, info.iface);
    if (rc != 0) {
        LWM2M_LOG_ERROR("DNS client resolution using %s server failed with status[%d]", family_name(family), rc);
        return -1;
    }
    // The IPv4 member is a plain value whose address is taken, while the IPv6 one is an array that
    // already decays to a pointer.
    const void *bytes = family == kIpv4 ? static_cast<const void *>(&a.a.addr4) : a.a.addr6;
    if (ipstack::inet_ntop(family, bytes, address, LWM2M_ADDRESS_TEXT_MAX) == nullptr) return -1;
    LWM2M_LOG_INFO("LWM2M server URL [%s] resolved to [%s] using %s server", host, address, family_name(family));
    return 0;
}

void *lwm2m_connect_server(lwm2m_server_t *server, lwm2m_context_t *context) {
    if (lwm2m_connection_stand_in_hook != nullptr && lwm2m_connection_stand_in_hook->connect != nullptr)
        return lwm2m_connection_stand_in_hook->connect(server, context);
    return connect_server(server, context);
}

// Re-creates the connection when the profile was marked as changed or the local address or family
// differs from before; otherwise the existing connection is not touched. A server without a
// session is skipped, as it has nothing to re-create.
void lwm2m_process_profile_change(lwm2m_context_t *c, lwm2m_server_t *s) {
    if (c == nullptr || s == nullptr || s->sessionH == 0) return;
    char local[LWM2M_ADDRESS_TEXT_MAX] = {};
    // Saved first because get_ip_for_carrier_apn_cfg may change the family in the record. If it
    // gives no address the function returns and the old connection stays.
    const uint8_t before = s->ip_family_used;
    if (get_ip_for_carrier_apn_cfg(c->carrier_apn_cfg_list, s, local) != LWM2M_RESULT_OK) return;
    carrier_apn_cfg_t *apn = apn_of(c->carrier_apn_cfg_list, s->shortID);
    if (apn == nullptr) {
        LWM2M_LOG_ERROR("APN info not found resulting in failure to re-connect short ID [%d] with the server",
                        s->shortID);
        return;
    }
    const bool nonip = s->ip_family_used == kNonIp;
    // Example: last_address holds the old text, the family is still IPv4 and the call now reports
    // another address, so moved is true. Non-IP has no address to compare and relies on
    // profile_changed alone.
    const bool moved = !nonip && (before != s->ip_family_used || std::strcmp(local, apn->last_address) != 0);
    if (!apn->profile_changed && !moved) return;
    // Only the connection is closed. The session handle stays in the record, so connect_server
    // builds the new connection on the same session.
    zvapi_Coap_Close_Connection(s->sessionH);
    s->connection = connect_server(s, c);
    // On failure profile_changed and last_address keep their values, so a later call sees the
    // change again and retries as long as the server still has a session.
    if (s->connection == nullptr) {
        LWM2M_LOG_ERROR("CoAP re-connect failed for SSID[%d]", s->shortID);
        return;
    }
    if (nonip)
        LWM2M_LOG_INFO("Profile change for SSID[%d] changed, re-connecting to server successful", s->shortID);
    else
        LWM2M_LOG_INFO("Profile/Address change for SSID[%d] changed, re-connecting to server successful", s->shortID);
    apn->profile_changed = 0;
    LWM2M_LOG_INFO("CoAP re-connect success for SSID[%d]", s->shortID);
    // Only a registered server has a registration to update; in other states the new connection is
    // enough.
    if (s->status != STATE_REGISTERED) return;
    // Over plain UDP outside carrier mode the server hears of the new
    // connection by an Update, whatever the configuration says.
    lwm2m_object_t *sec_obj = object_of(c, LWM2M_SECURITY_OBJECT_ID);
    const auto *sec = sec_obj == nullptr ? nullptr
                                         : reinterpret_cast<const security_instance_t *>(
                                               LWM2M_LIST_FIND(sec_obj->instanceList, s->secObjInstID));
    if (sec != nullptr && sec->securityMode == LWM2M_SECURITY_MODE_NONE && cfg().carrier_type == 0) {
        lwm2m_update_registration(c, s->shortID, 0);
        return;
    }
    if (cfg().reg_update_on_reconnect == 1 || apn->update_pending) {
        // The pending mark is cleared as the Update is requested, so one mark leads to one Update.
        // With reg_update_on_reconnect at 1 each reconnect that gets here sends one anyway.
        apn->update_pending = 0;
        LWM2M_LOG_INFO("Sending the register update for SSID[%d]", s->shortID);
        lwm2m_update_registration(c, s->shortID, 0);
    }
}

// Replaces the data call and then the connection over it. -1 means bad arguments or no new call; 0
// says only that the call was made, while the outcome of the reconnect is seen in s->connection.
int lwm2m_renew_server_datacall(lwm2m_context_t *c, lwm2m_server_t *s) {
    if (c == nullptr || s == nullptr) return -1;
    LWM2M_LOG_INFO("Profile of SSID[%d] changed - making its data call again", s->shortID);
    // The connection is closed while its data call still exists, and its handle is cleared so that
    // a failed restart leaves no stale one.
    if (s->sessionH != 0) zvapi_Coap_Close_Connection(s->sessionH);
    s->connection = nullptr;
    lwm2m_datacall_stop(c, LWM2M_DATACALL_STOP_REGISTRATION, s->shortID, 0);
    if (lwm2m_datacall_start(c, LWM2M_DATACALL_START_REGISTRATION, s->shortID, 1) != 0) {
        LWM2M_LOG_ERROR("Data call of SSID[%d] could not be made again with its changed profile", s->shortID);
        return -1;
    }
    carrier_apn_cfg_t *apn = apn_of(c->carrier_apn_cfg_list, s->shortID);
    // The new call may get the same address as the old one, and then the comparison of addresses
    // would see no change. The mark forces the reconnect.
    if (apn != nullptr) apn->profile_changed = 1;
    lwm2m_process_profile_change(c, s);
    return 0;
}

void lwm2m_reconnect_all_servers(lwm2m_context_t *c) {
    if (c == nullptr) return;
    // Bootstrap servers are included only until the client reaches STATE_READY; the other servers
    // are checked in any state.
    if (c->state != STATE_READY)
        for (lwm2m_server_t *s = c->bootstrap_server_list; s != nullptr; s = s->next) lwm2m_process_profile_change(c, s);
    for (lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next) lwm2m_process_profile_change(c, s);
}

}  // extern "C"
