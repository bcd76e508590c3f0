// GenericTrusted protect and unprotect of a 4 KiB capability document through
// the C table, beside the floor: the HMAC-SHA256 over version, label,
// canonical form and passport ID done directly with OpenSSL from a fetched
// HMAC and a per-thread keyed context reset before each call, and beside that
// floor together with the canonical form's. The canonical form alone on
// 4 KiB and 64 KiB documents (bytes per second show it is linear) beside a
// single pass that copies the texts between tags.
// PasswordEncrypt protect and unprotect of 1 KiB beside its floor: the salt,
// PBKDF2-HMAC-SHA1 from a fetched KDF whose context already holds the
// password, and AES-128-ECB from a fetched cipher and a reused context.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"
#include "keys/CSKStoreAdmin.h"
#include "keys/CSKStoreReader.h"
#include "core/ProviderConfiguration.h"
#include "tokens/CapabilityCanonicalForm.h"

namespace {

// Passport ID sent in the GenericTrusted set-info document and appended as the last field of
// hmacInput, so the provider session and the HMAC floor work from the same value.
const char kPassport[] = "passport-0123456789abcdef";
// Used as the PasswordEncrypt session's password and as the PBKDF2 password in encryptFloor, where
// sizeof kPassword - 1 drops the terminating NUL.
const char kPassword[] = "bench password";
// The floor's AES pass turns these 1024 bytes into 1040, a full padding block added since 1024 is
// a multiple of 16, which fits its plain.size() + 32 output buffer.
constexpr size_t kPlainLength = 1024;

// A capabilities document of about `size` bytes: indented items under userCapabilities.
std::string capabilityDocument(size_t size) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<capabilities>\n  <userCapabilities>\n";
    const std::string tail = "  </userCapabilities>\n</capabilities>\n";
    // Appends one item line at a time until document plus tail reaches `size`, so the result is
    // `size` bytes or slightly more. A line is 50 bytes for a one-digit i (4 spaces, the 21-byte
    // opening tag, canUseCapability0, the closing tag and a newline), and that line length bounds
    // the overshoot.
    for (int i = 0; doc.size() + tail.size() < size; ++i)
        doc += "    <item kind=\"feature\">canUseCapability" + std::to_string(i) + "</item>\n";
    return doc + tail;
}

// Turns a false return from compute into an exception, so a document the form rejects stops Setup
// instead of building hmacInput from a failed result.
std::string form(const std::string& document) {
    std::string out;
    if (!CapabilityCanonicalForm::compute(reinterpret_cast<const uint8_t*>(document.data()), document.size(), out))
        throw std::runtime_error("canonical form");
    return out;
}

// Shared state for every benchmark in this file. The steps run in order: the store exists before
// the csk element names it, and both sessions get their set-info before protecting. The token and
// sealed buffers come from real provider calls, so the unprotect benchmarks and the
// PasswordEncrypt floor have real input.
struct Setup {
    vsktest::TempInstall install;
    std::string storeFile = install.path("csk.store");
    ProviderSessionHandle trusted = nullptr, encrypt = nullptr;
    std::string document = capabilityDocument(4096), largeDocument = capabilityDocument(65536);
    std::string token;                 // a provider token of `document`
    std::vector<uint8_t> hmacInput;    // version, label, canonical form, passport ID
    std::vector<uint8_t> key;          // the CSK, read back from the store
    std::vector<uint8_t> plain = std::vector<uint8_t>(kPlainLength, 0x5A);
    std::vector<uint8_t> sealed;       // a provider PasswordEncrypt token

