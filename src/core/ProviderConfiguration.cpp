/*
 * Sets up OpenSSL for the provider and works out, once per process, whether the FIPS policy
 * applies. initialiseCrypto loads the default and legacy providers under a once flag, then
 * initialises digests, ciphers and error strings and reseeds the random generator on every call.
 * The policy getters all go through fipsPolicy, whose function-local static runs computePolicy on
 * first use. computePolicy fills g_policy from whether the policy file opens and, when FIPS holds,
 * from policyRejectsNonFipsJavaScriptHashes reading that file; defaultDigest picks its digest from
 * that policy.
 */
#include "core/ProviderConfiguration.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "logging/VSKLog.h"
#include "platform/DUXConfigurationUtils.h"

namespace {

// Written only by computePolicy; fields not set on a path keep these false defaults.
struct FipsPolicyState {
    bool initialised = false;
    bool fipsEnabled = false;
    bool rejectNonFipsJavaScriptHashes = false;
};

FipsPolicyState g_policy;
std::once_flag g_providersOnce;
// Loaded for the life of the process; kept here so they stay reachable.
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;

// Strips spaces, tabs, CR and LF at both ends; an all-blank string gives an empty one. For
// example, "  FALSE\r\n" becomes "FALSE".
std::string trim(const std::string& s) {
    const char* blanks = " \n\r\t";
    size_t begin = s.find_first_not_of(blanks);
    if (begin == std::string::npos) return std::string();
    size_t end = s.find_last_not_of(blanks);
    return s.substr(begin, end - begin + 1);
}

void computePolicy() {
    g_policy.initialised = true;
    std::string path = DUXConfigurationUtils::resolveEffectivePath(ProviderConfiguration::kPolicyFile);
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        g_policy.fipsEnabled = false;
        g_policy.rejectNonFipsJavaScriptHashes = false;
        logAudit(vsklog::kAudit, "FIPS mode is not enabled (no policy file " + path + ")");
        return;
    }
    // Once the file opens, the policy counts as FIPS unless the default properties already report
    // FIPS and enabling them again fails. The rejection rule is read only on the FIPS branch; on
    // the failure branch it keeps its false default.
    if (EVP_default_properties_is_fips_enabled(nullptr) && !EVP_default_properties_enable_fips(nullptr, 1)) {
        std::fputs("\n****** FIPS mode unsuccessful...\n\n", stdout);
        std::fputs("\n****** OpenSSL initialization unsuccessful.\n\n", stdout);
        g_policy.fipsEnabled = false;
    } else {
        g_policy.fipsEnabled = true;
        g_policy.rejectNonFipsJavaScriptHashes = policyRejectsNonFipsJavaScriptHashes(file);
        logAudit(vsklog::kAudit, "FIPS mode is enabled");
    }
    std::fclose(file);
}

}  // namespace

// Rejection holds unless some line names the key with the value FALSE, and once lifted it stays
// lifted. For example, "  RejectNonFipsJavaScriptHashes = false\n" trims to the key and "false",
// which strcasecmp matches, so the result is false; a value of "no" leaves it true. Lines without
// '=' are skipped. A line longer than 1023 characters is read in pieces, and each piece is parsed
// on its own.
bool policyRejectsNonFipsJavaScriptHashes(std::FILE* policy) {
    bool reject = true;
    char line[1024];
    while (std::fgets(line, sizeof line, policy)) {
        const char* equals = std::strchr(line, '=');
        if (!equals) continue;
        std::string key = trim(std::string(static_cast<const char*>(line), equals));
        std::string value = trim(std::string(equals + 1));
        if (key == "RejectNonFipsJavaScriptHashes" && strcasecmp(value.c_str(), "FALSE") == 0) reject = false;
    }
    return reject;
}

// The lambda runs once per process, even when initialiseCrypto is called again or from several
// threads at once. Later calls skip loading the providers but still repeat the initialisation and
// the reseeding below.
void ProviderConfiguration::initialiseCrypto() {
    std::call_once(g_providersOnce, [] {
        // RC2, RC4, DES, Blowfish, CAST5 and the 40-bit RC2 PBE live in "legacy".
        g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        if (!g_legacyProvider) {
            logFatal(vsklog::kAuditPersistent,
                     "ProviderConfiguration::initialiseCrypto: the OpenSSL legacy provider could not be loaded; "
                     "legacy ciphers are unavailable");
        }
    });
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
    // Only 64 of the 65 bytes are drawn and fed back into the pool, and only when RAND_bytes
    // succeeds. The cleanse wipes the whole buffer either way.
    unsigned char seed[65];
    if (RAND_bytes(seed, 64) == 1) RAND_seed(seed, 64);
    OPENSSL_cleanse(seed, sizeof seed);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// The static's initialiser is a comma expression: it runs computePolicy, then yields true. A
// thread that arrives while the first call is still running waits until that call finishes, so no
// caller reads g_policy half-filled.
void ProviderConfiguration::fipsPolicy() {
    // Every token asks for the default digest: a static's guard is one load
    // once set, where std::call_once writes two thread-locals on every call.
    static const bool computed = (computePolicy(), true);
    (void)computed;
}

bool ProviderConfiguration::isFipsEnabled() {
    fipsPolicy();
    return g_policy.fipsEnabled;
}

bool ProviderConfiguration::rejectNonFipsJavaScriptHashes() {
    fipsPolicy();
    return g_policy.rejectNonFipsJavaScriptHashes;
}

// The first call to this can be what reads the policy file, through isFipsEnabled.
const EVP_MD* ProviderConfiguration::defaultDigest() { return isFipsEnabled() ? EVP_sha256() : EVP_sha1(); }
