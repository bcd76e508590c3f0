// Trust-store synchronisation with a loopback content manager and identity
// renewal through a loopback automatic CA, seen through the C table. The
// certificate manager is configured once per process, so each scenario runs
// in a child process of its own.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "AutoCaPeer.h"
#include "CaSyncPeer.h"
#include "ChildProcess.h"
#include "PKCS7Fixture.h"

namespace {

namespace fx = vsktest::pkcs7fixture;

// Present only in child processes. Its value is "1" for the single-scenario children and the
// shared race directory for the Race child.
constexpr const char* kRoleVariable = "VSKTEST_AUTOCA_ROLE";
constexpr const char* kPartnerCADN = "C=CA, O=Partner, CN=Partner CA";
constexpr const char* kPartnerDN = "C=CA, O=Partner, CN=Partner Host";

// Returns the DER of a signed PKCS#7 message with the data embedded, or an empty string if signing
// or encoding fails. PKCS7_BINARY keeps the bytes free of MIME line-ending translation.
std::string signedBy(X509* cert, EVP_PKEY* key, const std::string& data) {
    fx::Bio in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    fx::Message p7(PKCS7_sign(cert, key, nullptr, in.get(), PKCS7_BINARY));
    unsigned char* out = nullptr;
    int n = p7 ? i2d_PKCS7(p7.get(), &out) : 0;
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(out);
    return der;
}

// Encrypts the data to the single certificate with AES-256-CBC and returns the DER, or an empty
// string on failure. sk_X509_free releases only the stack, not the certificate the caller still
// owns.
std::string envelopedTo(X509* cert, const std::string& data) {
    fx::Bio in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, cert);
    fx::Message p7(PKCS7_encrypt(recipients, in.get(), EVP_aes_256_cbc(), PKCS7_BINARY));
    sk_X509_free(recipients);
    unsigned char* out = nullptr;
    int n = p7 ? i2d_PKCS7(p7.get(), &out) : 0;
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(out);
    return der;
}

// The issuer and serial the first recipient of an enveloped message names.
bool addressedTo(const std::string& der, X509* cert) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    fx::Message p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    // Unparsable DER, or a message that is not enveloped, is not addressed to anyone. Only
    // recipient zero is compared, by issuer name and serial.
    if (!p7 || !PKCS7_type_is_enveloped(p7.get())) return false;
    PKCS7_RECIP_INFO* info = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
    return info && X509_NAME_cmp(info->issuer_and_serial->issuer, X509_get_issuer_name(cert)) == 0 &&
           ASN1_INTEGER_cmp(info->issuer_and_serial->serial, X509_get0_serialNumber(cert)) == 0;
}

