// Host decoder of the module's diagnostic stream: splits it into frames
// (HDLC with CRC-16, or the non-HDLC form), parses F3 message packets and
// turns them into text lines. Shared by the diag_decode tool, its tests and
// the image's text drain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace diag_decode {

// An ELF64 little-endian image file: its sections, the start of the image
// and its relative relocations (what the loader adds to the load address).
class ElfImage {
public:
    struct Section {
        uint32_t name;
        uint32_t type;
        uint64_t addr;
        uint64_t offset;
        uint64_t size;
        uint32_t link;
        uint64_t entsize;
        std::string label;
    };
    // false with a reason for anything that is not a readable image.
    // Without relocations, pointer() reads pointers as stored (a reader of
    // texts only skips the table, which is large in an instrumented image).
    bool load(const std::string &path, std::string *error, bool relocations = true);
    bool empty() const { return size_ == 0; }
    const Section *section(const std::string &label) const;
    // The image's start ("__executable_start"), from which tokens count.
    uint64_t base() const { return base_; }
    // n bytes at an address of the image's file-backed sections.
    bool read(uint64_t vaddr, void *out, size_t n) const;
    // A pointer stored at vaddr, relative to the image's start.
    bool pointer(uint64_t vaddr, uint64_t *out) const;
    // A NUL-terminated text at vaddr (at most 4,096 characters).
    bool text(uint64_t vaddr, std::string *out) const;

private:
    // The file mapped read-only: only the pages of the sections read are
    // brought in, not the whole image.
    std::shared_ptr<const uint8_t> file_;
    size_t size_ = 0;
    std::vector<Section> sections_;
    std::map<uint64_t, uint64_t> relocs_;
    uint64_t base_ = 0;
};

// Texts of hashed messages, found in the image file.
class HashDb {
public:
    // Reads the "zv_msg_hashdb" section of an ELF image: 32-bit references
    // (relative to their own address) to "file:format" texts. false with a
    // reason for anything that is not a readable little-endian ELF64 image.
    bool load_elf(const std::string &path, std::string *error);
    bool load_elf(const ElfImage &image);
    void add(const std::string &text);
    const std::string *find(uint32_t hash) const;
    size_t size() const { return texts_.size(); }

private:
    std::unordered_map<uint32_t, std::string> texts_;
};

// Same function as the firmware's msg_text_hash.
uint32_t text_hash(const char *text, size_t len);

// "file:format" split at its first colon; without a colon all of it is the
// format and the file is empty.
void split_file_format(const std::string &text, std::string *file, std::string *format);

// A constant message descriptor of the image, named by its token.
struct Descriptor {
    uint16_t line = 0;
    uint16_t ss_id = 0;
    uint32_t level = 0;
    bool hashed = false;
    uint32_t hash = 0;
    std::string file;      // empty when not known
    std::string format;    // empty for a hash the image does not hold
};

// The module image: hashed texts and descriptors.
class Image {
public:
    bool load(const std::string &path, std::string *error);
    const HashDb &hashes() const { return hashes_; }
    // kind 0: full descriptor {line, ss, level, format, file}; 1: compact
    // with a hash; 2: compact with a "file:format" text. false when the
    // token names nothing readable in the image.
    bool descriptor(uint32_t token, uint32_t kind, Descriptor *out) const;

private:
    ElfImage elf_;
    HashDb hashes_;
};

// ---- framing -------------------------------------------------------------
// CRC-16 of the frames: reflected, polynomial 0x8408, register 0xFFFF,
// result inverted. Over a frame and its own CRC it gives kGoodCrc.
uint16_t crc16(const uint8_t *data, size_t n);
constexpr uint16_t kGoodCrc = 0x0F47;
// A packet as one HDLC frame: 0x7E and 0x7D escaped as 0x7D, byte ^ 0x20;
// the CRC low byte first, escaped too; the closing 0x7E.
std::vector<uint8_t> hdlc_frame(const uint8_t *payload, size_t n);

struct Frame {
    enum Status { kOk, kBadCrc, kTooShort, kTooLong, kBadFraming };
    Status status;
    std::vector<uint8_t> payload;   // without CRC or framing
    size_t raw_length;              // bytes of the frame on the wire
};

// Splits a byte stream into frames; a frame may arrive over many feeds.
//
// The module's port carries HDLC frames (closed by a flag, never opened by
// one) until it is switched to the non-HDLC form {0x7E, 1, 16-bit length,
// payload, 0x7E}, and back; with HDLC encoding off it sends {0x7E, 16-bit
// length, payload, 0x7E}. By default a flag where a frame would begin opens
// one of the two non-HDLC forms (the one with the version byte when both
// fit); when neither fits, the flag was an idle one and the bytes are HDLC.
// nonhdlc: the stream holds only non-HDLC frames with the version byte (the
// output ring's own form).
class Deframer {
public:
    static constexpr size_t kMaxFrame = 16384;
    explicit Deframer(bool nonhdlc = false) : nonhdlc_(nonhdlc) {}
    void feed(const uint8_t *data, size_t n, std::vector<Frame> *out);
    // The stream ended: a flag-opened frame that never completed is read as
    // HDLC.
    void end(std::vector<Frame> *out);
    // Bytes of an unfinished frame when the stream ends.
    size_t pending() const { return buf_.size() + opened_bytes_.size(); }

private:
    void feed_mixed(uint8_t b, std::vector<Frame> *out, std::vector<uint8_t> *again);
    void settle_opened(std::vector<Frame> *out, std::vector<uint8_t> *again);
    void abandon_opened(std::vector<Frame> *out, std::vector<uint8_t> *again);
    void close_opened(size_t from, size_t to, std::vector<uint8_t> *again);
    void feed_hdlc(uint8_t b, std::vector<Frame> *out);
    void feed_nonhdlc(uint8_t b, std::vector<Frame> *out);
    bool nonhdlc_;
    bool opened_ = false;                 // a flag began the frame
    std::vector<uint8_t> opened_bytes_;   // what followed it
    bool escape_ = false;
    bool overflow_ = false;
    size_t raw_ = 0;
    std::vector<uint8_t> buf_;
    // non-HDLC state
    int stage_ = 0;   // 0 flag, 1 version, 2 length lo, 3 length hi, 4 payload, 5 end flag
    size_t want_ = 0;
};

