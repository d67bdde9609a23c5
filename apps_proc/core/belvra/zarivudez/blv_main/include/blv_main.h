/*
 * Start-up hooks of the device application: blv_rcinit_N runs in start-up
 * group N. Hooks 0 to 5 are empty steps that return 0; hook 6 starts the
 * firmware environment and reads the slot selections, hook 7 brings the
 * version records up to date and resumes an interrupted image upgrade.
 */
#pragma once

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

#ifdef __cplusplus
}
#endif
