/*
 * How many times longer this build gives the chip's real-time bounds. Under
 * ThreadSanitizer the chip's code runs ten to fifty times slower than in the
 * optimised build (a 4.8 MB file copy: about a second there, most of a
 * minute here), so bounds that only the host's speed breaks (a software
 * watchdog's client timeouts, the whole-chip tests' waits for the chip) are
 * ZV_TIME_SCALE times as long there. Everywhere else it is 1; a build may
 * set another (-DZV_TIME_SCALE=N).
 */
#pragma once

#ifndef ZV_TIME_SCALE
#ifdef __SANITIZE_THREAD__
#define ZV_TIME_SCALE 10
#else
#define ZV_TIME_SCALE 1
#endif
#endif
