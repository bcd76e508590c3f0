// vskctl token inspect: reads a token against the layouts of every token
// action and shows what each layout that fits it says (action, version, key
// id, digest, times). Key bytes are never at hand here, and MAC or digest
// values are shown by length only.
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "JsonText.h"
#include "PasswordInput.h"
#include "VskctlCommands.h"
#include "codec/DigestTable.h"
#include "codec/TokenReader.h"
#include "codec/VSKBase64.h"
#include "core/ProviderConfiguration.h"
#include "keys/CSKStoreAdmin.h"
#include "platform/VSKUniquePtr.h"

namespace {

// One step of a token layout.
enum Step {
    kKeyId,      // u32 length, CSK digest
    kName,       // u32 length, digest name
    kCreated,    // u32 8, the doubled timestamp: when it was made
    kExpires,    // u32 8, the doubled timestamp: when it expires
    kSalt,       // u32 length, random bytes
    kSessionId,  // u32 length, session id bytes
    kFlag,       // one byte, 0 or 1
    kDigestRow,  // one byte, a row of the digest table
    kValue,      // u32 length, MAC or digest
    kRestValue,  // every byte left: MAC or digest
};

// A token fits a layout when its version byte (if the layout has one) and then every step read in
// order, with no byte left over.
struct Layout {
    const char* action;
    int version;  // the first byte; 0: the layout has no version byte
    std::vector<Step> steps;
};

// The layouts the token actions write, version byte first.
const std::vector<Layout>& layouts() {
    // Built once on first use and walked in this order, which is also the order of the readings
    // for each form. GenericTrusted versions 2 and 3 share their steps and differ only in the
    // version byte. Version 0 of CSKHMAC has no version byte to check.
    static const std::vector<Layout> all = {
        {"CSKHMAC", 0, {kKeyId, kRestValue}},
        {"CSKHMAC", 2, {kKeyId, kName, kValue}},
        {"UserSessionID", 1, {kExpires, kSessionId, kKeyId, kValue}},
        {"UserSessionID", 2, {kExpires, kSessionId, kKeyId, kName, kValue}},
        {"ReportSpecSign", 1, {kCreated, kSalt, kKeyId, kValue}},
        {"ReportSpecSign", 2, {kName, kCreated, kSalt, kKeyId, kValue}},
        {"SecureStateSign", 1, {kCreated, kSalt, kKeyId, kFlag, kFlag, kValue}},
        {"SecureStateSign", 2, {kName, kCreated, kSalt, kKeyId, kFlag, kFlag, kValue}},
        {"GenericTrusted", 1, {kKeyId, kRestValue}},
        {"GenericTrusted", 2, {kName, kKeyId, kRestValue}},
        {"GenericTrusted", 3, {kName, kKeyId, kRestValue}},
        {"DSServiceAccessToken", 1, {kCreated, kSalt, kValue}},
        {"DSServiceAccessToken", 2, {kCreated, kSalt, kValue, kName}},
        {"Hash", 1, {kDigestRow, kValue}},
        {"Hash", 2, {kName, kValue}},
        {"CDSSign", 1, {kValue}},
        {"PasswordHMAC", 2, {kName, kRestValue}},
    };
    return all;
}

// One way of reading the input. Empty strings and unset optionals mean the layout has no such
// field. keyInStore is "yes", "no", or empty when no store was named.
struct Reading {
    std::string action, encoding, keyId, digest, cipher, keyInStore;
    int version = 0;  // 0: the format has none
    std::optional<time_t> created, expires;
    size_t valueLength = 0;
};

// The output lengths of SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512, the only lengths
// digestOfLength names.
bool isDigestLength(size_t n) { return n == 20 || n == 28 || n == 32 || n == 48 || n == 64; }

const char* digestOfLength(size_t n) {
    switch (n) {
        case 20: return "SHA1";
        case 28: return "SHA-224";
        case 32: return "SHA-256";
        case 48: return "SHA-384";
        case 64: return "SHA-512";
        default: return "";
    }
}

bool readLayout(const Layout& layout, const std::string& bytes, Reading& out) {
    TokenReader reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Reset on every call, so no field from a layout tried earlier remains once another is read
    // into the same Reading.
    out = Reading();
    out.action = layout.action;
    out.version = layout.version;
    if (layout.version != 0) {
        uint8_t v = 0;
        // A token whose first byte differs from the layout's version is rejected at once, before
        // any step.
        if (!reader.readByte(v) || v != layout.version) return false;
    }
    for (Step step : layout.steps) {
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        uint8_t b = 0;
        switch (step) {
            case kKeyId:
                // 20 bytes in a store written by this system.
                if (!reader.readLengthPrefixed(p, n) || n != 20) return false;
                out.keyId = VSKBase64::encode(p, n);
                break;
            case kName:
                // The name must be non-empty and found by DigestTable::lookup; a negative result
                // means it is unknown.
                if (!reader.readLengthPrefixed(p, n) || n == 0 ||
                    DigestTable::lookup(std::string(reinterpret_cast<const char*>(p), n)) < 0)
                    return false;
                out.digest.assign(reinterpret_cast<const char*>(p), n);
                break;
            case kCreated:
            case kExpires: {
                // The length prefix must be 8, for the two u32 copies that follow.
                if (!reader.readInt(n) || n != 8) return false;
                // The low 32 bits of the time, written twice.
                uint32_t low = 0, high = 0;
                // The copies must match: low 5 and high 5 give the time 5; 5 and 6 reject the
                // layout.
                if (!reader.readInt(low) || !reader.readInt(high) || low != high) return false;
                (step == kCreated ? out.created : out.expires) = static_cast<time_t>(low);
                break;
            }
            case kSalt:
                if (!reader.readLengthPrefixed(p, n) || n != 8) return false;
                break;
            case kSessionId:
                if (!reader.readLengthPrefixed(p, n) || n != 10) return false;
                break;
            case kFlag:
                if (!reader.readByte(b) || b > 1) return false;
                break;
            case kDigestRow:
                // nameAt returns null for a byte that is no row, and that rejects the layout.
                if (!reader.readByte(b) || !DigestTable::nameAt(b)) return false;
                out.digest = DigestTable::nameAt(b);
                break;
            case kValue:
                if (!reader.readLengthPrefixed(p, n) || n == 0) return false;
                out.valueLength = n;
                break;
            case kRestValue:
                // Everything left is the value and must be a digest length. For example, CSKHMAC
                // version 0 of 56 bytes is a 4-byte length, a 20-byte id and 32 bytes, which gives
                // SHA-256.
                out.valueLength = reader.remaining();
                if (!isDigestLength(out.valueLength)) return false;
                reader.skip(out.valueLength);
                break;
        }
    }
    // Leftover bytes reject the layout; this is what keeps layouts with shared prefixes apart.
    if (reader.remaining() != 0) return false;
    // Forms without a name use the default token digest; the MAC's length tells which.
    if (out.digest.empty() && isDigestLength(out.valueLength)) out.digest = digestOfLength(out.valueLength);
    return true;
}

// CSKEncrypt and the cipher stream: a PKCS#7 EncryptedData whose content
// starts with the CSK digest.
bool readEncryptedData(const std::string& bytes, Reading& out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // d2i_PKCS7 advances a copy of the pointer, so `bytes` is untouched. The UniquePtr frees the
    // structure on every return.
    vsk::UniquePtr<PKCS7> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())));
    if (!p7 || OBJ_obj2nid(p7->type) != NID_pkcs7_encrypted || !p7->d.encrypted || !p7->d.encrypted->enc_data)
        return false;
    const PKCS7_ENC_CONTENT* content = p7->d.encrypted->enc_data;
    // The content must at least hold the 20-byte key digest; 68 bytes, for example, give
    // valueLength 48.
    if (!content->enc_data || content->enc_data->length < 20 || !content->algorithm) return false;
    out = Reading();
    out.action = "CSKEncrypt";
    out.keyId = VSKBase64::encode(content->enc_data->data, 20);
    char cipher[80] = "";
    // The flag 0 yields a name where OpenSSL knows one, and the dotted numeric form otherwise, cut
    // to fit the 80-byte buffer.
    OBJ_obj2txt(cipher, sizeof cipher, content->algorithm->algorithm, 0);
    out.cipher = cipher;
    out.valueLength = static_cast<size_t>(content->enc_data->length) - 20;
    return true;
}

