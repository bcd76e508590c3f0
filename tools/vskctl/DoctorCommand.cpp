// vskctl doctor: checks an installation the way the provider will meet it
// and prints one finding per line, each with what to do about it.
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "JsonText.h"
#include "PasswordInput.h"
#include "VskctlCommands.h"
#include "core/ProviderConfiguration.h"
#include "keys/CSKStoreAdmin.h"
#include "keys/CskRecordCodec.h"
#include "keys/PKCS12Keystore.h"
#include "platform/DUXConfigurationUtils.h"
#include "action/SharedSettings.h"
#include "platform/DUXException.h"
#include "transport/RVTKSocketNonSSL.h"
#include "xml/XMLUtils.h"

namespace {

// Seconds in a day. A lifetime in days times kDay gives the key's expiry offset from its creation
// time.
constexpr int64_t kDay = 86400;
constexpr uint32_t kConnectSeconds = 3;  // per address tried; the transport retries a few times
// A certificate with fewer days than this left is reported as a problem, not just a note.
constexpr int kCertificateWarningDays = 30;

// A finding with ok false makes the whole check unhealthy and the exit code 1.
struct Finding {
    std::string check;
    bool ok = true;
    std::string detail;
    std::string todo;  // empty when nothing is to be done
};

// Findings keep the order they were added in, and that is the order they are printed.
class Findings {
public:
    void good(const std::string& check, const std::string& detail) { m_all.push_back({check, true, detail, ""}); }
    void bad(const std::string& check, const std::string& detail, const std::string& todo) {
        m_all.push_back({check, false, detail, todo});
    }
    const std::vector<Finding>& all() const { return m_all; }
    bool healthy() const {
        for (const Finding& f : m_all)
            if (!f.ok) return false;
        return true;
    }

private:
    std::vector<Finding> m_all;
};

// Returns an empty string when gmtime_r cannot convert the time.
std::string isoTime(time_t t) {
    struct tm tm {};
    char text[32] = "";
    if (gmtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string octal(mode_t mode) {
    char text[8];
    // Only the permission and special bits are kept. For example, a regular file's mode 0100600
    // prints as "0600".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The checks run in order: exists, is a folder, then writable and searchable by this process. Only
// the first failing check is reported.
void checkFolder(Findings& out, const std::string& check, const std::string& path, const std::string& ifMissing) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        out.bad(check, path + " is missing (" + std::strerror(errno) + ")", ifMissing);
    } else if (!S_ISDIR(st.st_mode)) {
        out.bad(check, path + " is not a folder", "replace it with a folder");
    } else if (::access(path.c_str(), W_OK | X_OK) != 0) {
        out.bad(check, path + " is not writable by this account",
                "give the host's account write access (chown or chmod " + path + ")");
    } else {
        out.good(check, path + " is present and writable");
    }
}

// Key files belong to the host's account alone.
void checkMode(Findings& out, const std::string& check, const std::string& path) {
    struct stat st {};
    // A file that cannot be stat'ed gets no finding here; callers stat it first and report the
    // problem themselves.
    if (::stat(path.c_str(), &st) != 0) return;
    // Any group or other bit counts. For example, 0640 is a problem and 0600 is fine.
    if (st.st_mode & 077) {
        out.bad(check, path + " has mode " + octal(st.st_mode) + ": other accounts may read it",
                "chmod 600 " + path);
    } else {
        out.good(check, path + " has mode " + octal(st.st_mode));
    }
}

// Counts the lines whose record begins as version 3. A file that cannot be opened gives 0.
int countV3Blocks(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int v3 = 0;
    while (std::getline(in, line))
        if (CskRecordCodec::beginVersion(line.data(), line.size()) == 3) ++v3;
    return v3;
}

void checkStore(Findings& out, const std::string& file, const std::string& password,
                std::optional<int32_t> lifetime, bool fips) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        out.bad("csk store", file + " cannot be read: " + std::strerror(errno),
                "check the csk/file setting, or make a store: vskctl csk create --file " + file);
        return;
    }
    // The mode and format checks come before the store is opened, so they are reported even when
    // the password is wrong.
    checkMode(out, "csk store mode", file);
    const int v3 = countV3Blocks(file);
    // V3 blocks are only a problem under the FIPS policy, and the check still goes on to open the
    // store.
    if (fips && v3 > 0) {
        out.bad("csk store format", file + " holds " + std::to_string(v3) + " V3 blocks, which the FIPS policy refuses",
                "vskctl csk migrate --file " + file);
    }
    CSKStoreAdmin admin;
    std::vector<CSKStoreAdmin::KeyInfo> keys;
    // A store that opens but lists no keys is also treated as a failure.
    if (admin.list(file, password, lifetime, keys) != 0 || keys.empty()) {
        out.bad("csk store", file + ": " + admin.getLastErrorText(),
                "check the store's password (csk/password) and the file");
        return;
    }
    out.good("csk store", file + " opens with the given password: " + std::to_string(keys.size()) + " keys");
    // The first key in the list is taken as the current key.
    const CSKStoreAdmin::KeyInfo& current = keys.front();
    // Integer division rounds down to whole days. For example, a key made 47 hours ago is "1 days
    // ago".
    const int64_t ageDays = (static_cast<int64_t>(std::time(nullptr)) - current.creation) / kDay;
    std::string detail = "current key " + current.id + " made " + current.creationTime + " (" +
                         std::to_string(ageDays) + " days ago)";
    // Without a lifetime, the current key's expired flag is not consulted at all.
    if (!lifetime) {
        out.good("current csk", detail + "; give --lifetime DAYS to check its expiry");
    } else if (current.expired) {
        // The expiry is creation plus lifetime times kDay. For example, a lifetime of 30 adds
        // 2592000 seconds.
        out.bad("current csk", detail + ", expired " + isoTime(current.creation + *lifetime * kDay),
                "vskctl csk rotate --file " + file + " (or let a server with cached=false fetch a new key)");
    } else {
        out.good("current csk", detail + ", expires " + isoTime(current.creation + *lifetime * kDay));
    }
}

