// The configuration file: its exact bytes, reading it back, and the files that
// must not be loaded.
#include "backend/model/configuration_file.h"

#include "log_capture.h"
#include "tests/model/deep_xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using orv::generic_model;
using orv::model;
namespace fs = std::filesystem;

// Every written text starts with these 39 bytes, and a project with no rows to write is this line
// alone.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Keeps the list order, so the table_names of a read result follow the fixture's table order.
std::vector<std::string> names_of(const std::vector<const generic_model *> &tables) {
    std::vector<std::string> names;
    for (const auto *t : tables)
        names.push_back(t->name());
    return names;
}

// Five empty tables in a fixed order, the order in which the writer emits them; each test fills
// only the tables it needs.
class ConfigurationFile : public ::testing::Test {
protected:
    generic_model settings{"settings"};
    generic_model requests{"requests", orv::id_numbering::keep_rising};
    generic_model frames{"frames"};
    generic_model channels{"channels"};
    generic_model project_dirty{"project_dirty"};
    // The pointer order here also fixes the index of each table in the parallel table_names and
    // rows vectors of a read result, so settings is 0, requests 1 and frames 2.
    std::vector<const generic_model *> tables{&settings, &requests, &frames, &channels,
                                              &project_dirty};

    // With no attributes the row carries only its id, and the writer then emits just the id
    // element.
    static void add(generic_model &table, int id,
                    std::vector<std::pair<const char *, const char *>> attributes = {}) {
        model row(id);
        for (const auto &[k, v] : attributes)
            row.set(k, v);
        table.insert(row);
    }

    // Reads with the fixture's own table names, so every result lists all five tables, even those
    // the text leaves out.
    orv::configuration_rows read(const std::string &text) {
        return orv::read_configuration_text(text, names_of(tables));
    }
    // A linear search over the parallel vectors; a misspelt table name throws instead of returning
    // an empty list, so a typo fails the test rather than passing as "no rows".
    const std::vector<model> &rows_of(const orv::configuration_rows &read,
                                      const std::string &table) {
        for (std::size_t i = 0; i < read.table_names.size(); ++i)
            if (read.table_names[i] == table)
                return read.rows[i];
        throw std::logic_error("no table " + table);
    }
};

// The only row is in requests, which is never written, so no configuration element appears at all
// and only the declaration is left.
TEST_F(ConfigurationFile, NoRowsWritesTheDeclarationAlone) {
    add(requests, 1, {{"method", "get"}});
    EXPECT_EQ(orv::configuration_text(tables), declaration);
}

TEST_F(ConfigurationFile, ExactBytes) {
    add(settings, 1);
    EXPECT_EQ(
        orv::configuration_text(tables),
        declaration +
            "<configuration><settings><setting><id>1</id></setting></settings></configuration>");
    // 120 is the 39 declaration bytes plus the 81 bytes of the single-row body.
    EXPECT_EQ(orv::configuration_text(tables).size(), 120u);

    add(requests, 4, {{"method", "sync"}});
    // An empty value is written as a self-closing element, as room shows.
    add(frames, 3, {{"name", "Amp A"}, {"room", ""}});
    // All five XML special characters come out as entities, quotes and apostrophes included, even
    // inside element text.
    add(frames, 7, {{"name", "x<y & \"z\" 'w'>"}});
    // The row element is the table name without its last character, so settings gives setting and
    // project_dirty gives project_dirt; channels has no rows and is left out.
    add(project_dirty, 1, {{"project_dirty", "1"}});
    EXPECT_EQ(
        orv::configuration_text(tables),
        declaration +
            "<configuration>"
            "<settings><setting><id>1</id></setting></settings>"
            "<frames>"
            "<frame><id>3</id><name>Amp A</name><room/></frame>"
            "<frame><id>7</id><name>x&lt;y &amp; &quot;z&quot; &apos;w&apos;&gt;</name></frame>"
            "</frames>"
            "<project_dirty><project_dirt><id>1</id><project_dirty>1</project_dirty></"
            "project_dirt></project_dirty>"
            "</configuration>");
}

