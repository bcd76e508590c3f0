/*
 * Builds the CA cache request messages and parses and authenticates the base64 answers to them. A
 * request holds the version and type bytes, a keyed digest over those two bytes, the digest name
 * and the locale, written into a buffer sized in advance. An answer is decoded, then walked
 * element by element into an Elements record that points into the decoded bytes, and checked for
 * repeated or missing elements. It is then authenticated by recomputing the keyed digest over
 * version, authenticator tag and payload and comparing the two. Only after that is the freshness
 * number or the certificate list read, and the caller's output is set only when everything
 * succeeded.
 */
#include "keys/CACacheMessage.h"

#include <openssl/err.h>

#include <climits>

#include "codec/ConstantTime.h"
#include "codec/DigestTable.h"
#include "codec/TokenReader.h"
#include "codec/TokenWriter.h"
#include "codec/VSKBase64.h"
#include "logging/VSKLog.h"

namespace {

void trace(const std::string& text) { logDebug(vsklog::kAuditPersistent, text); }

// The elements of one answer, pointing into its bytes.
struct Elements {
    // Stays 0 until read; walk accepts only 2 and 3, and the version decides both which elements
    // are allowed and which digest authenticates the answer.
    uint8_t version = 0;
    // Authenticator and payload point into the decoded vector, so an Elements record is usable
    // only while that vector lives.
    const uint8_t* authenticator = nullptr;
    uint32_t authenticatorLength = 0;
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    // The has* flags catch a second copy of an element, which makes the whole answer Malformed.
    bool hasPayload = false;
    bool hasLocale = false;
    std::string digestName;
    bool hasDigestName = false;
};

// `kind` is "freshness" or "get": it names the answer in the traces.
CACacheMessage::Result walk(const std::vector<uint8_t>& bytes, const char* kind, uint8_t authenticatorTag,
                            Elements& e) {
    using Result = CACacheMessage::Result;
    const std::string what = std::string("The CA cache ") + kind + " response";
    TokenReader in(bytes.data(), bytes.size());
    // An empty answer fails here too, because readByte has nothing to read, and it is reported as
    // BadVersion rather than Malformed.
    if (!in.readByte(e.version) || (e.version != 2 && e.version != 3)) {
        logTrace(vsklog::kAuditPersistent, what + " was of an incorrect version.");
        return Result::BadVersion;
    }
    // An error tag right after the version ends parsing at once. The four-byte length that follows
    // is read only for the trace; when fewer than four bytes remain, the count of remaining bytes
    // is traced instead.
    if (in.remaining() > 0 && in.position()[0] == CACacheMessage::kTagError) {
        trace(what + " reported an error occurred on the server side.");
        in.skip(1);
        uint32_t length = 0;
        if (!in.readInt(length)) length = static_cast<uint32_t>(in.remaining());
        if (std::string(kind) == "freshness")
            trace("OpenSSLCertManager:_parseFreshnessResp - msglen=" + std::to_string(length));
        return Result::ServerError;
    }
    // Every byte after the version must belong to a known element. Elements may come in any order,
    // and the loop ends only when the reader is exactly at the end.
    while (in.remaining() > 0) {
        uint8_t tag = 0;
        in.readByte(tag);
        const uint8_t* value = nullptr;
        uint32_t length = 0;
        // The authenticator tag depends on the kind: 0x02 for freshness, 0x04 for get. An
        // authenticator of the other kind therefore lands in the unknown-element branch.
        if (tag == authenticatorTag) {
            if (e.authenticator || !in.readLengthPrefixed(value, length)) return Result::Malformed;
            e.authenticator = value;
            e.authenticatorLength = length;
        } else if (tag == CACacheMessage::kTagPayload) {
            if (e.hasPayload || !in.readLengthPrefixed(value, length)) return Result::Malformed;
            e.payload = value;
            e.payloadLength = length;
            e.hasPayload = true;
        } else if (tag == CACacheMessage::kTagLocale) {
            uint8_t n = 0;
            // Locale is one length byte followed by that many bytes, which are skipped; its value
            // is not kept.
            if (e.hasLocale || !in.readByte(n) || !in.skip(n)) return Result::Malformed;
            e.hasLocale = true;
        } else if (tag == CACacheMessage::kTagDigestName && e.version == 3) {
            if (e.hasDigestName || !in.readLengthPrefixed(value, length)) return Result::Malformed;
            e.digestName.assign(reinterpret_cast<const char*>(value), length);
            e.hasDigestName = true;
        } else {
            trace("OpenSSLCertManager: unknown element " + std::to_string(tag) + " in " + what);
            return Result::Malformed;
        }
    }
    // A version 3 answer must name its digest, because answerDigest looks it up by that name.
    if (!e.authenticator || !e.hasPayload || (e.version == 3 && !e.hasDigestName)) return Result::Malformed;
    return Result::Ok;
}

// The digest that authenticates an answer of this version.
const EVP_MD* answerDigest(const Elements& e, bool fips) {
    // Version 2 answers carry no digest name, so the digest follows the local FIPS setting:
    // SHA-256 under FIPS, SHA-1 otherwise.
    if (e.version == 2) return fips ? EVP_sha256() : EVP_sha1();
    // A name that is not in the table gives a null digest, which checkAuthenticator turns into
    // Malformed.
    return DigestTable::digestAt(DigestTable::lookup(e.digestName));
}

CACacheMessage::Result checkAuthenticator(const Elements& e, uint8_t tag, const std::string& password, bool fips,
                                          const std::vector<std::pair<const uint8_t*, size_t>>& payload) {
    const EVP_MD* digest = answerDigest(e, fips);
    if (!digest) {
        trace("OpenSSLCertManager: the CA cache response names an unknown digest");
        return CACacheMessage::Result::Malformed;
    }
    // Version and authenticator tag come first in the digested bytes. An authenticator made for a
    // get answer therefore cannot pass as a freshness answer, even when the payload bytes are the
    // same.
    const uint8_t head[2] = {e.version, tag};
    std::vector<std::pair<const uint8_t*, size_t>> parts{{head, sizeof head}};
    // For a get answer, the parts are the certificate DER bytes in order, without their length
    // prefixes.
    parts.insert(parts.end(), payload.begin(), payload.end());
    std::vector<uint8_t> expected;
    // Both a digest failure and a mismatch give BadAuthenticator. The comparison does not stop at
    // the first differing byte.
    if (!CACacheMessage::authenticator(digest, password, parts, expected) ||
        !vsk::constantTimeEquals(expected.data(), expected.size(), e.authenticator, e.authenticatorLength)) {
        trace("OpenSSLCertManager: the CA cache response's authenticator does not match");
        return CACacheMessage::Result::BadAuthenticator;
    }
    return CACacheMessage::Result::Ok;
}

bool decodeAnswer(const std::string& response, std::vector<uint8_t>& bytes) {
    return VSKBase64::decode(response, bytes);
}

}  // namespace

