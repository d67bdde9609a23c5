// diag_decode: prints the F3 messages, logs and event reports of a captured
// or live diagnostic stream as text lines, also those inside compressed
// blocks.
//
//   diag_decode [--image FILE] [--nonhdlc] [--stats] [INPUT]
//   diag_decode [--image FILE] --ram-trace DUMP
//
// INPUT is a capture file, a serial device (a pty of the module's
// diagnostic port) or "-" / nothing for standard input. --image names the
// module image whose hashed message texts are to be used. The stream may
// switch between HDLC frames and the non-HDLC forms (with or without the
// version byte) as the module's port does; --nonhdlc reads a stream of only
// the output ring's own non-HDLC frames. Messages go to standard output,
// reports of bad frames and packets to standard error.
//
// --ram-trace prints the records of an F3 RAM trace dump (the f3trace.bin
// a chip reset leaves in the run directory), oldest first.
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag_decode.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: diag_decode [--image FILE] [--nonhdlc] [--stats] [INPUT]\n"
                 "       diag_decode [--image FILE] --ram-trace DUMP\n");
    return 1;
}

void print(const std::vector<diag_decode::Decoder::Line> &lines) {
    for (const auto &l : lines) {
        if (l.error) std::fprintf(stderr, "diag_decode: %s\n", l.text.c_str());
        else std::printf("%s\n", l.text.c_str());
    }
}

int print_ram_trace(const char *path, const diag_decode::Image *image) {
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "diag_decode: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> dump;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) dump.insert(dump.end(), buf, buf + n);
    std::fclose(f);
    diag_decode::ram_trace::Dump d;
    std::string err;
    if (!diag_decode::ram_trace::parse(dump.data(), dump.size(), &d, &err)) {
        std::fprintf(stderr, "diag_decode: %s: %s\n", path, err.c_str());
        return 1;
    }
    std::printf("F3 RAM trace of \"%s\", header at 0x%08x: %zu records%s\n", d.version.c_str(),
                unsigned(d.header_address), d.records.size(), d.wrapped ? ", older ones overwritten" : "");
    for (const auto &r : d.records) std::printf("%s\n", diag_decode::ram_trace::format(r, image).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    diag_decode::Image image;
    bool have_image = false;
    bool nonhdlc = false, stats = false;
    const char *input = nullptr;
    const char *ram_trace = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--image" && i + 1 < argc) {
            std::string err;
            if (!image.load(argv[++i], &err)) {
                std::fprintf(stderr, "diag_decode: %s\n", err.c_str());
                return 1;
            }
            have_image = true;
        } else if (a == "--ram-trace" && i + 1 < argc) {
            ram_trace = argv[++i];
        } else if (a == "--nonhdlc") {
            nonhdlc = true;
        } else if (a == "--stats") {
            stats = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!input && (a == "-" || a[0] != '-')) {
            input = argv[i];
        } else {
            return usage();
        }
    }
    if (ram_trace) {
        if (input) return usage();
        return print_ram_trace(ram_trace, have_image ? &image : nullptr);
    }
    int fd = 0;
    if (input && std::strcmp(input, "-") != 0) {
        fd = open(input, O_RDONLY | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "diag_decode: cannot open %s: %s\n", input, std::strerror(errno));
            return 1;
        }
    }
    diag_decode::raw_port(fd);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    diag_decode::Decoder dec(&image.hashes(), nonhdlc);
    std::vector<diag_decode::Decoder::Line> lines;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.clear();
        dec.feed(buf, size_t(n), &lines);
        print(lines);
        if (std::ferror(stdout)) break;   // the reader of the output left
    }
    lines.clear();
    dec.finish(&lines);
    print(lines);
    if (stats) {
        const auto &s = dec.stats();
        std::fprintf(stderr,
                     "diag_decode: %zu frames, %zu messages, %zu logs, %zu event reports, %zu compressed blocks, "
                     "%zu bad CRC, %zu malformed, %zu other\n",
                     s.frames, s.messages, s.logs, s.events, s.blocks, s.bad_crc, s.malformed, s.other);
    }
    if (fd != 0) close(fd);
    return 0;
}
