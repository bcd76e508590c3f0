// The CSK store file. Blocks are read a line at a time, byte by byte; the
// bytes come through a read-ahead buffer of this class so that reading a byte
// is not a system call.
#pragma once

#include <cstddef>

#include "platform/DUXFmFile.h"

class VSKCryptoCskFmFile : public DUXFmFile {
public:
    VSKCryptoCskFmFile() = default;
    ~VSKCryptoCskFmFile();

    // 1 with the next byte in `c`, 0 at the end of the file, -1 on a read error.
    int readByte(char& c) {
        if (m_next < m_filled) {
            c = m_buffer[m_next++];
            return 1;
        }
        return refill(c);
    }
    bool hadReadError() const { return m_readError; }

    // Back to the start, dropping what was read ahead; writes start there too.
    bool rewind();

private:
    int refill(char& c);

    static constexpr size_t kBufferSize = 4096;
    char m_buffer[kBufferSize];
    size_t m_next = 0;
    size_t m_filled = 0;
    bool m_readError = false;
};
