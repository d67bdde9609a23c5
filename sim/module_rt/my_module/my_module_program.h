// The built-in test module's program, registered with the module runtime
// under "my module".
#pragma once

void my_module_program_register();
