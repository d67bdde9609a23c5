// What the diagnostic file access's table registration needs of its
// handlers.
#pragma once

// Every host file, directory, transfer and cached answer forgotten without
// closing anything (the file system was just brought up afresh) and the
// session parameters set to their first values.
void fs_diag_forget();
