// The exported entry table: a thin shell that checks handles against the live
// sessions, forwards to the session and turns every escaping exception into
// -1 and an error document.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_set>

#include "entry/ProviderEntryGuard.h"
#include "entry/OpenSSLProviderSession.h"
#include "core/ProviderConfiguration.h"
#include "vsk/provider.h"
#include "core/MessageIds.h"
#include "logging/VSKLog.h"

namespace {

constexpr uint32_t kSessionMagic = 0x8398E8;

// Session numbers count from 1 for the life of the process; log lines carry
// the number of the session a call works on.
std::atomic<int64_t> g_lastSessionNumber{0};

// One allocation per session. The host's handle is its address, which is
// the address of the magic word. Whole cache lines: the counter and lock
// every call writes share none with another session's block.
struct alignas(64) SessionBlock {
    SessionBlock(void* hostContext, ProviderAllocFunction allocator)
        : number(g_lastSessionNumber.fetch_add(1, std::memory_order_relaxed) + 1), session(hostContext, allocator) {}

    uint32_t magic = kSessionMagic;
    const int64_t number;
    // One for the registry plus one per call in progress: whoever drops the
    // last one destroys the session, so a close from another thread never
    // pulls it from under a running call.
    std::atomic<uint32_t> references{1};
    // One call at a time, even from a host that drives a handle from two threads.
    std::mutex calls;
    OpenSSLProviderSession session;
};

// The live sessions. A handle is looked up here before anything is read
// through it, so a wild or closed handle is refused without being touched.
// Freed blocks are reused oldest first and only once many others have been
// freed after them: a closed handle does not soon name another session.
class SessionRegistry {
public:
    static SessionRegistry& instance() {
        // Never destroyed: a host may still call in while the process exits.
        static SessionRegistry* registry = new SessionRegistry;
        return *registry;
    }

    SessionBlock* open(void* hostContext, ProviderAllocFunction allocator) {
        void* memory = takeSpare();
        if (!memory) memory = ::operator new(sizeof(SessionBlock), std::align_val_t(alignof(SessionBlock)));
        SessionBlock* block;
        try {
            block = new (memory) SessionBlock(hostContext, allocator);
        } catch (...) {
            giveSpare(memory);
            throw;
        }
        Shard& shard = shardOf(block);
        try {
            std::lock_guard<std::mutex> lock(shard.lock);
            shard.live.insert(block);
        } catch (...) {
            destroy(block);
            throw;
        }
        return block;
    }

    // The live block a handle names, with a reference the caller must
    // release; null for anything else.
    SessionBlock* acquire(const void* handle) {
        if (!handle) return nullptr;
        Shard& shard = shardOf(handle);
        std::lock_guard<std::mutex> lock(shard.lock);
        if (shard.live.find(handle) == shard.live.end()) return nullptr;
        auto* block = static_cast<SessionBlock*>(const_cast<void*>(handle));
        if (block->magic != kSessionMagic) return nullptr;
        block->references.fetch_add(1, std::memory_order_relaxed);
        return block;
    }

    void release(SessionBlock* block) noexcept {
        if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(block);
    }

    // Forgets a live handle and drops the registry's reference; false when it was not live.
    bool close(const void* handle) {
        if (!handle) return false;
        Shard& shard = shardOf(handle);
        {
            std::lock_guard<std::mutex> lock(shard.lock);
            if (shard.live.erase(handle) == 0) return false;
        }
        release(static_cast<SessionBlock*>(const_cast<void*>(handle)));
        return true;
    }

private:
    // Freed blocks kept before one is reused, and the most kept at all.
    static constexpr size_t kReuseAfter = 1024;
    static constexpr size_t kMostSpare = 4 * kReuseAfter;
    static constexpr size_t kShards = 16;

    // A cache line each: threads on sessions of different shards share nothing.
    struct alignas(64) Shard {
        std::mutex lock;
        std::unordered_set<const void*> live;
    };

    Shard& shardOf(const void* handle) {
        // Blocks are at least 16-byte aligned and far larger: skip the low bits.
        return m_shards[(reinterpret_cast<uintptr_t>(handle) >> 8) % kShards];
    }

    void destroy(SessionBlock* block) noexcept {
        block->magic = 0;
        block->~SessionBlock();
        giveSpare(block);
    }

    void* takeSpare() {
        std::lock_guard<std::mutex> lock(m_spareLock);
        if (m_spare.size() <= kReuseAfter) return nullptr;
        void* memory = m_spare.front();
        m_spare.pop_front();
        return memory;
    }

