// The settings of a server's CoAP session and connection that come from
// the client's configuration rather than from the server.
#pragma once

#include <cstdint>

#include "coap_session.h"
#include "lwm2m_client.h"

struct lwm2m_link_settings {
    uint8_t dtls_epoch0_alert;  // the session's extended option 1
};

// The session's resends (4 from 2 s, random factor 1.5, latency 100 s),
// and the connection's resumption time (SESSION_TIMEOUT), close-notify
// (ENABLE_DTLS_CLOSE_NOTIFY) and, in carrier mode only, the epoch-0 alerts
// (ENABLE_DTLS_EPOCH_0).
lwm2m_link_settings lwm2m_link_settings_for(const lwm2m_client_cfg_t &cfg, zvapi_Coap_Session_Info_t *session,
                                            coap_connection_config *connection);