TEST_F(ConfigurationFile, AttributesXmlCannotCarryAreLeftOutAndLogged) {
    tovo_test::log_capture log;
    model row(2);
    // Tab, carriage return, line feed and well-formed multi-byte text are all kept, and the
    // expected output below copies this value back unchanged.
    row.set("good", "1 \t\r\n M\xc3\xbc \xef\xbf\xbd \xf0\x9f\x8e\xb5");
    // Each entry is either a name that is not a valid element name or a value holding bytes that
    // XML text cannot hold; the key says which.
    const std::pair<std::string, std::string> refused[] = {
        {"bad name", "2"},
        {"times\xc3\x97sign", "not a name character"},
        {"nul", std::string("a\0b", 3)},
        {"escape", "a\x1b[0m"},
        {"one", "\x01"},
        {"fffe", "a\xef\xbf\xbe"},
        {"ffff", "\xef\xbf\xbf"},
        {"surrogate", "\xed\xa0\x80"},
        {"latin1", "M\xfcller"},
        {"overlong", "\xc0\xaf"},
        {"cut", "a\xe2\x82"},
    };
    for (const auto &[name, value] : refused)
        row.set(name, value);
    frames.insert(row);
    // Only the id and the good attribute survive; every refused attribute is dropped while the row
    // itself is still written.
    EXPECT_EQ(orv::configuration_text(tables),
              declaration + "<configuration><frames><frame><id>2</id><good>" +
                  row.get_string("good") + "</good></frame></frames></configuration>");
    // The tree writer leaves out the same.
    EXPECT_EQ(orv::xml_text(orv::configuration_tree(tables)), orv::configuration_text(tables));
    // Each dropped attribute gets its own log line, naming the attribute, the table and the row
    // id.
    for (const auto &[name, value] : refused)
        EXPECT_TRUE(log.contains("Not saving attribute \"" + name + "\" of frames row 2"))
            << name << "\n"
            << log.text();
}

TEST_F(ConfigurationFile, RoundTripKeepsRowsOrderAndTexts) {
    add(settings, 1, {{"filename", "p.xml"}, {"project", "Hall & Foyer"}});
    add(frames, 12, {{"name", "M\xc3\xbcller <1>"}, {"empty", ""}});
    add(frames, 3, {{"name", "b"}});
    add(project_dirty, 1, {{"project_dirty", "0"}});
    add(requests, 9, {{"method", "get"}});
    // Requests rows are not written, so requests reads back with no rows even though one was
    // stored.
    const auto loaded = read(orv::configuration_text(tables));
    EXPECT_TRUE(rows_of(loaded, "requests").empty());
    // Rows are compared by position with get_all, so the reader must return the rows in the order
    // the writer put them out.
    for (const generic_model *table : {&settings, &frames, &project_dirty}) {
        const auto stored = table->get_all();
        const auto &back = rows_of(loaded, table->name());
        ASSERT_EQ(back.size(), stored.size()) << table->name();
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(back[i].id, stored[i].id);
            EXPECT_EQ(back[i].attributes(), stored[i].attributes()) << table->name();
        }
    }
    // The service object's form of the table list gives the same.
    std::vector<generic_model *> writable_list{&settings, &requests, &frames, &channels,
                                               &project_dirty};
    // The writer and reader also accept a list of non-const tables and give the same text and
    // result.
    EXPECT_EQ(orv::configuration_text(writable_list), orv::configuration_text(tables));
    const auto by_tables =
        orv::read_configuration_text(orv::configuration_text(tables), writable_list);
    EXPECT_EQ(by_tables.table_names, loaded.table_names);
    // Index 2 is frames, by the fixture's table order; it holds the two rows with ids 12 and 3.
    EXPECT_EQ(by_tables.rows[2].size(), 2u);

    // After the loaded rows are assigned, a default row inserted into the table receives 13, one
    // above the highest loaded id of 12. Loading therefore carries the id numbering along with the
    // rows.
    frames.assign(rows_of(loaded, "frames"));
    model fresh;
    frames.insert(fresh);
    EXPECT_EQ(fresh.id, 13);
}

