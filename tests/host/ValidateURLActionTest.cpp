// ValidateURL through the C table: the documented decisions as one table,
// the boundaries of the patterns, hostile URLs (long, nested, NULs, broken
// UTF-8, control characters) and the host check against a URI parser's view
// of the authority.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "CSKHostFixture.h"

namespace {

using vsktest::CSKHostTest;

// Exact trace lines that traced() looks for; each names the check that refused.
const char kNotAllowedHTTP[] = "PersistentValidateURLAction::protectData: Not allowed HTTP.";
const char kDomainFailed[] = "PersistentValidateURLAction::protectData: Domain validation failed.";
const char kNotAllowedScript[] = "PersistentValidateURLAction::protectData: Not allowed Javascript.";
const char kNotAllowedCharacters[] = "PersistentValidateURLAction::protectData: Not allowed characters.";
const char kParseError[] = "PersistentValidateURLAction::checkURLHostDomain: parse URL error";

// How the session is configured.
struct Filter {
    const char* enabled = "true";  // the CAFEnabled value sent, if any
    // Sent in order as CAFValidDomain elements. An empty list sends no CAFValidDomains element at
    // all.
    std::vector<std::string> domains;
};
// No CAFEnabled element, so the filter stays off. kUpperCaseTrue sends TRUE, which the cases below
// show is not taken as on.
const Filter kOff{nullptr, {}};
const Filter kUpperCaseTrue{"TRUE", {}};
const Filter kOpen{"true", {}};
// The filter is on with the given list. A leading dot lists a suffix, and a trailing :port lists a
// host with that port.
Filter domains(std::vector<std::string> list) { return Filter{"true", std::move(list)}; }

struct Case {
    const char* what;
    Filter filter;
    std::string url;
    int32_t status;
    const char* trace;  // expected in the trace log when refused; may be null
};

class ValidateURLActionTest : public CSKHostTest {
protected:
    // Builds one configuration element. Null or empty parts are left out, so kOpen sends only
    // CAFEnabled true.
    ProviderSessionHandle configured(const Filter& filter) {
        std::string settings = "<configuration>";
        if (filter.enabled) settings += std::string("<CAFEnabled>") + filter.enabled + "</CAFEnabled>";
        if (!filter.domains.empty()) {
            settings += "<CAFValidDomains>";
            for (const std::string& d : filter.domains) settings += "<CAFValidDomain>" + d + "</CAFValidDomain>";
            settings += "</CAFValidDomains>";
        }
        settings += "</configuration>";
        return session("ValidateURL", settings);
    }

    // Validates `url`; the output must stay untouched, nothing may come
    // from the host allocator and no error document is made.
    int32_t validate(ProviderSessionHandle s, const std::string& url) {
        // The copy gives a writable buffer. An empty URL goes in as a null pointer with length 0.
        std::string copy = url;
        ProviderBuffer input{reinterpret_cast<uint8_t*>(copy.empty() ? nullptr : &copy[0]), copy.size()};
        // The marker byte serves as both output and error document sentinel. A call that wrote
        // either would change the pointer or length the checks below expect.
        uint8_t marker = 0;
        ProviderBuffer output{&marker, 1};
        // Preset non-null, so the check proves validation wrote null.
        char* errorDocument = reinterpret_cast<char*>(&marker);
        const size_t before = vsktest::hostAllocations();
        int32_t status = t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, &output, &errorDocument);
        EXPECT_EQ(errorDocument, nullptr);
        EXPECT_EQ(output.data, &marker);
        EXPECT_EQ(output.length, 1u);
        EXPECT_EQ(vsktest::hostAllocations(), before);
        return status;
    }

    // Each case gets a fresh session and so never sees another case's settings. Only 200
    // characters of the URL are printed, since some URLs reach 1 MiB.
    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            ProviderSessionHandle s = configured(c.filter);
            ASSERT_NE(s, nullptr) << c.what;
            EXPECT_EQ(validate(s, c.url), c.status) << c.what << ": " << c.url.substr(0, 200);
            if (c.trace) {
                EXPECT_TRUE(traced(c.trace)) << c.what << ": no trace " << c.trace;
            }
        }
    }
};

