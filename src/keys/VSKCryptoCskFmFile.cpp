#include "keys/VSKCryptoCskFmFile.h"

#include <openssl/crypto.h>

// The buffer held sealed records only, but it is wiped like everything else
// the store touched.
VSKCryptoCskFmFile::~VSKCryptoCskFmFile() {
    OPENSSL_cleanse(m_buffer, sizeof m_buffer);
    close();
}

int VSKCryptoCskFmFile::refill(char& c) {
    if (m_readError) return -1;
    int64_t n = read(m_buffer, kBufferSize);
    if (n < 0) {
        m_readError = true;
        m_next = m_filled = 0;
        return -1;
    }
    m_filled = static_cast<size_t>(n);
    m_next = 0;
    if (m_filled == 0) return 0;
    c = m_buffer[m_next++];
    return 1;
}

bool VSKCryptoCskFmFile::rewind() {
    m_next = m_filled = 0;
    m_readError = false;
    return seek(0);
}
