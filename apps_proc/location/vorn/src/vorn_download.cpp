// The byte side of the assistance downloads: a bounded buffer, the URL
// rules, the HTTP request and response reader, SNTP and the User-Agent.
#include "vorn_download.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <new>

#include "http_response.h"
#include "net_url.h"
#include "vorn_internal.h"

namespace vemo_vorn {

// ---- buffer -------------------------------------------------------------------

VornBuffer::~VornBuffer() { std::free(mData); }

// Appends n bytes and keeps a zero byte after them that mLength does not count. A false return
// leaves the earlier contents as they were, since a failed realloc does not touch the old block.
bool VornBuffer::append(const void *data, size_t n) {
    if (n > kVornMaxAppend || mCapacity > kVornMaxCapacity) return false;
    if (mLength + n + 1 > mCapacity) {
        // Doubling keeps the number of reallocations low when a body arrives in small pieces. From
        // an empty buffer, 128 bytes give a capacity of 129; the next 128 need 257, so it grows to
        // 258.
        size_t want = std::max(2 * mCapacity, mLength + n);
        if (want == mLength + n) ++want;   // room for the zero byte
        char *grown = static_cast<char *>(std::realloc(mData, want));
        if (grown == nullptr) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "String buffer allocation failed!");
            return false;
        }
        mData = grown;
        mCapacity = want;
    }
    if (n) std::memcpy(mData + mLength, data, n);
    mLength += n;
    mData[mLength] = '\0';
    return true;
}

// Gives the offset from the buffer's start, not from `from`, or -1. The bytes are compared with
// memcmp up to mLength, so a zero byte in the data does not end the search. Once the buffer holds
// memory, an empty text matches at 0 whatever `from` is.
long VornBuffer::find(const char *text, size_t from) const {
    if (mData == nullptr || text == nullptr) return -1;
    const size_t t = std::strlen(text);
    if (t == 0 || t > mLength) return t == 0 ? 0 : -1;
    for (size_t i = from; i + t <= mLength; ++i)
        if (std::memcmp(mData + i, text, t) == 0) return static_cast<long>(i);
    return -1;
}

std::string VornBuffer::substr(size_t pos, size_t n) const {
    if (mData == nullptr || pos >= mLength) return "";
    return std::string(mData + pos, std::min(n, mLength - pos));
}

// ---- URLs ---------------------------------------------------------------------

namespace {

bool blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string vornUrlForLog(const std::string &url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find('/', from);
    if (end == std::string::npos) end = url.size();
    const size_t at = url.rfind('@', end);
    if (at == std::string::npos || at < from) return url;
    return url.substr(0, from) + url.substr(at + 1);
}

// Splits a URL into the fields the other functions use. `out` is written once every check has
// passed, so a refused URL leaves it unchanged.
uint8_t vornParseUrl(const std::string &raw, VornUrl *out) {
    const std::string url = trim(raw);
    net_url_parts parts;
    const int32_t rc = net_url_split(url.c_str(), &parts);
    if (rc != NET_URL_OK) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "invalid url %s: %s", vornUrlForLog(url).c_str(), net_url_error_text(rc));
        return VORN_DL_INVALID_URL;
    }
    const std::string scheme(parts.scheme.text, parts.scheme.len);
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "unsupported url %s", vornUrlForLog(url).c_str());
        return VORN_DL_INVALID_URL;
    }
    // Zero stands for "no port in the URL"; vornResolveTarget replaces it once it knows whether
    // the connection is secure.
    const int32_t port = net_url_port(&parts, 0);
    if (parts.path.text == nullptr || port < 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "invalid url %s: %s", vornUrlForLog(url).c_str(),
                        port < 0 ? net_url_error_text(port) : "no path");
        return VORN_DL_INVALID_URL;
    }
    // Just "http" and "https", in either case, get this far, so a length of five means https.
    out->secure = scheme.size() == 5;
    out->name.assign(parts.host.text, parts.host.len);
    out->port = uint16_t(port);
    // `host` carries the brackets and the port, ready to be put back into a URL, while `name` is
    // the bare host used for resolving.
    out->host = parts.host_in_brackets ? "[" + out->name + "]" : out->name;
    if (port != 0) out->host += ":" + std::to_string(port);
    // From the path's "/" on, query and all, as the request asks for it.
    out->path = url.substr(size_t(parts.path.text - 1 - url.c_str()));
    return VORN_DL_SUCCESS;
}