TEST_F(ValidateURLActionTest, DocumentedDecisions) {
    const Filter suffix = domains({".example.com"});
    // history.back and window.close scripts pass with or without the semicolon; another call, or
    // code after them, is refused, while a link containing getURL passes. Data links are refused
    // without a named trace. The root alone and the empty URL fall to the script trace, and a web
    // path ending in a slash is refused as HTTP.
    run({
        {"filter off accepts any script", kOff, "javascript:stealCookies(document.cookie);", 0, nullptr},
        {"filter off accepts a data link", kOff, "data:text/html,<script>x()</script>", 0, nullptr},
        {"TRUE is not true", kUpperCaseTrue, "javascript:alert(1)", 0, nullptr},
        {"mixed-case script scheme, history.back", kOpen, "JavaScript:history.back();", 0, nullptr},
        {"script without the semicolon", kOpen, "javascript:window.close()", 0, nullptr},
        {"script calling another function", kOpen, "javascript:alert(1);", -1, kNotAllowedScript},
        {"script with trailing code", kOpen, "javascript:history.back();alert(1)", -1, kNotAllowedScript},
        {"data link", kOpen, "data:text/plain;base64,SGVsbG8=", -1, nullptr},
        {"data link in capitals", suffix, "DATA:text/plain,hello", -1, nullptr},
        {"capital scheme, suffix listed", suffix, "HTTP://www.example.com/reports/index.html", 0, nullptr},
        {"suffix without the dot", domains({"example.com"}), "HTTP://www.example.com/index.html", -1, kDomainFailed},
        {"host is the two labels", domains({"example.com"}), "http://example.com/index.html", 0, nullptr},
        {"port 8080 listed", domains({"www.example.com:8080"}), "http://www.example.com:8080/a", 0, nullptr},
        {"port 8080, bare host listed", domains({"www.example.com"}), "http://www.example.com:8080/a", -1,
         kDomainFailed},
        {"port 8080, suffix listed", suffix, "http://www.example.com:8080/a", 0, nullptr},
        {"port 80 with http, bare host", domains({"www.example.com"}), "http://www.example.com:80/a", 0, nullptr},
        {"port 443 with https, bare host", domains({"www.example.com"}), "https://www.example.com:443/", 0, nullptr},
        {"port 443 with http, bare host", domains({"www.example.com"}), "http://www.example.com:443/", -1,
         kDomainFailed},
        {"default port listed", domains({"www.example.com:443"}), "https://www.example.com/", 0, nullptr},
        {"backslashes", suffix, "http:\\\\www.example.com\\reports\\a.html", 0, nullptr},
        {"backslashes, other host", domains({"other.org"}), "http:\\\\www.example.com\\a", -1, kDomainFailed},
        {"capital scheme and backslashes", suffix, "HTTPS:\\\\www.example.com\\a", 0, nullptr},
        {"UNC path", kOpen, "\\\\server\\share", 0, nullptr},
        {"getURL anywhere in a script link", kOpen, "javascript:void(0);getURL(\"pid=index\")", 0, nullptr},
        {"about:blank", kOpen, "about:blank", 0, nullptr},
        {"web link, no list", kOpen, "https://anything.example.org/x?y=1", 0, nullptr},
        {"malformed web link", kOpen, "http://ab/", -1, kNotAllowedHTTP},
        {"path ending in a slash", kOpen, "http://www.example.com/reports/", -1, kNotAllowedHTTP},
        {"scheme only", kOpen, "https://", -1, kNotAllowedHTTP},
        {"relative path", kOpen, "/reports/index.html", 0, nullptr},
        {"parent path", kOpen, "../a/b", 0, nullptr},
        {"fragment", kOpen, "#top", 0, nullptr},
        {"root alone", kOpen, "/", -1, kNotAllowedScript},
        {"empty URL", kOpen, "", -1, kNotAllowedScript},
    });
}

