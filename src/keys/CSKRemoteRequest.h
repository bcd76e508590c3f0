// One CSK request to the content managers: the URI rules, the HTTP/1.0 SOAP
// exchange, the unwrapping of the answer and the key it carries. Knows
// nothing of the store's map or lock; CSKStoreReader hands it the URIs, the
// encoder and the names, and files the key it brings back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Status.h"
#include "keys/CSKEncodingImpl.h"
#include "keys/CskEntry.h"

class CSKRemoteRequest {
public:
    static constexpr int32_t kReadTimedOut = -54;
    static constexpr int kReadTimeoutSeconds = 60;
    // An answer is a key and a few hundred bytes of SOAP: nothing near this.
    static constexpr size_t kMaxAnswerBytes = 256 * 1024;

    struct Endpoint {
        bool secure = false;
        std::string host;  // an IPv6 literal without its brackets
        int32_t port = 0;
        std::string path;
    };

    // What the request needs of the store. The encoder calls are made under
    // `encoderLock` (the encoder keeps a last error of its own), never the
    // network exchange.
    struct Context {
        CSKEncodingImpl* encoder = nullptr;
        std::mutex* encoderLock = nullptr;
        std::string productLocale;
        std::string installationId;
        int readTimeoutSeconds = kReadTimeoutSeconds;
    };

    // Tries the URIs in order: the first success ends it, a read time-out
    // ends it without trying the rest, any other failure tries the next.
    // `answered` gets the index of the URI that answered. Failure of an
    // empty list: -13 without a message.
    static vsk::Status request(std::string_view id, const std::vector<std::string>& uris, const Context& context,
                               std::unique_ptr<CskEntry>& entry, size_t& answered);
    static vsk::Status requestFromURI(std::string_view id, const std::string& uri, const Context& context,
                                      std::unique_ptr<CskEntry>& entry);

    // -13 with 0x9574B3A4 for a URI that names no host and path or no port
    // that can be known, before any connection.
    static vsk::Status parseURI(const std::string& uri, Endpoint& out);
    static std::string buildSoapBody(const std::string& trustedValue);
    static std::string buildHttpHeader(const Endpoint& endpoint, size_t bodyLength);
    // The SOAP answer's value, base64-decoded twice (R). R[1] == 9 is the
    // server's error report. -13 with 0x95777FFB (traced) when the body is
    // no answer.
    static vsk::Status parseAnswer(const std::string& body, const std::string& uri, std::vector<uint8_t>& record);
    // The key of R: the server's error, or the encoded entry R[2..] opened
    // with the encoder and decoded; a key asked for by identifier must be
    // the key of that identifier.
    static vsk::Status openAnswer(std::string_view id, const std::vector<uint8_t>& record, const std::string& uri,
                                  const Context& context, std::unique_ptr<CskEntry>& entry);
};
