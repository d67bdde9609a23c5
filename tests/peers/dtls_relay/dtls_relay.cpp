// A DTLS 1.2 front for a plain UDP server (the LwM2M test server): it
// accepts DTLS sessions on --port with a pre-shared key or a certificate
// (client certificate required), and passes each session's datagrams to
// --to from a UDP socket of the session's own, and the answers back, so
// that the server sees one client address per session.
//
//   dtls_relay --port P2 --to 127.0.0.1:P --psk IDENTITY:HEXKEY
//   dtls_relay --port P2 --to 127.0.0.1:P --cert CERT --key KEY --ca CA
//
// Prints "listening P2" once ready, "session ADDR:PORT" after each
// handshake, "closed ADDR:PORT" when one ends, "refused ADDR:PORT REASON"
// when a handshake fails. Runs until killed.
#include <signal.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ends DTLS in front of a UDP server with one thread and non-blocking sockets. main fills the
// global options, builds one SSL context for either mode and hands it with the listening socket to
// Relay, whose loop polls that socket and two more per session. One spare SSL waits on the
// listening socket; once a client has returned its cookie, that SSL moves to a socket of its own
// and a new spare takes its place. From then on readable datagrams first advance the handshake and
// afterwards carry data, decrypted towards the server and encrypted towards the peer.
struct Options {
    uint16_t port = 0;
    sockaddr_in to{};
    std::string identity;
    std::vector<uint8_t> key;
    std::string cert, private_key, ca;
};

Options g_opt;
// Must be filled before the first ClientHello arrives. A cookie from an earlier run does not
// verify, because the secret differs.
unsigned char g_cookie_secret[32];

// Does not return, and callers count on it: main goes on after a failed check as if the value were
// good.
[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "dtls_relay: %s\nusage: dtls_relay --port P --to HOST:PORT (--psk IDENTITY:HEXKEY | --cert CERT --key KEY "
                 "--ca CA)\n",
                 why);
    std::exit(2);
}

