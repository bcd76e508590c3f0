// No secret reaches a log, a trace, an error document or a get-info answer:
// every action runs with distinctive passwords, keys and CSK bytes, with the
// debug level and the CGI logging switch on, through its good and failure
// paths; then every file of the installation, every document and the child's
// own output are searched for each secret raw, in hex (both cases) and in
// base64 (at each of the three alignments a secret can have inside a longer
// base64 text).
#include <filesystem>
#include <string>
#include <vector>

#include "ActionRecipes.h"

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
         m.cskXml + "<PasswordHMAC>" + wrong + "</PasswordHMAC>" + rc::digestXml("SHA-256"), false,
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
    for (const Failure& f : failures) {
        const int32_t status = attempt(f.action, f.settings, f.protect, f.first, f.second);
        if (f.mustFail) {
            EXPECT_NE(status, 0) << f.what;
        }
    }
    EXPECT_NE(documents.find("<errorMessage>"), std::string::npos) << "the failure paths made error documents";

    // The logs must hold what the switches promise, or the search proves nothing.
    const std::string log = vsktest::readFileText(install.path("logs/vskprovider.log"));
    EXPECT_NE(log.find("\tdebug\t"), std::string::npos) << "records at the debug level";
    EXPECT_FALSE(vsktest::readFileText(install.path("logs/cryptointernal_cpp.log")).empty())
        << "the CGI logging switch writes its own log";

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

// Runs the child with the debug level on from its start, then searches its
// output (the tests' own messages, anything the provider printed).
TEST(SecretsTest, NoSecretReachesALogATraceOrADocument) {
    if (std::getenv(kRoleVariable)) GTEST_SKIP() << "the child's own run";
    std::string out;
    const int status =
        vsktest::runInChildProcess("SecretsChild.*", std::string(kRoleVariable) + "=1 VSK_LOG_LEVEL=debug", &out);
    const std::string leak = leakIn(out, fixedSecrets());
    EXPECT_EQ(leak, "") << "in the child's output";
    // The output is shown only when it holds no secret.
    EXPECT_EQ(status, 0) << (leak.empty() ? out : "(output withheld)");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << (leak.empty() ? out : "(output withheld)");
}

}  // namespace
