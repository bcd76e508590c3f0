// One recipe per implemented action: how a host configures it, what it
// protects, and how the result is checked. The load, soak and secrets tests
// all run the actions from this table; none of them spells an action out.
//
// A recipe's session cycle goes only through the C table, so it may run on
// any thread; everything it needs (stores, keystore, signed files) is laid
// out once by Materials before the first cycle.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CSKHostFixture.h"
#include "PKCS7Fixture.h"
#include "SetInfoXml.h"
#include "TestSupport.h"
#include "TokenBytes.h"
#include "vsk/provider.h"

namespace vsktest {
namespace recipes {

// Distinctive secrets: the secrets test looks for each of them in every log
// and document; none may ever appear.
constexpr const char* kHmacPassword = "Zq7!SecretPw-4411";
constexpr const char* kEncryptionPassword = "Zq7!EncryptPw-5522";
constexpr const char* kCdsPassword = "Zq7!CdsPassword-6633";
constexpr const char* kDsPassword = "Zq7!DsPassword-7744";
constexpr const char* kPassport = "Zq7!Passport-8855";
constexpr const char* kPdfUserPassword = "Zq7!PdfUser-9966";
constexpr const char* kPdfOwnerPassword = "Zq7!PdfOwner-1077";
constexpr const char* kPdf2Key = "Zq7!Pdf2Key-2188";  // 16 bytes: an AES-128 key
constexpr const char* kPlaintext = "Zq7!Plaintext-3299 payroll figures for the board";

// Non-secret inputs.
constexpr const char* kData = "Quarterly report/Sales\x01\xfe data for signing and MACs";
constexpr const char* kCapabilities =
    "<capabilities><userCapabilities><item>canRun</item><item>canEdit</item></userCapabilities></capabilities>";
constexpr const char* kUrl = "https://reports.example.com/index.html?page=2";
constexpr const char* kPdfString = "Hello PDF string";
constexpr const char* kSignedFileContent = "<release version=\"11.2\">\n  <file name=\"bin/server\"/>\n</release>\n";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, pkcs7fixture::Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, pkcs7fixture::Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

inline std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return "";
    return std::string(reinterpret_cast<char*>(out), n);
}

// A configured password as the seeded-key blob (opens on any host): AES-128-ECB
// under the first 16 bytes of SHA-256 over 512 generator bytes from the seed.
inline std::string seededBlob(const std::string& clear, uint32_t seed) {
    const std::string key = digest(EVP_sha256(), seededKeySource(seed)).substr(0, 16);
    std::string ciphertext(clear.size() + 16, '\0');
    int n = 0, m = 0;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nullptr) == 1 &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&ciphertext[0]), &n,
                          reinterpret_cast<const unsigned char*>(clear.data()), static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&ciphertext[n]), &m) == 1;
    if (!ok) return "";
    ciphertext.resize(static_cast<size_t>(n + m));
    return base64(std::string(7, '\0') + '\x01' + le32(4) + le32(static_cast<uint32_t>(4 + ciphertext.size())) +
               le32(seed) + ciphertext);
}

// What the set-info documents are built from. Made once per process, before
// any session: the CSK store and identity keystore are configured once per
// process anyway.
struct Materials {
    std::string cskXml;      // the <csk> element of the shared store
    std::string pkcs7Xml;    // identity and CA keystore settings
    std::string scratch;     // the directory of the file actions
    std::string signedFile;  // a file with its ".signature", signed by the identity
    std::string installRoot;

