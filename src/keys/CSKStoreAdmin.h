// The operator's side of a CSK store file: create a store, roll a new key in,
// list the keys. Works under the same file lock as the servers that share the
// file, so it can run while they do.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

class CSKStoreAdmin {
public:
    static constexpr const char* kDefaultCipher = "aes-256-cbc";

    struct KeyInfo {
        std::string id;            // identifier in base64
        std::string cipher;        // OpenSSL cipher name
        std::string creationTime;  // "YYYY-MM-DDTHH:MM:SSZ"
        time_t creation = 0;
        bool current = false;      // the first block: the key servers use for new tokens
        bool expired = false;      // older than the lifetime asked for
    };

    // "aes-128-cbc", "aes-256-cbc", "des-ede3-cbc", "des-cbc", "rc4", "rc4-40",
    // "rc2-cbc", "rc2-40-cbc", in any case; null for anything else.
    static const EVP_CIPHER* cipherByName(const std::string& name);
    static const char* cipherName(const EVP_CIPHER* cipher);
    // The 40-bit ciphers, offered only for peers that know nothing else.
    static bool isWeakCipher(const std::string& name);

    // A new store holding one new key. Fails when the file exists. `newId`
    // receives the key's identifier in base64.
    int32_t create(const std::string& file, const std::string& password, const std::string& cipher = kDefaultCipher,
                   std::string* newId = nullptr);
    // Adds a new key and makes it current; every earlier key is kept. The
    // whole read-modify-write runs under the exclusive file lock. A store
    // without keys, or with any it cannot read, is refused unless `force`:
    // then the keys it could read are kept and the old file is kept beside
    // the store (setAsideFile()).
    int32_t rotate(const std::string& file, const std::string& password, const std::string& cipher = kDefaultCipher,
                   std::string* newId = nullptr, bool force = false);
    // The keys, current first. With a lifetime in days, keys older than it
    // are marked expired (the servers' rule).
    int32_t list(const std::string& file, const std::string& password, std::optional<int32_t> lifetimeDays,
                 std::vector<KeyInfo>& out);

    // What went wrong in the last failed call.
    const std::string& getLastErrorText() const { return m_lastError; }
    // Where the last forced rotation kept the file it replaced; empty when none.
    const std::string& setAsideFile() const { return m_setAside; }

private:
    int32_t fail(int32_t status, const std::string& text);
    std::string m_lastError;
    std::string m_setAside;
};
