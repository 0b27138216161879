#include "tests/web/large_project.h"

#include <cstdio>
#include <functional>
#include <sstream>

namespace tovo_test {

namespace {

// `bind_frame` writes what binds frame n (from 1) to its amplifier, if anything.
std::string project_text(int amplifiers, const std::string &setting,
                         const std::function<void(std::ostream &, int)> &bind_frame) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings><setting><id>1"
           "</id>"
        << setting << "</setting></settings><frames>";
    const auto attributes = [&out](int row) {
        for (int a = 0; a < 48; ++a)
            out << "<parameter_" << a << ">value " << a << " of row " << row << "</parameter_" << a
                << ">";
    };
    for (int f = 1; f <= amplifiers; ++f) {
        out << "<frame><id>" << f << "</id><name>amplifier " << f << "</name><channels>";
        for (int c = 0; c < 4; ++c)
            out << (c ? " " : "") << 4 * (f - 1) + c + 1;
        out << "</channels>";
        if (bind_frame)
            bind_frame(out, f);
        attributes(f);
        out << "</frame>";
    }
    out << "</frames><channels>";
    for (int c = 1; c <= 4 * amplifiers; ++c) {
        out << "<channel><id>" << c << "</id><frame_id>" << (c - 1) / 4 + 1 << "</frame_id>";
        attributes(c);
        out << "</channel>";
    }
    out << "</channels></configuration>";
    return out.str();
}

} // namespace

std::string large_project(int amplifiers) {
    return project_text(amplifiers, "", {});
}

std::string large_mirel_project(int amplifiers, unsigned first_word1,
                                const std::string &interface_address) {
    return project_text(amplifiers,
                        "<selected_interface>" + interface_address + "</selected_interface>",
                        [first_word1](std::ostream &out, int frame) {
                            char name[32];
                            std::snprintf(name, sizeof name, "%08x:%08x", 0x2a,
                                          first_word1 + static_cast<unsigned>(frame - 1));
                            out << "<frame_type>mirel</frame_type><device_id>" << name
                                << "</device_id><module_class>5</module_class>";
                        });
}

} // namespace tovo_test