// Takes 1 to 256 bytes as pairs of digits. A pair such as "4g" fails because parsing stops after
// its first digit. Bytes are appended as they are read, so a failure can leave some in the output.
bool parse_hex(const std::string &t, std::vector<uint8_t> *out) {
    if (t.empty() || t.size() % 2 != 0 || t.size() > 512) return false;
    for (size_t i = 0; i < t.size(); i += 2) {
        char *end = nullptr;
        const std::string b = t.substr(i, 2);
        const unsigned long v = std::strtoul(b.c_str(), &end, 16);
        if (end != b.c_str() + 2) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

// The host must be a dotted IPv4 address, as names are not looked up. Port 0 is refused, which
// lets main read a zero port as "not given".
bool parse_address(const std::string &t, sockaddr_in *out) {
    const size_t colon = t.rfind(':');
    if (colon == std::string::npos) return false;
    const unsigned long port = std::strtoul(t.c_str() + colon + 1, nullptr, 10);
    if (port == 0 || port > 65535) return false;
    out->sin_family = AF_INET;
    out->sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, t.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

// Also serves as the key of the session map, so the text must be the same for the same address and
// port.
std::string text_of(const sockaddr_in &a) {
    char b[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
}

void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    // Output to a pipe is buffered in blocks; without the flush, a program waiting for "listening"
    // would not see it.
    std::fflush(stdout);
}

std::string last_error() {
    // Takes the oldest queued error as the reason and drops the rest, so that a later failure is
    // not reported with this one's leftovers.
    const unsigned long e = ERR_get_error();
    if (e == 0) return "no reason";
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    ERR_clear_error();
    return b;
}

// ---- the PSK and the cookies ---------------------------------------------------

unsigned int psk_cb(SSL *, const char *identity, unsigned char *psk, unsigned int max) {
    // Returning 0 tells OpenSSL there is no key, and the handshake fails. The size is compared
    // before the copy because the buffer belongs to OpenSSL and holds only max bytes.
    if (identity == nullptr || g_opt.identity != identity || g_opt.key.size() > max) return 0;
    std::memcpy(psk, g_opt.key.data(), g_opt.key.size());
    return unsigned(g_opt.key.size());
}

// The cookie: an HMAC of the peer's address under a secret of this run.
bool cookie_of(SSL *ssl, unsigned char *out, unsigned int *len) {
    BIO_ADDR *peer = BIO_ADDR_new();
    if (peer == nullptr) return false;
    bool ok = BIO_dgram_get_peer(SSL_get_rbio(ssl), peer) > 0;
    unsigned char raw[64];
    size_t n = 0;
    // The length check leaves two bytes for the port. For IPv4 the hashed input is 4 address bytes
    // and 2 port bytes, 6 in all.
    if (ok) ok = BIO_ADDR_rawaddress(peer, raw, &n) == 1 && n <= sizeof raw - 2;
    if (ok) {
        const unsigned short port = BIO_ADDR_rawport(peer);
        std::memcpy(raw + n, &port, 2);
        n += 2;
        ok = HMAC(EVP_sha256(), g_cookie_secret, sizeof g_cookie_secret, raw, n, out, len) != nullptr;
    }
    BIO_ADDR_free(peer);
    return ok;
}

int generate_cookie(SSL *ssl, unsigned char *cookie, unsigned int *len) { return cookie_of(ssl, cookie, len) ? 1 : 0; }

// Computes the cookie again from the sender's address instead of remembering it, so nothing is
// stored for a client that has not yet answered. The length is checked first, since the comparison
// reads n bytes of both.
int verify_cookie(SSL *ssl, const unsigned char *cookie, unsigned int len) {
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    return cookie_of(ssl, want, &n) && n == len && CRYPTO_memcmp(want, cookie, n) == 0 ? 1 : 0;
}

SSL_CTX *make_context() {
    SSL_CTX *ctx = SSL_CTX_new(DTLS_server_method());
    if (ctx == nullptr) return nullptr;
    // The same version as minimum and maximum leaves DTLS 1.2 as the only choice.
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cookie_generate_cb(ctx, generate_cookie);
    SSL_CTX_set_cookie_verify_cb(ctx, verify_cookie);
    SSL_CTX_set_options(ctx, SSL_OP_COOKIE_EXCHANGE);
    // CCM_8 suites are below the default security level
    if (!g_opt.identity.empty()) {
        SSL_CTX_set_psk_server_callback(ctx, psk_cb);
        if (SSL_CTX_set_cipher_list(ctx, "PSK-AES128-CCM8:PSK-AES128-CCM:PSK-AES128-GCM-SHA256:PSK-AES128-CBC-SHA256:"
                                         "@SECLEVEL=0") != 1)
            return nullptr;
        return ctx;
    }
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-CCM8:ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES128-SHA256:@SECLEVEL=0") != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, g_opt.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, g_opt.private_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1 || SSL_CTX_load_verify_locations(ctx, g_opt.ca.c_str(), nullptr) != 1)
        return nullptr;
    // Asking for a certificate alone would still let in a client that sends none; the second flag
    // makes that a failed handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return ctx;
}

// ---- sessions ------------------------------------------------------------------

int udp_socket(const sockaddr_in &bind_to, bool reuse) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // The listening socket and the sessions' sockets share one local address and port, so each
    // needs this before bind or the second bind would fail.
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&bind_to), sizeof bind_to) != 0) {
        close(fd);
        return -1;
    }
    // The read loops below run until nothing is left, so a blocking socket would stall every
    // session.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

struct Session {
    sockaddr_in peer{};
    int fd = -1;         // DTLS side, connected to the peer
    int upstream = -1;   // the server side, connected to --to
    SSL *ssl = nullptr;
    // Set once the handshake is complete; until then, datagrams from the server are read and
    // dropped.
    bool ready = false;
    // Time of the last datagram from the peer. Traffic from the server does not renew it.
    time_t last = 0;
    ~Session() {
        // This frees the BIO too but leaves its descriptor open, because the BIO is set not to
        // close it; the socket is closed separately below.
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) close(fd);
        if (upstream >= 0) close(upstream);
    }
};

class Relay {
public:
    Relay(SSL_CTX *ctx, int listen_fd, const sockaddr_in &local) : ctx_(ctx), listen_(listen_fd), local_(local) {
        fresh_listener();
    }