// Reads the region out of the file name: 0 when region updates are off or the name does not fit, 2
// when a "b" or "c" stands between "vorn3" and the next dot, otherwise 1. "/vorn3b.bin" gives 2
// and "/vorn3.bin" gives 1.
uint8_t vornRegionCode(const std::string &path, bool regionUpdate) {
    if (!regionUpdate) return 0;
    const size_t v = path.find("vorn3");
    const size_t dot = v == std::string::npos ? std::string::npos : path.find('.', v + 5);
    if (dot == std::string::npos) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "path unexpected [%s]", path.c_str());
        return 0;
    }
    for (size_t i = v + 5; i < dot; ++i)
        if (path[i] == 'b' || path[i] == 'c') return 2;
    return 1;
}

// Turns a URL and the settings into the host, port, path and security to connect with. The order
// matters: the region is read from the path before a duration suffix goes in, and the port is
// chosen after the last step that can change `secure`.
uint8_t vornResolveTarget(const std::string &url, int type, uint8_t region, const VornUrlSettings &settings,
                          VornTarget *out) {
    VornUrl parts;
    const uint8_t rc = vornParseUrl(url, &parts);
    if (rc != VORN_DL_SUCCESS) return rc;
    bool secure = parts.secure;
    // With both flags set neither is applied, and the URL's own scheme decides.
    if (settings.forceHttp && settings.forceHttps) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Invalid config to force both HTTP and HTTPS");
    } else if (settings.forceHttp || settings.forceHttps) {
        secure = settings.forceHttps;
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Enforcing isSecure: %d", secure ? 1 : 0);
    }
    std::string path = parts.path;
    // A non-zero region passed in for type 1 is kept; in other cases the path decides and the
    // argument is overwritten.
    if (!(type == 1 && region != 0)) region = vornRegionCode(path, settings.regionUpdate);
    if (type == 0 && settings.durationUpdate) {
        // The initial value also serves unknown durations, whose case just logs. With 24 hours
        // "/vorn3b.bin" becomes "/vorn3b_24h.bin", and with 168 the name stays as it is.
        const char *suffix = "_72h";
        switch (settings.fileDurationHours) {
            case 24: suffix = "_24h"; break;
            case 72: suffix = "_72h"; break;
            case 168: suffix = ""; break;
            default:
                MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Invalid file duration in config %d days, default to 3 days",
                                static_cast<int>(settings.fileDurationHours / 24));
                break;
        }
        const size_t dot = path.find('.');
        if (dot == std::string::npos)
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "No . char in fileName [%s]", path.c_str());
        else
            path.insert(dot, suffix);
    }
    // The file name may ask for a secure download; it never makes a
    // configured secure one plain.
    if (region == 2) secure = true;
    out->secure = secure;
    out->region = region;
    // A port written in the URL wins even when the security was changed above: an http URL with
    // port 8080 and region 2 is fetched over TLS on 8080, not on 443.
    out->port = parts.port != 0 ? parts.port : secure ? 443 : 80;
    out->host = parts.name;
    out->path = path;
    MSG_LOG_SPRINTF(MSG_LVL_MED, "FINAL hostname:%s port:%d path:%s", out->host.c_str(), out->port, path.c_str());
    return VORN_DL_SUCCESS;
}

std::string vornBuildRequest(const VornTarget &t, const std::string &agent) {
    return "GET " + t.path + " HTTP/1.1\r\n" + "Host: " + t.host + " \r\n" +
           "Accept: */*, application/vnd.wap.mms-message, application/vnd.wap.sic\r\n" +
           "x-wap-profile: http://www.openmobilealliance.org/tech/profiles/UAPROF/ccppschema-20021212#\r\n" +
           "User-Agent: " + agent + "\r\n\r\n";
}

// ---- the answer ---------------------------------------------------------------

namespace {

constexpr size_t kPiece = 128;

// 401, 407, 412 and 416 are not listed, so vornReadResponse reports them as VORN_DL_FAILED instead
// of VORN_DL_CLIENT_ERROR.
bool client_error(int s) {
    return s == 400 || (s >= 402 && s <= 406) || (s >= 408 && s <= 411) || (s >= 413 && s <= 415) || s == 417 ||
           s == 426;
}

}  // namespace

