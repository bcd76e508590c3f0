// vskctl demo: a throwaway installation and the typical requests, step by step.
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CommandLine.h"
#include "VskctlCommands.h"
#include "keys/CSKStoreAdmin.h"
#include "codec/VSKBase64.h"

namespace fs = std::filesystem;

namespace {

// A temporary installation root, removed at the end unless VSK_DEMO_KEEP is set.
class DemoInstall {
public:
    // mkdtemp both makes the folder and rewrites the trailing XXXXXX inside templ's own buffer, so
    // on success templ holds the new folder's real name. If mkdtemp fails, m_root stays empty.
    DemoInstall() {
        std::string templ = (fs::temp_directory_path() / "vsk-demo-XXXXXX").string();
        if (mkdtemp(templ.data())) m_root = templ;
        // The three folders below the root are bin, configuration and logs. The demo later writes
        // the CSK store and the identity keystore into configuration.
        for (const char* dir : {"bin", "configuration", "logs"}) fs::create_directories(fs::path(m_root) / dir);
        // The last argument, 1, overwrites any VSK_INSTALL_DIR the operator already set. The
        // provider initialised later therefore resolves its files inside this throwaway root
        // rather than a real installation.
        setenv("VSK_INSTALL_DIR", m_root.c_str(), 1);
    }
    // The std::error_code overload of remove_all keeps the destructor from throwing. getenv only
    // tests whether VSK_DEMO_KEEP exists, so setting it to any value, even an empty one, keeps the
    // folder.
    ~DemoInstall() {
        std::error_code ec;
        if (!std::getenv("VSK_DEMO_KEEP")) fs::remove_all(m_root, ec);
    }
    const std::string& root() const { return m_root; }
    // This is a plain string join. For example, "configuration/csk.store" becomes root +
    // "/configuration/csk.store".
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }

private:
    std::string m_root;
};

// Every step that does not get its expected status adds one here. The demo's exit code comes from
// this count.
int g_failures = 0;

// Prints one step; `expected` is the status the step should give.
bool step(const std::string& what, int32_t status, const std::string& error = std::string(),
          int32_t expected = VSK_S_OK) {
    // A step passes when the status equals the expected one, not only when it equals VSK_S_OK. A
    // step that expects VSK_E_VERIFY_FAILED passes exactly when the provider refuses.
    bool ok = status == expected;
    if (!ok) ++g_failures;
    // An empty error string reaches describeFailure as a null pointer, not as "".
    std::printf("%-4s %-62s %s\n", ok ? "ok" : "FAIL", what.c_str(),
                describeFailure(status, error.empty() ? nullptr : error.c_str()).c_str());
    return ok;
}

// The bytes are shown as base64, cut to the first 48 characters plus "..." when longer. For
// example, a 60-byte token encodes to 80 characters and prints as 48 of them.
std::string preview(const std::string& bytes) {
    std::string b64 = VSKBase64::encode(bytes);
    return b64.size() > 48 ? b64.substr(0, 48) + "..." : b64;
}

// The action element comes first, followed by the csk element and any extra elements, all inserted
// as given.
std::string settings(const std::string& action, const std::string& csk, const std::string& extra = std::string()) {
    return "<setInfoDocument><action>" + action + "</action>" + csk + extra + "</setInfoDocument>";
}

}  // namespace

