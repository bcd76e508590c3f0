#include "documents/PersistentValidateURLAction.h"

#include <re2/re2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <uriparser/Uri.h>

#include <climits>
#include <cstring>

namespace {

const char kProtectPrefix[] = "PersistentValidateURLAction::protectData: ";
const char kHostPrefix[] = "PersistentValidateURLAction::checkURLHostDomain: ";

// Beyond what the regular-expression and URI libraries count in an int.
constexpr size_t kMaxURLLength = INT_MAX;

// Compiled once per process, never released (a match may run while the
// process exits). A pattern that failed to compile matches nothing.
const RE2& compiled(const char* pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    // Room for the DFA states of the bounded repeat of the script links, so
    // that a long hostile link never drops RE2 to its slower NFA.
    options.set_max_mem(64 << 20);
    return *new RE2(pattern, options);
}

const RE2& webLinks() {
    static const RE2& re = compiled(PersistentValidateURLAction::kWebLinkPattern);
    return re;
}
const RE2& scriptLinks() {
    static const RE2& re = compiled(PersistentValidateURLAction::kScriptLinkPattern);
    return re;
}
const RE2& relativeLinks() {
    static const RE2& re = compiled(PersistentValidateURLAction::kRelativeLinkPattern);
    return re;
}

bool search(std::string_view text, const RE2& re) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Schemes are compared lower-cased. ASCII folding decides the same as full
// Unicode folding here: the one non-ASCII character that folds to ASCII
// (KELVIN SIGN to "k") is in none of the schemes looked for.
bool schemeIs(std::string_view scheme, std::string_view lowerName) {
    if (scheme.size() != lowerName.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (lower(scheme[i]) != lowerName[i]) return false;
    }
    return true;
}

// Length of the well-formed UTF-8 sequence at `p` (lead byte 0x80 or above),
// 0 when it is malformed, overlong, a surrogate or beyond U+10FFFF.
size_t utf8SequenceLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

// Bit i set when byte i of the 16 at `p` needs a look: not ASCII, a control
// character, DEL or "\".
#if defined(__SSE2__)
unsigned flaggedBytes(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes of 0x80 and above count as below 0x20 too.
    const __m128i hits = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
#else
unsigned flaggedBytes(const unsigned char* p) {
    unsigned mask = 0;
    for (unsigned i = 0; i < 16; ++i) {
        if (p[i] < 0x20 || p[i] >= 0x7F || p[i] == '\\') mask |= 1u << i;
    }
    return mask;
}
#endif

// Checks every byte: false for a control character, DEL or malformed UTF-8.
// None belongs in a URL, browsers drop tabs and line breaks inside a URL
// ("java\tscript:"), and a NUL or a broken sequence lets two readers see two
// different URLs. `backslashes` tells whether a "\" was seen.
bool isWellFormed(std::string_view in, bool& backslashes) {
    const size_t n = in.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    backslashes = false;
    size_t i = 0;
    while (i < n) {
        if (i + 16 <= n) {
            const unsigned mask = flaggedBytes(p + i);
            // Straight to the first byte that needs a look.
            if (mask == 0) {
                i += 16;
                continue;
            }
            i += static_cast<size_t>(__builtin_ctz(mask));
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            if (c == '\\') backslashes = true;
            ++i;
            continue;
        }
        const size_t length = utf8SequenceLength(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Browsers drop leading and trailing blanks and control characters; the URL
// they follow is the one to check.
std::string_view trimmed(std::string_view url) {
    size_t begin = 0, end = url.size();
    while (begin < end && static_cast<unsigned char>(url[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
    return url.substr(begin, end - begin);
}

std::string_view textOf(const UriTextRangeA& range) {
    if (!range.first || !range.afterLast || range.afterLast < range.first) return std::string_view();
    return std::string_view(range.first, static_cast<size_t>(range.afterLast - range.first));
}

struct UriMembersFree {
    void operator()(UriUriA* uri) const { uriFreeUriMembersA(uri); }
};

}  // namespace

// The patterns of the three kinds of link. The script links' bounded repeat
// {1,1024} is written {1,1000} followed by {0,24}: RE2 takes repeat counts up
// to 1000 only, and the two match the same texts.
const char* const PersistentValidateURLAction::kWebLinkPattern =
    R"(^http(s)?://([a-zA-Z0-9_-]+)([a-zA-Z0-9_.-]+)([a-zA-Z0-9_-]+)(:(\d|[1-9]\d|[1-9]\d\d|[1-9]\d\d\d|)"
    R"([1-5]\d\d\d\d|6[0-4]\d\d\d|65[0-4]\d\d|655[0-2]\d|6553[0-5]))?((/?)|([^/]+|([^/]+/)+[^/]+))$)";
const char* const PersistentValidateURLAction::kScriptLinkPattern =
    R"(^about:blank|getURL\("pid=index"\)|javascript:(((parent|window).)?close|doCancel|history.back|)"
    R"(parent.cancelErrorPage|parent.ui_modal_dialog.close|parent.[-\da-z_A-Z]{1,1000}[-\da-z_A-Z]{0,24}callBack))"
    R"(\(\);?$)";
const char* const PersistentValidateURLAction::kRelativeLinkPattern =
    R"(^(/|./|../|#.+|[^.]([^:]+/?))([^/]+|([^/]+/)+[^/]+)$)";

const vsk::ActionDescription& PersistentValidateURLAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "ValidateURL";
        d.meaning = "accepts or refuses a URL (the CAF settings are shared ones)";
        d.construct = &PersistentValidateURLAction::create;
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.selectors = vsk::kNoSelector;
        d.settings = {

        };
        return d;
    }();
    return d;
}

PersistentValidateURLAction::PersistentValidateURLAction(void* hostContext, ProviderAllocFunction allocator)
    : OpenSSLProviderAction(hostContext, allocator, description()) {
    // Compiled with the first action rather than on the first URL.
    webLinks();
    scriptLinks();
    relativeLinks();
}

std::unique_ptr<IOpenSSLProviderImpl> PersistentValidateURLAction::create(void* hostContext,
                                                                          ProviderAllocFunction allocator) {
    return std::make_unique<PersistentValidateURLAction>(hostContext, allocator);
}

int32_t PersistentValidateURLAction::applySetInfo(xercesc::DOMDocument* parsed, char** errorDocument) {
    const std::vector<std::string> stored = _storedDomains();
    const std::vector<std::string> loaded = getCAFValidDomains();
    const int32_t status = OpenSSLProviderAction::applySetInfo(parsed, errorDocument);
    // The configuration step reloads the list when it finds it in the
    // document, but misses one sent in a second configuration element, which
    // is stored all the same: a list the document changed counts as sent.
    if (getCAFValidDomains() != loaded) {
        m_validDomains = getCAFValidDomains();
    } else if (status == VSK_S_OK) {
        std::vector<std::string> now = _storedDomains();
        if (now != stored) m_validDomains = std::move(now);
    }
    return status;
}

std::vector<std::string> PersistentValidateURLAction::_storedDomains() { return sharedSettings().cafValidDomains; }

int32_t PersistentValidateURLAction::unprotectData(ProviderBuffer* /*input*/, ProviderBuffer* /*output*/,
                                                   char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_S_OK;
}

int32_t PersistentValidateURLAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                 char** errorDocument) {
    const int32_t opened = openOperation(input, output, errorDocument, kOutputRead);
    if (opened != VSK_S_OK) return opened;
    if (!isCAFEnabled()) return VSK_S_OK;
    const size_t length = input->data ? static_cast<size_t>(input->length) : 0;
    if (input->length > kMaxURLLength) {
        trace(std::string(kProtectPrefix) + "URL too long.");
        return VSK_E_FAIL;
    }
    try {
        return _isAcceptable(std::string_view(reinterpret_cast<const char*>(input->data), length)) ? VSK_S_OK
                                                                                                   : VSK_E_FAIL;
    } catch (...) {
        // Out of memory for the copy: refused, like any URL not shown acceptable.
        return VSK_E_FAIL;
    }
}

bool PersistentValidateURLAction::_isAcceptable(std::string_view input) {
    input = trimmed(input);
    bool backslashes = false;
    if (!isWellFormed(input, backslashes)) {
        trace(std::string(kProtectPrefix) + "Not allowed characters.");
        return false;
    }
    // The URL is copied only when it must change: "\" made "/", or a scheme
    // lower-cased.
    std::string_view url = input;
    auto own = [&] {
        if (url.data() == m_url.data()) return;
        m_url.assign(input.data(), input.size());
        url = m_url;
    };
    if (backslashes) {
        own();
        for (char& c : m_url) {
            if (c == '\\') c = '/';
        }
    }

    const size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        const std::string_view scheme = url.substr(0, colon + 1);
        if (schemeIs(scheme, "data:")) return false;
        const bool web = schemeIs(scheme, "http:") || schemeIs(scheme, "https:");
        const bool script = !web && schemeIs(scheme, "javascript:");
        if ((web || script) && scheme.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos) {
            own();
            for (size_t i = 0; i <= colon; ++i) m_url[i] = lower(m_url[i]);
        }
        if (web) {
            if (!search(url, webLinks())) {
                trace(std::string(kProtectPrefix) + "Not allowed HTTP.");
                return false;
            }
            if (m_validDomains.empty()) return true;
            if (!checkURLHostDomain(url)) {
                trace(std::string(kProtectPrefix) + "Domain validation failed.");
                return false;
            }
            return true;
        }
        if (script) {
            if (!search(url, scriptLinks())) {
                trace(std::string(kProtectPrefix) + "Not allowed Javascript.");
                return false;
            }
            return true;
        }
    }
    if (!search(url, relativeLinks())) {
        trace(std::string(kProtectPrefix) + "Not allowed Javascript.");
        return false;
    }
    return true;
}

bool PersistentValidateURLAction::checkURLHostDomain(std::string_view url) {
    if (url.substr(0, 4) != "http") return true;

    // Only scheme and authority are parsed: the path and query may hold
    // characters a strict URI parser refuses but a browser follows, and
    // they have no say in the host.
    size_t end = url.size();
    const size_t colon = url.find(':');
    if (colon != std::string_view::npos && url.substr(colon + 1, 2) == "//") {
        const size_t stop = url.find_first_of("/?#", colon + 3);
        if (stop != std::string_view::npos) end = stop;
    }
    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriExA(&uri, url.data(), url.data() + end, &errorPos) != URI_SUCCESS) {
        trace(std::string(kHostPrefix) + "parse URL error");
        return false;
    }
    std::unique_ptr<UriUriA, UriMembersFree> parsed(&uri);
    const std::string_view host = textOf(uri.hostText);
    const std::string_view port = textOf(uri.portText);
    const std::string_view schemeText = textOf(uri.scheme);
    if (host.empty()) {
        trace(std::string(kHostPrefix) + "parse URL error");
        return false;
    }
    const bool http = schemeIs(schemeText, "http");
    const bool https = schemeIs(schemeText, "https");

    // Domain suffixes, longest first: ".b.c" then ".c" for "a.b.c".
    for (size_t dot = host.find('.', 1); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
        if (_isValidDomain(host.substr(dot))) return true;
    }
    if (port.empty() && _isValidDomain(host)) return true;

    std::string withPort(host);
    if (!port.empty()) {
        withPort.append(":").append(port);
    } else if (http) {
        withPort.append(":80");
    } else if (https) {
        withPort.append(":443");
    } else {
        trace(std::string(kHostPrefix) + "URL with unknown protocol without port specified");
    }
    if (_isValidDomain(withPort)) return true;

    if ((port == "80" && http) || (port == "443" && https)) return _isValidDomain(host);
    return false;
}

bool PersistentValidateURLAction::_isValidDomain(std::string_view candidate) {
    m_candidate.assign(candidate.data(), candidate.size());
    for (char& c : m_candidate) c = lower(c);
    for (const std::string& domain : m_validDomains) {
        if (domain == m_candidate) return true;
    }
    return false;
}
