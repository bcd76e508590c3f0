// Xerces memory manager for parsing untrusted documents. While a Budget is
// armed on a thread, the memory that thread's parse holds is capped, so that
// amplification tricks the entity-expansion limit does not catch (a large
// entity referenced many times, long attribute defaults copied onto every
// element) fail with an out-of-memory exception instead of exhausting the
// host. Documents keep using this manager after the parse, without a cap.
// No block goes back to the heap readable: set-info documents hold
// passwords, and their text, the parser's buffers and the transcoders' output
// must not stay in freed memory. Small blocks are wiped; large ones are
// mapped on their own and unmapped, but for one per thread that is wiped
// and kept for the thread's next parse.
#pragma once

#include <cstdint>

#include <xercesc/framework/MemoryManager.hpp>

class XMLParseMemoryManager : public xercesc::MemoryManager {
public:
    // Process-wide and never destroyed: documents may be released during exit.
    static XMLParseMemoryManager& instance();

    xercesc::MemoryManager* getExceptionMemoryManager() override;
    void* allocate(XMLSize_t size) override;
    void deallocate(void* p) override;

    // Caps what the current thread may hold through this manager while it lives.
    class Budget {
    public:
        explicit Budget(uint64_t limitBytes);
        ~Budget();
        Budget(const Budget&) = delete;
        Budget& operator=(const Budget&) = delete;

        // True once an allocation was refused.
        bool exceeded() const { return m_bExceeded; }

    private:
        friend class XMLParseMemoryManager;
        uint64_t m_limit;
        uint64_t m_used = 0;
        bool m_bExceeded = false;
        Budget* m_previous;
    };

private:
    XMLParseMemoryManager() = default;
};
