// Writes the seed corpora of the fuzz targets from valid inputs: documents
// the provider accepts and answers it gives, tokens and PKCS#7 messages it
// makes with the fixed key material, the CSK store and keystore files, and
// configured passwords. Also writes the fixed PKI as PEM files for the
// openssl command line (fuzz/make-seeds.sh adds what it makes).
//
//   fuzz_seed_generator OUTDIR
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzPki.h"
#include "FuzzSupport.h"
#include "TableScript.h"
#include "action/ActionDescription.h"
#include "keys/PKCS12Keystore.h"
#include "keys/SystemPasswordProtection.h"
#include "platform/VSKUniquePtr.h"
#include "codec/VSKBase64.h"

namespace {

// Output directory from the command line; every target's seeds go into a subdirectory named after
// it.
std::string g_out;
// Counts seed files only; the PKI files main writes at the end are not counted.
size_t g_written = 0;

// Directories are created on demand, so repeated calls for one target are fine; a failed write
// prints the path and ends the program with status 1.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const std::string dir = g_out + "/" + target;
    std::filesystem::create_directories(dir);
    if (!vskfuzz::writeFile(dir + "/" + name, bytes)) {
        std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
        std::exit(1);
    }
    ++g_written;
}

// A missing or unreadable file gives an empty string, with no error reported.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only the low 8 bits survive the cast to char: byteOf(300) gives the byte 44.
std::string byteOf(size_t value) { return std::string(1, static_cast<char>(value)); }

// Views the string's bytes without copying; the pointer is valid only while the string lives
// unchanged.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Runs the protect direction of vskfuzz::call over the whole data; a null session or a nonzero
// result gives an empty string, which callers treat as no seed.
std::string protect(ProviderSessionHandle session, const std::string& data) {
    std::string out;
    if (!session || vskfuzz::call(true, session, bytes(data), data.size(), nullptr, 0, &out) != 0) return "";
    return out;
}

// One item with attributes and one without, shared by the token, table-script, canonical-form and
// XML loader seeds.
const std::string kCapabilities =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<capabilities>\n  <userCapabilities>\n"
    "    <item id=\"1\" kind=\"run\">canRun</item>\n    <item>canEdit</item>\n  </userCapabilities>\n"
    "</capabilities>\n";

// Each seed's first byte is the action index shifted left by one, with the low bit set for a get
// query and clear for a set document: index 2 gives byte 5 for its queries and 4 for its
// configuration.
void infoDocumentSeeds() {
    const auto& names = vskfuzz::actionNames();
    const std::vector<std::string> queries = {
        "<getInfoDocument/>",
        "<getInfoDocument><provider/></getInfoDocument>",
        "<getInfoDocument><actions/></getInfoDocument>",
        "<getInfoDocument><provider><version/><type/><name/></provider></getInfoDocument>",
        "<getInfoDocument><qopInfo/><version/><dataLocation/></getInfoDocument>",
    };
    // The loop runs one past the last name; that pass (tag "none", empty configuration) seeds the
    // queries with no action, then every configuration document under that out-of-range index.
    for (size_t i = 0; i <= names.size(); ++i) {
        const bool hasAction = i < names.size();
        const std::string configuration = hasAction ? vskfuzz::configurationDocument(names[i]) : std::string();
        const std::string tag = hasAction ? names[i] : std::string("none");
        for (size_t q = 0; q < queries.size(); ++q)
            seed("InfoDocumentFuzzer", "get-" + tag + "-" + std::to_string(q), byteOf(i << 1 | 1) + queries[q]);
        if (!hasAction) {
            for (const std::string& name : names)
                seed("InfoDocumentFuzzer", "set-first-" + name, byteOf(i << 1) + vskfuzz::configurationDocument(name));
            continue;
        }
        // The configuration sent again, and read back: the answer is a query too.
        seed("InfoDocumentFuzzer", "set-" + tag, byteOf(i << 1) + configuration);
        // A session configured with the action's document then answers that document turned into a
        // get query.
        ProviderSessionHandle session = vskfuzz::configuredSession(configuration);
        std::string query = configuration, answer;
        // Both names have 15 characters, so the length is kept; `at` need not advance because the
        // replaced text no longer matches.
        for (size_t at = 0; (at = query.find("setInfoDocument", at)) != std::string::npos;)
            query.replace(at, 15, "getInfoDocument");
        // Seeded only when the session exists, getInfo returns 0 and the answer is not empty;
        // otherwise the action has no answer seed.
        if (session && vskfuzz::getInfo(session, query, &answer) == 0 && !answer.empty())
            seed("InfoDocumentFuzzer", "get-" + tag + "-answer", byteOf(i << 1 | 1) + answer);
    }
    const size_t hmac = 7;  // CSKHMAC in the table
    // Shifted like the set seeds above: 7 gives byte 14, low bit clear, so this SHA-512 digest
    // setting goes in as a configuration.
    seed("InfoDocumentFuzzer", "set-CSKHMAC-digest",
         byteOf(hmac << 1) + "<setInfoDocument><version>2</version><qopInfo><digestAlgs><digestAlg>SHA-512"
                             "</digestAlg></digestAlgs></qopInfo></setInfoDocument>");
}

