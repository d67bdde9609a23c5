// The channel's state is kept for the life of the system (the channel is
// never closed); a chip started again in the same process (the tests')
// forgets it with this.
#pragma once

namespace zvapi_usb {
void forget_channel();
}
