// The module image that diag_decode --image reads may be any file: every
// header, section and symbol in it must be bounded before it is used.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "diag_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader takes a path: the bytes go to an anonymous file in memory.
    static const int fd = memfd_create("fuzz_elf_image", 0);
    if (fd < 0) __builtin_trap();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) __builtin_trap();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    diag_decode::Image image;
    std::string error;
    if (!image.load(path, &error)) {
        if (error.empty()) __builtin_trap();   // a refusal always says why
        return 0;
    }
    // Descriptors by token as the decoder looks them up, over the image.
    diag_decode::Descriptor d;
    const uint32_t probes[] = {0x818C5000u, 0x818C5010u, 0x818C5040u, 0x818C6000u, 0x818D0000u};
    for (uint32_t token : probes)
        for (uint32_t kind = 0; kind < 3; ++kind) image.descriptor(token, kind, &d);
    return 0;
}
