// No secret reaches a log, a trace, an error document or a get-info answer:
// every action runs with distinctive passwords, keys and CSK bytes, at each
// log level with the CGI logging switch on, through its good and failure
// paths (misspelled password elements among them); then every file of the
// installation, every document and the child's own output are searched for
// each secret raw, in hex (both cases) and in base64 (at each of the three
// alignments a secret can have inside a longer base64 text).
//
// No password outlives its session in memory: after sessions that carried
// known passwords close, the process heap holds no copy of them.
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "ActionRecipes.h"
#include "HeapScan.h"
#include "SetInfoXml.h"

namespace {

namespace rc = vsktest::recipes;

constexpr const char* kRoleVariable = "VSKTEST_SECRETS_ROLE";

struct Secret {
    std::string label;  // what the reports name; never the value
    std::string bytes;
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The base64 characters that depend on the secret alone when it starts
// `shift` bytes into the encoded text.
std::string base64Core(const std::string& bytes, size_t shift) {
    const std::string encoded = vsktest::base64(std::string(shift, '\0') + bytes);
    const size_t first = (8 * shift + 5) / 6;
    const size_t end = (8 * (shift + bytes.size())) / 6;  // one past the last whole character
    return end > first ? encoded.substr(first, end - first) : "";
}

// "label (form)" of the first secret found in `text`; empty when none is.
std::string leakIn(const std::string& text, const std::vector<Secret>& secrets) {
    for (const Secret& s : secrets) {
        std::vector<std::pair<const char*, std::string>> forms = {
            {"raw", s.bytes}, {"hex", vsktest::hexOf(s.bytes)}, {"HEX", upper(vsktest::hexOf(s.bytes))}};
        for (size_t shift = 0; shift < 3; ++shift) forms.push_back({"base64", base64Core(s.bytes, shift)});
        for (const auto& form : forms) {
            if (form.second.size() >= 6 && text.find(form.second) != std::string::npos)
                return s.label + " (" + form.first + ")";
        }
    }
    return "";
}

// The secrets a parent process knows as well as the child.
std::vector<Secret> fixedSecrets() {
    std::vector<Secret> secrets = {
        {"PasswordHMAC password", rc::kHmacPassword},
        {"PasswordEncrypt password", rc::kEncryptionPassword},
        {"CDS password", rc::kCdsPassword},
        {"DS password", rc::kDsPassword},
        {"passport ID", rc::kPassport},
        {"PDF user password", rc::kPdfUserPassword},
        {"PDF owner password", rc::kPdfOwnerPassword},
        {"PDF key", rc::kPdf2Key},
        {"decrypted content", rc::kPlaintext},
        {"wrong password", "Zq7!WrongPw-0101"},
        {"CSK store password", vsktest::sharedCSK().password},
        {"keystore password", vsktest::pkcs7fixture::kPassword},
    };
    for (const std::string& entry : vsktest::sharedCSKKeys())
        secrets.push_back({"CSK key bytes", vsktest::fromHex(entry.substr(entry.find(' ') + 1))});
    return secrets;
}

TEST(SecretsScanTest, FindsEachFormAtEveryAlignment) {
    const std::vector<Secret> secrets = {{"marker", "Zq7!SecretPw-4411"}};
    for (size_t shift = 0; shift < 3; ++shift) {
        const std::string around = std::string(shift, 'p') + "Zq7!SecretPw-4411" + "tail";
        EXPECT_EQ(leakIn("x" + vsktest::base64(around) + "y", secrets), "marker (base64)") << shift;
    }
    EXPECT_EQ(leakIn("<![CDATA[..5a71372153656372657450772d34343131..]]>", secrets), "marker (hex)");
    EXPECT_EQ(leakIn("5A71372153656372657450772D34343131", secrets), "marker (HEX)");
    EXPECT_EQ(leakIn("Zq7!SecretPw-441", secrets), "") << "a part is not the secret";
    EXPECT_EQ(leakIn(vsktest::base64("Zq7!SecretPw-441"), secrets), "");
}

class SecretsChild : public vsktest::HostTest {
protected:
    void SetUp() override {
        if (!std::getenv(kRoleVariable)) GTEST_SKIP() << "runs in a child process of SecretsTest";
        HostTest::SetUp();
        vsktest::writeFileText(install.path("cgi-bin/brevondcgi.conf"), "# CGI tracing\ngwCGILoggingConfig=1\n");
        m = rc::Materials::make(install.root());
    }

    // One session of `action` sent `settings` (after the action name), then
    // one call; its documents are kept. The status of the call, or of set-info
    // when that failed.
    int32_t attempt(const std::string& action, const std::string& settings, bool protect, const std::string& first,
                    const std::string* second = nullptr) {
        ProviderSessionHandle s = open();
        std::string error;
        int32_t status =
            setInfo(s, "<setInfoDocument><action>" + action + "</action>" + settings + "</setInfoDocument>", &error);
        documents += error;
        if (status == 0) {
            rc::Outcome o = rc::call(t, protect, s, first, second);
            documents += o.error;
            status = o.status;
        }
        close(s);
        return status;
    }

