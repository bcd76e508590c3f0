// The benchmarks' host: the built library loaded with dlopen, used through its table.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys/CSKStoreReader.h"
#include "core/ProviderConfiguration.h"
#include "vsk/provider.h"

namespace vskbench {

inline const ProviderInterface& table() {
    static ProviderInterface t = [] {
        ProviderInterface loaded{};
        void* library = dlopen(VSK_PROVIDER_LIB, RTLD_NOW | RTLD_LOCAL);
        if (!library) throw std::runtime_error(dlerror());
        auto getInterface = reinterpret_cast<GetInterfaceFn>(dlsym(library, "GetInterface"));
        if (!getInterface || getInterface(VSK_INTERFACE_VERSION_2, reinterpret_cast<void**>(&loaded)) != 0)
            throw std::runtime_error("GetInterface failed");
        if (loaded.ProviderInitialize(nullptr, &std::malloc, nullptr) != 0)
            throw std::runtime_error("ProviderInitialize failed");
        return loaded;
    }();
    return t;
}

// A set-info document for `action` over the CSK store `storeFile` (password "pw").
inline std::string cskDocument(const std::string& action, const std::string& storeFile,
                               const std::string& extra = "") {
    return "<setInfoDocument><action>" + action + "</action>" + extra +
           "<csk><file>" + storeFile + "</file><cached>true</cached><lifetime>30</lifetime><password><value>pw"
           "</value></password></csk></setInfoDocument>";
}

// A new session configured by `document`; throws when either step fails.
inline ProviderSessionHandle openConfigured(const std::string& document) {
    const ProviderInterface& t = table();
    ProviderSessionHandle session = nullptr;
    if (t.ProviderOpenSession(&session, nullptr) != 0) throw std::runtime_error("open session");
    if (t.ProviderSetInfoDocument(session, document.c_str(), nullptr) != 0)
        throw std::runtime_error("set-info: " + document);
    return session;
}

// One protect (or unprotect) of `input`; its output copied. Throws on failure.
inline std::vector<uint8_t> call(ProviderSessionHandle session, std::vector<uint8_t>& input, bool unprotect = false) {
    const ProviderInterface& t = table();
    ProviderBuffer in{input.data(), input.size()}, out{nullptr, 0};
    int32_t status = unprotect ? t.ProviderUnprotectData(session, &in, nullptr, nullptr, nullptr, &out, nullptr)
                               : t.ProviderProtectData(session, &in, nullptr, nullptr, nullptr, &out, nullptr);
    if (status != 0) throw std::runtime_error(unprotect ? "unprotect" : "protect");
    std::vector<uint8_t> result(out.data, out.data + out.length);
    std::free(out.data);
    return result;
}

// The measured loop: protect (or unprotect) `input` once per iteration and
// free the output; `input` null passes no input buffer.
inline void loop(benchmark::State& state, ProviderSessionHandle session, std::vector<uint8_t>* input,
                 bool unprotect = false) {
    const ProviderInterface& t = table();
    for (auto _ : state) {
        ProviderBuffer in{input ? input->data() : nullptr, input ? input->size() : 0}, out{nullptr, 0};
        ProviderBuffer* inPointer = input ? &in : nullptr;
        int32_t status = unprotect
                             ? t.ProviderUnprotectData(session, inPointer, nullptr, nullptr, nullptr, &out, nullptr)
                             : t.ProviderProtectData(session, inPointer, nullptr, nullptr, nullptr, &out, nullptr);
        if (status != 0) {
            state.SkipWithError(unprotect ? "unprotect failed" : "protect failed");
            break;
        }
        benchmark::DoNotOptimize(out.data);
        std::free(out.data);
    }
}

// The current CSK's key bytes, read from the store directly (password "pw"),
// so a floor can key OpenSSL with them.
inline std::vector<uint8_t> currentCskKey(const std::string& storeFile) {
    ProviderConfiguration::initialiseCrypto();
    CSKStoreReader reader(storeFile, "pw", 30, true, {});
    if (!reader.init()) throw std::runtime_error("store");
    auto csk = reader.getCSK();
    if (!csk) throw std::runtime_error("store");
    return std::vector<uint8_t>(csk->key(), csk->key() + csk->keyLength());
}

}  // namespace vskbench
