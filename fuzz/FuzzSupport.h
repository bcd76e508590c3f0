// Shared set-up of the fuzz targets and of the seed generator: one throwaway
// installation per process with fixed key material (a CSK store, an identity
// keystore, a machine id), the provider initialised through its C table, and
// sessions configured once and reused, so that each input reaches its parser
// without set-up work of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keys/CSKEncodingImpl.h"
#include "keys/CSKStoreReader.h"
#include "vsk/provider.h"

namespace vskfuzz {

constexpr const char* kCSKPassword = "fuzz-csk-password";
constexpr const char* kKeystorePassword = "fuzz-keystore-password";
constexpr const char* kIdentityDN = "C=CA, O=Fuzz Test, CN=Fuzz Server Identity";
constexpr const char* kValidDomain = "example.com";

// Idempotent; every target calls it before its first input. Aborts when the
// installation cannot be made (a harness fault, not a finding).
void initialise();

const ProviderInterface& table();

// A path inside the installation root.
std::string installPath(const std::string& relative);
// A file of this process for inputs a parser only takes from a file.
std::string scratchPath(const std::string& name);
bool writeFile(const std::string& path, const uint8_t* data, size_t size);
bool writeFile(const std::string& path, const std::string& data);

// Every name of the session's action table, refused ones included, in table order.
const std::vector<std::string>& actionNames();
// A set-info document that configures `action` with the fixed key material
// (for a refused name only the name).
std::string configurationDocument(const std::string& action);

// A session configured with `document`, opened on first use and kept for the
// life of the process; null when the configuration fails. An empty document
// gives a session that holds the initial get-info action.
ProviderSessionHandle configuredSession(const std::string& document);
// The same for a configuration that must work: a failure is a fault of the
// harness, and aborts.
ProviderSessionHandle requiredSession(const std::string& document);
ProviderSessionHandle openSession();
// Opens and closes enough sessions that the provider's pool of closed
// session blocks is full: from then on a session per input allocates no
// block of its own, and libFuzzer does not see a block outlive an input
// (which would make it run the whole-heap leak check after each one).
void warmSessionPool();
void closeSession(ProviderSessionHandle session);

int32_t setInfo(ProviderSessionHandle session, const std::string& document);
// The answer in `result` (when non-null).
int32_t getInfo(ProviderSessionHandle session, const std::string& query, std::string* result = nullptr);
// Protect or unprotect `input`; `second` (may be null) goes in the output
// descriptor, where the actions that take two buffers read their second one.
// What the provider hands back goes to `result` (when non-null) and is freed.
int32_t call(bool protect, ProviderSessionHandle session, const uint8_t* input, size_t inputLength,
             const uint8_t* second, size_t secondLength, std::string* result = nullptr);

// The sessions of the token-unprotect target: one configured action each.
struct TokenSession {
    const char* action;
    std::string document;
    bool twoBuffers;  // unprotect reads a second buffer
    bool fileInput;   // unprotect takes a file name: the target writes its input to files
};
const std::vector<TokenSession>& tokenSessions();

// The PKCS#7 actions whose unprotect the PKCS#7 target reaches.
const std::vector<std::string>& pkcs7Actions();

// The ValidateURL configurations: filter on with a domain list, filter on
// with none.
const std::vector<std::string>& validateURLDocuments();

// The identity keystore and the CSK store of the installation.
std::string keystoreFile();
std::string cskStoreFile();

// Splits `rest` into two buffers by a little-endian u16 length in its first
// two bytes: the first buffer is that many bytes after them and the second
// what follows. With fewer bytes than declared, all of it is the first
// buffer and there is no second one.
struct Split {
    const uint8_t* first = nullptr;
    size_t firstLength = 0;
    const uint8_t* second = nullptr;
    size_t secondLength = 0;
    bool hasSecond = false;
};
Split splitInput(const uint8_t* data, size_t size);
// The inverse, for seeds.
std::string joinInput(const std::string& first, const std::string* second);


// A CSK store reader with no content manager behind it, for the targets that
// load store files.
class FuzzStore : public CSKStoreReader {
public:
    explicit FuzzStore(const std::string& file);

    int32_t load();
    // Touches every key read, so that a bad length shows up here.
    size_t checksum();

protected:
    vsk::Status _requestRemoteCSK(std::string_view) override;
};

// Stands in for the identity's private key: the answer's "ciphertext" is the
// entry itself, so mutated entries reach the decoder. Requests are a fixed
// blob, or refused when `makesRequests` is false.
class PassThroughEncoding : public CSKEncodingImpl {
public:
    explicit PassThroughEncoding(bool makesRequests) : m_makesRequests(makesRequests) {}
    int32_t getEncodedReq(std::string_view, std::vector<uint8_t>& out, const std::string&,
                          const std::string&) override {
        if (!m_makesRequests) {
            out.clear();
            return -13;
        }
        out.assign(64, 0x42);
        return 0;
    }
    int32_t decrypt(const uint8_t* blobIn, size_t length, CskSecretBytes& blobOut) override {
        blobOut.assign(blobIn, blobIn + length);
        return length > 0 ? 0 : -13;
    }
    const CCryptoMessage& getLastErrorMessage() const override { return m_message; }

private:
    bool m_makesRequests;
    CCryptoMessage m_message;
};

}  // namespace vskfuzz
