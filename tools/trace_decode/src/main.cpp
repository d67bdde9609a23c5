// trace_decode FILE: a trace capture (trace.bin) as text, one record a line.
#include <signal.h>
#include <stdio.h>

#include <vector>

#include "trace_decode.h"

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc != 2) {
        fprintf(stderr, "usage: trace_decode CAPTURE\n");
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    if (f == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    std::vector<uint32_t> words;
    if (!trace_decode::words_of(bytes, &words)) {
        fprintf(stderr, "trace_decode: %s: %zu bytes are not whole 32-bit words\n", argv[1], bytes.size());
        return 1;
    }
    std::string error;
    for (const trace_decode::Record &r : trace_decode::decode(words, &error))
        printf("%s\n", trace_decode::format(r).c_str());
    if (!error.empty()) {
        fprintf(stderr, "trace_decode: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