// Two rounds over one context: inner = H(password || parts in order), then outer = H(password ||
// inner). The context is reinitialised between the rounds. Because the calls are joined with &&,
// the first failing call skips all later ones. On failure, out is left untouched.
bool CACacheMessage::authenticator(const EVP_MD* digest, const std::string& password,
                                   const std::vector<std::pair<const uint8_t*, size_t>>& parts,
                                   std::vector<uint8_t>& out) {
    if (!digest) return false;
    // When the context cannot be allocated, ok starts false and no digest call is made.
    vsk::UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned int innerLength = 0;
    unsigned char outer[EVP_MAX_MD_SIZE];
    unsigned int outerLength = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), digest, nullptr) &&
              EVP_DigestUpdate(ctx.get(), password.data(), password.size());
    for (const auto& part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.first, part.second);
    ok = ok && EVP_DigestFinal_ex(ctx.get(), inner, &innerLength) &&
         EVP_DigestInit_ex(ctx.get(), digest, nullptr) &&
         EVP_DigestUpdate(ctx.get(), password.data(), password.size()) &&
         EVP_DigestUpdate(ctx.get(), inner, innerLength) && EVP_DigestFinal_ex(ctx.get(), outer, &outerLength);
    // The inner digest is derived from the password, so it is wiped whether or not the rounds
    // succeeded.
    OPENSSL_cleanse(inner, sizeof inner);
    if (!ok) {
        // The OpenSSL error queue is emptied so that this failure does not show up in later checks
        // of that queue.
        ERR_clear_error();
        return false;
    }
    out.assign(outer, outer + outerLength);
    return true;
}

