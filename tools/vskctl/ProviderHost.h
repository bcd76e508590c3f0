// A minimal host: loads the provider with dlopen and drives its C table.
#pragma once

#include <string>

#include "vsk/provider.h"

class ProviderHost {
public:
    ProviderHost() = default;
    ~ProviderHost();
    ProviderHost(const ProviderHost&) = delete;
    ProviderHost& operator=(const ProviderHost&) = delete;

    // Loads the library and fills the 0x200 table; false with `error` set on failure.
    bool load(const std::string& libraryPath, std::string& error);
    const ProviderInterface& table() const { return m_table; }
    const std::string& libraryPath() const { return m_path; }

    // The default library: $VSK_PROVIDER_LIB, else ../lib/libvskprovider.so next to this program.
    static std::string defaultLibraryPath(const char* argv0);

private:
    void* m_library = nullptr;
    std::string m_path;
    ProviderInterface m_table{};
};

// One open session on a loaded provider; closed on destruction. Buffers
// handed back by the provider come from malloc (the allocator vskctl passes)
// and are freed here.
class HostSession {
public:
    explicit HostSession(const ProviderInterface& table);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    bool isOpen() const { return m_handle != nullptr; }
    int32_t openStatus() const { return m_openStatus; }

    int32_t setInfo(const std::string& document, std::string* errorDocument);
    int32_t getInfo(const std::string& query, std::string* result, std::string* errorDocument);
    int32_t protect(const std::string& input, std::string* output, std::string* errorDocument);
    // With `second`, that buffer travels in the output descriptor (actions
    // whose unprotect takes data and token).
    int32_t unprotect(const std::string& input, std::string* output, std::string* errorDocument,
                      const std::string* second = nullptr);

private:
    int32_t transform(bool protect, const std::string& input, std::string* output, std::string* errorDocument,
                      const std::string* second);
    const ProviderInterface& m_table;
    ProviderSessionHandle m_handle = nullptr;
    int32_t m_openStatus = 0;
};

// ProviderInitialize with malloc as the allocator; false (and a message on stderr) on failure.
bool initialiseProvider(const ProviderInterface& table);

const char* statusName(int32_t status);
// "status -13 (VSK_E_CRYPTO)" followed by the error document's messages, one per line.
std::string describeFailure(int32_t status, const char* errorDocument);
