// vskctl keystore create|list: an identity keystore with its own CA, and a
// listing of any PKCS#12 keystore.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PasswordInput.h"
#include "VskctlCommands.h"
#include "keys/OpenSSLCertManager.h"
#include "keys/PKCS12Keystore.h"
#include "core/ProviderConfiguration.h"

namespace {

struct Options {
    std::string file, subject, caPem;
    SecretText password;
};

bool parseOptions(const std::vector<std::string>& args, size_t from, Options& o) {
    PasswordInput passwordInput;
    std::string error;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i + 1 >= args.size()) {
            std::fprintf(stderr, "vskctl keystore: %s needs a value\n", a.c_str());
            return false;
        }
        const std::string& v = args[++i];
        if (a == "--file") o.file = v;
        else if (a == "--subject") o.subject = v;
        else if (a == "--ca-pem") o.caPem = v;
        else if (PasswordInput::isOption(a)) {
            if (!passwordInput.add(a, v, error)) {
                std::fprintf(stderr, "vskctl keystore: %s\n", error.c_str());
                return false;
            }
        } else {
            std::fprintf(stderr, "vskctl keystore: unexpected argument %s\n", a.c_str());
            return false;
        }
    }
    if (o.file.empty()) {
        std::fputs("vskctl keystore: --file is required\n", stderr);
        return false;
    }
    if (!passwordInput.read(o.password, error)) {
        std::fprintf(stderr, "vskctl keystore: %s\n", error.c_str());
        return false;
    }
    return true;
}

vsk::UniquePtr<EVP_PKEY> newRsaKey() { return vsk::UniquePtr<EVP_PKEY>(EVP_RSA_gen(2048)); }

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A positive random serial of `bytes` bytes; false (and a message) when the
// random generator fails: a predictable or repeated serial is never used.
bool setRandomSerial(X509* cert, size_t bytes) {
    unsigned char serial[20];
    if (bytes == 0 || bytes > sizeof serial || RAND_bytes(serial, static_cast<int>(bytes)) != 1) {
        std::fputs("vskctl keystore: the random generator failed; no serial number drawn\n", stderr);
        return false;
    }
    serial[0] &= 0x7F;
    vsk::UniquePtr<BIGNUM> bn(BN_bin2bn(serial, static_cast<int>(bytes), nullptr));
    OPENSSL_cleanse(serial, sizeof serial);
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

vsk::UniquePtr<X509> newCert(X509_NAME* subject, X509_NAME* issuerName, EVP_PKEY* publicKey, EVP_PKEY* signingKey,
                             X509* issuerCert, long days, bool ca, size_t serialBytes = 8) {
    vsk::UniquePtr<X509> cert(X509_new());
    if (!cert) return nullptr;
    X509_set_version(cert.get(), 2);
    if (!setRandomSerial(cert.get(), serialBytes)) return nullptr;
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), issuerName);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * days);
    X509_set_pubkey(cert.get(), publicKey);
    X509* issuer = issuerCert ? issuerCert : cert.get();
    bool ok = ca ? addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE") &&
                       addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign")
                 : addExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE") &&
                       addExtension(cert.get(), issuer, NID_key_usage, "digitalSignature,keyEncipherment,dataEncipherment");
    ok = ok && addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (!ok || !X509_sign(cert.get(), signingKey, EVP_sha256())) return nullptr;
    return cert;
}