    rc::Materials m;
    std::string documents;
};

TEST_F(SecretsChild, NoSecretInLogsDocumentsOrAnswers) {
    std::vector<Secret> secrets = fixedSecrets();
    {
        const vsktest::pkcs7fixture::Pki& pki = vsktest::pkcs7fixture::pki();
        const std::string pem = vsktest::pkcs7fixture::pem(pki.identityKey.get());
        const size_t body = pem.find('\n') + 1;
        secrets.push_back({"identity private key", pem.substr(body, pem.find('\n', body) - body)});
    }

    std::map<std::string, std::string> tokens;
    for (const rc::Recipe& r : rc::all()) {
        SCOPED_TRACE(r.action);
        rc::Sample sample = rc::cycle(t, m, r, true, "secrets", true);
        EXPECT_EQ(sample.failure, "");
        documents += sample.documents;
        tokens[r.action] = sample.token;
        if (r.shape == rc::Shape::kSessionId && sample.token.size() > 17)
            secrets.push_back({"user session ID", sample.token.substr(17, vsktest::readLe32(sample.token, 13))});
        // A damaged token: the failure path and its error document.
        if (!sample.token.empty() && !r.sameSession) {
            rc::Sample damaged = sample;
            damaged.token[damaged.token.size() / 2] ^= 0x10;
            if (r.shape != rc::Shape::kDeterministic) {
                EXPECT_NE(rc::verifyLater(t, m, damaged, &documents), "");
            }
        }
    }

    // Wrong and unreadable passwords and keys.
    const std::string wrong = "Zq7!WrongPw-0101";
    const std::string data = rc::kData;
    const std::string pdf2 = rc::find("PDFEncrypt2")->settings(m);
    std::string pdf2Wrong = pdf2;
    pdf2Wrong.replace(pdf2Wrong.find(vsktest::base64(rc::kPdf2Key)), vsktest::base64(rc::kPdf2Key).size(), vsktest::base64("0123456789ABCDEF"));
    struct Failure {
        const char* what;
        std::string action, settings;
        bool protect;
        std::string first;
        const std::string* second;
        bool mustFail;
    } failures[] = {
        {"PasswordEncrypt, wrong password", "PasswordEncrypt",
         m.cskXml + "<EncryptionPassword>" + wrong + "</EncryptionPassword>", false, tokens["PasswordEncrypt"], nullptr,
         true},
        {"PasswordHMAC, wrong password", "PasswordHMAC",
         m.cskXml + "<PasswordHMAC>" + wrong + "</PasswordHMAC>" + vsktest::digestXml("SHA-256"), false,
         tokens["PasswordHMAC"], &data, true},
        {"DSServiceAccess, unreadable password", "DSServiceAccess", m.cskXml, true,
         std::string("Not-Base64:") + rc::kDsPassword, nullptr, true},
        {"CDSSign, unreadable password", "CDSSign",
         std::string("<dataLocation>memory</dataLocation><PasswordCDS>Not-Base64:") + rc::kCdsPassword +
             "</PasswordCDS>",
         true, data, nullptr, false},
        {"PDFEncrypt2, wrong key", "PDFEncrypt2", pdf2Wrong, false, tokens["PDFEncrypt2"].substr(16), nullptr, true},
        {"CSK store, wrong password", "CSKEncrypt",
         "<csk><file>" + vsktest::sharedCSK().file + "</file><cached>true</cached><password><value>" + wrong +
             "</value></password></csk><dataLocation>memory</dataLocation>",
         false, tokens["CSKEncrypt"], nullptr, false},
        {"keystore, wrong password", "Sign",
         "<caInfo><ca><file>" + vsktest::pkcs7fixture::pki().keystore + "</file><keyInfo><password><value>" + wrong +
             "</value></password></keyInfo></ca></caInfo><dataLocation>memory</dataLocation>",
         false, tokens["Sign"], nullptr, false},
    };
    // Misspelled elements are refused, and their text is a password.
    const Failure misspelled[] = {
        {"misspelled password element", "PasswordEncrypt",
         m.cskXml + "<encryptionPassword>" + rc::kEncryptionPassword + "</encryptionPassword>", true, data, nullptr,
         true},
        {"password in an unknown element", "PasswordHMAC",
         m.cskXml + "<configuration><Value>" + rc::kHmacPassword + "</Value></configuration>", true, data, nullptr,
         true},
        {"password in an unknown attribute", "CSKEncrypt",
         m.cskXml + "<dataLocation>memory</dataLocation><passwords value=\"" + rc::kDsPassword + "\"/>", true, data,
         nullptr, true},
    };
    for (const Failure& f : misspelled) {
        std::string error;
        ProviderSessionHandle s = open();
        EXPECT_NE(setInfo(s, "<setInfoDocument><action>" + f.action + "</action>" + f.settings + "</setInfoDocument>",
                          &error),
                  0)
            << f.what;
        EXPECT_NE(error.find("VSK-957F16AA"), std::string::npos) << f.what;
        documents += error;
        close(s);
    }
    for (const Failure& f : failures) {
        const int32_t status = attempt(f.action, f.settings, f.protect, f.first, f.second);
        if (f.mustFail) {
            EXPECT_NE(status, 0) << f.what;
        }
    }
    EXPECT_NE(documents.find("<errorMessage>"), std::string::npos) << "the failure paths made error documents";

    // The logs must hold what the switches promise, or the search proves nothing.
    const std::string level = std::getenv("VSK_LOG_LEVEL") ? std::getenv("VSK_LOG_LEVEL") : "";
    const std::string log = vsktest::readFileText(install.path("logs/vskprovider.log"));
    EXPECT_EQ(log.find("\tdebug\t") != std::string::npos, level == "debug") << "records at the debug level";
    const std::string internal = vsktest::readFileText(install.path("logs/cryptointernal_cpp.log"));
    EXPECT_NE(internal.find("not recognized"), std::string::npos)
        << "the CGI logging switch writes every record, the refused elements' among them";

    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(install.root())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string leak = leakIn(vsktest::readFileText(entry.path().string()), secrets);
        EXPECT_EQ(leak, "") << "in " << entry.path().string();
    }
    EXPECT_GE(files, 2);
    EXPECT_EQ(leakIn(documents, secrets), "") << "in an error document or get-info answer";
}

// Runs the child with one log level on from its start, then searches its
// output (the tests' own messages, anything the provider printed).
class SecretsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SecretsTest, NoSecretReachesALogATraceOrADocument) {
    if (std::getenv(kRoleVariable) || std::getenv("VSKTEST_HEAP_STORE")) GTEST_SKIP() << "the child's own run";
    std::string out;
    const int status = vsktest::runInChildProcess(
        "SecretsChild.*", std::string(kRoleVariable) + "=1 VSK_LOG_LEVEL=" + GetParam(), &out);
    const std::string leak = leakIn(out, fixedSecrets());
    EXPECT_EQ(leak, "") << "in the child's output";
    // The output is shown only when it holds no secret.
    EXPECT_EQ(status, 0) << (leak.empty() ? out : "(output withheld)");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << (leak.empty() ? out : "(output withheld)");
}

