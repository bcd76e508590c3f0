// A whole request as a host makes it: open a session, a set-info document
// with the CSK settings, one protect, close; for CSKHMAC (64 bytes),
// UserSessionID and GenericTrusted (a small capability document). The floor
// is what cannot be avoided for it: a bare Xerces parse of the same document
// plus the token's cryptographic work done directly with OpenSSL (fetched MAC,
// a per-thread keyed context reset before each use; for UserSessionID the
// session ID's random bytes read ahead and the inner HMAC kept per thread).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"
#include "keys/CSKStoreAdmin.h"
#include "tokens/CapabilityCanonicalForm.h"

namespace {

// Version 2 settings with SHA-256 as the digest algorithm, passed to cskDocument for both the
// CSKHMAC and the UserSessionID documents so that their provider and floor runs use the same
// digest.
const char kDigestSettings[] = "<version>2</version><qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg>"
                               "</digestAlgs></qopInfo>";
const char kCapabilities[] =
    "<capabilities><userCapabilities><item kind=\"feature\">canRead</item>"
    "<item kind=\"feature\">canWrite</item></userCapabilities></capabilities>";

// Built once through setup() and shared by every benchmark in the file. Members initialise in
// declaration order, and storeFile reads install.path, so install must stay declared first.
struct Setup {
    vsktest::TempInstall install;
    std::string storeFile = install.path("csk.store");
    std::string hmacDocument, usidDocument, trustedDocument;
    // The 64 bytes protected by the CSKHMAC and UserSessionID runs. wholeSession takes them by
    // non-const reference, which is why they live here and not in a constant.
    std::vector<uint8_t> data = std::vector<uint8_t>(64, 0x5A);
    // The size minus one drops the string's terminating NUL, so the provider protects exactly the
    // bytes that the GenericTrusted floor feeds into its HMAC.
    std::vector<uint8_t> capabilities = std::vector<uint8_t>(kCapabilities, kCapabilities + sizeof kCapabilities - 1);
    std::unique_ptr<vskbench::HmacFloor> floor;

    Setup() {
        CSKStoreAdmin admin;
        // A nonzero status throws out of the constructor, and so out of the first call to setup(),
        // with the admin's own error text.
        if (admin.create(storeFile, "pw", "aes-256-cbc") != 0) throw std::runtime_error(admin.getLastErrorText());
        hmacDocument = vskbench::cskDocument("CSKHMAC", storeFile, kDigestSettings);
        usidDocument = vskbench::cskDocument("UserSessionID", storeFile, kDigestSettings);
        // This document carries its own settings: version 3, memory as data location and a
        // passport ID. WholeSessionTrusted_floor repeats that ID, so the two strings must change
        // together.
        trustedDocument = vskbench::cskDocument(
            "GenericTrusted", storeFile,
            "<dataLocation>memory</dataLocation><version>3</version><passportID>passport-0123456789</passportID>"
            "<qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg></digestAlgs></qopInfo>");
        // The result is discarded, so whatever the table's first call does happens here, outside
        // every timed loop.
        vskbench::table();
        // The floor's key: any 32 bytes cost the same.
        floor = std::make_unique<vskbench::HmacFloor>(std::vector<uint8_t>(32, 1));
        // Every XercesDOMParser built in parse() needs the platform already initialised, and this
        // runs before any floor loop reaches parse().
        xercesc::XMLPlatformUtils::Initialize();
    }
};

// A function-local static, so it is built on the first call, whichever benchmark makes it, with
// thread-safe initialisation; every later call returns the same object.
Setup& setup() {
    static Setup s;
    return s;
}

// Each iteration pays the whole lifecycle: open, set-info with the full document, protect, free of
// the output, close. After a failure SkipWithError marks the run, but the iteration goes on and
// still closes the session.
void wholeSession(benchmark::State& state, const std::string& document, std::vector<uint8_t>& data) {
    const ProviderInterface& t = vskbench::table();
    for (auto _ : state) {
        ProviderSessionHandle h = nullptr;
        t.ProviderOpenSession(&h, nullptr);
        if (t.ProviderSetInfoDocument(h, document.c_str(), nullptr) != 0) state.SkipWithError("set-info");
        ProviderBuffer in{data.data(), data.size()}, out{nullptr, 0};
        if (t.ProviderProtectData(h, &in, nullptr, nullptr, nullptr, &out, nullptr) != 0) state.SkipWithError("protect");
        std::free(out.data);
        t.ProviderCloseSession(h, nullptr);
    }
}

// The parser is built and destroyed on each call, so its construction cost is part of the floor.
// DoNotOptimize on the resulting document keeps the parse from being optimised away.
void parse(const std::string& document) {
    xercesc::XercesDOMParser parser;
    parser.setDoNamespaces(true);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(document.data()), document.size(), "bench");
    parser.parse(source);
    benchmark::DoNotOptimize(parser.getDocument());
}

