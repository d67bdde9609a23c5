// STAND-INS FOR THE START-UP ENTRIES OF THE FILE SYSTEM'S OTHER INTERFACES,
// not built yet. Each is a no-op here, in this one place, until its own
// issue builds it and removes it from this file:
//   fs_diag_init                    the diagnostic file access (issue 37)
//   fs_rollback_replay              the rollback files (issue 37)
//   efs_fs_streams_init             the buffered streams (issue 37)
//   efs_image_job_init, efs_image_job_run, efs_startup_restore_step
//                                   the golden copy and image jobs (issue 37)
#include "fs_startup_entries.h"

extern "C" {

void fs_diag_init(void) {}
int fs_rollback_replay(void) { return 0; }
void efs_fs_streams_init(uint32_t) {}
void efs_image_job_init(fs_os_thread, fs_os_signal *) {}
void efs_image_job_run(void) {}
void efs_startup_restore_step(void) {}

}  // extern "C"
