// The Security object (0) and its persistence.
#include <cstring>

#include "efs.h"
#include "lwm2m_client.h"
#include "lwm2m_log.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"

namespace {

// Marks the objects this module made; calls given any other refuse it.
const int kSecurityObjectTag = 1;

// Compares the address of the tag, not its value, so another object cannot match by holding a 1.
// It also covers a null object, which is why callers need no test of their own.
bool ours(const lwm2m_object_t *o) { return o != nullptr && o->userData == &kSecurityObjectTag; }

const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }
// Decides whether the custom resource exists for servers at all: without it reads answer NOT_FOUND
// and whole-instance reads leave it out.
bool carrier_mode() { return cfg().carrier_type == 1; }

// An object not made here yields null, so callers report it like an instance that does not exist.
security_instance_t *find_instance(lwm2m_object_t *o, uint16_t iid) {
    if (!ours(o)) return nullptr;
    return reinterpret_cast<security_instance_t *>(LWM2M_LIST_FIND(o->instanceList, iid));
}

// Pointer and length are reset together, so a later read encodes an empty value and the hand-over
// sees the key as absent.
void free_buffer(uint8_t **b, uint16_t *length) {
    lwm2m_free(*b);
    *b = nullptr;
    *length = 0;
}

// Releases everything the instance owns. It must be out of the object's list first, as the links
// are not touched.
void free_instance(security_instance_t *i) {
    lwm2m_free(i->uri);
    lwm2m_free(i->smsNumber);
    free_buffer(&i->publicIdentity, &i->publicIdLen);
    free_buffer(&i->serverPublicKey, &i->serverPublicKeyLen);
    free_buffer(&i->secretKey, &i->secretKeyLen);
    lwm2m_free(i);
}

void free_all(lwm2m_object_t *o) {
    while (o->instanceList != nullptr) {
        auto *i = reinterpret_cast<security_instance_t *>(o->instanceList);
        o->instanceList = o->instanceList->next;
        free_instance(i);
    }
}

