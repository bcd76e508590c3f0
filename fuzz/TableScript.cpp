/*
 * Turns fuzz bytes into a scripted provider session for one registered action. The first byte
 * picks the action and the second holds flags. Next comes either a raw setInfo document or one
 * built from per-setting choice bytes, then steps that call setInfo, getInfo, one-shot protect or
 * unprotect, or staged update and final calls. Each action's plan is built once and cached: its
 * settable settings become slots with candidate values, and the configured document's other
 * elements become a shared part. Steps run only while the file names the session reports lie in
 * the harness's folders. choicesFor and freshData write bytes in the reader's layout, so seeds can
 * rebuild a working configuration.
 */
#include "TableScript.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "FuzzPki.h"
#include "FuzzSupport.h"
#include "action/ActionDescription.h"
#include "codec/VSKBase64.h"
#include "entry/ActionRegistry.h"
#include "platform/VSKUniquePtr.h"

namespace vskfuzz {
namespace script {

namespace {

// Read once at static initialisation; setting the variable later in the process has no effect.
const bool g_verbose = std::getenv("VSK_FUZZ_VERBOSE") != nullptr;

// Each file the script names sits in the scratch folder with a "table-" prefix, e.g.
// scratch("in.bin") is scratchPath("table-in.bin").
std::string scratch(const std::string& name) { return scratchPath("table-" + name); }

// A missing or unreadable file gives an empty string rather than an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only &, < and > are escaped, which is enough for element text; NUL bytes are dropped because a C
// string would end there.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\0') continue;  // the host hands over C strings
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Always returns at least one part, so front() and back() are valid: "a/b/c" gives {"a","b","c"},
// "" gives {""}, and "a/" gives {"a",""}.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t end; (end = path.find('/', begin)) != std::string::npos; begin = end + 1)
        parts.push_back(path.substr(begin, end - begin));
    parts.push_back(path.substr(begin));
    return parts;
}

// The cast to unsigned char keeps tolower defined for bytes above 0x7f.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The top-level elements of a document body, in order: (name, whole element).
std::vector<std::pair<std::string, std::string>> topLevel(const std::string& body) {
    // Each element's name runs from '<' to the next '>', and the element ends at the next matching
    // close tag; scanning resumes after that tag, so nested elements stay inside their parent. For
    // example, "<a><b>1</b></a><c>2</c>" gives (a, "<a><b>1</b></a>") and (c, "<c>2</c>"). An
    // element with no close tag ends the scan.
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while ((at = body.find('<', at)) != std::string::npos) {
        const size_t close = body.find('>', at);
        if (close == std::string::npos) break;
        const std::string name = body.substr(at + 1, close - at - 1);
        const std::string end = "</" + name + ">";
        const size_t endAt = body.find(end, close);
        if (endAt == std::string::npos) break;
        out.emplace_back(name, body.substr(at, endAt + end.size() - at));
        at = endAt + end.size();
    }
    return out;
}

// The text at `path` inside a document (first match of each element in turn).
bool valueAt(const std::string& document, const std::string& path, std::string* value) {
    // Each element of the path is searched only after the previous match, so
    // "qopInfo/digestAlgs/digestAlg" finds the first digestAlg under the first digestAlgs.
    size_t at = 0;
    std::string last;
    for (const std::string& part : splitPath(path)) {
        at = document.find("<" + part + ">", at);
        if (at == std::string::npos) return false;
        at += part.size() + 2;
        last = part;
    }
    // Only plain text counts: if another tag starts before the closing tag, the setting has
    // children and no value is returned.
    const size_t end = document.find("</" + last + ">", at);
    if (end == std::string::npos || document.find('<', at) < end) return false;
    *value = document.substr(at, end - at);
    return true;
}

std::string body(const std::string& document) {
    // The settings that follow the action element: the text after the first "</action>" (9
    // characters) up to the last "</setInfoDocument>". The result is empty when either tag is
    // missing.
    const size_t begin = document.find("</action>");
    const size_t end = document.rfind("</setInfoDocument>");
    if (begin == std::string::npos || end == std::string::npos) return std::string();
    return document.substr(begin + 9, end - begin - 9);
}

void add(std::vector<std::string>& list, const std::string& value) {
    // Keeps the first occurrence, so a configured value added first stays at index 0 and later
    // duplicates from allowed values, defaults or hints are dropped.
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string base64(const std::string& bytes) { return VSKBase64::encode(bytes); }

std::string certificateDer(const char* pem) {
    // Empty on any parse or encoding failure. The error queue is cleared so that the failure
    // leaves nothing queued between inputs.
    vsk::UniquePtr<BIO> bio(BIO_new_mem_buf(pem, -1));
    vsk::UniquePtr<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char* der = nullptr;
    const int length = cert ? i2d_X509(cert.get(), &der) : -1;
    std::string out = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)) : "";
    OPENSSL_free(der);
    ERR_clear_error();
    return out;
}

std::vector<std::string> fileNames() {
    // Candidates for file-name slots: the harness's own files, a path in a folder that does not
    // exist, and the scratch folder itself.
    return {outputFile(), inputFile(), scratch("stream.bin"), scratch("recipient.pem"), scratch("recipient.der"),
            scratch("no-such-folder/out.bin"), scratchPath("")};
}

// Values worth trying beyond the allowed ones, by the setting's last element.
std::vector<std::string> hints(const std::string& leaf) {
    static const std::string key16 = base64("0123456789abcdef"), key32 = base64(std::string(32, '\x5c'));
    static const std::map<std::string, std::vector<std::string>> table = {
        {"version", {"0", "1", "2", "3", "4", "-1", "256"}},
        {"lifetime", {"0", "1", "3600", "-1", "2147483648", "99999999999999999999", "1e3"}},
        {"update", {"true", "false", "0", "1", "-5", "18446744073709551616"}},
        {"authTokenVerify", {"true", "false", "0", "1", "2"}},
        {"PDFRevision", {"2", "3", "4", "5", "6", "7", "-1", "03"}},
        {"FileId", {"00112233445566778899aabbccddeeff", "abcd", "abc", "zz", "0", std::string(130, 'f')}},
        {"permissions", {"-3904", "0", "-1", "4294967295", "2147483648", "-2147483649", "12ab"}},
        {"object", {"0", "3", "65535", "16777215", "16777216", "-1", "99999999999"}},
        {"generation", {"0", "1", "65535", "65536", "-1"}},
        {"AllowCopyContent", {"true", "false", "yes"}},
        {"AllowEditAnnotation", {"true", "false"}},
        {"AllowEditContent", {"true", "false"}},
        {"AllowPrint", {"true", "false", "1"}},
        {"OwnerPassword", {"owner", "", std::string(40, 'o')}},
        {"UserPassword", {"user", "\xc3\xa9t\xc3\xa9", std::string(40, 'u')}},
        {"keylength", {"40", "128", "192", "256", "0", "-8", "1024", "7", "56"}},
        {"algorithm", {"AES-128-CBC", "AES-256-CBC", "AES-192-CBC", "RC4", "DES-EDE3-CBC", "AES-128-ECB", "BOGUS"}},
        {"mode", {"CBC", "ECB", "CFB", "OFB", "GCM"}},
        {"padding", {"PKCS5", "PKCS7", "none", "NoPadding", "true", "false"}},
        {"keydata", {key16, key32, base64("short"), "!!not base64!!", ""}},
        {"initializationVector", {key16, base64("12345678"), base64(std::string(17, 'v')), "*"}},
        {"initializationVectorLength", {"16", "8", "0", "-1", "1000", "17"}},
        {"blocksize", {"16", "8", "1", "0", "-16"}},
        {"PasswordHMAC", {"fuzz-hmac-password", "p", std::string(300, 'h')}},
        {"EncryptionPassword", {"fuzz-encryption-password", "e"}},
        {"PasswordCDS", {"fuzz-cds", "c"}},
        {"passportID", {"fuzz-passport-1", "", std::string(200, 'p')}},
        {"validationFlag", {"true", "false"}},
        {"externalFlag", {"true", "false"}},
        {"subject",
         {kIdentityDN, "C=CA, O=Fuzz Test, CN=Fuzz Installation CA", "CN=Nobody", "CN=a+OU=b, O=\"quoted, name\"",
          "cn=fuzz server identity,o=fuzz test,c=ca", "=", "CN", "CN=\\41\\", ""}},
        {"format", {"PEM", "DER", "pem", "der", "base64", "x"}},
        {"x509Data",
         {base64(certificateDer(kIdentityCertPem)), base64(certificateDer(kCACertPem)), kIdentityCertPem,
          base64(certificateDer(kIdentityCertPem).substr(0, 200)), "AAAA"}},
        {"digestAlg", {"SHA-256", "SHA-1", "SHA-384", "SHA-512", "MD5", "SHA1", "SHA-3"}},
        {"confAlg", {"AES-256-CBC", "AES-128-CBC", "DES-EDE3-CBC", "RC2-CBC", "BF-CBC", "AES-256-GCM"}},
    };
    // Leaves the table does not know get no hints, only their allowed and default values.
    const auto found = table.find(leaf);
    return found == table.end() ? std::vector<std::string>() : found->second;
}

bool isFileName(const vsk::SettingDescription& s) {
    const std::string leaf = splitPath(s.path).back();
    auto endsWith = [](const std::string& text, const char* tail) {
        const std::string t = tail;
        return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
    };
    // A setting counts as a file name by its last path element ("file", "fileOutput") or by an id
    // ending in "Filename" or "File".
    return leaf == "file" || leaf == "fileOutput" || endsWith(s.id, "Filename") || endsWith(s.id, "File");
}

// slots come in the order of the action's settable settings, followed by the shared settings
// makePlan adds. shared is the configured top-level elements that no slot's first path element
// covers, joined in order.
struct Plan {
    std::vector<Slot> slots;
    std::string shared;
};

Plan makePlan(const vsk::ActionDescription& action) {
    Plan plan;
    // The working configuration from configurationDocument, minus its action element.
    const std::string fixed = body(configurationDocument(action.name));
    std::vector<std::string> covered;
    for (const vsk::SettingDescription& s : action.settings) {
        if (!s.settable) continue;
        Slot slot;
        slot.path = s.path;
        slot.list = !s.listId.empty();
        slot.fileName = isFileName(s);
        std::string configured;
        // A configured file name is offered only if it lies under the scratch folder, so a fuzzed
        // choice never points outside it.
        if (valueAt(fixed, s.path, &configured) && (!slot.fileName || configured.rfind(scratchPath(""), 0) == 0))
            add(slot.candidates, configured);
        if (slot.fileName) {
            for (const std::string& name : fileNames()) add(slot.candidates, name);
        } else {
            for (const std::string& value : s.allowed) add(slot.candidates, value);
            if (!s.defaultValue.empty()) add(slot.candidates, s.defaultValue);
            for (const std::string& value : hints(splitPath(s.path).back())) add(slot.candidates, value);
        }
        plan.slots.push_back(std::move(slot));
        // Records the top element so that topLevel elements already reachable through a slot stay
        // out of the shared part.
        covered.push_back(splitPath(s.path).front());
    }
    // Shared settings the action reads.
    auto shared = [&](const char* path, const char* leaf) {
        // These slots are never lists or file names; their candidates are the configured value, if
        // any, then the hints for the given leaf.
        Slot slot;
        slot.path = path;
        std::string configured;
        if (valueAt(fixed, path, &configured)) add(slot.candidates, configured);
        for (const std::string& value : hints(leaf)) add(slot.candidates, value);
        plan.slots.push_back(std::move(slot));
        covered.push_back(splitPath(path).front());
    };
    if (action.selectors & vsk::kSelectsDigest) shared("qopInfo/digestAlgs/digestAlg", "digestAlg");
    if (action.selectors & vsk::kSelectsCipher) shared("qopInfo/confAlgs/confAlg", "confAlg");
    if (action.name == "PDFEncrypt" || action.name == "PDFEncrypt2") {
        shared("PDFEncryptionInfo/algorithm", "algorithm");
        shared("PDFEncryptionInfo/keylength", "keylength");
    }
    // Whatever configured top-level element no slot covers is carried over verbatim, so a built
    // document still has the rest of a working setup.
    for (const auto& element : topLevel(fixed))
        if (std::find(covered.begin(), covered.end(), element.first) == covered.end()) plan.shared += element.second;
    return plan;
}

const Plan& plan(const vsk::ActionDescription& action) {
    // Keyed by the description's address, so each registered action builds its plan once, on first
    // use.
    static std::map<const vsk::ActionDescription*, Plan> plans;
    auto found = plans.find(&action);
    if (found == plans.end()) found = plans.emplace(&action, makePlan(action)).first;
    return found->second;
}

// An element tree, rendered in insertion order.
struct Node {
    std::string name;
    std::string text;
    std::vector<Node> children;