TEST_F(ConfigurationFile, ReadingTrimsAndCollapsesWhiteSpace) {
    // The id " 2 " still parses as 2. The name loses its leading and trailing blanks and its inner
    // run of space, tab and newline becomes one space. A value of blanks alone becomes empty.
    const auto loaded =
        read(declaration + "<configuration><frames><frame><id> 2 </id><name>  a \t\n b </name>"
                           "<blank>   </blank></frame></frames></configuration>");
    const auto &rows = rows_of(loaded, "frames");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 2);
    EXPECT_EQ(rows[0].get_string("name"), "a b");
    EXPECT_EQ(rows[0].get_string("blank"), "");
}

TEST_F(ConfigurationFile, ReadingRules) {
    struct read_case {
        const char *what;
        std::string body; // inside <configuration>
        const char *table;
        std::vector<int> ids;
    };
    // Each case gives a configuration body, the table to look at, and the ids expected from that
    // table, in order.
    const read_case cases[] = {
        {"a table without element has no rows",
         "<settings><setting><id>1</id></setting></settings>",
         "frames",
         {}},
        {"row element names are not looked at",
         "<frames><x><id>4</id></x><frame><id>5</id></frame></frames>",
         "frames",
         {4, 5}},
        {"a row without id ends its table",
         "<frames><frame><id>4</id></frame><frame><n>1</n></frame><frame><id>6</id></frame></"
         "frames>",
         "frames",
         {4}},
        {"comments are not rows",
         "<frames><frame><id>4</id></frame><!-- note --><frame><id>6</id></frame></frames>",
         "frames",
         {4, 6}},
        {"only the first table element counts",
         "<frames><frame><id>4</id></frame></frames><frames><frame><id>5</id></frame></frames>",
         "frames",
         {4}},
        {"requests are never read",
         "<requests><request><id>4</id></request></requests>",
         "requests",
         {}},
        {"id 0 is left for numbering", "<frames><frame><id>0</id></frame></frames>", "frames", {0}},
    };
    // Each case is read on its own, so one case's rows cannot leak into another case.
    for (const auto &c : cases) {
        const auto loaded = read(declaration + "<configuration>" + c.body + "</configuration>");
        std::vector<int> ids;
        for (const model &row : rows_of(loaded, c.table))
            ids.push_back(row.id);
        EXPECT_EQ(ids, c.ids) << c.what;
    }
}

// Loaded rows go through the channel rules. The test expects a sensitivity of 100 read as 168 and
// a flexi_desired_vpl of 5 read as 17.800000. A gain that is not a number leaves the row as it was
// read and logs it under its row id.
TEST_F(ConfigurationFile, LoadedRowsPassTheRules) {
    tovo_test::log_capture log;
    const auto loaded =
        read(declaration + "<configuration><channels>"
                           "<channel><id>1</id><frame_type>mirel</frame_type><gain>20</"
                           "gain><sensitivity>100</sensitivity></channel>"
                           "<channel><id>2</id><frame_type>mirel</frame_type><gain>abc</"
                           "gain><name>kept</name></channel>"
                           "<channel><id>3</id><flexi_desired_vpl>5</flexi_desired_vpl></channel>"
                           "</channels></configuration>");
    const auto &rows = rows_of(loaded, "channels");
    ASSERT_EQ(rows.size(), 3u);
    // Holds the value the rules give for this row's gain, sensitivity and frame type, not the 100
    // in the text.
    EXPECT_EQ(rows[0].get_string("sensitivity"), "168");
    EXPECT_EQ(rows[1].get_string("gain"), "abc");
    EXPECT_EQ(rows[1].get_string("name"), "kept");
    EXPECT_TRUE(
        log.contains("row 2: gain, sensitivity or drive level is not a number; kept as read"))
        << log.text();
    EXPECT_EQ(rows[2].get_string("flexi_desired_vpl"), "17.800000");
}

