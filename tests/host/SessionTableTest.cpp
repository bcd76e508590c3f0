// Sessions and info documents as a host sees them through the table.
#include <functional>
#include <string>
#include <vector>

#include "HostFixture.h"

using vsktest::HostTest;

namespace {

// Adds nothing to HostTest; each test drives the provider through its open, getInfo, setInfo and
// close helpers and the function table t.
class SessionTableTest : public HostTest {};

TEST_F(SessionTableTest, FreshSessionDescribesProviderAndTwentyTwoActions) {
    ProviderSessionHandle s = open();
    std::string result;
    // The count taken before the query lets the next check prove that getInfo made exactly one
    // host allocation, the one holding the answer text.
    size_t before = vsktest::hostAllocations();
    ASSERT_EQ(getInfo(s, "<getInfoDocument><provider/><actions/></getInfoDocument>", &result), 0);
    EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the answer comes from the host allocator";
    EXPECT_NE(result.find("<provider><version>2.0</version><type>Persistent</type><name>OpenSSL_libcrypto</name>"
                          "</provider>"),
              std::string::npos);
    // The order matters: the check below looks for the whole actions element as one substring, so
    // the names must appear in this order with nothing between them.
    const char* names[] = {"Sign",          "Encrypt",        "SignAndEncrypt",  "BasicEncrypt", "BasicDigest",
                           "CSKHMAC",       "CSKEncrypt",     "TMPEncrypt",      "DSServiceAccess", "Hash",
                           "PasswordHMAC",  "ReportSpecSign", "SecureStateSign", "CDSSign",      "PDFEncrypt",
                           "PDFEncrypt2",   "UserSessionID",  "GenericTrusted",  "ValidateURL",  "FileSignature",
                           "CipherStream",  "PasswordEncrypt"};
    std::string actions = "<actions>";
    for (const char* n : names) actions += std::string("<action>") + n + "</action>";
    actions += "</actions>";
    EXPECT_NE(result.find(actions), std::string::npos) << result;
    close(s);
}

TEST_F(SessionTableTest, UnchosenSessionRefusesWorkAndKeepsAnsweringQueries) {
    ProviderSessionHandle s = open();
    std::string error;
    // A lower-case name is refused with -13, and the message names the field 'action' but must not
    // repeat the host's text.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><action>sign</action></setInfoDocument>", &error), -13);
    EXPECT_NE(error.find("<errorCode>-13</errorCode><errorMessage>VSK-95757270: "), std::string::npos) << error;
    EXPECT_NE(error.find("'action'"), std::string::npos) << error;
    EXPECT_EQ(error.find("sign"), std::string::npos) << "the host's value is not echoed: " << error;
    // A name from the listed actions can still be refused, here with -11, and that message does
    // quote the name.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><action>BasicDigest</action></setInfoDocument>", &error), -11);
    EXPECT_NE(error.find("<errorCode>-11</errorCode><errorMessage>VSK-957D0A11: "), std::string::npos) << error;
    EXPECT_NE(error.find("'BasicDigest'"), std::string::npos) << error;
    // Text that is not XML at all is also -13, but with its own message code.
    EXPECT_EQ(setInfo(s, "not xml at all", &error), -13);
    EXPECT_NE(error.find("<errorCode>-13</errorCode><errorMessage>VSK-95724F3A: "), std::string::npos) << error;

    // The unchosen session tells the host to choose an action first.
    ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>("abc")), 3};
    ProviderBuffer out{};
    using Call = std::function<int32_t(char**)>;
    // Covers both the one-shot calls and each streaming update and final call, for protect and
    // unprotect alike.
    for (const Call& call : std::vector<Call>{
             [&](char** e) { return t.ProviderProtectData(s, &in, nullptr, nullptr, nullptr, &out, e); },
             [&](char** e) { return t.ProviderUnprotectData(s, &in, nullptr, nullptr, nullptr, &out, e); },
             [&](char** e) { return t.ProviderProtectDataUpdate(s, &in, &out, e); },
             [&](char** e) { return t.ProviderProtectDataFinal(s, &out, e); },
             [&](char** e) { return t.ProviderUnprotectDataUpdate(s, &in, &out, e); },
             [&](char** e) { return t.ProviderUnprotectDataFinal(s, &out, e); },
         }) {
        // Reset on every pass, so a non-null pointer can only come from this call; the error text
        // is freed with std::free.
        char* e = nullptr;
        EXPECT_EQ(call(&e), -11);
        ASSERT_NE(e, nullptr);
        // rfind with position 0 is a prefix test: the error detail must begin with exactly this
        // text.
        EXPECT_EQ(std::string(e).rfind("<errorDetail><errorCode>-11</errorCode><errorMessage>VSK-957D0A13: ", 0), 0u)
            << e;
        std::free(e);
    }
    // None of the six refused calls may have filled the output buffer.
    EXPECT_EQ(out.data, nullptr);

    std::string result;
    // A query whose root is a setInfoDocument is refused with -13.
    EXPECT_EQ(getInfo(s, "<setInfoDocument/>", &result, &error), -13);
    EXPECT_NE(error.find("<errorCode>-13</errorCode><errorMessage>VSK-9572906D: "), std::string::npos) << error;
    // An element the provider does not know is refused, not ignored.
    EXPECT_EQ(getInfo(s, "<getInfoDocument><unknown/></getInfoDocument>", &result, &error), -13);
    EXPECT_NE(error.find("VSK-957F16AA: "), std::string::npos) << error;
    // Asking only for the name inside provider still returns every child of provider.
    EXPECT_EQ(getInfo(s, "<getInfoDocument><provider><name/></provider></getInfoDocument>", &result), 0);
    // A container named in the query is answered whole.
    EXPECT_EQ(result,
              "<getInfoDocument><provider><version>2.0</version><type>Persistent</type><name>OpenSSL_libcrypto</name>"
              "</provider></getInfoDocument>");
    close(s);
}

// Runs the vskctl binary against the built provider library, so the printed description comes from
// a real getInfo query.
TEST_F(SessionTableTest, VskctlInfoPrintsTheDescriptionFromARealQuery) {
    std::string out;
    ASSERT_EQ(vsktest::runCommand(std::string(VSKCTL_BIN) + " --provider " + VSK_PROVIDER_LIB + " info", &out), 0)
        << out;
    EXPECT_NE(out.find("provider: OpenSSL_libcrypto 2.0 (Persistent)"), std::string::npos) << out;
    // Must match the 22 names the table test expects from the provider.
    EXPECT_NE(out.find("actions (22):"), std::string::npos) << out;
    EXPECT_NE(out.find("  PasswordEncrypt\n"), std::string::npos) << out;
}

}  // namespace