// Returns an empty Cert when the DER does not parse.
fx::Cert fromDer(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return fx::Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The installation's CA and identity (expired when asked), written as a keystore.
struct Installation {
    // The CA key is generated per instance, while the identity key comes from the constructor so a
    // DSA key can be passed in.
    fx::Key caKey = fx::rsaKey(), idKey;
    fx::Cert ca, identity;
    explicit Installation(const std::string& keystore, bool expired, fx::Key identityKey = fx::rsaKey())
        : idKey(std::move(identityKey)) {
        ca = fx::makeCert(fx::kCADN, 1, caKey.get(), nullptr, nullptr, true, 3650);
        identity = fx::makeCert(fx::kIdentityDN, 1001, idKey.get(), ca.get(), caKey.get(), false, expired ? -1 : 365);
        EXPECT_TRUE(ca && identity);
        // The keystore holds the CA under alias "ca" and the identity under "encryption", both
        // protected with fx::kPassword.
        EXPECT_TRUE(fx::writeKeystore(keystore, {{ca.get(), caKey.get(), "ca"}, {identity.get(), idKey.get(), "encryption"}},
                                      fx::kPassword));
    }
};

// The PKCS#7 configuration plus the automatic-CA address and a memory data location.
std::string configuration(const std::string& keystore, const std::string& autoCaUrl) {
    return vsktest::pkcs7ConfigurationXml(keystore) + "<autoCA><uri><value>" + autoCaUrl +
           "</value></uri></autoCA><dataLocation>memory</dataLocation>";
}

class AutoCAHostChildTest : public vsktest::HostTest {
protected:
    void SetUp() override {
        // In an ordinary run these tests skip. They do real work only when a parent has set the
        // role variable.
        if (!std::getenv(kRoleVariable)) GTEST_SKIP() << "runs in a child process of another test";
        HostTest::SetUp();
    }
    // EXPECT rather than ASSERT, so the session is returned for use and closing even when setInfo
    // fails.
    ProviderSessionHandle session(const std::string& action, const std::string& settings) {
        ProviderSessionHandle s = open();
        std::string error;
        EXPECT_EQ(setInfo(s, "<setInfoDocument><action>" + action + "</action>" + settings + "</setInfoDocument>", &error),
                  0)
            << error;
        return s;
    }
    int32_t call(bool protect, ProviderSessionHandle s, const std::string& in, std::string* out,
                 std::string* error = nullptr) {
        // The provider's input buffer takes a non-const pointer, so the caller's string is copied
        // first.
        std::string copy = in;
        ProviderBuffer input{reinterpret_cast<uint8_t*>(&copy[0]), copy.size()};
        ProviderBuffer output{nullptr, 0};
        char* document = nullptr;
        auto fn = protect ? t.ProviderProtectData : t.ProviderUnprotectData;
        // Protect and unprotect share one signature. The output buffer and the error document are
        // copied out and then released with std::free.
        int32_t status = fn(s, &input, nullptr, nullptr, nullptr, &output, &document);
        *out = output.data ? std::string(reinterpret_cast<char*>(output.data), output.length) : "";
        if (error) *error = document ? document : "";
        std::free(output.data);
        std::free(document);
        return status;
    }
};

// A signer whose CA only the content manager knows: one synchronisation, then
// it verifies, and later verifications ask nobody. An answer authenticated
// with another password before that changes nothing.
TEST_F(AutoCAHostChildTest, TrustSync) {
    const std::string keystore = install.path("configuration/identity.p12");
    Installation installation(keystore, false);
    fx::Key partnerKey = fx::rsaKey();
    fx::Cert partnerCA = fx::makeCert(kPartnerCADN, 7, partnerKey.get(), nullptr, nullptr, true, 3650);
    fx::Cert partner = fx::makeCert(kPartnerDN, 8, partnerKey.get(), partnerCA.get(), partnerKey.get(), false);
    const std::string message = signedBy(partner.get(), partnerKey.get(), "from the partner");
    const std::string before = vsktest::readFileText(keystore);

    vsktest::CaSyncPeer::Options impostor;
    impostor.signingPassword = "not the installation's";
    vsktest::CaSyncPeer wrong(impostor, {partnerCA.get()});
    ProviderSessionHandle s = session("Sign", configuration(keystore, wrong.url()));
    std::string content, error;
    // The answer signed with the wrong password is rejected after the freshness request and before
    // any download. The keystore bytes stay as they were.
    EXPECT_EQ(call(false, s, message, &content, &error), -13);
    EXPECT_EQ(wrong.freshnessRequests(), 1);
    EXPECT_EQ(wrong.getRequests(), 0);
    EXPECT_EQ(vsktest::readFileText(keystore), before);
    close(s);

    vsktest::CaSyncPeer cm({}, {partnerCA.get()});
    s = session("Sign", configuration(keystore, cm.url()));
    // With the correct content manager, the first verification triggers one freshness request and
    // one download.
    ASSERT_EQ(call(false, s, message, &content, &error), 0) << error;
    EXPECT_EQ(content, "from the partner");
    EXPECT_EQ(cm.freshnessRequests(), 1);
    EXPECT_EQ(cm.getRequests(), 1);
    ASSERT_EQ(call(false, s, message, &content, &error), 0) << error;
    // The freshness count stays at 1, so the second verification asked the content manager
    // nothing.
    EXPECT_EQ(cm.freshnessRequests(), 1) << "verified locally";
    // The synchronised CA was written into the keystore file.
    EXPECT_NE(vsktest::readFileText(keystore), before);
    close(s);
}

// An expired identity is renewed before it is used: same kind and size of
// key, a certificate issued by the installation CA, and data encrypted to
// the old certificate still opens.
TEST_F(AutoCAHostChildTest, Renewal) {
    const std::string keystore = install.path("configuration/identity.p12");
    Installation installation(keystore, true);
    // Sealed before any renewal so that, after it, the old key must still open it.
    const std::string old = envelopedTo(installation.identity.get(), "sealed to the old identity");
    vsktest::AutoCaPeer ca(installation.ca.get(), installation.caKey.get());
    ASSERT_TRUE(ca.ok());

    ProviderSessionHandle s = session("Encrypt", configuration(keystore, ca.url()) + "<recipients>" +
                                                     vsktest::recipientXml(fx::kIdentityDN) + "</recipients>");
    std::string sealed, opened, error;
    // Encrypting with the expired identity makes the provider renew it first, so exactly one
    // certificate is issued.
    ASSERT_EQ(call(true, s, "sealed to the new identity", &sealed, &error), 0) << error;
    ASSERT_EQ(ca.issued(), 1);
    fx::Cert issued = fromDer(ca.answeredCertificates()[0]);
    ASSERT_TRUE(issued);
    EXPECT_TRUE(addressedTo(sealed, issued.get())) << "encrypted to the renewed certificate";
    // Verifies under the installation CA key, with the same RSA size as before and a public key
    // different from the old identity's.
    EXPECT_EQ(X509_verify(issued.get(), installation.caKey.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(issued.get())), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(issued.get())), 2048);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(issued.get()), installation.idKey.get()), 1);

    ASSERT_EQ(call(false, s, old, &opened, &error), 0) << error;
    EXPECT_EQ(opened, "sealed to the old identity");
    ASSERT_EQ(call(false, s, sealed, &opened, &error), 0) << error;
    EXPECT_EQ(opened, "sealed to the new identity");
    // Decrypting both messages issued no further certificate.
    EXPECT_EQ(ca.issued(), 1);
    close(s);
}

