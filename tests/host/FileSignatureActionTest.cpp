// FileSignature through the C table: signatures made by the openssl command
// line over the file's characters other than blanks, tabs and line feeds,
// tampered files, broken signature files, the certificate setting and the
// built-in certificate.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CSKHostFixture.h"
#include "ErrorDocuments.h"

namespace {

using vsktest::CSKHostTest;
using vsktest::messageId;
using namespace std::string_literals;

// The test signing key and its certificate, made once per process with the
// openssl command line in the shared scratch directory.
struct SigningKey {
    // Path of the private key; openssl writes it beside the certificate.
    std::string key;   // private key file
    std::string cert;  // PEM certificate text
};

// Built once per process by the static initialiser. Across processes, the certificate file in the
// shared directory decides whether openssl runs again, so a pair made by an earlier process is
// reused.
const SigningKey& signingKey() {
    static const SigningKey made = [] {
        SigningKey k;
        const std::string dir = vsktest::sharedCSKDir();
        k.key = dir + "/filesig-key.pem";
        const std::string cert = dir + "/filesig-cert.pem";
        if (!vsktest::fileExists(cert)) {
            std::string out;
            // The certificate is written under a .new name and moved into place only after openssl
            // succeeds, so the existence check never sees a half-written file. The key is assumed
            // present whenever the certificate is.
            int rc = vsktest::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + k.key + "' -out '" +
                                             cert + ".new' -days 2 -subj /CN=test-file-signing 2>&1 && mv '" + cert +
                                             ".new' '" + cert + "'",
                                         &out);
            // ASSERT cannot be used in a lambda that returns a value, so a failure is only
            // recorded and the tests go on.
            EXPECT_EQ(rc, 0) << out;
        }
        k.cert = vsktest::readFileText(cert);
        return k;
    }();
    return made;
}

// Mixes spaces, a tab, a carriage return and line feeds. Signing strips spaces, tabs and line
// feeds, so the carriage return before the second line feed is part of what is signed.
const std::string kContent =
    "<release version=\"11.2\">\n"
    "\t<file name=\"bin/server\" digest=\"3f786850e387550fdab836ed7e6dc881de23001b\"/>\r\n"
    "    <note>keep   this   text</note>\n"
    "</release>\n";

class FileSignatureActionTest : public CSKHostTest {
protected:
    // Every test that verifies by path needs dataLocation set to file; without it, verify is
    // refused.
    ProviderSessionHandle fileSession() { return session("FileSignature", "<dataLocation>file</dataLocation>"); }

    std::string dataFile() { return install.path("data/release.xml"); }

    // Uses the test key's certificate in place of the built-in one.
    void useTestCertificate() { vsktest::writeFileText(install.path("configuration/filesignature.pem"), signingKey().cert); }

    // The release procedure: sign the characters other than blanks, tabs and
    // line feeds, base64 (with line breaks) into "<file>.signature".
    void sign(const std::string& file, const std::string& content) {
        vsktest::writeFileText(file, content);
        std::string out;
        // tr removes spaces, tabs and line feeds but keeps carriage returns. The stripped bytes
        // are signed with SHA-256, and base64 wraps the signature into lines.
        int rc = vsktest::runCommand("tr -d ' \\t\\n' < '" + file + "' | openssl dgst -sha256 -sign '" +
                                         signingKey().key + "' | base64 > '" + file + ".signature' 2>&1",
                                     &out);
        ASSERT_EQ(rc, 0) << out;
    }

    int32_t verify(ProviderSessionHandle s, const std::string& name, std::string* error = nullptr) {
        // Starts non-empty, so the expectation below proves the call cleared the output rather
        // than leaving it untouched.
        std::string out = "unset";
        int32_t status = call(false, s, name, nullptr, &out, error);
        EXPECT_EQ(out, "") << "nothing is returned";
        return status;
    }
};

