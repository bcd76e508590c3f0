// The CSK from a content manager on loopback, through the C table: each
// scenario runs its provider in fresh processes (one CSK store per process),
// while this process plays the content manager.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "CSKHostFixture.h"
#include "ChildProcess.h"
#include "ContentManagerPeer.h"
#include "HostFixture.h"
#include "TestSupport.h"
#include "TokenBytes.h"

namespace {

// Set only in child runs; its value is the role: protect, verify or faults.
constexpr const char* kRole = "VSKTEST_CM_ROLE";
constexpr const char* kDir = "VSKTEST_CM_DIR";    // the installation's key material
constexpr const char* kStore = "VSKTEST_CM_STORE";  // the CSK store file
constexpr const char* kUri = "VSKTEST_CM_URI";
// The subject of the identity vskctl creates, named again as the signing identity in set-info.
constexpr const char* kSubject = "C=CA, O=Example, CN=host1";
constexpr const char* kKeystorePassword = "ks-pass";
// The protect child makes a token over these bytes, and the verify child checks the same bytes
// against it.
const std::string kData = "data the token protects";

// The same SHA-1 of key bytes that the store and the content manager use as a key identifier.
std::string sha1(const std::string& bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// EVP_EncodeBlock writes four characters per three input bytes, plus a NUL. For a 20-byte
// identifier that is 4 * 7 = 28 characters plus one, and the result is trimmed to the 28 returned.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// An unset variable reads as an empty string.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// An installation's identity (made by vskctl, RSA issued by its own CA) in a
// scratch folder the child processes share.
struct Installation {
    // Empty when the folder or the keystore could not be made; ContentManagerTest::SetUp then
    // fails.
    std::string dir;
    Installation() {
        std::string templ = (std::filesystem::temp_directory_path() / "vsk-cm-XXXXXX").string();
        if (!mkdtemp(templ.data())) return;
        dir = templ;
        std::string out;
        if (vsktest::runCommand(std::string(VSKCTL_BIN) + " keystore create --file " + dir +
                                    "/identity.p12 --password " + kKeystorePassword + " --subject '" + kSubject +
                                    "' --ca-pem " + dir + "/ca.pem 2>&1",
                                &out) != 0) {
            // dir is cleared so that SetUp sees the failure.
            ADD_FAILURE() << out;
            dir.clear();
        }
    }
    ~Installation() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    // Each content manager peer is given this CA so it can check the signature of a request.
    std::string caPem() const { return vsktest::readFileText(dir + "/ca.pem"); }
};

// Runs one child role; `store` is the CSK store file it is configured with.
void expectChildPasses(const std::string& role, const std::string& dir, const std::string& store,
                       const std::string& uri) {
    // The child reruns this binary filtered to ContentManagerChildTest.Role. The variables are
    // passed as space-separated NAME=value pairs, so no value may hold a space; several URIs are
    // joined with commas instead.
    vsktest::expectChildPasses("ContentManagerChildTest.Role",
                               std::string(kRole) + "=" + role + " " + kDir + "=" + dir + " " + kStore + "=" + store +
                                   " " + kUri + "=" + uri + " VSK_LOG_LEVEL=debug");
}

// The provider in a child process, configured with the identity, the CSK
// store and the content manager's URI from the environment.
class ContentManagerChildTest : public vsktest::HostTest {
protected:
    void SetUp() override {
        // Without kRole this is the parent's own run, so the child test is skipped.
        if (!std::getenv(kRole)) GTEST_SKIP() << "runs in a child process of another test";
        HostTest::SetUp();
    }

    ProviderSessionHandle configured(std::string* error) {
        ProviderSessionHandle s = open();
        // The faults role gets an unconfigured session; it closes it and configures its own, one
        // per content manager.
        if (env(kRole) == "faults") return s;
        EXPECT_EQ(setInfo(s, document(), error), 0) << *error;
        return s;
    }

    std::string document() {
        const std::string dir = env(kDir);
        // kUri: one URI, or several separated by commas, in list order.
        std::string peers;
        const std::string uris = env(kUri);
        // Each comma-separated URI becomes one peerURI in list order. Because the loop runs while
        // at <= size, an empty kUri, or a trailing comma, still yields one empty peerURI.
        for (size_t at = 0; at <= uris.size();) {
            size_t end = uris.find(',', at);
            if (end == std::string::npos) end = uris.size();
            peers += "<peerURI>" + uris.substr(at, end - at) + "</peerURI>";
            at = end + 1;
        }
        return
            "<setInfoDocument><action>CSKHMAC</action>"
            "<identities><identity><signing><subject>" + std::string(kSubject) + "</subject></signing></identity></identities>"
            "<caInfo><ca><file>" + dir + "/identity.p12</file><keyInfo><password><value>" + kKeystorePassword +
            "</value></password></keyInfo></ca></caInfo>"
            "<productLocale>en-us</productLocale>"
            "<configuration><peerURIs>" + peers + "</peerURIs></configuration>"
            "<csk><file>" + env(kStore) + "</file><cached>true</cached><lifetime>3650</lifetime><password><value>" +
            vsktest::cskfixture::kPassword + "</value></password></csk></setInfoDocument>";
    }

    // For unprotect the token goes in the output descriptor as the second input, and nothing is
    // read back. For protect, the provider's buffer is copied into *token and freed.
    int32_t call(bool protect, ProviderSessionHandle s, std::string in, std::string* token) {
        std::string second = protect ? std::string() : *token;
        ProviderBuffer input{reinterpret_cast<uint8_t*>(&in[0]), in.size()};
        ProviderBuffer output{protect ? nullptr : reinterpret_cast<uint8_t*>(&second[0]), protect ? 0 : second.size()};
        char* error = nullptr;
        int32_t status = (protect ? t.ProviderProtectData : t.ProviderUnprotectData)(s, &input, nullptr, nullptr,
                                                                                    nullptr, &output, &error);
        EXPECT_EQ(status, 0) << (error ? error : "");
        if (protect && status == 0) *token = std::string(reinterpret_cast<char*>(output.data), output.length);
        if (protect) std::free(output.data);
        std::free(error);
        return status;
    }
};

TEST_F(ContentManagerChildTest, Role) {
    const std::string role = env(kRole);
    std::string error;
    ProviderSessionHandle s = configured(&error);
    ASSERT_NE(s, nullptr);
    std::string token;
    if (role == "protect") {
        ASSERT_EQ(call(true, s, kData, &token), 0);
        // The token file in the shared folder is how the protect child hands its token to the
        // verify child.
        vsktest::writeFileText(env(kDir) + "/token", token);
    } else if (role == "verify") {
        token = vsktest::readFileText(env(kDir) + "/token");
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(call(false, s, kData, &token), 0);
    } else if (role == "faults") {
        // "<message id>=<uri>,...": each set-info with that content manager
        // fails with the message, and no store file is made.
        close(s);
        const std::string list = env(kUri);
        // Each item is "code=uri". kUri is overwritten with the URI alone, so document() names
        // that one content manager. Set-info must fail with VSK_E_CRYPTO, and the error must name
        // "VSK-" plus the code.
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find(',', at);
            if (end == std::string::npos) end = list.size();
            const std::string item = list.substr(at, end - at);
            at = end + 1;
            const std::string code = item.substr(0, item.find('='));
            SCOPED_TRACE(item);
            setenv(kUri, item.substr(item.find('=') + 1).c_str(), 1);
            ProviderSessionHandle f = open();
            EXPECT_EQ(setInfo(f, document(), &error), VSK_E_CRYPTO);
            EXPECT_NE(error.find("VSK-" + code), std::string::npos) << error;
            EXPECT_FALSE(vsktest::fileExists(env(kStore)));
            close(f);
        }
        return;
    } else {
        FAIL() << "unknown role " << role;
    }
    close(s);
}

class ContentManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The same binary runs the children, so the parent test is skipped when a role is set.
        if (std::getenv(kRole)) GTEST_SKIP() << "the child's own run";
        ASSERT_FALSE(install.dir.empty());
    }
    // `vskctl csk list` of a store file.
    std::string listStore(const std::string& file) {
        std::string out;
        EXPECT_EQ(vsktest::runCommand(std::string(VSKCTL_BIN) + " csk list --file " + file + " --password " +
                                          vsktest::cskfixture::kPassword + " 2>&1",
                                      &out),
                  0)
            << out;
        return out;
    }
    Installation install;
};