TEST_F(ValidateURLActionTest, PatternBoundaries) {
    // 1024 a's before "callBack" make a 1024-character name. Adding "b" makes 1025, which is
    // refused. The name may not be empty.
    const std::string run1024(1024, 'a');
    run({
        {"callBack name of 1024 characters", kOpen, "javascript:parent." + run1024 + "callBack();", 0, nullptr},
        {"callBack name of 1025 characters", kOpen, "javascript:parent." + run1024 + "bcallBack();", -1,
         kNotAllowedScript},
        {"callBack name of one character", kOpen, "javascript:parent.xcallBack()", 0, nullptr},
        {"callBack without a name", kOpen, "javascript:parent.callBack()", -1, kNotAllowedScript},
        {"highest port", domains({"www.example.com:65535"}), "http://www.example.com:65535/", 0, nullptr},
        {"port 0", domains({"www.example.com:0"}), "http://www.example.com:0/", 0, nullptr},
    });
}

TEST_F(ValidateURLActionTest, HostIsTheOneABrowserWouldContact) {
    // Each URL hides a listed host where a lax reader would find it: in user info before @, behind
    // a backslash, as labels inside evil.org's name, or after #. The host that counts must be
    // evil.org. Case is ignored in the host, and a % there fails parsing.
    const Filter suffix = domains({".example.com"});
    run({
        {"user info naming a listed host", suffix, "http://www.example.com@evil.org/x", -1, kDomainFailed},
        {"user info with port", suffix, "http://www.example.com:80@evil.org/x", -1, kDomainFailed},
        {"backslash before user info", suffix, "http://evil.org\\@www.example.com/x", -1, kDomainFailed},
        {"listed name inside another host", suffix, "http://www.example.com.evil.org/", -1, kDomainFailed},
        {"fragment hiding the host", suffix, "http://evil.org#@www.example.com", -1, kDomainFailed},
        {"upper-case host", suffix, "http://WWW.EXAMPLE.COM/", 0, nullptr},
        {"non-ASCII path", suffix, "http://www.example.com/caf\xC3\xA9/\xE2\x82\xAC", 0, nullptr},
        {"blank in the path", suffix, "http://www.example.com/a b", 0, nullptr},
        {"percent in the host", suffix, "http://www.example.com%/x", -1, kParseError},
    });
}

TEST_F(ValidateURLActionTest, HostileCharacters) {
    using namespace std::string_literals;
    const Filter suffix = domains({".example.com"});
    // Control bytes and malformed UTF-8 (truncated, overlong, surrogate, above U+10FFFF, stray
    // continuation, FF) are refused by the character check. A leading blank reaches the script or
    // domain rules instead. A trailing CR LF after an allowed script is accepted, as is a valid
    // four-byte sequence.
    run({
        {"NUL in a web link", suffix, "http://www.example.com/\0<script>"s, -1, kNotAllowedCharacters},
        {"NUL in a relative link", kOpen, "/a\0b"s, -1, kNotAllowedCharacters},
        {"NUL alone", kOpen, "\0"s, -1, nullptr},
        {"tab inside the scheme", kOpen, "java\tscript:alert(1)", -1, kNotAllowedCharacters},
        {"line feed inside the scheme", kOpen, "java\nscript:alert(1)", -1, kNotAllowedCharacters},
        {"DEL", kOpen, "/a\x7F", -1, kNotAllowedCharacters},
        {"blank before a script", kOpen, " javascript:alert(1)", -1, kNotAllowedScript},
        {"blank before a web link", suffix, "  http://evil.org/", -1, kDomainFailed},
        {"trailing line feed", kOpen, "javascript:history.back();\r\n", 0, nullptr},
        {"truncated sequence", kOpen, "/caf\xC3", -1, kNotAllowedCharacters},
        {"overlong slash", kOpen, "/a\xC0\xAF", -1, kNotAllowedCharacters},
        {"surrogate", kOpen, "/a\xED\xA0\x80", -1, kNotAllowedCharacters},
        {"beyond U+10FFFF", kOpen, "/a\xF4\x90\x80\x80", -1, kNotAllowedCharacters},
        {"stray continuation byte", kOpen, "/a\x80", -1, kNotAllowedCharacters},
        {"byte FF", suffix, "http://www.example.com/\xFF", -1, kNotAllowedCharacters},
        {"four-byte character", kOpen, "/a\xF0\x9F\x98\x80", 0, nullptr},
    });
}

