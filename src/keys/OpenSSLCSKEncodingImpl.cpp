/*
 * Builds the signed request for a CSK and decrypts the response. getEncodedReq renews the
 * encryption identity if it is due, then packs the local IPv4 address, the names, that identity's
 * certificate and the optional key id into a tagged record. It then renews the signing identity
 * and signs the record as binary PKCS#7 DER. decrypt opens a response with the encryption
 * identity's private key. Both methods share m_certManager, reset m_lastError at their start,
 * trace through CallTrace, and return 0 or -13.
 */
#include "keys/OpenSSLCSKEncodingImpl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "codec/VSKBase64.h"
#include "core/MessageIds.h"
#include "keys/OpenSSLCertManager.h"
#include "logging/CallTrace.h"
#include "logging/VSKLog.h"
#include "platform/VSKUniquePtr.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kCrypto = -13;

// The record starts with the format byte, and each field follows as a tag and a length.
constexpr uint8_t kFormat = 0x02;
constexpr uint8_t kTagAddress = 0x02;
constexpr uint8_t kTagNames = 0x01;
constexpr uint8_t kTagCertificate = 0x04;
constexpr uint8_t kTagIdentifier = 0x03;

const char kNameRequest[] = "OpenSSLCSKEncodingImpl::getEncodedReq";
const char kNameDecrypt[] = "OpenSSLCSKEncodingImpl::decrypt";

void trace(const char* name, const std::string& text) { logDebugNamed(vsklog::kAuditPersistent, text.c_str(), name); }

// Callers test this before they build base64 text, so that text is only built when it will be
// written.
bool tracing() { return vsklog::isLogging(vsklog::kAuditPersistent, vsklog::kLevelDebug); }

// The first i2d_X509 call only measures the encoding and the second one writes it. An empty result
// means failure, and callers treat it as such.
std::vector<uint8_t> derOf(X509* cert) {
    std::vector<uint8_t> der;
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return der;
    der.resize(static_cast<size_t>(length));
    unsigned char* p = der.data();
    if (i2d_X509(cert, &p) != length) der.clear();
    return der;
}

}  // namespace

// The layout is 02, then 02 04 and the four address bytes, then 01 n and "locale|installation",
// then 04, a four-byte length and the DER, then 03 m and the id when one is given. An address of 0
// gives an empty record and still succeeds.
bool OpenSSLCSKEncodingImpl::buildRequestRecord(uint32_t addressNetworkOrder, const std::string& productLocale,
                                                const std::string& installationId,
                                                const std::vector<uint8_t>& certificateDer, std::string_view id,
                                                std::vector<uint8_t>& out) {
    out.clear();
    if (addressNetworkOrder == 0) return true;
    const size_t names = productLocale.size() + 1 + installationId.size();
    // The names and the id each have a one-byte length, so neither may exceed 255 bytes; the
    // certificate has a four-byte length.
    if (names > 0xFF || id.size() > 0xFF || certificateDer.size() > 0xFFFFFFFFu) return false;
    // The 16 counts the fixed bytes: format, address tag and length, four address bytes, names tag
    // and length, certificate tag, four length bytes, and id tag and length.
    out.reserve(16 + names + certificateDer.size() + id.size());
    out.push_back(kFormat);
    out.push_back(kTagAddress);
    out.push_back(4);
    uint8_t address[4];
    std::memcpy(address, &addressNetworkOrder, 4);  // already in network order: copied as it is
    out.insert(out.end(), address, address + 4);
    out.push_back(kTagNames);
    out.push_back(static_cast<uint8_t>(names));
    out.insert(out.end(), productLocale.begin(), productLocale.end());
    out.push_back('|');
    out.insert(out.end(), installationId.begin(), installationId.end());
    out.push_back(kTagCertificate);
    const uint32_t c = static_cast<uint32_t>(certificateDer.size());
    // The length is written low byte first, so a 0x0102-byte certificate gives 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(c >> shift));
    out.insert(out.end(), certificateDer.begin(), certificateDer.end());
    if (!id.empty()) {
        out.push_back(kTagIdentifier);
        out.push_back(static_cast<uint8_t>(id.size()));
        out.insert(out.end(), id.begin(), id.end());
    }
    return true;
}

namespace {

// Takes an accessor's value; without one, keeps its cause (if it names one).
template <class T>
bool take(vsk::Result<T>&& result, T& out, CCryptoMessage& error) {
    // When the failure carries no message, `error` keeps its earlier value, which was reset at the
    // start of the call.
    if (!result) {
        if (result.message().isSet()) error = result.message();
        return false;
    }
    out = std::move(result).value();
    return true;
}

}  // namespace

uint32_t OpenSSLCSKEncodingImpl::localIPv4Address() {
    char name[1024];
    std::memset(name, 0, sizeof name);
    // gethostname is given one byte less than the buffer, so the zeroed last byte always ends the
    // name. A failed call or an empty name falls back to "localhost".
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) std::strcpy(name, "localhost");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 0;
    uint32_t address = 0;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        // Only the first IPv4 entry is used; it stays in network order. No usable entry leaves 0.
        address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        break;
    }
    freeaddrinfo(found);
    return address;
}

