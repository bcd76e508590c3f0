/*
 * Checks PKCS12Keystore against the OpenSSL library and the openssl command line, in both
 * directions: files openssl makes load, and files the keystore saves are read back by openssl with
 * the expected algorithms, friendly names and local key ids. SetUpTestSuite builds one shared PKI
 * (a CA and two identity pairs), and each test works in its own temporary configuration directory.
 * The tests cover rollover history aliases made of the issuer and the decimal serial, lookup of
 * old pairs by issuer and serial, error codes and message ids, and saves through temporaries that
 * leave nothing behind. They also cover exclusive creation, locking through a ".lock" file,
 * tracing, and failed loads remembered until the file changes. Some tests fork children or rerun
 * this binary on the child test, talking to them through pipes, exit status and an environment
 * variable.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "OutputFiles.h"
#include "PKCS12TestPki.h"
#include "TestSupport.h"
#include "keys/PKCS12Keystore.h"
#include "platform/DUXFileLockRW.h"
#include "platform/LogTypedLogger.h"
#include "core/ProviderConfiguration.h"

using namespace p12test;

namespace {

// The root is its own issuer, so the CA certificate made from this name is self-signed.
const NameParts kRootName = {{"C", "CA"}, {"O", "Example"}, {"CN", "Root"}};
// Subject of both identity certificates, which differ only in key and serial.
const NameParts kServerName = {{"C", "CA"}, {"O", "Example"}, {"CN", "Server"}};

// A CA and two successive identity pairs issued by it, made once.
struct Pki {
    // caKey signs every certificate; key1 and key2 belong to cert1 and cert2.
    vsk::UniquePtr<EVP_PKEY> caKey, key1, key2;
    vsk::UniquePtr<X509> ca, cert1, cert2;
};
// Created in SetUpTestSuite and deleted in TearDownTestSuite, so only fixture tests may use it.
Pki* g_pki = nullptr;

// Both helpers are false when either side is null, so a failed lookup fails the expectation
// instead of being compared.
bool sameCert(X509* a, X509* b) { return a && b && X509_cmp(a, b) == 0; }
bool sameKey(EVP_PKEY* a, EVP_PKEY* b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

using vsktest::quote;

class PKCS12KeystoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ProviderConfiguration::initialiseCrypto();
        g_pki = new Pki();
        g_pki->caKey = makeKey();
        g_pki->key1 = makeKey();
        g_pki->key2 = makeKey();
        // cert1 and cert2 share subject and issuer and differ in serial (10 and 11), which the
        // history aliases below depend on.
        g_pki->ca = makeCert(kRootName, kRootName, "4660", g_pki->caKey.get(), g_pki->caKey.get(), true);
        g_pki->cert1 = makeCert(kServerName, kRootName, "10", g_pki->key1.get(), g_pki->caKey.get());
        g_pki->cert2 = makeCert(kServerName, kRootName, "11", g_pki->key2.get(), g_pki->caKey.get());
    }
    static void TearDownTestSuite() {
        delete g_pki;
        g_pki = nullptr;
    }

    // Paths inside this test's own install, so files never carry over between tests.
    std::string file(const std::string& name) const { return m_install.path("configuration/" + name); }

    // openssl command line, standard error included in the output.
    static int openssl(const std::string& arguments, std::string* output = nullptr) {
        // Gives runCommand a buffer even when the caller does not want the output.
        std::string ignored;
        return vsktest::runCommand("openssl " + arguments + " 2>&1", output ? output : &ignored);
    }

    // Writes the PEM text and returns its path, ready for a command line.
    std::string writePem(const std::string& name, const std::string& pem) const {
        vsktest::writeFileText(file(name), pem);
        return file(name);
    }

    // A keystore of the provider: the CA pair under "ca", cert1 under "encryption".
    void makeProviderKeystore(const std::string& path, const std::string& password) {
        // A keystore over a path that may not exist yet, filled by rollover and written by
        // saveKeystore2. A failed ASSERT here returns from this helper only.
        PKCS12Keystore keystore(path, password);
        ASSERT_EQ(0, keystore.rolloverCert("ca", g_pki->ca.get(), g_pki->caKey.get(), true));
        ASSERT_EQ(0, keystore.rolloverCert("encryption", g_pki->cert1.get(), g_pki->key1.get(), true));
        ASSERT_EQ(0, keystore.saveKeystore2().code());
    }

    // One temporary install per test, removed when the fixture is destroyed.
    vsktest::TempInstall m_install;
};

// --- Keystores made by the openssl command line -----------------------------

TEST_F(PKCS12KeystoreTest, LoadsKeystoresMadeByOpenSSL) {
    std::string key = file("id.key"), cert = file("id.pem");
    // A self-signed RSA identity whose key and certificate openssl writes as PEM files.
    ASSERT_EQ(0, openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -set_serial 77 -subj /C=CA/O=Example/CN=Id"
                         " -keyout " + quote(key) + " -out " + quote(cert)));
    // The values the keystore must hand back, read from the files openssl wrote.
    auto expectedCert = certFromPem(vsktest::readFileText(cert));
    auto expectedKey = keyFromPem(vsktest::readFileText(key));
    ASSERT_TRUE(expectedCert && expectedKey);

    // The three ways a MAC can relate to the password; the two empty forms are distinct MACs in
    // PKCS#12, and the keystore given "" must open both.
    enum MacForm { kPassword, kEmptyString, kNoPassword };
    struct Case {
        const char* label;
        std::string password;
        MacForm form;
    } cases[] = {
        {"with a password", "s3cret pass", kPassword},
        {"empty password, MAC over the empty string", "", kEmptyString},
        {"empty password, MAC without a password", "", kNoPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string store = file("cli.p12");
        if (c.form == kNoPassword) {
            // The command line always uses a password string; this form only comes from the library.
            vsk::UniquePtr<PKCS12> p12(PKCS12_create(nullptr, "encryption", expectedKey.get(), expectedCert.get(),
                                                     nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                                     NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, 2048, 0));
            ASSERT_TRUE(p12);
            vsk::UniquePtr<BIO> out(BIO_new_file(store.c_str(), "wb"));
            ASSERT_EQ(1, i2d_PKCS12_bio(out.get(), p12.get()));
        } else {
            ASSERT_EQ(0, openssl("pkcs12 -export -name encryption -in " + quote(cert) + " -inkey " + quote(key) +
                                 " -passout " + quote("pass:" + c.password) + " -out " + quote(store)));
        }
        if (c.form != kPassword) {
            // Make sure each case exercises the MAC form it claims to.
            vsk::UniquePtr<BIO> in(BIO_new_file(store.c_str(), "rb"));
            vsk::UniquePtr<PKCS12> p12(d2i_PKCS12_bio(in.get(), nullptr));
            ASSERT_TRUE(p12);
            // A null password verifies only the no-password form and "" only the empty-string
            // form, proving the two files really differ.
            EXPECT_EQ(c.form == kNoPassword ? 1 : 0, PKCS12_verify_mac(p12.get(), nullptr, 0));
            EXPECT_EQ(c.form == kEmptyString ? 1 : 0, PKCS12_verify_mac(p12.get(), "", 0));
            // Failed verifications leave entries on the OpenSSL error queue; clearing it keeps
            // them out of the load that follows.
            ERR_clear_error();
        }

        PKCS12Keystore keystore(store, c.password);
        // On failure the formatted error message is printed with the assertion.
        ASSERT_EQ(0, keystore.loadKeystore().code()) << keystore.getLastErrorMessage().format();
        EXPECT_TRUE(sameCert(expectedCert.get(), keystore.getCert("encryption").get()));
        EXPECT_TRUE(sameKey(expectedKey.get(), keystore.getPrivateKey("encryption").get()));
        // A file holding a single named pair yields nothing under the other aliases.
        EXPECT_EQ(nullptr, keystore.getCert("ca"));
        EXPECT_EQ(nullptr, keystore.getCert("signing"));
    }
}

// Certificates without a friendly name build chains; a certificate named
// neither "ca" nor "encryption" is trusted only.
TEST_F(PKCS12KeystoreTest, UnnamedCertificatesFormTheChainStore) {
    std::string key = writePem("id.key", keyPem(g_pki->key1.get()));
    std::string cert = writePem("id.pem", certPem(g_pki->cert1.get()));
    std::string ca = writePem("ca.pem", certPem(g_pki->ca.get()));
    struct Case {
        const char* caName;
        bool chainBuilt;
    } cases[] = {{nullptr, true}, {"other", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caName ? c.caName : "(no name)");
        std::string store = file("chain.p12");
        // -caname gives the CA certificate a friendly name; an empty string leaves it unnamed.
        std::string caName = c.caName ? std::string(" -caname ") + c.caName : std::string();
        ASSERT_EQ(0, openssl("pkcs12 -export -name encryption -in " + quote(cert) + " -inkey " + quote(key) +
                             " -certfile " + quote(ca) + caName + " -passout pass:pw -out " + quote(store)));

        PKCS12Keystore keystore(store, "pw");
        // No loadKeystore call here: the first lookup finds the file's contents.
        auto identity = keystore.getCert("encryption");
        ASSERT_TRUE(sameCert(g_pki->cert1.get(), identity.get()));
        // The chain starts with the identity, so index 1 is its issuer.
        X509StackPtr chain = keystore.getCertChain(identity.get());
        if (c.chainBuilt) {
            ASSERT_TRUE(chain);
            ASSERT_EQ(2, sk_X509_num(chain.get()));
            EXPECT_TRUE(sameCert(g_pki->ca.get(), sk_X509_value(chain.get(), 1)));
        } else {
            EXPECT_FALSE(chain);
        }

        // In both cases the CA is trusted, so the identity verifies even when the CA is no chain
        // certificate.
        auto trusted = keystore.getTrustedCertStore();
        vsk::UniquePtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
        ASSERT_EQ(1, X509_STORE_CTX_init(context.get(), trusted.get(), identity.get(), nullptr));
        EXPECT_EQ(1, X509_verify_cert(context.get()));
    }
}

// --- Keystores saved by the provider, read by the openssl command line -------

TEST_F(PKCS12KeystoreTest, SavedKeystoreIsReadByOpenSSL) {
    auto otherKey = makeKey();
    // Self-signed without a country, serial 300, to show how a missing C component is written.
    auto noCountry = makeCert({{"O", "Other"}, {"CN", "Other Root"}}, {{"O", "Other"}, {"CN", "Other Root"}}, "300",
                              otherKey.get(), otherKey.get());
    std::string store = file("provider.p12");
    {
        // A password with a blank, which the command lines below must quote.
        PKCS12Keystore keystore(store, "pw 1");
        ASSERT_EQ(0, keystore.rolloverCert("ca", g_pki->ca.get(), g_pki->caKey.get(), true));
        ASSERT_EQ(0, keystore.rolloverCert("encryption", g_pki->cert1.get(), g_pki->key1.get(), true));
        // The second rollover moves cert1 and key1 into history, keeping the key because the last
        // argument is true.
        ASSERT_EQ(0, keystore.rolloverCert("encryption", g_pki->cert2.get(), g_pki->key2.get(), true));
        ASSERT_EQ(0, keystore.addCert("ca", noCountry.get()));
        ASSERT_EQ(0, keystore.saveKeystore2().code());
    }
    // Nothing but the keystore is left in the directory (no temporary file).
    EXPECT_EQ(std::set<std::string>{"provider.p12"}, vsktest::folderEntries(file("")));

    std::string info;
    // -legacy lets the OpenSSL 3 command line read 40-bit RC2; -info prints each part's algorithm
    // and iteration count.
    ASSERT_EQ(0, openssl("pkcs12 -info -nokeys -legacy -in " + quote(store) + " -passin " + quote("pass:pw 1"), &info))
        << info;
    // The saved layout: SHA-1 MAC, RC2-40 for certificates, 3DES for the shrouded key, 2048
    // iterations each.
    EXPECT_NE(std::string::npos, info.find("MAC: sha1, Iteration 2048")) << info;
    EXPECT_NE(std::string::npos, info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"))
        << info;
    EXPECT_NE(std::string::npos, info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"))
        << info;
    std::string wrong;
    // A wrong password fails MAC verification, and the output says so.
    EXPECT_NE(0, openssl("pkcs12 -info -nokeys -legacy -in " + quote(store) + " -passin pass:pw2", &wrong));
    EXPECT_NE(std::string::npos, wrong.find("verify")) << wrong;

    std::string printed;
    ASSERT_EQ(0, openssl("pkcs12 -nodes -legacy -in " + quote(store) + " -passin " + quote("pass:pw 1"), &printed))
        << printed;
    // Bags indexed by friendly name; emplace returning false flags a name used twice.
    std::map<std::string, PrintedBag> certs, keys;
    for (const PrintedBag& bag : parsePrintedBags(printed)) {
        // Every bag the provider saves carries a friendly name.
        ASSERT_TRUE(bag.hasFriendlyName) << bag.pem;
        auto& target = bag.kind == "CERTIFICATE" ? certs : keys;
        EXPECT_TRUE(target.emplace(bag.friendlyName, bag).second) << "twice: " << bag.friendlyName;
    }

    // Identity pairs and the history under their aliases; the rolled-over
    // certificate is also kept as a chain certificate named after its subject.
    struct Expected {
        std::string name;
        X509* cert;
        // Null for certificates saved without a key.
        EVP_PKEY* key;
    } expected[] = {
        {"ca", g_pki->ca.get(), g_pki->caKey.get()},
        {"encryption", g_pki->cert2.get(), g_pki->key2.get()},
        {"C=CA,O=Example,CN=Root;10", g_pki->cert1.get(), g_pki->key1.get()},
        {"C=CA,O=Example,CN=Server;1", g_pki->cert1.get(), nullptr},
        {"C=,O=Other,CN=Other Root;2", noCountry.get(), nullptr},
    };
    // Five certificates, but keys only for ca, encryption and the history copy of cert1.
    EXPECT_EQ(std::size(expected), certs.size());
    EXPECT_EQ(3u, keys.size());
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        auto cert = certs.find(e.name);
        ASSERT_NE(certs.end(), cert);
        EXPECT_TRUE(sameCert(e.cert, certFromPem(cert->second.pem).get()));
        auto key = keys.find(e.name);
        if (!e.key) {
            // Chain and trusted certificates carry neither a local key id nor a key.
            EXPECT_EQ("", cert->second.localKeyId);
            EXPECT_EQ(keys.end(), key);
            continue;
        }
        // The local key id of a pair is the SHA-1 hex of its certificate on both bags, which links
        // key to certificate.
        EXPECT_EQ(sha1Hex(e.cert), cert->second.localKeyId);
        ASSERT_NE(keys.end(), key);
        EXPECT_EQ(sha1Hex(e.cert), key->second.localKeyId);
        EXPECT_TRUE(sameKey(e.key, keyFromPem(key->second.pem).get()));
    }
}

// Serials of 32 bits keep the names files have always used; any other serial
// is written whole, so that two certificates of one issuer never share a name.
TEST_F(PKCS12KeystoreTest, HistoryAliasIsIssuerOneLineAndSerialInDecimal) {
    // Boundaries around 32 bits: 4294967295 is the largest 32-bit value, then 2^32, a negative
    // serial, 2^40 + 5 and a long serial, each written whole.
    struct Case {
        NameParts issuer;
        std::string serial;
        std::string alias;
    } cases[] = {
        {kRootName, "4660", "C=CA,O=Example,CN=Root;4660"},
        // Blanks around a component go, blanks after "=" stay.
        {{{"O", " Spaced Org "}, {"CN", "Root  "}}, "1", "O= Spaced Org,CN=Root;1"},
        {kRootName, "0", "C=CA,O=Example,CN=Root;0"},
        {kRootName, "4294967295", "C=CA,O=Example,CN=Root;4294967295"},
        {kRootName, "4294967296", "C=CA,O=Example,CN=Root;4294967296"},
        {kRootName, "-2", "C=CA,O=Example,CN=Root;-2"},
        {kRootName, "1099511627781", "C=CA,O=Example,CN=Root;1099511627781"},
        {kRootName, "1461501637330902918203684832716283019655932542975",
         "C=CA,O=Example,CN=Root;1461501637330902918203684832716283019655932542975"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        // A server certificate of the case's issuer and serial, signed by the CA key whatever
        // issuer name it carries.
        auto old = makeCert(kServerName, c.issuer, c.serial, g_pki->key1.get(), g_pki->caKey.get());
        ASSERT_TRUE(old);
        std::string store = file("alias.p12");
        PKCS12Keystore keystore(store, "pw");
        // The first rollover fills the empty slot, and the second pushes the old pair into
        // history; dropping its key still keeps the certificate under the alias.
        ASSERT_EQ(0, keystore.rolloverCert("encryption", old.get(), g_pki->key1.get(), true));
        ASSERT_EQ(0, keystore.rolloverCert("encryption", g_pki->cert2.get(), g_pki->key2.get(), false));
        ASSERT_EQ(0, keystore.saveKeystore2().code());

        std::string printed;
        ASSERT_EQ(0, openssl("pkcs12 -nokeys -legacy -in " + quote(store) + " -passin pass:pw", &printed));
        bool found = false;
        for (const PrintedBag& bag : parsePrintedBags(printed)) {
            // The flag keeps the result for the bag with the expected alias, whatever other bags
            // hold.
            if (bag.friendlyName == c.alias) found = sameCert(old.get(), certFromPem(bag.pem).get());
        }
        EXPECT_TRUE(found) << printed;
    }
}

// --- Rollover and the key-pair history ---------------------------------------

// Automatic CAs issue long random serials. Three rollovers under one issuer,
// each by a keystore loaded afresh and saved: every earlier pair still opens
// what was encrypted to its certificate.
TEST_F(PKCS12KeystoreTest, RolloversWithLongRandomSerialsKeepEveryPair) {
    const std::string store = file("serials.p12");
    // One identity pair per rollover, with data that only its key can open.
    struct Generation {
        vsk::UniquePtr<EVP_PKEY> key;
        vsk::UniquePtr<X509> cert;
        std::string message;  // enveloped to this generation's certificate
    };
    // Generation 0 is the first identity; generations 1 to 3 come by rollover.
    std::vector<Generation> generations(4);
    for (size_t i = 0; i < generations.size(); ++i) {
        Generation& g = generations[i];
        g.key = makeRsaKey();
        // Random serials, so the history names cannot rely on short or ordered values.
        std::string serial = randomSerial(16);
        ASSERT_FALSE(serial.empty());
        g.cert = makeCert(kServerName, kRootName, serial, g.key.get(), g_pki->caKey.get());
        ASSERT_TRUE(g.cert);
        // Each message is enveloped before any rollover, so opening it later needs that
        // generation's key from the keystore.
        g.message = envelopeTo(g.cert.get(), "secret of generation " + std::to_string(i));
        ASSERT_FALSE(g.message.empty());
    }
    {
        // The first file holds the CA and generation 0.
        PKCS12Keystore first(store, "pw");
        ASSERT_EQ(0, first.rolloverCert("ca", g_pki->ca.get(), g_pki->caKey.get(), true));
        ASSERT_EQ(0, first.rolloverCert("encryption", generations[0].cert.get(), generations[0].key.get(), true));
        ASSERT_EQ(0, first.saveKeystore2().code());
    }
    // Reloads from disk each time, so only what was saved counts: the current identity must be
    // generation upTo, and every earlier message must still open.
    auto checkEveryGeneration = [&](size_t upTo) {
        PKCS12Keystore keystore(store, "pw");
        ASSERT_EQ(0, keystore.loadKeystore().code()) << keystore.getLastErrorMessage().format();
        EXPECT_TRUE(sameCert(generations[upTo].cert.get(), keystore.getCert("encryption").get()));
        for (size_t i = 0; i <= upTo; ++i) {
            SCOPED_TRACE("generation " + std::to_string(i));
            auto p7 = parsePkcs7(generations[i].message);
            vsk::UniquePtr<X509> cert;
            vsk::UniquePtr<EVP_PKEY> key;
            // Pairs are looked up by the recipient's issuer and serial taken from the envelope,
            // not by alias.
            ASSERT_EQ(0, keystore.getKeyPair("encryption", firstRecipient(p7.get()), &cert, &key).code())
                << keystore.getLastErrorMessage().format();
            EXPECT_TRUE(sameCert(generations[i].cert.get(), cert.get()));
            EXPECT_EQ("secret of generation " + std::to_string(i), openEnvelope(p7.get(), cert.get(), key.get()));
        }
    };
    for (size_t i = 1; i < generations.size(); ++i) {
        SCOPED_TRACE("rollover " + std::to_string(i));
        // Each rollover follows the writer sequence: lock and reload, change, save, unlock.
        PKCS12Keystore writer(store, "pw");
        ASSERT_EQ(0, writer.ensureLockedAndFresh().code());
        ASSERT_EQ(0, writer.rolloverCert("encryption", generations[i].cert.get(), generations[i].key.get(), true));
        ASSERT_EQ(0, writer.saveKeystore2().code());
        ASSERT_EQ(0, writer.unlock().code());
        checkEveryGeneration(i);
    }

    // The command line sees every earlier certificate, each under its own name with its key.
    std::string printed;
    ASSERT_EQ(0, openssl("pkcs12 -nodes -legacy -in " + quote(store) + " -passin pass:pw", &printed)) << printed;
    std::map<std::string, std::string> keyIds;
    for (const PrintedBag& bag : parsePrintedBags(printed)) {
        if (bag.kind == "PRIVATE KEY") keyIds[bag.friendlyName] = bag.localKeyId;
    }
    // The last generation is the current identity under "encryption", so only the earlier ones
    // carry history aliases.
    for (size_t i = 0; i + 1 < generations.size(); ++i) {
        X509* cert = generations[i].cert.get();
        // The alias is the issuer one-line, ";", then the whole serial in decimal, as BN_bn2dec
        // gives it.
        vsk::UniquePtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
        char* decimal = BN_bn2dec(serial.get());
        const std::string alias = std::string("C=CA,O=Example,CN=Root;") + decimal;
        OPENSSL_free(decimal);
        // A missing alias inserts an empty id, so the mismatch is reported instead of skipped.
        EXPECT_EQ(sha1Hex(cert), keyIds[alias]) << alias << "\n" << printed;
    }
}

// Files written before names carried whole serials: their pairs are found by
// issuer and serial and are saved again under the whole serial.
TEST_F(PKCS12KeystoreTest, PairsSavedUnderCutDownSerialsStillOpen) {
    const std::string store = file("older.p12");
    auto key40 = makeRsaKey(), key160 = makeRsaKey();
    const std::string serial40 = "1099511627781";  // 2^40 + 5, once named ";5"
    const std::string serial160 = "1461501637330902918203684832716283019655932542975";  // once ";4294967295"
    auto cert40 = makeCert(kServerName, kRootName, serial40, key40.get(), g_pki->caKey.get());
    auto cert160 = makeCert(kServerName, kRootName, serial160, key160.get(), g_pki->caKey.get());
    ASSERT_TRUE(cert40 && cert160);
    // Written directly with the cut-down aliases, as an older writer left them.
    ASSERT_TRUE(writeP12(store,
                         {{g_pki->ca.get(), g_pki->caKey.get(), "ca"},
                          {g_pki->cert1.get(), g_pki->key1.get(), "encryption"},
                          {cert40.get(), key40.get(), "C=CA,O=Example,CN=Root;5"},
                          {cert160.get(), key160.get(), "C=CA,O=Example,CN=Root;4294967295"}},
                         "pw"));
    // Round 0 reads the old names; round 1 reads what saveKeystore2 rewrote.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as written before" : "saved again");
        PKCS12Keystore keystore(store, "pw");
        // Lookup compares the certificate's issuer and serial, so a pair is found even though its
        // alias carries another serial.
        for (auto* pair : {&cert40, &cert160}) {
            X509* cert = pair->get();
            auto p7 = parsePkcs7(envelopeTo(cert, "old data"));
            vsk::UniquePtr<X509> found;
            vsk::UniquePtr<EVP_PKEY> key;
            ASSERT_EQ(0, keystore.getKeyPair("encryption", firstRecipient(p7.get()), &found, &key).code());
            EXPECT_TRUE(sameCert(cert, found.get()));
            EXPECT_EQ("old data", openEnvelope(p7.get(), found.get(), key.get()));
        }
        // The short serial 5 is another certificate altogether.
        vsk::UniquePtr<X509> none;
        vsk::UniquePtr<EVP_PKEY> noKey;
        // Issuer and serial 5 match no certificate, although an alias once ended in ";5".
        EXPECT_EQ(-13, keystore.getKeyPair("encryption", issuerAndSerial(cert40.get(), 5).get(), &none, &noKey).code());
        ASSERT_EQ(0, keystore.saveKeystore2().code());
    }
    std::string printed;
    ASSERT_EQ(0, openssl("pkcs12 -nokeys -legacy -in " + quote(store) + " -passin pass:pw", &printed)) << printed;
    // After saving, both pairs carry their whole serials and the cut-down name ";5" is gone.
    EXPECT_NE(std::string::npos, printed.find("friendlyName: C=CA,O=Example,CN=Root;" + serial40)) << printed;
    EXPECT_NE(std::string::npos, printed.find("friendlyName: C=CA,O=Example,CN=Root;" + serial160)) << printed;
    EXPECT_EQ(std::string::npos, printed.find("friendlyName: C=CA,O=Example,CN=Root;5\n")) << printed;
}

TEST_F(PKCS12KeystoreTest, RolloverKeepsOldPairAcrossSaveAndLoad) {
    // Runs once keeping the old key and once dropping it, each on a freshly made keystore.
    for (bool backupPrivateKey : {true, false}) {
        SCOPED_TRACE(backupPrivateKey ? "old key kept" : "old key dropped");
        std::string store = file("rollover.p12");
        makeProviderKeystore(store, "pw");
        {
            PKCS12Keystore writer(store, "pw");
            // Writer sequence: lock and reload, roll over, save, unlock.
            ASSERT_EQ(0, writer.ensureLockedAndFresh().code());
            ASSERT_EQ(0, writer.rolloverCert("encryption", g_pki->cert2.get(), g_pki->key2.get(), backupPrivateKey));
            ASSERT_EQ(0, writer.saveKeystore2().code());
            ASSERT_EQ(0, writer.unlock().code());
        }
        // Twice: a keystore saved again after loading keeps the same history.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            PKCS12Keystore keystore(store, "pw");
            EXPECT_TRUE(sameCert(g_pki->cert2.get(), keystore.getCert("encryption").get()));
            EXPECT_TRUE(sameKey(g_pki->key2.get(), keystore.getPrivateKey("encryption").get()));
            EXPECT_TRUE(sameCert(g_pki->ca.get(), keystore.getCert("ca").get()));

            vsk::UniquePtr<X509> cert;
            vsk::UniquePtr<EVP_PKEY> key;
            // The history pair is found by issuer and serial; without a kept key the lookup still
            // succeeds but hands back no key.
            ASSERT_EQ(0, keystore.getKeyPair("encryption", issuerAndSerial(g_pki->cert1.get()).get(), &cert, &key).code())
                << keystore.getLastErrorMessage().format();
            EXPECT_TRUE(sameCert(g_pki->cert1.get(), cert.get()));
            if (backupPrivateKey) EXPECT_TRUE(sameKey(g_pki->key1.get(), key.get()));
            else EXPECT_EQ(nullptr, key);

            ASSERT_EQ(0, keystore.getKeyPair("encryption", issuerAndSerial(g_pki->cert2.get()).get(), &cert, &key).code());
            EXPECT_TRUE(sameCert(g_pki->cert2.get(), cert.get()));
            EXPECT_TRUE(sameKey(g_pki->key2.get(), key.get()));

            // The history belongs to its slot, and an unknown serial is no pair.
            EXPECT_EQ(-13, keystore.getKeyPair("ca", issuerAndSerial(g_pki->cert1.get()).get(), &cert, &key).code());
            EXPECT_EQ(-13, keystore.getKeyPair("encryption", issuerAndSerial(g_pki->cert1.get(), 99).get(), &cert,
                                               &key).code());
            // After a failed lookup the certificate output is empty, even though an earlier lookup
            // had filled it.
            EXPECT_EQ(nullptr, cert);
            // The same message id that a missing or unreadable file gives on load.
            EXPECT_EQ(0x957C6328u, keystore.getLastErrorMessage().getId());
            // Saving in each round makes round 1 read a file written by load followed by save.
            ASSERT_EQ(0, keystore.saveKeystore2().code());
        }
    }
}

TEST_F(PKCS12KeystoreTest, RefusesUnknownAliasesAndMissingOutputs) {
    std::string store = file("args.p12");
    makeProviderKeystore(store, "pw");
    PKCS12Keystore keystore(store, "pw");
    // rolloverCert returns a plain int, -1 for an alias it does not handle, where result objects
    // report -13.
    EXPECT_EQ(-1, keystore.rolloverCert("signing", g_pki->cert2.get(), g_pki->key2.get(), true));
    auto ias = issuerAndSerial(g_pki->cert1.get());
    vsk::UniquePtr<X509> cert;
    vsk::UniquePtr<EVP_PKEY> key;
    EXPECT_EQ(-13, keystore.getKeyPair("signing", ias.get(), &cert, &key).code());
    // A null certificate output, null key output or null issuer-and-serial is refused like an
    // unknown alias.
    EXPECT_EQ(-13, keystore.getKeyPair("encryption", ias.get(), nullptr, &key).code());
    EXPECT_EQ(-13, keystore.getKeyPair("encryption", ias.get(), &cert, nullptr).code());
    EXPECT_EQ(-13, keystore.getKeyPair("encryption", nullptr, &cert, &key).code());
    ASSERT_EQ(0, keystore.getKeyPair("encryption", ias.get(), &cert, &key).code());
    EXPECT_TRUE(sameKey(g_pki->key1.get(), key.get()));
    // Handed-out references outlive the keystore's own.
    ASSERT_EQ(0, keystore.rolloverCert("encryption", g_pki->cert2.get(), g_pki->key2.get(), false));
    ASSERT_EQ(0, keystore.loadKeystore().code());
    EXPECT_TRUE(sameCert(g_pki->cert1.get(), cert.get()));
    EXPECT_TRUE(sameKey(g_pki->key1.get(), key.get()));
}

// --- Failures ------------------------------------------------------------------

TEST_F(PKCS12KeystoreTest, LoadFailuresNameTheFileAndTheCause) {
    std::string good = file("good.p12");
    makeProviderKeystore(good, "right");
    std::string noMac = file("nomac.p12");
    std::string key = writePem("id.key", keyPem(g_pki->key1.get()));
    std::string cert = writePem("id.pem", certPem(g_pki->cert1.get()));
    // A file openssl writes without any MAC.
    ASSERT_EQ(0, openssl("pkcs12 -export -nomac -name encryption -in " + quote(cert) + " -inkey " + quote(key) +
                         " -passout pass:right -out " + quote(noMac)));
    std::string garbage = file("garbage.p12");
    // Bytes that form no keystore; the explicit length keeps every byte of the literal.
    vsktest::writeFileText(garbage, std::string("\x30\x82\x7f\xff not a keystore", 19));

    struct Case {
        const char* label;
        std::string path;
        std::string password;
        // Password-type failures share one message id; a missing or unreadable file gives the
        // other.
        uint32_t message;
    } cases[] = {
        {"wrong password", good, "wrong", 0x9578156A},
        {"empty password for a protected file", good, "", 0x9578156A},
        {"keystore without MAC", noMac, "right", 0x9578156A},
        {"missing file", file("missing.p12"), "right", 0x957C6328},
        {"garbage", garbage, "right", 0x957C6328},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PKCS12Keystore keystore(c.path, c.password);
        EXPECT_EQ(-13, keystore.loadKeystore().code());
        CCryptoMessage error = keystore.getLastErrorMessage();
        EXPECT_EQ(c.message, error.getId());
        std::string text = error.format();
        // The message names the file and starts with "VSK-", the id and ": ".
        EXPECT_NE(std::string::npos, text.find(c.path)) << text;
        EXPECT_EQ(0u, text.find(c.message == 0x9578156A ? "VSK-9578156A: " : "VSK-957C6328: ")) << text;
        // The id must have catalogue text, not the placeholder for unknown ids.
        EXPECT_EQ(std::string::npos, text.find("Unknown message")) << text;
        // Nothing stays loaded after a failed load.
        EXPECT_EQ(nullptr, keystore.getCert("encryption"));
    }

    // A failed reload leaves the keystore empty, not holding the old contents.
    PKCS12Keystore keystore(good, "right");
    ASSERT_TRUE(keystore.getCert("encryption"));
    // The file is overwritten after the first load, so the explicit reload fails.
    vsktest::writeFileText(good, "truncated");
    EXPECT_EQ(-13, keystore.loadKeystore().code());
    EXPECT_EQ(nullptr, keystore.getCert("encryption"));
    EXPECT_EQ(nullptr, keystore.getPrivateKey("ca"));
    EXPECT_EQ(nullptr, keystore.getCertChain(g_pki->cert1.get()));
}

// A save that cannot complete leaves the file as it was.
TEST_F(PKCS12KeystoreTest, FailedSaveLeavesKeystoreUntouched) {
    auto longKey = makeKey();
    // 128 characters each, so the one-line name runs past 256 bytes.
    std::string l(128, 'l'), st(128, 's');
    auto longSubject = makeCert({{"L", l}, {"ST", st}, {"CN", "Long"}}, {{"CN", "Long"}}, "5", longKey.get(),
                                longKey.get());
    ASSERT_TRUE(longSubject);
    struct Case {
        const char* label;
        X509* cert;
        EVP_PKEY* key;
        bool trusted;
    } cases[] = {
        // "C=,L=" + 128 + ",st=" + 128 is more than 256 bytes.
        {"trusted certificate name too long", longSubject.get(), nullptr, true},
        {"key of another certificate", g_pki->cert2.get(), g_pki->key1.get(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string store = file("keep.p12");
        makeProviderKeystore(store, "pw");
        std::string before = vsktest::readFileText(store);
        PKCS12Keystore keystore(store, "pw");
        ASSERT_EQ(0, keystore.loadKeystore().code());
        // Both changes are accepted in memory; the failure shows only when saving.
        if (c.trusted) ASSERT_EQ(0, keystore.addCert("ca", c.cert));
        else ASSERT_EQ(0, keystore.rolloverCert("encryption", c.cert, c.key, true));
        // The save is refused, the file keeps its bytes, and no temporary stays in the directory.
        EXPECT_EQ(-13, keystore.saveKeystore2().code());
        EXPECT_EQ(before, vsktest::readFileText(store));
        EXPECT_EQ(std::set<std::string>{"keep.p12"}, vsktest::folderEntries(file("")));
    }
}

// --- The chain store -------------------------------------------------------------

constexpr const char* kChildKeystoreVariable = "VSKTEST_P12_CHAIN_KEYSTORE";

// SHA-1 hex of each chain certificate in order, separated by blanks, or "none" for a null or empty
// chain, so the parent can compare one line.
std::string chainFingerprints(X509StackPtr& chain) {
    std::string out;
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) out += sha1Hex(sk_X509_value(chain.get(), i)) + " ";
    return out.empty() ? "none" : out;
}

// Run only as the child of the test below: a process that never saw the
// keystore before loads it and prints the identity's chain.
TEST(PKCS12KeystoreChildTest, PrintsTheIdentityChain) {
    const char* store = std::getenv(kChildKeystoreVariable);
    if (!store) GTEST_SKIP() << "runs in a child process of another test";
    ProviderConfiguration::initialiseCrypto();
    PKCS12Keystore keystore(store, "pw");
    auto identity = keystore.getCert("encryption");
    ASSERT_TRUE(identity);
    X509StackPtr chain = keystore.getCertChain(identity.get());
    // The parent looks for this exact line in the child's output.
    std::printf("chain: %s\n", chainFingerprints(chain).c_str());
}

// An intermediate added at run time builds the same chain after a save and
// a load in a fresh process.
TEST_F(PKCS12KeystoreTest, ChainStoreSurvivesSaveAndLoadInAnotherProcess) {
    const NameParts intermediateName = {{"C", "CA"}, {"O", "Example"}, {"OU", "Issuing"}, {"CN", "Intermediate"}};
    auto intermediateKey = makeKey(), leafKey = makeKey();
    // An intermediate issued by the root, and a leaf issued by the intermediate.
    auto intermediate = makeCert(intermediateName, kRootName, "8", intermediateKey.get(), g_pki->caKey.get(), true);
    auto leaf = makeCert(kServerName, intermediateName, "9", leafKey.get(), intermediateKey.get());
    ASSERT_TRUE(intermediate && leaf);

    const std::string store = file("chain.p12");
    std::string before;
    {
        // The file holds only the leaf pair, with no CA certificates.
        PKCS12Keystore keystore(store, "pw");
        ASSERT_EQ(0, keystore.rolloverCert("encryption", leaf.get(), leafKey.get(), true));
        ASSERT_EQ(0, keystore.saveKeystore2().code());
    }
    {
        PKCS12Keystore keystore(store, "pw");
        ASSERT_EQ(0, keystore.loadKeystore().code());
        // Without the intermediate and root the leaf has no chain.
        EXPECT_FALSE(keystore.getCertChain(leaf.get()));
        ASSERT_EQ(0, keystore.addCert("ca", g_pki->ca.get()));
        ASSERT_EQ(0, keystore.addCert("ca", intermediate.get()));
        // Leaf, intermediate and root, in that order.
        X509StackPtr chain = keystore.getCertChain(leaf.get());
        ASSERT_TRUE(chain);
        ASSERT_EQ(3, sk_X509_num(chain.get()));
        before = chainFingerprints(chain);
        ASSERT_EQ(0, keystore.saveKeystore2().code());
    }

    std::string output;
    // Runs only the child test in a new process, with the keystore path in its environment, so the
    // chain there can come only from the saved file.
    ASSERT_EQ(0, vsktest::runThisBinary("PKCS12KeystoreChildTest.*", std::string(kChildKeystoreVariable) + "=" +
                                                                          quote(store),
                                        &output))
        << output;
    // The fresh process builds the same chain, certificate for certificate.
    EXPECT_NE(std::string::npos, output.find("chain: " + before + "\n")) << before << "\n" << output;

    // Saved under the names the save gives chain certificates, without a key id.
    std::string printed;
    ASSERT_EQ(0, openssl("pkcs12 -nokeys -legacy -in " + quote(store) + " -passin pass:pw", &printed)) << printed;
    bool intermediateSaved = false;
    for (const PrintedBag& bag : parsePrintedBags(printed)) {
        if (bag.friendlyName == "C=CA,O=Example,OU=Issuing,CN=Intermediate;1") {
            // Chain certificates are saved under their subject one-line and ";1", with no local
            // key id.
            intermediateSaved = sameCert(intermediate.get(), certFromPem(bag.pem).get()) && bag.localKeyId.empty();
        }
    }
    EXPECT_TRUE(intermediateSaved) << printed;
}

// --- Temporaries and exclusive creation -------------------------------------------

// A save killed mid-way leaves its temporary behind: the next save or load of
// that keystore removes it, unless a live process still holds it.
TEST_F(PKCS12KeystoreTest, TemporariesOfInterruptedSavesAreRemoved) {
    const std::string store = file("tmp.p12");
    makeProviderKeystore(store, "pw");
    // A temporary of this keystore is its name, ".tmp" and twelve hex digits; these two differ
    // only in whether someone holds them.
    const std::string stale = store + ".tmp0123456789ab", live = store + ".tmpfedcba987654";
    // Not temporaries of this keystore: other names stay whatever happens.
    const std::vector<std::string> others = {"tmp.p12.tmpXYZ", "tmp.p12.tmp0123456789abc", "other.p12.tmp0123456789ab",
                                             "tmp.p12.bak"};
    for (const std::string& other : others) vsktest::writeFileText(file(other), "x");

    enum Operation { kLoad, kSave };
    for (Operation operation : {kLoad, kSave}) {
        SCOPED_TRACE(operation == kLoad ? "load" : "save");
        // What a killed writer leaves: part of a keystore, nobody holding it.
        pid_t killed = fork();
        ASSERT_GE(killed, 0);
        // The child creates the temporary exclusively, locks it, writes two bytes and kills
        // itself; the kernel drops the lock and leaves the file.
        if (killed == 0) {
            DUXFmFile temp;
            // _exit ends the child without running gtest's teardown.
            if (!temp.open(stale, DUXFmFile::CreateNew, DUXFmFile::Write) || flock(temp.fd(), LOCK_EX) != 0) _exit(1);
            temp.write("\x30\x82", 2);
            raise(SIGKILL);
        }
        int exitStatus = 0;
        ASSERT_EQ(killed, waitpid(killed, &exitStatus, 0));
        // The child must have died by the signal, with its file left behind.
        ASSERT_TRUE(WIFSIGNALED(exitStatus));
        ASSERT_TRUE(vsktest::fileExists(stale));

        // A writer still at work, in another process.
        int ready[2], release[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(release));
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            DUXFmFile temp;
            char byte = 1;
            // Holds the lock on the live temporary until the parent writes to the release pipe,
            // then removes the file itself.
            if (!temp.open(live, DUXFmFile::CreateNew, DUXFmFile::Write) || flock(temp.fd(), LOCK_EX) != 0) _exit(1);
            if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(1);
            ::unlink(live.c_str());
            _exit(0);
        }
        char byte = 0;
        // Waits until the child holds its lock before the keystore runs.
        ASSERT_EQ(1, read(ready[0], &byte, 1));

        PKCS12Keystore keystore(store, "pw");
        if (operation == kLoad) {
            ASSERT_EQ(0, keystore.loadKeystore().code());
        } else {
            ASSERT_EQ(0, keystore.rolloverCert("encryption", g_pki->cert1.get(), g_pki->key1.get(), true));
            ASSERT_EQ(0, keystore.saveKeystore2().code());
        }
        // The stale file, which nobody holds, is gone; the one a live process locks stays.
        EXPECT_FALSE(vsktest::fileExists(stale));
        EXPECT_TRUE(vsktest::fileExists(live)) << "the temporary of a live writer was removed";

        // Lets the child finish; it removes its own temporary and exits 0.
        ASSERT_EQ(1, write(release[1], &byte, 1));
        ASSERT_EQ(writer, waitpid(writer, &exitStatus, 0));
        EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
        // Both pipes are closed each round; the next round opens new ones.
        for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
        for (const std::string& other : others) EXPECT_TRUE(vsktest::fileExists(file(other))) << other;
    }
    // After the save round the file still opens with cert1 under "encryption".
    PKCS12Keystore keystore(store, "pw");
    EXPECT_TRUE(sameCert(g_pki->cert1.get(), keystore.getCert("encryption").get()));
}

TEST_F(PKCS12KeystoreTest, NewKeystoreNeverReplacesAnExistingFile) {
    const std::string store = file("new.p12");
    PKCS12Keystore first(store, "pw");
    ASSERT_EQ(0, first.rolloverCert("encryption", g_pki->cert1.get(), g_pki->key1.get(), true));
    // Starts true, so seeing false proves the call wrote the flag.
    bool existed = true;
    ASSERT_EQ(0, first.saveNewKeystore(&existed).code());
    // The file did not exist before this save.
    EXPECT_FALSE(existed);
    const std::string saved = vsktest::readFileText(store);

    PKCS12Keystore second(store, "other");
    ASSERT_EQ(0, second.rolloverCert("encryption", g_pki->cert2.get(), g_pki->key2.get(), true));
    // A second keystore over the same path is refused, reports that the file existed, and leaves
    // the file and directory as they were.
    EXPECT_EQ(-13, second.saveNewKeystore(&existed).code());
    EXPECT_TRUE(existed);
    EXPECT_EQ(0x957C6328u, second.getLastErrorMessage().getId());
    EXPECT_EQ(saved, vsktest::readFileText(store));
    EXPECT_EQ(std::set<std::string>{"new.p12"}, vsktest::folderEntries(file("")));
    PKCS12Keystore reader(store, "pw");
    EXPECT_TRUE(sameCert(g_pki->cert1.get(), reader.getCert("encryption").get()));
}

// --- Locking between processes -------------------------------------------------

TEST_F(PKCS12KeystoreTest, WritersExcludeEachOtherThroughTheLockFile) {
    std::string store = file("locked.p12");
    makeProviderKeystore(store, "pw");
    PKCS12Keystore first(store, "pw");
    // The lock lives on the keystore path plus ".lock"; calling again on the holder keeps the lock
    // instead of blocking.
    ASSERT_EQ(0, first.ensureLockedAndFresh().code());
    ASSERT_EQ(0, first.ensureLockedAndFresh().code()) << "a second call keeps the lock it holds";

    DUXFmFile probeFile;
    // An independent handle on the lock file, used only to test whether the lock is free.
    ASSERT_TRUE(probeFile.open(store + ".lock", DUXFmFile::OpenExisting, DUXFmFile::ReadWrite));
    {
        // The probe's scope ends here, so it releases anything it holds.
        DUXFileLockRW probe(probeFile);
        EXPECT_FALSE(probe.tryLock());
    }

    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child blocks in ensureLockedAndFresh until the parent unlocks, then sends its result
    // code through the pipe.
    if (child == 0) {
        close(pipeFds[0]);
        int32_t status = -99;
        {
            PKCS12Keystore second(store, "pw");
            status = second.ensureLockedAndFresh().code();
            if (write(pipeFds[1], &status, sizeof status) != sizeof status) _exit(2);
            second.unlock();
        }
        _exit(0);
    }
    close(pipeFds[1]);
    struct pollfd waiting = {pipeFds[0], POLLIN, 0};
    // No data within 500 ms means the child is still waiting for the lock.
    EXPECT_EQ(0, poll(&waiting, 1, 500)) << "the second process got the lock while the first held it";

    ASSERT_EQ(0, first.unlock().code());
    waiting.revents = 0;
    // Once unlocked the child must get the lock, within 20 seconds.
    EXPECT_EQ(1, poll(&waiting, 1, 20000)) << "the second process never got the lock";
    int32_t childStatus = -99;
    EXPECT_EQ(static_cast<ssize_t>(sizeof childStatus), read(pipeFds[0], &childStatus, sizeof childStatus));
    EXPECT_EQ(0, childStatus);
    close(pipeFds[0]);
    int exitStatus = 0;
    ASSERT_EQ(child, waitpid(child, &exitStatus, 0));
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);

    // A reload that fails gives the lock back at once.
    vsktest::writeFileText(store, "not a keystore");
    EXPECT_EQ(-13, first.ensureLockedAndFresh().code());
    DUXFileLockRW probe(probeFile);
    // The failed call released the lock, so the probe now gets it.
    EXPECT_TRUE(probe.tryLock());
}

// --- Tracing -------------------------------------------------------------------

TEST_F(PKCS12KeystoreTest, TracesEachOperationAndNeverThePassword) {
    // The previous level is kept, to be restored after the test.
    const char* previous = std::getenv("VSK_LOG_LEVEL");
    std::string savedLevel = previous ? previous : "";
    setenv("VSK_LOG_LEVEL", "debug", 1);
    // Makes the logger read the debug level set above.
    LogTypedLogger::reloadConfiguration();
    std::mutex lock;
    std::vector<std::string> records;
    // Records may come from other threads, hence the mutex around the list.
    LogTypedLogger::setRecordObserver([&](const std::string& logger, const LogIndication& record) {
        std::lock_guard<std::mutex> guard(lock);
        records.push_back(logger + "|" + record.getLogData());
    });

    // A distinctive password, so any trace that printed it would be found.
    const std::string password = "Zq8-unique-Password";
    std::string store = file("traced.p12");
    makeProviderKeystore(store, password);
    {
        PKCS12Keystore keystore(store, password);
        // Results are ignored; only the trace records matter here.
        keystore.ensureLockedAndFresh();
        keystore.getCert("encryption");
        keystore.getPrivateKey("encryption");
        keystore.saveKeystore2();
        keystore.unlock();
        // A wrong password, to produce the load failure trace.
        PKCS12Keystore wrong(store, password + "x");
        wrong.loadKeystore();
    }

    // Restores observer and level before checking, so failed checks do not leave debug logging on.
    LogTypedLogger::setRecordObserver({});
    if (previous) setenv("VSK_LOG_LEVEL", savedLevel.c_str(), 1);
    else unsetenv("VSK_LOG_LEVEL");
    LogTypedLogger::reloadConfiguration();

    std::string all;
    for (const std::string& r : records) all += r + "\n";
    // Each operation traces its name under the persistent audit logger; rolloverCert comes from
    // makeProviderKeystore.
    for (const char* operation : {"ensureLockedAndFresh", "loadKeystore", "getCert", "getPrivateKey",
                                  "saveKeystore2", "unlock", "rolloverCert"}) {
        EXPECT_NE(std::string::npos,
                  all.find("Audit.RTUsage.VSK.CRP.Persistent|<trace><message><![CDATA[PKCS12Keystore::" +
                           std::string(operation) + "]]>"))
            << operation;
    }
    EXPECT_NE(std::string::npos, all.find("PKCS12Keystore::loadKeystore(): bad keystore password"));
    EXPECT_EQ(std::string::npos, all.find(password)) << all;
}

}  // namespace

// A load that failed is not tried again on the same file with the same
// password (a keystore at the iteration cap costs about a second), and is
// tried again as soon as the file changes.
TEST_F(PKCS12KeystoreTest, FailedLoadIsRememberedUntilTheFileChanges) {
    const char* previous = std::getenv("VSK_LOG_LEVEL");
    std::string savedLevel = previous ? previous : "";
    setenv("VSK_LOG_LEVEL", "debug", 1);
    LogTypedLogger::reloadConfiguration();
    // Counts file opens; atomic because the observer may run on other threads.
    std::atomic<int> reads{0};
    LogTypedLogger::setRecordObserver([&](const std::string&, const LogIndication& record) {
        if (record.getLogData().find("successfully opened keystore file") != std::string::npos) ++reads;
    });

    std::string store = file("remembered.p12");
    makeProviderKeystore(store, "right");
    PKCS12Keystore keystore(store, "other");
    // The failed load reads the file once.
    EXPECT_EQ(-13, keystore.loadKeystore().code());
    EXPECT_EQ(1, reads.load());
    // Later loads and lookups give the same failure and message, naming the file, without reading
    // it again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nullptr, keystore.getCert("encryption"));
        EXPECT_EQ(-13, keystore.loadKeystore().code());
        EXPECT_EQ(0x9578156Au, keystore.getLastErrorMessage().getId());
        EXPECT_NE(std::string::npos, keystore.getLastErrorMessage().format().find(store));
    }
    EXPECT_EQ(1, reads.load()) << "the file was read again although it did not change";

    // The same path now holds a keystore this password opens.
    std::string replacement = file("replacement.p12");
    makeProviderKeystore(replacement, "other");
    // rename replaces the file at the same path, so the keystore sees a changed file.
    ASSERT_EQ(0, std::rename(replacement.c_str(), store.c_str()));
    EXPECT_EQ(0, keystore.loadKeystore().code());
    EXPECT_TRUE(sameCert(keystore.getCert("encryption").get(), g_pki->cert1.get()));
    // The changed file is read exactly once more, and the load succeeds.
    EXPECT_EQ(2, reads.load());

    // Restores the observer and the log level for the tests that follow.
    LogTypedLogger::setRecordObserver({});
    if (previous) setenv("VSK_LOG_LEVEL", savedLevel.c_str(), 1);
    else unsetenv("VSK_LOG_LEVEL");
    LogTypedLogger::reloadConfiguration();
}