TEST_F(ValidateURLActionTest, LongAndNestedURLsAreDecidedQuickly) {
    // n is 1 MiB. Each loop below grows its string until it holds at least n bytes.
    const size_t n = 1 << 20;
    std::string nested = "x";
    while (nested.size() < n) nested += "a/";
    std::string dots = "http://";
    while (dots.size() < n) dots += "a.";
    std::string longHost = "http://" + std::string(n, 'a') + ".example.com/";
    std::string longPath = "http://www.example.com/";
    while (longPath.size() < n) longPath += "segment/";
    // The repeated segments end in a bare "x", and the whole link is expected to be refused.
    std::string callbacks = "javascript:parent.";
    while (callbacks.size() < n) callbacks += "javascript:parent.x-callBack();";
    std::string backslashes(n, '\\');
    const Filter suffix = domains({".example.com"});

    // The timing covers building the sessions and all eight cases together.
    const auto start = std::chrono::steady_clock::now();
    run({
        {"nested segments ending in //", kOpen, nested + "/", -1, kNotAllowedScript},
        {"nested segments", kOpen, nested + "z", 0, nullptr},
        {"dots ending in /", suffix, dots + "/", -1, kNotAllowedHTTP},
        {"host of 1 MiB", suffix, longHost, 0, nullptr},
        {"path of 1 MiB", suffix, longPath + "end", 0, nullptr},
        {"repeated script calls", kOpen, callbacks + "x", -1, kNotAllowedScript},
        {"backslashes only", kOpen, backslashes, -1, kNotAllowedScript},
        {"invalid UTF-8 at the end", kOpen, nested + "\xC3", -1, kNotAllowedCharacters},
    });
    // A backtracking matcher needs far longer than this on the nested cases;
    // the bound only catches that, not a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The texts of every `item` element of `text`, in order.
std::vector<std::string> itemsOf(const std::string& text, const std::string& item) {
    std::vector<std::string> items;
    const std::regex element("<" + item + ">([^<]*)</" + item + ">");
    for (std::sregex_iterator it(text.begin(), text.end(), element), end; it != end; ++it) items.push_back((*it)[1]);
    return items;
}

// Values are inserted as they stand, without escaping.
std::string listXml(const char* list, const char* item, const std::vector<std::string>& values) {
    std::string xml = std::string("<") + list + ">";
    for (const std::string& v : values) xml += std::string("<") + item + ">" + v + "</" + item + ">";
    return xml + "</" + list + ">";
}

TEST_F(ValidateURLActionTest, PeerAndDomainListsMayBeSentAgainInOneSession) {
    ProviderSessionHandle s = configured(domains({".example.com"}));
    ASSERT_NE(s, nullptr);
    const std::string com = "http://www.example.com/a", org = "http://www.example.org/a",
                      intranet = "http://intranet:8080/a";
    struct Step {
        const char* what;
        std::string body;
        std::vector<std::string> peers, domains;  // what get-info answers afterwards
        // The expected status of validating each of the three links after the step.
        int32_t com, org, intranet;
    };
    const std::vector<std::string> three = {"http://p1:9300/p2pd", "http://p2:9300/p2pd", "http://p3:9300/p2pd"};
    const std::vector<std::string> one = {"http://p4:9300/p2pd"};
    // Each step's lists replace the previous ones, whether longer or shorter, even when split
    // across two configuration elements. A body naming neither list keeps both, and one naming
    // only domains keeps the peers. An empty CAFValidDomains clears the list, so every well-formed
    // link passes.
    const Step steps[] = {
        {"as configured", "", {}, {".example.com"}, 0, -1, -1},
        {"both lists, longer", "<configuration>" + listXml("peerURIs", "peerURI", three) +
             listXml("CAFValidDomains", "CAFValidDomain", {".example.org", "intranet:8080"}) + "</configuration>",
         three, {".example.org", "intranet:8080"}, -1, 0, 0},
        {"both lists, shorter, in two configuration elements",
         "<configuration>" + listXml("peerURIs", "peerURI", one) + "</configuration><configuration>" +
             listXml("CAFValidDomains", "CAFValidDomain", {"www.example.com"}) + "</configuration>",
         one, {"www.example.com"}, 0, -1, -1},
        {"neither list: both kept", "<productLocale>en</productLocale>", one, {"www.example.com"}, 0, -1, -1},
        {"domains only", "<configuration>" + listXml("CAFValidDomains", "CAFValidDomain", {"intranet:8080"}) +
             "</configuration>", one, {"intranet:8080"}, -1, -1, 0},
        {"no domains: every well-formed link", "<configuration><CAFValidDomains/></configuration>", one, {}, 0, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The first step sends nothing and reads back what configured() set.
        if (!step.body.empty()) {
            std::string error;
            ASSERT_EQ(setInfo(s, "<setInfoDocument>" + step.body + "</setInfoDocument>", &error), 0) << error;
        }
        std::string answer;
        // The request names configuration twice. All peerURI and CAFValidDomain items in the
        // answer are read, wherever they appear.
        ASSERT_EQ(getInfo(s, "<getInfoDocument><configuration/><configuration/></getInfoDocument>", &answer), 0);
        EXPECT_EQ(itemsOf(answer, "peerURI"), step.peers) << answer;
        EXPECT_EQ(itemsOf(answer, "CAFValidDomain"), step.domains) << answer;
        EXPECT_EQ(validate(s, com), step.com);
        EXPECT_EQ(validate(s, org), step.org);
        EXPECT_EQ(validate(s, intranet), step.intranet);
    }
}

TEST_F(ValidateURLActionTest, ArgumentsAndOtherOperations) {
    ProviderSessionHandle s = configured(kOpen);
    ASSERT_NE(s, nullptr);
    // Null data with length 5 is refused with -1 and no error document, like the empty URL.
    ProviderBuffer input{nullptr, 5};
    ProviderBuffer output{nullptr, 0};
    char* errorDocument = nullptr;
    // A length without data is an empty URL.
    EXPECT_EQ(t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, &output, &errorDocument), -1);
    EXPECT_EQ(errorDocument, nullptr);
    std::string url = "/a/b";
    input = {reinterpret_cast<uint8_t*>(&url[0]), url.size()};
    // A missing output or a missing input is refused with an error document.
    EXPECT_EQ(t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, nullptr, &errorDocument), -1);
    EXPECT_NE(vsktest::takeDocument(errorDocument).find("VSK-9579329A: "), std::string::npos);
    EXPECT_EQ(t.ProviderProtectData(s, nullptr, nullptr, nullptr, nullptr, &output, &errorDocument), -1);
    EXPECT_NE(vsktest::takeDocument(errorDocument).find("VSK-9579329A: "), std::string::npos);
    // With both descriptors the relative path passes, and the output is not written.
    EXPECT_EQ(t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, &output, &errorDocument), 0);
    std::string script = "javascript:alert(1)";
    input = {reinterpret_cast<uint8_t*>(&script[0]), script.size()};
    // Unprotect returns 0 even for a script link and leaves the output data null.
    EXPECT_EQ(t.ProviderUnprotectData(s, &input, nullptr, nullptr, nullptr, &output, &errorDocument), 0);
    EXPECT_EQ(output.data, nullptr);
}

}  // namespace
