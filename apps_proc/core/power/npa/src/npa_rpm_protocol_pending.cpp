// PENDING: the power-processor protocol is not built yet; when "/init/rpm"
// appears NPA defines no protocol nodes, so remote resources over
// "/protocol/rpm/rpm" keep waiting. The protocol's own component replaces
// this file with the definition of its nodes.
#include "npa_internal.h"

extern "C" void npa_rpm_protocol_define(void *, unsigned int, void *, unsigned int) {
    npa::log(npa::graph().log, "npa: power-processor protocol not available");
}