    void run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({listen_, POLLIN, 0});
            std::vector<Session *> order;
            // The listening socket is entry 0 and session i has entries 1 + 2i and 2 + 2i, so the
            // second session (i = 1) uses 3 and 4. Both vectors must be filled in the same order.
            for (auto &[key, s] : sessions_) {
                fds.push_back({s->fd, POLLIN, 0});
                fds.push_back({s->upstream, POLLIN, 0});
                order.push_back(s.get());
            }
            // The 100 ms limit keeps the handshake timers and the idle check running when no
            // datagram arrives.
            poll(fds.data(), fds.size(), 100);
            if (fds[0].revents & POLLIN) accept_one();
            std::vector<Session *> gone;
            for (size_t i = 0; i < order.size(); i++) {
                Session *s = order[i];
                bool alive = true;
                if (fds[1 + 2 * i].revents & POLLIN) alive = from_peer(s);
                if (alive && (fds[2 + 2 * i].revents & POLLIN)) alive = from_server(s);
                // Sends the last handshake messages again if their timer has run out, as UDP may
                // have lost them; before that it does nothing.
                if (alive && !s->ready) DTLSv1_handle_timeout(s->ssl);
                // A peer that has been silent for more than 600 seconds is dropped, since a UDP
                // client can vanish without a word.
                if (alive && std::time(nullptr) - s->last > 600) alive = false;
                if (!alive) gone.push_back(s);
            }
            for (Session *s : gone) {
                // Printed before the erase, which destroys the session that the address is read
                // from.
                say("closed " + text_of(s->peer));
                sessions_.erase(text_of(s->peer));
            }
        }
    }