void tokenSeeds() {
    const auto& sessions = vskfuzz::tokenSessions();
    const std::string data = "fuzz seed data \x01\x02\xff";
    // The first byte of every seed is the session's index k in tokenSessions.
    for (size_t k = 0; k < sessions.size(); ++k) {
        const vskfuzz::TokenSession& t = sessions[k];
        const std::string tag = std::to_string(k) + "-" + t.action;
        // File-input sessions make no provider call: the seed joins fixed text with the base64 of
        // 256 identical bytes.
        if (t.fileInput) {
            const std::string signature = VSKBase64::encode(std::string(256, '\x5a'));
            seed("TokenUnprotectFuzzer", tag, byteOf(k) + vskfuzz::joinInput("signed file\n", &signature));
            continue;
        }
        ProviderSessionHandle session = vskfuzz::configuredSession(t.document);
        std::string input = data;
        // GenericTrusted protects the capabilities document and UserSessionID a session-ID string;
        // other actions protect `data`.
        if (std::string(t.action) == "GenericTrusted") input = kCapabilities;
        if (std::string(t.action) == "UserSessionID") input = "user-session-0123456789";
        // A service password arrives as a configured (machine-protected) value.
        if (std::string(t.action) == "DSServiceAccess" &&
            SystemPasswordProtection::encryptSystemPassword("ds-service-password", 3, 0, input) != 0)
            input.clear();
        const std::string token = protect(session, input);
        // A failed protect is reported on stderr and skips only this session.
        if (token.empty()) {
            std::fprintf(stderr, "no token from %s\n", tag.c_str());
            continue;
        }
        seed("TokenUnprotectFuzzer", tag, byteOf(k) + vskfuzz::joinInput(token, nullptr));
        // Two-buffer sessions also get the token and the data in both orders, three seeds in all.
        if (t.twoBuffers) {
            seed("TokenUnprotectFuzzer", tag + "-token-data", byteOf(k) + vskfuzz::joinInput(token, &input));
            seed("TokenUnprotectFuzzer", tag + "-data-token", byteOf(k) + vskfuzz::joinInput(input, &token));
        }
    }
}

void pkcs7Seeds() {
    const auto& actions = vskfuzz::pkcs7Actions();
    for (size_t k = 0; k < actions.size(); ++k) {
        // Every PKCS#7 action gets its own session from its configuration document; its index k
        // prefixes the message.
        ProviderSessionHandle session = vskfuzz::configuredSession(vskfuzz::configurationDocument(actions[k]));
        const std::string message = protect(session, "fuzz seed message");
        if (message.empty()) {
            std::fprintf(stderr, "no message from %s\n", actions[k].c_str());
            continue;
        }
        seed("PKCS7UnprotectFuzzer", "provider-" + actions[k], byteOf(k) + message);
    }
}

