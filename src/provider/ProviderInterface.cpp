// The exported entry table: a thin shell that checks handles, forwards to the
// session and turns every escaping exception into -1 and an error document.
#include <cstdint>
#include <cstring>
#include <new>

#include "provider/ProviderEntryGuard.h"
#include "provider/OpenSSLProviderSession.h"
#include "provider/ProviderConfiguration.h"
#include "vsk/provider.h"

namespace {

// Written into the first bytes of every live SessionBlock; sessionOf refuses any handle whose
// first four bytes differ.
constexpr uint32_t kSessionMagic = 0x8398E8;

// magic is the first member, so the handle's first bytes can be checked before the block is
// treated as a session.
struct SessionBlock {
    uint32_t magic;
    OpenSSLProviderSession session;
};

// Written by ProviderInitialize, read by ProviderOpenSession; the host
// finishes initialising before it opens sessions.
void* g_hostContext = nullptr;
ProviderAllocFunction g_allocator = nullptr;

// Null handles and wrong-magic handles give nullptr. memcpy reads the bytes without assuming their
// alignment.
OpenSSLProviderSession* sessionOf(ProviderSessionHandle handle) {
    if (!handle) return nullptr;
    uint32_t magic;
    std::memcpy(&magic, handle, sizeof magic);
    if (magic != kSessionMagic) return nullptr;
    return &static_cast<SessionBlock*>(handle)->session;
}

// reportAtBoundary fills the error document, and the same code is returned so callers can test it
// without parsing the document.
int32_t invalidHandle(char** errorDocument) {
    reportAtBoundary(errorDocument, VSK_E_INVALID_HANDLE, CCryptoMessage(0x9579D143));
    return VSK_E_INVALID_HANDLE;
}

// The shared shape of the eight session operations.
template <class Operation>
int32_t sessionOperation(ProviderSessionHandle handle, char** errorDocument, Operation&& operation) noexcept {
    // errorDocument is cleared before guardEntry, so the host finds null unless some step writes a
    // document. guardEntry turns an exception thrown by the session into its failure result.
    if (errorDocument) *errorDocument = nullptr;
    return guardEntry(errorDocument, [&]() -> int32_t {
        OpenSSLProviderSession* session = sessionOf(handle);
        if (!session) return invalidHandle(errorDocument);
        return static_cast<int32_t>(operation(*session));
    });
}

int32_t ProviderInitialize(void* hostContext, ProviderAllocFunction allocator, char** errorDocument) {
    // Stored outside the guard, so both values are set even if crypto initialisation throws.
    g_hostContext = hostContext;
    g_allocator = allocator;
    if (errorDocument) *errorDocument = nullptr;
    return guardEntry(errorDocument, [] {
        ProviderConfiguration::initialiseCrypto();
        return VSK_S_OK;
    });
}

// Nothing is torn down here; open sessions are left to ProviderCloseSession.
int32_t ProviderTerminate(void*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_S_OK;
}

// Each Unsupported stub sits at the table slot matching its suffix (2, 5, 6, 7, 8). It clears its
// result pointer when given one and reports VSK_E_NOT_IMPLEMENTED.
int32_t Unsupported2(void*, void** out) {
    if (out) *out = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}
int32_t Unsupported5(void*, void*, void** out) {
    if (out) *out = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}
int32_t Unsupported6(void*, void*, void*, void*, void*, void*, void*, void*, void** out) {
    if (out) *out = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}
int32_t Unsupported7(void*, void*, void*, void*, void*, void*, void** out) {
    if (out) *out = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}
int32_t Unsupported8(void*, void*, void*, void*, void** out) {
    if (out) *out = nullptr;
    return VSK_E_NOT_IMPLEMENTED;
}

int32_t ProviderSetInfoDocument(ProviderSessionHandle handle, const char* document, char** errorDocument) {
    return sessionOperation(handle, errorDocument,
                            [&](OpenSSLProviderSession& s) { return s.setInfoDocument(document, errorDocument); });
}

int32_t ProviderGetInfoDocument(ProviderSessionHandle handle, const char* query, char** result,
                                char** errorDocument) {
    return sessionOperation(handle, errorDocument, [&](OpenSSLProviderSession& s) {
        return s.getInfoDocument(query, result, errorDocument);
    });
}

// The three unnamed pointer arguments are accepted to fit the slot's signature and are not used.
int32_t ProviderProtectData(ProviderSessionHandle handle, ProviderBuffer* input, void*, void*, void*,
                            ProviderBuffer* output, char** errorDocument) {
    return sessionOperation(handle, errorDocument,
                            [&](OpenSSLProviderSession& s) { return s.protectData(input, output, errorDocument); });
}

int32_t ProviderUnprotectData(ProviderSessionHandle handle, ProviderBuffer* input, void*, void*, void*,
                              ProviderBuffer* output, char** errorDocument) {
    return sessionOperation(handle, errorDocument,
                            [&](OpenSSLProviderSession& s) { return s.unprotectData(input, output, errorDocument); });
}

int32_t ProviderOpenSession(ProviderSessionHandle* out, char** errorDocument) {
    // A null out pointer returns before errorDocument is cleared.
    if (!out) return VSK_E_FAIL;
    if (errorDocument) *errorDocument = nullptr;
    return guardEntry(errorDocument, [&] {
        // Raw storage plus placement new lets the magic and the session be set up separately. If
        // the constructor throws, the storage is freed and the exception goes on to guardEntry.
        auto* block = static_cast<SessionBlock*>(::operator new(sizeof(SessionBlock)));
        try {
            new (&block->session) OpenSSLProviderSession(g_hostContext, g_allocator);
        } catch (...) {
            ::operator delete(block);
            throw;
        }
        // Written only after construction has succeeded, so a handle never validates while its
        // session is unbuilt.
        block->magic = kSessionMagic;
        *out = block;
        return VSK_S_OK;
    });
}

int32_t ProviderCloseSession(ProviderSessionHandle handle, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return guardEntry(errorDocument, [&] {
        OpenSSLProviderSession* session = sessionOf(handle);
        if (!session) return invalidHandle(errorDocument);
        auto* block = static_cast<SessionBlock*>(handle);
        // The magic is cleared before the session is destroyed and the block freed, the reverse of
        // the order in which ProviderOpenSession set them up.
        block->magic = 0;
        // The explicit destructor call matches the placement new. The storage is then returned
        // with operator delete, as it was obtained with operator new.
        session->~OpenSSLProviderSession();
        ::operator delete(block);
        return VSK_S_OK;
    });
}

int32_t ProviderProtectDataUpdate(ProviderSessionHandle handle, ProviderBuffer* input, ProviderBuffer* output,
                                  char** errorDocument) {
    return sessionOperation(handle, errorDocument, [&](OpenSSLProviderSession& s) {
        return s.protectDataContinue(input, output, errorDocument);
    });
}

// Final calls carry no input, so the session receives nullptr for it.
int32_t ProviderProtectDataFinal(ProviderSessionHandle handle, ProviderBuffer* output, char** errorDocument) {
    return sessionOperation(handle, errorDocument, [&](OpenSSLProviderSession& s) {
        return s.protectDataFinish(nullptr, output, errorDocument);
    });
}

int32_t ProviderUnprotectDataUpdate(ProviderSessionHandle handle, ProviderBuffer* input, ProviderBuffer* output,
                                    char** errorDocument) {
    return sessionOperation(handle, errorDocument, [&](OpenSSLProviderSession& s) {
        return s.unprotectDataContinue(input, output, errorDocument);
    });
}

int32_t ProviderUnprotectDataFinal(ProviderSessionHandle handle, ProviderBuffer* output, char** errorDocument) {
    return sessionOperation(handle, errorDocument, [&](OpenSSLProviderSession& s) {
        return s.unprotectDataFinish(nullptr, output, errorDocument);
    });
}

}  // namespace