// The steps run in a fixed order because later ones reuse earlier results: usid, sessionId,
// hmacToken and encrypted are checked again after the key rotation. Returns 1 when provider
// initialisation or store creation fails, otherwise 0 only when no step failed.
int commandDemo(ProviderHost& host) {
    // The installation is made before the provider initialises, so VSK_INSTALL_DIR already points
    // at it.
    DemoInstall install;
    std::printf("== vskctl demo: installation in %s ==\n", install.root().c_str());
    const ProviderInterface& t = host.table();
    if (!initialiseProvider(t)) return 1;
    // Initialisation is listed as a passed step, since it was checked just above.
    step("ProviderInitialize", VSK_S_OK);

    // The installation's CSK store, written by the provider's own store writer.
    const std::string cskFile = install.path("configuration/csk.store");
    const std::string cskPassword = "demo-store-password";
    CSKStoreAdmin admin;
    std::string firstId;
    // The store is written before any session reads it. Without it no CSK action can run, so a
    // failure here ends the demo. firstId receives the id of the store's first key.
    if (!step("create the CSK store (aes-256-cbc)", admin.create(cskFile, cskPassword, "aes-256-cbc", &firstId),
              admin.getLastErrorText()))
        return 1;
    std::printf("     current CSK id %s\n", firstId.c_str());
    // Every CSK action below gets this same csk element: the store file, caching on, a lifetime of
    // 30, and the store's password.
    const std::string csk = "<csk><file>" + cskFile + "</file><cached>true</cached><lifetime>30</lifetime>"
                            "<password><value>" + cskPassword + "</value></password></csk>";
    std::string result, error;

    {
        // This session gets no set-info first, to show what get-info answers on a fresh session.
        HostSession s(t);
        int32_t status = s.getInfo("<getInfoDocument><provider/><actions/></getInfoDocument>", &result, &error);
        step("get-info on a fresh session", status, error);
        std::printf("     provider %s %s, %zu actions\n", elementText(result, "name").c_str(),
                    elementText(result, "version").c_str(), elementTexts(result, "action").size());
        // This step passes only if the provider refuses the unknown action with VSK_E_CRYPTO.
        step("set-info naming an unknown action \"sign\"",
             s.setInfo("<setInfoDocument><action>sign</action></setInfoDocument>", &error), error, VSK_E_CRYPTO);
    }

    // User session IDs: issue, verify, refresh, authenticate.
    std::string usid, sessionId;
    {
        // Each block opens its own session, because each mode is configured through its own
        // set-info document.
        HostSession s(t);
        step("UserSessionID: configure (CSK store, SHA-256)",
             s.setInfo(settings("UserSessionID", csk,
                                "<qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg></digestAlgs></qopInfo>"),
                       &error),
             error);
        // Protecting empty input issues a new token.
        step("UserSessionID: issue a token", s.protect("", &usid, &error), error);
        std::printf("     token (%zu bytes) %s\n", usid.size(), preview(usid).c_str());
        // sessionId is kept for the authentication hash computed further down.
        step("UserSessionID: verify it", s.unprotect(usid, &sessionId, &error), error);
        std::printf("     session id %s\n", preview(sessionId).c_str());
        std::string tampered = usid;
        // Flipping the low bit of byte 20 changes the token, so unprotect must refuse it.
        if (!tampered.empty()) tampered[20] ^= 1;
        step("UserSessionID: a tampered token is refused", s.unprotect(tampered, nullptr, &error), error,
             VSK_E_VERIFY_FAILED);
    }
    {
        HostSession s(t);
        std::string refreshed;
        // This setInfo's status is not checked on its own; a failure shows up in the status of the
        // next step.
        s.setInfo(settings("UserSessionID", csk, "<update>true</update>"), &error);
        step("UserSessionID: refresh the token (update mode)", s.unprotect(usid, &refreshed, &error), error);
        // %.48s prints at most 48 characters of the refreshed token.
        std::printf("     refreshed token (base64) %.48s...\n", refreshed.c_str());
    }
    {
        HostSession s(t);
        s.setInfo(settings("UserSessionID", csk, "<authTokenVerify>true</authTokenVerify>"), &error);
        unsigned char hash[SHA_DIGEST_LENGTH];
        // The SHA-1 of the session id, 20 raw bytes, is passed to unprotect as the authentication
        // value to check against the token.
        SHA1(reinterpret_cast<const unsigned char*>(sessionId.data()), sessionId.size(), hash);
        std::string auth(reinterpret_cast<char*>(hash), sizeof hash);
        step("UserSessionID: check an authentication hash (auth mode)", s.unprotect(usid, nullptr, &error, &auth),
             error);
    }

    // HMAC tokens.
    const std::string data = "report=42&user=alice";
    // The same data string is used for the HMAC token, both encryptions and the checks after
    // rotation.
    std::string hmacToken;
    {
        HostSession s(t);
        s.setInfo(settings("CSKHMAC", csk,
                           "<version>2</version><qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg></digestAlgs>"
                           "</qopInfo>"),
                  &error);
        step("CSKHMAC: make a version 2 token", s.protect(data, &hmacToken, &error), error);
        std::printf("     token (%zu bytes) %s\n", hmacToken.size(), preview(hmacToken).c_str());
        // The data is the input and the token goes in the fourth argument, so unprotect checks the
        // token against the data.
        step("CSKHMAC: check it against the data", s.unprotect(data, nullptr, &error, &hmacToken), error);
        // Adding one byte to the data must make verification fail.
        step("CSKHMAC: other data does not match", s.unprotect(data + "!", nullptr, &error, &hmacToken), error,
             VSK_E_VERIFY_FAILED);
    }

    // Encryption under the CSK, in memory and in files, and under a temporary key.
    std::string encrypted;
    {
        HostSession s(t);
        s.setInfo(settings("CSKEncrypt", csk, "<dataLocation>memory</dataLocation>"), &error);
        // encrypted is kept so it can be decrypted again after the rotation.
        step("CSKEncrypt: encrypt in memory", s.protect(data, &encrypted, &error), error);
        std::printf("     PKCS#7 EncryptedData, %zu bytes DER\n", encrypted.size());
        std::string back;
        step("CSKEncrypt: decrypt in memory", s.unprotect(encrypted, &back, &error), error);
        std::printf("     plaintext \"%s\"\n", back.c_str());
    }
    {
        const std::string in = install.path("plain.txt"), out = install.path("plain.p7"), again = install.path("again.txt");
        // The temporary ofstream closes at the end of this statement, so plain.txt is complete
        // before protect reads it.
        std::ofstream(in) << data;
        HostSession enc(t);
        enc.setInfo(settings("CSKEncrypt", csk, "<dataLocation>file</dataLocation><fileOutput>" + out + "</fileOutput>"),
                    &error);
        std::string name;
        // In file mode the input is a path, and name receives the path of the written file.
        step("CSKEncrypt: encrypt a file", enc.protect(in, &name, &error), error);
        std::printf("     written to %s\n", name.c_str());
        // Decryption uses a second session with its own fileOutput, so the result goes to
        // again.txt and not back over plain.p7.
        HostSession dec(t);
        dec.setInfo(settings("CSKEncrypt", csk,
                             "<dataLocation>file</dataLocation><fileOutput>" + again + "</fileOutput>"),
                    &error);
        step("CSKEncrypt: decrypt the file", dec.unprotect(out, &name, &error), error);
        std::printf("     written to %s\n", name.c_str());
    }
    {
        HostSession s(t);
        // TMPEncrypt gets no csk element. Both its encryption and its decryption run in this one
        // session.
        s.setInfo("<setInfoDocument><action>TMPEncrypt</action><dataLocation>memory</dataLocation><qopInfo><confAlgs>"
                  "<confAlg>AES-256</confAlg></confAlgs></qopInfo></setInfoDocument>",
                  &error);
        std::string cipherText, back;
        step("TMPEncrypt: encrypt under a temporary AES-256 key", s.protect(data, &cipherText, &error), error);
        step("TMPEncrypt: decrypt with the same action", s.unprotect(cipherText, &back, &error), error);
    }

    // Key rotation: a new current key; everything made under the old one still opens.
    std::string newId;
    // The key is rotated only after every token and ciphertext above exists. The three blocks
    // below then check that objects made under the first key still open.
    step("rotate the CSK (the operator's vskctl csk rotate)", admin.rotate(cskFile, cskPassword, "aes-256-cbc", &newId),
         admin.getLastErrorText());
    std::printf("     new current CSK id %s\n", newId.c_str());
    {
        HostSession s(t);
        // This document has no extra settings, so the action runs in its plain verify mode.
        s.setInfo(settings("UserSessionID", csk), &error);
        step("UserSessionID: the token made before the rotation verifies", s.unprotect(usid, nullptr, &error), error);
    }
    {
        HostSession s(t);
        s.setInfo(settings("CSKHMAC", csk), &error);
        step("CSKHMAC: the token made before the rotation verifies", s.unprotect(data, nullptr, &error, &hmacToken),
             error);
    }
    {
        HostSession s(t);
        std::string back;
        s.setInfo(settings("CSKEncrypt", csk, "<dataLocation>memory</dataLocation>"), &error);
        step("CSKEncrypt: data encrypted before the rotation decrypts", s.unprotect(encrypted, &back, &error), error);
    }
    // PKCS#7 with the installation's identity (a keystore with its own CA).
    const std::string keystore = install.path("configuration/identity.p12");
    const std::string keystorePassword = "demo-keystore-password";
    const std::string identityDN = "C=CA, O=Example, CN=demo server";
    // The keystore is made by running the same command line an operator would type. If parsing
    // does not yield kRun, its exit code stands as the result.
    Invocation create =
        parseCommandLine({"keystore", "create", "--file", keystore, "--password", keystorePassword, "--subject", identityDN});
    int rc = create.outcome == Invocation::kRun ? commandKeystore("create", create.args) : create.exitCode;
    // An exit code of 0 counts as VSK_S_OK, anything else as VSK_E_FAIL. On failure the Sign and
    // Encrypt steps are skipped entirely, and only this one failure is counted.
    if (step("create the identity keystore (CA and identity, RSA 2048)", rc == 0 ? VSK_S_OK : VSK_E_FAIL)) {
        // The signing identity is chosen by subject, and the CA comes from the keystore just made,
        // opened with its password.
        const std::string identity = "<identities><identity><signing><subject>" + identityDN +
                                     "</subject></signing></identity></identities><caInfo><ca><file>" + keystore +
                                     "</file><keyInfo><password><value>" + keystorePassword +
                                     "</value></password></keyInfo></ca></caInfo>";
        std::string signedMessage, content, enveloped, opened;
        {
            HostSession s(t);
            step("Sign: configure the identity", s.setInfo(settings("Sign", identity, "<dataLocation>memory</dataLocation>"), &error), error);
            step("Sign: sign a message (PKCS#7 signed data)", s.protect(data, &signedMessage, &error), error);
            std::printf("     %zu bytes DER\n", signedMessage.size());
            step("Sign: verify it against the installation's CA", s.unprotect(signedMessage, &content, &error), error);
            std::printf("     content \"%s\"\n", content.c_str());
        }
        {
            HostSession s(t);
            // The recipient is the installation's own identity, so this same session can also
            // decrypt the envelope.
            step("Encrypt: configure the identity as recipient",
                 s.setInfo(settings("Encrypt", identity,
                                    "<dataLocation>memory</dataLocation><recipients><recipient><subject>" + identityDN +
                                        "</subject></recipient></recipients>"),
                           &error),
                 error);
            step("Encrypt: envelope a message (AES-256-CBC)", s.protect(data, &enveloped, &error), error);
            step("Encrypt: decrypt it with the identity's key", s.unprotect(enveloped, &opened, &error), error);
            std::printf("     plaintext \"%s\"\n", opened.c_str());
        }
    }

    // By this point every HostSession has been destroyed at the end of its block, before the
    // provider terminates.
    t.ProviderTerminate(nullptr, nullptr);
    std::printf("== done: %d step(s) failed ==\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

