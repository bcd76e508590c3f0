// Sign, Encrypt and SignAndEncrypt through the C table, against the openssl
// command line in both directions: messages the provider makes open and
// verify there, messages made there open and verify in the provider, every
// cipher of the table, an identity after rollover, files, damaged input and
// identity problems of other installations (in vskctl processes).
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ErrorDocuments.h"
#include "OutputFiles.h"
#include "PKCS7Fixture.h"
#include "SetInfoXml.h"

namespace {

using vsktest::messageTag;
using vsktest::PKCS7HostTest;
using vsktest::readFileText;
using vsktest::recipientXml;
namespace fx = vsktest::pkcs7fixture;

// Besides plain text, the literal holds a CR LF pair, a bare LF, an embedded NUL and the bytes
// 0x01, 0x02 and 0xff. Any line-ending translation or C-string handling would change the bytes,
// and the exact comparisons would catch it. The length sizeof kRaw - 1 drops only the NUL the
// literal adds at its end. Because std::string(ptr, len) copies by length, the embedded NUL is
// kept.
const char kRaw[] = "first line\r\nsecond line\n\0\x01\x02\xff tail";
// The 3000 trailing 'x' bytes make the content run over many cipher blocks, not just one or two.
const std::string kData = std::string(kRaw, sizeof kRaw - 1) + std::string(3000, 'x');

// Builds deterministic binary content of any length from the formula below, so large inputs need
// no fixture files.
std::string pattern(size_t length) {
    std::string s(length, '\0');
    // The byte is (i * 131 + 7) mod 256. For example, i = 0 gives 7, i = 1 gives 138 and i = 2
    // gives 269 & 0xFF = 13. Since 131 is odd, the sequence covers all 256 byte values before it
    // repeats.
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

// Decodes DER into a PKCS7 structure and hands it to fx::Message. The pointer is null when
// decoding fails, so every caller tests the result with ! before touching it.
fx::Message parse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return fx::Message(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// Serials of the certificates an enveloped message is addressed to, in
// ascending order (DER sorts the recipient infos by their encoding).
std::vector<long> recipientSerials(const std::string& der) {
    std::vector<long> serials;
    fx::Message m = parse(der);
    // Unparsable or non-enveloped input gives an empty vector, which then fails any comparison
    // against an expected list of serials.
    if (!m || !PKCS7_type_is_enveloped(m.get())) return serials;
    STACK_OF(PKCS7_RECIP_INFO)* infos = m->d.enveloped->recipientinfo;
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(infos); ++i)
        serials.push_back(ASN1_INTEGER_get(sk_PKCS7_RECIP_INFO_value(infos, i)->issuer_and_serial->serial));
    // The expected vectors in the tests are written in ascending order, so after this sort they
    // compare however the infos were encoded.
    std::sort(serials.begin(), serials.end());
    return serials;
}

// The length of the content key, as the recipient with `serial` and `key` recovers it.
size_t contentKeyLength(const std::string& der, long serial, EVP_PKEY* key) {
    fx::Message m = parse(der);
    if (!m || !PKCS7_type_is_enveloped(m.get())) return 0;
    STACK_OF(PKCS7_RECIP_INFO)* infos = m->d.enveloped->recipientinfo;
    // Recipients are matched by serial only. The first info with the wanted serial decides the
    // result, and a serial that is absent falls through to the final return of 0.
    for (int i = 0; i < sk_PKCS7_RECIP_INFO_num(infos); ++i) {
        PKCS7_RECIP_INFO* info = sk_PKCS7_RECIP_INFO_value(infos, i);
        if (ASN1_INTEGER_get(info->issuer_and_serial->serial) != serial) continue;
        // The recipient's private key unwraps the encrypted content key, using the context's
        // default parameters; no padding is set here.
        std::unique_ptr<EVP_PKEY_CTX, fx::Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new(key, nullptr));
        unsigned char out[512];
        // The length goes in as the buffer's capacity, and EVP_PKEY_decrypt replaces it with the
        // number of bytes recovered, for example 24 for a 3DES content key.
        size_t length = sizeof out;
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), out, &length, ASN1_STRING_get0_data(info->enc_key),
                             static_cast<size_t>(ASN1_STRING_length(info->enc_key))) != 1) {
            // Any failure gives 0. No expected key length in the cipher table is 0, so a failed
            // unwrap shows up as a mismatch.
            return 0;
        }
        return length;
    }
    return 0;
}

// The content cipher of an enveloped message and, for RC2, its key bits.
std::pair<int, int> contentCipher(const std::string& der) {
    fx::Message m = parse(der);
    if (!m || !PKCS7_type_is_enveloped(m.get())) return {NID_undef, 0};
    // Reads the content-encryption algorithm of the enveloped data, where the cipher OID and its
    // parameters live.
    X509_ALGOR* alg = m->d.enveloped->enc_data->algorithm;
    int nid = OBJ_obj2nid(alg->algorithm);
    int bits = 0;
    if (nid == NID_rc2_cbc) {
        long version = 0;
        unsigned char iv[16];
        // RC2 parameters carry a version integer and an IV, and this call reads both; only the
        // version is used here. The return value is ignored, so on failure the version stays 0 and
        // the bits become 0.
        ASN1_TYPE_get_int_octetstring(alg->parameter, &version, iv, sizeof iv);
        // Maps the RC2 version to effective key bits: 160 gives 40, 58 gives 128 and 120 gives 64.
        // Any other version is returned as it is. The table's "RC2-40" case therefore expects 40
        // and "RC2" expects 128.
        bits = version == 160 ? 40 : version == 58 ? 128 : version == 120 ? 64 : static_cast<int>(version);
    }
    return {nid, bits};
}

using vsktest::firstMessage;

// Checks that a call failed with status -13 and that the first message of the error document
// begins with the tag for `id`. rfind(tag, 0) can only match at position 0, so comparing it with 0
// is a prefix test. The do/while(0) lets the macro stand as one statement after an if.
#define EXPECT_FAILS_WITH(status, error, id)                                        \
    do {                                                                           \
        EXPECT_EQ(status, -13);                                                    \
        EXPECT_EQ(firstMessage(error).rfind(messageTag(id), 0), 0u) << (error);    \
    } while (0)

// Wraps recipient elements in the recipients list that the setInfo documents carry.
std::string recipientsXml(const std::string& items) { return "<recipients>" + items + "</recipients>"; }

class PKCS7ActionTest : public PKCS7HostTest {
protected:
    // Names the server's own identity by subject only, with no file or certificate data.
    std::string ourIdentity() { return recipientXml(fx::kIdentityDN); }
    // Names the peer by the base64 of its DER certificate, leaving subject and file empty, so the
    // certificate data alone must identify the recipient.
    std::string peerByData() { return recipientXml("", "", fx::base64(fx::der(pki().peer.get()))); }
};