TEST_F(ConfigurationFile, TextsThatMustNotBeLoaded) {
    std::string nested;
    // 70 nested levels are refused, while the shallow nesting in the reader comparison test below
    // is read.
    for (int i = 0; i < 70; ++i)
        nested += "<a>";
    for (int i = 0; i < 70; ++i)
        nested += "</a>";
    // Refused: empty or blank text, text that is not XML, an unclosed row, an id that is not a
    // number, is negative or is 2147483648 (one past the largest int), duplicate ids, deep
    // nesting, NUL bytes anywhere, and any root other than one configuration element.
    const std::string refused[] = {
        "",
        " \n",
        "not xml at all",
        declaration + "<configuration><frames><frame><id>1</id></frames></configuration>",
        declaration + "<configuration><frames><frame><id>x</id></frame></frames></configuration>",
        declaration + "<configuration><frames><frame><id>-1</id></frame></frames></configuration>",
        declaration +
            "<configuration><frames><frame><id>2147483648</id></frame></frames></configuration>",
        declaration + "<configuration><frames><frame><id>2</id></frame><frame><id>2</id></frame></"
                      "frames></configuration>",
        declaration + "<configuration><settings><setting><id>1</id><x>" + nested +
            "</x></setting></settings></configuration>",
        // The parser stops at a NUL: what follows would be lost.
        std::string(64, '\0') + declaration + "<configuration/>",
        declaration + "<configuration><settings>" + std::string(1, '\0') +
            "</settings></configuration>",
        std::string(100, '\0'),
        // One configuration element is the whole document.
        declaration + "<project><frames><frame><id>1</id></frame></frames></project>",
        declaration + "<other/><configuration/>",
        declaration + "<configuration/><configuration/>",
    };
    for (const auto &text : refused)
        EXPECT_THROW(read(text), orv::invalid_configuration) << text;
    // Matches what the writer makes for a project without rows, so saving such a project and
    // loading it again works.
    EXPECT_NO_THROW(read(declaration)); // a project without rows
    // Comments before and after the single root element do not count as a second root.
    EXPECT_NO_THROW(read(declaration + "<!-- note --><configuration/><!-- end -->"));
}

TEST_F(ConfigurationFile, StructureTheParserWouldMisreadIsRefused) {
    // Each would overflow the stack of the thread that loads it, at every start.
    for (const auto &[form, text] : tovo_test::deep_xml_forms()) {
        // Each deep form is tried both inside a row and as a whole document on its own.
        EXPECT_THROW(read(declaration + "<configuration><settings><setting><id>1</id><x>" + text),
                     orv::invalid_configuration)
            << form;
        EXPECT_THROW(read(text), orv::invalid_configuration) << form;
    }
    // Each text is refused even though it has the usual configuration root; the parse does not
    // depend on closing tag names being ignored.
    const std::string refused[] = {
        // Closing tags that name other elements: the parser would take the
        // rows as they come, whatever the tags say.
        "<configuration><frames><frame><id>1</id></frames></frame></configuration>",
        "<configuration><frames><frame><id>1</id><name>A</frame></name></frames></configuration>",
        "<configuration><frames></frames></Configuration>",
        // Our writer never writes a DOCTYPE.
        "<!DOCTYPE configuration><configuration/>",
        "<!DOCTYPE configuration [<!ENTITY x \"y\">]><configuration/>",
        "<configuration><!ELEMENT x ANY></configuration>",
    };
    for (const std::string &text : refused)
        EXPECT_THROW(read(declaration + text), orv::invalid_configuration) << text;
    // A '>' or a "</name>" inside a quoted attribute value does not end the tag, and a space
    // before the '>' of a closing tag is allowed. The attributes themselves are dropped, so the
    // value is just x.
    const auto kept =
        read(declaration + "<configuration><frames><frame><id>1</id><name a='>' "
                           "b=\"</name>\">x</name ></frame></frames></configuration>");
    ASSERT_EQ(rows_of(kept, "frames").size(), 1u);
    EXPECT_EQ(rows_of(kept, "frames")[0].get_string("name"), "x");
}

TEST_F(ConfigurationFile, TablesCutShortByARowWithoutIdAreNamed) {
    // A complete read names no tables in cut_short.
    const auto whole = read(declaration + "<configuration><frames><frame><id>4</id></frame>"
                                          "</frames></configuration>");
    EXPECT_TRUE(whole.cut_short.empty());
    // The self-closing frame has no id, so frames stops after id 4 and loses id 5. The first
    // channel has no id either, so channels is cut at once. cut_short lists both in table order.
    const auto cut = read(declaration + "<configuration><frames><frame><id>4</id></frame><frame/>"
                                        "<frame><id>5</id></frame></frames><channels><channel>"
                                        "<n>1</n></channel></channels></configuration>");
    EXPECT_EQ(cut.cut_short, (std::vector<std::string>{"frames", "channels"}));
    EXPECT_EQ(rows_of(cut, "frames").size(), 1u);
}

