// The clients of the content manager and the automatic CA, end to end over a
// loopback connection: each sends its real request to the harness's peer,
// which answers with the fuzzer's bytes (status line, headers and body), and
// the client reads, checks and takes apart what comes back.
//
// Input: a selector byte, then the peer's answers split as the token target
// splits its buffers (u16 LE length of the first answer, the first, the answer
// to every later connection; no second when the length exceeds the input).
// Selector bits 0-1: 0 a CSK request, 1 a CSK store that asks for the current
// key and one it does not know, 2 the CA trust-store synchronisation (the
// freshness question, then the certificate list), 3 a certificate request to
// the automatic CA. Bit 2: the request asks for a key by identifier (0), the
// store keeps nothing on disk (1).
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzPeer.h"
#include "FuzzSupport.h"
#include "keys/CATrustStoreSync.h"
#include "keys/CSKRemoteRequest.h"
#include "keys/CSKStoreReader.h"
#include "platform/VSKUniquePtr.h"
#include "transport/AutoCAClient.h"

namespace {

const std::string kPath = "/p2pd/servlet/dispatch";
// The identifier of the entry in the seeds' answers, so that a request by
// identifier can succeed.
const std::string kId("\x56\x17\x8b\x86\xa5\x7f\xac\x22\x89\x9a\x99\x64\x18\x5c\x2c\xc9\x6e\x7d\xa5\x89", 20);
const bool g_verbose = std::getenv("VSK_FUZZ_VERBOSE") != nullptr;

void report(const char* what, int code) {
    if (g_verbose) std::fprintf(stderr, "%s: %d\n", what, code);
}

void touch(const std::shared_ptr<const CskEntry>& entry) {
    if (!entry) return;
    volatile size_t sink = entry->keyLength() + entry->identifier().size();
    for (size_t i = 0; i < entry->keyLength(); ++i) sink += entry->key()[i];
    (void)sink;
}

void cskRequest(bool byId) {
    vskfuzz::PassThroughEncoding encoder(true);
    std::mutex lock;
    CSKRemoteRequest::Context context{&encoder, &lock, "en-us", "INSTALLID_fuzz"};
    context.readTimeoutSeconds = 5;
    std::unique_ptr<CskEntry> entry;
    size_t answered = 0;
    vsk::Status status = CSKRemoteRequest::request(byId ? kId : std::string(), {vskfuzz::peerURL(kPath)}, context,
                                                   entry, answered);
    report("CSK request", status.code());
    if (status && !entry) __builtin_trap();
    if (entry) touch(std::shared_ptr<const CskEntry>(std::move(entry)));
}

void storeRequests(bool cached) {
    static const std::string file = vskfuzz::scratchPath("peer.store");
    ::unlink(file.c_str());
    CSKStoreReader store(file, vskfuzz::kCSKPassword, 3650, cached, {vskfuzz::peerURL(kPath)},
                         std::make_unique<vskfuzz::PassThroughEncoding>(true), "en-us", "INSTALLID_fuzz");
    store.setRemoteReadTimeout(5);
    const vsk::Status initialised = store.init();
    report("store init", initialised.code());
    if (initialised) {
        if (auto current = store.getCSK()) touch(current.value());
        std::string digest;
        store.getCSKDigest(digest);
        (void)store.getCSKCipher();
    }
    auto other = store.getCSK(kId);
    report("store key by id", other.status().code());
    if (other) touch(other.value());
    (void)store.getCSKCipher(std::string(20, '\x3c'));
}

void caSync() {
    CATrustStoreSync sync;
    sync.setTimeout(5);
    size_t taken = 0;
    const int32_t status = sync._refreshCAStoreFromCM(vskfuzz::peerURL(kPath), "kvrtwe", [&taken](std::vector<vsk::UniquePtr<X509>>& list) {
        for (const auto& cert : list)
            if (!cert) __builtin_trap();
        taken = list.size();
        return true;
    });
    report("CA sync", status);
    report("CA certificates taken", static_cast<int>(taken));
}

EVP_PKEY* requestKey() {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

void certificateRequest() {
    vsk::UniquePtr<X509_NAME> subject(X509_NAME_new());
    if (!subject || !requestKey() ||
        !X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("Fuzz Peer Client"), -1, -1, 0))
        std::abort();
    AutoCAClient client(vskfuzz::peerURL("/bi/v1/autoca"), "");
    client.setTimeout(5);
    vsk::UniquePtr<X509> cert, caCert;
    const int32_t status = client.requestCertificate(subject.get(), requestKey(), EVP_sha256(), cert, caCert);
    report("certificate request", status);
    if (status == 0 && (!cert || !caCert)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    vskfuzz::peerURL("");
    requestKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vskfuzz::initialise();
    const uint8_t selector = data[0];
    const vskfuzz::Split split = vskfuzz::splitInput(data + 1, size - 1);
    vskfuzz::setPeerAnswers(split.first, split.firstLength, split.second, split.secondLength, split.hasSecond);
    switch (selector & 3) {
        case 0: cskRequest((selector & 4) != 0); break;
        case 1: storeRequests((selector & 4) == 0); break;
        case 2: caSync(); break;
        default: certificateRequest(); break;
    }
    ERR_clear_error();
    return 0;
}
