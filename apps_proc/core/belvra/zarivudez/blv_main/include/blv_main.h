/*
 * Start-up hooks of the device application: blv_rcinit_N runs in start-up
 * group N. Hooks 0 to 5 are empty steps that return 0; hook 6 starts the
 * firmware environment, reads the slot selections and brings the
 * application's services up; hook 7 is the application main: it brings the
 * version records up to date, resumes an interrupted image upgrade, or
 * chooses factory or user mode and starts what that mode runs. No failure
 * stops the start-up: each step prints its own and the hooks return 0.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int blv_rcinit_0(void);
int blv_rcinit_1(void);
int blv_rcinit_2(void);
int blv_rcinit_3(void);
int blv_rcinit_4(void);
int blv_rcinit_5(void);
int blv_rcinit_6(void);
int blv_rcinit_7(void);

/* Makes "/belvra_cfg" (factory files when it cannot be listed), "/customer"
 * and "/customer/cert/", and empties "/belvra_fw" of everything no pending
 * upgrade still needs. */
void blv_cfg_dirs_init(void);
/* 0 when both secure-application libraries are regular files, else 1. */
int blv_rootfs_check_ssl_libraries(void);
/* Makes the modem's manual-search item hold the byte 1: the value read when
 * it already did, else the write's result. */
int blv_nas_manual_search_fix(void);

#ifdef __cplusplus
}
#endif