    // Returns the index-th child with that name and appends empty ones up to it. For example, with
    // one "item" child, child("item", 2) appends two and returns the new third. Appending can move
    // earlier children, so a reference from a previous call must not be kept across a later one.
    Node& child(const std::string& childName, size_t index = 0) {
        size_t seen = 0;
        for (Node& c : children)
            if (c.name == childName && seen++ == index) return c;
        for (; seen <= index; ++seen) children.push_back(Node{childName, "", {}});
        return children.back();
    }
    std::string render() const {
        // Text is escaped and written before any children, so a node with both renders both.
        std::string inner = escape(text);
        for (const Node& c : children) inner += c.render();
        return "<" + name + ">" + inner + "</" + name + ">";
    }
};

std::string choose(const Slot& slot, Reader& in) {
    // A choice byte at or above kFuzzedValue on a non-file slot is followed by a length byte and
    // that many raw bytes. Any other byte picks candidate (choice - 1) mod count: with 3
    // candidates, byte 5 gives index 1. File slots never take raw bytes.
    const uint8_t choice = in.byte();
    if (choice >= kFuzzedValue && !slot.fileName) return in.bytes(in.byte());
    if (slot.candidates.empty()) return std::string();
    return slot.candidates[(choice - 1u) % slot.candidates.size()];
}

// What a session holds that the script must know: where its data is, and
// that every file it names lies inside the harness's folders.
struct State {
    // safe stays false until inspect has seen every reported file name pass allowedFile; the step
    // loop stops while it is false. fileMode is true when the session reports dataLocation "file".
    bool safe = false;
    bool fileMode = false;
};

bool allowedFile(const std::string& name) {
    // Empty names and the CSK store and keystore are accepted. Any other name must start with the
    // scratch folder and contain neither ".." nor '&'.
    if (name.empty() || name == cskStoreFile() || name == keystoreFile()) return true;
    const std::string folder = scratchPath("");
    return name.rfind(folder, 0) == 0 && name.find("..") == std::string::npos && name.find('&') == std::string::npos;
}

State inspect(ProviderSessionHandle session, const vsk::ActionDescription& action) {
    // Asks for csk, caInfo and identities, plus the top element of each setting that names a file
    // or a location, each top element once.
    std::string query = "<getInfoDocument><csk/><caInfo/><identities/>";
    std::vector<std::string> asked;
    for (const vsk::SettingDescription& s : action.settings) {
        const std::string top = splitPath(s.path).front();
        if ((isFileName(s) || s.id == "location") &&
            std::find(asked.begin(), asked.end(), top) == asked.end()) {
            asked.push_back(top);
            query += "<" + top + "/>";
        }
    }
    query += "</getInfoDocument>";
    State state;
    std::string answer;
    // If the query fails, the returned state is not safe, so the caller runs no steps.
    if (getInfo(session, query, &answer) != 0) return state;
    // Every leaf of the answer: <name>text</name>.
    for (size_t at = 0; (at = answer.find('<', at)) != std::string::npos; ++at) {
        const size_t close = answer.find('>', at);
        if (close == std::string::npos || answer[at + 1] == '/') continue;
        const std::string name = answer.substr(at + 1, close - at - 1);
        const size_t next = answer.find('<', close);
        if (next == std::string::npos || answer.compare(next, name.size() + 3, "</" + name + ">") != 0) continue;
        const std::string text = answer.substr(close + 1, next - close - 1);
        const std::string key = lower(name);
        if (key == "datalocation") state.fileMode = text == "file";
        // Names are compared in lower case; "fileoutput" needs its own test because it does not
        // end in "file". A single disallowed name returns with safe still false.
        if ((key.size() >= 4 && key.compare(key.size() - 4, 4, "file") == 0) || key == "fileoutput" ||
            key == "certs") {
            if (!allowedFile(text)) {
                if (g_verbose) std::fprintf(stderr, "script skipped: %s names %s\n", name.c_str(), text.c_str());
                return state;
            }
        }
    }
    state.safe = true;
    return state;
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int32_t stream(Op call, ProviderSessionHandle session, const std::string* input, std::string* result) {
    // The input is copied into a vector, and an empty input is passed as a null pointer with
    // length 0.
    std::vector<uint8_t> copy;
    if (input) copy.assign(input->begin(), input->end());
    ProviderBuffer in{copy.empty() ? nullptr : copy.data(), copy.size()};
    ProviderBuffer out{nullptr, 0};
    char* error = nullptr;
    const ProviderInterface& t = table();
    int32_t status;
    switch (call) {
        case kProtectUpdate: status = t.ProviderProtectDataUpdate(session, &in, &out, &error); break;
        case kUnprotectUpdate: status = t.ProviderUnprotectDataUpdate(session, &in, &out, &error); break;
        case kProtectFinal: status = t.ProviderProtectDataFinal(session, &out, &error); break;
        default: status = t.ProviderUnprotectDataFinal(session, &out, &error); break;
    }
    if (g_verbose) std::fprintf(stderr, "stream call %d: %d\n", int(call), status);
    *result = out.data ? std::string(reinterpret_cast<const char*>(out.data), out.length) : std::string();
    std::free(out.data);
    if (g_verbose && error) std::fprintf(stderr, "%s\n", error);
    std::free(error);
    ERR_clear_error();
    return status;
}

std::string query(const vsk::ActionDescription& action) {
    // Asks for qopInfo and each distinct top-level element of the action's settings.
    std::string q = "<getInfoDocument><qopInfo/>";
    std::vector<std::string> asked;
    for (const vsk::SettingDescription& s : action.settings) {
        const std::string top = splitPath(s.path).front();
        if (std::find(asked.begin(), asked.end(), top) != asked.end()) continue;
        asked.push_back(top);
        q += "<" + top + "/>";
    }
    return q + "</getInfoDocument>";
}

bool isHarnessFile(const std::string& name) {
    return name == inputFile() || name == outputFile() || name == scratch("stream.bin");
}

}  // namespace

const std::vector<const vsk::ActionDescription*>& actions() {
    // Descriptions are listed in registry order, so an action's index, the first byte mod the
    // count, depends on that order.
    static const std::vector<const vsk::ActionDescription*> list = [] {
        std::vector<const vsk::ActionDescription*> out;
        for (const ActionRegistryEntry& entry : actionRegistry()) out.push_back(entry.description);
        return out;
    }();
    return list;
}

// Both accessors build the plan on first use through the same cache.
const std::vector<Slot>& slots(const vsk::ActionDescription& action) { return plan(action).slots; }
const std::string& sharedPart(const vsk::ActionDescription& action) { return plan(action).shared; }

void prepare() {
    // Runs once; later calls do nothing. It writes the recipient certificate in PEM and DER,
    // configures a session for each action name and warms the session pool.
    static const bool done = [] {
        writeFile(scratch("recipient.pem"), std::string(kIdentityCertPem));
        writeFile(scratch("recipient.der"), certificateDer(kIdentityCertPem));
        for (const std::string& name : actionNames()) configuredSession(configurationDocument(name));
        warmSessionPool();
        return true;
    }();
    (void)done;
}

std::string ownDocument(const vsk::ActionDescription& action) {
    // The configured top-level elements that do not appear in the shared part, i.e. the ones the
    // action's slots cover.
    const std::string fixed = body(configurationDocument(action.name));
    const std::string& shared = sharedPart(action);
    std::string own;
    for (const auto& element : topLevel(fixed))
        if (shared.find(element.second) == std::string::npos) own += element.second;
    return "<setInfoDocument>" + own + "</setInfoDocument>";
}

std::string inputFile() { return scratch("in.bin"); }
std::string outputFile() { return scratch("out.bin"); }

const std::vector<std::string>& setInfoSteps() {
    // A fixed list of follow-up setInfo documents; a step byte picks one mod its size, e.g. 12 %
    // 10 = 2 sets fileOutput to the output file.
    static const std::vector<std::string> steps = [] {
        auto doc = [](const std::string& inner) { return "<setInfoDocument>" + inner + "</setInfoDocument>"; };
        return std::vector<std::string>{
            doc("<dataLocation>file</dataLocation>"),
            doc("<dataLocation>memory</dataLocation>"),
            doc("<fileOutput>" + outputFile() + "</fileOutput>"),
            doc("<fileOutput>" + scratch("stream.bin") + "</fileOutput>"),
            doc("<version>1</version>"),
            doc("<version>2</version>"),
            doc("<keydata>" + base64(std::string(32, '\x5c')) + "</keydata><keylength>256</keylength>"
                "<algorithm>AES-256-CBC</algorithm>"),
            doc("<encryptionInfo><initializationVector>" + base64("fedcba9876543210") +
                "</initializationVector><initializationVectorLength>16</initializationVectorLength>"
                "</encryptionInfo>"),
            doc("<PasswordHMAC>another-password</PasswordHMAC>"),
            doc("<qopInfo><digestAlgs><digestAlg>SHA-512</digestAlg></digestAlgs></qopInfo>"),
        };
    }();
    return steps;
}

std::string buildDocument(const vsk::ActionDescription& action, uint8_t flags, Reader& in) {
    // The document always starts with the action element. Each later slot takes its bytes in plan
    // order, so inputs stay meaningful only while the plan's order is unchanged.
    const Plan& p = plan(action);
    Node root{"setInfoDocument", "", {}};
    root.children.push_back(Node{"action", action.name, {}});
    for (size_t i = 0; i < p.slots.size(); ++i) {
        const Slot& slot = p.slots[i];
        if (!slot.list) {
            // Past the end of the input, the peek counts as 0 and the slot is skipped; a real 0
            // byte is consumed to skip the slot.
            const uint8_t peek = in.at < in.size ? in.data[in.at] : 0;
            if (peek == 0) {
                in.byte();
                continue;
            }
            const std::string value = choose(slot, in);
            Node* node = &root;
            for (const std::string& part : splitPath(slot.path)) node = &node->child(part);
            node->text = value;
            continue;
        }
        // A list: its slots are the run that shares the first two elements.
        const std::vector<std::string> head = splitPath(slot.path);
        size_t end = i;
        while (end < p.slots.size() && p.slots[end].list) {
            const std::vector<std::string> other = splitPath(p.slots[end].path);
            if (other[0] != head[0] || other.size() < 2 || other[1] != head[1]) break;
            ++end;
        }
        // Gives 0 to 2 items. Item n writes each slot of the run under the n-th element named by
        // the second path part.
        const size_t items = in.byte() % 3;
        for (size_t item = 0; item < items; ++item) {
            for (size_t k = i; k < end; ++k) {
                const uint8_t peek = in.at < in.size ? in.data[in.at] : 0;
                if (peek == 0) {
                    in.byte();
                    continue;
                }
                const std::string value = choose(p.slots[k], in);
                const std::vector<std::string> parts = splitPath(p.slots[k].path);
                Node* node = &root.child(parts[0]).child(parts[1], item);
                for (size_t j = 2; j < parts.size(); ++j) node = &node->child(parts[j]);
                node->text = value;
            }
        }
        // Moves past the run; the loop's ++i then lands on the slot after it.
        i = end - 1;
    }
    std::string document = root.render();
    // 18 is the length of "</setInfoDocument>", so the shared part goes just before the closing
    // tag.
    if (!(flags & kNoShared)) document.insert(document.size() - 18, p.shared);
    return document;
}

void run(const uint8_t* data, size_t size) {
    Reader in{data, size};
    // Needs at least the action byte and the flags byte.
    if (size < 2) return;
    const vsk::ActionDescription& action = *actions()[in.byte() % actions().size()];
    const uint8_t flags = in.byte();
    std::string document;
    if (flags & kRaw) {
        document = in.bytes(std::min(in.u16(), 2 * kMaxData));
        // A raw document is cut at its first NUL (npos leaves it whole). Its length comes from a
        // u16 capped at twice kMaxData.
        document.resize(std::min(document.size(), document.find('\0')));
    } else {
        document = buildDocument(action, flags, in);
    }

    ProviderSessionHandle session = openSession();
    if (!session) return;
    // A raw document goes on top of the action's working configuration
    // unless told otherwise.
    if ((flags & kRaw) && !(flags & kNoShared)) setInfo(session, configurationDocument(action.name));
    const int32_t configured = setInfo(session, document);
    if (configured == 0 && (flags & kReadBack)) {
        std::string q = document;
        // Renames each "setInfoDocument" (15 characters) so the same elements are read back as a
        // query.
        for (size_t at = 0; (at = q.find("setInfoDocument", at)) != std::string::npos;) q.replace(at, 15, "getInfoDocument");
        getInfo(session, q);
    }
    State state = inspect(session, action);

    std::string last, protected_, unprotected;
    // Stops after kMaxSteps, when the input runs out, or once inspect has found a disallowed file
    // name.
    for (size_t step = 0; step < kMaxSteps && !in.empty() && state.safe; ++step) {
        const uint8_t code = in.byte();
        const Op call = static_cast<Op>(code & 7);
        if (call == kSetInfo) {
            const auto& steps = setInfoSteps();
            setInfo(session, steps[in.byte() % steps.size()]);
            // A new setInfo can change dataLocation or fileOutput, so the session is inspected
            // again.
            state = inspect(session, action);
            continue;
        }
        if (call == kGetInfo) {
            getInfo(session, query(action));
            continue;
        }
        // Step byte layout: bits 0-2 the call, bits 3-4 the source of the primary data, bits 5-6
        // the second argument. The kAsFile bit asks for file input even outside file mode.
        const Source source = static_cast<Source>(code >> 3 & 3);
        const Second secondKind = static_cast<Second>(code >> 5 & 3);
        std::string primary;
        bool named = false;  // `primary` already names a harness file
        switch (source) {
            case kFresh: primary = in.bytes(std::min(in.u16(), kMaxData)); break;
            case kLast:
                primary = last;
                named = isHarnessFile(last);
                break;
            case kLastFlipped: {
                primary = isHarnessFile(last) ? readFile(last) : last;
                const size_t position = in.byte();
                const uint8_t mask = in.byte();
                // Flips one byte at position mod size; a zero mask becomes 1 so that something
                // always changes. When last names a harness file, its contents are flipped
                // instead.
                if (!primary.empty()) primary[position % primary.size()] ^= static_cast<char>(mask ? mask : 1);
                break;
            }
            case kNone: break;
        }
        std::string second;
        const bool hasSecond = secondKind != kNoSecond;
        if (secondKind == kSecondFresh) second = in.bytes(std::min(in.u16(), kMaxData));
        if (secondKind == kSecondLast) second = last;
        // Where the action reads file names, it only ever gets the harness's.
        if ((state.fileMode || (code & kAsFile)) && !named && source != kNone) {
            writeFile(inputFile(), primary);
            if (hasSecond) writeFile(inputFile() + ".signature", second);
            primary = inputFile();
        } else if (state.fileMode && source == kNone) {
            // In file mode a call with no data has no file to name, so the step is skipped.
            continue;
        }

        std::string result;
        if (call == kProtect || call == kUnprotect) {
            const uint8_t* p = source == kNone ? nullptr : bytesOf(primary);
            vskfuzz::call(call == kProtect, session, p, source == kNone ? 0 : primary.size(),
                          hasSecond ? bytesOf(second) : nullptr, second.size(), &result);
        } else {
            stream(call, session, source == kNone ? nullptr : &primary, &result);
            // Staged pieces count as one output once the stage is finished.
            std::string& pieces = call == kProtectUpdate || call == kProtectFinal ? protected_ : unprotected;
            pieces += result;
            if (call == kProtectFinal || call == kUnprotectFinal) {
                if (!pieces.empty()) last = pieces;
                pieces.clear();
            }
            continue;
        }
        // An empty result keeps the previous last, so a failing call does not wipe what later
        // steps reuse.
        if (!result.empty()) last = result;
    }
    closeSession(session);
}

std::string freshData(const std::string& bytes) {
    // The length, capped at kMaxData, goes first as two bytes, low byte first, then the bytes: 300
    // bytes give 0x2c, 0x01, then the data.
    const size_t n = std::min(bytes.size(), kMaxData);
    return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)} + bytes.substr(0, n);
}

