// TEMPORARY stand-in for the start-up framework's hand-shake, named after
// its interface; it does nothing. Replace with rcinit.h when the start-up
// framework lands.
#pragma once

namespace dog_tmp {

void rcinit_task_handshake();

}  // namespace dog_tmp