// Generates DSA parameters of the requested size, then a key from them. Any failing step returns
// an empty Key.
fx::Key dsaKey(int bits) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> paramCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    EVP_PKEY* params = nullptr;
    if (!paramCtx || EVP_PKEY_paramgen_init(paramCtx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), bits) <= 0 || EVP_PKEY_paramgen(paramCtx.get(), &params) <= 0)
        return fx::Key();
    fx::Key parameters(params);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(parameters.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0) return fx::Key();
    return fx::Key(key);
}

// An expired DSA signing identity is renewed before it signs: a new DSA key
// of the same size, a certificate from the installation CA, and the
// signature made with it verifies.
TEST_F(AutoCAHostChildTest, DsaRenewal) {
    const std::string keystore = install.path("configuration/identity.p12");
    fx::Key key = dsaKey(1024);
    ASSERT_TRUE(key);
    Installation installation(keystore, true, std::move(key));
    vsktest::AutoCaPeer ca(installation.ca.get(), installation.caKey.get());
    ASSERT_TRUE(ca.ok());

    ProviderSessionHandle s = session("Sign", configuration(keystore, ca.url()));
    std::string message, content, error;
    ASSERT_EQ(call(true, s, "signed after the renewal", &message, &error), 0) << error;
    ASSERT_EQ(ca.issued(), 1);
    // The CA accepted the DSA request without refusing any.
    EXPECT_EQ(ca.refused(), 0);
    fx::Cert issued = fromDer(ca.answeredCertificates()[0]);
    ASSERT_TRUE(issued);
    EXPECT_EQ(X509_verify(issued.get(), installation.caKey.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(issued.get())), EVP_PKEY_DSA);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(issued.get())), 1024);
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(issued.get()), installation.idKey.get()), 1);

    const unsigned char* p = reinterpret_cast<const unsigned char*>(message.data());
    fx::Message p7(d2i_PKCS7(nullptr, &p, static_cast<long>(message.size())));
    ASSERT_TRUE(p7 && PKCS7_type_is_signed(p7.get()));
    // With no extra certificates and flags 0, the signers are taken from the message itself. The
    // returned stack is freed below but its certificates are not.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
    ASSERT_NE(signers, nullptr);
    EXPECT_EQ(sk_X509_num(signers), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(signers, 0), issued.get()), 0) << "signed with the renewed certificate";
    sk_X509_free(signers);
    ASSERT_EQ(call(false, s, message, &content, &error), 0) << error;
    EXPECT_EQ(content, "signed after the renewal");
    // Verifying the renewed signature issued no further certificate.
    EXPECT_EQ(ca.issued(), 1);
    close(s);
}