    // `installRoot` is the test's installation: the file signature action
    // reads its certificate from there.
    static Materials make(const std::string& installRoot) {
        Materials m;
        m.installRoot = installRoot;
        m.cskXml = cskSetInfoXml();
        const pkcs7fixture::Pki& pki = pkcs7fixture::pki();
        m.pkcs7Xml = pkcs7ConfigurationXml(pki.keystore);
        m.scratch = installRoot + "/recipes";
        std::error_code ec;
        std::filesystem::create_directories(m.scratch, ec);
        m.signedFile = m.scratch + "/release.xml";
        writeFileText(m.signedFile, kSignedFileContent);
        // The release procedure signs every character but blanks, tabs and line feeds.
        std::string stripped;
        for (char c : std::string(kSignedFileContent))
            if (c != ' ' && c != '\t' && c != '\n') stripped += c;
        std::string signature(static_cast<size_t>(EVP_PKEY_get_size(pki.identityKey.get())), '\0');
        size_t length = signature.size();
        DigestContext ctx(EVP_MD_CTX_new());
        bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pki.identityKey.get()) == 1 &&
                  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&signature[0]), &length,
                                 reinterpret_cast<const unsigned char*>(stripped.data()), stripped.size()) == 1;
        if (!ok) ADD_FAILURE() << "could not sign the release file";
        signature.resize(length);
        writeFileText(m.signedFile + ".signature", base64(signature) + "\n");
        writeFileText(installRoot + "/configuration/filesignature.pem", pkcs7fixture::pem(pki.identity.get()));
        return m;
    }
};

// The shape of an action's calls.
enum class Shape {
    kReturns,        // unprotect(token) returns the input
    kInPlace,        // the token is IV and ciphertext; unprotect(ciphertext) decrypts in the input buffer
    kDataAndToken,   // unprotect(input, token as second buffer) succeeds
    kTokenAndData,   // unprotect(token, input as second buffer) succeeds
    kEnvelope,       // unprotect(input followed by the token) succeeds
    kSessionId,      // unprotect(token) returns the session ID the token carries
    kRecomputed,     // protect only: the token is computed again outside the provider
    kDeterministic,  // protect only: the same settings and input give the same token
    kStatus,         // protect only: a decision, no output
    kVerifyFile,     // unprotect only: a file name whose signature is checked
    kStream,         // protect pieces into a file; the file is the token
};

struct Recipe {
    const char* action;
    bool csk;  // the settings include the CSK store
    std::function<std::string(const Materials&)> settings;
    std::string input;
    Shape shape;
    // The token must be checked in the session that made it (its key lives there).
    bool sameSession = false;
    // Same settings and input, same token: single-threaded runs are the reference.
    bool deterministic = false;
    std::function<bool(const std::string& token, const std::string& input)> recompute = nullptr;
};

// DSServiceAccess version 2 with SHA-256: value = H(password || H(version || stamp || salt || password)).
inline bool dsTokenHolds(const std::string& text, const std::string& password) {
    const std::string token = unbase64(text);
    TokenFields r(token, 1);
    std::string fields[4];
    for (std::string& field : fields) {
        if (!r.field(field)) return false;
    }
    if (token[0] != 2 || !r.atEnd() || fields[3] != "SHA-256") return false;
    const std::string inner = digest(EVP_sha256(), token.substr(0, 1) + fields[0] + fields[1] + password);
    return fields[2] == digest(EVP_sha256(), password + inner);
}

