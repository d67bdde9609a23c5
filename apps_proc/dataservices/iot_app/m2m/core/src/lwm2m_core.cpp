// The client context: creation, configuration with the client's objects,
// the server lists and the deletion of a server with what refers to it.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "lwm2m_core.h"
#include "lwm2m_ext_obj.h"
#include "lwm2m_log.h"
#include "lwm2m_replies.h"
#include "lwm2m_objects.h"
#include "lwm2m_observe.h"
#include "lwm2m_psm.h"
#include "lwm2m_registration.h"
#include "lwm2m_utils.h"

namespace {

// Keeps the client context from creation to release. lwm2m_init makes it, lwm2m_configure links
// the caller's objects into it, and the add and remove calls change that list later and ask for a
// registration update when the client is ready. Server records hang in two lists of the context.
// prv_deleteServer ends a record's session and timer and clears the observations and
// access-control entries that carry its short id before freeing it. lwm2m_close takes all of this
// down in an order that keeps the context usable until its own release.
#define LWM2M_NULL_ARG() LWM2M_LOG_ERROR("fun [%s] file [%s]  Passed  Argument is NULL", __func__, __FILE__)

const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }

void stop_retry_timer(lwm2m_server_t *s) {
    // A timer that was never defined has nothing to stop.
    if (s->timer.handle > 0) timer_clr(&s->timer, T_SEC);
}

// Frees only what the record itself owns. The session, the retry timer and whatever refers to the
// short id have to be dealt with before this call, as prv_deleteServer does.
void free_server(lwm2m_server_t *s) {
    lwm2m_free(s->location);
    // The entries own their instance lists.
    deleteExtObjInfoList(s->registered_ext_objects);
    deleteExtObjInfoList(s->registering_ext_objects);
    lwm2m_free(s);
}

// The caller has already taken the watcher out of its list, since no link is mended here.
// observe_forget_watcher runs first, while the record can still be read.
void free_watcher(lwm2m_watcher_t *w) {
    observe_forget_watcher(w);
    lwm2m_free(w->parameters);
    lwm2m_free(w);
}

// Rebuilds a server list in id order, deleting the records marked for
// deletion; bootstrap servers get the default version again.
lwm2m_server_t *rebuild(lwm2m_server_t *list, lwm2m_context_t *context, bool bootstrap) {
    lwm2m_server_t *head = nullptr;
    while (list != nullptr) {
        // The successor is read before the link is cleared, because the record is then either
        // freed or linked into the new list, and both end its old place in the chain.
        lwm2m_server_t *s = list;
        list = s->next;
        s->next = nullptr;
        if (s->delete_pending) {
            if (bootstrap)
                LWM2M_LOG_INFO("Deleting the boot strap server");
            else
                LWM2M_LOG_INFO("Deleting the server with short id -> %d", s->shortID);
            // The record hangs in no list at this point, which prv_deleteServer needs because it
            // frees the record without unlinking it.
            prv_deleteServer(s, context);
            continue;
        }
        if (bootstrap) s->version = lwm2m_client_default_version();
        head = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_ADD(head, s));
    }
    return head;
}

}  // namespace