// --- Sign -------------------------------------------------------------------

TEST_F(PKCS7ActionTest, SignedMessagesVerifyWithTheCommandLine) {
    // One Sign session serves every size below, so the same session both protects and unprotects
    // repeatedly.
    ProviderSessionHandle s = session("Sign");
    ASSERT_NE(s, nullptr);
    // The sizes 1 byte, kData and 200000 bytes cover a minimal message, binary bytes with line
    // breaks, and content far larger than a single buffer.
    for (const std::string& data : {std::string("x"), kData, pattern(200000)}) {
        SCOPED_TRACE("data of " + std::to_string(data.size()) + " bytes");
        std::string der, error, content;
        ASSERT_EQ(protect(s, data, &der, &error), 0) << error;
        fx::Message m = parse(der);
        ASSERT_TRUE(m && PKCS7_type_is_signed(m.get())) << "DER signed data";
        // A detached signature would leave the content out of the DER, and the verify command
        // below expects it inside.
        EXPECT_FALSE(PKCS7_get_detached(m.get())) << "content included";

        std::string out;
        // The command line checks the chain against the test CA, writes the signer certificate to
        // signer.pem and writes the recovered content to a file.
        ASSERT_EQ(openssl("smime -verify -binary -inform DER -in " + writeTemp("m.der", der) + " -CAfile " +
                          pki().path("ca.pem") + " -signer " + file("signer.pem") + " -out " + file("content"), &out),
                  0) << out;
        EXPECT_EQ(readFileText(file("content")), data);
        // Comparing PEM text proves the signer certificate is the identity's current certificate
        // and not some other certificate issued by the CA.
        EXPECT_EQ(readFileText(file("signer.pem")), fx::pem(pki().identity.get())) << "signed with the identity";

        // Checks the same message the other way round: the provider verifies its own output and
        // then reports the signer among its originators.
        ASSERT_EQ(unprotect(s, der, &content, &error), 0) << error;
        EXPECT_EQ(content, data);
        EXPECT_EQ(originators(s), std::vector<std::string>{fx::kIdentityDN});
    }
    std::string der;
    // A protect call after an unprotect must clear the originators left from verifying.
    ASSERT_EQ(protect(s, "more", &der), 0);
    EXPECT_TRUE(originators(s).empty()) << "protect empties originators";
}

TEST_F(PKCS7ActionTest, CommandLineSignaturesUnprotectWithTheirSigners) {
    const std::string data = writeTemp("data", kData);
    // peer.pem and peer2.pem are both used with peer.key, so the two certificates share one
    // private key.
    const std::string peer = " -signer " + pki().path("peer.pem") + " -inkey " + pki().path("peer.key");
    const std::string peer2 = " -signer " + pki().path("peer2.pem") + " -inkey " + pki().path("peer.key");
    struct Case {
        std::string command;
        std::vector<std::string> signers;
    } cases[] = {
        {"smime -sign -binary -nodetach -outform DER" + peer, {fx::kPeerDN}},
        {"smime -sign -binary -nodetach -outform DER" + peer + peer2, {fx::kPeerDN, fx::kPeer2DN}},
        {"cms -sign -binary -nodetach -outform DER -md sha512" + peer2, {fx::kPeer2DN}},
        // The identity's own earlier certificate is still issued by the CA.
        {"smime -sign -binary -nodetach -outform DER -signer " + pki().path("old-identity.pem") + " -inkey " +
             pki().path("old-identity.key"), {fx::kIdentityDN}},
    };
    ProviderSessionHandle s = session("Sign");
    ASSERT_NE(s, nullptr);
    // Each command produces m.der afresh. The provider must recover kData and list the signers'
    // subjects in the order the command gave them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out, content, error;
        ASSERT_EQ(openssl(c.command + " -in " + data + " -out " + file("m.der"), &out), 0) << out;
        ASSERT_EQ(unprotect(s, readFileText(file("m.der")), &content, &error), 0) << error;
        EXPECT_EQ(content, kData);
        // The case with two -signer options expects two originators, which shows that every signer
        // of a message is reported.
        EXPECT_EQ(originators(s), c.signers);
    }
    std::string der;
    // A protect call empties the originators here as well, whatever the last unprotect reported.
    ASSERT_EQ(protect(s, kData, &der), 0);
    EXPECT_TRUE(originators(s).empty());
}

TEST_F(PKCS7ActionTest, SignaturesTheServerCannotTrustAreRefused) {
    const std::string data = writeTemp("data", kData);
    const std::string peer = " -signer " + pki().path("peer.pem") + " -inkey " + pki().path("peer.key");
    // stranger.pem is signed with peer.key but is not issued by the test CA, so the signature
    // itself is valid while the chain cannot be built.
    const std::string stranger = " -signer " + pki().path("stranger.pem") + " -inkey " + pki().path("peer.key");
    // The lambda returns a value, so it can only use EXPECT here; gtest's ASSERT macros need a
    // function returning void.
    auto make = [&](const std::string& command) {
        std::string out;
        EXPECT_EQ(openssl(command + " -in " + data + " -out " + file("m.der"), &out), 0) << out;
        return readFileText(file("m.der"));
    };
    // With -nodetach and -binary the content sits inside the DER as plain octets. The search for
    // "second line" therefore finds it, and changing one letter leaves the DER parsable but breaks
    // the digest.
    std::string tampered = make("smime -sign -binary -nodetach -outform DER" + peer);
    size_t at = tampered.find("second line");
    ASSERT_NE(at, std::string::npos);
    tampered[at] = 'S';
    struct Case {
        const char* what;
        std::string message;
    } cases[] = {
        {"issued by an unknown CA", make("smime -sign -binary -nodetach -outform DER" + stranger)},
        {"unknown CA, its certificate in the message",
         make("smime -sign -binary -nodetach -outform DER -certfile " + pki().path("foreign-ca.pem") + stranger)},
        {"content changed", tampered},
        {"detached signature", make("smime -sign -binary -outform DER" + peer)},
        {"no certificates in the message", make("smime -sign -binary -nodetach -nocerts -outform DER" + peer)},
    };
    ProviderSessionHandle s = session("Sign");
    ASSERT_NE(s, nullptr);
    std::string own, content, error;
    // A first successful round trip sets the originators to the identity's subject, so the loop
    // below can check that refusals leave them as they were.
    ASSERT_EQ(protect(s, kData, &own), 0);
    ASSERT_EQ(unprotect(s, own, &content), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refusal must carry the verification message, whether the failure comes from trust,
        // a digest mismatch, detached content or missing certificates.
        int32_t status = unprotect(s, c.message, &content, &error);
        EXPECT_FAILS_WITH(status, error, 0x9575981fu);
        // The originators keep the subject from the earlier successful unprotect; a refused
        // message does not overwrite them.
        EXPECT_EQ(originators(s), std::vector<std::string>{fx::kIdentityDN}) << "a refused message names no one";
    }
}

