// Observe notices of the firmware, software and capability objects to the
// applications that own the work, and the changed-value reports they make.
#pragma once

#include <cstdint>

#include "lwm2m_app.h"
#include "zvapi_lwm2m.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"

namespace lwm2m_app_notice {

// What the notice carries besides object, instance and resource.
struct Notice {
    uint16_t resource_id;
    const lwm2m_data_t *value;    // copied; null: the resource id alone
    bool block;                   // add the request's Block1 fields
};

// What the applications observing the resource answered.
enum class Answer {
    kTaken,     // an application took it
    kRefused,   // every application observing it refused it
    kUnheard,   // no application observes it
};

// Builds the object-info record {object, one instance, one resource} for
// the call and hands it to the applications observing the resource (the
// interface copies it for each): their answer.
Answer ask(uint16_t object_id, uint16_t instance_id, const Notice &notice);

// ask without the answer: true once handed over.
bool notify(uint16_t object_id, uint16_t instance_id, const Notice &notice);

// Reports /object/instance/resource as changed to its observers.
void changed(uint16_t object_id, uint16_t instance_id, uint16_t resource_id);

// An application's value for one resource of an instance, written by the
// object's writer (write(instance, value) answers as a server's write): on
// 2.04 logged, reported to the resource's observers and answered 1; no
// instance, no value or a refusal answers 0.
template <typename Instance, typename Write>
uint8_t app_set(uint16_t object_id, uint16_t instance_id, Instance *instance, lwm2m_data_t *value, Write write) {
    if (instance == nullptr || value == nullptr) {
        LWM2M_LOG_ERROR("passed arguments are null");
        return 0;
    }
    if (write(*instance, *value) != LWM2M_OBJ_CHANGED) return 0;
    LWM2M_LOG_INFO("Set successful");
    changed(object_id, instance_id, value->id);
    return 1;
}

// The text of a string or opaque record into out (NUL-terminated): false
// for another type or a text longer than size - 1.
bool text_of(const lwm2m_data_t &d, char *out, size_t size);

}  // namespace lwm2m_app_notice