// Reads the header up to its blank line, then acts on the status. Header and body share out->body,
// and bodyOffset tells where the body starts, so the caller must skip that many bytes. The offset
// is set on success alone.
uint8_t vornReadResponse(VornRecvFn recv, void *ctx, bool secure, VornResponse *out) {
    VornBuffer &buf = out->body;
    uint8_t piece[kPiece];
    long end = -1;
    size_t from = 0;   // each new piece is searched with the three bytes before it
    while ((end = buf.find("\r\n\r\n", from)) < 0) {
        // The blank line may be split between two pieces. If the first 128 bytes end in "\r\n\r"
        // and the next piece starts with "\n", the search resumes at 125 and still finds it.
        from = buf.size() >= 3 ? buf.size() - 3 : 0;
        const int n = recv(ctx, piece, sizeof piece);
        // A closed or failed connection ends the loop with `end` at -1. A 200 answer is then
        // refused, but an error status can still be reported from the part of the header that
        // came.
        if (n < 1) break;
        if (!buf.append(piece, static_cast<size_t>(std::min<int>(n, kPiece)))) return VORN_DL_NO_MEMORY;
        if (buf.size() > kVornMaxAppend) return VORN_DL_FAILED;
    }
    const size_t headerLen = end < 0 ? buf.size() : static_cast<size_t>(end);
    const std::string header = buf.substr(0, headerLen);
    if (header.empty()) return VORN_DL_FAILED;
    if (!starts(header, "HTTP/1.1") && !starts(header, "HTTP/1.0")) return VORN_DL_FAILED;
    const uint32_t status = httpc_status_code(header.data(), uint32_t(header.size()));
    if (status == 0) return VORN_DL_FAILED;
    out->httpStatus = static_cast<int>(status);
    if (status == 200) {
        if (end < 0) return VORN_DL_FAILED;
        uint32_t announced = 0;
        const long long length =
            httpc_header_number(header.data(), uint32_t(header.size()), "Content-Length:", &announced) ? announced : -1;
        // A missing Content-Length reads as -1 and fails here, so an answer sent without a length
        // is not accepted. The length is tested alone first, then together with the header,
        // against the buffer's limit.
        if (length < 0 || static_cast<unsigned long long>(length) > kVornMaxAppend ||
            static_cast<unsigned long long>(length) + headerLen > kVornMaxAppend)
            return VORN_DL_FAILED;
        // The 4 is the blank line, which headerLen leaves out. A 200-byte header with a length of
        // 1000 makes a total of 1204.
        const size_t total = static_cast<size_t>(length) + headerLen + 4;
        while (buf.size() < total) {
            // No more than the missing bytes are asked for, so this loop does not read past the
            // announced body.
            const int n = recv(ctx, piece, std::min(sizeof piece, total - buf.size()));
            if (n < 1) break;
            if (!buf.append(piece, static_cast<size_t>(std::min<int>(n, kPiece)))) return VORN_DL_NO_MEMORY;
            if (buf.size() > kVornMaxAppend) return VORN_DL_FAILED;
        }
        // Catches a body cut short, and also one longer than announced whose extra bytes came in
        // with the header's last piece.
        if (buf.size() - headerLen - 4 != static_cast<size_t>(length)) return VORN_DL_FAILED;
        out->bodyOffset = headerLen + 4;
        return VORN_DL_SUCCESS;
    }
    if ((status >= 301 && status <= 304) || status == 307 || status == 308) {
        const char *location = nullptr;
        uint32_t locationLen = 0;
        if (!httpc_header_field(header.data(), uint32_t(header.size()), "Location:", &location, &locationLen))
            return VORN_DL_FAILED;
        // The location is the value's first word.
        size_t word = 0;
        while (word < locationLen && !blank(location[word])) ++word;
        out->location.assign(location, word);
        MSG_LOG_SPRINTF(MSG_LVL_MED, "HTTP redirect %d, new location: %s", static_cast<int>(status),
                        vornUrlForLog(out->location).c_str());
        if ((secure && starts(out->location, "http://")) || (!secure && starts(out->location, "https://"))) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR,
                            "cross redirection between http and https not allowed. HTTP new location: %s",
                            vornUrlForLog(out->location).c_str());
            return VORN_DL_CROSS_REDIRECT;
        }
        return VORN_DL_REDIRECT;
    }
    if (client_error(static_cast<int>(status))) return VORN_DL_CLIENT_ERROR;
    if (status >= 500 && status <= 505) return VORN_DL_SERVER_ERROR;
    return VORN_DL_FAILED;
}

// Escapes the characters that would disturb the User-Agent's layout, "/" above all, since it
// separates the fields. "%" is escaped too, so that a literal "%2F" in the text stays distinct
// from an escaped slash: it becomes "%252F".
std::string vornUaEncode(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '/': out += "%2F"; break;
            case '+': out += "%2B"; break;
            case '|': out += "%7C"; break;
            case '%': out += "%25"; break;
            default: out += c;
        }
    }
    return out;
}

