// The dss_netapp rows for non-IP data (through the data-call interface and
// through a non-IP socket, plain or over DTLS with a pre-shared key) and
// for mobile-originated exception IP filters.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dss_netapp_state.h"
#include "net_ssl.h"
#include "net_text.h"
#include "netif.h"
#include "socket.h"
#include "zvapi_dss.h"

using namespace dss_netapp;

namespace {

// Size of the receive buffer, terminator included: reads ask for at most kRecvBuf - 1 bytes, so
// 2047 of the 2048 can hold data.
constexpr uint32_t kRecvBuf = 2048;
// How long a sender waits for an answer after each packet before it moves on: 30 seconds.
constexpr int32_t kTxWaitMs = 30000;
// Length of one wait in the receive row; a time-out there starts another wait and does not end the
// row.
constexpr int32_t kRxWaitMs = 10000;
constexpr uint32_t kRxMessages = 5;
constexpr const char *kPskName = "nidd_psk.bin";
// The socket option that reads (and clears) the socket's own error.
constexpr int32_t kSockOptError = 0x1007;

// The rows' index check (their failure line ends in an exclamation mark).
dss_call_record *nonip_call(uint32_t app_id, uint32_t count, uint32_t needed, zvcli_parameter *params, int32_t *rc) {
    *rc = 1;
    // The default result of 1 covers both a missing table and a bad index; only too few words
    // changes it to 2. A null table has already been reported, so nothing is printed here.
    dss_call_record *table = initialised_table(app_id);
    if (table == nullptr) return nullptr;
    if (count < needed) {
        *rc = 2;
        return nullptr;
    }
    // The word count has to be checked before this, since params[0] may not exist when count is 0.
    dss_call_record *call = call_at(table, params[0]);
    if (call == nullptr) DSS_PRINTF("Call index is invalid or call handle is invalid!\n");
    return call;
}

// The data length checked against the call's limit and the exception type
// word: 0 go on, else the result.
int32_t nonip_checks(const dss_call_record *call, zvcli_parameter *params, uint32_t *len, uint8_t *extype) {
    *len = params[2].value_valid != 0 ? uint32_t(params[2].value) : 0;
    // The limit is asked for on every run and printed even when the length fits. The test is
    // inclusive: with a limit of 1000, a length of 1000 passes and 1001 is refused. A word without
    // a valid number counts as length 0, which passes.
    uint32_t limit = 0;
    if (zvapi_DSS_Get_Link_Mtu(call->handle, &limit) != 0) {
        DSS_PRINTF("Querying maximum non-ip data capability failed!\n");
        return 1;
    }
    DSS_PRINTF("Maximum non-ip data capability is %d bytes\n", int(limit));
    if (*len > limit) {
        DSS_PRINTF("Input data length greater than maximum allowed limit of %d bytes\n", int(limit));
        return 1;
    }
    // Only the two exact words are accepted, and extype is written only for them; callers use it
    // only after a result of 0.
    const char *word = text_of(params[3]);
    if (strcmp(word, "ex_nonip") == 0) {
        *extype = 2;
    } else if (strcmp(word, "nonip") == 0) {
        *extype = 0;
    } else {
        DSS_PRINTF("Invalid option for non-ip exception type!!\n");
        return 1;
    }
    return 0;
}

// A missing, zero or negative count becomes 0, so the send loops are skipped and the row still
// ends with result 0.
uint32_t packet_count(const zvcli_parameter &p) { return p.value_valid != 0 && p.value > 0 ? uint32_t(p.value) : 0; }

// A test buffer: byte j is base + j mod period (at least one byte).
uint8_t *filled(uint32_t len, uint8_t base, uint32_t period) {
    // malloc(0) may return null, which callers would take for a lack of memory, hence the minimum
    // of one byte. The caller owns the buffer.
    auto *data = static_cast<uint8_t *>(malloc(len != 0 ? len : 1));
    if (data == nullptr) return nullptr;
    // With base 'A', period 8 and length 10 the buffer reads ABCDEFGHAB; with base 0 and period 9
    // it runs 0 to 8 and starts again at 0. No terminator is written, so the length must travel
    // with the pointer.
    for (uint32_t j = 0; j < len; ++j) data[j] = uint8_t(base + j % period);
    return data;
}

// The leading decimal number of a text, 0 when there is none.
long leading(const zvcli_parameter &p) { return strtol(text_of(p), nullptr, 10); }

// Waits until the socket is readable: >0 readable, 0 time-out, <0 error.
int32_t wait_readable(int32_t fd, int32_t ms) {
    // The set is built afresh for each wait, so nothing carries over from an earlier one.
    zv_fd_set set;
    zvapi_fd_zero(&set);
    zvapi_fd_set(fd, &set);
    return zvapi_select(&set, nullptr, nullptr, ms);
}

// The wait for the answer to a sent packet, said as it ends: 1 readable,
// 0 timed out (send the next), -1 failed.
int32_t wait_answer(int32_t fd) {
    // Both senders share this wait and act on the result alike: negative ends the row with 1, 0
    // skips the receive and goes on to the next packet, 1 reads one answer.
    const int32_t ready = wait_readable(fd, kTxWaitMs);
    if (ready == 0) {
        DSS_PRINTF("Select timedout. Send next packet and Wait on select again\n");
        return 0;
    }
    if (ready < 0) {
        DSS_PRINTF("Select Error\n");
        return -1;
    }
    DSS_PRINTF("Select Unblocked. Recieve data\n");
    return 1;
}

// Owns what a socket row made: the socket and its buffers.
struct SocketRun {
    // -1 stands for no socket, since 0 is a valid descriptor. The members start empty, so the
    // destructor is right after a failure at any stage. A copy would close and free the same
    // things twice, so the helpers take this struct by reference.
    int32_t fd = -1;
    uint8_t *data = nullptr;
    char *rx = nullptr;
    ~SocketRun() {
        if (fd >= 0) zvapi_socketclose(fd);
        free(data);
        free(rx);
    }
};

}  // namespace

