#include "dog_deps.h"

namespace dog_tmp {

void rcinit_task_handshake() {}

}  // namespace dog_tmp
