// The secure world's objects, shared by its object files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim_tz {

enum class Kind { client_env, app_loader, controller, app, key_manager, km_operation };

struct KmOperation;   // a running encryption or decryption

struct Object {
    Kind kind;
    std::string app;       // controller and application: its name
    int64_t identity = 0;  // client environment: whose
    std::shared_ptr<KmOperation> km;   // key manager operation
};

// One parsed invocation: inputs point into the request.
struct Inv {
    uint32_t handle = 0, op = 0, counts = 0;
    uint32_t bi = 0, bo = 0, oi = 0, oo = 0;
    std::vector<std::pair<const uint8_t *, uint32_t>> in;
    std::vector<std::pair<uint32_t, uint32_t>> out;   // offset, capacity
    std::vector<uint32_t> in_objects;
};

// What an operation gives back.
struct Answer {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<uint32_t> objects;
    bool pending = false;        // the answer comes after listener rounds:
    uint32_t reply[3] = {};      // the first of them (callback, result, data)
};

// Key manager objects: operations of the key manager and of its running
// operations; create makes a new object (its handle, 0 when full).
int32_t key_manager_op(Object &self, const Inv &inv, Answer &a,
                       const std::function<uint32_t(Object)> &create);

}  // namespace sim_tz
