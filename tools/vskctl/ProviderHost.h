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

const char* statusName(int32_t status);
// "status -13 (VSK_E_CRYPTO)" followed by the error document's messages, one per line.
std::string describeFailure(int32_t status, const char* errorDocument);
