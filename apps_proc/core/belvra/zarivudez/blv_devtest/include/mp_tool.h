/*
 * The device tests' manufacturing tool, run from the console with the
 * words typed after its name.
 *
 * The device tests are not built yet (mp_tool_pending.cpp stands in).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* (word count, words) -> 0 done, nonzero failed. */
int mp_tool_run(int argc, char **argv);

#ifdef __cplusplus
}
#endif