void checkKeystore(Findings& out, const std::string& file, const std::string& password) {
    const std::string renew = "vskctl keystore renew --file " + file +
                              " --url AUTOMATIC-CA-URL (or keystore rollover, when the keystore holds its CA's key)";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        out.bad("keystore", file + " cannot be read: " + std::strerror(errno),
                "check the keystore setting, or make one: vskctl keystore create --file " + file);
        return;
    }
    checkMode(out, "keystore mode", file);
    PKCS12Keystore keystore(file, password);
    if (!keystore.loadKeystore()) {
        out.bad("keystore", keystore.getLastErrorMessage().format(), "check the keystore's password and the file");
        return;
    }
    out.good("keystore", file + " opens with the given password");
    vsk::UniquePtr<X509> identity = keystore.getCert(PKCS12Keystore::kEncryptionAlias);
    if (!identity) {
        out.bad("identity certificate", file + " holds no identity certificate", "vskctl keystore create");
        return;
    }
    // With a null start time, ASN1_TIME_diff measures from now to notAfter, so a negative days or
    // seconds value means the certificate has already expired.
    int days = 0, seconds = 0;
    const ASN1_TIME* notAfter = X509_get0_notAfter(identity.get());
    struct tm expiry {};
    std::string when;
    // when stays empty if notAfter cannot be converted to a struct tm.
    if (ASN1_TIME_to_tm(notAfter, &expiry)) when = isoTime(timegm(&expiry));
    if (!ASN1_TIME_diff(&days, &seconds, nullptr, notAfter)) {
        out.bad("identity certificate", "its expiry cannot be read", renew);
    } else if (days < 0 || seconds < 0) {
        out.bad("identity certificate", "expired " + when, renew);
    } else if (days < kCertificateWarningDays) {
        out.bad("identity certificate", "expires " + when + ", in " + std::to_string(days) + " days",
                renew);
    } else {
        out.good("identity certificate", "expires " + when + ", in " + std::to_string(days) + " days");
    }
}

// Texts of the elements at `path` ("autoCA/uri/value") below `parent`, every
// item of a list included.
void textsAt(const xercesc::DOMElement* parent, const std::string& path, std::vector<std::string>& out) {
    // The first path segment is matched against each child's tag, then the rest of the path is
    // followed in every matching child. This is how every item of a repeated list is collected.
    // Empty texts are skipped.
    const size_t slash = path.find('/');
    const std::string name = path.substr(0, slash);
    for (const xercesc::DOMElement* child = parent->getFirstElementChild(); child;
         child = child->getNextElementSibling()) {
        if (VSK_ToUTF8(child->getTagName()) != name) continue;
        if (slash == std::string::npos) {
            std::string text;
            VSK_GetText(child, text);
            if (!text.empty()) out.push_back(text);
        } else {
            textsAt(child, path.substr(slash + 1), out);
        }
    }
}

