#include "keys/CSKRequestGate.h"

vsk::Status CSKRequestGate::recentFailure(std::string_view id) {
    if (id.empty()) return vsk::Status::ok();
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_failures.find(id);
    if (found == m_failures.end()) return vsk::Status::ok();
    if (found->second.until <= Clock::now()) {
        m_failures.erase(found);
        return vsk::Status::ok();
    }
    return found->second.status;
}

std::shared_ptr<CSKRequestGate::Flight> CSKRequestGate::join(std::string_view id, bool& leader) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_flights.find(id);
    if (found != m_flights.end()) {
        leader = false;
        return found->second;
    }
    // A failure noted since the caller last looked: that is the answer.
    auto failed = m_failures.find(id);
    if (failed != m_failures.end() && failed->second.until > Clock::now()) {
        leader = false;
        auto done = std::make_shared<Flight>();
        done->status = failed->second.status;
        done->finished = true;
        return done;
    }
    leader = true;
    auto flight = std::make_shared<Flight>();
    m_flights.emplace(std::string(id), flight);
    return flight;
}

void CSKRequestGate::finish(std::string_view id, const std::shared_ptr<Flight>& flight, const vsk::Status& status,
                            std::shared_ptr<const CskEntry> entry) {
    // The waiters first: nothing after this may keep them waiting. A caller
    // that joins the finished flight before it leaves the map gets its result.
    {
        std::lock_guard<std::mutex> guard(flight->lock);
        flight->status = status;
        flight->entry = std::move(entry);
        flight->finished = true;
    }
    flight->done.notify_all();

    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_flights.find(id);
    if (found != m_flights.end() && found->second == flight) m_flights.erase(found);
    if (status || id.empty()) return;
    try {
        const Clock::time_point now = Clock::now();
        forgetExpired(now);
        // Full of live failures: the one closest to its end goes first.
        while (m_failures.size() >= kMaxRememberedFailures) {
            auto soonest = m_failures.begin();
            for (auto it = m_failures.begin(); it != m_failures.end(); ++it)
                if (it->second.until < soonest->second.until) soonest = it;
            m_failures.erase(soonest);
        }
        m_failures.insert_or_assign(std::string(id), Failure{now + kFailureMemory, status});
    } catch (...) {
        // Not remembered: the next caller asks again.
    }
}

void CSKRequestGate::wait(Flight& flight) {
    std::unique_lock<std::mutex> guard(flight.lock);
    flight.done.wait(guard, [&flight] { return flight.finished; });
}

size_t CSKRequestGate::rememberedFailures() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_failures.size();
}

void CSKRequestGate::forgetExpired(Clock::time_point now) {
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        if (it->second.until <= now) it = m_failures.erase(it);
        else ++it;
    }
}
