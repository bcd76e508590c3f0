// A small host: loads the built provider with dlopen and uses only its C table.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "vsk/provider.h"

namespace vsktest {

// The handle is a function-local static, so the library is opened once per process and every later
// fixture reuses it. A failed dlopen is also remembered, so each later test fails the same way.
// RTLD_NOW makes unresolved symbols fail here rather than at first call. A failed open is recorded
// as a non-fatal failure and returns null; a missing GetInterface symbol also comes back null from
// dlsym. SetUp asserts on both.
inline GetInterfaceFn loadGetInterface() {
    static void* library = dlopen(VSK_PROVIDER_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        ADD_FAILURE() << "dlopen " << VSK_PROVIDER_LIB << ": " << dlerror();
        return nullptr;
    }
    return reinterpret_cast<GetInterfaceFn>(dlsym(library, "GetInterface"));
}

// Counts what the provider takes from the host allocator.
inline size_t& hostAllocations() {
    // A process-wide count that is never reset, so tests compare it before and after a call rather
    // than with zero.
    static size_t count = 0;
    return count;
}
// This is the allocator given to ProviderInitialize, so each buffer or error document the provider
// hands back is counted here. Each one must be released with std::free.
inline void* countingAlloc(size_t size) {
    ++hostAllocations();
    return std::malloc(size);
}

// An error document's text ("" for none), freed; `document` is null afterwards.
inline std::string takeDocument(char*& document) {
    std::string text = document ? document : "";
    std::free(document);
    document = nullptr;
    return text;
}

class HostTest : public ::testing::Test {
protected:
    // Fills `t` with the version-2 function table and then initializes the provider with the
    // counting allocator. A fatal ASSERT in SetUp keeps googletest from running the test body.
    void SetUp() override {
        GetInterfaceFn getInterface = loadGetInterface();
        ASSERT_NE(getInterface, nullptr);
        ASSERT_EQ(getInterface(VSK_INTERFACE_VERSION_2, reinterpret_cast<void**>(&t)), 0);
        char* error = nullptr;
        ASSERT_EQ(t.ProviderInitialize(&hostContext, &countingAlloc, &error), 0);
        ASSERT_EQ(error, nullptr);
    }

    ProviderSessionHandle open() {
        ProviderSessionHandle h = nullptr;
        char* error = nullptr;
        EXPECT_EQ(t.ProviderOpenSession(&h, &error), 0);
        EXPECT_EQ(error, nullptr);
        return h;
    }
    void close(ProviderSessionHandle h) {
        char* error = nullptr;
        EXPECT_EQ(t.ProviderCloseSession(h, &error), 0);
        EXPECT_EQ(error, nullptr);
    }
    // The error document is freed whether or not the caller asked for its text; `errorText` gets
    // "" when the provider wrote none.
    int32_t setInfo(ProviderSessionHandle h, const std::string& doc, std::string* errorText = nullptr) {
        char* error = nullptr;
        int32_t status = t.ProviderSetInfoDocument(h, doc.c_str(), &error);
        if (errorText) *errorText = error ? error : "";
        std::free(error);
        return status;
    }
    int32_t getInfo(ProviderSessionHandle h, const std::string& query, std::string* result,
                    std::string* errorText = nullptr) {
        char* out = nullptr;
        char* error = nullptr;
        int32_t status = t.ProviderGetInfoDocument(h, query.c_str(), &out, &error);
        // An absent result or error becomes "", and both provider buffers are freed before
        // returning.
        if (result) *result = out ? out : "";
        if (errorText) *errorText = error ? error : "";
        std::free(out);
        std::free(error);
        return status;
    }

    TempInstall install;
    // Value-initialized so every entry stays null until GetInterface fills the table.
    ProviderInterface t{};
    // ProviderInitialize receives its address, not its value, as the host context.
    int hostContext = 0;
};

}  // namespace vsktest