extern "C" {

void reset_global_flags(uint8_t value) {
    lwm2m_client_app_t *app = lwm2m_client_app();
    app->bootstrap_done = value;
    app->endpoint_names_ready = value;
}

// The context starts zeroed, so its lists are empty and its strings null until they are set. If
// the reply box cannot be made, the context is freed again and the caller gets null, never a
// half-built context.
lwm2m_context_t *lwm2m_init(void *user_data) {
    if (user_data == nullptr) {
        LWM2M_NULL_ARG();
        return nullptr;
    }
    auto *c = static_cast<lwm2m_context_t *>(lwm2m_calloc(1, sizeof(lwm2m_context_t)));
    if (c == nullptr) return nullptr;
    c->user_data = user_data;
    c->reply_box = lwm2m_replies_new();
    if (c->reply_box == nullptr) {
        lwm2m_free(c);
        return nullptr;
    }
    std::srand(lwm2m_gettime());
    LWM2M_LOG_INFO("lwm2m_init successful");
    return c;
}

int lwm2m_configure(lwm2m_context_t *context, const char *alt_path, uint16_t count, lwm2m_object_t *objects[]) {
    if (context == nullptr || objects == nullptr) {
        LWM2M_NULL_ARG();
        return LWM2M_RESULT_BAD_REQUEST;
    }
    // Works only on a context that has no objects yet. Three is the least count because the
    // security, server and device objects are all required, and it also keeps the read of
    // objects[2] below within the array.
    if (context->object_list != nullptr || count < 3) return LWM2M_RESULT_BAD_REQUEST;
    bool security = false, server = false, device = false;
    // The whole array is checked before the context is touched, so a null entry, a repeated id or
    // a missing required object leaves the context as it was.
    for (uint16_t i = 0; i < count; i++) {
        if (objects[i] == nullptr) return LWM2M_RESULT_BAD_REQUEST;
        // The same id twice would leave one of them unreachable.
        for (uint16_t j = 0; j < i; j++)
            if (objects[j]->objID == objects[i]->objID) return LWM2M_RESULT_BAD_REQUEST;
        security |= objects[i]->objID == LWM2M_SECURITY_OBJECT_ID;
        server |= objects[i]->objID == LWM2M_SERVER_OBJECT_ID;
        device |= objects[i]->objID == LWM2M_DEVICE_OBJECT_ID;
    }
    if (!security || !server || !device) return LWM2M_RESULT_BAD_REQUEST;
    if (alt_path != nullptr) {
        if (!utils_altPathIsValid(alt_path)) return LWM2M_RESULT_BAD_REQUEST;
        // The root path "/" is accepted but not stored. For another path the copy is made before
        // the old one is freed, so a failed allocation keeps the former value.
        if (std::strcmp(alt_path, "/") != 0) {
            char *copy = lwm2m_strdup(alt_path);
            if (copy == nullptr) return LWM2M_RESULT_INTERNAL_ERROR;
            lwm2m_free(context->alt_path);
            context->alt_path = copy;
        }
    }
    for (uint16_t i = 0; i < count; i++) {
        // With location switched off in the configuration the object is passed over and stays
        // unlinked, so a lookup in object_list does not find it.
        if (objects[i]->objID == LWM2M_LOCATION_OBJECT_ID && !cfg().enable_location) continue;
        objects[i]->next = nullptr;
        context->object_list =
            reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(context->object_list, objects[i]));
    }
    // The third array element is the one handed to the access-control cache, so the order in which
    // the caller lists the objects matters here. A failed SMS event request after it is logged and
    // does not fail the configuration.
    acl_refresh_context_cache(context, objects[2]);
    if (lwm2m_sms_event_report_enable() == -1) LWM2M_LOG_ERROR("ZVMI_WMS SET Event Report req failed ...!!");
    return LWM2M_RESULT_OK;
}

int lwm2m_add_object(lwm2m_context_t *context, lwm2m_object_t *object) {
    if (context == nullptr || object == nullptr) {
        LWM2M_NULL_ARG();
        return LWM2M_RESULT_BAD_REQUEST;
    }
    // An id already in the list is refused and the list stays unchanged. Otherwise the caller's
    // object itself is linked, not a copy, so it has to live as long as it is in the list.
    if (LWM2M_LIST_FIND(context->object_list, object->objID) != nullptr) return LWM2M_RESULT_NOT_ACCEPTABLE;
    object->next = nullptr;
    context->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(context->object_list, object));
    // In the ready state the result is that of the registration update. An error from it does not
    // take the object out again.
    if (context->state == STATE_READY) return lwm2m_update_registration(context, 0, 1);
    return LWM2M_RESULT_OK;
}

int lwm2m_remove_object(lwm2m_context_t *context, uint16_t object_id) {
    if (context == nullptr) {
        LWM2M_NULL_ARG();
        return LWM2M_RESULT_BAD_REQUEST;
    }
    // The object is only unlinked and not freed here. An unknown id leaves removed null and is
    // answered with not found, without a registration update.
    lwm2m_object_t *removed = nullptr;
    context->object_list =
        reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_REMOVE(context->object_list, object_id, &removed));
    if (removed == nullptr) return LWM2M_RESULT_NOT_FOUND;
    if (context->state == STATE_READY) return lwm2m_update_registration(context, 0, 1);
    return LWM2M_RESULT_OK;
}

int lwm2m_server_count(lwm2m_context_t *context) {
    return context == nullptr ? 0 : int(LWM2M_LIST_COUNT(context->server_list));
}

void lwm2m_deregister(lwm2m_context_t *context) {
    if (context == nullptr) {
        LWM2M_NULL_ARG();
        return;
    }
    // The records stay in the list. Only their registration is ended and, with per_regstatus_feat
    // set, the changed status is passed on for each server.
    for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next) {
        LWM2M_LOG_INFO("Deregistering for server short ID %d", s->shortID);
        registration_deregister(context, s);
        if (cfg().per_regstatus_feat) lwm2m_carrier_update_regstatus(s);
    }
}

