// The built-in test module's program, registered with the module runtime
// under "my module" (and under "CUSTOMER module", the name the device
// application loads its customer module by, where an image with the
// every-id walk's application id runs the walk of fid_walk_program.h and
// one with the GNSS listener's the listener of gnss_listener_program.h), and
// the program of "cli module", the same image registering a console
// command group.
#pragma once

void my_module_program_register();
