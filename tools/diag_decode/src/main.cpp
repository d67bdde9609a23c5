// diag_decode: prints the F3 messages of a captured or live diagnostic
// stream as text lines.
//
//   diag_decode [--image FILE]... [--nonhdlc] [--stats] [INPUT]
//
// INPUT is a capture file, a serial device (a pty of the module's
// diagnostic port) or "-" / nothing for standard input. --image names the
// module image whose hashed message texts are to be used. The stream may
// switch between HDLC frames and the non-HDLC forms (with or without the
// version byte) as the module's port does; --nonhdlc reads a stream of only
// the output ring's own non-HDLC frames. Messages go to standard output,
// reports of bad frames and packets to standard error.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diag_decode.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: diag_decode [--image FILE]... [--nonhdlc] [--stats] [INPUT]\n");
    return 1;
}

void print(const std::vector<diag_decode::Decoder::Line> &lines) {
    for (const auto &l : lines) {
        if (l.error) std::fprintf(stderr, "diag_decode: %s\n", l.text.c_str());
        else std::printf("%s\n", l.text.c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    diag_decode::HashDb db;
    bool nonhdlc = false, stats = false;
    const char *input = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--image" && i + 1 < argc) {
            std::string err;
            if (!db.load_elf(argv[++i], &err)) {
                std::fprintf(stderr, "diag_decode: %s\n", err.c_str());
                return 1;
            }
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
    int fd = 0;
    if (input && std::strcmp(input, "-") != 0) {
        fd = open(input, O_RDONLY | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "diag_decode: cannot open %s: %s\n", input, std::strerror(errno));
            return 1;
        }
    }
    if (isatty(fd)) {
        // A live port: raw bytes, no line discipline in the way.
        termios t;
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    diag_decode::Decoder dec(&db, nonhdlc);
    std::vector<diag_decode::Decoder::Line> lines;
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.clear();
        dec.feed(buf, size_t(n), &lines);
        print(lines);
    }
    lines.clear();
    dec.finish(&lines);
    print(lines);
    if (stats) {
        const auto &s = dec.stats();
        std::fprintf(stderr, "diag_decode: %zu frames, %zu messages, %zu bad CRC, %zu malformed, %zu other\n",
                     s.frames, s.messages, s.bad_crc, s.malformed, s.other);
    }
    if (fd != 0) close(fd);
    return 0;
}