// Sends the same buffer once per packet straight through the call handle, without a socket and
// without waiting for answers. The words are: call index, packet count, length, exception type.
extern "C" int32_t dss_send_nip_data(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = nonip_call(app_id, count, 4, params, &rc);
    if (call == nullptr) return rc;
    uint32_t len = 0;
    uint8_t extype = 0;
    if ((rc = nonip_checks(call, params, &len, &extype)) != 0) return rc;
    uint8_t *data = filled(len, 0, 9);
    if (data == nullptr) {
        DSS_PRINTF("Allocating memory for non-ip data buffer failed!\n");
        return 1;
    }
    const uint32_t packets = packet_count(params[1]);
    for (uint32_t id = 1; id <= packets; ++id) {
        // The first failure ends the row; packets already sent stay sent. The buffer is freed here
        // as well because it is a plain pointer with no owner object.
        if (dss_nipd_send(call->handle, data, len, extype) != 0) {
            DSS_PRINTF("Failed to send non-ip UL data(packet id :%d)!\n", int(id));
            free(data);
            return 1;
        }
        DSS_PRINTF("Non-ip UL data sent successfully!\n");
    }
    free(data);
    return 0;
}

namespace {

// The addresses of a filter rule: 0 done, else the result (printed).
int32_t filter_addresses(zvcli_parameter *params, int version, zvapi_DSS_Filter_Rule_t *rule) {
    struct Side {
        uint32_t addr_word, mask_word, bit;
        const char *name;
    };
    // Each row gives the positions of the address and mask words, the mask bit and the name for
    // messages. Source uses words 2 and 3 with bit 1, destination words 4 and 5 with bit 2; a rule
    // with both sides ends with mask 3.
    const Side sides[] = {{2, 3, 1u, "source"}, {4, 5, 2u, "destination"}};
    for (const Side &s : sides) {
        const zvcli_parameter &addr = params[s.addr_word];
        const zvcli_parameter &mask = params[s.mask_word];
        if (leading(addr) == 0) continue;   // this side is not filtered
        const bool src = s.bit == 1u;
        if (version == 4) {
            uint32_t a = 0, m = 0;
            if (ipstack::inet_pton(NET_AF_INET, text_of(addr), &a) != 0) {
                DSS_PRINTF("Incorrect IPv4 %s address %s\n", s.name, text_of(addr));
                return 1;
            }
            if (ipstack::inet_pton(NET_AF_INET, text_of(mask), &m) != 0) {
                DSS_PRINTF("Incorrect IPv4 %s subnet mask %s\n", s.name, text_of(mask));
                return 1;
            }
            (src ? rule->ip.v4_src_addr : rule->ip.v4_dst_addr) = __builtin_bswap32(a);
            (src ? rule->ip.v4_src_subnet : rule->ip.v4_dst_subnet) = __builtin_bswap32(m);
            // The bit is set only after both address and mask parsed. After an error the rule may
            // be half filled, but the caller frees it without submitting it.
            rule->ip.v4_mask |= s.bit;
        } else {
            uint8_t a[16] = {};
            if (ipstack::inet_pton(NET_AF_INET6, text_of(addr), a) != 0) {
                DSS_PRINTF("Incorrect IPv6 %s address %s\n", s.name, text_of(addr));
                return 1;
            }
            zvmi_data_ipv6_v01 &field = src ? rule->ip.v6_src : rule->ip.v6_dst;
            // The rule takes the 16 bytes in reverse order: for 2001:db8::1 the final byte 0x01
            // goes to addr[0] and the first byte 0x20 to addr[15].
            for (int i = 0; i < 16; ++i) field.addr[i] = a[15 - i];
            // For IPv6 the mask word is a prefix length in decimal, such as 64, not an address.
            field.prefix_len = uint8_t(leading(mask));
            rule->ip.v6_mask |= s.bit;
        }
    }
    return 0;
}

}  // namespace