std::string nameText(const X509_NAME* name) { 
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

int create(const Options& o) {
    if (o.subject.empty()) {
        std::fputs("vskctl keystore create: --subject DN is required\n", stderr);
        return 2;
    }
    if (std::filesystem::exists(o.file)) {
        std::fprintf(stderr, "vskctl keystore create: %s exists; not overwriting it\n", o.file.c_str());
        return 1;
    }
    OpenSSLCertManager names;
    vsk::UniquePtr<X509_NAME> subject = names.convertDN(o.subject);
    if (!subject) {
        std::fprintf(stderr, "vskctl keystore create: %s\n", names.getLastErrorMessage().format().c_str());
        return 1;
    }
    // The CA is named after the identity's organisation, with its own common name.
    vsk::UniquePtr<X509_NAME> caName(X509_NAME_dup(subject.get()));
    int cn;
    while ((cn = X509_NAME_get_index_by_NID(caName.get(), NID_commonName, -1)) >= 0)
        X509_NAME_ENTRY_free(X509_NAME_delete_entry(caName.get(), cn));
    X509_NAME_add_entry_by_NID(caName.get(), NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Installation CA"), -1, -1, 0);

    auto caKey = newRsaKey();
    auto idKey = newRsaKey();
    if (!caKey || !idKey) return 1;
    auto caCert = newCert(caName.get(), caName.get(), caKey.get(), caKey.get(), nullptr, 3650, true);
    if (!caCert) return 1;
    auto idCert = newCert(subject.get(), caName.get(), idKey.get(), caKey.get(), caCert.get(), 730, false);
    if (!idCert) return 1;

    PKCS12Keystore keystore(o.file, o.password.value);
    bool existed = false;
    if (keystore.rolloverCert(PKCS12Keystore::kCAAlias, caCert.get(), caKey.get(), true) != 0 ||
        keystore.rolloverCert(PKCS12Keystore::kEncryptionAlias, idCert.get(), idKey.get(), true) != 0 ||
        !keystore.saveNewKeystore(&existed)) {
        if (existed) {
            // Another create finished first: its keystore stays, this one is dropped.
            std::fprintf(stderr, "vskctl keystore create: %s was created meanwhile by another process; not overwriting it\n",
                         o.file.c_str());
        } else {
            std::fprintf(stderr, "vskctl keystore create: %s\n", keystore.getLastErrorMessage().format().c_str());
        }
        return 1;
    }
    std::printf("created %s\n  ca:         %s\n  encryption: %s\n", o.file.c_str(),
                nameText(X509_get_subject_name(caCert.get())).c_str(),
                nameText(X509_get_subject_name(idCert.get())).c_str());
    if (!o.caPem.empty()) {
        BIO* out = BIO_new_file(o.caPem.c_str(), "w");
        bool ok = out && PEM_write_bio_X509(out, caCert.get());
        BIO_free(out);
        if (!ok) {
            std::fprintf(stderr, "vskctl keystore create: cannot write %s\n", o.caPem.c_str());
            return 1;
        }
        std::printf("  CA certificate written to %s\n", o.caPem.c_str());
    }
    return 0;
}

// A new identity pair: a key of the same kind and size and a certificate
// under the same subject, issued by the keystore's own CA pair. The old pair
// stays in the history with its key, so that data encrypted to it still opens.
int rollover(const Options& o) {
    PKCS12Keystore keystore(o.file, o.password.value);
    if (!keystore.ensureLockedAndFresh()) {
        std::fprintf(stderr, "vskctl keystore rollover: %s\n", keystore.getLastErrorMessage().format().c_str());
        return 1;
    }
    auto fail = [&](const char* why) {
        std::fprintf(stderr, "vskctl keystore rollover: %s: %s\n", o.file.c_str(), why);
        keystore.unlock();
        return 1;
    };
    auto oldCert = keystore.getCert(PKCS12Keystore::kEncryptionAlias);
    auto oldKey = keystore.getPrivateKey(PKCS12Keystore::kEncryptionAlias);
    auto caCert = keystore.getCert(PKCS12Keystore::kCAAlias);
    auto caKey = keystore.getPrivateKey(PKCS12Keystore::kCAAlias);
    if (!oldCert || !oldKey) return fail("no identity pair under \"encryption\"");
    if (!caCert || !caKey) return fail("no CA pair under \"ca\" to issue the new certificate");
    if (EVP_PKEY_get_base_id(oldKey.get()) != EVP_PKEY_RSA) return fail("only RSA identities are renewed here");
    vsk::UniquePtr<EVP_PKEY> newKey(EVP_RSA_gen(static_cast<unsigned int>(EVP_PKEY_get_bits(oldKey.get()))));
    if (!newKey) return fail("cannot make a new key pair");
    // 16 random bytes, the size automatic CAs use.
    auto newCertificate = newCert(X509_get_subject_name(oldCert.get()), X509_get_subject_name(caCert.get()),
                                  newKey.get(), caKey.get(), caCert.get(), 730, false, 16);
    if (!newCertificate) return fail("cannot issue the new certificate");
    if (keystore.rolloverCert(PKCS12Keystore::kEncryptionAlias, newCertificate.get(), newKey.get(), true) != 0 ||
        !keystore.saveKeystore2()) {
        std::fprintf(stderr, "vskctl keystore rollover: %s\n", keystore.getLastErrorMessage().format().c_str());
        keystore.unlock();
        return 1;
    }
    keystore.unlock();
    vsk::UniquePtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(newCertificate.get()), nullptr));
    char* serialText = serial ? BN_bn2dec(serial.get()) : nullptr;
    std::printf("rolled over %s\n  encryption: %s, serial %s\n", o.file.c_str(),
                nameText(X509_get_subject_name(newCertificate.get())).c_str(), serialText ? serialText : "?");
    OPENSSL_free(serialText);
    return 0;
}

