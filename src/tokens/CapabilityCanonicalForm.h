// The capability canonical form of a user-capabilities document: the text of
// every item (and of a userCapabilities element holding text directly), each
// followed by ":", in document order. Found by a textual scan for markers, no
// XML parsing and no entity decoding, so that servers which re-indent or
// re-attribute a document still agree on what a trusted token signed.
//
// A marker M counts at position p only while p < L - |M| (L the document
// length): a marker ending on the document's last byte is never seen. The
// scan keeps the bounds of the original search loops exactly, since tokens
// exchanged with other servers depend on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CapabilityCanonicalForm {
public:
    // Replaces `out` with the form of the `length` bytes at `document` (its
    // capacity is kept, so a reused string allocates only when it grows).
    // Linear in `length`. False only when memory runs out.
    static bool compute(const uint8_t* document, size_t length, std::string& out);

private:
    using Position = std::ptrdiff_t;

    CapabilityCanonicalForm(const uint8_t* document, Position length) : m_x(document), m_length(length) {}

    void _run(std::string& out);
    bool _occurs(const char* marker, Position markerLength, Position p) const;
    // Step 1: the next "<item" or "userCapabilities" from i; -1 when none.
    Position _startSearch(Position i);
    // Step 3: the next tag from p; -1 when none.
    Position _nextTagSearch(Position p);
    // First p' >= p holding '<' or a whole "userCapabilities"; the length when
    // none. Each call scans from p to its answer, and the steps ask at
    // increasing positions, so the document is scanned about once.
    Position _nextCandidate(Position p) const;

    const uint8_t* m_x;
    Position m_length;
};