// Joins the fields in a fixed order with "/" between them. extra1, extra2 and softwareVersion go
// in unescaped, so a slash inside one of them shifts the fields after it.
std::string vornBuildUserAgent(const VornUaParts &p) {
    static const char *const kSources[] = {"B", "W", "M", "A"};
    std::string ua = "ZV/" + vornUaEncode(p.release) + "/" + vornUaEncode(p.manufacturer) + "/" +
                     vornUaEncode(p.model) + "/" + vornUaEncode(p.board) + "/" + vornUaEncode(p.carrier) +
                     "/ZVX3/l" + std::to_string(p.pcid) + "/" + p.extra1 + "/-/" + p.extra2 + "/" +
                     vornUaEncode(p.brand) + "/" + std::to_string(p.uptimeS) + "/" +
                     std::to_string(p.sinceModemBootS) + "/" + p.softwareVersion + "/2.5/0/" +
                     (p.source < 4 ? kSources[p.source] : "NA") + "/" + (p.throttle ? "0" : "1");
    // Done on the finished string, so that spaces in the unescaped fields are replaced as well.
    std::replace(ua.begin(), ua.end(), ' ', '#');
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "user agent string:%s", ua.c_str());
    return ua;
}

// ---- SNTP ---------------------------------------------------------------------

namespace {

uint64_t be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// Milliseconds since 1970 of an NTP stamp (stamps before 1970 read as 0).
int64_t stamp_ms(uint64_t stamp) {
    const int64_t secs = static_cast<int64_t>(stamp >> 32) - static_cast<int64_t>(kNtpUnixOffset);
    // The low half of a stamp counts 1/2^32 of a second. 0x80000000 times 1000, shifted right by
    // 32, gives 500 ms; the product fits in 64 bits.
    const int64_t frac = static_cast<int64_t>(((stamp & 0xFFFFFFFFull) * 1000ull) >> 32);
    return secs * 1000 + frac;
}

}  // namespace

uint64_t vornNtpStamp(uint64_t unixUs) {
    const uint64_t secs = unixUs / 1000000ull + kNtpUnixOffset;
    // Adding half the divisor rounds to the nearest unit instead of down. 500000 µs gives
    // 0x80000000, and the largest remainder, 999999 µs, still stays below 2^32, so no carry into
    // the seconds is needed.
    const uint64_t frac = ((unixUs % 1000000ull) * (1ull << 32) + 500000ull) / 1000000ull;
    return ((secs & 0xFFFFFFFFull) << 32) | (frac & 0xFFFFFFFFull);
}

void vornSntpBuildRequest(uint8_t out[kSntpPacket], uint64_t stamp) {
    std::memset(out, 0, kSntpPacket);
    // By the bit layout vornSntpParseReply reads, 0x23 is version 4, mode 3, a client's request.
    out[0] = 0x23;
    // Bytes 40 to 47 hold the transmit stamp, high byte first. The server returns it in bytes 24
    // to 31 of its reply, where vornSntpParseReply checks it.
    for (int i = 0; i < 8; ++i) out[40 + i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
}

// Works out the time at the moment the reply arrived. t1Ms is the local clock at sending, and
// elapsedMs the time until receipt. `out` is written on success alone.
bool vornSntpParseReply(const uint8_t *reply, size_t length, uint64_t sentStamp, uint64_t t1Ms, uint64_t elapsedMs,
                        VornSntpResult *out) {
    if (reply == nullptr || length < kSntpPacket) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SNTP reply of %u bytes ignored", static_cast<unsigned>(length));
        return false;
    }
    const unsigned version = (reply[0] >> 3) & 7, mode = reply[0] & 7;
    // An unexpected version or mode is logged and the reply is still used.
    if (version != 4 || mode != 4)
        MSG_LOG_SPRINTF(MSG_LVL_MED, "SNTP reply version %u mode %u", version, mode);
    // Ties the reply to this request: a late answer to an earlier one carries another stamp and is
    // refused.
    if (be64(reply + 24) != sentStamp) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SNTP reply not to our request: originate stamp differs");
        return false;
    }
    const int64_t originate = stamp_ms(be64(reply + 24));
    const int64_t receive = stamp_ms(be64(reply + 32));
    const int64_t transmit = stamp_ms(be64(reply + 40));
    const int64_t t1 = static_cast<int64_t>(t1Ms);
    const int64_t t4 = t1 + static_cast<int64_t>(elapsedMs);
    // Averaging the two differences cancels the travel time if both directions take equally long.
    // With originate and t1 at 1000, receive 1530, transmit 1540 and 50 ms elapsed, t4 is 1050,
    // the offset (530 + 490) / 2 = 510, the time 1560 and the uncertainty (50 - 10) / 2 = 20.
    const int64_t offset = ((receive - originate) + (transmit - t4)) / 2;
    const int64_t time = t4 + offset;
    const int64_t uncertainty = ((t4 - t1) - (transmit - receive)) / 2;
    if (time <= 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SNTP reply gives no valid time");
        return false;
    }
    out->timeMs = static_cast<uint64_t>(time);
    // A server that claims more processing time than the whole exchange took makes this negative,
    // and a plain cast would turn that into a huge number.
    out->uncertaintyMs = uncertainty < 0 ? 0 : static_cast<uint64_t>(uncertainty);
    return true;
}

}  // namespace vemo_vorn
