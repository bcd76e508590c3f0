#include "tokens/CapabilityCanonicalForm.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char kOpen[] = "<";
constexpr char kItem[] = "<item";
constexpr char kItemEnd[] = "</item>";
constexpr char kCaps[] = "userCapabilities";
constexpr char kCapsEnd[] = "</userCapabilities>";

template <size_t N>
constexpr std::ptrdiff_t lengthOf(const char (&)[N]) {
    return static_cast<std::ptrdiff_t>(N - 1);
}

constexpr std::ptrdiff_t kNone = -1;

}  // namespace

bool CapabilityCanonicalForm::compute(const uint8_t* document, size_t length, std::string& out) {
    out.clear();
    if (!document || length == 0) return true;
    if (length > static_cast<size_t>(PTRDIFF_MAX / 2)) return false;
    try {
        CapabilityCanonicalForm form(document, static_cast<Position>(length));
        form._run(out);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    } catch (const std::length_error&) {
        out.clear();
        return false;
    }
    return true;
}

bool CapabilityCanonicalForm::_occurs(const char* marker, Position markerLength, Position p) const {
    return p >= 0 && p < m_length - markerLength &&
           std::memcmp(m_x + p, marker, static_cast<size_t>(markerLength)) == 0;
}

CapabilityCanonicalForm::Position CapabilityCanonicalForm::_nextCandidate(Position p) const {
    const uint8_t* x = m_x;
    const Position length = m_length;
    const size_t capsLength = sizeof kCaps - 1;
    if (p < 0) p = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time: '<', or 'u' with the 's' that ends
    // "userCapabilities" fifteen bytes on (then compared in full).
    const __m128i open = _mm_set1_epi8('<'), first = _mm_set1_epi8('u'), last = _mm_set1_epi8('s');
    for (; p + 31 <= length; p += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + p));
        const __m128i ahead = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + p + 15));
        unsigned opens = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, open)));
        unsigned caps = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, first)) &
                                              _mm_movemask_epi8(_mm_cmpeq_epi8(ahead, last)));
        while (caps && std::memcmp(x + p + __builtin_ctz(caps), kCaps, capsLength) != 0) caps &= caps - 1;
        const unsigned hits = opens | (caps & (0u - caps));  // every '<', the first real marker
        if (hits) return p + __builtin_ctz(hits);
    }
#endif
    for (; p < length; ++p) {
        if (x[p] == '<') return p;
        if (x[p] == 'u' && p + static_cast<Position>(capsLength) <= length && std::memcmp(x + p, kCaps, capsLength) == 0)
            return p;
    }
    return length;
}

// The first p examined must be below L - 5; every later one below both L - 5
// and L - 16, that is below L - 16.
CapabilityCanonicalForm::Position CapabilityCanonicalForm::_startSearch(Position i) {
    if (i >= m_length - lengthOf(kItem)) return kNone;
    if (_occurs(kItem, lengthOf(kItem), i) || _occurs(kCaps, lengthOf(kCaps), i)) return i;
    // Below `limit` both markers are inside their own bounds.
    const Position limit = m_length - lengthOf(kCaps);
    for (Position c = _nextCandidate(i + 1); c < limit; c = _nextCandidate(c + 1)) {
        if (m_x[c] != '<' || _occurs(kItem, lengthOf(kItem), c)) return c;
    }
    return kNone;
}

// Examines p, p + 1, ... and stops after the first p at or above L - 19.
// "<item", "</item>" and "</userCapabilities>" only occur where "<" does, so
// the first match is the first "<" or "userCapabilities" in its bound. One
// that fails its bound ends the document: nothing can follow it.
CapabilityCanonicalForm::Position CapabilityCanonicalForm::_nextTagSearch(Position p) {
    const Position last = std::max(p, m_length - lengthOf(kCapsEnd));
    const Position c = _nextCandidate(p);
    if (c > last) return kNone;
    const bool inBound = m_x[c] == '<' ? c < m_length - lengthOf(kOpen) : c < m_length - lengthOf(kCaps);
    return inBound ? c : kNone;
}

void CapabilityCanonicalForm::_run(std::string& out) {
    Position i = 0;
    for (;;) {
        const Position s = _startSearch(i);
        if (s == kNone) return;
        const bool itemMode = _occurs(kItem, lengthOf(kItem), s);
        const Position j = _nextTagSearch(s + 1);
        if (j == kNone) return;
        i = j;
        if (_occurs(kItem, lengthOf(kItem), j) || _occurs(kCaps, lengthOf(kCaps), j)) continue;
        if (itemMode ? !_occurs(kItemEnd, lengthOf(kItemEnd), j) : !_occurs(kCapsEnd, lengthOf(kCapsEnd), j))
            continue;
        // The text runs from the first '>' after the start (a '>' counts only below L - 1).
        const Position end = std::min(j, m_length - 1);
        if (end <= s) continue;
        const void* gt = std::memchr(m_x + s, '>', static_cast<size_t>(end - s));
        if (!gt) continue;
        const Position g = static_cast<const uint8_t*>(gt) - m_x;
        out.append(reinterpret_cast<const char*>(m_x + g + 1), static_cast<size_t>(j - g - 1));
        out.push_back(':');
    }
}