inline const std::vector<Recipe>& all() {
    static const std::vector<Recipe> table = [] {
        const std::string data = kData, plain = kPlaintext;
        const auto pkcs7 = [](const std::string& extra) {
            return [extra](const Materials& m) { return m.pkcs7Xml + "<dataLocation>memory</dataLocation>" + extra; };
        };
        const std::string ourselves = "<recipients>" + recipientXml(pkcs7fixture::kIdentityDN) + "</recipients>";
        const auto fixed = [](const std::string& text) { return [text](const Materials&) { return text; }; };
        std::vector<Recipe> r = {
            {"Sign", false, pkcs7(""), data, Shape::kReturns},
            {"Encrypt", false, pkcs7(ourselves), plain, Shape::kReturns},
            {"SignAndEncrypt", false, pkcs7(ourselves), plain, Shape::kReturns},
            {"CSKHMAC", true, fixed("<version>2</version>" + digestXml("SHA-256")), data, Shape::kDataAndToken},
            {"CSKEncrypt", true, fixed("<dataLocation>memory</dataLocation>"), plain, Shape::kReturns},
            {"TMPEncrypt", false,
             fixed("<dataLocation>memory</dataLocation>" + cipherXml("AES-256-CBC")),
             plain, Shape::kReturns, true},
            {"DSServiceAccess", true, fixed("<version>2</version>" + digestXml("SHA-256")),
             seededBlob(kDsPassword, 0x5eed), Shape::kRecomputed, false, false,
             [](const std::string& token, const std::string&) { return dsTokenHolds(token, kDsPassword); }},
            {"Hash", true, fixed("<version>2</version>" + digestXml("SHA-256")), data, Shape::kTokenAndData, false,
             true},
            {"PasswordHMAC", true,
             fixed(std::string("<PasswordHMAC>") + kHmacPassword + "</PasswordHMAC>" + digestXml("SHA-256")), data,
             Shape::kTokenAndData, false, true},
            {"ReportSpecSign", true, fixed(digestXml("SHA-256")), data, Shape::kEnvelope},
            {"SecureStateSign", true,
             fixed(digestXml("SHA-256") + "<validationFlag>true</validationFlag><externalFlag>false</externalFlag>"),
             data, Shape::kTokenAndData},
            {"CDSSign", false,
             fixed("<dataLocation>memory</dataLocation><PasswordCDS>" + seededBlob(kCdsPassword, 0xC0FFEE) +
                   "</PasswordCDS>"),
             data, Shape::kRecomputed, false, true,
             [](const std::string& token, const std::string& input) {
                 const std::string d = digest(EVP_sha1(), input + kCdsPassword + "CDSSign");
                 return token == base64("\x01" + le32(20) + d.substr(0, 20));
             }},
            {"PDFEncrypt2", false,
             fixed("<algorithm>AES-128-CBC</algorithm><keydata>" + base64(kPdf2Key) +
                   "</keydata><keylength>128</keylength><encryptionInfo><initializationVector>" +
                   base64("0123456789abcdef") +
                   "</initializationVector><initializationVectorLength>16</initializationVectorLength>"
                   "</encryptionInfo>"),
             plain, Shape::kInPlace, false, true},
            {"PDFEncrypt", false,
             fixed(std::string("<PDFRevision>3</PDFRevision><OwnerPassword>") + kPdfOwnerPassword +
                   "</OwnerPassword><UserPassword>" + kPdfUserPassword +
                   "</UserPassword><FileId>00112233445566778899aabbccddeeff</FileId><PDFEncryptionInfo>"
                   "<algorithm>RC4</algorithm><keylength>128</keylength></PDFEncryptionInfo><object>3</object>"
                   "<generation>0</generation><permissions>-3904</permissions>"),
             kPdfString, Shape::kDeterministic, false, true},
            {"UserSessionID", true, fixed(digestXml("SHA-256")), "", Shape::kSessionId},
            {"GenericTrusted", true,
             fixed(std::string("<version>3</version><passportID>") + kPassport + "</passportID>" +
                   digestXml("SHA-256")),
             kCapabilities, Shape::kDataAndToken},
            {"ValidateURL", true,
             fixed("<configuration><CAFEnabled>true</CAFEnabled><CAFValidDomains><CAFValidDomain>.example.com"
                   "</CAFValidDomain></CAFValidDomains></configuration>"),
             kUrl, Shape::kStatus, false, true},
            {"FileSignature", true, fixed("<dataLocation>file</dataLocation>"), "", Shape::kVerifyFile},
            {"CipherStream", true, fixed(""), plain, Shape::kStream},
            {"PasswordEncrypt", true,
             fixed(std::string("<EncryptionPassword>") + kEncryptionPassword + "</EncryptionPassword>"), plain,
             Shape::kReturns},
        };
        return r;
    }();
    return table;
}

