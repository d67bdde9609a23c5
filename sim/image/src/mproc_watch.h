// TEMPORARY log of the modem's state bits (see mproc_watch.cpp).
#pragma once

// Creates the watching thread; call from the application-define step.
void mproc_watch_start();