// One of two processes racing to renew the same expired identity: configures,
// says it is ready, waits for the go, encrypts, and writes its status.
TEST_F(AutoCAHostChildTest, Race) {
    const std::string dir = std::getenv(kRoleVariable);
    const std::string keystore = dir + "/identity.p12";
    // The pid names this child's ready and done files, so the two children never collide.
    const std::string me = std::to_string(getpid());
    ProviderSessionHandle s = session("Encrypt", configuration(keystore, vsktest::readFileText(dir + "/url")) +
                                                     "<recipients>" + vsktest::recipientXml(fx::kIdentityDN) +
                                                     "</recipients>");
    vsktest::writeFileText(dir + "/ready." + me, "");
    // Polls every 100 ms for up to 600 rounds, about 60 seconds, then encrypts even if go never
    // appeared.
    for (int i = 0; i < 600 && !vsktest::fileExists(dir + "/go"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string sealed, error;
    const int32_t status = call(true, s, "raced", &sealed, &error);
    // Writes the status, a space and the error text. The parent checks that each file starts with
    // "0 ".
    vsktest::writeFileText(dir + "/done." + me, std::to_string(status) + " " + error);
    EXPECT_EQ(status, 0) << error;
    close(s);
}

TEST(AutoCAHostTest, UnknownIssuerIsSynchronisedOnce) {
    // expectChildPasses runs the named child test with the role variable set to 1.
    vsktest::expectChildPasses("AutoCAHostChildTest.TrustSync", std::string(kRoleVariable) + "=1");
}

TEST(AutoCAHostTest, ExpiredIdentityIsRenewedThroughTheAutomaticCA) {
    vsktest::expectChildPasses("AutoCAHostChildTest.Renewal", std::string(kRoleVariable) + "=1");
}

TEST(AutoCAHostTest, ExpiredDsaIdentityIsRenewedWithADsaKeyThroughTheAutomaticCA) {
    vsktest::expectChildPasses("AutoCAHostChildTest.DsaRenewal", std::string(kRoleVariable) + "=1");
}

// Two processes renew the same expired identity at once, and the automatic CA must issue only one
// certificate.
TEST(AutoCAHostTest, TwoProcessesRenewingAtOnceMakeOneCertificate) {
    vsktest::TempInstall install;
    const std::string dir = install.path("race");
    std::filesystem::create_directories(dir);
    Installation installation(dir + "/identity.p12", true);
    vsktest::AutoCaPeer ca(installation.ca.get(), installation.caKey.get(), "kvrtwe", 120);
    ASSERT_TRUE(ca.ok());
    ca.setDelayMilliseconds(300);  // keeps the first renewal open while the other process arrives
    vsktest::writeFileText(dir + "/url", ca.url());

    // The children re-execute this same test binary, filtered to the Race test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    pid_t children[2];
    for (pid_t& child : children) {
        child = fork();
        if (child == 0) {
            const std::string log = dir + "/output." + std::to_string(getpid());
            // The child's stdout goes to output.<pid>, which the parent prints if that child
            // fails.
            if (std::FILE* out = std::fopen(log.c_str(), "w")) dup2(fileno(out), 1);
            setenv(kRoleVariable, dir.c_str(), 1);
            execl(self.c_str(), self.c_str(), "--gtest_filter=AutoCAHostChildTest.Race", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves the parent's gtest state and exit handlers
            // alone.
            _exit(127);
        }
        ASSERT_GT(child, 0);
    }
    auto count = [&](const char* prefix) {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            n += entry.path().filename().string().rfind(prefix, 0) == 0;
        return n;
    };
    // Waits up to 1200 rounds of 100 ms, about 120 seconds, for both children to be configured.
    for (int i = 0; i < 1200 && count("ready.") < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count("ready."), 2);
    // Releasing both children with one file makes their encryptions, and so their renewals, start
    // together.
    vsktest::writeFileText(dir + "/go", "");
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << status << vsktest::readFileText(dir + "/output." + std::to_string(child));
    }
    EXPECT_EQ(count("done."), 2);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("done.", 0) == 0) {
            EXPECT_EQ(vsktest::readFileText(entry.path().string()).substr(0, 2), "0 ");
        }
    }
    // Two renewals that overlapped still produced only one issued certificate.
    EXPECT_EQ(ca.issued(), 1);
}

}  // namespace