// Builds one rule from eleven words and files the returned handle in the call's slot table, where
// dss_del_ex_ip_filters finds it by index. The words are: call index, IP version, source address
// and mask, destination address and mask, protocol, source port and range, destination port and
// range.
extern "C" int32_t dss_add_ex_ip_filters(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = nonip_call(app_id, count, 11, params, &rc);
    if (call == nullptr) return rc;
    // filter_count must equal the number of non-zero entries in filter_handles; then passing this
    // test means the search below finds a free slot.
    if (call->filter_count >= kFilterSlots) {
        DSS_PRINTF("Adding filter rule not allowed - maximum limit reached\n");
        return 1;
    }
    // Zeroed memory matters: sides and ports left out are never written, and their mask bits must
    // read as 0.
    auto *rule = static_cast<zvapi_DSS_Filter_Rule_t *>(calloc(1, sizeof(zvapi_DSS_Filter_Rule_t)));
    if (rule == nullptr) {
        DSS_PRINTF("Failed to allocate memory for adding filter requests!\n");
        return 1;
    }
    auto *result = static_cast<zvapi_DSS_Filter_Result_t *>(calloc(1, sizeof(zvapi_DSS_Filter_Result_t)));
    if (result == nullptr) {
        free(rule);
        DSS_PRINTF("Failed to allocate memory for adding filter response!\n");
        return 1;
    }
    // The body is a lambda so that each early return still reaches the two free calls below. It
    // returns 2 for an unsupported option word and 1 for other failures.
    rc = [&]() -> int32_t {
        const char *version_word = text_of(params[1]);
        int version = 0;
        if (strcmp(version_word, "-v4") == 0) {
            version = 4;
        } else if (strcmp(version_word, "-v6") == 0) {
            version = 6;
        } else {
            DSS_PRINTF("Invalid option - not supported!!\n");
            return 2;
        }
        rule->ip.ip_version = uint32_t(version);
        if (const int32_t r = filter_addresses(params, version, rule); r != 0) return r;
        const char *proto_word = text_of(params[6]);
        // Points at the port block of the chosen protocol, so the port code below is written once
        // for TCP and UDP.
        dfs_port_v01 *ports = nullptr;
        if (strcmp(proto_word, "-tcp") == 0) {
            // 6 is the IP protocol number of TCP, and 17 below that of UDP.
            rule->xport.protocol = 6;
            ports = &rule->xport.tcp;
        } else if (strcmp(proto_word, "-udp") == 0) {
            rule->xport.protocol = 17;
            ports = &rule->xport.udp;
        } else {
            DSS_PRINTF("Invalid option - not supported!!\n");
            return 2;
        }
        // Port 0 or a word without a number means this port is not filtered: its range word is
        // then ignored and its mask bit stays clear. Source is bit 1 and destination bit 2, as for
        // the addresses.
        if (const long src = leading(params[7]); src != 0) {
            ports->src_port = uint16_t(src);
            ports->src_range = uint16_t(leading(params[8]));
            ports->valid_mask |= 1u;
        }
        if (const long dst = leading(params[9]); dst != 0) {
            ports->dst_port = uint16_t(dst);
            ports->dst_range = uint16_t(leading(params[10]));
            ports->valid_mask |= 2u;
        }
        if (zvapi_DSS_Add_MO_Exception_IPdata_Filters(call->handle, rule, 1, result) != 0) {
            DSS_PRINTF("Failed to add MO exception IP filters!!\n");
            return 1;
        }
        DSS_PRINTF("Added filters for MO exception IP filters\n");
        if (result->count != 0) {
            call->filter_flag = 1;
            // A handle of 0 marks a free slot, and the first free one is taken. With slots 0 to 2
            // in use and 1 removed, the next rule goes to slot 1. The break keeps the handle from
            // being stored in every free slot.
            for (uint32_t slot = 0; slot < kFilterSlots; ++slot) {
                if (call->filter_handles[slot] != 0) continue;
                call->filter_handles[slot] = result->handles[0];
                call->filter_count += 1;
                // The index is shown in hexadecimal but the delete row reads decimal: slot 10
                // appears here as 0xa and is removed as 10.
                DSS_PRINTF("Added MO exception IP filter rule at index(0x%x)!!\n", unsigned(slot));
                break;
            }
        }
        return 0;
    }();
    free(rule);
    free(result);
    return rc;
}