// --- Encrypt ----------------------------------------------------------------

TEST_F(PKCS7ActionTest, EnvelopesOpenWithTheCommandLineForEveryCipher) {
    // RC4-40 travels under the RC4 identifier: its key length is that of the
    // content key the recipient recovers.
    struct Case {
        // The cipher name as it goes into the settings; an empty name sends no cipher element at
        // all.
        const char* name;
        // The OID expected in the content-encryption algorithm.
        int nid;
        // The effective RC2 key bits that contentCipher reports, and 0 for every other cipher.
        int rc2Bits;
        // The length in bytes of the content key the peer recovers, which tells RC4-40 and RC2-40
        // apart from their full-length forms.
        size_t keyBytes;
    } cases[] = {
        {"3DES", NID_des_ede3_cbc, 0, 24},      {"RC2", NID_rc2_cbc, 128, 16},         {"RC4", NID_rc4, 0, 16},
        {"RC2-40", NID_rc2_cbc, 40, 5},         {"RC4-40", NID_rc4, 0, 5},             {"DES", NID_des_cbc, 0, 8},
        {"DES-CBC", NID_des_cbc, 0, 8},         {"BF", NID_bf_cbc, 0, 16},             {"CAST5", NID_cast5_cbc, 0, 16},
        {"AES", NID_aes_128_cbc, 0, 16},        {"AES-128", NID_aes_128_cbc, 0, 16},   {"AES-128-CBC", NID_aes_128_cbc, 0, 16},
        {"AES256", NID_aes_256_cbc, 0, 32},     {"AES-256", NID_aes_256_cbc, 0, 32},   {"AES-256-CBC", NID_aes_256_cbc, 0, 32},
        {"AES-256-ECB", NID_aes_256_ecb, 0, 32}, {"", NID_aes_256_cbc, 0, 32},  // none configured
    };
    // The peer (serial 2001) is given by certificate data and the identity by subject, so every
    // envelope has two recipients.
    const std::string recipients = recipientsXml(peerByData() + ourIdentity());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("cipher '") + c.name + "'");
        // The final case with an empty name shows the default: with no cipher configured, the
        // provider uses AES-256-CBC.
        ProviderSessionHandle s = session("Encrypt", recipients + (*c.name ? vsktest::cipherXml(c.name) : ""));
        ASSERT_NE(s, nullptr);
        std::string der, error, out, content;
        ASSERT_EQ(protect(s, kData, &der, &error), 0) << error;
        EXPECT_EQ(contentCipher(der), std::make_pair(c.nid, c.rc2Bits));
        // Serial 2001 is the peer's certificate, and unwrapping with the peer's key proves the
        // peer can read the envelope and not just the identity.
        EXPECT_EQ(contentKeyLength(der, 2001, pki().peerKey.get()), c.keyBytes);
        EXPECT_EQ(recipientSerials(der), (std::vector<long>{fx::kIdentitySerial, 2001}));

        // The command loads the legacy provider next to the default one. This lets it decrypt the
        // older ciphers in the table, such as RC2, RC4, DES, Blowfish and CAST5, which OpenSSL
        // keeps there.
        ASSERT_EQ(openssl("smime -decrypt -binary -inform DER -provider default -provider legacy -in " +
                          writeTemp("m.der", der) + " -recip " + pki().path("peer.pem") + " -inkey " +
                          pki().path("peer.key") + " -out " + file("content"), &out), 0) << out;
        EXPECT_EQ(readFileText(file("content")), kData);
        // The provider opens its own envelope through the identity's recipient info, which is why
        // every envelope includes the identity.
        ASSERT_EQ(unprotect(s, der, &content, &error), 0) << error;
        EXPECT_EQ(content, kData);
    }
}

TEST_F(PKCS7ActionTest, CipherNamesAreExactAndTheChoiceStays) {
    int32_t status;
    std::string error, der;
    // The lowercase "aes-256-cbc" is refused even though "AES-256-CBC" is accepted, so names match
    // exactly, case included, and the failure surfaces when the session is created.
    ProviderSessionHandle s = rawSession("<setInfoDocument><action>Encrypt</action>" + recipientsXml(ourIdentity()) +
                                             vsktest::cipherXml("aes-256-cbc") + "</setInfoDocument>", &status, &error);
    EXPECT_FAILS_WITH(status, error, 0x9573e8c7u);
    EXPECT_NE(firstMessage(error).find("aes-256-cbc"), std::string::npos) << "names the refused cipher";

    s = session("Encrypt", recipientsXml(ourIdentity()) + vsktest::cipherXml("3DES"));
    ASSERT_NE(s, nullptr);
    // "Blowfish" is not in the table (only "BF" is), so setInfo returns -13.
    EXPECT_EQ(setInfo(s, "<setInfoDocument>" + vsktest::cipherXml("Blowfish") + "</setInfoDocument>", &error), -13);
    // Two protect calls in a row both use 3DES, showing that the earlier choice survives both the
    // refused setInfo and a protect.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(protect(s, kData, &der, &error), 0) << error;
        EXPECT_EQ(contentCipher(der).first, NID_des_ede3_cbc) << "a refused name leaves the earlier choice";
    }
    // A valid name set later does replace the cipher chosen when the session was created.
    EXPECT_EQ(setInfo(s, "<setInfoDocument>" + vsktest::cipherXml("AES-128") + "</setInfoDocument>", &error), 0)
        << error;
    ASSERT_EQ(protect(s, kData, &der, &error), 0) << error;
    EXPECT_EQ(contentCipher(der).first, NID_aes_128_cbc);
}