int32_t OpenSSLCSKEncodingImpl::getEncodedReq(std::string_view id, std::vector<uint8_t>& out,
                                              const std::string& productLocale, const std::string& installationId) {
    out.clear();
    CallTrace call;
    call.begin(vsklog::kAuditPersistent, kNameRequest);
    if (call.isOn()) {
        const std::string digest = VSKBase64::encode(reinterpret_cast<const uint8_t*>(id.data()), id.size());
        call.addParameter("digest", digest.c_str(), nullptr);
        call.addParameter("productLocale", productLocale.c_str(), nullptr);
        call.addParameter("installationId", installationId.c_str(), nullptr);
    }
    call.callStart();
    // Some failures below set no message (no cert manager, no DER, a record that is too long,
    // failed signing), so m_lastError then stays empty.
    m_lastError = CCryptoMessage();
    auto fail = [&call]() {
        call.callEnd(kCrypto);
        return kCrypto;
    };
    if (!m_certManager) return fail();

    // A result of 0 makes buildRequestRecord produce the empty record.
    const uint32_t address = localIPv4Address();

    // An identity due for renewal is renewed before its certificate goes out.
    vsk::Status fresh = m_certManager->checkForEncryptionCertExpiry();
    if (!fresh) {
        m_lastError = fresh.message();
        return fail();
    }
    vsk::UniquePtr<X509> encryptionCert;
    if (!take(m_certManager->getEncryptionIdentityCert(), encryptionCert, m_lastError)) return fail();
    std::vector<uint8_t> certificateDer = derOf(encryptionCert.get());
    std::vector<uint8_t> record;
    if (certificateDer.empty() ||
        !buildRequestRecord(address, productLocale, installationId, certificateDer, id, record)) {
        return fail();
    }

    fresh = m_certManager->checkForSigningCertExpiry();
    if (!fresh) {
        m_lastError = fresh.message();
        return fail();
    }
    vsk::UniquePtr<X509> signingCert;
    vsk::UniquePtr<EVP_PKEY> signingKey;
    if (!take(m_certManager->getSigningIdentityCert(), signingCert, m_lastError) ||
        !take(m_certManager->getSigningIdentityPrivateKey(), signingKey, m_lastError)) {
        return fail();
    }

    // A host without an IPv4 address sends an empty record (a memory BIO
    // refuses a null buffer, even an empty one).
    static const uint8_t kNothing = 0;
    vsk::UniquePtr<BIO> content(
        BIO_new_mem_buf(record.empty() ? &kNothing : record.data(), static_cast<int>(record.size())));
    vsk::UniquePtr<PKCS7> signedData(
        content ? PKCS7_sign(signingCert.get(), signingKey.get(), nullptr, content.get(), PKCS7_BINARY) : nullptr);
    int length = signedData ? i2d_PKCS7(signedData.get(), nullptr) : 0;
    if (length <= 0) {
        // OpenSSL's error queue is cleared so these errors do not show up in later calls.
        ERR_clear_error();
        return fail();
    }
    out.resize(static_cast<size_t>(length));
    unsigned char* p = out.data();
    if (i2d_PKCS7(signedData.get(), &p) != length) {
        out.clear();
        ERR_clear_error();
        return fail();
    }
    if (tracing()) trace(kNameRequest, "blob: " + VSKBase64::encode(out));
    call.callEnd(kOk);
    return kOk;
}

// blobOut is cleared first, so any failure leaves it empty.
int32_t OpenSSLCSKEncodingImpl::decrypt(const uint8_t* blobIn, size_t length, CskSecretBytes& blobOut) {
    blobOut.clear();
    CallTrace call;
    call.begin(vsklog::kAuditPersistent, kNameDecrypt);
    // A null input is traced as empty.
    if (call.isOn()) call.addParameter("blobIn", VSKBase64::encode(blobIn, blobIn ? length : 0).c_str(), nullptr);
    call.callStart();
    m_lastError = CCryptoMessage();
    auto fail = [&call]() {
        call.callEnd(kCrypto);
        return kCrypto;
    };
    if (!m_certManager) return fail();
    vsk::UniquePtr<EVP_PKEY> key;
    if (!take(m_certManager->getEncryptionIdentityPrivateKey(), key, m_lastError)) return fail();
    vsk::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t outLength = 0;
    // The first EVP_PKEY_decrypt call, with no output buffer, only sizes the output. The second
    // writes the plaintext and sets its real length, which can be shorter, so the buffer is
    // resized again. A null or empty blob fails before any decryption.
    bool ok = ctx && blobIn && length > 0 && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_decrypt(ctx.get(), nullptr, &outLength, blobIn, length) == 1;
    if (ok) {
        blobOut.resize(outLength);
        ok = EVP_PKEY_decrypt(ctx.get(), blobOut.data(), &outLength, blobIn, length) == 1;
        if (ok) blobOut.resize(outLength);
    }
    if (!ok) {
        blobOut.clear();
        ERR_clear_error();
        // Every decryption failure is reported with the same message, whatever OpenSSL's cause.
        m_lastError = CCryptoMessage(vsk::msg::kCskResponseNotDecrypted);
        return fail();
    }
    // The plaintext is a key: only its length is traced.
    if (tracing()) trace(kNameDecrypt, "blobOut: " + std::to_string(blobOut.size()) + " bytes");
    call.callEnd(kOk);
    return kOk;
}