extern "C" int32_t dss_del_ex_ip_filters(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = nonip_call(app_id, count, 2, params, &rc);
    if (call == nullptr) return rc;
    const long slot = leading(params[1]);
    // The range tests must come before the array access, which relies on them. A word without a
    // number reads as slot 0.
    if (slot < 0 || slot >= long(kFilterSlots) || call->filter_handles[slot] == 0) {
        DSS_PRINTF("Invalid filter index passed to remove filter rule(%d)!!\n", int(slot));
        return 1;
    }
    auto *list = static_cast<zvapi_DSS_Filter_Handles_t *>(calloc(1, sizeof(zvapi_DSS_Filter_Handles_t)));
    if (list == nullptr) {
        DSS_PRINTF("Failed to allocate memory for adding filter response!\n");
        return 1;
    }
    list->count = 1;
    list->handles[0] = call->filter_handles[slot];
    if (zvapi_DSS_Remove_MO_Exception_IPdata_Filters(call->handle, list) != 0) {
        DSS_PRINTF("Failed to remove MO exception IP filters rule!!\n");
        rc = 1;
    } else {
        DSS_PRINTF("Removed filters for MO exception IP filters at index (%d)\n", int(slot));
        // The slot is released only after the removal succeeded, so after a failure the handle is
        // still there for another try. Entry and count change together to keep the limit test in
        // dss_add_ex_ip_filters right.
        call->filter_handles[slot] = 0;
        call->filter_count -= 1;
        rc = 0;
    }
    free(list);
    return rc;
}

