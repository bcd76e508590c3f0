// Passwords in the configuration may be stored encrypted under a key bound to
// this machine; this class opens them again (and writes them, for operators
// and tests). No key is stored: both keys are derived at run time.
//
// Configured value: base64 of at most 1024 bytes, either a versioned blob
//   7 zero bytes, 0x01, key type (u32 LE), payload length N (u32 LE), payload
// (type 3: AES-128-ECB under the system protection key; type 4: a u32 LE seed,
// then AES-128-ECB under the seeded raw key), or a bare AES-128-CBC ciphertext
// under the system protection key with an all-zero IV.
//
// The system protection key is the first 16 bytes of SHA-256 over the content
// of /etc/machine-id trimmed of blanks, tabs, CR and LF at both ends (over no
// bytes when the file cannot be read). It is computed once per process. The
// environment variable VSK_MACHINE_ID_FILE, read at that moment, names another
// file instead (for tests).
#pragma once

#include <array>
#include <cstdint>
#include <string>

class SystemPasswordProtection {
public:
    using Key = std::array<unsigned char, 16>;

    static constexpr uint32_t kSystemKeyType = 3;  // the system protection key (v3)
    static constexpr uint32_t kSeededKeyType = 4;  // the seeded raw key ("SHA256javaRawKey")
    static constexpr size_t kMaxDecodedLength = 1024;

    // 0 with the clear password in `out`, or -13 (unreadable base64, or no
    // decryption in FIPS mode). A value that opens with no key is returned
    // unchanged with 0, so that passwords never encrypted keep working.
    // `out` is left alone on -13; it may be the same object as `configured`.
    static int32_t decryptSystemPassword(const std::string& configured, std::string& out);

    // Writes `clear` as a versioned blob of key type 3 or 4 (the seed is used
    // by type 4 only) in base64. -13 for another type, or when the blob would
    // not fit the 1024 bytes the reader accepts.
    static int32_t encryptSystemPassword(const std::string& clear, int keyType, uint32_t seed,
                                         std::string& outBase64);

    // The machine-bound key of this process; false when it could not be computed.
    static bool systemProtectionKey(Key& key);
    // The same derivation over a given file, uncached.
    static bool computeSystemProtectionKey(const std::string& machineIdPath, Key& key);
    // The seeded raw key: 128 LCG states (x * 1103515245 + 12345), each written
    // least significant byte first, hashed with SHA-256 and cut to 16 bytes.
    static bool seededRawKey(uint32_t seed, Key& key);

    static constexpr const char* kDefaultMachineIdFile = "/etc/machine-id";
    static constexpr const char* kMachineIdFileVariable = "VSK_MACHINE_ID_FILE";
};