TEST_F(PKCS7ActionTest, CommandLineEnvelopesOpenAlsoForTheRolledOverIdentity) {
    const std::string data = writeTemp("data", kData);
    struct Case {
        const char* what;
        std::string certificates;
        bool opens;
    } cases[] = {
        {"current identity", pki().path("identity.pem"), true},
        {"identity before the rollover", pki().path("old-identity.pem"), true},
        {"someone else, then the earlier identity", pki().path("peer.pem") + " " + pki().path("old-identity.pem"), true},
        {"someone else only", pki().path("peer.pem"), false},
    };
    // Neither session is given recipients; unprotect decrypts with the keystore's keys alone.
    ProviderSessionHandle encrypt = session("Encrypt");
    ProviderSessionHandle both = session("SignAndEncrypt");
    ASSERT_TRUE(encrypt && both);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out, content, error;
        // The command line encrypts with AES-256 to every certificate listed, so the case with two
        // certificates produces two recipient infos.
        ASSERT_EQ(openssl("smime -encrypt -binary -outform DER -aes256 -in " + data + " -out " + file("m.der") + " " +
                          c.certificates, &out), 0) << out;
        const std::string der = readFileText(file("m.der"));
        int32_t status = unprotect(encrypt, der, &content, &error);
        // The third case puts a recipient info for someone else first, so the provider must look
        // past infos it cannot use and find the earlier identity.
        if (c.opens) {
            ASSERT_EQ(status, 0) << error;
            EXPECT_EQ(content, kData);
        } else {
            // When no recipient info belongs to the server, Encrypt and SignAndEncrypt refuse with
            // the same message.
            EXPECT_FAILS_WITH(status, error, 0x957acfcfu);
            EXPECT_FAILS_WITH(unprotect(both, der, &content, &error), error, 0x957acfcfu);
        }
    }
}

TEST_F(PKCS7ActionTest, RecipientsComeFromCertificateDataSubjectOrFile) {
    const std::string peerPem = pki().path("peer.pem");
    std::string peerB64 = fx::base64(fx::der(pki().peer.get()));
    std::string wrapped;
    // Splits the base64 into 64-character lines, each ending in a newline, so certificate data
    // with embedded line breaks is also accepted.
    for (size_t i = 0; i < peerB64.size(); i += 64) wrapped += peerB64.substr(i, 64) + "\n";
    struct Case {
        const char* what;
        std::string recipients;
        std::vector<long> serials;  // empty: refused with `message`
        // The message tag expected when the case is refused; it is 0 for cases that succeed.
        uint32_t message;
    } cases[] = {
        {"x509Data before subject", recipientXml(fx::kIdentityDN, "", peerB64), {2001}, 0},
        {"x509Data with line breaks", recipientXml("", "", wrapped), {2001}, 0},
        {"x509Data not a certificate: subject rules", recipientXml(fx::kIdentityDN, "", "bm90IGEgY2VydA=="),
         {fx::kIdentitySerial}, 0},
        {"our subject needs no file", recipientXml("c=CA,o=Example Test ,  cn=Server Identity"), {fx::kIdentitySerial},
         0},
        {"subject found in a file", recipientXml(fx::kPeerDN, peerPem), {2001}, 0},
        {"two recipients", peerByData() + recipientXml(fx::kIdentityDN), {fx::kIdentitySerial, 2001}, 0},
        {"file holds another subject", recipientXml(fx::kPeer2DN, peerPem), {}, 0x9575f3af},
        {"subject without a file", recipientXml(fx::kPeerDN), {}, 0x9575f3af},
        {"bad x509Data, subject without a file", recipientXml(fx::kPeerDN, "", "AAAA"), {}, 0x9575f3af},
        {"missing file", recipientXml(fx::kPeerDN, pki().path("none.pem")), {}, 0x9575f3af},
        {"nobody named", recipientXml(""), {}, 0x9575f3af},
        {"one good, one unknown", ourIdentity() + recipientXml(fx::kStrangerDN), {}, 0x9575f3af},
    };
    // Cases run in separate sessions, so the recipients one case configures cannot leak into the
    // next. Going by the expectations: certificate data comes before the subject, invalid data
    // falls back to the subject, and one unknown name refuses the whole list. The "our subject"
    // case writes its subject by hand, with lowercase attribute names and stray spaces, and still
    // expects the identity's serial.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProviderSessionHandle s = session("Encrypt", recipientsXml(c.recipients));
        ASSERT_NE(s, nullptr);
        std::string der, error;
        int32_t status = protect(s, kData, &der, &error);
        if (c.serials.empty()) {
            EXPECT_FAILS_WITH(status, error, c.message);
        } else {
            ASSERT_EQ(status, 0) << error;
            EXPECT_EQ(recipientSerials(der), c.serials);
        }
    }

    // No recipients at all; then a list set later replaces it, and shrinks.
    ProviderSessionHandle s = session("Encrypt");
    std::string der, error;
    // A session with no recipients at all fails with a different message than one whose recipients
    // cannot be resolved.
    EXPECT_FAILS_WITH(protect(s, kData, &der, &error), error, 0x957744aau);
    // A recipients list set later replaces the session's list. The next setInfo shrinks it to the
    // peer alone, and the envelope then has one recipient info.
    ASSERT_EQ(setInfo(s, "<setInfoDocument>" + recipientsXml(ourIdentity() + peerByData()) + "</setInfoDocument>"), 0);
    ASSERT_EQ(protect(s, kData, &der), 0);
    EXPECT_EQ(recipientSerials(der), (std::vector<long>{fx::kIdentitySerial, 2001}));
    ASSERT_EQ(setInfo(s, "<setInfoDocument>" + recipientsXml(peerByData()) + "</setInfoDocument>"), 0);
    ASSERT_EQ(protect(s, kData, &der), 0);
    EXPECT_EQ(recipientSerials(der), std::vector<long>{2001});
}

// --- SignAndEncrypt ---------------------------------------------------------

