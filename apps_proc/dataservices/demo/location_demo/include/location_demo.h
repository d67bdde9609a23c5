/*
 * The location demo: the console group "LocTestEx" of the console command
 * interpreter.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Registers "LocTestEx" at the interpreter's root (once, by the demo
 * start-up). */
void loctest_group_register(void);

#ifdef __cplusplus
}
#endif