// A buffer value into a zeroed copy of length + 1: 68, 128 for another
// type or a length beyond 16 bits, 160 without memory.
uint8_t copy_buffer(const lwm2m_data_t &d, uint8_t **out, uint16_t *length) {
    if (d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE) return LWM2M_OBJ_BAD_REQUEST;
    // The instance keeps lengths in 16 bits, so 65535 bytes is the most a value may have; more is
    // refused before memory is taken.
    if (d.value.buffer.length > 0xFFFF) return LWM2M_OBJ_BAD_REQUEST;
    // The extra zero byte ends the copy as text, which the URI and the SMS number rely on. Three
    // bytes of data take four of memory, and the length stored is still 3.
    auto *b = static_cast<uint8_t *>(lwm2m_calloc(1, size_t(d.value.buffer.length) + 1));
    if (b == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    if (d.value.buffer.length > 0) std::memcpy(b, d.value.buffer.data, d.value.buffer.length);
    // The old value goes only after the new copy exists, so each earlier return leaves the field
    // as it was.
    lwm2m_free(*out);
    *out = b;
    *length = uint16_t(d.value.buffer.length);
    return LWM2M_OBJ_CHANGED;
}

// Both limits are included. v may have been changed even when the result is false, so callers use
// it only after true.
bool decode_range(const lwm2m_data_t &d, int64_t low, int64_t high, int64_t *v) {
    return lwm2m_data_decode_int(&d, v) == 1 && *v >= low && *v <= high;
}

// Writes one record straight into the instance. count is needed only for ids that do not exist,
// which are refused alone and skipped among others; riid only for the custom resource.
uint8_t write_one(security_instance_t &i, const lwm2m_data_t &d, int count, uint16_t riid) {
    int64_t v = 0;
    switch (d.id) {
    case 0: {
        // The old address goes first, so after a refused value the instance has none. Reads then
        // give an empty string, and update_security_isbootstrap_flag passes the instance over.
        lwm2m_free(i.uri);
        i.uri = nullptr;
        if (d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE) return LWM2M_OBJ_BAD_REQUEST;
        if (d.value.buffer.length == 0) return LWM2M_OBJ_INTERNAL_ERROR;
        uint8_t *copy = nullptr;
        uint16_t n = 0;
        // The length in n is dropped: the URI is kept as NUL-ended text, and to_record measures it
        // again.
        const uint8_t rc = copy_buffer(d, &copy, &n);
        i.uri = reinterpret_cast<char *>(copy);
        return rc;
    }
    case 1: {
        uint8_t b = 0;
        if (lwm2m_data_decode_bool(&d, &b) != 1) return LWM2M_OBJ_BAD_REQUEST;
        i.isBootstrap = b;
        // A bootstrap instance also gets custom entry 0 with the value 10. That needs a slot, so
        // the write is refused when the table is full and has no entry 0.
        if (b && lwm2m_obj_custom_set(&i.custom, 0, 10) != 0) return LWM2M_OBJ_BAD_REQUEST;
        return LWM2M_OBJ_CHANGED;
    }
    case 2:
        // The same limit from_record applies to the stored byte, so both must change together if a
        // mode is added.
        if (!decode_range(d, 0, 3, &v)) return LWM2M_OBJ_BAD_REQUEST;
        i.securityMode = uint8_t(v);
        return LWM2M_OBJ_CHANGED;
    case 3: return copy_buffer(d, &i.publicIdentity, &i.publicIdLen);
    case 4: return copy_buffer(d, &i.serverPublicKey, &i.serverPublicKeyLen);
    case 5: return copy_buffer(d, &i.secretKey, &i.secretKeyLen);
    // Accepted but not kept. A whole instance can thus be written with these ids in it, and
    // prv_get_value answers them with fixed values.
    case 6:
    case 7:
    case 8: return LWM2M_OBJ_CHANGED;
    case 9: {
        // copy_buffer works on byte pointers, hence the detour through b. When it fails, b is
        // still the old number, so assigning it back changes nothing.
        auto *b = reinterpret_cast<uint8_t *>(i.smsNumber);
        const uint8_t rc = copy_buffer(d, &b, &i.smsNumberLen);
        i.smsNumber = reinterpret_cast<char *>(b);
        return rc;
    }
    case 10:
        if (!decode_range(d, 0, 0xFFFF, &v)) return LWM2M_OBJ_BAD_REQUEST;
        i.shortID = uint16_t(v);
        LWM2M_LOG_INFO("fun [%s]  short server id is %d", __func__, int(v));
        return LWM2M_OBJ_CHANGED;
    case 11:
        // The field is wider, but the record has 16 bits for it, so this limit is what lets the
        // value survive a restart.
        if (!decode_range(d, 0, 0xFFFF, &v)) return LWM2M_OBJ_BAD_REQUEST;
        i.clientHoldOffTime = uint32_t(v);
        return LWM2M_OBJ_CHANGED;
    case LWM2M_OBJ_CUSTOM_RESOURCE:
        if (carrier_mode()) return lwm2m_obj_custom_write(&i.custom, &d, riid);
        // Outside carrier mode the resource is treated like an unknown id.
        return count == 1 ? LWM2M_OBJ_NOT_FOUND : LWM2M_OBJ_CHANGED;
    default: return count == 1 ? LWM2M_OBJ_NOT_FOUND : LWM2M_OBJ_CHANGED;
    }
}

// Fills the record whose id the caller has set. Keys that were handed over are no longer in the
// instance, so 3, 4 and 5 then read as empty opaque values.
uint8_t prv_get_value(security_instance_t &i, lwm2m_data_t *d, uint16_t riid) {
    switch (d->id) {
    case 0: lwm2m_data_encode_string(i.uri != nullptr ? i.uri : "", d); break;
    case 1: lwm2m_data_encode_bool(i.isBootstrap, d); break;
    case 2: lwm2m_data_encode_int(i.securityMode, d); break;
    case 3: lwm2m_data_encode_opaque(i.publicIdentity, i.publicIdLen, d); break;
    case 4: lwm2m_data_encode_opaque(i.serverPublicKey, i.serverPublicKeyLen, d); break;
    case 5: lwm2m_data_encode_opaque(i.secretKey, i.secretKeyLen, d); break;
    case 6:
    case 9: lwm2m_data_encode_int(0, d); break;
    case 7:
    case 8: lwm2m_data_encode_opaque(nullptr, 0, d); break;
    case 10: lwm2m_data_encode_int(i.shortID, d); break;
    case 11: lwm2m_data_encode_int(i.clientHoldOffTime, d); break;
    case LWM2M_OBJ_CUSTOM_RESOURCE:
        if (!carrier_mode()) return LWM2M_OBJ_NOT_FOUND;
        return lwm2m_obj_custom_read(&i.custom, d, riid);
    default: return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

// Low byte first, so the file does not depend on the processor. get16 is the reverse and has to
// stay so for existing records.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// A text field of the record: at most size - 1 characters, NUL-terminated.
void put_text(uint8_t *field, size_t size, const char *text, size_t length) {
    if (text == nullptr) return;
    // Writes no terminator itself but leaves the last byte alone, which to_record has zeroed. With
    // a size of 64, a text of 64 characters is cut to 63 and byte 63 stays 0.
    std::memcpy(field, text, length < size ? length : size - 1);
}

// Lays the instance out at fixed offsets that from_record and load_security_persistent_info read
// back. The public identity, server key and secret key have no place in it, so they do not reach
// the file.
void to_record(const security_instance_t &i, int in_use, uint8_t *r) {
    // Clears the gaps and unused text, and supplies the terminators that put_text leaves out.
    std::memset(r, 0, LWM2M_SECURITY_OBJ_RECORD);
    std::memcpy(r, LWM2M_SECURITY_OBJ_TAG, sizeof LWM2M_SECURITY_OBJ_TAG);
    put_text(r + 16, 64, i.credentialName, strnlen(i.credentialName, sizeof i.credentialName));
    put_text(r + 80, 64, i.serverCertName, strnlen(i.serverCertName, sizeof i.serverCertName));
    const size_t uri_length = i.uri != nullptr ? std::strlen(i.uri) : 0;
    put_text(r + 144, 128, i.uri, uri_length);
    put16(r + 272, i.instanceId);
    put16(r + 274, i.shortID);
    // The full length, even when the text above was cut. take_text only asks whether it is 0, so a
    // URI of 200 characters comes back as the 127 that were stored.
    put16(r + 282, uint16_t(uri_length));
    r[284] = i.isBootstrap;
    r[285] = in_use ? 1 : 0;
    r[286] = i.securityMode;
    put16(r + 288, uint16_t(i.clientHoldOffTime));
    put_text(r + 290, 32, i.smsNumber, i.smsNumberLen);
    // Matches what put_text can keep in a field of 32 bytes, 31 characters and a terminator.
    r[322] = uint8_t(i.smsNumberLen < 31 ? i.smsNumberLen : 31);
    // Without this feature the custom bytes stay zero, and from_record does not look at them
    // either.
    if (cfg().per_bootstrap_feat) lwm2m_obj_custom_pack(&i.custom, r + 324);
    r[384] = i.storageState;
}

// A text of the record into a new heap copy; false without memory.
bool take_text(const uint8_t *field, size_t size, size_t length, char **out, uint16_t *out_length) {
    // A stored length of 0 means there was no text. out is left alone, so the field stays null, as
    // opposed to an empty string.
    if (length == 0) return true;
    // The search stops at size - 1, so a field without a terminator is not read past its end.
    const size_t n = strnlen(reinterpret_cast<const char *>(field), size - 1);
    auto *t = static_cast<char *>(lwm2m_calloc(1, n + 1));
    if (t == nullptr) return false;
    std::memcpy(t, field, n);
    *out = t;
    if (out_length != nullptr) *out_length = uint16_t(n);
    return true;
}

// Expects a zeroed instance, as absent texts and the keys are not set here. On false it may be
// partly filled, and the caller has to free it with free_instance.
bool from_record(const uint8_t *r, security_instance_t &i) {
    // Byte 64 of each field is left out, as put_text keeps it for the terminator.
    std::memcpy(i.credentialName, r + 16, 63);
    std::memcpy(i.serverCertName, r + 80, 63);
    i.instanceId = get16(r + 272);
    i.shortID = get16(r + 274);
    i.isBootstrap = r[284] != 0;
    // A byte outside the known values falls back to no security, and the storage state below to 0,
    // so one odd byte does not reject the whole record.
    i.securityMode = r[286] <= 3 ? r[286] : LWM2M_SECURITY_MODE_NONE;
    i.clientHoldOffTime = get16(r + 288);
    i.storageState = r[384] <= 2 ? r[384] : 0;
    if (cfg().per_bootstrap_feat) lwm2m_obj_custom_unpack(&i.custom, r + 324);
    return take_text(r + 144, 128, get16(r + 282), &i.uri, nullptr) &&
           take_text(r + 290, 32, r[322], &i.smsNumber, &i.smsNumberLen);
}

// The engine's callbacks have no room for the call record, so this and op_write fetch it from the
// request being served. Code in the client can call the prv_ functions directly with its own
// record or with null.
uint8_t op_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return prv_security_read(iid, count, data, o, &call);
}
uint8_t op_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return prv_security_write(iid, count, data, o, &call);
}

}  // namespace

