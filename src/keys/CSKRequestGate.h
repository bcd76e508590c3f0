// Keeps a CSK store's requests to the content manager in check: requests
// for one identifier that overlap share one exchange, and an identifier the
// content manager could not give is not asked for again for a while. A token
// with a made-up identifier costs nothing to make; without this each one
// would be a round trip to the content manager. The certificate manager keeps
// one for its trust-store synchronisations, keyed by content manager and
// issuer, with no entry in its flights.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Status.h"
#include "keys/CskEntry.h"

class CSKRequestGate {
public:
    static constexpr std::chrono::seconds kFailureMemory{60};
    static constexpr size_t kMaxRememberedFailures = 256;

    // One exchange and what it brought.
    struct Flight {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        vsk::Status status;
        std::shared_ptr<const CskEntry> entry;
    };

    // The failure remembered for `id` (empty ids are never remembered); ok
    // when there is none.
    vsk::Status recentFailure(std::string_view id);
    // The exchange under way for `id`, a finished one with a failure
    // remembered meanwhile, or a new one; `leader` is set when the caller
    // must carry out the new one and finish() it.
    std::shared_ptr<Flight> join(std::string_view id, bool& leader);
    // Hands the result to everyone waiting on `flight` and remembers a
    // failure for a non-empty id.
    void finish(std::string_view id, const std::shared_ptr<Flight>& flight, const vsk::Status& status,
                std::shared_ptr<const CskEntry> entry);
    // Waits until `flight` is finished.
    static void wait(Flight& flight);

    size_t rememberedFailures() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Failure {
        Clock::time_point until;
        vsk::Status status;
    };
    void forgetExpired(Clock::time_point now);

    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<Flight>, std::less<>> m_flights;
    std::map<std::string, Failure, std::less<>> m_failures;
};