// Also known as lwm2m_close_server_connection.
void lwm2m_release_server_session(lwm2m_server_t *server) {
    // A session handle of 0 means that there is nothing to release. The handle is zeroed at the
    // end, so a second call, such as the one from prv_deleteServer after lwm2m_close has already
    // been through the list, does nothing.
    if (server == nullptr || server->sessionH == 0) return;
    zvapi_Coap_Close_Connection(server->sessionH);
    zvapi_Coap_Destroy_Session(server->sessionH);
    server->sessionH = 0;
    server->connection = nullptr;
}

void lwm2m_close_servers_context(lwm2m_context_t *context) {
    if (context == nullptr) {
        LWM2M_NULL_ARG();
        return;
    }
    // The first pass closes every open connection before the second destroys any session. The
    // second also covers servers that have a session but no connection. The server records remain,
    // while all observations are dropped at the end.
    for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next) {
        if (s->connection == nullptr) continue;
        zvapi_Coap_Close_Connection(s->sessionH);
        LWM2M_LOG_INFO("Closing COAP connection to shortID %d", s->shortID);
    }
    for (lwm2m_server_t *s = context->server_list; s != nullptr; s = s->next) {
        s->connection = nullptr;
        if (s->sessionH != 0) zvapi_Coap_Destroy_Session(s->sessionH);
        s->sessionH = 0;
    }
    prv_deleteObservedList(context);
}

int prv_refreshServerList(lwm2m_context_t *context) {
    if (context == nullptr) {
        LWM2M_LOG_ERROR("Invalid input paramters - contextP[0x%x]", 0u);
        return -1;
    }
    // Each list is detached from the context while it is rebuilt. Code that prv_deleteServer
    // reaches through the context then finds an empty list instead of a chain that is being
    // relinked. object_getServers runs once both lists are back in place.
    lwm2m_server_t *bs = context->bootstrap_server_list;
    context->bootstrap_server_list = nullptr;
    context->bootstrap_server_list = rebuild(bs, context, true);
    lwm2m_server_t *servers = context->server_list;
    context->server_list = nullptr;
    context->server_list = rebuild(servers, context, false);
    object_getServers(context);
    return 0;
}

// Takes a record that the caller has already unlinked. The session and the timer go first, then
// everything that refers to the server by short id, and the record last because each of those
// steps still reads it.
void prv_deleteServer(lwm2m_server_t *server, lwm2m_context_t *context) {
    if (server == nullptr || context == nullptr) {
        LWM2M_NULL_ARG();
        return;
    }
    LWM2M_LOG_INFO("GOT DELETE for SERVER ID %d", server->shortID);
    lwm2m_release_server_session(server);
    stop_retry_timer(server);
    remove_observed_for_server(server, context);
    update_acl_for_removed_server(server, context);
    if (cfg().enable_psm) lwm2m_psm_remove_node(context, server->shortID, nullptr, 0, 0, 1);
    free_server(server);
}

void prv_deleteServerList(lwm2m_context_t *context) {
    if (context == nullptr) return;
    while (context->server_list != nullptr) {
        // The head is unlinked before it is deleted, so the context never points to a freed
        // record.
        lwm2m_server_t *s = context->server_list;
        context->server_list = s->next;
        s->next = nullptr;
        prv_deleteServer(s, context);
    }
}

// Unlike prv_deleteServerList this frees the records alone. Sessions and timers must have been
// ended before, which lwm2m_close does for both lists.
void prv_deleteBootstrapServerList(lwm2m_context_t *context) {
    if (context == nullptr) return;
    // The records' own allocations go with them.
    while (context->bootstrap_server_list != nullptr) {
        lwm2m_server_t *s = context->bootstrap_server_list;
        context->bootstrap_server_list = s->next;
        free_server(s);
    }
}

void prv_deleteObservedList(lwm2m_context_t *context) {
    if (context == nullptr) return;
    // Every observed entry goes with all its watchers, whichever server they belong to. The entry
    // is freed after its watchers because they are reached through it.
    while (context->observed_list != nullptr) {
        lwm2m_observed_t *o = context->observed_list;
        context->observed_list = o->next;
        while (o->watcherList != nullptr) {
            lwm2m_watcher_t *w = o->watcherList;
            o->watcherList = w->next;
            free_watcher(w);
        }
        lwm2m_free(o);
    }
}