private:
    // A new SSL on the listening socket waits for the next ClientHello.
    void fresh_listener() {
        pending_ = SSL_new(ctx_);
        // The listening socket outlives each SSL that waits on it, so the BIO must not close it.
        BIO *bio = BIO_new_dgram(listen_, BIO_NOCLOSE);
        SSL_set_bio(pending_, bio, bio);
    }

    void accept_one() {
        BIO_ADDR *client = BIO_ADDR_new();
        // A result of 0 or less means that no ClientHello with a valid cookie has come yet. The
        // client is sent a cookie and has to repeat its hello; the pending SSL stays in place for
        // that.
        const int rc = DTLSv1_listen(pending_, client);
        if (rc <= 0) {
            BIO_ADDR_free(client);
            ERR_clear_error();
            return;
        }
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        size_t n = sizeof peer.sin_addr;
        BIO_ADDR_rawaddress(client, &peer.sin_addr, &n);
        // The port is already in network byte order, as the address structure wants it, so it is
        // not converted.
        peer.sin_port = BIO_ADDR_rawport(client);
        BIO_ADDR_free(client);
        auto s = std::make_unique<Session>();
        s->peer = peer;
        s->ssl = pending_;
        s->last = std::time(nullptr);
        // The session now owns the old pending SSL. It is replaced before any early return below,
        // which would free it while pending_ still pointed to it.
        fresh_listener();
        // Bound to the listening address and then connected to the peer, this socket receives that
        // peer's datagrams, while those of new clients still reach the listening one.
        s->fd = udp_socket(local_, true);
        if (s->fd < 0 || connect(s->fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
            say("refused " + text_of(peer) + " no socket");
            return;
        }
        BIO *bio = SSL_get_rbio(s->ssl);
        // Moves the SSL from the listening socket to the session's own. Reading and writing share
        // one BIO, so a single change covers both directions.
        BIO_set_fd(bio, s->fd, BIO_NOCLOSE);
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // The port stays 0, so the system picks a free one; that port is what tells this session
        // apart at the server.
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s->upstream = udp_socket(any, false);
        if (s->upstream < 0 ||
            connect(s->upstream, reinterpret_cast<const sockaddr *>(&g_opt.to), sizeof g_opt.to) != 0) {
            say("refused " + text_of(peer) + " no upstream socket");
            return;
        }
        // Taken before the move below, which leaves s empty.
        Session *raw = s.get();
        sessions_[text_of(peer)] = std::move(s);
        // The accepted ClientHello is still held in the SSL, so the first step must run now and
        // not wait for another datagram.
        handshake(raw);
    }

    bool handshake(Session *s) {
        const int rc = SSL_accept(s->ssl);
        if (rc == 1) {
            s->ready = true;
            say("session " + text_of(s->peer));
            return true;
        }
        const int e = SSL_get_error(s->ssl, rc);
        // Wanting more data is the normal state between handshake messages, so the session stays
        // alive and this is called again on the next datagram.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
        say("refused " + text_of(s->peer) + " " + last_error());
        return false;
    }

    bool from_peer(Session *s) {
        s->last = std::time(nullptr);
        if (!s->ready) return handshake(s);
        unsigned char b[4096];
        // One datagram can carry several records, and those already read into the SSL do not make
        // poll report the socket again, so reading goes on until OpenSSL wants more input. A close
        // from the peer ends up as false here.
        for (;;) {
            const int n = SSL_read(s->ssl, b, sizeof b);
            if (n > 0) {
                send(s->upstream, b, size_t(n), 0);
                continue;
            }
            const int e = SSL_get_error(s->ssl, n);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
    }

    bool from_server(Session *s) {
        unsigned char b[4096];
        ssize_t n;
        // Each recv yields one datagram and becomes one SSL_write, which keeps message boundaries.
        // An empty datagram or an error ends the loop but not the session.
        while ((n = recv(s->upstream, b, sizeof b, 0)) > 0)
            if (s->ready && SSL_write(s->ssl, b, int(n)) <= 0) return false;
        return true;
    }

    SSL_CTX *ctx_;
    int listen_;
    sockaddr_in local_;
    // The spare SSL on the listening socket, owned here until accept_one gives it to a session.
    SSL *pending_ = nullptr;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
};

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    std::string psk;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage(("a value is missing after " + a).c_str());
        // Every option takes a value, so arguments are used up in pairs and the index moves on
        // here.
        const std::string v = argv[++i];
        if (a == "--port") {
            const unsigned long p = std::strtoul(v.c_str(), nullptr, 10);
            // Checked before narrowing to 16 bits, where 65537 would turn into port 1.
            if (p == 0 || p > 65535) usage("--port: not a port");
            g_opt.port = uint16_t(p);
        } else if (a == "--to") {
            if (!parse_address(v, &g_opt.to)) usage("--to: HOST:PORT with an IPv4 address");
        } else if (a == "--psk") {
            psk = v;
        } else if (a == "--cert") {
            g_opt.cert = v;
        } else if (a == "--key") {
            g_opt.private_key = v;
        } else if (a == "--ca") {
            g_opt.ca = v;
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    if (g_opt.port == 0 || g_opt.to.sin_port == 0) usage("--port and --to are required");
    if (!psk.empty()) {
        // Splits at the last colon, as an identity may contain colons but a hex key cannot:
        // "urn:dev:0a0b" gives "urn:dev" and two key bytes. With --psk given, the certificate
        // options are not looked at.
        const size_t colon = psk.rfind(':');
        if (colon == std::string::npos || colon == 0 || !parse_hex(psk.substr(colon + 1), &g_opt.key))
            usage("--psk: IDENTITY:HEXKEY");
        g_opt.identity = psk.substr(0, colon);
    } else if (g_opt.cert.empty() || g_opt.private_key.empty() || g_opt.ca.empty()) {
        usage("either --psk or all of --cert, --key and --ca");
    }
    if (RAND_bytes(g_cookie_secret, sizeof g_cookie_secret) != 1) usage("no random bytes");
    SSL_CTX *ctx = make_context();
    if (ctx == nullptr) {
        std::fprintf(stderr, "dtls_relay: %s\n", last_error().c_str());
        return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(g_opt.port);
    const int fd = udp_socket(local, true);
    if (fd < 0) {
        std::perror("dtls_relay: bind");
        return 1;
    }
    // Said only after the bind, so a client started on this line finds the port open and its
    // datagrams queue until the loop runs.
    say("listening " + std::to_string(g_opt.port));
    Relay(ctx, fd, local).run();
}
