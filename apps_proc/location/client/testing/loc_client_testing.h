// Test support of the location client.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Forgets the synchronous requests' state (a fresh chip): the next
// loc_sync_req_init sets it up again.
void loc_client_testing_reset(void);

#ifdef __cplusplus
}
#endif