bool CACacheMessage::makeMsgReq(const std::string& password, uint8_t type, const std::string& digestName,
                                std::vector<uint8_t>& out, const std::string& locale) {
    // An unknown digestName gives a null digest, and authenticator then returns false.
    const EVP_MD* digest = DigestTable::digestAt(DigestTable::lookup(digestName));
    const uint8_t head[2] = {kRequestVersion, type};
    std::vector<uint8_t> auth;
    // The authenticator covers only the version and type bytes, not the digest name or locale. The
    // locale length is written as a single byte, which is why anything over 255 bytes is refused.
    if (!authenticator(digest, password, {{head, sizeof head}}, auth) || locale.size() > 255) return false;
    // Each length-prefixed field takes a four-byte length. For example, SHA1 (20-byte
    // authenticator, 4-byte name) with "en_US" gives 2+4+20+1+4+4+1+1+5 = 42 bytes.
    std::vector<uint8_t> message(2 + 4 + auth.size() + 1 + 4 + digestName.size() + 1 + 1 + locale.size());
    TokenWriter w(message.data(), message.size());
    w.writeByte(kRequestVersion);
    w.writeByte(type);
    w.writeLengthPrefixed(auth.data(), auth.size());
    w.writeByte(kTagDigestName);
    w.writeLengthPrefixed(digestName.data(), digestName.size());
    w.writeByte(kTagLocale);
    w.writeByte(static_cast<uint8_t>(locale.size()));
    w.writeBytes(locale.data(), locale.size());
    // The writer must fill the buffer exactly, so this sizing and the writes above must change
    // together. out is replaced only on success.
    if (!w.ok() || w.written() != message.size()) return false;
    out.swap(message);
    return true;
}

CACacheMessage::Result CACacheMessage::parseFreshnessResp(const std::string& response, const std::string& password,
                                                          bool fips, uint32_t& freshness) {
    std::vector<uint8_t> bytes;
    // The text is base64 once more at this point; the SOAP layer has already decoded one layer.
    if (!decodeAnswer(response, bytes)) return Result::NotBase64;
    Elements e;
    Result walked = walk(bytes, "freshness", kTagFreshnessAuthenticator, e);
    if (walked != Result::Ok) return walked;
    trace("OpenSSLCertManager:_parseFreshnessResp - got freshness.");
    // The payload must be exactly four bytes. Any other length is Malformed before authentication
    // is tried.
    if (e.payloadLength != 4) return Result::Malformed;
    Result checked = checkAuthenticator(e, kTagFreshnessAuthenticator, password, fips, {{e.payload, 4}});
    if (checked != Result::Ok) return checked;
    TokenReader value(e.payload, 4);
    // freshness is written only after the authenticator has matched.
    value.readInt(freshness);
    return Result::Ok;
}

CACacheMessage::Result CACacheMessage::parseGetResp(const std::string& response, const std::string& password,
                                                    bool fips, std::vector<vsk::UniquePtr<X509>>& certificates) {
    std::vector<uint8_t> bytes;
    if (!decodeAnswer(response, bytes)) return Result::NotBase64;
    Elements e;
    Result walked = walk(bytes, "get", kTagGetAuthenticator, e);
    if (walked != Result::Ok) return walked;

    // The run of certificates must fill the element exactly; each DER must
    // fill its own length.
    std::vector<std::pair<const uint8_t*, size_t>> ders;
    // The payload is a run of length-prefixed DERs that must end exactly at the payload's end.
    TokenReader run(e.payload, e.payloadLength);
    while (run.remaining() > 0) {
        const uint8_t* der = nullptr;
        uint32_t length = 0;
        // The count is checked before each read, so the 1001st certificate is refused. Zero
        // lengths are refused, as are lengths that do not fit the long that d2i_X509 takes.
        if (ders.size() >= kMaxCertificates || !run.readLengthPrefixed(der, length) || length == 0 ||
            length > static_cast<uint32_t>(LONG_MAX))
            return Result::Malformed;
        ders.emplace_back(der, length);
    }
    // Authentication comes before any DER is decoded, so d2i_X509 only ever sees bytes whose
    // authenticator matched.
    Result checked = checkAuthenticator(e, kTagGetAuthenticator, password, fips, ders);
    if (checked != Result::Ok) return checked;

    std::vector<vsk::UniquePtr<X509>> parsed;
    for (const auto& der : ders) {
        const unsigned char* p = der.first;
        vsk::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.second)));
        // Each certificate must use all of its own bytes; trailing bytes after a valid DER also
        // make the answer Malformed.
        if (!cert || p != der.first + der.second) {
            ERR_clear_error();
            trace("OpenSSLCertManager: a certificate of the CA cache get response does not decode");
            return Result::Malformed;
        }
        parsed.push_back(std::move(cert));
    }
    // The caller's vector is replaced only when every certificate has decoded; on any failure it
    // is left as it was.
    certificates = std::move(parsed);
    return Result::Ok;
}