void keyFileSeeds() {
    const std::string store = readFile(vskfuzz::cskStoreFile());
    seed("CSKStoreFuzzer", "store", store);
    // The search starts at 1 so a header at the very start is skipped; the store is split only
    // when a second header follows.
    const size_t second = store.find("-----BEGIN", 1);
    if (second != std::string::npos) {
        seed("CSKStoreFuzzer", "first-block", store.substr(0, second));
        seed("CSKStoreFuzzer", "second-block", store.substr(second));
    }

    const std::string keystore = readFile(vskfuzz::keystoreFile());
    // The same keystore under leading bytes 0 and 1, so each value of the target's first byte
    // starts from a valid file.
    seed("PKCS12KeystoreFuzzer", "keystore", byteOf(0) + keystore);
    seed("PKCS12KeystoreFuzzer", "keystore-remac", byteOf(1) + keystore);
    // The layout the provider itself saves.
    const std::string copy = vskfuzz::scratchPath("saved.p12");
    // A scratch copy is loaded and saved so the seed comes from the provider's writer while the
    // file keystoreFile names stays as it was.
    vskfuzz::writeFile(copy, keystore);
    PKCS12Keystore saved(copy, vskfuzz::kKeystorePassword);
    // saveKeystore2 rewrites the copy, which is then read back; if loading or saving fails there
    // is no such seed.
    if (saved.loadKeystore() && saved.saveKeystore2()) {
        seed("PKCS12KeystoreFuzzer", "provider-saved", byteOf(0) + readFile(copy));
    } else {
        std::fprintf(stderr, "keystore could not be saved\n");
    }
}

void passwordSeeds() {
    seed("SystemPasswordFuzzer", "plain", "never-encrypted-password");
    std::string blob;
    // The same blob serves both calls; a seed is written only when encryption returns 0.
    if (SystemPasswordProtection::encryptSystemPassword("fuzz-secret", 3, 0, blob) == 0)
        seed("SystemPasswordFuzzer", "system-key", blob);
    if (SystemPasswordProtection::encryptSystemPassword("fuzz-secret-seeded", 4, 20240521, blob) == 0)
        seed("SystemPasswordFuzzer", "seeded-key", blob);
    // A bare AES-128-CBC ciphertext under the system key, all-zero IV.
    SystemPasswordProtection::Key key{};
    unsigned char iv[16] = {};
    vsk::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    const std::string clear = "bare-cbc-password";
    // Room for the CBC padding: the 17-byte password gives n1 = 16 from the update and n2 = 16
    // from the final step, so ct is cut from 33 to 32 bytes.
    std::string ct(clear.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    // Any failing step, from fetching the system key on, skips this seed silently.
    if (SystemPasswordProtection::systemProtectionKey(key) && ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv) == 1 &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&ct[0]), &n1, bytes(clear),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&ct[n1]), &n2) == 1) {
        ct.resize(static_cast<size_t>(n1 + n2));
        seed("SystemPasswordFuzzer", "bare-cbc", VSKBase64::encode(ct));
    }
}