inline const Recipe* find(const std::string& action) {
    for (const Recipe& r : all())
        if (action == r.action) return &r;
    return nullptr;
}

// What one call through the table gave.
struct Outcome {
    int32_t status = 0;
    std::string out;         // a buffer the provider handed over (freed here)
    std::string inputAfter;  // the input buffer after the call
    uint64_t outLength = 0;
    std::string error;  // the error document, if any
};

inline Outcome call(const ProviderInterface& t, bool protect, ProviderSessionHandle s, const std::string& first,
                    const std::string* second = nullptr) {
    Outcome o;
    o.inputAfter = first;
    std::string in2 = second ? *second : std::string();
    ProviderBuffer input{o.inputAfter.empty() ? nullptr : reinterpret_cast<uint8_t*>(&o.inputAfter[0]),
                         o.inputAfter.size()};
    uint8_t* given = second && !in2.empty() ? reinterpret_cast<uint8_t*>(&in2[0]) : nullptr;
    ProviderBuffer output{given, second ? in2.size() : 0};
    char* errorDocument = nullptr;
    o.status = (protect ? t.ProviderProtectData : t.ProviderUnprotectData)(s, &input, nullptr, nullptr, nullptr,
                                                                           &output, &errorDocument);
    if (output.data && output.data != given) {
        o.out.assign(reinterpret_cast<char*>(output.data), output.length);
        std::free(output.data);
    }
    o.outLength = output.length;
    if (errorDocument) o.error = errorDocument;
    std::free(errorDocument);
    return o;
}

// The product of one recipe's session: what a host keeps to check later.
struct Sample {
    const Recipe* recipe = nullptr;
    int32_t status = -1;
    std::string token;
    std::string failure;    // why the cycle failed; empty when it did not
    std::string documents;  // every error document and get-info answer seen
};

// A get-info answer, or the error document in its place.
inline std::string getInfoAnswer(const ProviderInterface& t, ProviderSessionHandle s, const std::string& query) {
    char* out = nullptr;
    char* error = nullptr;
    t.ProviderGetInfoDocument(s, query.c_str(), &out, &error);
    std::string text = std::string(out ? out : "") + (error ? error : "");
    std::free(out);
    std::free(error);
    return text;
}

inline std::string setInfoDocument(const Recipe& r, const Materials& m, const std::string& extra = "") {
    return std::string("<setInfoDocument><action>") + r.action + "</action>" + (r.csk ? m.cskXml : "") + r.settings(m) +
           extra + "</setInfoDocument>";
}

// The key identifier and IV of a stream header (a DER PKCS#7 encrypted-data).
inline bool streamHeader(const std::string& der, std::string* id, std::string* iv) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    pkcs7fixture::Message message(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!message || !PKCS7_type_is_encrypted(message.get())) return false;
    PKCS7_ENC_CONTENT* content = message->d.encrypted->enc_data;
    const ASN1_OBJECT* algorithm = nullptr;
    int type = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&algorithm, &type, &parameter, content->algorithm);
    if (type != V_ASN1_OCTET_STRING || !content->enc_data) return false;
    auto* octets = static_cast<const ASN1_OCTET_STRING*>(parameter);
    iv->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)),
               static_cast<size_t>(ASN1_STRING_length(octets)));
    id->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(content->enc_data)),
               static_cast<size_t>(std::min(20, ASN1_STRING_length(content->enc_data))));
    return id->size() == 20 && iv->size() == 16;
}