std::string choicesFor(const vsk::ActionDescription& action,
                       const std::vector<std::pair<std::string, std::string>>& overrides) {
    const Plan& p = plan(action);
    const std::string fixed = body(configurationDocument(action.name));
    // An override for a slot's path wins; otherwise the configured value is used, if present.
    auto wanted = [&](const Slot& slot, std::string* value) {
        for (const auto& o : overrides)
            if (o.first == slot.path) {
                *value = o.second;
                return true;
            }
        return valueAt(fixed, slot.path, value);
    };
    auto choice = [&](const Slot& slot) -> std::string {
        std::string value;
        if (!wanted(slot, &value)) return std::string(1, '\0');
        const auto found = std::find(slot.candidates.begin(), slot.candidates.end(), value);
        // Candidate index i becomes byte i + 1, which choose maps back to i; only indexes below
        // kFuzzedValue - 1 fit below the raw marker.
        if (found != slot.candidates.end() && found - slot.candidates.begin() < kFuzzedValue - 1)
            return std::string(1, static_cast<char>(1 + (found - slot.candidates.begin())));
        // File slots never take raw values, and the length is a single byte, so these slots are
        // skipped instead.
        if (slot.fileName || value.size() > 255) return std::string(1, '\0');
        return std::string(1, static_cast<char>(kFuzzedValue)) + std::string(1, static_cast<char>(value.size())) +
               value;
    };
    std::string out;
    for (size_t i = 0; i < p.slots.size(); ++i) {
        if (!p.slots[i].list) {
            out += choice(p.slots[i]);
            continue;
        }
        const std::vector<std::string> head = splitPath(p.slots[i].path);
        size_t end = i;
        bool any = false;
        while (end < p.slots.size() && p.slots[end].list) {
            const std::vector<std::string> other = splitPath(p.slots[end].path);
            if (other[0] != head[0] || other.size() < 2 || other[1] != head[1]) break;
            std::string value;
            any = any || wanted(p.slots[end], &value);
            ++end;
        }
        // One item (1 % 3 = 1) when any slot in the run has a value, else none. Only the first
        // item's values are rebuilt, since valueAt reads the first match.
        out += std::string(1, any ? '\1' : '\0');
        if (any)
            for (size_t k = i; k < end; ++k) out += choice(p.slots[k]);
        i = end - 1;
    }
    return out;
}

}  // namespace script
}  // namespace vskfuzz
