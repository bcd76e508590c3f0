// vskctl keystore renew against a loopback automatic CA: a renewal installs
// the new pair and keeps the old one in the history; a certificate outside
// the window, a dry run and every refusal leave the file as it was.
#include <gtest/gtest.h>

#include <string>

#include "AutoCaPeer.h"
#include "PKCS7Fixture.h"
#include "TestSupport.h"

namespace {

namespace fx = vsktest::pkcs7fixture;

// The password the loopback automatic CA expects; the refusal cases pass a different one.
constexpr const char* kCaPassword = "autoca-secret";
// The identity's serial before renewal; after a renewal it must appear as the "old" serial.
constexpr long kOldSerial = 1001;

// Each test gets its own installation, fresh keys and a keystore written through writeKeystore.
class VskctlRenewTest : public ::testing::Test {
protected:
    vsktest::TempInstall install;
    // Initialized from `install`, which is declared above it; member order is initialization
    // order, so the two must stay in this order.
    const std::string keystore = install.path("configuration/identity.p12");
    fx::Key caKey = fx::rsaKey(), idKey = fx::rsaKey();
    fx::Cert ca;
    vsktest::AutoCaPeer* peer = nullptr;

    // The installation CA and an identity valid for `days` more days.
    void writeKeystore(long days) {
        // The CA has serial 1 and a 3650-day validity; the identity below is issued under it and
        // signed with caKey.
        ca = fx::makeCert(fx::kCADN, 1, caKey.get(), nullptr, nullptr, true, 3650);
        fx::Cert identity = fx::makeCert(fx::kIdentityDN, kOldSerial, idKey.get(), ca.get(), caKey.get(), false, days);
        ASSERT_TRUE(ca && identity);
        // The alias "encryption" marks the current identity, which identitiesWithKeys looks for.
        ASSERT_TRUE(fx::writeKeystore(keystore, {{ca.get(), caKey.get(), "ca"}, {identity.get(), idKey.get(), "encryption"}},
                                      fx::kPassword));
    }
    // `vskctl keystore renew` with the keystore's and the CA's passwords from the environment.
    int renew(const std::string& options, std::string* out, const std::string& caPassword = kCaPassword) {
        // `options` is appended verbatim to a shell command, so callers put their own redirections
        // in it.
        return vsktest::runCommand(std::string("KPW=") + fx::kPassword + " CAPW=" + caPassword + " " + VSKCTL_BIN +
                                       " keystore renew --password-env KPW --ca-password-env CAPW --file " + keystore +
                                       " " + options,
                                   out);
    }
    // The serial of the current identity, then the serials of the identity
    // certificates stored with their key.
    std::string identitiesWithKeys() {
        // Prints two lists. The first holds the serials of certificates aliased "encryption"; the
        // second holds the sorted serials of identity certificates whose keyId matches a private
        // key, e.g. "['N'] ['1001', 'N']".
        std::string out;
        EXPECT_EQ(vsktest::runCommand(std::string("KPW=") + fx::kPassword + " " + VSKCTL_BIN +
                                          " keystore list --password-env KPW --format json --file " + keystore +
                                          " | python3 -c 'import json,sys; e=json.load(sys.stdin)[\"entries\"]; "
                                          "keys={x[\"keyId\"] for x in e if x[\"kind\"]==\"privateKey\"}; "
                                          "c=[x for x in e if x[\"kind\"]==\"certificate\"]; "
                                          "print([x[\"serial\"] for x in c if x[\"alias\"]==\"encryption\"], "
                                          "sorted(x[\"serial\"] for x in c if x[\"keyId\"] in keys and "
                                          "\"Server Identity\" in x[\"subject\"]))'",
                                      &out),
                  0);
        return vsktest::withoutLineEnds(out);
    }
};

TEST_F(VskctlRenewTest, RenewsThroughTheAutomaticCaAndKeepsTheOldPair) {
    writeKeystore(10);  // inside the 30-day window: no --force needed
    vsktest::AutoCaPeer autoCa(ca.get(), caKey.get(), kCaPassword);
    ASSERT_TRUE(autoCa.ok());
    const std::string json = install.path("renew.json");
    std::string out;
    // Stdout and stderr both go to the file, so on failure the assertion prints the file's
    // contents.
    ASSERT_EQ(renew("--url " + autoCa.url() + " --format json > " + json + " 2>&1", &out), 0)
        << vsktest::readFileText(json);
    // Exactly one certificate was requested from the CA.
    ASSERT_EQ(autoCa.issued(), 1);
    ASSERT_EQ(vsktest::runCommand("python3 -m json.tool " + json + " > /dev/null 2>&1"), 0) << vsktest::readFileText(json);
    // Parses the DER the CA answered with; d2i_X509 advances `p` past what it reads.
    const fx::Cert issued = [&] {
        const std::string der = autoCa.answeredCertificates().at(0);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        return fx::Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    }();
    ASSERT_TRUE(issued);
    // Converts the serial to decimal text so it can be compared with vskctl's JSON and list
    // output; both temporary allocations are freed here.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(issued.get()), nullptr);
    char* decimal = BN_bn2dec(bn);
    const std::string newSerial = decimal;
    OPENSSL_free(decimal);
    BN_free(bn);
    ASSERT_EQ(vsktest::runCommand("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                  "print(d[\"outcome\"], d[\"old\"][\"serial\"], d[\"new\"][\"serial\"], "
                                  "d[\"new\"][\"expires\"][-1], d[\"old\"][\"expires\"][10])' " +
                                      json,
                                  &out),
              0);
    // For a timestamp such as "2030-01-01T00:00:00Z", the last character is 'Z' and index 10 is
    // 'T'.
    EXPECT_EQ(out, "renewed " + std::to_string(kOldSerial) + " " + newSerial + " Z T\n");
    // The new identity is current; the old one stays with its key.
    EXPECT_EQ(identitiesWithKeys(), "['" + newSerial + "'] ['" + std::to_string(kOldSerial) + "', '" + newSerial + "']");

    // Once more, forced, in text: the serial just issued is now the old one.
    ASSERT_EQ(renew("--force --url=" + autoCa.url() + " 2>&1", &out), 0) << out;
    EXPECT_EQ(autoCa.issued(), 2);
    EXPECT_NE(out.find("renewed " + keystore), std::string::npos) << out;
    // "expires 20" matches a year starting with 20 without tying the check to a particular date.
    EXPECT_NE(out.find("old:      serial " + newSerial + ", expires 20"), std::string::npos) << out;
    EXPECT_NE(out.find("new:      serial "), std::string::npos) << out;
    // Neither the text nor the JSON output shows key material.
    EXPECT_EQ(out.find("PRIVATE"), std::string::npos) << out;
}

TEST_F(VskctlRenewTest, NotDueDryRunAndRefusalsLeaveTheFileAsItWas) {
    // 365 days is outside the 30-day window, so a renewal without `--force` does nothing.
    writeKeystore(365);
    vsktest::AutoCaPeer autoCa(ca.get(), caKey.get(), kCaPassword);
    ASSERT_TRUE(autoCa.ok());
    const std::string before = vsktest::readFileText(keystore);
    const std::string url = " --url " + autoCa.url();
    std::string out;

    // Not due still exits with 0 and suggests `--force`.
    ASSERT_EQ(renew(url + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("not due " + keystore), std::string::npos) << out;
    EXPECT_NE(out.find("--force"), std::string::npos) << out;
    // A dry run names the identity it would renew, but contacts no CA for issuance and leaves the
    // file unchanged.
    ASSERT_EQ(renew(url + " --force --dry-run 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("would renew " + keystore), std::string::npos) << out;
    EXPECT_NE(out.find("old:      serial 1001, expires 20"), std::string::npos) << out;
    EXPECT_EQ(autoCa.issued(), 0);
    EXPECT_EQ(vsktest::readFileText(keystore), before);

    struct Refusal {
        vsktest::AutoCaPeer::Fault fault;
        std::string caPassword, cause;
    };
    // Each fault is set on the same peer before its run. The wrong-password entry keeps the peer
    // healthy and expects the answer to fail verification.
    const Refusal refusals[] = {
        {vsktest::AutoCaPeer::Fault::ErrorText, kCaPassword, vsktest::AutoCaPeer::kErrorText},
        {vsktest::AutoCaPeer::Fault::None, "not-the-right-password", "does not verify"},
        {vsktest::AutoCaPeer::Fault::OtherKey, kCaPassword, autoCa.url()},
        {vsktest::AutoCaPeer::Fault::NotSignedByCA, kCaPassword, autoCa.url()},
    };
    // Every refusal exits with 1, reports a VSK- code and its cause, and leaves the keystore byte
    // for byte unchanged.
    for (const Refusal& r : refusals) {
        autoCa.setFault(r.fault);
        EXPECT_EQ(renew(url + " --force 2>&1", &out, r.caPassword), 1) << out;
        EXPECT_NE(out.find("was not renewed: VSK-"), std::string::npos) << out;
        EXPECT_NE(out.find(r.cause), std::string::npos) << out;
        EXPECT_EQ(vsktest::readFileText(keystore), before) << r.cause;
    }

    // Without `--url`, the command is a usage error with exit status 2.
    EXPECT_EQ(renew("2>&1", &out), 2) << out;  // no CA named
    EXPECT_NE(out.find("--url is required"), std::string::npos) << out;
    // A wrong keystore password stops the renewal with exit status 1.
    EXPECT_EQ(vsktest::runCommand(std::string("KPW=wrong ") + VSKCTL_BIN +
                                      " keystore renew --password-env KPW --force --file " + keystore + url + " 2>&1",
                                  &out),
              1);
    EXPECT_EQ(vsktest::readFileText(keystore), before);
}

}  // namespace
