// The Net rows that test the socket interface inside the module: a server
// socket on the demo task and a client thread sending "Hello Server n" to
// it, over TCP (IPv4, IPv6) or UDP; and the socket options kept for the
// throughput benchmark.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "net_demo.h"
#include "net_demo_state.h"
#include "net_text.h"
#include "socket.h"
#include "zvrt.h"

using net_demo::int_value;
using ipstack::inet_addr;
using ipstack::inet_ntop;
using ipstack::inet_pton;
using net_demo::WordsRelease;

namespace {

// Socket types as the stack numbers them, passed unchanged to zvapi_socket.
constexpr int32_t kStream = 1, kDgram = 2;
// Size of each message on the wire, whatever the length of its text. The client sends this many
// bytes, and the server asks for at most this many per read.
constexpr uint32_t kMessage = 128;
// Well above the 128 bytes a read may deliver, so the zero-filled rest ends the string when it is
// printed.
constexpr uint32_t kRecvBuffer = 1024;

// Swaps the two bytes, which yields network order on a little-endian processor: port 1025 is
// 0x0401 and becomes 0x0104.
uint16_t htons(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// Picks family and socket type for both sides of a test. The TCP members fix the family; udp takes
// it from the command's first word by way of udp_family.
enum class Member { tcp4, tcp6, udp };

// IPv4 destination for the client thread, one entry per application. server_test fills it in
// before it creates the thread, as the thread receives nothing but the application id.
so_sockaddr_in server_client_addr[2];

// The C library's text for a socket's own error code.
const char *so_error_text(int32_t code) {
    // The stack's codes are its own and differ from errno values, so each is translated before
    // strerror is asked.
    static const struct {
        int32_t code;
        int err;
    } kMap[] = {{SOE_NOBUFS, ENOBUFS},         {SOE_TIMEDOUT, ETIMEDOUT},     {SOE_ISCONN, EISCONN},
                {SOE_OPNOTSUPP, EOPNOTSUPP},   {SOE_CONNABORTED, ECONNABORTED}, {SOE_WOULDBLOCK, EWOULDBLOCK},
                {SOE_CONNREFUSED, ECONNREFUSED}, {SOE_CONNRESET, ECONNRESET}, {SOE_NOTCONN, ENOTCONN},
                {SOE_ALREADY, EALREADY},       {SOE_INVAL, EINVAL},           {SOE_MSGSIZE, EMSGSIZE},
                {SOE_PIPE, EPIPE},             {SOE_DESTADDRREQ, EDESTADDRREQ}, {SOE_SHUTDOWN, ESHUTDOWN},
                {SOE_NOPROTOOPT, ENOPROTOOPT}, {SOE_NOMEM, ENOMEM},           {SOE_ADDRNOTAVAIL, EADDRNOTAVAIL},
                {SOE_ADDRINUSE, EADDRINUSE},   {SOE_AFNOSUPPORT, EAFNOSUPPORT}, {SOE_INPROGRESS, EINPROGRESS},
                {SOE_NOTSOCK, ENOTSOCK},       {SOE_NETUNREACH, ENETUNREACH}, {SOE_TOOMANY, EMFILE},
                {SOE_HOSTUNREACH, EHOSTUNREACH}};
    for (const auto &m : kMap)
        if (m.code == code) return strerror(m.err);
    // Reached for codes that are not in the table.
    return "Unknown error";
}

// Why a socket could not be made (there is no socket to ask).
const char *creation_error_text(int32_t family) {
    // With no descriptor to query, the cause is inferred from the family: 2 and 3 are supported,
    // so lack of resources is reported, and for any other value an unsupported family.
    return strerror(family == 2 || family == 3 ? ENOBUFS : EAFNOSUPPORT);
}

// The client side of a test; the application id comes with the thread.
void client_side(Member member, uint32_t app) {
    // Reads the same per-application port the server has bound; server_test raises it after its
    // receive loop has ended.
    const uint16_t port = uint16_t(net_demo_state.server_port[app]);
    net_demo_state.net_quit_flag = 0;
    const int32_t family = member == Member::tcp4 ? 2 : member == Member::tcp6 ? 3 : int32_t(net_demo_state.udp_family[app]);
    const int32_t type = member == Member::udp ? kDgram : kStream;
    const int32_t fd = zvapi_socket(family, type, 0);
    NET_PRINTF("Client socket fd %d\n", int(fd));
    if (fd == -1) {
        NET_PRINTF("Socket creation error: %s\n", creation_error_text(family));
        zvrt_thread_exit();
        return;
    }
    so_sockaddr_in to4{};
    so_sockaddr_in6 to6{};
    const void *to = &to4;
    // Length of the IPv4 address structure; the IPv6 branch replaces both pointer and length (28),
    // so that connect and sendto below need no family check.
    int32_t tolen = 16;
    if (family == 3) {
        to6.family = 3;
        to6.port = htons(port);
        // Borrowed text that server_test stored before the thread started. It is converted once
        // here and not read again.
        const char *text = net_demo_state.client_ipv6_text[app];
        if (text != nullptr) inet_pton(3, text, to6.addr);
        to6.scope_id = 1;
        to = &to6;
        tolen = 28;
    } else {
        to4.family = 2;
        to4.port = htons(port);
        to4.addr = server_client_addr[app].addr;
    }
    bool ok = true;
    // Datagram sockets skip the connect, since each sendto carries the address.
    if (type == kStream) {
        NET_PRINTF("Calling Client connect\n");
        if (zvapi_connect(fd, to, tolen) == -1) {
            NET_PRINTF("Connect failure(%s)\n", so_error_text(zvapi_errno(fd)));
            ok = false;
        }
    }
    // Sends without a pause until an abort or a failed send. After a failed connect the loop is
    // skipped and the socket is still closed below.
    for (uint32_t n = 1; ok && net_demo_state.net_quit_flag == 0; ++n) {
        char buf[kMessage] = {};
        // 25 bytes suffice: "Hello Server " has 13 characters, the largest 32-bit number has 10
        // digits, and the terminator makes 24. The rest of the buffer stays zero and is sent
        // along.
        snprintf(buf, 25, "Hello Server %u", unsigned(n));
        const int32_t sent = type == kStream ? zvapi_send(fd, buf, kMessage, 0) : zvapi_sendto(fd, buf, kMessage, 0, to, tolen);
        if (sent == -1) {
            NET_PRINTF("send failed \n");
            break;
        }
    }
    zvapi_socketclose(fd);
    zvrt_thread_exit();
}

// The thread argument is the application id itself, cast to a pointer, so there is no storage that
// has to outlive the creating function.
void tcp_client_thread(void *app) { client_side(Member::tcp4, uint32_t(reinterpret_cast<uintptr_t>(app))); }
void tcp6_client_thread(void *app) { client_side(Member::tcp6, uint32_t(reinterpret_cast<uintptr_t>(app))); }
void udp_client_thread(void *app) { client_side(Member::udp, uint32_t(reinterpret_cast<uintptr_t>(app))); }

// Runs the server side on the calling task and starts the client as a thread. The order is fixed:
// store the client's address, bind, listen, create the thread, accept. The call stays in its
// receive loop until an abort or a receive error. It answers 2 for missing words, 1 when setup
// fails, and 0 after the loop.
int32_t server_test(Member m, uint32_t count, zvcli_parameter *params, uint32_t app) {
    WordsRelease release(count, params);
    // Guards the per-application arrays, which have two entries.
    if (app > 1) return 1;
    const uint16_t port = uint16_t(net_demo_state.server_port[app]);
    net_demo_state.net_quit_flag = 0;
    // UDP has the family word in front, which shifts the addresses by one. Counting back from need
    // finds them in both forms: words 0 and 1 for TCP, words 1 and 2 for UDP.
    const uint32_t need = m == Member::udp ? 3 : 2;
    if (params == nullptr || count < need) return 2;
    const char *fam_word = params[0].text != nullptr ? params[0].text : "";
    if (m == Member::udp) {
        if (strcmp(fam_word, "v4") == 0) net_demo_state.udp_family[app] = 2;
        else if (strcmp(fam_word, "v6") == 0) net_demo_state.udp_family[app] = 3;
    }
    const char *server_text = params[need - 2].text != nullptr ? params[need - 2].text : "";
    const char *client_text = params[need - 1].text != nullptr ? params[need - 1].text : "";
    if (m == Member::udp) net_demo_state.client_ipv6_text[app] = client_text;

    const int32_t family = m == Member::tcp4 ? 2 : m == Member::tcp6 ? 3 : int32_t(net_demo_state.udp_family[app]);
    const int32_t type = m == Member::udp ? kDgram : kStream;
    const int32_t fd = zvapi_socket(family, type, 0);
    NET_PRINTF("Server started with socket %d ", int(fd));
    if (fd == -1) {
        NET_PRINTF("Socket creation error: %s\n", creation_error_text(family));
        return 1;
    }
    so_sockaddr_in local4{};
    so_sockaddr_in6 local6{};
    int32_t rc;
    if (family == 3) {
        local6.family = 3;
        local6.port = htons(port);
        inet_pton(3, server_text, local6.addr);
        local6.scope_id = 1;
        net_demo_state.client_ipv6_text[app] = client_text;
        rc = zvapi_bind(fd, &local6, 28);
    } else {
        local4.family = 2;
        local4.port = htons(port);
        local4.addr = inet_addr(server_text);
        // The client sends to the second address while the server binds the first, so for the test
        // to meet itself the second must lead to the bound one.
        server_client_addr[app].addr = inet_addr(client_text);
        rc = zvapi_bind(fd, &local4, 16);
    }
    if (rc == -1) {
        NET_PRINTF("Address binding error: %s\n", so_error_text(zvapi_errno(fd)));
        zvapi_socketclose(fd);
        return 1;
    }
    // Listening starts before the client thread exists, so its connect finds a port that is ready.
    if (type == kStream && zvapi_listen(fd, 5) == -1) {
        NET_PRINTF("Listen call error: %s\n", so_error_text(zvapi_errno(fd)));
        zvapi_socketclose(fd);
        return 1;
    }
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, m == Member::tcp4 ? "client" : m == Member::tcp6 ? "client6" : "udp client");
    zvrt_thread_attr_set_priority(&attr, 150);
    zvrt_thread_attr_set_stack_size(&attr, 2048);
    zvrt_thread thread = nullptr;
    const int created = int(zvrt_thread_create(&thread, &attr,
                                               m == Member::tcp4   ? tcp_client_thread
                                               : m == Member::tcp6 ? tcp6_client_thread
                                                                   : udp_client_thread,
                                               reinterpret_cast<void *>(uintptr_t(app))));
    if (created != 0) {
        NET_PRINTF("Failed to create thread for command (%d).\n", created);
        zvapi_socketclose(fd);
        return 1;
    }
    // For UDP there is no separate connection, and conn remains the server socket itself.
    int32_t conn = fd;
    if (type == kStream) {
        NET_PRINTF("Server accept ()\n");
        uint8_t from[28] = {};
        int32_t fromlen = family == 3 ? 28 : 16;
        conn = zvapi_accept(fd, from, &fromlen);
        NET_PRINTF("Accept Successfull\n");
    }
    auto *buf = static_cast<char *>(calloc(1, kRecvBuffer + 1));
    // A failed buffer allocation skips the loop and falls through to the same cleanup.
    while (buf != nullptr && net_demo_state.net_quit_flag == 0) {
        int32_t got;
        if (type == kStream) {
            got = zvapi_recv(conn, buf, kMessage, 0);
        } else {
            uint8_t from[28] = {};
            int32_t fromlen = sizeof from;
            got = zvapi_recv_from(fd, buf, kMessage, 0, from, &fromlen);
        }
        if (got == -1) {
            NET_PRINTF("zvapi_server_recv failed \n");
            break;
        }
        NET_PRINTF("Recv Data: %s\n", buf);
        // Without this a short message would be printed with the tail of the longer one before it.
        memset(buf, 0, kRecvBuffer);
    }
    free(buf);
    // The accepted connection is a second descriptor and is closed separately. For UDP conn equals
    // fd, and the type check keeps it from being closed twice.
    if (type == kStream && conn != -1) zvapi_socketclose(conn);
    zvapi_socketclose(fd);
    // The text belongs to this command's words, so the pointer is dropped before the function
    // returns.
    net_demo_state.client_ipv6_text[app] = nullptr;
    // The next run uses a new port, 1026 after 1025, and so does not meet a TCP connection still
    // in its closing wait. Runs that fail during setup keep the port.
    ++net_demo_state.server_port[app];
    return 0;
}

}  // namespace

