// "nand": shows the NAND (bad blocks, erase counts, armed faults) and arms
// faults of a real part on it.
#include "ctl_nand.h"

#include "sim_nand_ctrl.h"

void add_nand_commands(SimControlSocket &ctl) {
    ctl.add("nand",
            "show the NAND's bad blocks, erase counts and faults; arm a fault: fail-program|fail-erase "
            "BLOCK [off], wear SEED ENDURANCE, flip PAGE COLUMN BIT, lose-completion, cut program|erase N "
            "[SEED], mark-bad BLOCK",
            [](const std::string &args, std::string &out) { return sim_chip_nand()->control(args, out); });
}
