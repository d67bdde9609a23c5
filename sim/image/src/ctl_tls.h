// apps.ctl "tls": the TLS layer's objects, connections and stored
// credentials; storing and deleting credentials from host files; a client
// connect that shows what a stored CA list makes of a server.
#pragma once

#include "sim_control.h"

void add_tls_commands(SimControlSocket &ctl);
