// The user information of every URL in a text hidden, however a browser
// would spell it.
#include "common/url_user_info.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(UrlUserInfo, TheUserInformationOfEveryUrlIsHidden) {
    const struct {
        const char *text;
        const char *logged;
    } cases[] = {
        {"http://admin:s3cret@127.0.0.1:8080/frames", "http://***@127.0.0.1:8080/frames"},
        {"OPENURL https://user@example.org", "OPENURL https://***@example.org"},
        // A password may hold an "@" itself; the host follows the last one.
        {"http://a:b@c@host/x@y", "http://***@host/x@y"},
        // Only the authority holds user information; an "@" after it stays.
        {"http://host/a@b?c@d#e@f", "http://host/a@b?c@d#e@f"},
        {"http://host?x@y", "http://host?x@y"},
        {"http://host#x@y", "http://host#x@y"},
        // Every URL of the text, wherever it is.
        {"from http://u:p@a/ to ftp://v:q@b/ and http://c/", "from http://***@a/ to ftp://***@b/ "
                                                             "and http://c/"},
        {"http://u:p@", "http://***@"},
        {"no address here", "no address here"},
        {"mailto:me@example.org", "mailto:me@example.org"},
        {"://", "://"},
        {"", ""},
        // Wherever a browser finds user information: after a special scheme
        // (http, https, ws, wss, ftp, file) and any run of "/" and "\", or
        // none; after any other scheme, or none, and "//". It drops tabs and
        // line ends anywhere and keeps blanks in the user information.
        {"http:///admin:s3cret@127.0.0.1:8080/frames", "http:///***@127.0.0.1:8080/frames"},
        {"http://\\admin:s3cret@127.0.0.1:8080/frames", "http://\\***@127.0.0.1:8080/frames"},
        {"http:admin:s3cret@127.0.0.1:8080/frames", "http:***@127.0.0.1:8080/frames"},
        {"http:\\\\admin:s3cret@127.0.0.1:8080/frames", "http:\\\\***@127.0.0.1:8080/frames"},
        {"OPENURL HtTpS:/\\/u:s3cret@h/", "OPENURL HtTpS:/\\/***@h/"},
        {"ws:u:s3cret@h", "ws:***@h"},
        {"WSS:\\u:s3cret@h", "WSS:\\***@h"},
        {"ftp:/u:s3cret@h", "ftp:/***@h"},
        {"file://u:s3cret@h/etc", "file://***@h/etc"},
        // Other schemes, and a URL relative to its page's scheme.
        {"git+ssh://u:s3cret@h/r", "git+ssh://***@h/r"},
        {"x-y.z://u:s3cret@h", "x-y.z://***@h"},
        {"see //u:s3cret@h/x", "see //***@h/x"},
        // A blank belongs to the password; so does a backslash.
        {"http://user:my s3cret@host/", "http://***@host/"},
        {"http://user:my\\s3cret@host/", "http://***@host/"},
        // So free text after a URL may be taken for user information: better
        // hidden than shown.
        {"http://host and me@example.org", "http://***@example.org"},
        // Tabs and line ends do not end anything.
        {"ht\ttp:/\n/u:s3\r\ncret@h/", "ht\ttp:/\n/***@h/"},
        {"http\n:u:s3cret@h", "http\n:***@h"},
        // A URL that follows another one in the same text.
        {"[\"http://a.b\",\"http://user:s3cret@host/\"]", "[\"http://a.b\",\"http://***@host/\"]"},
        {"http://x,http://user:s3cret@host/", "http://x,http://***@host/"},
        {"a://b://u@h", "a://b://***@h"},
        {"http:http:u@h", "http:***@h"},
        // A scheme starts a word: a word that merely ends in a scheme's name
        // and a colon is text, and so is what follows it.
        {"rows: 12 changed by admin@example.com", "rows: 12 changed by admin@example.com"},
        {"Windows: u:p@h", "Windows: u:p@h"},
        {"profile:u@h", "profile:u@h"},
        {"urlhttp:u:s3cret@h", "urlhttp:u:s3cret@h"},
        {"a-http:u@h x.ws:u@h y+ftp:u@h z9file:u@h", "a-http:u@h x.ws:u@h y+ftp:u@h z9file:u@h"},
        // What may not begin a scheme does not join one: the scheme begins
        // after it, at the first letter.
        {"1http:u:s3cret@h", "1http:***@h"},
        {"(http:u:s3cret@h)", "(http:***@h)"},
        {"-ws:u@h", "-ws:***@h"},
        {".ftp:u@h", ".ftp:***@h"},
        // A blank, tab or line end before the scheme begins a word.
        {"rows:\thttp:u:s3cret@h", "rows:\thttp:***@h"},
        {"a\thttp:u:s3cret@h", "a\thttp:***@h"},
        {"a\nhttps:u:s3cret@h", "a\nhttps:***@h"},
        // Nothing after the scheme but user information.
        {"ws:u@", "ws:***@"},
        {"http:@h", "http:@h"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(without_user_info(c.text), c.logged) << c.text;
}

// Random text around a URL with a password, spelled at random: the password
// never survives.
TEST(UrlUserInfo, NoRandomSpellingKeepsAPassword) {
    std::mt19937 random(34);
    const std::string filler = "abhtpsfwl:/\\@?#.,\"[] \t\n+-1";
    // What a password may hold: anything but what ends an authority.
    const std::string password_filler = "abhtp:\\@.,\"[] \t+-1";
    const char *schemes[] = {"http", "HTTPS", "ws", "Wss", "ftp", "file", "git+ssh", ""};
    auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    auto noise = [&](const std::string &alphabet, std::size_t longest) {
        std::string text;
        for (std::size_t n = pick(longest + 1); n > 0; --n)
            text += alphabet[pick(alphabet.size())];
        return text;
    };
    for (int round = 0; round < 5000; ++round) {
        std::string url = schemes[pick(std::size(schemes))];
        const bool special = !url.empty() && url != "git+ssh";
        if (!url.empty())
            url += ':';
        std::size_t slashes = pick(4);
        if (!special && slashes < 2)
            slashes = 2;
        for (; slashes > 0; --slashes)
            url += "/\\"[pick(2)];
        url += "us" + std::string(pick(2) ? "er" : "") + ":pZ" + noise(password_filler, 2) + "Z@h";
        // A browser drops tabs and line ends anywhere in it.
        for (int tabs = static_cast<int>(pick(3)); tabs > 0; --tabs)
            url.insert(pick(url.size() + 1), 1, "\t\n\r"[pick(3)]);
        // A scheme begins a word: what comes before it ends with something
        // that cannot continue a scheme's name.
        const std::string text = noise(filler, 6) + " \t\n\"[,("[pick(7)] + url + noise(filler, 6);
        const std::string logged = without_user_info(text);
        ASSERT_EQ(logged.find('Z'), std::string::npos) << text << " -> " << logged;
    }
}

// Words that merely end in a scheme's name and a colon ("rows:", "Windows:",
// "profile:"), in text that holds an "@": nothing is hidden.
TEST(UrlUserInfo, NoWordThatOnlyEndsInASchemesNameHidesText) {
    std::mt19937 random(35);
    auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    // Letters that spell no scheme's name, so the text around holds none.
    const std::string letters = "abcdgkmnoqruvxyzABCDGKMNOQRUVXYZ0123456789+-.";
    const std::string text_filler = "abcdgkmnoqruvxyz 12@.,:-";
    const char *names[] = {"http", "HTTPS", "ws", "Wss", "ftp", "file"};
    for (int round = 0; round < 5000; ++round) {
        std::string word;
        // A scheme begins with a letter: a word glued to the name does too.
        word += letters[pick(32)];
        for (std::size_t n = pick(5); n > 0; --n)
            word += letters[pick(letters.size())];
        std::string text = word + names[pick(std::size(names))] + ":";
        for (std::size_t n = 1 + pick(30); n > 0; --n)
            text += text_filler[pick(text_filler.size())];
        text += "@h";
        ASSERT_EQ(without_user_info(text), text);
    }
}

} // namespace
