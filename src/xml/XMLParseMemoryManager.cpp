#include "xml/XMLParseMemoryManager.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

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

// One large block a thread keeps for its next parse: every parse asks for
// blocks of the same few sizes, and mapping, faulting in and unmapping them
// each time (the unmap stops every other core to flush its TLB) cost a third
// of a small document's set-up. A block kept is wiped first, but only on the
// pages the parse touched (the pages resident), so pages never used stay
// untouched.
struct KeptBlock {
    void* block = nullptr;
    size_t length = 0;
    ~KeptBlock() {
        if (block) munmap(block, length);
    }
};
thread_local KeptBlock t_kept;

constexpr size_t kMaxKeptPages = 512;

// Wipes the resident pages of the mapped `block` and keeps it; false when
// it cannot be kept (the caller unmaps it).
bool keep(void* block, size_t length) {
    if (t_kept.block) return false;
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (length + page - 1) / page;
    unsigned char resident[kMaxKeptPages];
    if (page == 0 || pages > kMaxKeptPages || mincore(block, length, resident) != 0) return false;
    auto* bytes = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < pages; ++i) {
        if (resident[i] & 1) explicit_bzero(bytes + i * page, std::min(page, length - i * page));
    }
    t_kept.block = block;
    t_kept.length = length;
    return true;
}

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
        if (t_kept.block && t_kept.length == size + kHeader) {
            block = t_kept.block;
            t_kept.block = nullptr;
        } else {
            block = mmap(nullptr, size + kHeader, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) block = nullptr;
        }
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
        if (!keep(block, size + kHeader)) munmap(block, size + kHeader);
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
