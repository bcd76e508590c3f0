// Builder of the "errorDetail" documents handed to the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CCryptoMessage.h"
#include "vsk/provider.h"
#include "core/MessageIds.h"

struct ErrorEntry {
    int32_t status = 0;
    CCryptoMessage message{vsk::msg::kNoErrorRecorded};
    std::string text;  // formatted on first use
};

class CCryptoError {
public:
    // Without an allocator the serialised document comes from malloc.
    explicit CCryptoError(ProviderAllocFunction allocator = nullptr) : m_allocator(allocator) {}

    void setLocale(const std::string& locale) { m_locale = locale; }
    const std::string& getLocale() const { return m_locale; }

    void add(int32_t status, const CCryptoMessage& message);
    int32_t getLastStatus() const { return m_lastStatus; }
    const std::vector<ErrorEntry>& getEntries() const { return m_entries; }

    // Builds and prints the document: newest entry under errorDetail, each
    // older one nested one errorStack deeper.
    std::string toXML();
    // Sets *out to null, then to a newly allocated copy of toXML() (left null
    // when the allocation fails). A null out builds nothing.
    void serialise(char** out);

private:
    int32_t m_lastStatus = 0;
    std::vector<ErrorEntry> m_entries;
    ProviderAllocFunction m_allocator;
    std::string m_locale = "en_US";
};
