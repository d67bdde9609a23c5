// What the interpreter prints: the commands' print, listings, usage
// blocks, the prompt. Everything leaves through emit, to the debug UART
// and to the observer.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blv_print.h"
#include "zvcli_state.h"

namespace zvcli {

namespace {

constexpr size_t kFormatBuffer = 512;
constexpr size_t kTextBuffer = 512;

// Formats into a stack buffer, or the heap for a longer text; nothing is
// printed when neither holds it.
void emit_formatted(const char *format, va_list ap) {
    char small[kTextBuffer];
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(small, sizeof small, format, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (size_t(n) < sizeof small) {
        va_end(again);
        emit(small, uint32_t(n));
        return;
    }
    char *big = static_cast<char *>(malloc(size_t(n) + 1));
    if (big != nullptr) {
        vsnprintf(big, size_t(n) + 1, format, again);
        emit(big, uint32_t(n));
        free(big);
    }
    va_end(again);
}

void zvcli_print_path(const zvcli_group_node *g, char *out, size_t size) { path_of(g, '\\', out, size); }

// A format cut inside a conversion ("%-1" of "%-10s") would read a
// conversion that is not there: the cut moves back before its '%'.
void drop_cut_conversion(char *format) {
    size_t i = 0;
    while (format[i] != '\0') {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (format[j] != '\0' && strchr("-+ #0123456789.*hlLqjzt", format[j]) != nullptr) ++j;
        if (format[j] == '\0') {
            format[i] = '\0';
            return;
        }
        i = j + 1;
    }
}

}  // namespace

void emit(const char *text, uint32_t length) {
    if (length == 0) return;
    blv_printf("%.*s", int(length), text);
    zvrt::MutexGuard held(g_cli.output_lock.get());
    if (g_cli.observer != nullptr) g_cli.observer(text, length, g_cli.observer_user);
}

void print_not_found(const zvcli_parameter *words, uint32_t count) {
    char text[ZVCLI_LINE_MAX + 32];
    size_t used = size_t(snprintf(text, sizeof text, "Command \"%s", words[0].text));
    for (uint32_t i = 1; i < count && used < sizeof text; ++i)
        used += size_t(snprintf(text + used, sizeof text - used, " %s", words[i].text));
    zvcli_printf(nullptr, "%s\" not found.\n", text);
}

void zvcli_list_group(const zvcli_group_node *g) {
    zvcli_printf(nullptr, "\n");
    if (g == nullptr) return;
    char path[ZVCLI_LINE_MAX + 1];
    zvcli_print_path(g, path, sizeof path);
    if (g->group != nullptr)
        zvcli_printf(nullptr, "Command List (%s):\n", path);
    else
        zvcli_printf(nullptr, "Command List:\n");
    zvcli_printf(nullptr, "  Commands:\n");
    int32_t number = 1;
    const uint32_t builtins = builtin_count(g);
    for (uint32_t i = 0; i < builtins; ++i) zvcli_printf(nullptr, "    %2d. %s\n", number++, builtin_row(g, i)->name);
    if (g->group != nullptr && g->group->rows != nullptr && g->group->row_count > 0) {
        zvcli_printf(nullptr, "\n");
        for (uint32_t i = 0; i < g->group->row_count; ++i)
            zvcli_printf(nullptr, "    %2d. %s\n", number++, g->group->rows[i].name);
    }
    if (g->first_child != nullptr) {
        zvcli_printf(nullptr, "\n");
        zvcli_printf(nullptr, "  Subgroups:\n");
        for (const zvcli_group_node *c = g->first_child; c != nullptr; c = c->next_sibling)
            zvcli_printf(nullptr, "    %2d. %s\n", number++, c->group->name);
    }
    zvcli_printf(nullptr, "\n");
}

// The prompt and any partly typed line are written as they are: a carriage
// return after them would put the cursor back over the prompt.
void zvcli_prompt() {
    const zvcli_group_node *g = current_group();
    char text[2 * ZVCLI_LINE_MAX + 8];
    char path[ZVCLI_LINE_MAX + 1];
    zvcli_print_path(g, path, sizeof path);
    const int n = snprintf(text, sizeof text, "\n%s> %.*s", path, int(g_cli.line_length), g_cli.line);
    if (n > 0) emit(text, uint32_t(n) < sizeof text ? uint32_t(n) : uint32_t(sizeof text - 1));
}

}  // namespace zvcli

using namespace zvcli;

extern "C" void zvcli_printf(zvcli_group_handle, const char *format, ...) {
    if (format == nullptr) return;
    // The caller's format gains a carriage return; a format longer than the
    // buffer is cut, and its cut leaves no half conversion behind.
    char with_cr[kFormatBuffer];
    snprintf(with_cr, sizeof with_cr, "%s\r", format);
    if (strlen(format) >= sizeof with_cr - 1) drop_cut_conversion(with_cr);
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    emit_formatted(with_cr, ap);
#pragma GCC diagnostic pop
    va_end(ap);
}

extern "C" void zvcli_print_usage(int32_t number, const zvcli_command_row *row) {
    if (row == nullptr) return;
    zvcli_printf(nullptr, "\n");
    zvcli_printf(nullptr, "%d: %s %s\n", int(number), row->name != nullptr ? row->name : "",
                 row->usage != nullptr ? row->usage : "");
    zvcli_printf(nullptr, "    %s\n", row->description != nullptr ? row->description : "");
    zvcli_printf(nullptr, "\n");
}

extern "C" void zvcli_output_observer_set(zvcli_output_fn fn, void *user) {
    zvrt::MutexGuard held(g_cli.output_lock.get());
    g_cli.observer = fn;
    g_cli.observer_user = user;
}