INSTANTIATE_TEST_SUITE_P(LogLevels, SecretsTest, ::testing::Values("debug", "trace", "audit"));

// --- the heap -----------------------------------------------------------

constexpr const char* kHeapStoreVariable = "VSKTEST_HEAP_STORE";

// A password of 56 bytes: a freed block's allocator bookkeeping overwrites
// at most its first 32, so the scan looks for the last 24, and gets them in
// two halves so that the test itself holds no copy to find.
struct HeapSecret {
    const char* label;
    const char* head;   // 32 bytes
    const char* tailA;  // 12 bytes
    const char* tailB;  // 12 bytes
};

constexpr HeapSecret kStoreSecret{"CSK store password", "Zq7!HeapStore-0000000000000000/-", "Kx4m9TqW2bLe",
                                  "Hs8v1NcR5pYd"};
constexpr HeapSecret kHmacSecret{"PasswordHMAC password", "Zq7!HeapHmac-00000000000000000/-", "Wr3n7GkP1xZa",
                                 "Qe6t2LmV9sJo"};
constexpr HeapSecret kEncryptSecret{"PasswordEncrypt password", "Zq7!HeapEncrypt-00000000000000/-",
                                    "Bv5c8HyU3nTe", "Fa1s4DgK7wPi"};
constexpr HeapSecret kPassportSecret{"passport ID", "Zq7!HeapPassport-0000000000000/-", "Ny7d1RfT5gAm",
                                     "Ui4w8ScE2hXb"};
constexpr HeapSecret kMisspelledSecret{"misspelled element's password", "Zq7!HeapMisspelt-0000000000000/-",
                                       "Lo2j6XzM8qRu", "Ct9e3VbN4yWk"};

size_t copiesInHeap(const HeapSecret& s) { return vsktest::countInHeap(s.tailA, s.tailB); }

void appendSecret(std::string& text, const HeapSecret& s) {
    text += s.head;
    text += s.tailA;
    text += s.tailB;
}

// Overwrites every byte the string owns.
void wipeText(std::string& text) {
    if (text.capacity() > 0) OPENSSL_cleanse(&text[0], text.capacity());
    text.clear();
}