TEST_F(PKCS7ActionTest, SignAndEncryptInteroperatesBothWays) {
    // Each section below reuses these buffers: the first runs from provider to command line, the
    // second from command line to provider, the third from provider to provider.
    std::string der, out, content, error;
    // Provider to command line: decrypt, then verify.
    ProviderSessionHandle s =
        session("SignAndEncrypt", recipientsXml(recipientXml(fx::kPeerDN, pki().path("peer.pem"))) +
                                      vsktest::cipherXml("AES-128-CBC"));
    // The peer is named by subject plus a certificate file, and the cipher is AES-128-CBC. The
    // assertion after protect confirms the outer envelope uses that cipher.
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(protect(s, kData, &der, &error), 0) << error;
    EXPECT_EQ(contentCipher(der).first, NID_aes_128_cbc);
    // Decrypting yields inner.der, which is itself a signed message. This shows SignAndEncrypt
    // signs first and then encrypts the signed DER.
    ASSERT_EQ(openssl("smime -decrypt -binary -inform DER -in " + writeTemp("m.der", der) + " -recip " +
                      pki().path("peer.pem") + " -inkey " + pki().path("peer.key") + " -out " + file("inner.der"), &out),
              0) << out;
    // The inner message verifies against the CA, and the signer certificate written out must be
    // the identity's certificate.
    ASSERT_EQ(openssl("smime -verify -binary -inform DER -in " + file("inner.der") + " -CAfile " +
                      pki().path("ca.pem") + " -signer " + file("signer.pem") + " -out " + file("content"), &out),
              0) << out;
    EXPECT_EQ(readFileText(file("content")), kData);
    EXPECT_EQ(readFileText(file("signer.pem")), fx::pem(pki().identity.get()));

    // Command line to provider: sign, then encrypt to our (earlier) identity.
    ProviderSessionHandle back = session("SignAndEncrypt");
    ASSERT_NE(back, nullptr);
    // Envelopes addressed to the current identity and to the one before the rollover must both
    // open.
    for (const char* recipient : {"identity.pem", "old-identity.pem"}) {
        SCOPED_TRACE(recipient);
        // The command line nests its messages the same way: peer2 signs kData, and the signed DER
        // is then encrypted with 3DES to the chosen identity certificate.
        ASSERT_EQ(openssl("smime -sign -binary -nodetach -outform DER -in " + writeTemp("data", kData) + " -signer " +
                          pki().path("peer2.pem") + " -inkey " + pki().path("peer.key") + " -out " + file("s.der"),
                          &out), 0) << out;
        ASSERT_EQ(openssl("smime -encrypt -binary -outform DER -des3 -in " + file("s.der") + " -out " +
                          file("e.der") + " " + pki().path(recipient), &out), 0) << out;
        ASSERT_EQ(unprotect(back, readFileText(file("e.der")), &content, &error), 0) << error;
        EXPECT_EQ(content, kData);
        // After a SignAndEncrypt unprotect the originators name the inner signer, peer2.
        EXPECT_EQ(originators(back), std::vector<std::string>{fx::kPeer2DN});
    }

    // Provider to provider, then protect forgets the signers.
    ProviderSessionHandle self = session("SignAndEncrypt", recipientsXml(ourIdentity()));
    ASSERT_NE(self, nullptr);
    // 300000 pattern bytes give the nested provider round trip a large binary payload.
    const std::string big = pattern(300000);
    ASSERT_EQ(protect(self, big, &der, &error), 0) << error;
    ASSERT_EQ(unprotect(self, der, &content, &error), 0) << error;
    EXPECT_EQ(content, big);
    EXPECT_EQ(originators(self), std::vector<std::string>{fx::kIdentityDN});
    // As with Sign, a protect call after unprotect leaves no originators behind.
    ASSERT_EQ(protect(self, kData, &der, &error), 0) << error;
    EXPECT_TRUE(originators(self).empty());
}

// --- files ------------------------------------------------------------------

TEST_F(PKCS7ActionTest, FilesInAndOutCarryNamesThroughTheBuffers) {
    const std::string data = writeTemp("data", kData);
    // All three output paths lie in the test's own file area and do not exist beforehand.
    const std::string signedFile = file("signed.der"), content = file("content.bin"), sealed = file("sealed.der");
    std::string out, result, error;

    // The third argument sets the data location to "file". In that mode the input buffer carries
    // an input path and the output buffer receives the output path instead of message bytes.
    ProviderSessionHandle sign = session("Sign", "<fileOutput>" + signedFile + "</fileOutput>", "file");
    ASSERT_NE(sign, nullptr);
    // The input buffer here holds the path written by writeTemp, not kData itself.
    ASSERT_EQ(protect(sign, data, &result, &error), 0) << error;
    EXPECT_EQ(result, signedFile) << "the output buffer names the file";
    // The signed file must verify on the command line against the CA, with the content written
    // out.
    ASSERT_EQ(openssl("smime -verify -binary -inform DER -in " + signedFile + " -CAfile " + pki().path("ca.pem") +
                      " -out " + file("verified"), &out), 0) << out;
    EXPECT_EQ(readFileText(file("verified")), kData);

    // A second Sign session with its own fileOutput verifies the file the first one wrote, and
    // writes the content to its own file.
    ProviderSessionHandle verify = session("Sign", "<fileOutput>" + content + "</fileOutput>", "file");
    ASSERT_EQ(unprotect(verify, signedFile, &result, &error), 0) << error;
    EXPECT_EQ(result, content);
    EXPECT_EQ(readFileText(content), kData);
    EXPECT_EQ(originators(verify), std::vector<std::string>{fx::kIdentityDN});

    // fileOutput of Encrypt may be set again.
    ProviderSessionHandle encrypt =
        session("Encrypt", recipientsXml(ourIdentity()) + "<fileOutput>" + sealed + "</fileOutput>", "file");
    // The envelope is written to `sealed`, and the command line opens it with the identity's key.
    ASSERT_EQ(protect(encrypt, data, &result, &error), 0) << error;
    EXPECT_EQ(result, sealed);
    ASSERT_EQ(openssl("smime -decrypt -binary -inform DER -in " + sealed + " -recip " + pki().path("identity.pem") +
                      " -inkey " + pki().path("identity.key") + " -out " + file("opened"), &out), 0) << out;
    EXPECT_EQ(readFileText(file("opened")), kData);
    // Encrypt accepts a new fileOutput after its first one, so the unprotect below writes to
    // opened2.
    ASSERT_EQ(setInfo(encrypt, "<setInfoDocument><fileOutput>" + file("opened2") + "</fileOutput></setInfoDocument>",
                      &error), 0) << error;
    ASSERT_EQ(unprotect(encrypt, sealed, &result, &error), 0) << error;
    EXPECT_EQ(readFileText(file("opened2")), kData);
    // Sign rejects a second fileOutput with VSK_E_PROPERTY_RESET, unlike Encrypt above.
    EXPECT_EQ(setInfo(sign, "<setInfoDocument><fileOutput>x</fileOutput></setInfoDocument>", &error),
              VSK_E_PROPERTY_RESET) << "Sign's output file is set once";
}