std::string hex(const unsigned char* p, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

void listBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& password, int depth) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        char* friendly = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
        std::string alias = friendly ? friendly : "";
        OPENSSL_free(friendly);
        const ASN1_OCTET_STRING* keyId = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) ?
            PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID)->value.octet_string : nullptr;
        std::string id = keyId ? hex(keyId->data, keyId->length) : std::string("-");
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_certBag: {
                vsk::UniquePtr<X509> cert(PKCS12_SAFEBAG_get1_cert(bag));
                if (!cert) break;
                vsk::UniquePtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
                char* serialText = serial ? BN_bn2dec(serial.get()) : nullptr;
                BIO* mem = BIO_new(BIO_s_mem());
                ASN1_TIME_print(mem, X509_get0_notAfter(cert.get()));
                char* notAfter = nullptr;
                long len = BIO_get_mem_data(mem, &notAfter);
                std::printf("certificate  alias \"%s\"\n    subject  %s\n    issuer   %s\n    serial   %s\n"
                            "    expires  %.*s%s\n    key id   %s\n",
                            alias.c_str(), nameText(X509_get_subject_name(cert.get())).c_str(),
                            nameText(X509_get_issuer_name(cert.get())).c_str(), serialText ? serialText : "?",
                            static_cast<int>(len), notAfter, OpenSSLCertManager::isExpired(cert.get()) ? " (expired)" : "",
                            id.c_str());
                OPENSSL_free(serialText);
                BIO_free(mem);
                break;
            }
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag:
                std::printf("private key  alias \"%s\"  key id %s\n", alias.c_str(), id.c_str());
                break;
            case NID_safeContentsBag:
                if (depth < 8) listBags(PKCS12_SAFEBAG_get0_safes(bag), password, depth + 1);
                break;
            default:
                break;
        }
    }
}

int list(const Options& o) {
    ProviderConfiguration::initialiseCrypto();
    BIO* in = BIO_new_file(o.file.c_str(), "rb");
    vsk::UniquePtr<PKCS12> p12(in ? d2i_PKCS12_bio(in, nullptr) : nullptr);
    BIO_free(in);
    if (!p12) {
        std::fprintf(stderr, "vskctl keystore list: %s is not a readable PKCS#12 keystore\n", o.file.c_str());
        return 1;
    }
    const char* pw = o.password.value.c_str();
    int pwLen = static_cast<int>(o.password.value.size());
    if (!PKCS12_verify_mac(p12.get(), pw, pwLen)) {
        if (!o.password.value.empty() || !PKCS12_verify_mac(p12.get(), nullptr, 0)) {
            std::fprintf(stderr, "vskctl keystore list: wrong password for %s\n", o.file.c_str());
            return 1;
        }
        pw = nullptr;
        pwLen = 0;
    }
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    if (!safes) return 1;
    std::printf("keystore %s\n", o.file.c_str());
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data) bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted) bags = PKCS12_unpack_p7encdata(p7, pw, pwLen);
        if (bags) listBags(bags, o.password.value, 0);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return 0;
}

}  // namespace

int commandKeystore(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "create" && args[0] != "list" && args[0] != "rollover")) {
        std::fputs("usage: vskctl keystore create --file F [PASSWORD] --subject DN [--ca-pem OUT]\n"
                   "       vskctl keystore list --file F [PASSWORD]\n"
                   "       vskctl keystore rollover --file F [PASSWORD]\n",
                   stderr);
        std::fputs(PasswordInput::kUsage, stderr);
        return 2;
    }
    Options o;
    if (!parseOptions(args, 1, o)) return 2;
    ProviderConfiguration::initialiseCrypto();
    if (args[0] == "rollover") return rollover(o);
    return args[0] == "create" ? create(o) : list(o);
}