struct Message {
    uint8_t command = 0;       // packet it came from: 121, 146 or 31
    uint64_t timestamp = 0;
    uint32_t dropped = 0;      // messages lost before this one
    bool has_id = false;
    uint32_t id = 0;
    uint16_t line = 0;
    uint16_t ss_id = 0;
    uint32_t level = 0;
    std::string file;
    std::string text;          // formatted
};

enum class Parse { kMessage, kOther, kMalformed };

// Parses one packet: 121, hashed 146, 31 and a 152 prefix holding one of
// them. kOther for packets that are not F3 messages; kMalformed with a
// reason for truncated or inconsistent ones.
Parse parse_packet(const uint8_t *p, size_t n, const HashDb *db, Message *out, std::string *why);

// A log packet (16, or a 152 prefix and a 16): "time log 0xCODE, N bytes:
// payload". kOther for another packet.
Parse parse_log(const uint8_t *p, size_t n, std::string *line, std::string *why);
// An event report (96, or behind a 152 prefix): "time event ID: payload"
// per event, short time stamps completed from the one before.
Parse parse_events(const uint8_t *p, size_t n, std::vector<std::string> *lines, std::string *why);
// A compressed block {0x9B, 16-bit length, format 1, 0, 1, 0, LZ4 block}
// inflated: the output ring's non-HDLC frames it held.
constexpr uint8_t kBlockMark = 0x9B;
constexpr size_t kMaxBlock = 8192;
Parse inflate_block(const uint8_t *p, size_t n, std::vector<uint8_t> *out, std::string *why);

// printf over 32-bit argument words as the target would have them.
std::string format_words(const std::string &fmt, const uint32_t *args, size_t count);

std::string level_name(uint32_t mask);
// "12.345 file.c:42 HIGH ss=5: text"
// A message time stamp as a UTC date and time ("1980-01-06T00:00:02.500").
std::string stamp_text(uint64_t ts);
std::string format_line(const Message &m);

// Frames, packets and text in one: each output line is a message, a loss
// report, a note about another packet or an error.
class Decoder {
public:
    struct Line {
        bool error;
        std::string text;
        // A note about a packet that is no message ("packet 75, 20 bytes"):
        // the decoder tool shows it, the image's message view leaves it out.
        bool note = false;
    };
    struct Stats {
        size_t frames = 0, messages = 0, bad_crc = 0, malformed = 0, other = 0, logs = 0, events = 0, blocks = 0;
    };
    Decoder(const HashDb *db, bool nonhdlc) : db_(db), deframer_(nonhdlc) {}
    void feed(const uint8_t *data, size_t n, std::vector<Line> *out);
    void finish(std::vector<Line> *out);
    const Stats &stats() const { return stats_; }

private:
    void take(const std::vector<Frame> &frames, std::vector<Line> *out);
    void other(const std::vector<uint8_t> &payload, std::vector<Line> *out, int depth);
    const HashDb *db_;
    Deframer deframer_;
    Stats stats_;
};

// A live port (a terminal device): raw bytes from now on, no line
// discipline in the way. false for a file or pipe (left as it is).
bool raw_port(int fd);

// ---- F3 RAM trace --------------------------------------------------------
// A dump of the module's F3 RAM trace: the 65,536-byte ring followed by its
// 52-byte header {0, 0, 32-bit physical address of the header, 40-byte
// version text}. Records {32-bit magic 0xA55A6BB6, 16-bit control word,
// 32-bit descriptor token, optional 6-byte time stamp (bits 16..63), the
// arguments shrunk to 1..4 bytes each} follow each other around the ring.
namespace ram_trace {

constexpr size_t kRingSize = 0x10000;
constexpr size_t kHeaderSize = 52;
constexpr uint32_t kMagic = 0xA55A6BB6u;

struct Record {
    uint32_t offset = 0;       // where it starts in the ring
    uint16_t control = 0;
    uint32_t token = 0;
    uint32_t kind = 0;         // 0 full, 1 hashed compact, 2 text compact
    bool has_time = false;
    uint64_t timestamp = 0;    // with bits 0..15 zero
    std::vector<uint32_t> args;
};

struct Dump {
    uint32_t header_address = 0;
    std::string version;
    std::vector<Record> records;   // oldest first
    bool wrapped = false;          // older records were overwritten
};

// Finds the records of a dump and puts them in the order they were
// written: from the oldest that is still whole to the newest. false with
// a reason when the dump is not ring and header.
bool parse(const uint8_t *data, size_t n, Dump *out, std::string *error);
// One line per record, as the stream's messages are shown; without the
// image (or for a token it does not hold) the token and the arguments.
std::string format(const Record &r, const Image *image);

}  // namespace ram_trace

}  // namespace diag_decode