namespace {

// A non-IP socket bound to the call (and its exception type when asked):
// 0 made, else 1 (printed, nothing left open).
int32_t open_nonip(SocketRun &run, const dss_call_record *call, const uint8_t *extype, bool report_error) {
    // The descriptor goes straight into run, so the failure returns below need no close of their
    // own: the caller's SocketRun does it when it leaves scope.
    run.fd = zvapi_socket(SO_AF_NONIP, SOCK_NONIP_T, 0);
    if (run.fd < 0) {
        DSS_PRINTF("Failed to create socket\n");
        return 1;
    }
    const uint32_t h = call->handle;
    // Ties the socket to the data call; the handle is copied to a local of fixed width so that the
    // size passed matches the option's value.
    if (zvapi_setsockopt(run.fd, -1, SO_NONIP_DSSHNDL, &h, sizeof h) != 0) {
        if (report_error) {
            DSS_PRINTF("Failed to set socket option SO_NONIP_DSSHNDL\n");
            int32_t err = 0;
            int32_t len = sizeof err;
            // Asked for right after the failed call, before another socket call could change the
            // stored error.
            const int32_t r = zvapi_getsockopt(run.fd, -1, kSockOptError, &err, &len);
            DSS_PRINTF("Get socket option SO_NONIP_DSSHNDL returned %d sock_err = %d\n", int(r), int(err));
        } else {
            DSS_PRINTF("Failed to set socket option\n");
        }
        return 1;
    }
    // The receive row passes null and so leaves the type unset. The sender always passes a
    // pointer, so type 0 is set explicitly too. The value is a single byte.
    if (extype != nullptr && zvapi_setsockopt(run.fd, -1, SO_NONIP_EXTYPE, extype, 1) == -1) {
        DSS_PRINTF("Failed to set socket option SO_NONIP_EXTYPE\n");
        return 1;
    }
    return 0;
}

// One received message printed (0 drops what is pending): 0 handled, 1
// failed.
int32_t receive_one(SocketRun &run, const char *positive_fmt) {
    // The buffer is cleared and one byte fewer than its size is read, so the text always ends in a
    // zero for %s, and nothing of an earlier, longer message shows. positive_fmt must therefore
    // hold exactly one %s.
    memset(run.rx, 0, kRecvBuf);
    const int32_t n = zvapi_recv(run.fd, run.rx, kRecvBuf - 1, 0);
    if (n < 0) {
        DSS_PRINTF("Error:Recieve data len < 0. Closing socket\n");
        return 1;
    }
    if (n > 0) {
        DSS_PRINTF("Recieve data len > 0.\n");
        DSS_PRINTF(positive_fmt, run.rx);
    } else {
        DSS_PRINTF("Error:Recieve data len = 0.Dropping\n");
        zvapi_recv(run.fd, run.rx, kRecvBuf - 1, 0);
    }
    return 0;
}

// Sends and waits in turn, reading at most one answer per packet. A time-out is not a failure:
// three packets without any answer take about 90 seconds of waiting and still return 0.
int32_t nipd_tx_plain(SocketRun &run, uint32_t packets, uint32_t len) {
    for (uint32_t id = 1; id <= packets; ++id) {
        const int32_t sent = zvapi_send(run.fd, run.data, int32_t(len), 0);
        // A partial send counts as a failure just like a negative result.
        if (sent != int32_t(len)) {
            DSS_PRINTF("Failed to send non-ip UL data(packet id :%d)! Closing socket\n", int(id));
            return 1;
        }
        DSS_PRINTF("%d bytes Non-ip UL data(packet id :%d) sent successfully!\n", int(sent), int(id));
        const int32_t ready = wait_answer(run.fd);
        if (ready < 0) return 1;
        if (ready == 0) continue;
        if (receive_one(run, "\n%s\n") != 0) return 1;
    }
    return 0;
}

// The DTLS counterpart of nipd_tx_plain, over the socket that open_nonip has already tied to the
// call. It owns the SSL object and connection, while the socket stays with the caller's run.
int32_t nipd_tx_secure(SocketRun &run, uint32_t packets, uint32_t len) {
    using namespace net_ssl;
    const zvapi_Net_SSL_Obj_Hdl_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
    if (obj == 0) {
        DSS_PRINTF("zvapi_Net_SSL_Obj_New Invalid Handle\n");
        return 1;
    }
    // Declared outside the lambda so that the clean-up can see it; it stays 0 when the failure
    // came before the connection was made.
    zvapi_Net_SSL_Con_Hdl_t con = 0;
    const int32_t rc = [&]() -> int32_t {
        DSS_PRINTF("Loading cert %s\n", kPskName);
        // A failed load is only reported; the row carries on to the connection attempt.
        if (SSL_cert_load(obj, SSL_PSK_TABLE_TYPE, kPskName) < 0) DSS_PRINTF("zvapi_Net_SSL_Cert_Load failed\n");
        con = SSL_con_new(obj, SSL_DTLS_PROTOCOL);
        if (con == 0) {
            DSS_PRINTF("zvapi_Net_SSL_Con_New Invalid Handle\n");
            return 1;
        }
        // Value initialisation sets every field not named below to zero.
        zvapi_Net_SSL_Config_t cfg{};
        cfg.protocol = 237;
        cfg.cipher[0] = 0xC0A8;
        cfg.verify.time_validity = 1;
        cfg.verify.send_alert = 1;
        cfg.max_frag_len = 1024;
        if (const int r = SSL_configure(con, &cfg); r < 0) {
            DSS_PRINTF("SSL configure failed (%d)\r\n", r);
            return 1;
        }
        // The connection needs its socket before SSL_connect, which runs the handshake over it.
        if (SSL_fd_set(con, run.fd) < 0) {
            DSS_PRINTF("zvapi_Net_SSL_Fd_Set Failed! closing socket %d\n", int(run.fd));
            return 1;
        }
        const int c = SSL_connect(con);
        if (c == SSL_CONNECTED) {
            DSS_PRINTF("The certificate is trusted\n");
        } else if (c == SSL_CERT_EXPIRED) {
            DSS_PRINTF("The certificate is expired,closing socket %d\n", int(run.fd));
            return 1;
        } else if (c == SSL_CERT_NAME_MISMATCH) {
            DSS_PRINTF("The certificate is trusted, but the host name is not valid,closing socket %d\n", int(run.fd));
            return 1;
        } else if (c == SSL_CERT_UNTRUSTED) {
            DSS_PRINTF("The SSL certificate of the peer is not trusted, closing socket %d\n", int(run.fd));
            return 1;
        } else if (c < 0) {
            DSS_PRINTF("SSL connect failed (%d),closing socket %d\n", c, int(run.fd));
            return 1;
        }
        for (uint32_t id = 1; id <= packets; ++id) {
            const int w = SSL_write(con, run.data, int32_t(len));
            if (w < 0) {
                DSS_PRINTF("Failed to send non-ip SSL UL data(packet id :%d ERR %d)! Closing socket\n", int(id), w);
                return 1;
            }
            DSS_PRINTF("\nSSL Non-ip UL data(packet id :%d) sent successfully!\n", int(id));
            const int32_t ready = wait_answer(run.fd);
            if (ready < 0) return 1;
            if (ready == 0) continue;
            // Same clearing and one-byte reserve as in receive_one, but read through the SSL
            // connection so that the text arrives decrypted.
            memset(run.rx, 0, kRecvBuf);
            const int n = SSL_read(con, run.rx, kRecvBuf - 1);
            if (n < 0) {
                DSS_PRINTF("Error:Recieve data len < 0. Closing socket\n");
                return 1;
            }
            if (n > 0) {
                DSS_PRINTF("Recieve data len = %d.\n", n);
                DSS_PRINTF("%s\n\n", run.rx);
            } else {
                DSS_PRINTF("Error:Recieve data len = 0.Dropping\n");
                zvapi_recv(run.fd, run.rx, kRecvBuf - 1, 0);
            }
        }
        return 0;
    }();
    // Reached from every exit of the lambda. The connection is shut down before its object is
    // freed, and the socket is still open then, because run is destroyed only later, in
    // dss_nipd_tx.
    if (con != 0) SSL_shutdown(con);
    SSL_obj_free(obj);
    return rc;
}

}  // namespace

