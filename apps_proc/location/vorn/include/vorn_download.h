/*
 * The pieces of the assistance downloads that read and write bytes: the
 * URL rules, the HTTP request and the reader of its answer, the SNTP
 * request and reply, and the User-Agent encoding. Nothing here touches a
 * socket: the reader takes a receive function.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace vemo_vorn {

// Results of a download (and of a refused request).
enum VORN_DOWNLOAD_STATUS : uint8_t {
    VORN_DL_SUCCESS = 0,
    VORN_DL_INVALID_URL = 1,
    VORN_DL_DNS_FAILED = 2,
    VORN_DL_SOCKET_FAILED = 3,
    VORN_DL_CONNECT_FAILED = 4,
    VORN_DL_SEND_FAILED = 5,
    VORN_DL_FAILED = 6,
    VORN_DL_THROTTLED = 7,
    VORN_DL_NO_MEMORY = 8,
    VORN_DL_TLS_FAILED = 9,
    VORN_DL_CROSS_REDIRECT = 10,
    VORN_DL_REDIRECT = 11,
    VORN_DL_CLIENT_ERROR = 12,
    VORN_DL_SERVER_ERROR = 13,
    VORN_DL_DISABLED = 14,
};

constexpr size_t kVornMaxAppend = 2097152;     // one response, and one append
constexpr size_t kVornMaxCapacity = 4194304;   // the buffer never grows past it

// A growable byte buffer, always followed by a zero byte.
class VornBuffer {
public:
    VornBuffer() = default;
    ~VornBuffer();
    VornBuffer(const VornBuffer &) = delete;
    VornBuffer &operator=(const VornBuffer &) = delete;

    // False (nothing changed) above the bounds or when memory runs out.
    bool append(const void *data, size_t n);
    size_t size() const { return mLength; }
    size_t capacity() const { return mCapacity; }
    const char *data() const { return mData ? mData : ""; }
    long find(const char *text, size_t from = 0) const;   // -1 when absent
    std::string substr(size_t pos, size_t n) const;

private:
    char *mData = nullptr;
    size_t mCapacity = 0;
    size_t mLength = 0;
};

// A URL's parts after the trimming and the scheme check.
struct VornUrl {
    bool secure = false;
    std::string host;   // as in the URL, with ":port" when it names one
    std::string name;   // the host alone, an IPv6 literal without brackets
    uint16_t port = 0;  // 0 when the URL names none
    std::string path;   // from its "/"
};
// VORN_DL_SUCCESS or VORN_DL_INVALID_URL.
uint8_t vornParseUrl(const std::string &url, VornUrl *out);

// 0 (no rule), 1 (plain) or 2 (secure) from the file name of the path.
uint8_t vornRegionCode(const std::string &path, bool regionUpdate);

struct VornUrlSettings {
    bool forceHttp = false, forceHttps = false;
    bool regionUpdate = true, durationUpdate = true;
    uint32_t fileDurationHours = 168;
};

// Where one download goes.
struct VornTarget {
    bool secure = false;
    std::string host;
    uint16_t port = 80;
    std::string path;
    uint8_t region = 0;
};
// The scheme forcing, the region and duration rules and the port; type 0
// assistance, 1 integrity; region: an integrity download's code taken
// from the server list (0: from this path). Never turns https into plain
// by the region rule. VORN_DL_SUCCESS or VORN_DL_INVALID_URL.
uint8_t vornResolveTarget(const std::string &url, int type, uint8_t region, const VornUrlSettings &settings,
                          VornTarget *out);

// The GET request, sent in one piece.
std::string vornBuildRequest(const VornTarget &target, const std::string &userAgent);

// The answer of one download. recv fills up to n bytes and returns the
// count (< 1 ends the answer).
typedef int (*VornRecvFn)(void *ctx, uint8_t *buffer, size_t n);
struct VornResponse {
    int httpStatus = 0;
    std::string location;   // of a redirect
    VornBuffer body;        // the whole answer as received
    size_t bodyOffset = 0;  // where a 200's data (its Content-Length) starts
};
// A VORN_DOWNLOAD_STATUS: 0 with the body, 11 with the location, else the
// failure.
uint8_t vornReadResponse(VornRecvFn recv, void *ctx, bool secure, VornResponse *out);

// The URL with any "user:password@" removed, for logs.
std::string vornUrlForLog(const std::string &url);

// "/", "+", "|" and "%" percent-encoded, other bytes as they are.
std::string vornUaEncode(const std::string &text);

// The parts of the User-Agent text, in its order.
struct VornUaParts {
    std::string release = "-", manufacturer = "-", model = "-", board = "-", carrier = "-";
    uint64_t pcid = 0;
    std::string extra1 = "-", extra2 = "-";
    std::string brand = "-";
    uint64_t uptimeS = 0, sinceModemBootS = 0;
    std::string softwareVersion = "-";
    uint16_t source = 0xFFFF;   // 0 start-up, 1 connectivity, 2 engine, 3 integrity trigger
    bool throttle = true;
};
// The User-Agent text: the platform's texts percent-encoded where they may
// hold "/", every space made "#".
std::string vornBuildUserAgent(const VornUaParts &parts);

// ---- SNTP ---------------------------------------------------------------------
constexpr size_t kSntpPacket = 48;
constexpr uint64_t kNtpUnixOffset = 2208988800ull;

// The 64-bit NTP time stamp of a Unix time in microseconds.
uint64_t vornNtpStamp(uint64_t unixUs);
// The request: version 4, mode 3, transmit stamp = stamp.
void vornSntpBuildRequest(uint8_t out[kSntpPacket], uint64_t stamp);

struct VornSntpResult {
    uint64_t timeMs = 0;
    uint64_t uncertaintyMs = 0;
};
// A reply counts only when it is whole (48 bytes or more) and its
// originate stamp equals the stamp sent; another version or mode is only
// logged. t1Ms: the Unix time of
// sending, elapsedMs: the time until reception. False when it does not
// count.
bool vornSntpParseReply(const uint8_t *reply, size_t length, uint64_t sentStamp, uint64_t t1Ms, uint64_t elapsedMs,
                        VornSntpResult *out);

}  // namespace vemo_vorn