std::string isoTime(time_t t) {
    struct tm tm {};
    char text[32] = "";
    // UTC with a trailing Z; a time that gmtime_r cannot convert gives an empty string.
    if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Whitespace may sit anywhere, and at least one base64 character is needed. Padding and length are
// left for the decoder to judge.
bool looksLikeBase64(const std::string& text) {
    bool any = false;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '+' || c == '/' || c == '=') any = true;
        else if (c != '\n' && c != '\r' && c != ' ' && c != '\t') return false;
    }
    return any;
}

// The base64 token of a signed report's envelope at the end
// of `text`: header, token, its length (four little-endian bytes in
// lower-case hex), footer; empty when there is none.
std::string envelopeToken(std::string text) {
    static const std::string kMark = "00001111V5KCRYP7000001111";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t marks = 2 * kMark.size(), hex = 8;
    // The shortest acceptable text is two marks and eight hex digits.
    if (text.size() < marks + hex || text.compare(text.size() - kMark.size(), kMark.size(), kMark) != 0) return "";
    const size_t lengthAt = text.size() - kMark.size() - hex;
    uint32_t n = 0;
    // Byte i sits at hex pair i, least significant first. A token of 16 characters is written
    // "10000000": the pair "10" gives 16 and the other pairs add 0.
    for (size_t i = 0; i < 4; ++i) {
        const std::string digits = text.substr(lengthAt + 2 * i, 2);
        // Only lower-case hex is accepted; "A0" returns empty even though stoul would read it.
        if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
        n |= static_cast<uint32_t>(std::stoul(digits, nullptr, 16)) << (8 * i);
    }
    // The length must fit before the hex digits and leave room for the leading mark, which must
    // sit just before the token; otherwise there is no envelope.
    if (n > lengthAt - kMark.size() || text.compare(lengthAt - n - kMark.size(), kMark.size(), kMark) != 0) return "";
    return text.substr(lengthAt - n, n);
}

}  // namespace

