// What the secure world takes from the normal world, as any bytes: CBOR
// parameters (decoded, then looked up), key blobs with the key manager's
// operations on them (generate, begin with a blob, update and finish of the
// operation begun), and application images (header, body, signature). Each
// is refused or taken; nothing reads outside its input.
//
// Input: byte 0 picks the parser (% 3: CBOR, key manager, image); for the
// key manager, bytes 1 and 2 split the rest into three parts: the
// operation's parameters, the blob and the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "sim_tz_image.h"
#include "tz_cbor.h"
#include "tz_internal.h"
#include "tz_objects.h"

namespace {

using sim_tz::Inv;

// Inputs and outputs of one invocation: in points into the fuzzer's bytes.
Inv invocation(uint32_t op, std::initializer_list<std::pair<const uint8_t *, uint32_t>> in,
               std::initializer_list<uint32_t> out_room, uint32_t objects_out) {
    Inv inv;
    inv.op = op;
    inv.in.assign(in.begin(), in.end());
    for (uint32_t room : out_room) inv.out.push_back({0, room});
    inv.bi = uint32_t(inv.in.size());
    inv.bo = uint32_t(inv.out.size());
    inv.oo = objects_out;
    return inv;
}

void walk(const sim_tz::CborItem &item, int depth) {
    if (depth > 8) __builtin_trap();   // the reader allows 4 levels
    for (const sim_tz::CborItem &i : item.items) walk(i, depth + 1);
    for (const sim_tz::CborEntry &e : item.entries) {
        if (item.at(e.first) == nullptr) __builtin_trap();
        walk(e.second, depth + 1);
    }
}

void key_manager(const uint8_t *d, size_t n) {
    if (n < 2) return;
    const size_t a = std::min<size_t>(d[0], n - 2), b = std::min<size_t>(d[1], n - 2 - a);
    const uint8_t *params = d + 2, *blob = params + a, *data = blob + b;
    const uint32_t pa = uint32_t(a), pb = uint32_t(b), pc = uint32_t(n - 2 - a - b);
    sim_tz::Object km{sim_tz::Kind::key_manager, {}, 0, nullptr};
    sim_tz::Object op_object{sim_tz::Kind::client_env, {}, 0, nullptr};
    auto create = [&op_object](sim_tz::Object o) {
        op_object = std::move(o);
        return 1u;
    };
    sim_tz::Answer ans;
    (void)sim_tz::key_manager_op(km, invocation(0, {{params, pa}}, {4096}, 0), ans, create);
    // An empty blob part: the blob just generated (its parameters were
    // right), so that the operations get a key.
    std::vector<uint8_t> generated;
    if (pb == 0 && !ans.bufs.empty()) generated = ans.bufs[0];
    const uint8_t *key_blob = generated.empty() ? blob : generated.data();
    const uint32_t key_len = generated.empty() ? pb : uint32_t(generated.size());
    // Begin: a mode word (from the data, when it has 4 bytes), the blob,
    // the operation's parameters (also the part the key's were taken from).
    const uint32_t mode_len = pc >= 4 ? 4 : pc;
    ans = sim_tz::Answer{};
    if (sim_tz::key_manager_op(km, invocation(5, {{data, mode_len}, {key_blob, key_len}, {params, pa}}, {0}, 1), ans,
                               create) != 0 ||
        op_object.kind != sim_tz::Kind::km_operation)
        return;
    ans = sim_tz::Answer{};
    (void)sim_tz::key_manager_op(op_object, invocation(0, {{data, pc}, {params, pa}}, {pc, 4}, 0), ans, create);
    ans = sim_tz::Answer{};
    (void)sim_tz::key_manager_op(op_object, invocation(1, {{data, 0}, {params, pa}}, {4096}, 0), ans, create);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The secure world's storage (its device key) in a directory of its own,
    // removed with what the storage put in it when the run ends.
    static char tmpl[] = "/tmp/fuzz_tz_inputs_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) __builtin_trap();
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
    });
    if (sim_tz::storage_start(tmpl) != 0) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const uint8_t *rest = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 3) {
    case 0:
        if (const auto item = sim_tz::cbor_decode(rest, n)) walk(*item, 0);
        break;
    case 1:
        key_manager(rest, n);
        break;
    default: {
        std::string name;
        sim_tz::ImageKind kind{};
        const uint8_t *body = nullptr;
        uint32_t body_len = 0;
        if (sim_tz::take_image(rest, uint32_t(n), name, kind, &body, &body_len) == 0 &&
            (body < rest || body + body_len > rest + n))
            __builtin_trap();
        break;
    }
    }
    return 0;
}
