#include "tests/web/large_project.h"

#include <sstream>

namespace tovo_test {

std::string large_project(int amplifiers) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings><setting><id>1"
           "</id></setting></settings><frames>";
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

} // namespace tovo_test
