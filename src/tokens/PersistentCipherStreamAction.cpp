/*
 * Encrypts a file under the current CSK piece by piece, over a series of protect calls. The first
 * protect call opens the output file and writes four magic bytes, a version byte, a big-endian
 * header length and then the header. The header is a CSK EncryptedData of no data, and the cipher
 * context it leaves keyed carries the stream. Each later call whose location is not "file"
 * encrypts its input through that context and appends it. A call with location "file" finalises
 * the cipher, commits the file and closes the stream. Failures and destruction of an unfinished
 * stream discard the file and reset the context. Decryption is not offered.
 */
#include "tokens/PersistentCipherStreamAction.h"

#include "keys/OpenSSLCertManager.h"
#include "core/MessageIds.h"

namespace {

const char kTracePrefix[] = "PersistentCipherStreamAction::protectData: ";

}  // namespace

// Built once, on the first call. The settings are the base action's, so location and
// outputFilename steer this action too.
const vsk::ActionDescription& PersistentCipherStreamAction::description() {
    static const vsk::ActionDescription d = [] {
        vsk::ActionDescription d;
        d.name = "CipherStream";
        d.meaning = "a file encrypted under the CSK piece by piece";
        d.construct = &PersistentCipherStreamAction::create;
        d.steps = vsk::kConfiguration | vsk::kCSKConfiguration;
        d.settings = settingDescriptions();
        return d;
    }();
    return d;
}

// The context made here is the caller-side context handed to the base encryption step, so it keeps
// the stream's key and IV between protect calls.
PersistentCipherStreamAction::PersistentCipherStreamAction(void* hostContext, ProviderAllocFunction allocator)
    : PersistentCSKEncryptAction(hostContext, allocator, description()), m_cipherContext(EVP_CIPHER_CTX_new()) {}

// A stream that was opened but never finished is discarded, not committed.
PersistentCipherStreamAction::~PersistentCipherStreamAction() { _closeStream(); }

std::unique_ptr<IOpenSSLProviderImpl> PersistentCipherStreamAction::create(void* hostContext,
                                                                           ProviderAllocFunction allocator) {
    return std::make_unique<PersistentCipherStreamAction>(hostContext, allocator);
}

int32_t PersistentCipherStreamAction::unprotectData(ProviderBuffer* /*input*/, ProviderBuffer* output,
                                                    char** errorDocument) {
    return notOffered(output, errorDocument);
}

int32_t PersistentCipherStreamAction::protectData(ProviderBuffer* input, ProviderBuffer* output,
                                                  char** errorDocument) {
    const int32_t opened = openOperation(input, output, errorDocument, kOutputResult);
    if (opened != VSK_S_OK) return opened;

    // The stream opens on whichever call comes first, including one that also finishes it. A lone
    // call with location "file" therefore yields only the header and the cipher's final output.
    if (!m_bStreamOpen) {
        int32_t status = _openStream(errorDocument);
        if (status < 0) return status;
    }

    const uint8_t* data = input->data;
    const size_t length = data ? static_cast<size_t>(input->length) : 0;
    const int blockSize = EVP_CIPHER_CTX_get_block_size(m_cipherContext.get());
    const size_t block = blockSize > 0 ? static_cast<size_t>(blockSize) : 1;
    // Keeps the length plus the cipher's overshoot within the int that EVP_EncryptUpdate takes and
    // returns. With a 16-byte block the limit is 2147483647 - 160 = 2147483487 bytes.
    if (length >= 0x7FFFFFFFull - 10 * block) {
        trace(std::string(kTracePrefix) + "piece too large");
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    // Finishing ignores this call's input: those bytes are not encrypted.
    if (settings().location == "file") return _finishStream(errorDocument);
    // An empty piece writes nothing and leaves the stream open.
    if (length == 0) return VSK_E_NOT_IMPLEMENTED;
    return _appendPiece(data, length, errorDocument);
}

int32_t PersistentCipherStreamAction::_openStream(char** errorDocument) {
    if (settings().outputFilename.empty()) return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kNoOutputFile), errorDocument);
    m_streamFilename = settings().outputFilename;
    if (!m_file.open(m_streamFilename)) {
        trace(std::string(kTracePrefix) + "cannot open '" + m_streamFilename + "': " + m_file.getLastErrorMessage());
        return reportError(
            VSK_E_CRYPTO,
            CCryptoMessage(vsk::msg::kOutputFileNotWritten).add(m_streamFilename).add(std::to_string(VSK_E_CRYPTO)),
            errorDocument);
    }

    // The header is a CSK encryption result of no data; the context it
    // leaves keyed with the same cipher, key and IV encrypts the stream.
    vsk::Result<std::shared_ptr<const CskEntry>> current = certManager().getCSK();
    if (!current) {
        _closeStream();
        return reportError(VSK_E_CRYPTO, current.message(), errorDocument);
    }
    const std::shared_ptr<const CskEntry> csk = std::move(current);
    std::vector<uint8_t> header;
    // If the constructor's context allocation failed, this is reported as an encryption failure.
    int32_t status = m_cipherContext
                         ? _makeEncryptedData(*csk, nullptr, 0, m_cipherContext.get(), header, errorDocument)
                         : reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    if (status < 0) {
        _closeStream();
        return status;
    }
    // Example: a 300-byte header gives the length bytes 00 00 01 2C after the magic and version.
    const uint32_t n = static_cast<uint32_t>(header.size());
    uint8_t framing[9] = {static_cast<uint8_t>(kMagic[0]), static_cast<uint8_t>(kMagic[1]),
                          static_cast<uint8_t>(kMagic[2]), static_cast<uint8_t>(kMagic[3]),
                          kVersion,
                          static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    // _writeFailed closes the stream itself, so the open flag is never set on this path.
    if (!_write(framing, sizeof framing) || !_write(header.data(), header.size())) return _writeFailed(errorDocument);
    m_bStreamOpen = true;
    return VSK_S_OK;
}