void textSeeds() {
    // The explicit length 9 keeps the leading NUL byte, where the char-pointer constructor would
    // stop.
    seed("Base64Fuzzer", "padded", VSKBase64::encode(std::string("\x00\x01\xfe\xff seed", 9)));
    seed("Base64Fuzzer", "no-padding", "aGVsbG8gd29ybGQ");
    // Line breaks, spaces and a tab inside and after the base64 text.
    seed("Base64Fuzzer", "white-space", "aGVs\nbG8g\r\n d29y bGQ=\t");
    seed("Base64Fuzzer", "stops-at-padding", "YQ==YWJj");

    seed("CapabilityCanonicalFormFuzzer", "document", kCapabilities);
    seed("CapabilityCanonicalFormFuzzer", "direct-text",
         "<userCapabilities>canAdminister</userCapabilities><x/>");
    seed("CapabilityCanonicalFormFuzzer", "attributes",
         "<capabilities><userCapabilities a='1'><item x=\"<\">one</item><item/><item>two</item>"
         "</userCapabilities></capabilities> ");

    const std::vector<std::string> urls = {
        "http://example.com/page.html",       "https://reports.example.com:8443/run?id=7&x=%20",
        "HTTP://EXAMPLE.COM\\path\\file",      "http://evil.test/phish",
        "javascript:history.back()",          "javascript:window.close()",
        "data:text/html;base64,PHNjcmlwdD4=", "/relative/path/index.html",
        "../up/one.html",                     "mailto:someone@example.com",
    };
    // Every URL is paired with every ValidateURL configuration, the first byte giving the
    // configuration's index.
    for (size_t i = 0; i < urls.size(); ++i)
        for (size_t config = 0; config < vskfuzz::validateURLDocuments().size(); ++config)
            seed("ValidateURLFuzzer", "url-" + std::to_string(i) + "-" + std::to_string(config),
                 byteOf(config) + urls[i]);

    seed("XMLLoaderFuzzer", "set-info", vskfuzz::configurationDocument("Sign"));
    seed("XMLLoaderFuzzer", "capabilities", kCapabilities);
    seed("XMLLoaderFuzzer", "features",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r [<!ENTITY e \"entity &amp; text\">]>\n"
         "<!-- comment --><r xmlns=\"urn:a\" xmlns:b=\"urn:b\" b:at=\"&lt;&quot;&apos;\"><?pi data?>"
         "<b:c>&e;</b:c><![CDATA[<raw> & ]]>\xc3\xa9\xe2\x82\xac&#x10000;</r>");
    // The explicit length keeps the NUL bytes: the UTF-16LE byte order mark and "<r/>" in
    // UTF-16LE, 10 bytes.
    seed("XMLLoaderFuzzer", "utf16", std::string("\xff\xfe<\0r\0/\0>\0", 10));
}

// The table-script target: every built action configured as a host does,
// then the scripts a host runs (protect and check, data and token in either
// order, a damaged token, staged calls, file data), both from the built
// document and from the raw configuration document.
void tableScriptSeeds() {
    namespace ts = vskfuzz::script;
    // ts::prepare runs before ts::actions is read.
    ts::prepare();
    const auto& actions = ts::actions();
    // One script step: an op byte for `call` with fresh first data, that data, then the second
    // buffer only when `second` is kSecondFresh.
    auto stepFresh = [](ts::Op call, const std::string& data, ts::Second second = ts::kNoSecond,
                        const std::string& secondData = std::string(), bool asFile = false) {
        return byteOf(ts::op(call, ts::kFresh, second, asFile)) + ts::freshData(data) +
               (second == ts::kSecondFresh ? ts::freshData(secondData) : std::string());
    };
    for (size_t k = 0; k < actions.size(); ++k) {
        const vsk::ActionDescription& action = *actions[k];
        // Actions without a construct get no seeds.
        if (!action.construct) continue;
        std::string data = "fuzz seed data \x01\x02\xff for the table";
        // Same choice of data as for the token seeds, plus fitting data for ValidateURL and
        // PDFEncrypt.
        if (action.name == "GenericTrusted") data = kCapabilities;
        if (action.name == "UserSessionID") data = "user-session-0123456789";
        if (action.name == "ValidateURL") data = "https://reports.example.com/index.html?page=2";
        if (action.name == "PDFEncrypt") data = "Hello PDF string";
        if (action.name == "DSServiceAccess" &&
            SystemPasswordProtection::encryptSystemPassword("ds-service-password", 3, 0, data) != 0)
            data = "ds";
        // Unprotects the result of the previous step.
        const std::string unprotectLast = byteOf(ts::op(ts::kUnprotect, ts::kLast));
        const std::vector<std::pair<std::string, std::string>> scripts = {
            {"cycle", stepFresh(ts::kProtect, data) + unprotectLast},
            {"data-token", stepFresh(ts::kProtect, data) +
                               byteOf(ts::op(ts::kUnprotect, ts::kFresh, ts::kSecondLast)) + ts::freshData(data)},
            {"token-data", stepFresh(ts::kProtect, data) +
                               byteOf(ts::op(ts::kUnprotect, ts::kLast, ts::kSecondFresh)) + ts::freshData(data)},
            {"damaged", stepFresh(ts::kProtect, data) + byteOf(ts::op(ts::kUnprotect, ts::kLastFlipped)) +
                            byteOf(7) + byteOf(0x40) + byteOf(ts::op(ts::kGetInfo))},
            {"staged", stepFresh(ts::kProtectUpdate, data) + stepFresh(ts::kProtectUpdate, data) +
                           byteOf(ts::op(ts::kProtectFinal, ts::kNone)) +
                           byteOf(ts::op(ts::kUnprotectUpdate, ts::kLast)) +
                           byteOf(ts::op(ts::kUnprotectFinal, ts::kNone))},
        };
        const std::string name = std::to_string(k) + "-" + action.name;
        // Two prefixes per action: `built` has byte 0 and the action's setting choices, `raw` has
        // kRaw and the action's own document; each of the five scripts is seeded under both.
        const std::string built = byteOf(k) + byteOf(0) + ts::choicesFor(action);
        const std::string raw = byteOf(k) + byteOf(ts::kRaw) + ts::freshData(ts::ownDocument(action));
        for (const auto& s : scripts) {
            seed("TableScriptFuzzer", name + "-" + s.first, built + s.second);
            seed("TableScriptFuzzer", name + "-raw-" + s.first, raw + s.second);
        }
        // Configures with the built choices, then only reads the information document back.
        seed("TableScriptFuzzer", name + "-read-back", byteOf(k) + byteOf(ts::kReadBack) + ts::choicesFor(action) +
                                                           byteOf(ts::op(ts::kGetInfo)));
        if (action.name == "CipherStream") {
            // Pieces into a stream file; a set-info to file data finishes it.
            seed("TableScriptFuzzer", name + "-stream",
                 built + byteOf(ts::op(ts::kSetInfo)) + byteOf(3) + stepFresh(ts::kProtect, data) +
                     stepFresh(ts::kProtect, data) + byteOf(ts::op(ts::kSetInfo)) + byteOf(0) +
                     stepFresh(ts::kProtect, "x"));
        }
        // Set when any setting with id "location" lists "file" among its allowed values.
        bool fileData = false;
        for (const vsk::SettingDescription& s : action.settings)
            for (const std::string& value : s.allowed) fileData = fileData || (s.id == "location" && value == "file");
        if (fileData) {
            // The action rebuilt with dataLocation set to file and output going to
            // ts::outputFile().
            const std::string files = byteOf(k) + byteOf(0) +
                                      ts::choicesFor(action, {{"dataLocation", "file"}, {"fileOutput", ts::outputFile()}});
            seed("TableScriptFuzzer", name + "-files", files + stepFresh(ts::kProtect, data) + unprotectLast);
            // Like the damaged script above, but with the bytes 200 and 0x01 after the flipped
            // unprotect.
            seed("TableScriptFuzzer", name + "-files-damaged", files + stepFresh(ts::kProtect, data) +
                                                                   byteOf(ts::op(ts::kUnprotect, ts::kLastFlipped)) +
                                                                   byteOf(200) + byteOf(0x01));
        }
    }
}

}  // namespace

// Exits with 2 on a wrong argument count; initialise runs before the seed groups, which configure
// provider sessions.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    g_out = argv[1];
    vskfuzz::initialise();
    infoDocumentSeeds();
    tokenSeeds();
    pkcs7Seeds();
    keyFileSeeds();
    passwordSeeds();
    textSeeds();
    tableScriptSeeds();
    // The PKI files are written outside the seed counter, and their writeFile results are not
    // checked.
    std::filesystem::create_directories(g_out + "/pki");
    vskfuzz::writeFile(g_out + "/pki/ca.pem", std::string(vskfuzz::kCACertPem));
    vskfuzz::writeFile(g_out + "/pki/identity.pem", std::string(vskfuzz::kIdentityCertPem));
    vskfuzz::writeFile(g_out + "/pki/identity.key", std::string(vskfuzz::kIdentityKeyPem));
    vskfuzz::writeFile(g_out + "/pki/keystore.password", std::string(vskfuzz::kKeystorePassword));
    vskfuzz::writeFile(g_out + "/pki/csk.password", std::string(vskfuzz::kCSKPassword));
    std::printf("%zu seeds written to %s\n", g_written, g_out.c_str());
    return 0;
}
