// A failed call of the shared crypto library as text: the operation, its
// status and the library's own details of the last failure.
#pragma once

#include <cstdint>
#include <string>

#include "transport/DUXCrypto.h"

class CryptoError {
public:
    // Fetches the library's details of its last failure on this thread.
    CryptoError(const char* operation, int32_t status);
    ~CryptoError();
    CryptoError(const CryptoError&) = delete;
    CryptoError& operator=(const CryptoError&) = delete;

    // "<operation>=0x<status> " (left out for an operation name of 119
    // characters or more), then the details when there are any.
    std::string text() const;

    int32_t getStatus() const { return m_status; }

private:
    const char* m_operation;
    int32_t m_status;
    char* m_details = nullptr;
    DUXCrypto* m_crypto;
};