TEST_F(PKCS7ActionTest, FileProblemsNameTheFile) {
    const std::string data = writeTemp("data", kData);
    // A directory stands in both as an input that cannot be read as a file and as an output path
    // that cannot be replaced.
    std::filesystem::create_directories(file("adir"));
    struct Case {
        const char* what;
        std::string output, location, input;
        uint32_t message;
        std::string named;  // appears in the message
    } cases[] = {
        {"missing input", file("o1"), "file", file("nothing"), 0x95714749, file("nothing")},
        {"input is a directory", file("o2"), "file", file("adir"), 0x95714749, file("adir")},
        {"output in a missing directory", file("no/o3"), "file", data, 0x95783dcb, file("no/o3")},
        {"output is a directory", file("adir"), "file", data, 0x95783dcb, file("adir")},
        {"no output file", "", "file", data, 0x9577a132, ""},
        {"no location", "", "", kData, 0x95797626, ""},
    };
    // Every case runs for all three actions, so each must report the same message for the same
    // file problem.
    for (const auto& c : cases) {
        for (const std::string action : {"Sign", "Encrypt", "SignAndEncrypt"}) {
            SCOPED_TRACE(action + ": " + c.what);
            // Sign needs no recipients. The other actions get the identity, so recipient errors
            // cannot mask the file error under test.
            std::string settings = action == "Sign" ? "" : recipientsXml(ourIdentity());
            // An empty output leaves out the fileOutput element entirely, which is how the "no
            // output file" case arises.
            if (!c.output.empty()) settings += "<fileOutput>" + c.output + "</fileOutput>";
            ProviderSessionHandle s = session(action, settings, c.location);
            ASSERT_NE(s, nullptr);
            std::string result, error;
            // In the "no location" case the data location is empty and the input is the content
            // itself, not a path.
            EXPECT_FAILS_WITH(protect(s, c.input, &result, &error), error, c.message);
            // For the two cases with an empty `named`, find("") returns 0, so this check passes
            // for them without testing anything.
            EXPECT_NE(firstMessage(error).find(c.named), std::string::npos);
        }
    }
    // o1 must not exist after the missing-input case, because the input is checked before the
    // output file is created.
    EXPECT_FALSE(vsktest::fileExists(file("o1"))) << "the output is opened after the input";
}

// --- output files -------------------------------------------------------------

// A signed message whose content has one byte changed: it parses, its
// signature does not verify.
std::string withChangedContent(const std::string& der) {
    fx::Message m = parse(der);
    // Returns an empty string unless the message is signed data with data content. The caller
    // asserts the result is non-empty.
    if (!m || !PKCS7_type_is_signed(m.get()) || !PKCS7_type_is_data(m->d.sign->contents)) return "";
    ASN1_OCTET_STRING* content = m->d.sign->contents->d.data;
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(content)),
                      static_cast<size_t>(ASN1_STRING_length(content)));
    // Flips the lowest bit of the middle byte; for 40000 bytes of content that is byte 20000. The
    // signer info is untouched, so the digest no longer matches.
    bytes[bytes.size() / 2] ^= 0x01;
    // Replaces the content octets in the parsed structure so that re-encoding carries the changed
    // byte.
    ASN1_STRING_set(content, bytes.data(), static_cast<int>(bytes.size()));
    unsigned char* out = nullptr;
    const int n = i2d_PKCS7(m.get(), &out);
    // i2d_PKCS7 returns the encoded length, or a value of 0 or less on failure, which yields an
    // empty string.
    std::string changed(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
    // i2d_PKCS7 allocated `out` because it was passed in as null, so it is released here with
    // OPENSSL_free.
    OPENSSL_free(out);
    return changed;
}

// An enveloped message whose ciphertext lost its last bytes: every block
// but the last decrypts, then the final step fails.
std::string withCutCiphertext(const std::string& der) {
    fx::Message m = parse(der);
    // Returns an empty string for anything but enveloped data.
    if (!m || !PKCS7_type_is_enveloped(m.get())) return "";
    ASN1_OCTET_STRING* ciphertext = m->d.enveloped->enc_data->enc_data;
    // Shortens the ciphertext by 5 bytes; for example, a 40016-byte ciphertext becomes 40011
    // bytes. This needs at least 5 bytes of ciphertext.
    ASN1_STRING_set(ciphertext, ASN1_STRING_get0_data(ciphertext), ASN1_STRING_length(ciphertext) - 5);
    unsigned char* out = nullptr;
    // Re-encodes the whole message, so the outer DER stays well-formed even though the ciphertext
    // is cut.
    const int n = i2d_PKCS7(m.get(), &out);
    std::string cut(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(out);
    return cut;
}

TEST_F(PKCS7ActionTest, OutputFileTakesThePlaceOfTheOldOneOnlyAfterSuccess) {
    // Larger than OpenSSL's copy buffers: a failing check comes after content was written.
    const std::string payload = pattern(40000);
    const std::string recipients = recipientsXml(ourIdentity());
    std::string signedMessage, enveloped, sealed, sealedChanged, error;
    // The session handles are temporaries here, so each lives only for the protect call in its
    // statement.
    ASSERT_EQ(protect(session("Sign"), payload, &signedMessage, &error), 0) << error;
    ASSERT_EQ(protect(session("Encrypt", recipients), payload, &enveloped, &error), 0) << error;
    ASSERT_EQ(protect(session("SignAndEncrypt", recipients), payload, &sealed, &error), 0) << error;
    // Flips one content byte of the signed message; the assertion that follows ensures it really
    // was signed data with data content.
    const std::string signedChanged = withChangedContent(signedMessage);
    ASSERT_FALSE(signedChanged.empty());
    // Encrypt wraps the changed signed message in an envelope. SignAndEncrypt unprotect then
    // decrypts successfully but fails when it verifies the signature.
    ASSERT_EQ(protect(session("Encrypt", recipients), signedChanged, &sealedChanged, &error), 0) << error;
    const std::string input = writeTemp("payload", payload);

    struct Case {
        const char* what;
        const char* action;
        // True runs protect on the input file, false runs unprotect.
        bool protecting;
        std::string input;  // bytes of the input file
        // The message tag expected on failure; the output file must then still hold "old output".
        uint32_t failure;   // 0: succeeds
    } cases[] = {
        {"Sign protect", "Sign", true, payload, 0},
        {"Encrypt protect", "Encrypt", true, payload, 0},
        {"SignAndEncrypt protect", "SignAndEncrypt", true, payload, 0},
        {"Sign unprotect", "Sign", false, signedMessage, 0},
        {"Sign unprotect, content changed", "Sign", false, signedChanged, 0x9575981f},
        {"Encrypt unprotect", "Encrypt", false, enveloped, 0},
        {"Encrypt unprotect, ciphertext cut", "Encrypt", false, withCutCiphertext(enveloped), 0x9573f753},
        {"SignAndEncrypt unprotect", "SignAndEncrypt", false, sealed, 0},
        {"SignAndEncrypt unprotect, content changed", "SignAndEncrypt", false, sealedChanged, 0x9575981f},
        {"SignAndEncrypt unprotect, ciphertext cut", "SignAndEncrypt", false, withCutCiphertext(sealed), 0x9573f753},
    };
    // Numbers the cases so that each gets a fresh folder, whose contents are checked for leftovers
    // afterwards.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = file("out" + std::to_string(++n)), target = folder + "/result";
        // Pre-fills the target so the test can tell whether it was replaced or left alone.
        vsktest::writeFileText(target, "old output");
        ProviderSessionHandle s = session(c.action,
                                          (std::string(c.action) == "Sign" ? "" : recipients) + "<fileOutput>" + target +
                                              "</fileOutput>",
                                          "file");
        ASSERT_NE(s, nullptr);
        const std::string in = writeTemp("input" + std::to_string(n), c.input);
        std::string result;
        // In file mode both calls take the input path and return the output path in `result`.
        const int32_t status = c.protecting ? protect(s, in, &result, &error) : unprotect(s, in, &result, &error);
        if (c.failure) {
            EXPECT_FAILS_WITH(status, error, c.failure);
            // Failures that occur after content was already produced, such as a bad digest or a
            // cut ciphertext, must still leave the old file as it was.
            EXPECT_EQ(readFileText(target), "old output");
        } else {
            ASSERT_EQ(status, 0) << error;
            EXPECT_EQ(result, target);
            if (c.protecting) {
                std::string back;
                // Protect results are checked by unprotecting the target's bytes in a fresh memory
                // session with the same settings.
                EXPECT_EQ(unprotect(session(c.action, c.action == std::string("Sign") ? "" : recipients),
                                    readFileText(target), &back, &error), 0) << error;
                EXPECT_EQ(back, payload);
            } else {
                EXPECT_EQ(readFileText(target), payload);
            }
            // Every output file written successfully must have permission bits 0600.
            EXPECT_EQ(vsktest::permissionBits(target), 0600);
        }
        // The folder must contain only "result" whether the case succeeded or failed, so no
        // temporary file may remain beside it.
        EXPECT_EQ(vsktest::folderEntries(folder), std::set<std::string>{"result"}) << "no temporary left";
    }
}