void remove_observed_for_server(lwm2m_server_t *server, lwm2m_context_t *context) {
    if (server == nullptr || context == nullptr) {
        LWM2M_NULL_ARG();
        return;
    }
    // olink and wlink point to the link that leads to the current record, so the first record of a
    // list is removed in the same way as a later one. After a removal the link stays put, as it
    // already leads to the next record.
    lwm2m_observed_t **olink = &context->observed_list;
    while (*olink != nullptr) {
        lwm2m_observed_t *o = *olink;
        lwm2m_watcher_t **wlink = &o->watcherList;
        while (*wlink != nullptr) {
            lwm2m_watcher_t *w = *wlink;
            // Watchers are matched by short id and not by record address. A watcher without a
            // server is kept.
            if (w->server != nullptr && w->server->shortID == server->shortID) {
                *wlink = w->next;
                if (cfg().enable_psm)
                    lwm2m_psm_remove_node(context, server->shortID, &o->uri, 0, 0, LWM2M_PSM_NODE_OBSERVATION);
                free_watcher(w);
            } else {
                wlink = &w->next;
            }
        }
        // An entry that no one watches any more has no use and is freed at once.
        if (o->watcherList == nullptr) {
            *olink = o->next;
            lwm2m_free(o);
        } else {
            olink = &o->next;
        }
    }
    // The stored copy is renewed and the client signalled after the walk, when the lists are
    // consistent again. The signal is sent even if nothing was removed.
    if (cfg().per_regstatus_feat) sync_observations_to_persistence(context);
    lwm2m_client_signal(LWM2M_CLIENT_SIG_OBSERVE_CHANGE);
}

void update_acl_for_removed_server(lwm2m_server_t *server, lwm2m_context_t *context) {
    if (server == nullptr || context == nullptr) {
        LWM2M_NULL_ARG();
        return;
    }
    lwm2m_acl_instance_t *inst = context->acl_first_instance;
    while (inst != nullptr) {
        // Removing the instance below frees it: step on first.
        lwm2m_acl_instance_t *next = inst->next;
        for (lwm2m_acl_entry_t *e = inst->entries; e != nullptr;) {
            // The successor is saved first because prv_remove_ac_val takes the entry out of the
            // list being walked.
            lwm2m_acl_entry_t *after = e->next;
            if (e->short_server_id == server->shortID) {
                prv_remove_ac_val(inst, server->shortID);
                LWM2M_LOG_INFO("REMOVED ACL resource instance %d", server->shortID);
            }
            e = after;
        }
        // Picks the remaining entry with the most access bits as the next owner. Entries without
        // rights are passed over, and the strict comparison lets the earlier one win a tie: with
        // 1, 3 and 3 bits set, the second entry is chosen.
        const lwm2m_acl_entry_t *best = nullptr;
        for (const lwm2m_acl_entry_t *e = inst->entries; e != nullptr; e = e->next)
            if (acl_count_access_bits(e->rights) > 0 &&
                (best == nullptr || acl_count_access_bits(e->rights) > acl_count_access_bits(best->rights)))
                best = e;
        if (inst->owner == server->shortID) {
            if (best != nullptr) {
                inst->owner = best->short_server_id;
            } else {
                // No remaining server has rights, so the object instance goes, followed by its
                // access-control instance. The ids are copied beforehand because inst may not be
                // read once the removals have begun.
                const uint16_t object_id = inst->object_id, instance_id = inst->instance_id, id = inst->id;
                lwm2m_remove_object_instance(object_id, instance_id);
                lwm2m_remove_object_instance(LWM2M_ACL_OBJECT_ID, id);
                LWM2M_LOG_INFO("REMOVED object\t%d instance %d", object_id, instance_id);
            }
        }
        inst = next;
    }
}

void lwm2m_close(lwm2m_context_t *context) {
    if (context == nullptr) {
        LWM2M_NULL_ARG();
        return;
    }
    // Sessions and timers of both lists end before any record is freed. The bootstrap records
    // depend on this, since their deletion below does not do it.
    for (lwm2m_server_t *list : {context->server_list, context->bootstrap_server_list})
        for (lwm2m_server_t *s = list; s != nullptr; s = s->next) {
            lwm2m_release_server_session(s);
            stop_retry_timer(s);
        }
    lwm2m_ext_obj_window_release(context);
    // Deleting the servers works on the observations, the access-control list and the psm nodes of
    // the context, so it comes before those are released. prv_deleteObservedList then takes the
    // watchers that matched no server.
    prv_deleteServerList(context);
    prv_deleteBootstrapServerList(context);
    prv_deleteObservedList(context);
    lwm2m_psm_deinit(context);
    lwm2m_replies_free(context->reply_box);
    lwm2m_free(context->bootstrap_endpoint_name);
    lwm2m_free(context->endpoint_name);
    lwm2m_free(context->msisdn);
    lwm2m_free(context->alt_path);
    lwm2m_server_object_forget_context();
    lwm2m_free(context);
    reset_global_flags(0);
}

}  // extern "C"