TEST_F(FileSignatureActionTest, OpensslSignatureVerifiesAndIgnoresOnlyBlanksTabsAndLineFeeds) {
    useTestCertificate();
    ProviderSessionHandle s = fileSession();
    ASSERT_NE(s, nullptr);
    sign(dataFile(), kContent);
    // Allocation counts before and after must match: a successful verify leaves no host allocation
    // behind.
    const size_t before = vsktest::hostAllocations();
    std::string error;
    EXPECT_EQ(verify(s, dataFile(), &error), 0) << error;
    EXPECT_EQ(vsktest::hostAllocations(), before);

    struct Variant {
        const char* what;
        std::string content;
        bool verifies;
    };
    std::string oneChar = kContent;
    // find("11.2") + 3 is the '2', so the version becomes 11.3.
    oneChar[oneChar.find("11.2") + 3] = '3';
    std::string caseChange = kContent;
    caseChange[caseChange.find("keep")] = 'K';
    std::string withoutCarriageReturn = kContent;
    // Removes the only carriage return, which the signature covers.
    withoutCarriageReturn.erase(withoutCarriageReturn.find('\r'), 1);
    const std::vector<Variant> variants = {
        {"blanks, tabs and line feeds added and removed",
         "\n\n <release\tversion=\"11.2\"><file name=\"bin/server\"\n digest=\"3f786850e387550fdab836ed7e6dc881de"
         "23001b\"/>\r<note>keepthistext</note></release>   \t",
         true},
        {"one character changed", oneChar, false},
        {"case of one letter changed", caseChange, false},
        {"carriage return removed", withoutCarriageReturn, false},
        {"carriage return added", kContent + "\r", false},
        {"last character removed", kContent.substr(0, kContent.rfind('>')), false},
        {"NUL added", kContent + "\0"s, false},
        {"empty", "", false},
    };
    for (const Variant& v : variants) {
        vsktest::writeFileText(dataFile(), v.content);
        std::string document;
        const int32_t status = verify(s, dataFile(), &document);
        if (v.verifies) {
            EXPECT_EQ(status, 0) << v.what << ": " << document;
        } else {
            EXPECT_EQ(status, -13) << v.what;
            // Every tampered variant is a mismatch, and all are reported with the same message id.
            EXPECT_NE(document.find(messageId(0x9575981f)), std::string::npos) << v.what << ": " << document;
        }
    }
}

TEST_F(FileSignatureActionTest, EmptyAndBlankFilesVerifyAgainstTheirSignature) {
    useTestCertificate();
    ProviderSessionHandle s = fileSession();
    ASSERT_NE(s, nullptr);
    // Both files below are checked against the signature of empty content.
    sign(dataFile(), "");
    EXPECT_EQ(verify(s, dataFile()), 0);
    // Nothing remains once blanks, tabs and line feeds are stripped, so the empty content's
    // signature still matches.
    vsktest::writeFileText(dataFile(), " \t\n\n ");
    EXPECT_EQ(verify(s, dataFile()), 0);
}