inline std::string aes256cbcDecrypt(const std::string& key, const std::string& iv, const std::string& ciphertext) {
    std::string out(ciphertext.size() + 16, '\0');
    int n = 0, m = 0;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[n]), &m) == 1;
    if (!ok) return "(does not decrypt)";
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The check of a token, in session `s` (already configured for the recipe).
// Empty when the token holds; otherwise what went wrong.
inline std::string check(const ProviderInterface& t, ProviderSessionHandle s, const Materials& m, const Recipe& r,
                         const std::string& token, std::string* documents = nullptr) {
    Outcome o;
    auto failed = [&](const std::string& what) {
        if (documents) *documents += o.error;
        return what + " (status " + std::to_string(o.status) + ")";
    };
    switch (r.shape) {
        case Shape::kReturns:
            o = call(t, false, s, token);
            if (o.status != 0 || o.out != r.input) return failed("unprotect did not give the input back");
            break;
        case Shape::kInPlace:
            if (token.size() <= 16) return "no IV and ciphertext";
            o = call(t, false, s, token.substr(16));
            if (o.status != 0 || o.inputAfter.substr(0, o.outLength) != r.input)
                return failed("unprotect did not leave the input in place");
            break;
        case Shape::kDataAndToken:
            o = call(t, false, s, r.input, &token);
            if (o.status != 0) return failed("the token does not verify over its data");
            break;
        case Shape::kTokenAndData:
            o = call(t, false, s, token, &r.input);
            if (o.status != 0) return failed("the token does not verify over its data");
            break;
        case Shape::kEnvelope:
            o = call(t, false, s, r.input + token);
            if (o.status != 0 || o.outLength != r.input.size()) return failed("the envelope does not verify");
            break;
        case Shape::kSessionId:
            o = call(t, false, s, token);
            if (o.status != 0 || token.size() < 17 || o.out != token.substr(17, readLe32(token, 13)))
                return failed("unprotect did not return the token's session ID");
            break;
        case Shape::kRecomputed:
            if (!r.recompute(token, r.input)) return "the token differs from the one computed outside";
            break;
        case Shape::kDeterministic:
            if (token.empty() || token.find(r.input) != std::string::npos) return "no token, or the input in clear";
            break;
        case Shape::kStatus:
            break;
        case Shape::kVerifyFile:
            o = call(t, false, s, m.signedFile);
            if (o.status != 0) return failed("the signed file does not verify");
            break;
        case Shape::kStream: {
            // A header (the CSK result of no data), then one CBC run over the pieces.
            if (token.size() < 9 || token.compare(0, 5, std::string("CESH\x01", 5)) != 0) return "no stream header";
            const size_t n = (size_t(uint8_t(token[5])) << 24) | (size_t(uint8_t(token[6])) << 16) |
                             (size_t(uint8_t(token[7])) << 8) | uint8_t(token[8]);
            if (9 + n > token.size()) return "the header runs past the file";
            if (token.size() - 9 - n != (r.input.size() / 16 + 1) * 16) return "the pieces are not all there";
            ProviderSessionHandle header = nullptr;
            char* error = nullptr;
            if (t.ProviderOpenSession(&header, &error) != 0) return "no session";
            char* setErrorText = nullptr;
            t.ProviderSetInfoDocument(header,
                                      ("<setInfoDocument><action>CSKEncrypt</action>" + m.cskXml +
                                       "<dataLocation>memory</dataLocation></setInfoDocument>")
                                          .c_str(),
                                      &setErrorText);
            std::free(setErrorText);
            o = call(t, false, header, token.substr(9, n));
            t.ProviderCloseSession(header, &error);
            std::free(error);
            if (o.status != 0 || !o.out.empty()) return failed("the stream header does not open");
            // With the key known (a key the test wrote), the pieces must decrypt to the input.
            std::string id, iv;
            if (!streamHeader(token.substr(9, n), &id, &iv)) return "the stream header is not encrypted data";
            const std::string key = fromHex(sharedCSKKeyFor(id));
            if (key.size() == 32 && aes256cbcDecrypt(key, iv, token.substr(9 + n)) != r.input)
                return "the pieces do not decrypt to the input";
            break;
        }
    }
    if (documents) *documents += o.error;
    return "";
}

