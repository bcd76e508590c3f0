// The benchmarks' host: the built library loaded with dlopen, used through its table.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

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

}  // namespace vskbench
