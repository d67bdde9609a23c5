// The stand-in configuration store, for tests: forgets every key.
#pragma once

void cms_pending_clear();