// One session: open, set-info, protect (for the file actions, their own
// calls), and when `verify` the check in the same session; then close.
// `tag` makes the session's file names unique.
inline Sample cycle(const ProviderInterface& t, const Materials& m, const Recipe& r, bool verify,
                    const std::string& tag = "0", bool collectDocuments = false) {
    Sample sample;
    sample.recipe = &r;
    ProviderSessionHandle s = nullptr;
    char* error = nullptr;
    if (t.ProviderOpenSession(&s, &error) != 0) {
        sample.failure = "open failed";
        std::free(error);
        return sample;
    }
    auto close = [&] {
        char* closeError = nullptr;
        if (t.ProviderCloseSession(s, &closeError) != 0 && sample.failure.empty()) sample.failure = "close failed";
        std::free(closeError);
    };
    const std::string streamFile = m.scratch + "/stream-" + tag + ".bin";
    std::string extra = r.shape == Shape::kStream ? "<fileOutput>" + streamFile + "</fileOutput>" : "";
    if (t.ProviderSetInfoDocument(s, setInfoDocument(r, m, extra).c_str(), &error) != 0) {
        sample.failure = std::string("set-info failed: ") + (error ? error : "");
        std::free(error);
        close();
        return sample;
    }
    Outcome o;
    switch (r.shape) {
        case Shape::kVerifyFile:
            o.status = 0;  // nothing to make: the check is the action's work
            break;
        case Shape::kStream: {
            const size_t half = r.input.size() / 2;
            o = call(t, true, s, r.input.substr(0, half));
            if (o.status == 0) o = call(t, true, s, r.input.substr(half));
            char* finishError = nullptr;
            if (o.status == 0 &&
                t.ProviderSetInfoDocument(s, "<setInfoDocument><dataLocation>file</dataLocation></setInfoDocument>",
                                          &finishError) == 0) {
                o = call(t, true, s, "end");
            }
            std::free(finishError);
            o.out = readFileText(streamFile);
            std::remove(streamFile.c_str());
            break;
        }
        default:
            o = call(t, true, s, r.input);
            break;
    }
    sample.status = o.status;
    sample.token = o.out;
    if (collectDocuments) {
        sample.documents += o.error;
        // Each on its own: a name the action does not know fails alone.
        for (const char* name :
             {"csk", "PasswordHMAC", "EncryptionPassword", "PasswordCDS", "passportID", "keydata", "UserPassword",
              "OwnerPassword", "caInfo", "identities", "initVector", "configuration"})
            sample.documents += getInfoAnswer(t, s, std::string("<getInfoDocument><") + name + "/></getInfoDocument>");
    }
    if (o.status != 0) {
        sample.failure = "protect failed with status " + std::to_string(o.status) + ": " + o.error;
    } else if (verify) {
        sample.failure = check(t, s, m, r, sample.token, collectDocuments ? &sample.documents : nullptr);
    }
    close();
    return sample;
}

// Checks a sample in a new session configured like the one that made it.
// `documents`, when given, collects the error documents of the check.
inline std::string verifyLater(const ProviderInterface& t, const Materials& m, const Sample& sample,
                               std::string* documents = nullptr) {
    const Recipe& r = *sample.recipe;
    ProviderSessionHandle s = nullptr;
    char* error = nullptr;
    if (t.ProviderOpenSession(&s, &error) != 0) {
        std::free(error);
        return "open failed";
    }
    std::string why;
    if (t.ProviderSetInfoDocument(s, setInfoDocument(r, m).c_str(), &error) != 0) {
        why = std::string("set-info failed: ") + (error ? error : "");
    } else {
        why = check(t, s, m, r, sample.token, documents);
    }
    std::free(error);
    error = nullptr;
    t.ProviderCloseSession(s, &error);
    std::free(error);
    return why;
}

}  // namespace recipes
}  // namespace vsktest
