// Serial devices as the diagnostic tools read them.
#include <termios.h>
#include <unistd.h>

#include "diag_decode.h"

namespace diag_decode {

bool raw_port(int fd) {
    if (!isatty(fd)) return false;
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return true;
}

}  // namespace diag_decode
