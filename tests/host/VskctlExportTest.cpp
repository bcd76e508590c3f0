// What vskctl writes out of the key files: a keystore's certificate chain
// (checked with the openssl command line, and never a key), and a password
// in the machine-bound form that the provider opens on this machine only.
#include <gtest/gtest.h>

#include <string>

#include "OutputFiles.h"
#include "TestSupport.h"

namespace {

// The export must hold the identity followed by the CA, contain no key, and be identical whether
// written to a file or to stdout.
TEST(VskctlExportTest, KeystoreExportWritesTheChainAndNoKey) {
    vsktest::TempInstall install;
    // `ca` is written by `--ca-pem` during create and later serves as the trust anchor for
    // verification.
    const std::string keystore = install.path("configuration/id.p12"), ca = install.path("ca.pem"),
                      chain = install.path("chain.pem");
    // Both create and export take the keystore password from KPW, so it never appears on a command
    // line.
    const std::string vskctl = std::string("KPW=export-pw ") + VSKCTL_BIN + " keystore ";
    std::string out;
    ASSERT_EQ(vsktest::runCommand(vskctl + "create --password-env KPW --subject /C=CA/O=Example/CN=export1 --file " +
                                      keystore + " --ca-pem " + ca + " 2>&1",
                                  &out),
              0)
        << out;
    ASSERT_EQ(vsktest::runCommand(vskctl + "export --password-env KPW --file " + keystore + " --out " + chain + " 2>&1",
                                  &out),
              0)
        << out;
    const std::string pem = vsktest::readFileText(chain);
    // Any PEM block of the form "... PRIVATE KEY" in the file would make this check fail.
    EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos) << pem;
    // storeutl counts the certificates it parses; 2 means the identity and the CA.
    ASSERT_EQ(vsktest::runCommand("openssl storeutl -noout -certs " + chain + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Total found: 2"), std::string::npos) << out;
    // The identity first, verified by the CA the keystore was made with.
    ASSERT_EQ(vsktest::runCommand("openssl x509 -in " + chain + " -noout -subject -nameopt compat", &out), 0) << out;
    // `-nameopt compat` prints the subject in slash form, matching the `--subject` given at
    // create.
    EXPECT_EQ(out, "subject=/C=CA/O=Example/CN=export1\n");
    // Verifies the exported identity against the CA file that create wrote.
    ASSERT_EQ(vsktest::runCommand("openssl verify -CAfile " + ca + " " + chain + " 2>&1", &out), 0) << out;
    // The same text on stdout.
    ASSERT_EQ(vsktest::runCommand(vskctl + "export --password-env KPW --file " + keystore + " 2>/dev/null", &out), 0);
    // Stderr is discarded, so `out` holds only stdout and must match the file byte for byte.
    EXPECT_EQ(out, pem);

    // With a wrong password, export exits with 1 and writes no certificate.
    EXPECT_EQ(vsktest::runCommand(std::string("KPW=wrong ") + VSKCTL_BIN + " keystore export --password-env KPW --file " +
                                      keystore + " 2>&1",
                                  &out),
              1);
    EXPECT_EQ(out.find("BEGIN CERTIFICATE"), std::string::npos) << out;
}

// A password protected under one machine id file must open through the provider with that file and
// fail with a different one.
TEST(VskctlExportTest, ProtectedPasswordOpensInTheProviderOnThisMachineOnly) {
    vsktest::TempInstall install;
    // Each run points the tools at one of these files through the VSK_MACHINE_ID_FILE variable.
    const std::string here = install.path("machine-id"), elsewhere = install.path("other-machine-id");
    vsktest::writeFileText(here, "0123456789abcdef0123456789abcdef\n");
    vsktest::writeFileText(elsewhere, "fedcba9876543210fedcba9876543210\n");
    const std::string store = install.path("configuration/pw.csk");
    // Spaces, '<' and '&' exercise both shell quoting and XML embedding; the single quotes below
    // keep the password as one shell word.
    const std::string password = "Store pw with <xml> & blanks";
    std::string out;
    ASSERT_EQ(vsktest::runCommand("PW='" + password + "' " + VSKCTL_BIN + " csk create --password-env PW --file " +
                                      store + " 2>&1",
                                  &out),
              0)
        << out;
    std::string blob;
    ASSERT_EQ(vsktest::runCommand("VSK_MACHINE_ID_FILE=" + here + " PW='" + password + "' " + VSKCTL_BIN +
                                      " password protect --password-env PW",
                                  &blob),
              0)
        << blob;
    // Only line ends are stripped before the character checks, so the blob must contain nothing
    // else outside base64.
    blob = vsktest::withoutLineEnds(blob);
    // "pw" occurs in the password itself, so its absence shows at least that part is not in the
    // blob in clear.
    EXPECT_EQ(blob.find("pw"), std::string::npos) << blob;
    // Restricting the blob to base64 characters lets it sit in the XML value below without
    // escaping.
    EXPECT_EQ(blob.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << blob;

    const std::string doc = install.path("hmac.xml"), data = install.path("data");
    // The cached store with `encrypted` set to true makes the provider open the protected password
    // to reach the store.
    vsktest::writeFileText(doc, "<setInfoDocument><action>CSKHMAC</action><csk><file>" + store +
                                    "</file><cached>true</cached><lifetime>3650</lifetime><password><value>" + blob +
                                    "</value><encrypted>true</encrypted></password></csk></setInfoDocument>");
    vsktest::writeFileText(data, "data");
    const std::string run = std::string(VSKCTL_BIN) + " --provider " + VSK_PROVIDER_LIB + " run --set-info " + doc +
                            " --protect --in " + data + " --out " + install.path("token") + " 2>&1";
    // Same machine id as at protect time, so the store opens and the run exits with 0.
    EXPECT_EQ(vsktest::runCommand("VSK_MACHINE_ID_FILE=" + here + " " + run, &out), 0) << out;
    // A different machine id must fail, with any nonzero status.
    EXPECT_NE(vsktest::runCommand("VSK_MACHINE_ID_FILE=" + elsewhere + " " + run, &out), 0) << out;

    // An empty password is rejected as a usage error, exit status 2.
    EXPECT_EQ(vsktest::runCommand(std::string("PW= ") + VSKCTL_BIN + " password protect --password-env PW 2>&1", &out),
              2)
        << out;
}

}  // namespace