TEST_F(PKCS7ActionTest, SymlinkedOutputIsRefusedAndItsTargetUntouched) {
    const std::string payload = "payload", recipients = recipientsXml(ourIdentity());
    // link is a symbolic link inside its own folder that points at `victim`, whose text must
    // survive every attempt below.
    const std::string victim = writeTemp("victim", "precious"), folder = file("links"), link = folder + "/result";
    std::filesystem::create_directories(folder);
    // ::symlink is the POSIX call; a return of 0 means the link was created.
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string data = writeTemp("data", payload);
    for (const std::string action : {"Sign", "Encrypt", "SignAndEncrypt"}) {
        const std::string settings = action == "Sign" ? "" : recipients;
        std::string message, result, error;
        // First builds a valid message in memory for each action, so the unprotect step has real
        // input to write out.
        ASSERT_EQ(protect(session(action, settings), payload, &message, &error), 0) << error;
        const std::string in = writeTemp("message", message);
        for (bool protecting : {true, false}) {
            SCOPED_TRACE(action + (protecting ? " protect" : " unprotect"));
            // Every protect and unprotect is pointed at the link as fileOutput, using the file
            // data location.
            ProviderSessionHandle s = session(action, settings + "<fileOutput>" + link + "</fileOutput>", "file");
            ASSERT_NE(s, nullptr);
            const int32_t status = protecting ? protect(s, data, &result, &error) : unprotect(s, in, &result, &error);
            // Both directions must fail with the output-file message and name the link's path in
            // it.
            EXPECT_FAILS_WITH(status, error, 0x95783dcb);
            EXPECT_NE(firstMessage(error).find(link), std::string::npos) << error;
        }
    }
    // The target keeps "precious", the link stays a link, and no other entry appears in its
    // folder.
    EXPECT_EQ(readFileText(victim), "precious");
    EXPECT_TRUE(vsktest::isSymlink(link));
    EXPECT_EQ(vsktest::folderEntries(folder), std::set<std::string>{"result"});
}

// --- damaged input ----------------------------------------------------------

TEST_F(PKCS7ActionTest, DamagedInputIsRefusedWithTheActionsMessage) {
    ProviderSessionHandle sign = session("Sign");
    ProviderSessionHandle encrypt = session("Encrypt", recipientsXml(ourIdentity()));
    ProviderSessionHandle both = session("SignAndEncrypt", recipientsXml(ourIdentity()));
    ASSERT_TRUE(sign && encrypt && both);
    std::string signedMessage, enveloped, sealed, out, error;
    // Valid messages of each kind are made first, so each session can also be fed a message of the
    // wrong kind.
    ASSERT_EQ(protect(sign, "payload", &signedMessage), 0);
    ASSERT_EQ(protect(encrypt, "payload", &enveloped), 0);
    ASSERT_EQ(protect(both, "payload", &sealed), 0);

    struct Case {
        const char* what;
        ProviderSessionHandle session;
        std::string input;
        uint32_t message;
    } cases[] = {
        {"Sign: not PKCS#7", sign, "plain text, not DER", 0x9579131e},
        {"Sign: empty", sign, "", 0x9579131e},
        {"Sign: enveloped data", sign, enveloped, 0x9575981f},
        {"Sign: DER of another type", sign, fx::der(pki().peer.get()), 0x9579131e},
        {"Encrypt: not PKCS#7", encrypt, "plain text, not DER", 0x9578d18e},
        {"Encrypt: empty", encrypt, "", 0x9578d18e},
        {"Encrypt: signed data", encrypt, signedMessage, 0x957acfcf},
        {"SignAndEncrypt: not PKCS#7", both, "\x30\x03\x02\x01\x01", 0x9578d18e},
        {"SignAndEncrypt: signed data", both, signedMessage, 0x957acfcf},
        {"SignAndEncrypt: envelope without a signed message", both, enveloped, 0x9579131e},
    };
    // Each case checks that the action's own message comes first. Envelopes fed to Sign and signed
    // data fed to Encrypt fail with other messages than plain garbage does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FAILS_WITH(unprotect(c.session, c.input, &out, &error), error, c.message);
    }
    // OpenSSL's reasons follow the action's own message.
    unprotect(sign, "plain text, not DER", &out, &error);
    // The error document carries an errorStack element, with OpenSSL's reason following the tag of
    // a separate message.
    EXPECT_NE(error.find("<errorStack>"), std::string::npos) << error;
    EXPECT_NE(error.find(messageTag(0x957E0551) + ": OpenSSL reported: error:"), std::string::npos) << error;

    struct Truncated {
        ProviderSessionHandle session;
        std::string message;
        uint32_t id;
    } truncated[] = {{sign, signedMessage, 0x9579131e}, {encrypt, enveloped, 0x9578d18e}, {both, sealed, 0x9578d18e}};
    for (const auto& c : truncated) {
        // Steps by 1 through the first 64 and the last 64 lengths, and by 37 in between. For a
        // 1000-byte message that means 0..63, then 64, 101, ..., 915, 952, and then 953..999 one
        // at a time.
        for (size_t length = 0; length < c.message.size(); length += (length < 64 || length + 64 > c.message.size()) ? 1 : 37) {
            SCOPED_TRACE("truncated to " + std::to_string(length) + " of " + std::to_string(c.message.size()));
            EXPECT_FAILS_WITH(unprotect(c.session, c.message.substr(0, length), &out, &error), error, c.id);
            // Stops at the first failing length so that one defect does not produce a failure for
            // every length.
            if (HasFailure()) return;
        }
    }
    // Protecting empty input returns -19 for all three actions.
    for (ProviderSessionHandle s : {sign, encrypt, both}) EXPECT_EQ(protect(s, "", &out, &error), -19);
}