    void giveSpare(void* memory) noexcept {
        void* surplus = nullptr;
        try {
            std::lock_guard<std::mutex> lock(m_spareLock);
            m_spare.push_back(memory);
            if (m_spare.size() > kMostSpare) {
                surplus = m_spare.front();
                m_spare.pop_front();
            }
        } catch (...) {
            surplus = memory;
        }
        if (surplus) ::operator delete(surplus, std::align_val_t(alignof(SessionBlock)));
    }

    std::array<Shard, kShards> m_shards;
    std::mutex m_spareLock;
    std::deque<void*> m_spare;
};

// A registry reference held for the length of one call.
class SessionUse {
public:
    explicit SessionUse(ProviderSessionHandle handle) : m_block(SessionRegistry::instance().acquire(handle)) {}
    ~SessionUse() {
        if (m_block) SessionRegistry::instance().release(m_block);
    }
    SessionUse(const SessionUse&) = delete;
    SessionUse& operator=(const SessionUse&) = delete;

    SessionBlock* operator->() const { return m_block; }
    explicit operator bool() const { return m_block != nullptr; }

private:
    SessionBlock* m_block;
};

// Written by ProviderInitialize, read by ProviderOpenSession; the host
// finishes initialising before it opens sessions.
void* g_hostContext = nullptr;
ProviderAllocFunction g_allocator = nullptr;

int32_t invalidHandle(char** errorDocument) {
    reportAtBoundary(errorDocument, VSK_E_INVALID_HANDLE, CCryptoMessage(vsk::msg::kInvalidSessionHandle));
    return VSK_E_INVALID_HANDLE;
}

// The shared shape of the eight session operations.
template <class Operation>
int32_t sessionOperation(ProviderSessionHandle handle, char** errorDocument, Operation&& operation) noexcept {
    if (errorDocument) *errorDocument = nullptr;
    return guardEntry(errorDocument, [&]() -> int32_t {
        SessionUse use(handle);
        if (!use) return invalidHandle(errorDocument);
        vsklog::SessionScope numbered(use->number);
        std::lock_guard<std::mutex> oneCall(use->calls);
        return static_cast<int32_t>(operation(use->session));
    });
}

int32_t ProviderInitialize(void* hostContext, ProviderAllocFunction allocator, char** errorDocument) {
    g_hostContext = hostContext;
    g_allocator = allocator;
    if (errorDocument) *errorDocument = nullptr;
    return guardEntry(errorDocument, [] {
        ProviderConfiguration::initialiseCrypto();
        return VSK_S_OK;
    });
}

int32_t ProviderTerminate(void*, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return VSK_S_OK;
}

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
    if (errorDocument) *errorDocument = nullptr;
    if (!out) {
        reportAtBoundary(errorDocument, VSK_E_FAIL, CCryptoMessage(vsk::msg::kMissingArgument));
        return VSK_E_FAIL;
    }
    return guardEntry(errorDocument, [&] {
        *out = SessionRegistry::instance().open(g_hostContext, g_allocator);
        return VSK_S_OK;
    });
}

// The session goes when its last call ends, which is at once unless another
// thread is inside a call on it.
int32_t ProviderCloseSession(ProviderSessionHandle handle, char** errorDocument) {
    if (errorDocument) *errorDocument = nullptr;
    return guardEntry(errorDocument, [&] {
        int64_t number;
        {
            SessionUse use(handle);
            if (!use) return invalidHandle(errorDocument);
            number = use->number;
        }
        // The session's own records (its action's destructor) carry its number.
        vsklog::SessionScope numbered(number);
        if (!SessionRegistry::instance().close(handle)) return invalidHandle(errorDocument);
        return VSK_S_OK;
    });
}

int32_t ProviderProtectDataUpdate(ProviderSessionHandle handle, ProviderBuffer* input, ProviderBuffer* output,
                                  char** errorDocument) {
    return sessionOperation(handle, errorDocument, [&](OpenSSLProviderSession& s) {
        return s.protectDataContinue(input, output, errorDocument);
    });
}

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

extern "C" __attribute__((visibility("default"))) int32_t GetInterface(int32_t version, void** table) {
    if (!table) return VSK_E_FAIL;
    size_t slots;
    if (version == VSK_INTERFACE_VERSION_1) slots = VSK_INTERFACE_SLOTS_V1;
    else if (version == VSK_INTERFACE_VERSION_2) slots = VSK_INTERFACE_SLOTS_V2;
    else return VSK_E_FAIL;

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
