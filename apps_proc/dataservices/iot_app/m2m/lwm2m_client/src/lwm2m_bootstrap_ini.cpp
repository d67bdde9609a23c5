// Provisioning from "/datatx/bootstrap.ini": LwM2M JSON documents, each
// ending with "}]}", created in the Security, Server, Access control and
// APN connection profile objects as a local bootstrap would.
#include <cstring>
#include <string_view>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_json.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "lwm2m_std_objects.h"
#include "memheap.h"

namespace {

// Provisions four LwM2M objects from one text file. get_bootstrap_info reads the whole file into a
// heap buffer, apply_all cuts the text after every "}]}" and parses each piece, and apply hands
// the first instance of the piece's first record to the create function for its object id. Success
// is 1. Any failure gives 0, and once documents have begun to be applied it also runs the clean
// function of all four objects, so a half-applied file is not kept.
constexpr const char *kIniPath = "/datatx/bootstrap.ini";
constexpr std::string_view kDocumentEnd = "}]}";

// Borrowed pointers; get_bootstrap_info has checked that none is null before it builds this, so
// the helpers do not test them again.
struct Objects {
    lwm2m_object_t *security, *server, *acl, *apn;
};

void empty_all(const Objects &o) {
    clean_security_object(o.security);
    clean_server_object(o.server);
    clean_acl_ctrl_object(o.acl);
    clean_apn_conn_object(o.apn);
}

// One document's instance into its object: false on a failed create.
bool apply(const Objects &o, const lwm2m_data_t &record) {
    if (record.id >= 0xFFFF) return false;
    // A first record that is not an object is passed over as success, and the documents after it
    // are still applied. The test also has to precede the use of value.children.
    if (record.type != LWM2M_TYPE_OBJECT) return true;
    if (record.value.children.count == 0 || record.value.children.array == nullptr) return false;
    lwm2m_data_t &instance = record.value.children.array[0];
    if (instance.id == 0xFFFF) return false;
    const int count = int(instance.value.children.count);
    lwm2m_data_t *values = instance.value.children.array;
    switch (record.id) {
    case LWM2M_SECURITY_OBJECT_ID:
        if (prv_security_create(instance.id, count, values, o.security) != LWM2M_OBJ_CREATED) {
            LWM2M_LOG_ERROR("failed to create SECURITY obj instance");
            return false;
        }
        return true;
    case LWM2M_SERVER_OBJECT_ID: {
        const lwm2m_obj_call_t local{LWM2M_OBJ_ALL_INSTANCES, 0, 1, 1};
        if (prv_server_create(instance.id, count, values, o.server, &local) != LWM2M_OBJ_CREATED) {
            LWM2M_LOG_ERROR("failed to create SERVER obj instance");
            return false;
        }
        return true;
    }
    case LWM2M_ACL_OBJECT_ID:
        // A missing create_op counts as a failed create; the null test has to stand first, since
        // the second operand calls through the pointer.
        if (o.acl->create_op == nullptr || o.acl->create_op(instance.id, count, values, o.acl) != LWM2M_OBJ_CREATED) {
            LWM2M_LOG_ERROR("failed to create ACL obj instance");
            return false;
        }
        return true;
    case 11: {
        // 0: the object answers later, after its profile action.
        const uint8_t r = o.apn->create_op == nullptr ? LWM2M_OBJ_INTERNAL_ERROR
                                                      : o.apn->create_op(instance.id, count, values, o.apn);
        // Both LWM2M_OBJ_CREATED and 0 pass, so a profile action that fails later does not undo
        // the provisioning here.
        if (r != LWM2M_OBJ_CREATED && r != 0) {
            LWM2M_LOG_ERROR("failed to create APN CONN obj instance");
            return false;
        }
        return true;
    }
    // Documents for other object ids are ignored, not refused.
    default: return true;
    }
}

// Every document of the text: false when one failed.
bool apply_all(const Objects &o, std::string_view text) {
    // The cut is purely textual, so "}]}" may only close a document. With "AAA}]}BBB}]}" the first
    // find gives end 3, length 3 + 3 - 0 = 6 and at = 6; the second gives end 9, length 9 + 3 - 6
    // = 6 and at = 12; the third finds nothing and returns true. Text behind the last "}]}" is
    // therefore ignored, and an empty file succeeds.
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(kDocumentEnd, at);
        if (end == std::string_view::npos) return true;
        const size_t length = end + kDocumentEnd.size() - at;
        lwm2m_data_t *records = nullptr;
        const int n = json_parse(nullptr, reinterpret_cast<const uint8_t *>(text.data() + at), length, &records);
        if (n <= 0 || records == nullptr) {
            LWM2M_LOG_ERROR("Failed to parse factorybootstrap config");
            lwm2m_data_free(n, records);
            return false;
        }
        // The result is held in ok so that the parsed records are freed on success and failure
        // alike.
        const bool ok = apply(o, records[0]);
        lwm2m_data_free(n, records);
        if (!ok) return false;
        at = end + kDocumentEnd.size();
    }
}

}  // namespace

extern "C" int get_bootstrap_info(lwm2m_object_t *security, lwm2m_object_t *server, lwm2m_object_t *acl,
                                  lwm2m_object_t *apn) {
    if (security == nullptr || server == nullptr || acl == nullptr || apn == nullptr) return 0;
    const Objects objects{security, server, acl, apn};
    const int fd = efs_open(kIniPath, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("Failed to open cfg file");
        return 0;
    }
    const int32_t size = efs_lseek(fd, 0, EFS_SEEK_END);
    if (size < 0) {
        LWM2M_LOG_ERROR("Failed to fetch fb file size");
        efs_close(fd);
        return 0;
    }
    if (efs_lseek(fd, 0, EFS_SEEK_SET) != 0) {
        LWM2M_LOG_ERROR("Failed to reset fb file pointer");
        efs_close(fd);
        return 0;
    }
    auto *buffer = static_cast<char *>(sys_calloc(size_t(size) + 1, 1));
    if (buffer == nullptr) {
        LWM2M_LOG_ERROR("mem alloc failed");
        efs_close(fd);
        return 0;
    }
    int32_t got = 0;
    // efs_read may deliver less than asked, so reading goes on until size bytes are in or a call
    // returns 0 or less.
    while (got < size) {
        const int32_t n = efs_read(fd, buffer + got, uint32_t(size - got));
        if (n <= 0) break;
        got += n;
    }
    efs_close(fd);
    // A short file is refused before anything has been created, so the objects stay as they were.
    if (got != size) {
        sys_free(buffer);
        return 0;
    }
    const bool ok = apply_all(objects, std::string_view(buffer, size_t(size)));
    sys_free(buffer);
    if (!ok) {
        empty_all(objects);
        return 0;
    }
    return 1;
}
