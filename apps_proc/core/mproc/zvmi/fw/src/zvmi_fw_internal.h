// Private pieces of the framework's start-up.
#pragma once

namespace zvmi_fw {

// Empties the registry of service descriptions and installs the handlers of
// the common messages 30 and 31.
void registry_init();

}  // namespace zvmi_fw
