// The built-in test module's program, registered with the module runtime
// under "my module" (and under "CUSTOMER module", the name the device
// application loads its customer module by), and the program of "cli
// module", the same image registering a console command group.
#pragma once

void my_module_program_register();