    Setup() {
        const ProviderInterface& t = vskbench::table();
        CSKStoreAdmin admin;
        // Creates a fresh CSK store with password pw. Its path, password and cache settings are
        // then embedded in the csk element of the GenericTrusted document.
        if (admin.create(storeFile, "pw", "aes-256-cbc") != 0) throw std::runtime_error(admin.getLastErrorText());
        const std::string csk = "<csk><file>" + storeFile + "</file><cached>true</cached><lifetime>30</lifetime>"
                                "<password><value>pw</value></password></csk>";
        if (t.ProviderOpenSession(&trusted, nullptr) != 0 || t.ProviderOpenSession(&encrypt, nullptr) != 0)
            throw std::runtime_error("open session");
        // The version 3 and passport ID set here are the values placed at the start and end of
        // hmacInput below, which keeps the floor's input matched to this session's settings.
        std::string doc = "<setInfoDocument><action>GenericTrusted</action><dataLocation>memory</dataLocation>" + csk +
                          "<version>3</version><passportID>" + kPassport + "</passportID><qopInfo><digestAlgs>"
                          "<digestAlg>SHA-256</digestAlg></digestAlgs></qopInfo><configuration>"
                          "<EnableSecureUserCapabilitiesCache>true</EnableSecureUserCapabilitiesCache>"
                          "</configuration></setInfoDocument>";
        if (t.ProviderSetInfoDocument(trusted, doc.c_str(), nullptr) != 0) throw std::runtime_error("set-info");
        doc = "<setInfoDocument><action>PasswordEncrypt</action><dataLocation>memory</dataLocation>"
              "<EncryptionPassword>" + std::string(kPassword) + "</EncryptionPassword></setInfoDocument>";
        if (t.ProviderSetInfoDocument(encrypt, doc.c_str(), nullptr) != 0) throw std::runtime_error("set-info");

        // ProviderBuffer takes a non-const pointer, hence &document[0]. out starts empty so the
        // provider returns its own buffer, which is released below with std::free.
        ProviderBuffer in{reinterpret_cast<uint8_t*>(&document[0]), document.size()}, out{nullptr, 0};
        if (t.ProviderProtectData(trusted, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0)
            throw std::runtime_error("protect");
        token.assign(reinterpret_cast<char*>(out.data), out.length);
        std::free(out.data);
        in = {plain.data(), plain.size()};
        if (t.ProviderProtectData(encrypt, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0)
            throw std::runtime_error("protect");
        // sealed is copied before the free. encryptFloor later reads its salt from bytes 1 to 24
        // and its ciphertext from byte 25 on.
        sealed.assign(out.data, out.data + out.length);
        std::free(out.data);

        // Read back after the store is created. hmacFloor and protectBesideFormFloor use its first
        // 32 bytes as the HMAC key, so it must hold at least 32.
        key = vskbench::currentCskKey(storeFile);
        // hmacInput is the byte 0x03, the label GenericTrustedSession, the canonical form of the 4
        // KiB document and the passport ID, joined with no separators or lengths.
        const std::string input = std::string(1, '\x03') + "GenericTrustedSession" + form(document) + kPassport;
        hmacInput.assign(input.begin(), input.end());
    }
};

// Function-local static: the first benchmark to call setup() pays for store creation, both
// sessions and the seed protect calls, and later ones reuse the same object.
Setup& setup() {
    static Setup s;
    return s;
}

void trustedCall(benchmark::State& state, bool protect) {
    Setup& s = setup();
    const ProviderInterface& t = vskbench::table();
    // A local copy of the token, because unprotect is handed it through the writable out buffer;
    // s.token itself is not passed to the provider here.
    std::string token = s.token;
    for (auto _ : state) {
        ProviderBuffer in{reinterpret_cast<uint8_t*>(&s.document[0]), s.document.size()};
        // For protect, out starts empty and receives a provider buffer that is freed each pass.
        // For unprotect, in carries the document and out points at the token copy, so nothing is
        // freed, since that memory belongs to the string.
        ProviderBuffer out{protect ? nullptr : reinterpret_cast<uint8_t*>(&token[0]), protect ? 0 : token.size()};
        auto fn = protect ? t.ProviderProtectData : t.ProviderUnprotectData;
        if (fn(s.trusted, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0) {
            state.SkipWithError("provider call failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        if (protect) std::free(out.data);
    }
    // Throughput counts document bytes in both directions, the same count the floors use, so the
    // rows compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.document.size()));
}

void GenericTrustedProtect_provider(benchmark::State& state) { trustedCall(state, true); }
void GenericTrustedUnprotect_provider(benchmark::State& state) { trustedCall(state, false); }

// The floor: one HMAC-SHA256 over the same bytes from a per-thread keyed
// context reset before each use (and, for unprotect, the comparison).
void hmacFloor(benchmark::State& state, bool compare) {
    Setup& s = setup();
    // The HMAC key is the first 32 bytes of the CSK. floor stays in scope for the whole function,
    // so ctx is valid throughout the loop.
    vskbench::HmacFloor floor(std::vector<uint8_t>(s.key.begin(), s.key.begin() + 32));
    EVP_MAC_CTX* ctx = floor.context();
    unsigned char value[EVP_MAX_MD_SIZE], expected[EVP_MAX_MD_SIZE] = {};
    for (auto _ : state) {
        size_t length = vskbench::HmacFloor::once(ctx, {{s.hmacInput.data(), s.hmacInput.size()}}, value);
        // A zero length from once marks a failed HMAC and ends the run with an error instead of
        // timing a broken call.
        if (length == 0) {
            state.SkipWithError("HMAC failed");
            break;
        }
        // The unprotect variant adds one constant-time comparison of `length` bytes, and its
        // result goes to DoNotOptimize so the call is kept.
        if (compare) benchmark::DoNotOptimize(CRYPTO_memcmp(value, expected, length));
        benchmark::DoNotOptimize(value);
    }
    // Bytes are counted as the document's size, not hmacInput's, matching trustedCall.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.document.size()));
}

void GenericTrustedProtect_floor(benchmark::State& state) { hmacFloor(state, false); }
void GenericTrustedUnprotect_floor(benchmark::State& state) { hmacFloor(state, true); }

void canonicalForm(benchmark::State& state, const std::string& document) {
    std::string out;
    for (auto _ : state) {
        // The output string is reused across iterations.
        CapabilityCanonicalForm::compute(reinterpret_cast<const uint8_t*>(document.data()), document.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
    // kIsRate divides the byte total by elapsed time and kInvert flips it, giving time per byte.
    // Equal values for the 4 KiB and 64 KiB runs show the cost grows linearly with size.
    state.counters["ns/byte"] = benchmark::Counter(static_cast<double>(state.iterations() * document.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Both sizes come from capabilityDocument, so they share structure and differ only in the number
// of item lines.
void CanonicalForm4KiB(benchmark::State& state) { canonicalForm(state, setup().document); }
void CanonicalForm64KiB(benchmark::State& state) { canonicalForm(state, setup().largeDocument); }

// The canonical form's floor: one pass over the same bytes that finds every
// tag with the C library's vector memchr and copies each text between a '>'
// and the next '<', followed by ":", into a reused buffer: the form's own
// work without its marker checks.
void textsBetweenTags(const std::string& document, std::string& out) {
    // clear keeps the capacity the caller reserved, so repeated passes append without
    // reallocating.
    out.clear();
    const char* const end = document.data() + document.size();
    // Worked case: on "<a>x</a><b>y</b>" the pass appends "x:" and "y:" and skips the empty gaps
    // between adjacent tags, yielding "x:y:". Whitespace between tags, such as
    // capabilityDocument's newlines and indentation, counts as text and is copied too.
    for (const char* p = document.data();;) {
        const char* close = static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
        if (!close) break;
        const char* open = static_cast<const char*>(std::memchr(close, '<', static_cast<size_t>(end - close)));
        // Text after the final '>' has no following '<' and is dropped.
        if (!open) break;
        // Only a non-empty gap is copied. When '<' directly follows '>', open equals close + 1 and
        // nothing is added.
        if (open > close + 1) {
            out.append(close + 1, open);
            out.push_back(':');
        }
        // Resuming at the '<' makes the next search find the '>' that closes this tag.
        p = open;
    }
}

void canonicalFloor(benchmark::State& state, const std::string& document) {
    std::string out;
    // Each text is at least one byte and gains one ':', so the output never exceeds twice the
    // document. Reserving that much means append does not reallocate inside the timed loop.
    out.reserve(2 * document.size());
    for (auto _ : state) {
        textsBetweenTags(document, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

// Protect beside both floors together: the pass above, then the HMAC floor.
// The format needs both, so this is what the action could at best cost.
void protectBesideFormFloor(benchmark::State& state) {
    // Runs canonicalFloor's pass on the 4 KiB document and hmacFloor's protect path in one loop,
    // with the same 32-byte key and hmacInput.
    Setup& s = setup();
    vskbench::HmacFloor floor(std::vector<uint8_t>(s.key.begin(), s.key.begin() + 32));
    EVP_MAC_CTX* ctx = floor.context();
    unsigned char value[EVP_MAX_MD_SIZE];
    std::string texts;
    texts.reserve(2 * s.document.size());
    for (auto _ : state) {
        textsBetweenTags(s.document, texts);
        benchmark::DoNotOptimize(texts.data());
        if (vskbench::HmacFloor::once(ctx, {{s.hmacInput.data(), s.hmacInput.size()}}, value) == 0) {
            state.SkipWithError("HMAC failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.document.size()));
}

void CanonicalForm4KiB_floor(benchmark::State& state) { canonicalFloor(state, setup().document); }
void CanonicalForm64KiB_floor(benchmark::State& state) { canonicalFloor(state, setup().largeDocument); }

void encryptCall(benchmark::State& state, bool protect) {
    Setup& s = setup();
    const ProviderInterface& t = vskbench::table();
    // Protect encrypts the 1 KiB plain buffer and unprotect decrypts the sealed token from Setup,
    // both through the encrypt session.
    std::vector<uint8_t>& input = protect ? s.plain : s.sealed;
    for (auto _ : state) {
        ProviderBuffer in{input.data(), input.size()}, out{nullptr, 0};
        auto fn = protect ? t.ProviderProtectData : t.ProviderUnprotectData;
        if (fn(s.encrypt, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0) {
            state.SkipWithError("provider call failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        // Both directions return a provider buffer that is freed each pass. No byte count is set
        // here or in encryptFloor, so these rows report time only.
        std::free(out.data);
    }
}

void PasswordEncryptProtect_provider(benchmark::State& state) { encryptCall(state, true); }
void PasswordEncryptUnprotect_provider(benchmark::State& state) { encryptCall(state, false); }

// The floor: (a fresh salt,) the 16 key bytes PBKDF2 gives from its first
// block, and one AES-128-ECB pass with padding.
void encryptFloor(benchmark::State& state, bool encrypt) {
    Setup& s = setup();
    // The fetched KDF and cipher and their contexts are made once outside the timed loop and freed
    // after it, so only derivation and the cipher pass are measured.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    EVP_KDF_CTX* keyed = EVP_KDF_CTX_new(kdf);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Password, digest and the 100 iterations are fixed on the KDF context once; each derive call
    // supplies only the salt.
    unsigned int iterations = 100;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(kPassword), sizeof kPassword - 1),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_end(),
    };
    // If this fails, SkipWithError keeps the loop below from running, and the cleanup after it
    // still frees everything.
    if (EVP_KDF_CTX_set_params(keyed, params) != 1) state.SkipWithError("PBKDF2 setup failed");
    uint8_t salt[24];
    // Bytes 1 to 24 of the sealed token seed the salt. For decrypt they stay fixed; for encrypt
    // RAND_bytes overwrites them each iteration.
    std::memcpy(salt, s.sealed.data() + 1, sizeof salt);
    // Decrypt takes the ciphertext from byte 25 onward, so its length is sealed.size() - 25.
    const uint8_t* in = encrypt ? s.plain.data() : s.sealed.data() + 25;
    const int inLength = static_cast<int>(encrypt ? s.plain.size() : s.sealed.size() - 25);
    std::vector<uint8_t> out(s.plain.size() + 32);
    for (auto _ : state) {
        uint8_t key[16];
        int n = 0, m = 0;
        // saltParams points at the salt array itself, so a salt refreshed by RAND_bytes in the
        // same iteration is what the derive reads.
        OSSL_PARAM saltParams[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
                                   OSSL_PARAM_construct_end()};
        // The chain short-circuits: decrypt skips the RAND_bytes term, and any failing step ends
        // the run. The 16-byte key suits AES-128, and ECB takes no IV, hence nullptr.
        if ((encrypt && RAND_bytes(salt, sizeof salt) != 1) ||
            EVP_KDF_derive(keyed, key, sizeof key, saltParams) != 1 ||
            EVP_CipherInit_ex2(context, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CipherUpdate(context, out.data(), &n, in, inLength) != 1 ||
            EVP_CipherFinal_ex(context, out.data() + n, &m) != 1) {
            state.SkipWithError("floor failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    EVP_KDF_CTX_free(keyed);
    EVP_KDF_free(kdf);
}

void PasswordEncryptProtect_floor(benchmark::State& state) { encryptFloor(state, true); }
void PasswordEncryptUnprotect_floor(benchmark::State& state) { encryptFloor(state, false); }

}  // namespace

BENCHMARK(GenericTrustedProtect_provider)->Name("GenericTrustedProtect/provider");
BENCHMARK(GenericTrustedProtect_floor)->Name("GenericTrustedProtect/floor");
// The same provider function is registered again under the BesideForm group name, so its row sits
// next to the combined floor.
BENCHMARK(GenericTrustedProtect_provider)->Name("GenericTrustedProtectBesideForm/provider");
BENCHMARK(protectBesideFormFloor)->Name("GenericTrustedProtectBesideForm/floor");
BENCHMARK(GenericTrustedUnprotect_provider)->Name("GenericTrustedUnprotect/provider");
BENCHMARK(GenericTrustedUnprotect_floor)->Name("GenericTrustedUnprotect/floor");
BENCHMARK(CanonicalForm4KiB)->Name("CanonicalForm4KiB/provider");
BENCHMARK(CanonicalForm4KiB_floor)->Name("CanonicalForm4KiB/floor");
BENCHMARK(CanonicalForm64KiB)->Name("CanonicalForm64KiB/provider");
BENCHMARK(CanonicalForm64KiB_floor)->Name("CanonicalForm64KiB/floor");
BENCHMARK(PasswordEncryptProtect_provider)->Name("PasswordEncryptProtect/provider");
BENCHMARK(PasswordEncryptProtect_floor)->Name("PasswordEncryptProtect/floor");
BENCHMARK(PasswordEncryptUnprotect_provider)->Name("PasswordEncryptUnprotect/provider");
BENCHMARK(PasswordEncryptUnprotect_floor)->Name("PasswordEncryptUnprotect/floor");
