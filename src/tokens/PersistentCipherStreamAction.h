// "CipherStream": a stream of data encrypted under the installation's current
// CSK into a file, piece by piece. The file starts with "CESH", a version
// byte, a big-endian header length and the header: a CSK encryption result
// (which names the CSK and carries the cipher and IV) whose cipher context
// then goes on to encrypt the stream's pieces.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/AtomicOutputFile.h"
#include "platform/VSKUniquePtr.h"
#include "tokens/PersistentCSKEncryptAction.h"

class PersistentCipherStreamAction : public PersistentCSKEncryptAction {
public:
    PersistentCipherStreamAction(void* hostContext, ProviderAllocFunction allocator);
    ~PersistentCipherStreamAction() override;

    static std::unique_ptr<IOpenSSLProviderImpl> create(void* hostContext, ProviderAllocFunction allocator);
    static const vsk::ActionDescription& description();

    static constexpr char kMagic[4] = {'C', 'E', 'S', 'H'};
    static constexpr uint8_t kVersion = 1;

    // One piece per call: `location` "file" ends the stream (its input is not
    // encrypted), anything else appends the piece.
    int32_t protectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;
    // Not offered: -11.
    int32_t unprotectData(ProviderBuffer* input, ProviderBuffer* output, char** errorDocument) override;

private:
    // Opens the output file and writes the framing and the header.
    int32_t _openStream(char** errorDocument);
    // Encrypts one piece and appends it.
    int32_t _appendPiece(const uint8_t* data, size_t length, char** errorDocument);
    // Writes the final block and puts the file in place of the output.
    int32_t _finishStream(char** errorDocument);
    bool _write(const void* data, size_t length);
    // Drops the unfinished file (any earlier output stays) and forgets the key.
    void _closeStream();
    int32_t _writeFailed(char** errorDocument);

    std::string m_streamFilename;  // the file the open stream writes
    AtomicOutputFile m_file;  // takes the output's place when the stream ends
    bool m_bStreamOpen = false;
    vsk::UniquePtr<EVP_CIPHER_CTX> m_cipherContext;
    std::vector<uint8_t> m_work;
};