TEST_F(PKCS7ActionTest, SignWithTwoIdentitiesFailsBeforeAnyFileIsOpened) {
    // The same signing identity appears twice in one identities element.
    const std::string identity = "<identity><signing><subject>CN=x</subject></signing></identity>";
    int32_t status;
    std::string error, out;
    ProviderSessionHandle s = rawSession(
        "<setInfoDocument><action>Sign</action><identities>" + identity + identity +
            "</identities><dataLocation>file</dataLocation><fileOutput>" + file("out") + "</fileOutput></setInfoDocument>",
        &status, &error);
    // Creating the session reports the problem, yet the test still uses the returned handle, and
    // protect repeats the same message.
    EXPECT_FAILS_WITH(status, error, 0x957A9119u);
    EXPECT_FAILS_WITH(protect(s, file("missing-input"), &out, &error), error, 0x957a9119u);
    // The failure comes before any file is opened: the input is missing and the output file is
    // never created.
    EXPECT_FALSE(vsktest::fileExists(file("out")));

    // With no identities element, the session is created without error, and only protect fails,
    // with its own message.
    s = rawSession("<setInfoDocument><action>Sign</action><dataLocation>memory</dataLocation></setInfoDocument>",
                   &status, &error);
    ASSERT_EQ(status, 0) << error;
    EXPECT_FAILS_WITH(protect(s, kData, &out, &error), error, 0x9575aa0eu);
}

// --- other installations (own processes) --------------------------------------

// Keystores with identity trouble, each driven by a vskctl process (the
// certificate manager configures its keystore once per process).
TEST_F(PKCS7ActionTest, IdentityProblemsOfOtherKeystores) {
    // Each keystore below is built from the shared test PKI plus one extra certificate for the
    // "expired" case.
    const fx::Pki& k = pki();
    fx::Key expiredKey = fx::rsaKey();
    // Creates the certificate for the "expired" keystore, using the identity's subject and serial
    // 1003 with its own fresh key.
    fx::Cert expired = fx::makeCert(fx::kIdentityDN, 1003, expiredKey.get(), k.ca.get(), k.caKey.get(), false, -2);
    ASSERT_TRUE(expired);
    struct Keystore {
        const char* name;
        // Each keystore's certificate, key and alias entries. The "no-key" case and the
        // earlier-identity entry of "no-backup" pass nullptr as the key.
        std::vector<fx::Pair> pairs;
    } keystores[] = {
        {"no-identity", {{k.ca.get(), k.caKey.get(), "ca"}}},
        {"no-key", {{k.ca.get(), k.caKey.get(), "ca"}, {k.identity.get(), nullptr, "encryption"}}},
        {"expired", {{k.ca.get(), k.caKey.get(), "ca"}, {expired.get(), expiredKey.get(), "encryption"}}},
        // Rolled over without keeping the earlier key.
        {"no-backup",
         {{k.ca.get(), k.caKey.get(), "ca"},
          {k.identity.get(), k.identityKey.get(), "encryption"},
          {k.oldIdentity.get(), nullptr, fx::kOldIdentityAlias}}},
    };
    // All keystores are written as .p12 files under fx::kPassword before any process runs.
    for (const auto& ks : keystores)
        ASSERT_TRUE(fx::writeKeystore(file(std::string(ks.name) + ".p12"), ks.pairs, fx::kPassword)) << ks.name;

    std::string out;
    // to-old.der is addressed only to the earlier identity. The "no-backup" keystore keeps that
    // certificate without its key, so it cannot open it.
    ASSERT_EQ(openssl("smime -encrypt -binary -outform DER -aes256 -in " + writeTemp("data", kData) + " -out " +
                      file("to-old.der") + " " + k.path("old-identity.pem"), &out), 0) << out;
    struct Case {
        const char* keystore;
        const char* action;
        std::string settings;
        const char* operation;
        std::string input;
        uint32_t message;
    } cases[] = {
        {"no-identity", "Sign", "", "--protect", file("data"), 0x957cf12c},
        {"no-identity", "SignAndEncrypt", recipientsXml(peerByData()), "--protect", file("data"), 0x957cf12c},
        {"no-identity", "Encrypt", recipientsXml(ourIdentity()), "--protect", file("data"), 0x9575f3af},
        {"no-key", "Sign", "", "--protect", file("data"), 0x957a11cd},
        {"expired", "Sign", "", "--protect", file("data"), 0x9579DAB6},
        {"expired", "Encrypt", recipientsXml(peerByData()), "--protect", file("data"), 0x95726467},
        {"no-backup", "Encrypt", "", "--unprotect", file("to-old.der"), 0x957acfcf},
    };
    // Each case starts its own vskctl process with a fresh setInfo document naming one keystore.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keystore) + ", " + c.action + " " + c.operation);
        // The document sets the action, the keystore configuration and memory data location,
        // followed by the case's own settings.
        vsktest::writeFileText(file("doc.xml"), "<setInfoDocument><action>" + std::string(c.action) + "</action>" +
                                                    vsktest::pkcs7ConfigurationXml(file(std::string(c.keystore) + ".p12")) +
                                                    "<dataLocation>memory</dataLocation>" + c.settings +
                                                    "</setInfoDocument>");
        // stderr is merged into `out`, so the status and message tag that vskctl prints can be
        // searched for.
        int rc = vsktest::runCommand(std::string(VSKCTL_BIN) + " --provider " + VSK_PROVIDER_LIB + " run --set-info " +
                                         file("doc.xml") + " " + c.operation + " --in " + c.input + " --out " +
                                         file("result") + " 2>&1", &out);
        // The process must exit with a non-zero code, print "status -13" and name the case's
        // message tag.
        EXPECT_NE(rc, 0);
        EXPECT_NE(out.find("status -13"), std::string::npos) << out;
        EXPECT_NE(out.find(messageTag(c.message)), std::string::npos) << out;
    }
}

}  // namespace
