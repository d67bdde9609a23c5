// The extensible-object model's value store and records, shared by both
// generations.
#include "ext_object_model.h"

namespace ext_object {

namespace {

constexpr const char *kFile = "ext_object_model";

// The table or list name is the only context in these lines besides kFile, so a caller that shares
// code passes its own name in the text.
#define MODEL_LOG(...) demo_diag_printf(kFile, __LINE__, kLog, __VA_ARGS__)

// Shared body of the two delete functions; name is the caller's, so the log tells which one was
// called. A null head and an empty list are both logged and give 0, an id that is not in the list
// gives 0 without a log, and a removed record gives 1.
template <typename V>
int delete_value(V **head, uint16_t id, const char *name) {
    if (head == nullptr || *head == nullptr) {
        MODEL_LOG("fun [%s] file [%s]  Passed  Argument is NULL\n", name, __FILE__);
        return 0;
    }
    V *gone = nullptr;
    *head = ext_list_remove(*head, id, &gone);
    if (gone == nullptr) return 0;
    free(gone);
    return 1;
}

// Copies record by record and appends at the tail, so the copy keeps the ascending id order that
// lets ext_list_find stop early. Either the whole list is copied or *to is left null.
template <typename V>
bool copy_values(const V *from, V **to) {
    *to = nullptr;
    V *tail = nullptr;
    for (; from != nullptr; from = from->next) {
        auto *copy = static_cast<V *>(malloc(sizeof(V)));
        if (copy == nullptr) {
            ext_list_free(*to);
            *to = nullptr;
            return false;
        }
        memcpy(copy, from, sizeof(V));
        // memcpy brought the source's link along; without this reset a failure on the next record
        // would run on into the source list and free its records.
        copy->next = nullptr;
        if (tail == nullptr) *to = copy;
        else tail->next = copy;
        tail = copy;
    }
    return true;
}

}  // namespace

// The ops strings are compared as text by the request handlers, so a writable row must read
// exactly "R/W".
const ResSpec kGenericRes[10] = {
    {0, ResType::Integer, "R"}, {1, ResType::String, "R"},  {2, ResType::Float, "R"},
    {3, ResType::Float, "R"},   {4, ResType::Float, "R/W"}, {5, ResType::Float, "R/W"},
    {6, ResType::Opaque, "E"},  {7, ResType::Boolean, "R/W"}, {8, ResType::Integer, "R"},
    {9, ResType::Multiple, "R/W"},
};
const ResSpec kPresenceRes[7] = {
    {0, ResType::Boolean, "R"},  {1, ResType::Integer, "R"},  {2, ResType::Opaque, "E"},
    {3, ResType::String, "R"},   {4, ResType::Integer, "R/W"}, {5, ResType::Integer, "R/W"},
    {6, ResType::Multiple, "R/W"},
};

int ext_set_int_res_inst(ext_int_res_inst **head, uint16_t id, uint16_t value) {
    if (head == nullptr) return 0;
    if (ext_int_res_inst *e = ext_list_find(*head, id); e != nullptr) {
        e->value = value;
        return 1;
    }
    // calloc leaves next null, which ext_list_add needs when it returns the entry as the head of
    // an empty list.
    auto *e = static_cast<ext_int_res_inst *>(calloc(1, sizeof(ext_int_res_inst)));
    if (e == nullptr) return 0;
    e->id = id;
    e->value = value;
    *head = ext_list_add(*head, e);
    return 1;
}

int ext_set_str_res_inst(ext_str_res_inst **head, uint16_t id, const char *text) {
    if (head == nullptr) return 0;
    ext_str_res_inst *e = ext_list_find(*head, id);
    const bool fresh = e == nullptr;
    if (fresh) {
        e = static_cast<ext_str_res_inst *>(calloc(1, sizeof(ext_str_res_inst)));
        if (e == nullptr) return 0;
        e->id = id;
    }
    // Longer text is cut to 255 characters, which leaves the last of the 256 bytes for the
    // terminator; a null text stores an empty string.
    const size_t n = text != nullptr ? strnlen(text, sizeof e->value - 1) : 0;
    memcpy(e->value, text != nullptr ? text : "", n);
    e->value[n] = '\0';
    if (fresh) *head = ext_list_add(*head, e);
    return 1;
}

int ext_delete_resource_inst_val(ext_int_res_inst **head, uint16_t id) {
    return delete_value(head, id, "ext_delete_resource_inst_val");
}

int ext_delete_string_resource_inst_val(ext_str_res_inst **head, uint16_t id) {
    return delete_value(head, id, "ext_delete_string_resource_inst_val");
}

bool ext_copy_values(const ext_int_res_inst *from, ext_int_res_inst **to) { return copy_values(from, to); }
bool ext_copy_values(const ext_str_res_inst *from, ext_str_res_inst **to) { return copy_values(from, to); }

void ext_free_resources(zvapi_Net_LWM2M_Resource_Info_t *resources) {
    while (resources != nullptr) {
        zvapi_Net_LWM2M_Resource_Info_t *next = resources->next;
        // Only string and opaque values have a buffer to release; the other types keep their value
        // in the record itself.
        if (resources->type == LWM2M_TYPE_STRING || resources->type == LWM2M_TYPE_OPAQUE)
            free(resources->value.value.buffer.data);
        free(resources);
        resources = next;
    }
}

}  // namespace ext_object

namespace ext_object {

namespace {

// The entries are matched by position, so their order must follow the fields of ext_lwm2m_calls.
constexpr ext_lwm2m_calls kInterface = {
    zvapi_Net_LWM2M_Register_App_Cb,         zvapi_Net_LWM2M_DeRegister_App,
    zvapi_Net_LWM2M_Create_Object_Instance,  zvapi_Net_LWM2M_Create_Object_Instance_v2,
    zvapi_Net_LWM2M_Delete_Object_Instance,  zvapi_Net_LWM2M_Delete_Object_Instance_v2,
    zvapi_Net_LWM2M_Set,                     zvapi_Net_LWM2M_Set_v2,
    zvapi_Net_LWM2M_Get,                     zvapi_Net_LWM2M_Get_v2,
    zvapi_Net_LWM2M_Free_Object_Info,        zvapi_Net_LWM2M_Free_Object_Info_v2,
    zvapi_Net_LWM2M_Set_ServerLifeTime,      zvapi_Net_LWM2M_Get_ServerLifeTime,
    zvapi_Net_LWM2M_Config_Client,
};

const ext_lwm2m_calls *g_calls = &kInterface;

}  // namespace

const ext_lwm2m_calls &calls() { return *g_calls; }
void use_calls(const ext_lwm2m_calls *table) { g_calls = table != nullptr ? table : &kInterface; }

}  // namespace ext_object