TEST_F(FileSignatureActionTest, BrokenInputsFailWithoutCrashing) {
    useTestCertificate();
    ProviderSessionHandle s = fileSession();
    ASSERT_NE(s, nullptr);
    sign(dataFile(), kContent);
    // Kept to build broken signature files for other.xml; it signs kContent, not other.xml's
    // content.
    const std::string signature = vsktest::readFileText(dataFile() + ".signature");
    const std::string other = install.path("data/other.xml");
    std::filesystem::create_directories(install.path("data/folder"));
    // A directory named folder2.signature beside a regular file folder2, for the case where the
    // signature path is a directory.
    std::filesystem::create_directories(install.path("data/folder2.signature"));
    vsktest::writeFileText(install.path("data/folder2"), kContent);

    struct Broken {
        const char* what;
        std::string signatureText;  // written to other.xml.signature unless null-like
        bool writeSignature;
        std::string name;           // the file name handed over
        uint32_t message;           // 0: the action describes nothing; the document names the status
    };
    // Blank signature text and well-formed base64 of the wrong bytes reach the comparison and
    // report the mismatch id. An empty file, bad base64 and unreadable paths report the generic id
    // instead.
    const std::vector<Broken> cases = {
        {"missing signature file", "", false, other, 0},
        {"empty signature file", "", true, other, 0},
        {"signature file of blanks", " \n\t\n", true, other, 0x9575981f},
        {"bad base64", "!!" + signature, true, other, 0},
        {"single character in the last group", "QUJDR", true, other, 0},
        {"base64 of other bytes", "QUJD", true, other, 0x9575981f},
        {"signature truncated", signature.substr(0, signature.size() / 2), true, other, 0x9575981f},
        {"signature of other content", signature, true, other, 0x9575981f},
        {"missing data file", signature, false, install.path("data/missing.xml"), 0},
        {"data file is a directory", signature, false, install.path("data/folder"), 0},
        {"signature is a directory", signature, false, install.path("data/folder2"), 0},
        {"NUL inside the name", signature, false, dataFile() + "\0.x"s, 0},
        {"empty name", signature, false, "", 0},
    };
    vsktest::writeFileText(other, "<other/>");
    for (const Broken& c : cases) {
        // Removed before each case, so a signature written by an earlier case cannot leak into one
        // that writes none.
        std::filesystem::remove(other + ".signature");
        if (c.writeSignature) vsktest::writeFileText(other + ".signature", c.signatureText);
        std::string document;
        // Every broken input gives -13, whether it is a mismatch or an input that could not be
        // read.
        EXPECT_EQ(verify(s, c.name, &document), -13) << c.what;
        if (c.message) {
            EXPECT_NE(document.find(messageId(c.message)), std::string::npos) << c.what << ": " << document;
        } else {
            EXPECT_NE(document.find(messageId(0x957D0A16)), std::string::npos) << c.what << ": " << document;
        }
    }
    // The good pair still verifies afterwards.
    EXPECT_EQ(verify(s, dataFile()), 0);
}

TEST_F(FileSignatureActionTest, LocationAndOperations) {
    useTestCertificate();
    sign(dataFile(), kContent);
    ProviderSessionHandle unset = session("FileSignature");
    ProviderSessionHandle memory = session("FileSignature", "<dataLocation>memory</dataLocation>");
    ASSERT_NE(unset, nullptr);
    ASSERT_NE(memory, nullptr);
    std::string document;
    // A session with no dataLocation refuses to verify and names its own id.
    EXPECT_EQ(verify(unset, dataFile(), &document), -13);
    EXPECT_NE(document.find(messageId(0x95797626)), std::string::npos) << document;
    EXPECT_EQ(verify(memory, dataFile(), &document), -13);

    ProviderSessionHandle s = fileSession();
    ASSERT_NE(s, nullptr);
    std::string out;
    // The file session cannot protect: it returns -11 and leaves out empty.
    EXPECT_EQ(protect(s, dataFile(), &out, &document), -11);
    EXPECT_EQ(out, "");
    ProviderBuffer output{nullptr, 0};
    // Unprotect through the table with null inputs and a null error pointer returns -1 instead of
    // crashing.
    EXPECT_EQ(t.ProviderUnprotectData(s, nullptr, nullptr, nullptr, nullptr, &output, nullptr), -1);
}

