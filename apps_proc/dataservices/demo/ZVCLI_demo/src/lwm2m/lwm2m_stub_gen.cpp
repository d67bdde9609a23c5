// What the generations of the stub applications share: their log lines,
// resource chains and the package files.
#include "lwm2m_stub_gen.h"

#include <stdio.h>

#include "demo_utils.h"
#include "efs.h"

namespace lwm2m_stub {

namespace {

// Gives both generations their log output, links single resources into the list a request carries,
// and writes pushed package pieces to a file. The caller keeps the PackageFile, whose descriptor
// links one write to the next.
constexpr uint32_t kDiagLevel = 4;

}  // namespace

void Gen1::log(const char *file, Tag, const char *, int line, const char *format, ...) {
    char text[DEMO_DIAG_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The finished text goes through "%s" so that percent signs in logged data aren't read as
    // formats again.
    demo_diag_printf(file, uint32_t(line), kDiagLevel, "%s", text);
}

void Gen2::log(const char *, Tag tag, const char *function, int line, const char *format, ...) {
    // Longer messages are cut to 255 characters.
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ::lwm2m_stub::log(tag, function, line, "%s", text);
}

// Takes over the nodes: with {a, null, b} it frees a and b and returns null. A count of 0 gives
// null too.
Resource *chain(Resource *const *resources, int count) {
    Resource *head = nullptr;
    Resource **tail = &head;
    bool complete = true;
    for (int i = 0; i < count; ++i) {
        if (resources[i] == nullptr) {
            complete = false;
            continue;
        }
        *tail = resources[i];
        tail = &resources[i]->next;
    }
    if (!complete) {
        std_obj_utils_free_resources(head);
        return nullptr;
    }
    return head;
}

PackageWrite package_write(PackageFile &file, const Resource &piece) {
    const uint32_t n = piece.value.value.buffer.length;
    const bool bytes = n != 0 && piece.value.value.buffer.data != nullptr;
    // A delivery's first piece opens the file anew, emptied.
    const bool first = bytes && piece.block.offset == 0;
    if (first && file.fd >= 0) {
        efs_close(file.fd);
        file.fd = -1;
    }
    if (file.fd < 0) {
        // An empty piece may open the file but never truncates it.
        file.fd = efs_open(file.path, EFS_O_RDWR | EFS_O_CREAT | EFS_O_APPEND | (first ? EFS_O_TRUNC : 0u), 0644);
        if (file.fd < 0) {
            file.fd = -1;
            return PackageWrite::OpenFailed;
        }
    }
    if (!bytes) return PackageWrite::Written;
    const int32_t written = efs_write(file.fd, piece.value.value.buffer.data, n);
    // A negative result from efs_write also counts as short.
    return written == int32_t(n) ? PackageWrite::Written : PackageWrite::Short;
}

}  // namespace lwm2m_stub