// Sends test packets through a non-IP socket and prints the answers. The first four words are
// those of dss_send_nip_data; the fifth is "sec" or "no_sec" and picks the DTLS or the plain
// sender.
extern "C" int32_t dss_nipd_tx(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = nonip_call(app_id, count, 5, params, &rc);
    if (call == nullptr) return rc;
    uint32_t len = 0;
    uint8_t extype = 0;
    if ((rc = nonip_checks(call, params, &len, &extype)) != 0) return rc;
    const char *sec_word = text_of(params[4]);
    bool secure = false;
    if (strcmp(sec_word, "sec") == 0) {
        secure = true;
    } else if (strcmp(sec_word, "no_sec") != 0) {
        DSS_PRINTF("Invalid option for security type!!\n");
        return 1;
    }
    DSS_PRINTF("ex_data = %d\n", int(extype));
    DSS_PRINTF("secure_conn = %d\n", secure ? 1 : 0);
    // Declared after the word checks and before the first allocation: from here on each return
    // frees the buffers and closes the socket through its destructor.
    SocketRun run;
    run.data = filled(len, 'A', 8);
    if (run.data == nullptr) {
        DSS_PRINTF("Allocating memory for non-ip data buffer failed!\n");
        return 1;
    }
    run.rx = static_cast<char *>(malloc(kRecvBuf));
    if (run.rx == nullptr) {
        DSS_PRINTF("Failed to allocate memory\n");
        return 1;
    }
    if (open_nonip(run, call, &extype, true) != 0) return 1;
    const uint32_t packets = packet_count(params[1]);
    return secure ? nipd_tx_secure(run, packets, len) : nipd_tx_plain(run, packets, len);
}

