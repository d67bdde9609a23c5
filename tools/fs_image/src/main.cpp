// fs_image: factory images of the module's file system.
//
//   fs_image pack DIR IMAGE      the tree under DIR as a factory image
//   fs_image write IMAGE FLASH   IMAGE raw into "0:EFS2APPS" of FLASH
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fs_image.h"
#include "sim_chip.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: fs_image pack DIR IMAGE     make a factory image of the tree under DIR\n"
            "       fs_image write IMAGE FLASH  write IMAGE into \"0:EFS2APPS\" of the flash image FLASH\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc != 4) return usage();
    std::string message;
    int r;
    if (strcmp(argv[1], "pack") == 0) {
        // The module's file system runs on its chip: a simulated one here.
        if (sim_chip_init(nullptr) != 0) {
            fprintf(stderr, "fs_image: the simulated chip does not start\n");
            return 1;
        }
        r = fs_image::pack_file(argv[2], argv[3], &message);
    } else if (strcmp(argv[1], "write") == 0) {
        r = fs_image::write_file(argv[2], argv[3], &message);
    } else {
        return usage();
    }
    fprintf(r == 0 ? stdout : stderr, "fs_image: %s\n", message.c_str());
    return r == 0 ? 0 : 1;
}