int commandTokenInspect(const ParsedArgs& args) {
    // --format json switches the output, --in names the input with "-" meaning stdin, and --action
    // limits the reading to one action.
    const bool json = args.value("format") == "json";
    const std::string inName = args.value("in", "-"), only = args.value("action");
    std::string input;
    if (inName == "-") {
        input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(inName, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vskctl token inspect: cannot read %s\n", inName.c_str());
            return 1;
        }
        input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // An empty input stops before the crypto set-up.
    if (input.empty()) {
        std::fprintf(stderr, "vskctl token inspect: %s is empty\n", inName == "-" ? "the input" : inName.c_str());
        return 1;
    }
    ProviderConfiguration::initialiseCrypto();

    // The keys of a store, when one is named.
    std::set<std::string> storeIds;
    // The store is only opened with --csk-file, and only then is a password read (perhaps by
    // prompt).
    const bool haveStore = args.has("csk-file");
    if (haveStore) {
        SecretText password;
        std::string error;
        if (!readPassword(args, password, error)) {
            std::fprintf(stderr, "vskctl token inspect: %s\n", error.c_str());
            return 2;
        }
        CSKStoreAdmin admin;
        std::vector<CSKStoreAdmin::KeyInfo> keys;
        std::error_code ec;
        // The store path is made absolute, falling back to the text given when that fails.
        const std::string file = std::filesystem::absolute(args.value("csk-file"), ec).string();
        // A store that cannot be listed ends the command with status 1 and the store's own error
        // text.
        if (admin.list(ec ? args.value("csk-file") : file, password.value, std::nullopt, keys) != 0) {
            std::fprintf(stderr, "vskctl token inspect: %s\n", admin.getLastErrorText().c_str());
            return 1;
        }
        // Each reading's base64 key id is later looked up among these ids as an exact string.
        for (const auto& k : keys) storeIds.insert(k.id);
    }

    // The bytes as given, and decoded when they are base64 text (most
    // tokens travel so).
    std::vector<std::pair<std::string, std::string>> forms{{"raw", input}};
    std::vector<uint8_t> decoded;
    // Each insertion goes to the front, so the forms are tried and listed as envelope, base64,
    // raw, whenever these exist.
    if (looksLikeBase64(input) && VSKBase64::decode(input, decoded) && !decoded.empty())
        forms.insert(forms.begin(), std::make_pair(std::string("base64"), std::string(decoded.begin(), decoded.end())));
    const std::string enveloped = envelopeToken(input);
    if (!enveloped.empty() && VSKBase64::decode(enveloped, decoded) && !decoded.empty())
        forms.insert(forms.begin(), std::make_pair(std::string("envelope"), std::string(decoded.begin(), decoded.end())));

    std::vector<Reading> readings;
    // Records whether --action named anything this command can read. No --action always counts as
    // known, and a named action counts once a layout or the encrypted-data check takes it, even
    // when nothing reads.
    bool actionKnown = only.empty();
    for (const auto& form : forms) {
        for (const Layout& layout : layouts()) {
            if (!only.empty() && only != layout.action) continue;
            actionKnown = true;
            Reading r;
            if (!readLayout(layout, form.second, r)) continue;
            r.encoding = form.first;
            readings.push_back(r);
        }
        Reading r;
        // The encrypted-data check runs for no --action, CSKEncrypt or CipherStream; both names
        // produce readings labelled CSKEncrypt.
        if (!only.empty() && only != "CSKEncrypt" && only != "CipherStream") continue;
        actionKnown = true;
        if (readEncryptedData(form.second, r)) {
            r.encoding = form.first;
            readings.push_back(r);
        }
    }
    if (!actionKnown) {
        std::fprintf(stderr, "vskctl token inspect: no token layout is known for the action '%s'\n", only.c_str());
        return 2;
    }
    for (Reading& r : readings)
        if (haveStore && !r.keyId.empty()) r.keyInStore = storeIds.count(r.keyId) ? "yes" : "no";

    // Taken once, so every expiry is judged against the same instant.
    const time_t now = std::time(nullptr);
    if (json) {
        std::printf("{\"length\": %zu, \"readings\": [", input.size());
        for (size_t i = 0; i < readings.size(); ++i) {
            const Reading& r = readings[i];
            // Every key is always present, with null where a field is absent; version 0 prints
            // null.
            std::printf("%s\n  {\"action\": %s, \"version\": %s, \"encoding\": %s, \"keyId\": %s, \"keyInStore\": %s, "
                        "\"digest\": %s, \"cipher\": %s, \"created\": %s, \"expires\": %s, \"expired\": %s, \"valueLength\": %zu}",
                        i ? "," : "", jsonString(r.action).c_str(),
                        r.version ? std::to_string(r.version).c_str() : "null", jsonString(r.encoding).c_str(),
                        r.keyId.empty() ? "null" : jsonString(r.keyId).c_str(),
                        r.keyInStore.empty() ? "null" : jsonBool(r.keyInStore == "yes"),
                        r.digest.empty() ? "null" : jsonString(r.digest).c_str(),
                        r.cipher.empty() ? "null" : jsonString(r.cipher).c_str(),
                        r.created ? jsonString(isoTime(*r.created)).c_str() : "null",
                        r.expires ? jsonString(isoTime(*r.expires)).c_str() : "null",
                        r.expires ? jsonBool(*r.expires < now) : "null", r.valueLength);
        }
        std::printf("%s]}\n", readings.empty() ? "" : "\n");
        // JSON output still prints an empty list when nothing reads, but the exit status is 1.
        return readings.empty() ? 1 : 0;
    }
    if (readings.empty()) {
        std::fprintf(stderr, "vskctl token inspect: %zu bytes that read as no token of %s\n", input.size(),
                     only.empty() ? "any action" : ("the action " + only).c_str());
        return 1;
    }
    for (const Reading& r : readings) {
        std::printf("%s token", r.action.c_str());
        if (r.version) std::printf(", version %d", r.version);
        // The label depends on the form the reading came from.
        std::printf(" (%s)\n", r.encoding == "base64"     ? "base64 text"
                               : r.encoding == "envelope" ? "the envelope of a signed text"
                                                          : "raw bytes");
        if (!r.keyId.empty()) {
            std::printf("  key id    %s", r.keyId.c_str());
            if (!r.keyInStore.empty())
                std::printf("  (%s)", r.keyInStore == "yes" ? "in the store" : "NOT in the store");
            std::printf("\n");
        }
        if (!r.digest.empty()) std::printf("  digest    %s\n", r.digest.c_str());
        if (!r.cipher.empty()) std::printf("  cipher    %s\n", r.cipher.c_str());
        if (r.created) std::printf("  created   %s\n", isoTime(*r.created).c_str());
        if (r.expires)
            std::printf("  expires   %s%s\n", isoTime(*r.expires).c_str(), *r.expires < now ? " (expired)" : "");
        // Only the length of the MAC, digest or ciphertext is shown, never its bytes.
        std::printf("  value     %zu bytes\n", r.valueLength);
    }
    return 0;
}
