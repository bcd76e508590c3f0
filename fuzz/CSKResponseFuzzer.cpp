// The content manager's answer to a CSK request. Input: the HTTP body of the
// answer (the SOAP document). The target walks it as the request does, takes
// the doubly base64-encoded value apart, and hands the record's entry to the
// answer's opening with a decryption that passes the bytes through, so that
// mutated entries reach the entry decoder and the identifier check.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "keys/CSKRemoteRequest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    if (size > CSKRemoteRequest::kMaxAnswerBytes) return 0;
    static const bool verbose = std::getenv("VSK_FUZZ_VERBOSE") != nullptr;
    const std::string uri = "http://127.0.0.1:9/p2pd/servlet/dispatch";
    std::vector<uint8_t> record;
    vsk::Status parsed = CSKRemoteRequest::parseAnswer(std::string(reinterpret_cast<const char*>(data), size), uri, record);
    if (verbose) std::fprintf(stderr, "parse: %d, record %zu bytes\n", parsed.code(), record.size());
    if (parsed) {
        vskfuzz::PassThroughEncoding encoder(false);
        std::mutex lock;
        const CSKRemoteRequest::Context context{&encoder, &lock, "en-us", "INSTALLID_"};
        // Once for the current CSK, once for an identifier it cannot match.
        for (const std::string& id : {std::string(), std::string(20, '\x5a')}) {
            std::unique_ptr<CskEntry> entry;
            vsk::Status opened = CSKRemoteRequest::openAnswer(id, record, uri, context, entry);
            if (verbose) std::fprintf(stderr, "open (id %zu bytes): %d\n", id.size(), opened.code());
            if (opened && entry) {
                volatile size_t sink = entry->keyLength() + entry->identifier().size();
                (void)sink;
            }
        }
    }
    ERR_clear_error();
    return 0;
}