TEST_F(ConfigurationFile, SaveReplacesTheFileAtomically) {
    tovo_test::log_capture log;
    const std::string path = log.folder() + "/configuration_tovo.xml";
    add(settings, 1);
    // A new file is created readable and writable by its owner alone, as the permission check
    // below requires.
    ASSERT_TRUE(orv::save_configuration_file(path, tables));
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), orv::configuration_text(tables));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The group read bit added here is expected to survive the next save, so replacing the file
    // keeps the permissions the old file had.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    add(frames, 2);
    ASSERT_TRUE(orv::save_configuration_file(path, tables, durability::unsynced));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A failed save leaves the old file and no temporary behind.
    const std::string folder_as_target = log.folder() + "/sub";
    fs::create_directory(folder_as_target);
    // A directory as the target fails at the rename, as the log line below confirms; a path whose
    // parent directory is missing fails too.
    EXPECT_FALSE(orv::save_configuration_file(folder_as_target, tables));
    EXPECT_FALSE(orv::save_configuration_file(log.folder() + "/missing/c.xml", tables));
    std::size_t entries = 0;
    // No entry may contain ".tmp-", so both failed saves removed their temporaries.
    for (const auto &entry : fs::directory_iterator(log.folder())) {
        ++entries;
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(entries, 3u); // test.log, configuration_tovo.xml, sub
    EXPECT_TRUE(log.contains("Could not write " + folder_as_target + " (rename)")) << log.text();
}

TEST_F(ConfigurationFile, ReadFromFile) {
    tovo_test::log_capture log;
    const std::string path = log.folder() + "/c.xml";
    add(frames, 5, {{"name", "n"}});
    ASSERT_TRUE(orv::save_configuration_file(path, tables));
    const auto loaded = orv::read_configuration_file(path, names_of(tables));
    ASSERT_EQ(rows_of(loaded, "frames").size(), 1u);
    // A missing file throws std::system_error, not invalid_configuration, so callers can tell an
    // absent file from a broken one.
    EXPECT_THROW(orv::read_configuration_file(log.folder() + "/none.xml", names_of(tables)),
                 std::system_error);
    // Cuts the saved file down to an unfinished document, which must fail to parse.
    std::ofstream(path) << "<configuration><frames>";
    try {
        orv::read_configuration_file(path, names_of(tables));
        FAIL() << "no exception";
    } catch (const orv::invalid_configuration &e) {
        // rfind at position 0 checks for a prefix: the error message must begin with the file's
        // path.
        EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();
    }
}

TEST_F(ConfigurationFile, BrokenFileIsMovedAside) {
    tovo_test::log_capture log;
    const std::string path = log.folder() + "/configuration_tovo.xml";
    std::ofstream(path) << "broken";
    // The file is renamed to the original path with ".broken-" and a suffix added, and the
    // original path is left free.
    const std::string first = orv::move_aside_broken_file(path);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.rfind(path + ".broken-", 0), 0u);
    EXPECT_FALSE(fs::exists(path));
    std::ofstream(path) << "broken again";
    // A second broken file at the same path gets a different name, and the first one keeps its
    // contents.
    const std::string second = orv::move_aside_broken_file(path);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second); // never overwrites an earlier one
    std::ifstream kept(first);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "broken");
    EXPECT_TRUE(log.contains("could not be loaded; kept as " + first));
    // With no file at the path, nothing is moved and an empty string comes back.
    EXPECT_EQ(orv::move_aside_broken_file(path), "");
}

TEST(ImportCheck, SubstringsInOrder) {
    // Only the text with an opening configuration tag, a settings element and a closing tag, in
    // that order, is accepted; each case misses or misorders one of them.
    const std::pair<const char *, bool> cases[] = {
        {"<configuration><settings/></configuration>", true},
        {"<settings/><configuration></configuration>", false},
        {"<configuration></configuration><settings/>", false},
        {"<configuration><settings/>", false},
        {"empty configuration", false},
        {"", false},
    };
    for (const auto &[text, ok] : cases)
        EXPECT_EQ(orv::looks_like_configuration(text), ok) << text;
}

} // namespace

