// apps.ctl "zvcli": one typed line through the console command interpreter.
#pragma once

#include <string>

#include "sim_control.h"

void add_zvcli_commands(SimControlSocket &ctl);

// The bytes a request's text stands for: \r \n \t \e \\ and \xHH are
// typed as those bytes, everything else as it is; false on a bad escape.
bool zvcli_ctl_unescape(const std::string &text, std::string &bytes);
// Printed text as reply lines: carriage returns dropped, other control
// bytes but line feed and tab as \xHH, a final line feed.
std::string zvcli_ctl_reply(const std::string &printed);
