// Every failure through the table explains itself: the error document's
// messages carry catalogued ids, and their text names what failed (the
// element, the action, the setting, the file, the system's reason).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "CSKHostFixture.h"
#include "ErrorDocuments.h"
#include "TestSupport.h"
#include "TokenBytes.h"

namespace {

using vsktest::messageId;

// What every case is judged by: the status a call returned and the error document it filled in,
// which is empty when the call wrote none.
struct Outcome {
    int32_t status = 0;
    std::string document;
};

// Status, document; the form a child process hands its outcome back in.
std::string serialise(const Outcome& o) { return std::to_string(o.status) + "\n" + o.document; }
// Inverse of serialise: the digits before the first line feed become the status, and everything
// after it, line feeds included, becomes the document. Text with no line feed yields status 0 and
// an empty document, and a first line that is not a number makes std::stoi throw.
Outcome deserialise(const std::string& text) {
    Outcome o;
    size_t line = text.find('\n');
    if (line == std::string::npos) return o;
    o.status = std::stoi(text.substr(0, line));
    o.document = text.substr(line + 1);
    return o;
}

// Every message of the document (the leading one and its stack).
std::vector<std::string> messagesOf(const std::string& document) {
    std::vector<std::string> out;
    // Compiled once per process. [^<]* matches only when the text between the tags holds no '<',
    // so a message containing markup would not be collected.
    static const std::regex message("<errorMessage>([^<]*)</errorMessage>");
    for (std::sregex_iterator it(document.begin(), document.end(), message), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

// Tells the child process which store case to run; FailureCauseChildTest runs only when this
// variable is set.
const char kStoreCaseVariable[] = "VSKTEST_CAUSE_STORE_CASE";

class FailureCauseTest : public vsktest::CSKHostTest {
protected:
    Outcome setInfoOutcome(ProviderSessionHandle s, const std::string& document) {
        Outcome o;
        o.status = setInfo(s, document, &o.document);
        return o;
    }
    Outcome protectOutcome(ProviderSessionHandle s, const std::string& data) {
        Outcome o;
        std::string token;
        // The token is discarded: only the status and the error document matter to these cases.
        o.status = protect(s, data, &token, &o.document);
        return o;
    }
    Outcome verifyOutcome(ProviderSessionHandle s, const std::string& input, const std::string& second) {
        Outcome o;
        o.status = verifyOnly(s, input, second, &o.document);
        return o;
    }
    // A session whose store settings are `csk` instead of the shared ones;
    // the store is configured once per process, so this runs in a child.
    Outcome ownStoreCase(const std::string& name) {
        std::string out;
        // Reruns this test binary limited to the child test, with the variable set to name, and
        // collects its console output.
        const int rc = vsktest::runInChildProcess("FailureCauseChildTest.OwnStoreSettings",
                                                  std::string(kStoreCaseVariable) + "=" + name, &out);
        EXPECT_EQ(rc, 0) << out;
        // gtest reports a skipped test under SKIPPED, so a zero exit code alone is not enough;
        // this line proves the child test ran and passed.
        EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
        // The child has finished by now, so the file it wrote as "cause-" plus name holds its
        // serialised Outcome.
        return deserialise(vsktest::readFileText(vsktest::sharedFile("cause-" + name)));
    }
};

TEST_F(FailureCauseTest, EveryFailureNamesItsCause) {
    // The shared store's file path, which the two cases about its key and the two child-process
    // cases expect the document to name.
    const std::string store = vsktest::sharedCSK().file;
    const std::string data = "report=42&user=alice";
    const std::string secret = "Zq7-never-echoed";
    const std::string missing = install.path("data/missing.xml");
    const std::string unsigned_ = install.path("data/unsigned.xml");
    // A data file with no .signature file beside it, for the FileSignature case that must name the
    // missing signature path.
    vsktest::writeFileText(unsigned_, "<unsigned/>");
    // A version 1 token naming a key the store does not hold.
    const std::string unknownId(20, '\x5a');
    // Laid out as four little-endian bytes holding 20, the size of unknownId, then the 20 bytes of
    // unknownId, then 20 bytes of 0x01; the case expects the document to name unknownId in base64.
    const std::string unknownToken = std::string("\x14\0\0\0", 4) + unknownId + std::string(20, '\x01');

    // One failure scenario: run performs the call, status is the exact code expected, id is a
    // message that must appear somewhere in the document, and names are substrings its text must
    // contain.
    struct Case {
        const char* what;
        std::function<Outcome()> run;
        int32_t status;
        uint32_t id;                     // a message of the document carries it
        std::vector<std::string> names;  // what its text names
    };
    const std::vector<Case> cases = {
        {"set-info that is not XML", [&] { return setInfoOutcome(open(), "not xml at all"); }, -13, 0x95724F3A,
         {"line 1"}},
        {"set-info that is not XML, action chosen",
         [&] { return setInfoOutcome(session("CSKHMAC"), "<setInfoDocument><csk>"); }, -1, 0x95724F3A, {"line 1"}},
        {"password holding a '<'",
         [&] {
             // The '<' makes the document malformed before the secret ends, and the loop below
             // checks that the secret never shows up in the error text.
             return setInfoOutcome(session("CSKHMAC"), "<setInfoDocument><csk><password><value>a<" + secret +
                                                           "</value></password></csk></setInfoDocument>");
         },
         -1, 0x95724F3A, {"line 1"}},
        {"unknown action name",
         [&] { return setInfoOutcome(open(), "<setInfoDocument><action>NoSuch</action></setInfoDocument>"); }, -13,
         0x95757270, {"'action'"}},
        {"mis-cased action name",
         [&] { return setInfoOutcome(open(), "<setInfoDocument><action>cskhmac</action></setInfoDocument>"); }, -13,
         0x95757270, {"'action'", "'CSKHMAC'", "case-sensitive"}},
        {"misspelled setting",
         [&] {
             // The misspelled element carries the secret as its text, so the document must name
             // the element's path but never its content.
             return setInfoOutcome(session("CSKHMAC"),
                                   "<setInfoDocument><csk><lifetme>" + secret + "</lifetme></csk></setInfoDocument>");
         },
         -13, 0x957F16AA, {"setInfoDocument/csk/lifetme"}},
        {"value not allowed",
         [&] { return setInfoOutcome(session("CSKHMAC"), "<setInfoDocument><version>7</version></setInfoDocument>"); },
         -13, 0x95757270, {"'version'"}},
        {"FileSignature: missing file",
         [&] { return verifyOutcome(session("FileSignature", "<dataLocation>file</dataLocation>"), missing, ""); },
         -13, 0x9574361E, {missing, "No such file or directory", "FileSignature"}},
        {"FileSignature: missing .signature",
         [&] { return verifyOutcome(session("FileSignature", "<dataLocation>file</dataLocation>"), unsigned_, ""); },
         -13, 0x9574361F, {unsigned_ + ".signature", "No such file or directory"}},
        {"FileSignature: data in memory",
         [&] { return verifyOutcome(session("FileSignature", "<dataLocation>memory</dataLocation>"), unsigned_, ""); },
         -13, 0x95743622, {"dataLocation", "'memory'"}},
        {"CSKHMAC: data and token swapped",
         [&] {
             ProviderSessionHandle s = session("CSKHMAC");
             std::string token;
             // Makes a real token, so the only fault in the verify call below is the order of its
             // two inputs: the token goes where the data belongs.
             EXPECT_EQ(protect(s, data, &token), 0);
             return verifyOutcome(s, token, data);
         },
         -13, 0x957BA8C5, {"CSKHMAC", "swapped"}},
        {"CSKHMAC: token of a key the store does not hold",
         [&] { return verifyOutcome(session("CSKHMAC"), data, unknownToken); }, -13, 0x957C5A05,
         {vsktest::base64(unknownId), store, "CSKHMAC", "unprotect"}},
        {"CSKHMAC: cached without a lifetime", [&] { return ownStoreCase("nolifetime"); }, -13, 0x957C5A03,
         {store, "csk/lifetime"}},
        {"CSKHMAC: store not cached", [&] { return ownStoreCase("notcached"); }, -13, 0x957C5A04,
         {store, "csk/cached"}},
    };
    // Every case is held to the same rules: the status, at least one message, the form of every
    // message, the case's id and names, and no trace of the secret.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = c.run();
        EXPECT_EQ(o.status, c.status);
        const std::vector<std::string> messages = messagesOf(o.document);
        ASSERT_FALSE(messages.empty()) << o.document;
        for (const std::string& m : messages) {
            // Each message must open with VSK-, eight upper-case hex digits and ": ", as in
            // "VSK-95724F3A: ".
            EXPECT_TRUE(std::regex_search(m, std::regex("^VSK-[0-9A-F]{8}: "))) << m;
            // rfind with position 0 is a prefix test: it returns 0 only when m begins with
            // VSK-00000000.
            EXPECT_NE(m.rfind("VSK-00000000", 0), 0u) << "an uncatalogued message: " << m;
            EXPECT_EQ(m.find("Unknown message"), std::string::npos) << m;
        }
        // messageId renders c.id the way messages carry it; it may match the leading message or
        // any message of the stack.
        EXPECT_NE(o.document.find(messageId(c.id)), std::string::npos) << o.document;
        for (const std::string& name : c.names)
            EXPECT_NE(o.document.find(name), std::string::npos) << name << " in " << o.document;
        // Checked for every case, including those that never pass the secret, where it holds
        // trivially.
        EXPECT_EQ(o.document.find(secret), std::string::npos) << "an element's text is never echoed";
    }
}

// Runs one case with store settings of its own, in a child process of the
// test above, and leaves its outcome in a shared file.
class FailureCauseChildTest : public vsktest::HostTest {
protected:
    // Without the variable the test is skipped before HostTest::SetUp, so an ordinary run of the
    // suite neither sets up a host nor writes a shared file.
    void SetUp() override {
        if (!std::getenv(kStoreCaseVariable)) GTEST_SKIP() << "runs in a child process of another test";
        HostTest::SetUp();
    }
};

TEST_F(FailureCauseChildTest, OwnStoreSettings) {
    const std::string name = std::getenv(kStoreCaseVariable);
    const vsktest::SharedCSK store = vsktest::sharedCSK();
    const std::string password = "<password><value>" + store.password + "</value></password>";
    // "nolifetime" turns caching on and gives no lifetime; any other name, "notcached" here, turns
    // caching off and gives a lifetime of 30.
    const std::string csk = name == "nolifetime"
                                ? "<csk><file>" + store.file + "</file><cached>true</cached>" + password + "</csk>"
                                : "<csk><file>" + store.file + "</file><cached>false</cached><lifetime>30</lifetime>" +
                                      password + "</csk>";
    ProviderSessionHandle s = open();
    Outcome o;
    // setInfo may refuse the settings itself; only when it succeeds does the protect call run, so
    // the document holds whichever step failed first.
    o.status = setInfo(s, "<setInfoDocument><action>CSKHMAC</action>" + csk + "</setInfoDocument>", &o.document);
    if (o.status == 0) {
        std::string in = "report=42";
        // The buffer points into in, which must stay alive until the call returns.
        ProviderBuffer input{reinterpret_cast<uint8_t*>(&in[0]), in.size()};
        ProviderBuffer output{nullptr, 0};
        char* error = nullptr;
        // Called through the table directly, so its error pointer can be collected with
        // takeDocument.
        o.status = t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, &output, &error);
        o.document = vsktest::takeDocument(error);
        // output starts out null, so after a call that produced nothing this frees a null pointer,
        // which std::free accepts.
        std::free(output.data);
    }
    close(s);
    // Written whatever the status, since the failing outcome is what the parent test examines.
    vsktest::writeFileText(vsktest::sharedFile("cause-" + name), serialise(o));
}

}  // namespace