class SecretsHeapChild : public vsktest::HostTest {
protected:
    void SetUp() override {
        if (!std::getenv(kHeapStoreVariable)) GTEST_SKIP() << "runs in a child process of SecretsHeapTest";
        HostTest::SetUp();
    }

    // Opens a session and sends set-info for `action` with the CSK store,
    // then `before`, the secret and `after`. The document is built in one
    // buffer and wiped: only the provider may leave copies.
    ProviderSessionHandle configure(const char* action, const char* before, const HeapSecret* secret,
                                    const char* after, int32_t* status) {
        std::string doc;
        doc.reserve(8192);
        doc += "<setInfoDocument><action>";
        doc += action;
        doc += "</action><csk><file>";
        doc += std::getenv(kHeapStoreVariable);
        doc += "</file><cached>true</cached><lifetime>3650</lifetime><password><value>";
        appendSecret(doc, kStoreSecret);
        doc += "</value></password></csk>";
        doc += before;
        if (secret) appendSecret(doc, *secret);
        doc += after;
        doc += "</setInfoDocument>";
        ProviderSessionHandle s = open();
        char* error = nullptr;
        *status = t.ProviderSetInfoDocument(s, doc.c_str(), &error);
        std::free(error);
        wipeText(doc);
        return s;
    }

    int32_t protect(ProviderSessionHandle s, const char* data = rc::kData) {
        std::string input = data;
        ProviderBuffer in{reinterpret_cast<uint8_t*>(&input[0]), input.size()};
        ProviderBuffer out{nullptr, 0};
        char* error = nullptr;
        const int32_t status = t.ProviderProtectData(s, &in, nullptr, nullptr, nullptr, &out, &error);
        std::free(out.data);
        std::free(error);
        return status;
    }
};

TEST_F(SecretsHeapChild, NoPasswordOutlivesItsSession) {
    const std::string digest = vsktest::digestXml("SHA-256");
    int32_t status = 0;

    // The scan finds what a live session holds, or its zeros below prove nothing.
    ProviderSessionHandle live = configure("PasswordHMAC", "<PasswordHMAC>", &kHmacSecret,
                                           ("</PasswordHMAC>" + digest).c_str(), &status);
    ASSERT_EQ(status, 0);
    EXPECT_GE(copiesInHeap(kHmacSecret), 1u) << "a live session's password";
    close(live);

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ProviderSessionHandle s =
            configure("PasswordHMAC", "<PasswordHMAC>", &kHmacSecret, ("</PasswordHMAC>" + digest).c_str(), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(protect(s), 0);
        close(s);

        s = configure("PasswordEncrypt", "<EncryptionPassword>", &kEncryptSecret, "</EncryptionPassword>", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(protect(s), 0);
        close(s);

        s = configure("GenericTrusted", "<version>3</version><passportID>", &kPassportSecret,
                      ("</passportID>" + digest).c_str(), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(protect(s, rc::kCapabilities), 0);
        close(s);

        s = configure("CSKHMAC", ("<version>2</version>" + digest).c_str(), nullptr, "", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(protect(s), 0);
        close(s);

        // Refused: the misspelled element's text is still a password.
        s = configure("PasswordEncrypt", "<encryptionPassword>", &kMisspelledSecret, "</encryptionPassword>",
                      &status);
        EXPECT_NE(status, 0);
        close(s);
    }

    // The CSK store keeps the one copy it needs to read the store again.
    EXPECT_LE(copiesInHeap(kStoreSecret), 1u) << kStoreSecret.label;
    for (const HeapSecret* secret : {&kHmacSecret, &kEncryptSecret, &kPassportSecret, &kMisspelledSecret})
        EXPECT_EQ(copiesInHeap(*secret), 0u) << secret->label;
}

// The sessions run in a child process of their own: a fresh heap, holding
// nothing of the other tests.
TEST(SecretsHeapTest, ClosedSessionsLeaveNoPasswordInTheHeap) {
    if (std::getenv(kRoleVariable) || std::getenv(kHeapStoreVariable)) GTEST_SKIP() << "the child's own run";
    vsktest::TempInstall scratch;
    const std::string store = scratch.path("heap-csk.store");
    const std::string passwordFile = scratch.path("heap-csk.password");
    std::string password;
    appendSecret(password, kStoreSecret);
    vsktest::writeFileText(passwordFile, password + "\n");
    std::string out;
    ASSERT_EQ(vsktest::runCommand(std::string("'") + VSKCTL_BIN + "' csk create --file '" + store + "' --password-file '" +
                                      passwordFile + "' 2>&1",
                                  &out),
              0)
        << out;
    const int status =
        vsktest::runInChildProcess("SecretsHeapChild.*", std::string(kHeapStoreVariable) + "=" + store, &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