extern "C" {

uint8_t prv_security_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o,
                          const lwm2m_obj_call_t *call) {
    if (o == nullptr || count == nullptr || data == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    security_instance_t *i = find_instance(o, iid);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    if (*count == 0) {
        const uint16_t ids[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, LWM2M_OBJ_CUSTOM_RESOURCE};
        // The custom resource is last in the list, so leaving it out only takes a shorter count:
        // 13 ids in carrier mode with at least one entry, otherwise 12.
        const size_t n = carrier_mode() && i->custom.count > 0 ? 13 : 12;
        const uint8_t rc = lwm2m_obj_read_list(count, data, ids, n);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    // Without a call record the custom resource is read as a whole.
    const uint16_t riid = call != nullptr ? call->resource_instance_id : LWM2M_OBJ_ALL_INSTANCES;
    for (int k = 0; k < *count; k++) {
        const uint8_t rc = prv_get_value(*i, &(*data)[k], riid);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_security_write(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o,
                           const lwm2m_obj_call_t *call) {
    if (o == nullptr || data == nullptr) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    security_instance_t *i = find_instance(o, iid);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    const uint16_t riid = call != nullptr ? call->resource_instance_id : LWM2M_OBJ_ALL_INSTANCES;
    // The records take effect in order, directly in the instance. The first refused one ends the
    // write; those before it stay changed in memory, and nothing is stored.
    for (int k = 0; k < count; k++) {
        const uint8_t rc = write_one(*i, data[k], count, riid);
        if (rc != LWM2M_OBJ_CHANGED) {
            LWM2M_LOG_ERROR("failed to write on resource id %d", int(data[k].id));
            return rc;
        }
    }
    // Storing also tries to hand the keys to the credential store, after which they may no longer
    // be in the instance.
    store_security_persistent_info(i, 1);
    return LWM2M_OBJ_CHANGED;
}

// Links an empty instance and fills it with the normal writer, which also stores it. Any refusal
// removes it again and is reported as BAD_REQUEST.
uint8_t prv_security_create(uint16_t iid, int count, lwm2m_data_t *data, lwm2m_object_t *o) {
    if (!ours(o) || (count > 0 && data == nullptr)) {
        LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__);
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    if (find_instance(o, iid) != nullptr) return LWM2M_OBJ_BAD_REQUEST;
    auto *i = static_cast<security_instance_t *>(lwm2m_calloc(1, sizeof(security_instance_t)));
    if (i == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // Set before the instance is added, because the list is searched by this id and the record's
    // place in the file follows from it.
    i->instanceId = iid;
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, i);
    const lwm2m_obj_call_t call{LWM2M_OBJ_ALL_INSTANCES, 0, 1, 1};
    if (prv_security_write(iid, count, data, o, &call) == LWM2M_OBJ_CHANGED) return LWM2M_OBJ_CREATED;
    LWM2M_LOG_ERROR("failed to create security  instance for id %d  so deleting instance", int(iid));
    prv_security_delete(iid, o);
    return LWM2M_OBJ_BAD_REQUEST;
}

uint8_t prv_security_delete(uint16_t iid, lwm2m_object_t *o) {
    if (!ours(o)) return LWM2M_OBJ_INTERNAL_ERROR;
    lwm2m_list_t *gone = nullptr;
    o->instanceList = LWM2M_LIST_REMOVE(o->instanceList, iid, &gone);
    if (gone == nullptr) return LWM2M_OBJ_NOT_FOUND;
    auto *i = reinterpret_cast<security_instance_t *>(gone);
    // The record is built from the instance, so it is written before the memory goes. With in_use
    // 0 no keys are handed over, and the loader will skip the slot.
    store_security_persistent_info(i, 0);
    free_instance(i);
    return LWM2M_OBJ_DELETED;
}

lwm2m_object_t *get_object_security(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = LWM2M_SECURITY_OBJECT_ID;
    o->read_op = op_read;
    o->write_op = op_write;
    o->create_op = prv_security_create;
    o->delete_op = prv_security_delete;
    // Only the address is ever compared, so the cast does not lead to a write. An object without
    // this tag is refused by ours().
    o->userData = const_cast<int *>(&kSecurityObjectTag);
    return o;
}

// Frees the instances and leaves the object itself to the caller. The file is not touched, so the
// instances can be loaded again.
void clean_security_object(lwm2m_object_t *o) {
    if (ours(o)) free_all(o);
}

// Moves the keys of PSK and certificate instances into the credential store and then drops them
// from memory. 0 means done or nothing to do; -1 means the keys are still in the instance for a
// later try.
int lwm2m_security_hand_over(security_instance_t *i) {
    if (i == nullptr) return -1;
    if (i->securityMode != LWM2M_SECURITY_MODE_PSK && i->securityMode != LWM2M_SECURITY_MODE_CERT) return 0;
    const bool client_keys = i->publicIdentity != nullptr && i->secretKey != nullptr;
    const bool server_key = i->serverPublicKey != nullptr;
    const uint8_t rootca = cfg().rootca_support_mode;
    // The mode says which connections use the root certificate: 1 for bootstrap, 2 for the other
    // servers, 3 for both.
    const bool rootca_applies = i->isBootstrap ? (rootca == 1 || rootca == 3) : (rootca == 2 || rootca == 3);
    // Nothing to do when the credentials already have their names and no new key has arrived.
    // Where the root certificate applies, the server's certificate name may be missing.
    if (i->credentialName[0] != 0 && (i->serverCertName[0] != 0 || rootca_applies) && !client_keys && !server_key)
        return 0;
    // The keys stay in the instance (never in the file) until the store
    // took them: before the client has a context, or when the store
    // refuses, they are handed over at the next store or connection.
    if (lwm2m_client_app()->context == nullptr) return -1;
    if (lwm2m_ssl_security_store(i, i->shortID) != 0) {
        LWM2M_LOG_ERROR("lwm2m_ssl_security_store failed ");
        return -1;
    }
    // State 2 is kept once reached: a later call without client keys does not set it back to 1.
    if (i->storageState != 2) {
        i->storageState = client_keys ? 2 : 1;
        LWM2M_LOG_INFO("%s", client_keys ? "cert stored from network(client initiated bootstrap)"
                                         : "cert stored from local preloaded");
    }
    // Freed only after the store succeeded. client_keys needs both parts, so an identity without
    // its secret key stays where it is.
    if (client_keys) {
        free_buffer(&i->publicIdentity, &i->publicIdLen);
        free_buffer(&i->secretKey, &i->secretKeyLen);
        LWM2M_LOG_INFO("Freeing client security credentials after succesfully stored in secure location");
    }
    if (server_key) {
        free_buffer(&i->serverPublicKey, &i->serverPublicKeyLen);
        LWM2M_LOG_INFO("Freeing server security credentials after succesfully stored in secure location");
    }
    return 0;
}

// Writes the record into the slot given by the instance id. It takes the instance as changeable,
// since the hand-over may free its keys and set its storage state.
int store_security_persistent_info(security_instance_t *i, int in_use) {
    LWM2M_LOG_INFO("In store_security_persistent_info");
    if (i == nullptr) return -1;
    const int fd = efs_open(LWM2M_SECURITY_OBJ_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0644);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open security persistence file");
        return -1;
    }
    // Has to come before to_record, so that the new storage state gets into the record. The record
    // is written even when the hand-over fails, as the keys are not part of it.
    if (in_use) lwm2m_security_hand_over(i);
    LWM2M_LOG_INFO("Certificate/psk file name:%s Server_cert Name:%s", i->credentialName, i->serverCertName);
    uint8_t r[LWM2M_SECURITY_OBJ_RECORD];
    to_record(*i, in_use, r);
    // The id is the slot number, so id 2 starts after two records. Opening without truncation
    // leaves the other slots as they are.
    const int32_t at = int32_t(i->instanceId) * LWM2M_SECURITY_OBJ_RECORD;
    const bool ok = efs_lseek(fd, at, EFS_SEEK_SET) == at && efs_write(fd, r, sizeof r) == int32_t(sizeof r);
    efs_close(fd);
    if (!ok) {
        LWM2M_LOG_ERROR("failed to store persistent value of security instance %u", unsigned(i->instanceId));
        return -1;
    }
    return 0;
}

// Stops at the first instance that cannot be stored, so those after it are not written.
int dump_security_persistent_info(lwm2m_object_t *o) {
    if (!ours(o)) return -1;
    for (auto *i = reinterpret_cast<security_instance_t *>(o->instanceList); i != nullptr; i = i->next)
        if (store_security_persistent_info(i, 1) != 0) {
            LWM2M_LOG_ERROR("Failed to dump server list to persistence");
            return -1;
        }
    return 0;
}

// Adds the stored instances straight to the object's list. It is meant for an empty one: an id
// already there counts as a repeat and fails the load, and a failure frees all instances, also
// those from before.
int load_security_persistent_info(lwm2m_object_t *o) {
    if (!ours(o)) {
        LWM2M_LOG_ERROR("null args passed");
        return -1;
    }
    const int fd = efs_open(LWM2M_SECURITY_OBJ_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("failed to open security persistence file ");
        return -1;
    }
    int rc = 0;
    bool purge = false;
    for (;;) {
        uint8_t r[LWM2M_SECURITY_OBJ_RECORD];
        const int32_t n = efs_read(fd, r, sizeof r);
        if (n == 0) break;
        if (n != int32_t(sizeof r)) {
            rc = -1;
            break;
        }
        // Unused slots are passed over before their tag is compared, so a slot that was never
        // filled does not set off the purge.
        if (r[285] != 1) continue;
        if (std::memcmp(r, LWM2M_SECURITY_OBJ_TAG, sizeof LWM2M_SECURITY_OBJ_TAG) != 0) {
            LWM2M_LOG_ERROR("Security persistence doesn't match. So resetting persistence files");
            // Only noted here, because the file is still open. The purge follows after the close
            // and after the loaded instances are freed.
            purge = true;
            rc = -1;
            break;
        }
        auto *i = static_cast<security_instance_t *>(lwm2m_calloc(1, sizeof(security_instance_t)));
        // The order matters: from_record needs the memory the first test confirms. A record whose
        // texts could not be copied is freed together with the parts that were.
        if (i == nullptr || !from_record(r, *i) || LWM2M_LIST_FIND(o->instanceList, get16(r + 272)) != nullptr) {
            if (i != nullptr) free_instance(i);
            rc = -1;
            break;
        }
        o->instanceList = LWM2M_LIST_ADD(o->instanceList, i);
    }
    efs_close(fd);
    if (rc != 0) free_all(o);
    if (purge) lwm2m_purge_persistence();
    return rc;
}

// The caller gets its own copy and has to free it; later writes to the instance do not affect it.
// Null when the instance does not exist.
char *get_server_uri(lwm2m_object_t *o, uint16_t iid) {
    const security_instance_t *i = find_instance(o, iid);
    return i != nullptr ? lwm2m_strdup(i->uri) : nullptr;
}

// Reads custom entry 1, not the isBootstrap resource. A missing instance, a missing entry and a
// stored 0 all give 0.
int get_serverobj_isbootstrapped(lwm2m_object_t *o, uint16_t iid) {
    const security_instance_t *i = find_instance(o, iid);
    if (i == nullptr) {
        LWM2M_LOG_INFO("NO INSTANCE FOUND FOR secObjInstID -> %d", int(iid));
        return 0;
    }
    uint16_t v = 0;
    return lwm2m_obj_custom_get(&i->custom, 1, &v) && v != 0 ? 1 : 0;
}

void update_security_isbootstrap_flag(lwm2m_object_t *o) {
    if (!ours(o)) return;
    for (auto *i = reinterpret_cast<security_instance_t *>(o->instanceList); i != nullptr; i = i->next) {
        // Bootstrap servers and instances without an address are not marked.
        if (i->uri == nullptr || i->isBootstrap) continue;
        lwm2m_obj_custom_set(&i->custom, 1, 1);
        store_security_persistent_info(i, 1);
    }
}

// Marks one instance by its id, without the tests on address and bootstrap role made in the
// function above.
void update_isbootstrap_feild_for_security_instance(lwm2m_object_t *o, uint16_t iid) {
    security_instance_t *i = find_instance(o, iid);
    if (i == nullptr) {
        LWM2M_LOG_ERROR("In fun [%s] instance list is NULL", __func__);
        return;
    }
    lwm2m_obj_custom_set(&i->custom, 1, 1);
    store_security_persistent_info(i, 1);
}

// Passes over all security instances once the client has a context. The server object is optional
// here, the security object is not.
void lwm2m_update_security_credentials(lwm2m_context_t *c) {
    if (c == nullptr) return;
    auto *security = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, LWM2M_SECURITY_OBJECT_ID));
    auto *server = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, LWM2M_SERVER_OBJECT_ID));
    if (!ours(security)) {
        LWM2M_LOG_ERROR("NO Sec object found from the context");
        return;
    }
    for (auto *i = reinterpret_cast<security_instance_t *>(security->instanceList); i != nullptr; i = i->next) {
        // The server object finds its entry by the short server id, which links the two objects.
        // Its registered flag is cleared along with the new hold-off time.
        if (carrier_mode() && server != nullptr) {
            update_hold_off_time_for_server(server, i->shortID, uint16_t(i->clientHoldOffTime & 0xFF));
            update_isRegistered_for_server(server, i->shortID, 0);
        }
        // Storing runs the hand-over again, which picks up keys that had to wait because there was
        // no context when they arrived.
        store_security_persistent_info(i, 1);
    }
}

}  // extern "C"
