// apps.ctl "sleep": what the sleep framework did.
#pragma once

class SimControlSocket;

void add_sleep_commands(SimControlSocket &ctl);