// Listens on a non-IP socket and needs only the call index. It ends with 0 after kRxMessages
// messages, or with 1 when the setup or a receive fails.
extern "C" int32_t dss_nipd_rx(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    int32_t rc = 1;
    dss_call_record *call = nonip_call(app_id, count, 1, params, &rc);
    if (call == nullptr) return rc;
    SocketRun run;
    if (open_nonip(run, call, nullptr, false) != 0) return 1;
    run.rx = static_cast<char *>(malloc(kRecvBuf));
    if (run.rx == nullptr) {
        DSS_PRINTF("Failed to allocate memory\n");
        return 1;
    }
    // The loop has no step of its own: handled rises only after receive_one succeeds, so time-outs
    // do not use up any of the five messages, while an empty message does count.
    for (uint32_t handled = 0; handled < kRxMessages;) {
        const int32_t ready = wait_readable(run.fd, kRxWaitMs);
        if (ready == 0) {
            DSS_PRINTF("Select timedout. Wait on select again\n");
            continue;
        }
        if (ready < 0) {
            DSS_PRINTF("Select Error\n");
            continue;
        }
        DSS_PRINTF("Select Unblocked. Recieve data\n");
        if (receive_one(run, "%s\n") != 0) return 1;
        ++handled;
    }
    return 0;
}