TEST_F(FileSignatureActionTest, CertificateSetting) {
    sign(dataFile(), kContent);
    ProviderSessionHandle s = fileSession();
    ASSERT_NE(s, nullptr);
    const std::string setting = install.path("configuration/filesignature.pem");

    // Without the setting the built-in certificate is used: the test key is not its key.
    std::string document;
    // No setting file exists yet, so the built-in certificate is used and the test key's signature
    // does not match it.
    EXPECT_EQ(verify(s, dataFile(), &document), -13);
    EXPECT_NE(document.find(messageId(0x9575981f)), std::string::npos) << document;

    useTestCertificate();
    EXPECT_EQ(verify(s, dataFile()), 0);

    // A broken setting is an error, never a fall-back to the built-in certificate.
    vsktest::writeFileText(setting, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    // The unparsable setting gives its own id instead of a mismatch.
    EXPECT_EQ(verify(s, dataFile(), &document), -13);
    EXPECT_NE(document.find(messageId(0x957a22e6)), std::string::npos) << document;
    std::filesystem::remove(setting);
    // A directory at the setting path fails with the same id as an unparsable certificate.
    std::filesystem::create_directories(setting);
    EXPECT_EQ(verify(s, dataFile(), &document), -13);
    EXPECT_NE(document.find(messageId(0x957a22e6)), std::string::npos) << document;
    std::filesystem::remove(setting);

    // A certificate whose key algorithm OpenSSL does not know: rsaEncryption
    // turned into an unknown object identifier.
    std::string der;
    {
        // Parses the test certificate into DER, so one byte of its key algorithm identifier can be
        // changed.
        BIO* bio = BIO_new_mem_buf(signingKey().cert.data(), static_cast<int>(signingKey().cert.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(cert, nullptr);
        unsigned char* p = nullptr;
        // With *p null, i2d_X509 allocates the buffer and returns its length; the buffer is
        // released with OPENSSL_free.
        int n = i2d_X509(cert, &p);
        der.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
        OPENSSL_free(p);
        X509_free(cert);
    }
    const std::string rsaEncryption("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 11);
    const size_t at = der.find(rsaEncryption);
    ASSERT_NE(at, std::string::npos);
    // The pattern is 11 bytes long, so index 10 is its last byte; changing it leaves a well-formed
    // certificate whose key algorithm is unknown.
    der[at + 10] = '\x7F';
    // EVP_EncodeBlock writes 4 characters for each 3 bytes, rounded up, plus a terminating NUL:
    // 1000 bytes need 4 * 334 + 1 = 1337. The resize keeps only the returned length, which
    // excludes the NUL.
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    base64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&base64[0]),
                                                      reinterpret_cast<const unsigned char*>(der.data()),
                                                      static_cast<int>(der.size()))));
    std::string unknownKey = "-----BEGIN CERTIFICATE-----\n";
    // Splits the body into lines of 64 characters, as PEM expects.
    for (size_t i = 0; i < base64.size(); i += 64) unknownKey += base64.substr(i, 64) + "\n";
    vsktest::writeFileText(setting, unknownKey + "-----END CERTIFICATE-----\n");
    EXPECT_EQ(verify(s, dataFile(), &document), -13);
    EXPECT_NE(document.find(messageId(0x957a08b3)), std::string::npos) << document;

    // A key that cannot verify a SHA-256 signature at all: an error, not a mismatch.
    std::string out;
    // An Ed25519 certificate written straight to the setting path.
    ASSERT_EQ(vsktest::runCommand("openssl req -x509 -newkey ed25519 -nodes -keyout '" + install.path("ed.key") +
                                      "' -out '" + setting + "' -days 2 -subj /CN=ed 2>&1",
                                  &out),
              0)
        << out;
    EXPECT_EQ(verify(s, dataFile(), &document), -13);
    EXPECT_NE(document.find(messageId(0x9574361d)), std::string::npos) << document;
    // Two ids are expected: the action's own failure, and a second message carrying OpenSSL's
    // reason.
    EXPECT_NE(document.find(messageId(0x957E0551)), std::string::npos) << "OpenSSL's reason follows: " << document;
}

TEST_F(FileSignatureActionTest, BuiltInCertificateIsTheRepositoryPemAndAnRsaCertificate) {
    const std::string pem = vsktest::readFileText(std::string(VSK_SOURCE_DIR) + "/src/documents/FileSignatureCertificate.pem");
    const std::string inc = vsktest::readFileText(std::string(VSK_SOURCE_DIR) + "/src/documents/FileSignatureCertificate.inc");
    ASSERT_FALSE(pem.empty());
    // The .inc file holds the PEM inside a raw string literal. open + 6 skips the six characters
    // R"PEM(, and the length stops just before )PEM".
    const size_t open = inc.find("R\"PEM(");
    const size_t close = inc.rfind(")PEM\"");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(inc.substr(open + 6, close - open - 6), pem)
        << "FileSignatureCertificate.inc must hold FileSignatureCertificate.pem unchanged";

    std::string text;
    ASSERT_EQ(vsktest::runCommand("openssl x509 -noout -text -in '" + std::string(VSK_SOURCE_DIR) +
                                      "/src/documents/FileSignatureCertificate.pem' 2>&1",
                                  &text),
              0)
        << text;
    EXPECT_NE(text.find("rsaEncryption"), std::string::npos) << text;
    // The built-in file must hold only a certificate, never a private key.
    EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
