#include "xml/XMLParseMemoryManager.h"

#include <string.h>

#include <cstddef>
#include <new>

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

namespace {

// Each block carries its size so that frees can be credited back to the budget;
// the header keeps the alignment operator new guarantees.
constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

thread_local XMLParseMemoryManager::Budget* t_budget = nullptr;

}  // namespace

XMLParseMemoryManager& XMLParseMemoryManager::instance() {
    static XMLParseMemoryManager* manager = new XMLParseMemoryManager();
    return *manager;
}

xercesc::MemoryManager* XMLParseMemoryManager::getExceptionMemoryManager() {
    return xercesc::XMLPlatformUtils::fgMemoryManager;
}

void* XMLParseMemoryManager::allocate(XMLSize_t size) {
    Budget* budget = t_budget;
    if (size > SIZE_MAX - kHeader) throw xercesc::OutOfMemoryException();
    if (budget && !budget->m_bExceeded) {
        if (size > budget->m_limit || budget->m_used > budget->m_limit - size) {
            // Refuse once; the parser unwinds and must be free to allocate while cleaning up.
            budget->m_bExceeded = true;
            throw xercesc::OutOfMemoryException();
        }
    }
    void* block = ::operator new(size + kHeader, std::nothrow);
    if (!block) throw xercesc::OutOfMemoryException();
    *static_cast<size_t*>(block) = size;
    if (budget) budget->m_used += size;
    return static_cast<unsigned char*>(block) + kHeader;
}

void XMLParseMemoryManager::deallocate(void* p) {
    if (!p) return;
    void* block = static_cast<unsigned char*>(p) - kHeader;
    const size_t size = *static_cast<size_t*>(block);
    if (Budget* budget = t_budget) budget->m_used = budget->m_used > size ? budget->m_used - size : 0;
    // Documents carry passwords and keys in their text: nothing a document
    // held goes back to the heap readable. The C library's wipe is its
    // vectorised memset, which keeps allocation-heavy parses cheap.
    explicit_bzero(p, size);
    ::operator delete(block);
}

XMLParseMemoryManager::Budget::Budget(uint64_t limitBytes) : m_limit(limitBytes), m_previous(t_budget) {
    t_budget = this;
}

XMLParseMemoryManager::Budget::~Budget() {
    t_budget = m_previous;
}