void WholeSession_provider(benchmark::State& state) { wholeSession(state, setup().hmacDocument, setup().data); }

// The MAC context is taken once, before the loop. Each iteration parses the same CSKHMAC document
// and HMACs the 64 bytes, matching set-info plus protect on the provider side.
void WholeSession_floor(benchmark::State& state) {
    Setup& s = setup();
    EVP_MAC_CTX* ctx = s.floor->context();
    for (auto _ : state) {
        parse(s.hmacDocument);
        unsigned char out[EVP_MAX_MD_SIZE];
        if (!vskbench::HmacFloor::once(ctx, {{s.data.data(), s.data.size()}}, out)) state.SkipWithError("HMAC");
        benchmark::DoNotOptimize(out);
    }
}

void WholeSessionUSID_provider(benchmark::State& state) { wholeSession(state, setup().usidDocument, setup().data); }

void WholeSessionUSID_floor(benchmark::State& state) {
    Setup& s = setup();
    EVP_MAC_CTX* ctx = s.floor->context();
    for (auto _ : state) {
        parse(s.usidDocument);
        // Ten random bytes for a new session ID, then the MAC over them, mirroring what a new
        // UserSessionID token needs.
        uint8_t sessionId[10], out[EVP_MAX_MD_SIZE];
        if (!vskbench::sessionIdFloor(sessionId) || !vskbench::usidHmac(ctx, sessionId, out))
            state.SkipWithError("floor");
        benchmark::DoNotOptimize(out);
    }
}

void WholeSessionTrusted_provider(benchmark::State& state) {
    wholeSession(state, setup().trustedDocument, setup().capabilities);
}

// The HMAC over version, label, the document's bytes and the passport ID.
void WholeSessionTrusted_floor(benchmark::State& state) {
    Setup& s = setup();
    EVP_MAC_CTX* ctx = s.floor->context();
    // The size minus one drops the NUL, so 22 bytes go in: the escaped version byte and the
    // 21-character label. The passport string must match the one in Setup's trustedDocument.
    static const char head[] = "\x03GenericTrustedSession";
    static const char passport[] = "passport-0123456789";
    for (auto _ : state) {
        parse(s.trustedDocument);
        unsigned char out[EVP_MAX_MD_SIZE];
        // The three pieces go into a single HMAC in this order: header, capability bytes, passport
        // ID.
        if (!vskbench::HmacFloor::once(ctx, {{head, sizeof head - 1},
                                              {s.capabilities.data(), s.capabilities.size()},
                                              {passport, sizeof passport - 1}},
                                       out))
            state.SkipWithError("HMAC");
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

// Each provider run is registered beside a floor run under the same prefix, so the two can be read
// as a pair.
BENCHMARK(WholeSession_provider)->Name("WholeSession/provider");
BENCHMARK(WholeSession_floor)->Name("WholeSession/floor");
BENCHMARK(WholeSessionUSID_provider)->Name("WholeSessionUserSessionID/provider");
BENCHMARK(WholeSessionUSID_floor)->Name("WholeSessionUserSessionID/floor");
BENCHMARK(WholeSessionTrusted_provider)->Name("WholeSessionGenericTrusted/provider");
BENCHMARK(WholeSessionTrusted_floor)->Name("WholeSessionGenericTrusted/floor");