int32_t PersistentCipherStreamAction::_appendPiece(const uint8_t* data, size_t length, char** errorDocument) {
    const int blockSize = EVP_CIPHER_CTX_get_block_size(m_cipherContext.get());
    // EVP_EncryptUpdate can emit up to one block more than it is given, from bytes held back by
    // earlier calls. The buffer only ever grows.
    const size_t needed = length + static_cast<size_t>(blockSize > 0 ? blockSize : 1);
    try {
        if (m_work.size() < needed) m_work.resize(needed);
    } catch (...) {
        _closeStream();
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    int produced = 0;
    if (EVP_EncryptUpdate(m_cipherContext.get(), m_work.data(), &produced, data, static_cast<int>(length)) != 1) {
        _closeStream();
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    if (!_write(m_work.data(), static_cast<size_t>(produced))) return _writeFailed(errorDocument);
    return VSK_S_OK;
}

int32_t PersistentCipherStreamAction::_finishStream(char** errorDocument) {
    // The final output is at most one block, so EVP_MAX_BLOCK_LENGTH bytes are enough.
    uint8_t last[EVP_MAX_BLOCK_LENGTH];
    int produced = 0;
    if (EVP_EncryptFinal_ex(m_cipherContext.get(), last, &produced) != 1) {
        _closeStream();
        return reportError(VSK_E_CRYPTO, CCryptoMessage(vsk::msg::kEncryptFailed), errorDocument);
    }
    // The file is committed only after the last block is written.
    if (!_write(last, static_cast<size_t>(produced)) || !m_file.commit()) return _writeFailed(errorDocument);
    _closeStream();
    return VSK_S_OK;
}

bool PersistentCipherStreamAction::_write(const void* data, size_t length) {
    return m_file.write(data, length);
}

int32_t PersistentCipherStreamAction::_writeFailed(char** errorDocument) {
    trace(std::string(kTracePrefix) + "cannot write '" + m_streamFilename + "': " + m_file.getLastErrorMessage());
    _closeStream();
    return reportError(
        VSK_E_CRYPTO,
        CCryptoMessage(vsk::msg::kOutputFileNotWritten).add(m_streamFilename).add(std::to_string(VSK_E_CRYPTO)),
        errorDocument);
}

void PersistentCipherStreamAction::_closeStream() {
    m_file.discard();
    // Resetting drops the key and IV, so the next protect call builds a fresh header under
    // whichever CSK is current then.
    if (m_cipherContext) EVP_CIPHER_CTX_reset(m_cipherContext.get());
    m_bStreamOpen = false;
}
