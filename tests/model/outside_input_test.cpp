// Texts from outside (imported configurations, JSON bodies, example and
// Tesira files) cut, spliced and salted at random: every reader must either
// answer or throw a std::exception, never crash, hang or read out of bounds
// (run under AddressSanitizer in CI).
#include "backend/model/configuration_file.h"
#include "backend/model/model_json.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Seed covering settings, frames with an entity, a comment and a CDATA section, and a channel
// carrying merge-rule attributes.
const char *const configuration_seed =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><settings><setting><id>1</id>"
    "<filename>p.xml</filename></setting></settings><frames><frame><id>3</id><name>A &amp; B</name>"
    "<frame_type>mirel</frame_type></frame><!-- c "
    "--><frame><id>4</id><x><![CDATA[<y>]]></x></frame>"
    "</frames><channels><channel><id>9</id><frame_type>tesira</frame_type><gain>20</gain>"
    "<flexi_desired_vpl>12</flexi_desired_vpl></channel></channels></configuration>";

// Seed with a unicode escape, a number, a boolean and a nested object and array, which
// model_from_json must refuse.
const char *const json_seed =
    "{\"id\":\"12\",\"name\":\"Amp \\u00fc\",\"gain\":20.5,\"nested\":{\"a\":[1,2,{\"b\":null}]},"
    "\"flag\":true}";

// Applies one to six random edits: delete up to 8 bytes, insert or overwrite a salt character,
// splice in up to 39 bytes copied from the text, or truncate. Edits stop once the text is empty,
// and one call in twenty also inserts a NUL byte at a random place.
std::string mutate(std::string text, std::mt19937 &random) {
    static const std::string salt = "<>/&;\"'[]{}:,!?-\\0123456789 \t\nidx";
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        switch (random() % 5) {
        case 0:
            text.erase(at, 1 + random() % 8);
            break;
        case 1:
            text.insert(at, 1, salt[random() % salt.size()]);
            break;
        case 2:
            text[at] = salt[random() % salt.size()];
            break;
        case 3:
            // substr clamps the length at the end of the text, so a start near the end copies
            // fewer bytes.
            text.insert(at, text.substr(random() % text.size(), random() % 40));
            break;
        default:
            text.resize(at);
            break;
        }
    }
    if (random() % 20 == 0)
        text.insert(random() % (text.size() + 1), 1, '\0');
    return text;
}

TEST(OutsideInput, MangledConfigurationsAreReadOrRefused) {
    // A fixed seed makes every run mutate the same texts, so a failing input can be replayed.
    std::mt19937 random(20261214);
    const std::vector<std::string> names{"settings", "requests", "frames", "channels"};
    for (int i = 0; i < 4000; ++i) {
        const std::string text = mutate(configuration_seed, random);
        try {
            // Only each reader's own refusal type is caught; any other exception leaves the test
            // body and fails it.
            orv::read_configuration_text(text, names);
        } catch (const orv::invalid_configuration &) {
        }
        try {
            orv::read_xml_text(text);
        } catch (const boost::property_tree::xml_parser_error &) {
        }
        (void)orv::looks_like_configuration(text);
    }
}

TEST(OutsideInput, MangledJsonBodiesAreReadOrRefused) {
    std::mt19937 random(1214);
    for (int i = 0; i < 4000; ++i) {
        const std::string text = mutate(json_seed, random);
        try {
            // as_json on whatever was accepted must not throw either.
            const orv::model row = orv::model_from_json(text);
            // Whatever was taken can be written back out.
            (void)orv::as_json(row);
        } catch (const orv::bad_row &) {
        }
    }
}

} // namespace
