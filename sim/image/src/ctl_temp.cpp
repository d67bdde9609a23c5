// apps.ctl "temp": the temperature-sensor model's sensors, the ambient
// temperature they follow, and one sensor held at a temperature.
#include "ctl_temp.h"

#include <stdio.h>
#include <stdlib.h>

#include "sim_tsens.h"

namespace {

// Shows the sensor model's temperatures and changes them, either the ambient or one sensor at a
// time. Temperatures are typed in degrees, passed to the model as whole thousandths, and turned
// back into degrees for the report. Each accepted form of the command ends in the full report,
// read after the change, so the caller sees its effect on the sensors; anything else gets the
// usage text.
bool parse_celsius(const char *text, int32_t *mdeg) {
    char *end = nullptr;
    const double c = strtod(text, &end);
    if (end == text || *end != '\0' || c < -100 || c > 200) return false;
    *mdeg = int32_t(c * 1000 + (c < 0 ? -0.5 : 0.5));
    return true;
}

// Thousandths of a degree as "-1.500".
std::string celsius(int32_t mdeg) {
    char text[24];
    // The sign is printed apart from the number because the whole part can lose it: -500 divides
    // to 0, yet must read "-0.500". -1500 gives 1 and 500, printed as "-1.500".
    snprintf(text, sizeof text, "%s%d.%03d", mdeg < 0 ? "-" : "", abs(mdeg / 1000), abs(mdeg % 1000));
    return text;
}

std::string report() {
    std::string out = "ambient " + celsius(sim_tsens_ambient_get()) + " C\n";
    for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) {
        int held = 0;
        const int32_t t = sim_tsens_get(s, &held);
        out += "sensor " + std::to_string(s) + " " + celsius(t) + " C code " + std::to_string(sim_tsens_code(s)) +
               (held ? " held" : "") + "\n";
    }
    return out;
}

}  // namespace

void add_temp_commands(SimControlSocket &ctl) {
    ctl.add("temp",
            "temp | temp ambient C | temp sensor N C|free: the temperature sensors, the ambient temperature they "
            "follow, or one sensor held at C degrees (free: back to the ambient)",
            [](const std::string &args, std::string &out) {
                char what[16] = {}, a[32] = {}, b[32] = {}, extra[2] = {};
                // The fourth field is there to count surplus words: "sensor 1 25 x" gives 4, which
                // matches no form below.
                const int n = sscanf(args.c_str(), "%15s %31s %31s %1s", what, a, b, extra);
                int32_t mdeg = 0;
                if (args.empty()) {
                    out = report();
                    return true;
                }
                if (n == 2 && std::string(what) == "ambient" && parse_celsius(a, &mdeg)) {
                    sim_tsens_ambient(mdeg);
                    out = report();
                    return true;
                }
                char *end = nullptr;
                const unsigned long s = strtoul(a, &end, 10);
                // The number must be present and used up to its end. A typed -1 wraps to the
                // largest unsigned long and so fails the bound on the sensor index.
                if (n == 3 && std::string(what) == "sensor" && end != a && *end == '\0' && s < SIM_TSENS_SENSORS) {
                    if (std::string(b) == "free") {
                        sim_tsens_free(uint32_t(s));
                        out = report();
                        return true;
                    }
                    if (parse_celsius(b, &mdeg)) {
                        sim_tsens_set(uint32_t(s), mdeg);
                        out = report();
                        return true;
                    }
                }
                out = "usage: temp | temp ambient C | temp sensor N C|free (N 0..4, C -100..200)\n";
                return false;
            });
}
