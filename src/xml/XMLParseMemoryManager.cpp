#include "xml/XMLParseMemoryManager.h"

#include <string.h>
#include <sys/mman.h>

#include <cstddef>
#include <new>

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

namespace {

// Each block carries its size so that frees can be credited back to the budget;
// the header keeps the alignment operator new guarantees.
constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

// Blocks from this size on are mapped on their own (as malloc does).
constexpr size_t kMappedBlock = 128 * 1024;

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
    void* block = nullptr;
    if (size >= kMappedBlock - kHeader) {
        block = mmap(nullptr, size + kHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) block = nullptr;
    } else {
        block = ::operator new(size + kHeader, std::nothrow);
    }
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
    // held goes back to the heap readable. A large block is given back to
    // the kernel, which discards its pages; wiping it would also touch every
    // page a parse reserved but never used.
    if (size >= kMappedBlock - kHeader) {
        munmap(block, size + kHeader);
        return;
    }
    explicit_bzero(p, size);
    ::operator delete(block);
}

XMLParseMemoryManager::Budget::Budget(uint64_t limitBytes) : m_limit(limitBytes), m_previous(t_budget) {
    t_budget = this;
}

XMLParseMemoryManager::Budget::~Budget() {
    t_budget = m_previous;
}