namespace {

// The configuration is written and read without building Boost's property
// tree; these hold the fast paths to exactly what Boost's writer and reader
// make of the same rows and texts.
TEST_F(ConfigurationFile, WriterMatchesBoostsWriterByteForByte) {
    // Covers the cases where whitespace handling could differ: values made of blanks only, a
    // single blank, an empty value, leading blanks, tabs and newlines, plus entity-bearing markup
    // and multi-byte text.
    add(settings, 1,
        {{"filename", "a&b.xml"}, {"blank", "   "}, {"one_blank", " "}, {"empty", ""}});
    add(frames, 9, {{"name", "<tag attr=\"v\">'q'</tag>"}, {"utf8", "M\xc3\xbcller \xe2\x82\xac"}});
    add(frames, 2, {{"tabs", "a\tb\nc"}, {"lead", "  x"}});
    add(channels, 5);
    add(project_dirty, 1, {{"project_dirty", "0"}});
    add(requests, 3, {{"method", "x"}});
    EXPECT_EQ(orv::configuration_text(tables), orv::xml_text(orv::configuration_tree(tables)));

    // A list whose only table is never written must also give the same bytes as the tree writer.
    std::vector<const generic_model *> only_empty{&requests};
    EXPECT_EQ(orv::configuration_text(only_empty),
              orv::xml_text(orv::configuration_tree(only_empty)));
}

TEST_F(ConfigurationFile, ReaderMatchesReadingBoostsTree) {
    // These texts hold what the fast reader must treat as the tree would: entities and character
    // references, comments inside values, CDATA, row attributes, stray text, repeated ids and
    // attributes, nested elements, a row without id, and a table holding only text.
    const std::string texts[] = {
        "<configuration><frames>"
        "<frame><id>4</id><name> a &amp; &lt;b&gt; &#32; c </name><empty/><blank>&#32;  "
        "</blank></frame>"
        "<frame x=\"1\">stray text<id>5</id><name>x<!-- c -->y</name><cdata><![CDATA[ <raw> "
        "]]></cdata></frame>"
        "<frame><id>6</id><id>7</id><dup>1</dup><dup>2</dup><nested>t<inner>u</inner>v</nested></"
        "frame>"
        "</frames><settings><setting><id>1</id><u>M&#252;ller</u></setting></settings></"
        "configuration>",
        "<?xml version=\"1.0\"?><!-- lead --><configuration><frames><frame><id>1</id></frame>"
        "<frame><name>no id</name></frame><frame><id>3</id></frame></frames></configuration>",
        "<configuration><frames>text only</frames></configuration>",
    };
    // Three frames are read from the first text, although one row has two id elements and another
    // has attributes and stray text.
    EXPECT_EQ(rows_of(read(texts[0]), "frames").size(), 3u);
    // The second text stops at its row without id, so only the row with id 1 is read.
    EXPECT_EQ(rows_of(read(texts[1]), "frames").size(), 1u);
    for (const auto &text : texts) {
        const auto fast = read(text);
        const auto tree = orv::read_xml_text(text);
        for (std::size_t i = 0; i < fast.table_names.size(); ++i) {
            // Skipped because the fast reader returns no rows for requests, so the tree read is
            // not compared there.
            if (fast.table_names[i] == "requests")
                continue;
            std::vector<model> expected;
            // The tree is read at the path built from the table name under the configuration root,
            // and each table is compared row by row on id and attributes.
            orv::load_models(tree, generic_model::table_path(fast.table_names[i], "configuration"),
                             expected);
            ASSERT_EQ(fast.rows[i].size(), expected.size())
                << fast.table_names[i] << " in " << text;
            for (std::size_t r = 0; r < expected.size(); ++r) {
                EXPECT_EQ(fast.rows[i][r].id, expected[r].id);
                EXPECT_EQ(fast.rows[i][r].attributes(), expected[r].attributes()) << text;
            }
        }
    }
}

} // namespace