TEST_F(ContentManagerTest, EmptyStoreGetsItsCurrentCSKFromTheCMAndAnotherProcessThenFindsItLocally) {
    vsktest::ContentManagerPeer cm(install.caPem());
    ASSERT_TRUE(cm.ok());
    // A fixed 32-byte key, so the identifier the peer returns can be checked in the store listing.
    const std::string key = vsktest::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    const std::string id = cm.addKey("aes-256-cbc", key);
    const std::string store = install.dir + "/csk.store";

    expectChildPasses("protect", install.dir, store, cm.uri());
    // The store file starts empty, so setting up asks the content manager exactly once, for the
    // current CSK (empty id).
    ASSERT_EQ(cm.requestCount(), 1u);
    const auto request = cm.requests()[0];
    EXPECT_TRUE(request.signatureVerified) << "signed by the identity the installation's CA issued";
    EXPECT_TRUE(request.recordParsed);
    EXPECT_EQ(request.id, "") << "the current CSK";
    EXPECT_NE(listStore(store).find(base64(id)), std::string::npos) << listStore(store);

    // Another process of the machine: the key is in the file, the CM is not asked.
    expectChildPasses("verify", install.dir, store, cm.uri());
    // The count stays at 1 because the key is now read from the store file.
    EXPECT_EQ(cm.requestCount(), 1u);
}

