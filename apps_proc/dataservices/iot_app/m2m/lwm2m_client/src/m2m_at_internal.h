// What the "+M2M" command layer's files share: parameter parsers, the
// texts written to the host and the id map.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "lwm2m_data.h"
#include "lwm2m_link.h"
#include "zvapi_lwm2m.h"

namespace m2m_at {

// Layer error codes (logged; the host sees ERROR).
enum Err : int {
    kErrApi = -21,
    kErrValue = -22,
    kErrNoHandle = -31,
    kErrNoPending = -32,
    kErrNoUri = -33,
    kErrIdRefused = -40,
    kErrNoAttr = -50,
    kErrParam = -51,
    kErrOutside = -52,
    kErrNotContinued = -53,
    kErrCount = -54,
    kErrMapLine = -55,
    kErrMapPair = -56,
    kErrNoMemory = -60,
    kErrUnknownId = -71,
    kErrUnsupported = -80,
    kErrNotAllowed = -81,
    kErrKind = -82,
    kErrWrite = -20,
};

// An AT-side URI: flags 1 object, 2 instance, 4 resource, 8 resource
// instance, each id present only with its flag.
struct Uri {
    uint8_t flags = 0;
    uint16_t obj = 0;
    uint16_t inst = 0;
    uint16_t res = 0;
    uint16_t rinst = 0;
};

// Non-negative decimal or "0x" hexadecimal number up to max; the whole
// text must be the number.
bool parse_number(const char *text, size_t length, uint32_t max, uint32_t *out);
// One to four numbers separated by "/" (the text without its quotes).
bool parse_uri(const char *text, Uri *out);
// A value text by type 4..9 (strings and opaque without their quotes); the
// record takes the value. Object links are "[a:b]".
bool parse_value(uint8_t type, const char *text, lwm2m_data_t *out);
// "pmin=..;pmax=..;gt=..;lt=..;st=..;dim=.." items; *dim is set with "dim".
bool parse_attributes(const char *text, lwm2m_attributes_t *out, uint8_t *dim, bool *has_dim);
// The CoAP codes a host may answer with.
bool coap_code_ok(int32_t code);
// Whether "+M2MSET" may write the type into the standard resource.
bool resource_type_ok(uint16_t obj, uint16_t res, uint8_t type);
// Mode 0: every part of a present in b and equal; mode 1: also same flags.
bool uri_match(const Uri &a, const Uri &b, int mode);
std::string uri_text(const Uri &u);

const char *request_kind_text(uint8_t kind);
int request_kind_code(uint8_t kind);
const char *event_text(uint32_t code);

// "+M2MREQ" texts of a request (one per line handed over), values already
// translated to the host's ids; false when the request cannot be reported.
struct ReqHeader {
    uint8_t kind;
    uint16_t id;
    bool text_mode;
};
bool req_text_uri(const ReqHeader &h, const Uri &u, std::vector<std::string> *out);
bool req_text_attributes(const ReqHeader &h, const Uri &u, const lwm2m_attributes_t *a, std::vector<std::string> *out);
bool req_text_values(const ReqHeader &h, const Uri &u, const lwm2m_data_t *values, uint16_t count,
                     std::vector<std::string> *out);
// Value lines of the objects returned by a read, under name, lines of at
// most line_size characters, joined.
std::string value_lines(const char *name, const zvapi_Net_LWM2M_Object_Info_v2_t *info, size_t line_size);
// A value as the host reads it: strings as they are, opaque as "0x" and
// lower-case hex pairs, numbers as plain text; false for a container.
bool value_text(const lwm2m_data_t &d, std::string *out);

// ---- pending value trees ----------------------------------------------------
// A value waiting in a pending tree, by its full URI.
struct Pending {
    Uri uri;
    lwm2m_data_t value{};
};

// A multi-command value: what the next command must repeat.
struct Piecewise {
    Uri uri;
    uint8_t type = 0;
    int32_t remaining = -1;   // -1: no value being continued
};

void free_values(std::vector<Pending> &v);
// The object tree of pending values (nodes of the engine's heap, freed by
// free_tree; the values stay with their pending list).
zvapi_Net_LWM2M_Object_Info_v2_t *build_tree(const std::vector<Pending> &values);
void free_tree(zvapi_Net_LWM2M_Object_Info_v2_t *o);
// Adds a value (or a piece) to a pending list: 0, or the layer's error.
int add_value(std::vector<Pending> &list, Piecewise &last, const Uri &uri, uint8_t type, lwm2m_data_t &v,
              int32_t pieces);

// ---- id map ------------------------------------------------------------------
inline constexpr const char *kIdMapFile = "/datatx/lwm2m_id_map.txt";
inline constexpr size_t kIdMapLineMax = 128;
enum class Dir { ToHost = 0, ToLwm2m = 1 };
struct MapRes {
    uint16_t host;
    uint16_t lwm2m;
};
struct MapObj {
    uint16_t host;
    uint16_t lwm2m;
    std::vector<MapRes> res;
};
// One line of the file into *out: 0, or -55 / -56.
int idmap_parse_line(const char *line, size_t length, MapObj *out);
// Lines of a whole text (as the file holds it) into *out: 0 or the first
// line's error.
int idmap_parse_text(const char *text, size_t length, std::vector<MapObj> *out);
// Loads the file into the map: 0 (a missing file leaves it empty), -31
// with a map in memory, -55/-56/-60.
int idmap_load();
void idmap_forget_for_tests();
// One object id: 0 with *out, -40 when it is an id of the other side only.
int idmap_object(uint16_t id, Dir d, uint16_t *out);
// A URI translated in place: 0, -51 without object, -40.
int idmap_uri(Uri *u, Dir d);
// The resource ids of decoded values of object obj (source side): 0, -82
// for objects or instances among them, -40.
int idmap_values(uint16_t obj, lwm2m_data_t *values, uint16_t count, Dir d);
// Writes one line of the file (opened and truncated by the first line of a
// run, closed with last): 0, -51 for a long line, -20.
int idmap_write_line(const char *line, bool last);

}  // namespace m2m_at