// A URL a host configures, with where it came from.
struct ConfiguredUrl {
    std::string check, url, source;
    // Set only for the automatic CA, whose URL must carry an explicit port.
    bool needsPort;
};

// The content managers' and the automatic CA's URLs of a set-info document,
// at the paths the shared settings' description gives them.
bool urlsOfSetInfo(Findings& out, const std::string& file, std::vector<ConfiguredUrl>& urls) {
    // Returns false only when the file is not readable XML, after recording that as a finding. An
    // empty result is recorded as a passed finding instead.
    std::ostringstream errors;
    vsk::DOMDocumentPtr document;
    if (VSK_LoadXMLFromFile(file, &document, errors) != 0 || !document || !document->getDocumentElement()) {
        out.bad("set-info", file + " cannot be read as XML: " + VSK_ParseErrorSummary(errors.str()),
                "give the set-info document the host configures the provider with");
        return false;
    }
    struct Wanted {
        const char* id;
        const char* check;
        bool needsPort;  // the automatic CA's client takes no URL without a port
    };
    // The paths are looked up by setting id in the shared settings' descriptions, not written
    // here, so the tool follows wherever those descriptions place them.
    const Wanted wanted[] = {{"peerUri", "content manager", false}, {"autoCaUrl", "automatic CA", true}};
    size_t found = 0;
    for (const Wanted& w : wanted) {
        for (const vsk::SettingDescription& s : vsk::sharedSettingDescriptions()) {
            if (s.id != w.id) continue;
            std::vector<std::string> texts;
            textsAt(document->getDocumentElement(), s.path, texts);
            for (const std::string& url : texts) urls.push_back({w.check, url, file + " " + s.path, w.needsPort});
            found += texts.size();
        }
    }
    if (found == 0)
        out.good("set-info", file + " names no content manager (configuration/peerURIs) or automatic CA (autoCA/uri)");
    return true;
}

bool hasPort(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    const size_t end = url.find('/', scheme + 3);
    const std::string authority =
        url.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
    const size_t bracket = authority.find(']');
    const size_t colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
    return colon != std::string::npos && colon + 1 < authority.size();
}

// A TCP connection through the transport's own socket, with a short bound.
void checkUrl(Findings& out, const std::string& url, const std::string& check = "url") {
    std::string target = url;
    const size_t scheme = target.find("://");
    if (scheme == std::string::npos) {
        out.bad(check, url + " is not a URL", "write it as https://host:port/path");
        return;
    }
    size_t end = target.find('/', scheme + 3);
    if (end == std::string::npos) end = target.size();
    const std::string authority = target.substr(scheme + 3, end - scheme - 3);
    const size_t bracket = authority.find(']');
    if (authority.find(':', bracket == std::string::npos ? 0 : bracket) == std::string::npos) {
        const std::string port = target.compare(0, 5, "https") == 0 ? "443" : "80";
        target.insert(end, ":" + port);
    }
    try {
        RVTKSocketNonSSL socket;
        // There is no wait callback, only the kConnectSeconds bound per address tried.
        socket.setWaitCallback(nullptr, nullptr, kConnectSeconds);
        socket.open(target.c_str());
        // The socket is closed straight after it opens; only the TCP connection is tested, and no
        // request is sent.
        socket.Close();
        out.good(check, url + " accepts connections");
    } catch (const DUXException& e) {
        const std::string why = e.getMessages().empty() ? std::string("no connection") : e.getMessages().front().format();
        out.bad(check, url + " is not reachable: " + why,
                "check that the server runs, the host name resolves and no firewall stands between");
    } catch (const std::exception& e) {
        out.bad(check, url + " is not reachable: " + e.what(),
                "check that the server runs, the host name resolves and no firewall stands between");
    }
}

}  // namespace