TEST_F(ContentManagerTest, TokenOfAKeyTheStoreLacksVerifiesAfterTheKeyIsFetchedByIdentifier) {
    // Two stores of one key each: the token is made with the second key.
    const std::string local = install.dir + "/local", other = install.dir + "/other";
    std::filesystem::create_directories(local);
    std::filesystem::create_directories(other);
    // Each store holds one key of a different cipher. The token is made from other's key, which
    // local lacks.
    const std::string localKey = vsktest::cskfixture::prependKey(local, "aes-256-cbc");
    const std::string otherKey = vsktest::cskfixture::prependKey(other, "aes-128-cbc");
    ASSERT_FALSE(localKey.empty() || otherKey.empty());
    vsktest::ContentManagerPeer cm(install.caPem());
    ASSERT_TRUE(cm.ok());
    cm.addKey("aes-256-cbc", vsktest::fromHex(localKey), true);
    const std::string otherId = cm.addKey("aes-128-cbc", vsktest::fromHex(otherKey));

    expectChildPasses("protect", install.dir, other + "/csk.store", cm.uri());
    // No request is made, because other's store already has a current key.
    EXPECT_EQ(cm.requestCount(), 0u);
    expectChildPasses("verify", install.dir, local + "/csk.store", cm.uri());
    // local has a current key, so the only request is for the identifier the token names.
    ASSERT_EQ(cm.requestCount(), 1u);
    EXPECT_EQ(cm.requests()[0].id, otherId);
    EXPECT_TRUE(cm.requests()[0].signatureVerified);
    // Saved beside the local key, which stays current.
    const std::string listed = listStore(local + "/csk.store");
    EXPECT_NE(listed.find(base64(otherId)), std::string::npos) << listed;
    EXPECT_NE(listed.find(base64(sha1(vsktest::fromHex(localKey)))), std::string::npos) << listed;
}

// Three content managers, the first refusing: the second answers the set-up's
// request and is asked first for the key a token names, the third never.
TEST_F(ContentManagerTest, FailoverAcrossThreeURIsAndTheOneThatAnsweredIsAskedFirstNextTime) {
    // local gets no key, so setting up the verify child must first ask for the current CSK.
    const std::string local = install.dir + "/local", other = install.dir + "/other";
    std::filesystem::create_directories(local);
    std::filesystem::create_directories(other);
    const std::string otherKey = vsktest::cskfixture::prependKey(other, "aes-128-cbc");
    ASSERT_FALSE(otherKey.empty());
    vsktest::ContentManagerPeer refusing(install.caPem()), second(install.caPem()), third(install.caPem());
    ASSERT_TRUE(refusing.ok() && second.ok() && third.ok());
    refusing.setFault(vsktest::ContentManagerPeer::Fault::Http500);
    for (auto* cm : {&refusing, &second, &third}) {
        // Every peer holds both keys, so whichever answers can serve both requests.
        cm->addKey("aes-256-cbc", std::string(32, 'c'), true);
        cm->addKey("aes-128-cbc", vsktest::fromHex(otherKey));
    }
    expectChildPasses("protect", install.dir, other + "/csk.store", refusing.uri());
    EXPECT_EQ(refusing.requestCount(), 0u) << "the key was in the store";

    expectChildPasses("verify", install.dir, local + "/csk.store",
                      refusing.uri() + "," + second.uri() + "," + third.uri());
    EXPECT_EQ(refusing.requestCount(), 1u);
    // refusing answers only with HTTP 500 and is asked once. second serves the set-up request and
    // is then asked first for the token's key. third is never reached.
    ASSERT_EQ(second.requestCount(), 2u);
    EXPECT_EQ(second.requests()[0].id, "") << "the set-up asks for the current CSK";
    EXPECT_EQ(second.requests()[1].id, sha1(vsktest::fromHex(otherKey)));
    EXPECT_EQ(third.requestCount(), 0u);
}

// What the host sees of a content manager that fails: set-info answers -13
// with the cause's message, and no store is made.
TEST_F(ContentManagerTest, ContentManagerFaultsReachTheHostAsTheirMessages) {
    using Fault = vsktest::ContentManagerPeer::Fault;
    struct Case {
        Fault fault;
        const char* code;
    } cases[] = {
        {Fault::Http500, "95777FFB"},          {Fault::NotXml, "95777FFB"},
        {Fault::ServerError, "957F18EB"},      {Fault::OtherCertificate, "9571E30B"},
        {Fault::UndecodableEntry, "95777FFB"},
    };
    std::vector<std::unique_ptr<vsktest::ContentManagerPeer>> peers;
    // The list starts with a URI on the port refusingLoopbackPort gives, expecting the same code
    // as an HTTP 500; each case then adds its own "code=uri" item.
    std::string list = std::string("95777FFB=http://127.0.0.1:") + std::to_string(vsktest::refusingLoopbackPort()) + "/p";
    for (const Case& c : cases) {
        peers.push_back(std::make_unique<vsktest::ContentManagerPeer>(install.caPem()));
        ASSERT_TRUE(peers.back()->ok());
        peers.back()->addKey("aes-256-cbc", std::string(32, 'k'));
        peers.back()->setFault(c.fault);
        list += std::string(",") + c.code + "=" + peers.back()->uri();
    }
    // never.store must not exist after any of the failed set-ups; the child checks this after each
    // item.
    expectChildPasses("faults", install.dir, install.dir + "/never.store", list);
    // Each peer sees exactly one request: its failure ends that set-info.
    for (const auto& peer : peers) EXPECT_EQ(peer->requestCount(), 1u);
}

}  // namespace
