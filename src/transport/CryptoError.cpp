/*
 * Records a failed call of the shared crypto library: the operation name and status, plus the
 * library's last-error text for this thread, fetched at construction. The destructor frees that
 * text through the same library, and text() joins the parts into one line.
 */
#include "transport/CryptoError.h"

#include <cstdio>
#include <cstring>

CryptoError::CryptoError(const char* operation, int32_t status)
    : m_operation(operation), m_status(status), m_crypto(DUXCryptoSharedFactory::getInstance()) {
    // If fetching the details fails, any partial string is freed and dropped, so text() shows only
    // the operation and status.
    if (m_crypto && m_crypto->VSK_CryptoGetLastErrorDetails(&m_details) != VSK_CRYPTO_OK) {
        if (m_details) m_crypto->VSK_CryptoFree(m_details);
        m_details = nullptr;
    }
}

CryptoError::~CryptoError() {
    try {
        if (m_details && m_crypto) m_crypto->VSK_CryptoFree(m_details);
    } catch (...) {
    }
}

std::string CryptoError::text() const {
    std::string out;
    // The 119-character bound leaves room in 160 bytes for "=0x", eight hex digits, a space and
    // the terminator. For example, ("VSK_Connect", -13) gives "VSK_Connect=0xfffffff3 ".
    if (m_operation && std::strlen(m_operation) < 119) {
        char head[160];
        std::snprintf(head, sizeof head, "%s=0x%x ", m_operation, static_cast<unsigned>(m_status));
        out = head;
    }
    if (m_details) out += m_details;
    return out;
}
