/*
 * Checks OpenSSLCSKEncodingImpl against expectations built independently of it. A request record
 * is written out field by field in the test, the signed request is verified with the openssl
 * command line and then parsed, and an answer encrypted by the openssl command line is decrypted.
 * The tests share the csktest::CSKIdentityTest fixture, which provides manager, idCert, caKey and
 * an install directory holding id.pem and ca.pem. buildRequestRecord produces the unsigned record,
 * getEncodedReq signs a record with the manager's identity, and decrypt opens answers addressed to
 * that identity.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <string>
#include <vector>

#include "CSKIdentityFixture.h"
#include "keys/OpenSSLCSKEncodingImpl.h"

namespace {

using csktest::kCA;
using csktest::kIdentity;

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::vector<uint8_t> der(X509* cert) { return csktest::certDer(cert); }

using CSKEncodingTest = csktest::CSKIdentityTest;

// The record field by field, written out independently of the encoder.
std::string expectedRecord(uint32_t address, const std::string& locale, const std::string& install,
                           const std::vector<uint8_t>& cert, const std::string& id) {
    // The layout is a 0x02 byte, then 0x02 with length 4 and the address, then 0x01 with a
    // one-byte length and locale|install, then 0x04 with a little-endian four-byte length and the
    // certificate DER. Only a non-empty id adds 0x03 with a one-byte length and the id.
    std::string r;
    r += '\x02';
    r += std::string("\x02\x04", 2);
    // The address is copied as it sits in memory, so a value already in network order is written
    // unchanged.
    r.append(reinterpret_cast<const char*>(&address), 4);
    r += '\x01';
    // One length byte covers locale, separator and install id together. For example, 127 + 1 + 127
    // = 255 is the largest that fits.
    r += static_cast<char>(locale.size() + 1 + install.size());
    r += locale + "|" + install;
    r += '\x04';
    const uint32_t c = static_cast<uint32_t>(cert.size());
    r += static_cast<char>(c & 0xFF);
    r += static_cast<char>((c >> 8) & 0xFF);
    r += static_cast<char>((c >> 16) & 0xFF);
    r += static_cast<char>((c >> 24) & 0xFF);
    r += bytes(cert);
    if (!id.empty()) {
        r += '\x03';
        r += static_cast<char>(id.size());
        r += id;
    }
    return r;
}

TEST_F(CSKEncodingTest, RequestIsTheRecordSignedAsOpenSSLVerifiesIt) {
    // A zero address makes buildRequestRecord produce an empty record, so the test requires a
    // non-zero one here.
    const uint32_t address = OpenSSLCSKEncodingImpl::localIPv4Address();
    ASSERT_NE(address, 0u) << "the host name resolves to an IPv4 address on the test machine";
    const std::string id20(20, '\0');
    struct Case {
        std::string id;
        std::string locale;
        std::string installId;
    } cases[] = {
        {"", "en-us", "INSTALLID_1234"},                                // the current CSK: no identifier element
        {std::string("\x01\xff\x00\x7f", 4) + std::string(16, 'k'), "fr-ca", "INSTALLID_"},
        {"", "", ""},                                                   // names still carry the separator
    };
    OpenSSLCSKEncodingImpl encoder(&manager);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale + "|" + c.installId + " id length " + std::to_string(c.id.size()));
        std::vector<uint8_t> blob;
        ASSERT_EQ(encoder.getEncodedReq(c.id, blob, c.locale, c.installId), 0);
        const std::string record = expectedRecord(address, c.locale, c.installId, der(idCert.get()), c.id);
        // The fixed bytes are the leading byte (1), the address tag, length and value (6), the
        // names' tag and length (2), the separator (1), and the certificate's tag and length (5):
        // 15 in all. A present id adds 2 more for its own tag and length.
        EXPECT_EQ(record.size(), 15 + c.locale.size() + c.installId.size() + der(idCert.get()).size() +
                                     (c.id.empty() ? 0 : 2 + c.id.size()));

        // The openssl command line checks the signature against the CA and gives the content back.
        vsktest::writeFileText(install.path("req.der"), bytes(blob));
        std::string output;
        // smime -verify checks the signature against ca.pem and writes out the signed content,
        // which must equal the record exactly. -binary stops line-ending translation of that
        // content.
        ASSERT_EQ(vsktest::runCommand("openssl smime -verify -binary -inform DER -in " + install.path("req.der") +
                                          " -CAfile " + install.path("ca.pem") + " -purpose any -out " +
                                          install.path("content.bin") + " 2>&1",
                                      &output),
                  0)
            << output;
        EXPECT_EQ(vsktest::readFileText(install.path("content.bin")), record);

        // Signer certificate included (and no other), default signed attributes present.
        const unsigned char* p = blob.data();
        // d2i_PKCS7 advances p as it reads. The blob must be signed PKCS#7 carrying exactly one
        // certificate, idCert.
        vsk::UniquePtr<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size())));
        ASSERT_TRUE(p7 && PKCS7_type_is_signed(p7.get()));
        ASSERT_NE(p7->d.sign->cert, nullptr);
        ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 1);
        EXPECT_EQ(X509_cmp(sk_X509_value(p7->d.sign->cert, 0), idCert.get()), 0);
        // Only the first signer info is examined.
        PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
        ASSERT_NE(signer, nullptr);
        EXPECT_NE(PKCS7_get_signed_attribute(signer, NID_pkcs9_messageDigest), nullptr);
        EXPECT_NE(PKCS7_get_signed_attribute(signer, NID_pkcs9_signingTime), nullptr);
        EXPECT_NE(PKCS7_get_signed_attribute(signer, NID_SMIMECapabilities), nullptr);
    }
}

// With 127 'a' and 127 'b', the names length at out[8] is 255: index 8 follows the leading byte,
// the six address bytes and the 0x01 tag. 128 'a' would need 256 and is refused, as is a 256-byte
// id for its single length byte.
TEST_F(CSKEncodingTest, RecordFieldsThatDoNotFitAreRefusedAndNoAddressGivesAnEmptyRecord) {
    const std::vector<uint8_t> cert = der(idCert.get());
    std::vector<uint8_t> out;
    EXPECT_TRUE(OpenSSLCSKEncodingImpl::buildRequestRecord(htonl(0x7F000001), std::string(127, 'a'),
                                                           std::string(127, 'b'), cert, "", out));
    EXPECT_EQ(out[8], 255);
    EXPECT_EQ(bytes(out), expectedRecord(htonl(0x7F000001), std::string(127, 'a'), std::string(127, 'b'), cert, ""));
    // out[3] is the first address byte, so htonl(0x7F000001) puts 127 there.
    EXPECT_EQ(out[3], 127);  // network order: 127.0.0.1
    EXPECT_FALSE(OpenSSLCSKEncodingImpl::buildRequestRecord(htonl(0x7F000001), std::string(128, 'a'),
                                                            std::string(127, 'b'), cert, "", out));
    EXPECT_FALSE(OpenSSLCSKEncodingImpl::buildRequestRecord(htonl(0x7F000001), "en", "i", cert, std::string(256, 'x'),
                                                            out));
    // A zero address still returns true, but leaves out empty.
    EXPECT_TRUE(OpenSSLCSKEncodingImpl::buildRequestRecord(0, "en", "i", cert, "", out));
    EXPECT_TRUE(out.empty());
}

TEST_F(CSKEncodingTest, DecryptOpensWhatOpenSSLEncryptedToTheIdentityOnly) {
    const std::string entry = std::string("\x01\x30\x03", 3) + "secret key bytes";
    vsktest::writeFileText(install.path("entry.bin"), entry);
    // A second identity the answer may wrongly be addressed to.
    vsk::UniquePtr<EVP_PKEY> otherKey = p12test::makeRsaKey();
    vsk::UniquePtr<X509> other = p12test::makeCert(kIdentity, kCA, "3", otherKey.get(), caKey.get());
    vsktest::writeFileText(install.path("other.pem"), p12test::certPem(other.get()));

    OpenSSLCSKEncodingImpl encoder(&manager);
    // Each pass encrypts the entry with the public key from one certificate. Only the pass using
    // the fixture's identity certificate can be opened.
    for (const char* to : {"id.pem", "other.pem"}) {
        SCOPED_TRACE(to);
        std::string output;
        ASSERT_EQ(vsktest::runCommand("openssl pkeyutl -encrypt -certin -inkey " + install.path(to) + " -in " +
                                          install.path("entry.bin") + " -out " + install.path("answer.bin") + " 2>&1",
                                      &output),
                  0)
            << output;
        const std::string answer = vsktest::readFileText(install.path("answer.bin"));
        CskSecretBytes plain;
        const int32_t status =
            encoder.decrypt(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), plain);
        if (std::string(to) == "id.pem") {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(std::string(plain.begin(), plain.end()), entry);
            EXPECT_FALSE(encoder.getLastErrorMessage().isSet());
        } else {
            // Data for another key gives -13, leaves plain empty and sets a last error message.
            EXPECT_EQ(status, -13);
            EXPECT_TRUE(plain.empty());
            EXPECT_EQ(encoder.getLastErrorMessage().getId(), 0x9571E30Bu);
        }
    }
    CskSecretBytes plain;
    // A null, empty answer is refused with the same -13.
    EXPECT_EQ(encoder.decrypt(nullptr, 0, plain), -13);
}

// Without a manager, or with a manager that has no identity keystore, both getEncodedReq and
// decrypt return -13, and blob stays empty.
TEST_F(CSKEncodingTest, WithoutManagerOrIdentityNothingIsMade) {
    std::vector<uint8_t> blob;
    CskSecretBytes plain;
    OpenSSLCSKEncodingImpl none(nullptr);
    EXPECT_EQ(none.getEncodedReq("", blob, "en", "i"), -13);
    EXPECT_TRUE(blob.empty());
    const uint8_t byte = 1;
    EXPECT_EQ(none.decrypt(&byte, 1, plain), -13);
    OpenSSLCertManager empty;  // no identity keystore
    OpenSSLCSKEncodingImpl noIdentity(&empty);
    EXPECT_EQ(noIdentity.getEncodedReq("", blob, "en", "i"), -13);
    EXPECT_EQ(noIdentity.decrypt(&byte, 1, plain), -13);
}

}  // namespace
