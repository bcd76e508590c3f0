// The CSK store file reader: armoured blocks, base64 records sealed under the
// store password, DER entries. The input is the whole store file; the
// password is the installation's, so records of the seed store open.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "keys/CSKStoreReader.h"

namespace {

class FuzzStore : public CSKStoreReader {
public:
    explicit FuzzStore(const std::string& file)
        : CSKStoreReader(file, vskfuzz::kCSKPassword, 3650, true, {}) {}

    int32_t load() {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        return _loadCSK();
    }
    // Touches every key read, so that a bad length shows up here.
    size_t checksum() {
        DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
        size_t sum = m_keys.current ? m_keys.current->keyLength() : 0;
        for (const auto& item : m_keys.map) {
            const CskEntry& e = *item.second;
            for (size_t i = 0; i < e.keyLength(); ++i) sum += e.key()[i];
            sum += e.identifier().size() + static_cast<size_t>(e.creationTimeT() & 1) +
                   static_cast<size_t>(EVP_CIPHER_get_key_length(e.cipher()));
        }
        return sum;
    }

protected:
    // No content manager here.
    vsk::Status _requestRemoteCSK(std::string_view) override { return vsk::Status(-13, CCryptoMessage()); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vskfuzz::initialise();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vskfuzz::initialise();
    static const std::string file = vskfuzz::scratchPath("fuzz.store");
    if (!vskfuzz::writeFile(file, data, size)) return 0;
    FuzzStore store(file);
    // A failed load keeps whatever keys it read, so they are touched either way.
    store.load();
    volatile size_t sink = store.checksum();
    (void)sink;
    // Errors left queued would count as memory kept between inputs.
    ERR_clear_error();
    return 0;
}
