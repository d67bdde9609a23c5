// The host's side of a network function: bulk pipes, socket, capture.
#include "sim_usb_net.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pcap_format.h"

namespace sim_usb_host {

namespace {

// The unit send() and receive() reckon in: a bulk packet shorter than this ends a frame.
constexpr uint32_t kPacket = 512;

}  // namespace

NetLink::~NetLink() { close(); }

// A read still pending on the old pipe is cancelled first, since receive() would otherwise go on
// polling it. A capture file has one link type in its header, so a new type restarts the file and
// drops what it held.
void NetLink::attach(uint8_t bulk_in, uint8_t bulk_out, uint32_t link_type) {
    if (pending_.active && (bulk_in != in_ || bulk_out != out_)) host_.cancel_in(pending_);
    in_ = bulk_in;
    out_ = bulk_out;
    if (link_type == link_type_) return;
    link_type_ = link_type;
    if (capture_ != nullptr) capture_to(capture_path_);
}

bool NetLink::capture_to(const std::string &path) {
    if (capture_ != nullptr) fclose(capture_);
    capture_path_ = path;
    capture_ = fopen(path.c_str(), "wb");
    if (capture_ == nullptr) return false;
    pcap::write_file_header(capture_, kMaxFrame, link_type_);
    fflush(capture_);
    return true;
}

bool NetLink::socket_at(const std::string &path) {
    sockaddr_un a{};
    // Leaves room for the terminating NUL, and comes before the old socket is closed, so a path
    // that is too long changes nothing.
    if (path.size() >= sizeof a.sun_path) return false;
    if (sock_ >= 0) ::close(sock_);
    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock_ < 0) return false;
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // bind() refuses a name that already exists, such as a socket file left by an earlier run.
    unlink(path.c_str());
    if (bind(sock_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        ::close(sock_);
        sock_ = -1;
        return false;
    }
    sock_path_ = path;
    return true;
}

// The destructor runs this too, so capture_ and sock_ are reset to keep an earlier explicit call
// from closing either twice.
void NetLink::close() {
    if (pending_.active) host_.cancel_in(pending_);
    if (capture_ != nullptr) fclose(capture_);
    capture_ = nullptr;
    if (sock_ >= 0) {
        ::close(sock_);
        unlink(sock_path_.c_str());
    }
    sock_ = -1;
}

void NetLink::record(std::span<const uint8_t> frame) {
    if (capture_ == nullptr || frame.empty()) return;
    const uint64_t now = host_.now();
    const pcap::Record r = {pcap::seconds(now), pcap::microseconds(now), uint32_t(frame.size()),
                            uint32_t(frame.size())};
    fwrite(&r, sizeof r, 1, capture_);
    fwrite(frame.data(), 1, frame.size(), capture_);
    fflush(capture_);
}

Status NetLink::send(std::span<const uint8_t> frame) {
    if (frame.size() > kMaxFrame) return Status::Stall;
    // 1024 bytes fill two packets exactly and need an explicit end; 1000 bytes end in a 488-byte
    // packet, which is end enough.
    const bool whole_packets = !frame.empty() && frame.size() % kPacket == 0;
    const Transfer t = host_.bulk_out(out_, frame, whole_packets);
    if (t.status == Status::Ok) record(frame);
    return t.status;
}

Transfer NetLink::receive(uint32_t naks) {
    // A frame of whole packets ends with a zero-length packet: asking for
    // more than a frame can hold takes it in the same transfer.
    if (!pending_.active) host_.submit_in(pending_, in_, USBMON_BULK, kMaxFrame + kPacket);
    // Nothing is cancelled on a timeout: while pending_ stays active, the next call polls the same
    // read instead of submitting another.
    if (!host_.poll_in(pending_, naks)) return Transfer{Status::Timeout, {}};
    Transfer t = std::move(pending_.t);
    if (t.status == Status::Ok) record(t.data);
    return t;
}

bool NetLink::datagram_waiting() const {
    if (sock_ < 0) return false;
    uint8_t byte;
    // Peeking leaves the datagram queued for pump(), and a result of 0 counts an empty datagram as
    // waiting.
    return recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

NetLink::Moved NetLink::pump(uint32_t frames, uint32_t naks) {
    Moved m;
    if (sock_ < 0) return m;
    // recvfrom() cuts a datagram to the buffer, so the extra byte tells an oversized one from one
    // of exactly kMaxFrame.
    std::vector<uint8_t> buf(kMaxFrame + 1);
    for (;;) {
        sockaddr_un from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) break;
        // Set before the size check, so even a dropped datagram makes its sender the one that
        // later frames go to.
        peer_.assign(reinterpret_cast<const uint8_t *>(&from), reinterpret_cast<const uint8_t *>(&from) + len);
        // A datagram larger than a frame can be is not a frame, and none
        // goes anywhere while no function is on the bus: dropped.
        if (size_t(n) > kMaxFrame || n == 0 || !attached()) {
            ++m.dropped;
            continue;
        }
        if (send(std::span<const uint8_t>(buf.data(), size_t(n))) == Status::Ok) ++m.to_device;
        else ++m.dropped;
    }
    // At most this many frames per call, so a busy device cannot hold the caller here; a timeout
    // ends the pass early.
    for (uint32_t i = 0; attached() && i < frames; ++i) {
        const Transfer t = receive(naks);
        if (t.status != Status::Ok) break;
        // A host whose socket is full loses the frame, as a network would:
        // counted, never silent.
        if (peer_.empty() || sendto(sock_, t.data.data(), t.data.size(), 0,
                                    reinterpret_cast<const sockaddr *>(peer_.data()), socklen_t(peer_.size())) < 0)
            ++m.dropped;
        else
            ++m.to_socket;
    }
    return m;
}

}  // namespace sim_usb_host