extern "C" int32_t server_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    return server_test(Member::tcp4, count, params, app_id);
}
extern "C" int32_t server6_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    return server_test(Member::tcp6, count, params, app_id);
}
extern "C" int32_t udpserver_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    return server_test(Member::udp, count, params, app_id);
}

// Stores benchmark socket options for one application without touching a socket. Options that are
// not named keep their earlier values, so settings add up over several commands. Each is written
// as soon as it is read: "-s 1400 -e 2" answers 1 because of the second option, but the 1400
// remains stored.
extern "C" int32_t set_sock_opt_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    if (count == 0 || params == nullptr || app_id > 1) return 2;
    bench_sock_options_t &o = bench_sock_options[app_id];
    // Pairs each option word with a pointer to member, so one loop serves all fields; a further
    // integer option takes just another pair.
    const struct {
        const char *word;
        int32_t bench_sock_options_t::*field;
    } kOptions[] = {{"-e", &bench_sock_options_t::sack},          {"-i", &bench_sock_options_t::irt},
                    {"-m", &bench_sock_options_t::max_rxt},       {"-o", &bench_sock_options_t::overall_timer},
                    {"-s", &bench_sock_options_t::mss},           {"-k", &bench_sock_options_t::keep_alive},
                    {"-a", &bench_sock_options_t::keep_idle},     {"-t", &bench_sock_options_t::keep_intvl},
                    {"-c", &bench_sock_options_t::keep_cnt},      {"-r", &bench_sock_options_t::rcv_buf},
                    {"-b", &bench_sock_options_t::snd_buf},       {"-d", &bench_sock_options_t::benchtx_sleep},
                    {"-l", &bench_sock_options_t::linger},        {"-z", &bench_sock_options_t::delack_time}};
    for (uint32_t i = 0; i < count; ++i) {
        const char *w = params[i].text != nullptr ? params[i].text : "";
        for (const auto &opt : kOptions) {
            // An option that is the last word has no value and is ignored.
            if (strcmp(w, opt.word) != 0 || i + 1 >= count) continue;
            const zvcli_parameter &v = params[++i];
            int32_t n = 0;
            if (opt.field == &bench_sock_options_t::sack) {
                // The one option with a range check: numbers other than 0 and 1 end the command.
                if (!((v.value_valid != 0 && v.value == 1) || v.value == 0)) return 1;
                o.sack = v.value;
            } else if (int_value(v, &n)) {
                // A value that is not an integer is consumed, but the field keeps what it had.
                o.*opt.field = n;
            }
            break;
        }
    }
    NET_PRINTF("Going to set: \n  IRT = %d\n  MR = %d\n  OT = %d\n  MSS = %d DELACK %d \n", int(o.irt), int(o.max_rxt),
               int(o.overall_timer), int(o.mss), int(o.delack_time));
    return 0;
}

// Hands out the live entry and not a copy, so later set_sock_opt commands show through the
// pointer. Callers must expect null for an application id above 1.
extern "C" const bench_sock_options_t *net_demo_sock_options(uint32_t app_id) {
    return app_id <= 1 ? &bench_sock_options[app_id] : nullptr;
}

// Gives the port of the running test or, between tests, the one the next will bind, cut to 16 bits
// as the sockets use it. An application id above 1 yields 0.
extern "C" uint32_t net_demo_server_port(uint32_t app_id) {
    return app_id <= 1 ? uint16_t(net_demo_state.server_port[app_id]) : 0;
}
