// vskctl keystore: the operator's keystore is readable by the openssl tool
// and by the provider's own certificate manager.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace {

// A keystore made by vskctl must open in the openssl tool with the expected aliases and
// algorithms, and list its identity in vskctl.
TEST(VskctlKeystoreTest, CreatedKeystoreOpensWithOpenSSLAndListsItsIdentity) {
    vsktest::TempInstall install;
    const std::string ks = install.path("configuration/identity.p12");
    const std::string ca = install.path("configuration/ca.pem");
    const std::string vskctl = std::string(VSKCTL_BIN) + " ";
    std::string out;
    // The subject is given in comma form; vskctl lists it below in slash form.
    ASSERT_EQ(vsktest::runCommand("VSK_KS_PW=s3cret " + vskctl + "keystore create --file " + ks +
                                      " --password-env VSK_KS_PW --subject 'C=CA, O=Example, CN=server one' --ca-pem " +
                                      ca + " 2>&1",
                                  &out),
              0)
        << out;
    // The password must not be echoed in the output.
    EXPECT_EQ(out.find("s3cret"), std::string::npos);

    // The identity verifies against the CA certificate written for the operator.
    ASSERT_EQ(vsktest::runCommand("openssl pkcs12 -legacy -in " + ks + " -passin pass:s3cret -nokeys -clcerts 2>&1 | "
                                  "openssl x509 -out " + install.path("id.pem") + " 2>&1", &out), 0) << out;
    ASSERT_EQ(vsktest::runCommand("openssl verify -CAfile " + ca + " " + install.path("id.pem") + " 2>&1", &out), 0)
        << out;
    EXPECT_NE(out.find(": OK"), std::string::npos) << out;
    // `-legacy` loads the legacy provider of OpenSSL 3, which supplies the RC2 and 3DES algorithms
    // expected below.
    ASSERT_EQ(vsktest::runCommand("openssl pkcs12 -legacy -in " + ks + " -passin pass:s3cret -info -nodes 2>&1", &out),
              0) << out;
    EXPECT_NE(out.find("friendlyName: encryption"), std::string::npos) << out;
    EXPECT_NE(out.find("friendlyName: ca"), std::string::npos) << out;
    // The MAC and both PBE algorithms are checked, each with 2048 iterations.
    EXPECT_NE(out.find("MAC: sha1, Iteration 2048"), std::string::npos) << out;
    EXPECT_NE(out.find("pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos) << out;
    EXPECT_NE(out.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos) << out;

    // `--password` still opens the keystore, with exit status 0.
    ASSERT_EQ(vsktest::runCommand(vskctl + "keystore list --file " + ks + " --password s3cret 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("certificate  alias \"encryption\""), std::string::npos) << out;
    EXPECT_NE(out.find("subject  /C=CA/O=Example/CN=server one"), std::string::npos) << out;
    EXPECT_NE(out.find("private key  alias \"encryption\""), std::string::npos) << out;

    EXPECT_NE(vsktest::runCommand(vskctl + "keystore list --file " + ks + " --password wrong 2>&1", &out), 0);
    EXPECT_NE(out.find("wrong password"), std::string::npos) << out;
    // Creating at an existing path fails, whatever password and subject are given.
    EXPECT_NE(vsktest::runCommand(vskctl + "keystore create --file " + ks + " --password x --subject CN=y 2>&1", &out),
              0)
        << "an existing keystore is never overwritten";
    // A subject with a UID attribute is refused, with the code checked below.
    EXPECT_NE(vsktest::runCommand(vskctl + "keystore create --file " + install.path("x.p12") +
                                      " --password x --subject 'UID=1, CN=y' 2>&1",
                                  &out),
              0);
    EXPECT_NE(out.find("VSK-957C5D50"), std::string::npos) << out;
}

}  // namespace

namespace {

// The README's demo walks through every typical request and checks each status.
TEST(VskctlDemoTest, EveryStepGivesItsExpectedStatus) {
    vsktest::TempInstall install;
    std::string out;
    // Runs the built-in demo through the provider and captures stdout and stderr together.
    int rc = vsktest::runCommand(std::string(VSKCTL_BIN) + " --provider " + VSK_PROVIDER_LIB + " demo 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    // The demo's closing summary must count no failed step.
    EXPECT_NE(out.find("== done: 0 step(s) failed =="), std::string::npos) << out;
    // Neither output stream contains the demo's store password.
    EXPECT_EQ(out.find("demo-store-password"), std::string::npos) << "the store password is never printed";
}

}  // namespace
