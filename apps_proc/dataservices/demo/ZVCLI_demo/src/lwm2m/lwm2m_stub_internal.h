// What the stub applications' files share: their log line and the value
// records they build for the application interface.
#pragma once

#include <stdint.h>

#include "zvapi_lwm2m.h"

namespace lwm2m_stub {

enum class Tag { Info, Debug, Error };

// "[s.mmm][OMADM] [LWM2M APPS INFO] (function/line): text\n\r" on the debug
// port while the OMADM log module is switched on.
void log(Tag tag, const char *function, int line, const char *format, ...) __attribute__((format(printf, 4, 5)));

// A resource record (lwm2m_calloc), or null without memory.
zvapi_Net_LWM2M_Resource_Info_t *resource_int(uint16_t id, int64_t value);
zvapi_Net_LWM2M_Resource_Info_t *resource_bool(uint16_t id, bool value);
zvapi_Net_LWM2M_Resource_Info_t *resource_link(uint16_t id, uint32_t link);
// Exactly length bytes of the text (no terminator added).
zvapi_Net_LWM2M_Resource_Info_t *resource_text(uint16_t id, const char *text, uint32_t length);
// One object, one instance, the resources chained in order (taken over,
// also when null is returned for lack of memory). Null entries in the
// list mean memory ran out: everything is released and null returned.
zvapi_Net_LWM2M_Object_Info_v2_t *object_of(uint16_t object, uint16_t instance,
                                            zvapi_Net_LWM2M_Resource_Info_t *const *resources, int count);

// The value a set of the cellular-connectivity (APN-profile) stub writes
// for a resource and text: null with *refused 1 for a resource or text it
// does not take, null with *refused 0 without memory.
zvapi_Net_LWM2M_Resource_Info_t *cell_con_value(uint16_t resource, const char *text, int32_t length, int *refused);
zvapi_Net_LWM2M_Resource_Info_t *apn_info_value(uint16_t resource, const char *text, int32_t length, int *refused);

// The stubs' state as a restart of the chip leaves it: not started, no
// instances listed (the files stay).
void forget_state();

}  // namespace lwm2m_stub

#define STUB_LOG(...) ::lwm2m_stub::log(::lwm2m_stub::Tag::Info, __func__, __LINE__, __VA_ARGS__)
#define STUB_LOG_ERROR(...) ::lwm2m_stub::log(::lwm2m_stub::Tag::Error, __func__, __LINE__, __VA_ARGS__)
