// The set form of "+CFUN" as the modem splits it: "<fun>[,<rst>]".
#pragma once

namespace atfwd {

// The level (0 minimum, 1 full, 4 no transmit) of a parameter list (NUL-
// terminated strings, an empty one last) and whether it asks for a reset
// first; -1 for anything else (other values, no level, a third parameter).
int cfun_set_args(const char *list, bool *restart);

}  // namespace atfwd