// Fills table with the entry points for version 1 or version 2. Any other version, or a null
// table, returns VSK_E_FAIL and writes nothing. The table must have room for
// VSK_INTERFACE_SLOTS_V1 or VSK_INTERFACE_SLOTS_V2 pointers respectively.
extern "C" __attribute__((visibility("default"))) int32_t GetInterface(int32_t version, void** table) {
    if (!table) return VSK_E_FAIL;
    size_t slots;
    if (version == VSK_INTERFACE_VERSION_1) slots = VSK_INTERFACE_SLOTS_V1;
    else if (version == VSK_INTERFACE_VERSION_2) slots = VSK_INTERFACE_SLOTS_V2;
    else return VSK_E_FAIL;

    // Slot positions are the contract with the host: each index keeps its function, and a version
    // 1 caller receives only the leading VSK_INTERFACE_SLOTS_V1 of these entries.
    void* const entries[VSK_INTERFACE_SLOTS_V2] = {
        reinterpret_cast<void*>(&ProviderInitialize),
        reinterpret_cast<void*>(&ProviderTerminate),
        reinterpret_cast<void*>(&Unsupported2),
        reinterpret_cast<void*>(&ProviderSetInfoDocument),
        reinterpret_cast<void*>(&ProviderGetInfoDocument),
        reinterpret_cast<void*>(&Unsupported5),
        reinterpret_cast<void*>(&Unsupported6),
        reinterpret_cast<void*>(&Unsupported7),
        reinterpret_cast<void*>(&Unsupported8),
        reinterpret_cast<void*>(&ProviderProtectData),
        reinterpret_cast<void*>(&ProviderUnprotectData),
        reinterpret_cast<void*>(&ProviderOpenSession),
        reinterpret_cast<void*>(&ProviderCloseSession),
        reinterpret_cast<void*>(&ProviderProtectDataUpdate),
        reinterpret_cast<void*>(&ProviderProtectDataFinal),
        reinterpret_cast<void*>(&ProviderUnprotectDataUpdate),
        reinterpret_cast<void*>(&ProviderUnprotectDataFinal),
    };
    for (size_t i = 0; i < slots; ++i) table[i] = entries[i];
    return VSK_S_OK;
}