// Returns 2 for a bad --lifetime or a password that cannot be read, 1 when any finding is a
// problem, and 0 when all are fine.
int commandDoctor(const ParsedArgs& args) {
    const bool json = args.value("format") == "json";
    std::optional<int32_t> lifetime;
    if (args.has("lifetime")) {
        const std::string text = args.value("lifetime");
        char* endp = nullptr;
        errno = 0;
        long days = std::strtol(text.c_str(), &endp, 10);
        // Each condition has a reason: errno catches overflow, *endp catches trailing text, and
        // the INT_MAX / kDay bound (24855 days) keeps days times kDay within an int. The empty
        // test is needed because strtol on "" returns 0 with endp at the end of the text.
        if (errno || !endp || *endp || days < 0 || days > INT_MAX / kDay || text.empty()) {
            std::fputs("vskctl doctor: --lifetime takes a number of days\n", stderr);
            return 2;
        }
        lifetime = static_cast<int32_t>(days);
    }
    // The installation the provider would see: the policy file and every
    // relative path are resolved against it.
    if (args.has("install-dir")) ::setenv("VSK_INSTALL_DIR", args.value("install-dir").c_str(), 1);
    // Trailing slashes are trimmed so that "/opt/vsk/" plus "/configuration" has no doubled slash.
    // The size > 1 test keeps a bare "/" intact.
    std::string install = DUXConfigurationUtils::resolveEffectivePath("..");
    while (install.size() > 1 && install.back() == '/') install.pop_back();
    SecretText storePassword, keystorePassword;
    std::string error;
    // A password is read only for a file that is actually named. The "keystore-" prefix keeps the
    // keystore's password options apart from the store's.
    if (args.has("csk-file") && !readPassword(args, storePassword, error)) {
        std::fprintf(stderr, "vskctl doctor: the CSK store's password: %s\n", error.c_str());
        return 2;
    }
    if (args.has("keystore") && !readPassword(args, keystorePassword, error, "keystore-")) {
        std::fprintf(stderr, "vskctl doctor: the keystore's password: %s\n", error.c_str());
        return 2;
    }

    // The folders first: the first log record this process writes makes
    // the log folder when it can.
    Findings findings;
    checkFolder(findings, "install folder", install, "create it, or point VSK_INSTALL_DIR or --install-dir at it");
    checkFolder(findings, "configuration folder", install + "/configuration",
                "mkdir -m 0700 " + install + "/configuration");
    checkFolder(findings, "log folder", install + "/logs",
                "mkdir -m 0700 " + install + "/logs (the provider makes it when it can write the install folder)");
    // The crypto setup runs before isFipsEnabled is asked, and both run after the install folder
    // is known.
    ProviderConfiguration::initialiseCrypto();
    const bool fips = ProviderConfiguration::isFipsEnabled();
    findings.good("fips", fips ? std::string("the FIPS policy is on (") + install + "/configuration/FIPS.mode)"
                               : std::string("the FIPS policy is off (no ") + install + "/configuration/FIPS.mode)");
    // The operator names files from the current folder, as with the other commands.
    auto absolute = [](const std::string& path) {
        std::error_code ec;
        std::string full = std::filesystem::absolute(path, ec).string();
        // If the absolute path cannot be formed, the path is used as the operator gave it.
        return ec ? path : full;
    };
    if (args.has("csk-file")) checkStore(findings, absolute(args.value("csk-file")), storePassword.value, lifetime, fips);
    if (args.has("keystore")) checkKeystore(findings, absolute(args.value("keystore")), keystorePassword.value);
    // --url values are checked directly; when they lack a port, checkUrl fills in a default one.
    for (const std::string& url : args.values("url")) checkUrl(findings, url);
    for (const std::string& file : args.values("set-info")) {
        std::vector<ConfiguredUrl> urls;
        if (!urlsOfSetInfo(findings, absolute(file), urls)) continue;
        for (const ConfiguredUrl& u : urls) {
            // An automatic CA URL without a port is reported and never connected to.
            if (u.needsPort && !hasPort(u.url)) {
                findings.bad(u.check, u.url + " (" + u.source + ") names no port, which the provider needs",
                             "write it as https://host:port/path");
                continue;
            }
            checkUrl(findings, u.url, u.check);
        }
    }

    if (json) {
        std::printf("{\"healthy\": %s, \"findings\": [", jsonBool(findings.healthy()));
        const auto& all = findings.all();
        for (size_t i = 0; i < all.size(); ++i)
            std::printf("%s\n  {\"check\": %s, \"ok\": %s, \"detail\": %s, \"todo\": %s}", i ? "," : "",
                        jsonString(all[i].check).c_str(), jsonBool(all[i].ok), jsonString(all[i].detail).c_str(),
                        all[i].todo.empty() ? "null" : jsonString(all[i].todo).c_str());
        std::printf("\n]}\n");
    } else {
        for (const Finding& f : findings.all()) {
            std::printf("%-8s %s: %s", f.ok ? "ok" : "PROBLEM", f.check.c_str(), f.detail.c_str());
            if (!f.todo.empty()) std::printf(" -- do: %s", f.todo.c_str());
            std::printf("\n");
        }
    }
    return findings.healthy() ? 0 : 1;
}
