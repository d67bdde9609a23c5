// The client's console group as registered, for its tests.
#pragma once

#include "zvcli.h"

const zvcli_command_group &lwm2m_console_group();
