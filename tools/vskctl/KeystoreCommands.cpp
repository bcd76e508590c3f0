// vskctl keystore create|list|rollover|renew|export: an identity keystore
// with its own CA, a listing of any PKCS#12 keystore, a new identity pair
// from the keystore's own CA or from the automatic CA, and the chain as PEM.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "JsonText.h"
#include "PasswordInput.h"
#include "VskctlCommands.h"
#include "keys/CertificateRollover.h"
#include "keys/OpenSSLCertManager.h"
#include "keys/PKCS12Keystore.h"
#include "core/ProviderConfiguration.h"
#include "platform/AtomicOutputFile.h"
#include "transport/AutoCAClient.h"

namespace {

// The settings every verb shares, filled once by parseOptions before the verb runs: file is the
// keystore path, subject and caPem are read only by create, and json is true only when --format is
// exactly "json".
struct Options {
    std::string file, subject, caPem;
    bool json = false;
    SecretText password;
};

// Copies the raw option values without checking them; only the password read can fail, and then
// the message is printed here and false makes commandKeystore exit with code 2 before any verb
// runs.
bool parseOptions(const ParsedArgs& args, Options& o) {
    o.file = args.value("file");
    o.subject = args.value("subject");
    o.caPem = args.value("ca-pem");
    o.json = args.value("format") == "json";
    std::string error;
    if (!readPassword(args, o.password, error)) {
        std::fprintf(stderr, "vskctl keystore: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Strips only spaces and tabs, and only at the ends: "  CN \t" gives "CN", while "O=A B" keeps its
// inner blank; an empty or all-blank text gives an empty string.
std::string trimBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits a subject as the operator types it: the slash form the tool prints
// (/C=CA/O=Example/CN=host1) or the comma form (C=CA, O=Example, CN=host1). A
// backslash takes the next character as it is (\, \/ \\).
bool splitSubject(const std::string& dn, std::vector<std::pair<std::string, std::string>>& parts) {
    // Only a leading slash picks the slash form, so in "CN=a/b" the slash is part of the value and
    // the commas separate the parts.
    const bool slashForm = !dn.empty() && dn[0] == '/';
    const char separator = slashForm ? '/' : ',';
    // into points at the buffer being filled: the attribute until the first unescaped '=', then
    // the value until the next separator.
    std::string attribute, value, *into = &attribute;
    // A part counts only once an '=' was seen; otherwise finish returns false. So "", "CN",
    // "C=CA,,O=x" and a trailing separator as in "/C=CA/" are all refused.
    auto finish = [&]() {
        if (into != &value) return false;
        parts.emplace_back(trimBlanks(attribute), trimBlanks(value));
        attribute.clear();
        value.clear();
        into = &attribute;
        return true;
    };
    for (size_t i = slashForm ? 1 : 0; i < dn.size(); ++i) {
        char c = dn[i];
        // An escape takes the next character whatever it is; a lone backslash at the very end has
        // nothing to escape and falls through to be kept literally.
        if (c == '\\' && i + 1 < dn.size()) {
            *into += dn[++i];
        } else if (c == separator) {
            if (!finish()) return false;
        } else if (c == '=' && into == &attribute) {
            into = &value;
        } else {
            *into += c;
        }
    }
    // The last part has no separator after it, so it is closed here; this also refuses an input
    // that ends inside an attribute.
    return finish();
}

// The X509 name of a typed subject; the attribute names are the provider's
// own (OpenSSLCertManager::convertDN), so what the provider accepts in an
// identity's subject is what the keystore is made with.
vsk::UniquePtr<X509_NAME> subjectName(const std::string& dn) {
    // Used only to map attribute names through convertDN; the values never pass through it.
    OpenSSLCertManager names;
    // On refusal the whole subject is converted once more only to obtain the provider's own
    // message when it rejects it; if it accepts it, the message names the subject instead.
    auto refuse = [&]() -> vsk::UniquePtr<X509_NAME> {
        const auto converted = names.convertDN(dn);
        if (!converted) {
            std::fprintf(stderr, "vskctl keystore create: %s\n", converted.message().format().c_str());
        } else {
            std::fprintf(stderr, "vskctl keystore create: cannot read the subject %s\n", dn.c_str());
        }
        return nullptr;
    };
    std::vector<std::pair<std::string, std::string>> parts;
    // An empty part list is refused as well, so no keystore is made with an empty subject.
    if (!splitSubject(dn, parts) || parts.empty()) return refuse();
    vsk::UniquePtr<X509_NAME> name(X509_NAME_new());
    if (!name) return nullptr;
    for (const auto& part : parts) {
        // Converting "ATTR=XX" yields the NID the provider gives that attribute name; anything
        // other than exactly one entry means the name is unknown or ambiguous, and the whole
        // subject is refused.
        vsk::UniquePtr<X509_NAME> probe = names.convertDN(part.first + "=XX");
        if (!probe || X509_NAME_entry_count(probe.get()) != 1) return refuse();
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(probe.get(), 0)));
        // Appending at -1 keeps the parts in the order they were typed; the library refuses values
        // outside an attribute's limits, such as a country name that is not two characters.
        if (!X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(part.second.data()),
                                        static_cast<int>(part.second.size()), -1, 0)) {
            // Clears the library's queued errors so they do not show up in a later, unrelated
            // message.
            ERR_clear_error();
            std::fprintf(stderr, "vskctl keystore create: %s cannot be \"%s\"\n", part.first.c_str(),
                         part.second.c_str());
            return nullptr;
        }
    }
    return name;
}

// A fresh 2048-bit RSA key, or null if generation fails; rollover instead matches the bit size of
// the key it replaces.
vsk::UniquePtr<EVP_PKEY> newRsaKey() { return vsk::UniquePtr<EVP_PKEY>(EVP_RSA_gen(2048)); }

// The context carries both the issuer and the certificate so that values such as "hash" for the
// subject key identifier can be worked out; with no config database, a value cannot refer to
// config sections.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // The extension is copied into the certificate, so the local one is freed on success as well
    // as on failure.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A positive random serial of `bytes` bytes; false (and a message) when the
// random generator fails: a predictable or repeated serial is never used.
bool setRandomSerial(X509* cert, size_t bytes) {
    // Twenty bytes is the longest serial X.509 allows, so any larger request, or zero, is refused
    // just like a generator failure.
    unsigned char serial[20];
    if (bytes == 0 || bytes > sizeof serial || RAND_bytes(serial, static_cast<int>(bytes)) != 1) {
        std::fputs("vskctl keystore: the random generator failed; no serial number drawn\n", stderr);
        return false;
    }
    // Clearing the top bit keeps the DER integer positive: 8 bytes give at most 63 bits of serial,
    // and 16 bytes give 127.
    serial[0] &= 0x7F;
    vsk::UniquePtr<BIGNUM> bn(BN_bin2bn(serial, static_cast<int>(bytes), nullptr));
    OPENSSL_cleanse(serial, sizeof serial);
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Returns a signed certificate or null, never a partial one; a null issuerCert makes it
// self-signed, and the extension context then uses the new certificate as its own issuer.
vsk::UniquePtr<X509> newCert(X509_NAME* subject, X509_NAME* issuerName, EVP_PKEY* publicKey, EVP_PKEY* signingKey,
                             X509* issuerCert, long days, bool ca, size_t serialBytes = 8) {
    vsk::UniquePtr<X509> cert(X509_new());
    if (!cert) return nullptr;
    // Version value 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    if (!setRandomSerial(cert.get(), serialBytes)) return nullptr;
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), issuerName);
    // Backdating notBefore by 300 seconds makes the certificate valid at once even on a clock up
    // to five minutes behind; the end is days × 86400 seconds, so 730 days is 63,072,000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -300);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * days);
    X509_set_pubkey(cert.get(), publicKey);
    X509* issuer = issuerCert ? issuerCert : cert.get();
    // A CA gets critical CA:TRUE and may sign only certificates and CRLs; an identity gets
    // CA:FALSE with signature and encipherment usages. Both get a hashed subject key identifier.
    bool ok = ca ? addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE") &&
                       addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign")
                 : addExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE") &&
                       addExtension(cert.get(), issuer, NID_key_usage, "digitalSignature,keyEncipherment,dataEncipherment");
    ok = ok && addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (!ok || !X509_sign(cert.get(), signingKey, EVP_sha256())) return nullptr;
    return cert;
}

// The slash form of the name, truncated to 511 characters; this is the form splitSubject accepts
// back.
std::string nameText(const X509_NAME* name) { 
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

int create(const Options& o) {
    // A cheap early refusal; the race with another create is caught again at the save.
    if (std::filesystem::exists(o.file)) {
        std::fprintf(stderr, "vskctl keystore create: %s exists; not overwriting it\n", o.file.c_str());
        return 1;
    }
    vsk::UniquePtr<X509_NAME> subject = subjectName(o.subject);
    if (!subject) return 1;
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
    // The CA is self-signed for 3650 days; the identity is signed by the CA key for 730 days, with
    // the CA's name as its issuer.
    auto caCert = newCert(caName.get(), caName.get(), caKey.get(), caKey.get(), nullptr, 3650, true);
    if (!caCert) return 1;
    auto idCert = newCert(subject.get(), caName.get(), idKey.get(), caKey.get(), caCert.get(), 730, false);
    if (!idCert) return 1;

    // Both pairs are put in memory first and the file is written only by saveNewKeystore, so a
    // refused step leaves no file behind.
    PKCS12Keystore keystore(o.file, o.password.value);
    bool existed = false;
    if (keystore.rolloverCert(PKCS12Keystore::kCAAlias, caCert.get(), caKey.get(), true) != 0 ||
        keystore.rolloverCert(PKCS12Keystore::kEncryptionAlias, idCert.get(), idKey.get(), true) != 0 ||
        !keystore.saveNewKeystore(&existed)) {
        // existed can be set only by saveNewKeystore, so a failure in either rolloverCert prints
        // the keystore's own error.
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
    // The PEM is written after the keystore is saved, so a failure here exits 1 even though the
    // keystore now exists; an existing file at that path is overwritten.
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
    // From a successful ensureLockedAndFresh on, every exit goes through unlock: through fail or
    // explicitly.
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
    // The replacement has the same bit count as the old key, so a 3072-bit identity gets a
    // 3072-bit one.
    if (EVP_PKEY_get_base_id(oldKey.get()) != EVP_PKEY_RSA) return fail("only RSA identities are renewed here");
    vsk::UniquePtr<EVP_PKEY> newKey(EVP_RSA_gen(static_cast<unsigned int>(EVP_PKEY_get_bits(oldKey.get()))));
    if (!newKey) return fail("cannot make a new key pair");
    // 16 random bytes, the size automatic CAs use.
    auto newCertificate = newCert(X509_get_subject_name(oldCert.get()), X509_get_subject_name(caCert.get()),
                                  newKey.get(), caKey.get(), caCert.get(), 730, false, 16);
    if (!newCertificate) return fail("cannot issue the new certificate");
    // The keystore is changed in memory and written by saveKeystore2; either failure still unlocks
    // before returning.
    if (keystore.rolloverCert(PKCS12Keystore::kEncryptionAlias, newCertificate.get(), newKey.get(), true) != 0 ||
        !keystore.saveKeystore2()) {
        std::fprintf(stderr, "vskctl keystore rollover: %s\n", keystore.getLastErrorMessage().format().c_str());
        keystore.unlock();
        return 1;
    }
    keystore.unlock();
    // The serial is printed in decimal, or "?" if it cannot be converted.
    vsk::UniquePtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(newCertificate.get()), nullptr));
    char* serialText = serial ? BN_bn2dec(serial.get()) : nullptr;
    std::printf("rolled over %s\n  encryption: %s, serial %s\n", o.file.c_str(),
                nameText(X509_get_subject_name(newCertificate.get())).c_str(), serialText ? serialText : "?");
    OPENSSL_free(serialText);
    return 0;
}

// ISO 8601 UTC, as every time vskctl prints.
std::string isoTime(const ASN1_TIME* time) {
    // Gives "?" for a missing or unreadable time; otherwise a UTC text like YYYY-MM-DDTHH:MM:SSZ.
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Decimal text of the serial, or "?" when the conversion fails; the library's string is freed
// before returning.
std::string serialText(const X509* cert) {
    vsk::UniquePtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    char* text = serial ? BN_bn2dec(serial.get()) : nullptr;
    std::string out = text ? text : "?";
    OPENSSL_free(text);
    return out;
}

// What renew says about one certificate: never a key.
struct CertFacts {
    std::string serial, expires;
    explicit CertFacts(const X509* cert) : serial(serialText(cert)), expires(isoTime(X509_get0_notAfter(cert))) {}
};

// old is filled for every printed report and renewed only when the outcome is "renewed"; every
// path that prints sets why.
struct RenewReport {
    std::string file, subject, outcome;  // outcome: renewed, not due, would renew
    std::string why;
    std::unique_ptr<CertFacts> old, renewed;
};

// JSON comes out as one line, with every text passed through jsonString and a missing old or new
// pair written as null.
void printRenewReport(const RenewReport& r, bool json) {
    if (json) {
        auto facts = [](const std::unique_ptr<CertFacts>& f) {
            return f ? "{\"serial\": " + jsonString(f->serial) + ", \"expires\": " + jsonString(f->expires) + "}"
                     : std::string("null");
        };
        std::printf("{\"file\": %s, \"alias\": %s, \"subject\": %s, \"outcome\": %s, \"reason\": %s, \"old\": %s, "
                    "\"new\": %s}\n",
                    jsonString(r.file).c_str(), jsonString(PKCS12Keystore::kEncryptionAlias).c_str(),
                    jsonString(r.subject).c_str(), jsonString(r.outcome).c_str(), jsonString(r.why).c_str(),
                    facts(r.old).c_str(), facts(r.renewed).c_str());
        return;
    }
    std::printf("%s %s\n  identity: %s (alias \"%s\")\n", r.outcome.c_str(), r.file.c_str(), r.subject.c_str(),
                PKCS12Keystore::kEncryptionAlias);
    if (r.old) std::printf("  old:      serial %s, expires %s\n", r.old->serial.c_str(), r.old->expires.c_str());
    if (r.renewed)
        std::printf("  new:      serial %s, expires %s\n", r.renewed->serial.c_str(), r.renewed->expires.c_str());
    if (!r.why.empty()) std::printf("  %s\n", r.why.c_str());
}

// Accepts only a whole decimal from 0 to 36500: "30" passes, while "30d", "-1" and "" fail, as
// does an overflow (errno set). A leading blank is skipped by strtol, and 0 makes only an already
// expired certificate due.
bool parseDays(const std::string& text, long& days) {
    char* end = nullptr;
    errno = 0;
    days = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && errno == 0 && end && *end == '\0' && days >= 0 && days <= 36500;
}

// The identity pair renewed through the automatic CA, as the provider renews
// an expired one (CertificateRollover), but on the operator's schedule: due
// within the window, or at once with --force. Under the keystore's lock from
// the look at the certificate to the save, so a provider renewing at the same
// time is not repeated; on any refusal the file stays as it was.
int renew(const Options& o, const ParsedArgs& args) {
    const char* where = "vskctl keystore renew";
    // Bad options exit with 2 and failed work with 1; the window defaults to 30 days.
    long within = 30;
    if (args.has("within") && !parseDays(args.value("within"), within)) {
        std::fprintf(stderr, "%s: --within takes a number of days\n", where);
        return 2;
    }
    SecretText caPassword;
    std::string error;
    // The automatic CA's password is read only when a ca- password option is given; otherwise it
    // stays empty.
    if (hasPasswordOption(args, "ca-") && !readPassword(args, caPassword, error, "ca-")) {
        std::fprintf(stderr, "%s: the automatic CA's password: %s\n", where, error.c_str());
        return 2;
    }
    const bool dryRun = args.has("dry-run");
    PKCS12Keystore keystore(o.file, o.password.value);
    // A dry run only loads the file and takes no lock, which is why finish skips unlock for it.
    const vsk::Status opened = dryRun ? keystore.loadKeystore() : keystore.ensureLockedAndFresh();
    if (!opened) {
        std::fprintf(stderr, "%s: %s\n", where, opened.message().format().c_str());
        return 1;
    }
    auto finish = [&](int code) {
        if (!dryRun) keystore.unlock();
        return code;
    };
    vsk::UniquePtr<X509> current = keystore.getCert(PKCS12Keystore::kEncryptionAlias);
    if (!current) {
        std::fprintf(stderr, "%s: %s holds no identity certificate under \"%s\"; nothing to renew\n", where,
                     o.file.c_str(), PKCS12Keystore::kEncryptionAlias);
        return finish(1);
    }
    RenewReport report;
    report.file = o.file;
    report.subject = nameText(X509_get_subject_name(current.get()));
    report.old = std::make_unique<CertFacts>(current.get());
    // The window ends within days from now, 30 days being 2,592,000 seconds later; a notAfter
    // before that end is due. X509_cmp_time gives 0 on an unreadable time, which counts as not
    // due.
    time_t windowEnd = std::time(nullptr) + within * 86400L;
    const bool due = X509_cmp_time(X509_get0_notAfter(current.get()), &windowEnd) < 0;
    // Not being due is checked before the dry run, so a dry run on a fresh certificate reports
    // "not due" unless --force is given.
    if (!due && !args.has("force")) {
        report.outcome = "not due";
        report.why = "expires after the " + std::to_string(within) + "-day window; --force renews it now";
        printRenewReport(report, o.json);
        return finish(0);
    }
    if (dryRun) {
        report.outcome = "would renew";
        report.why = "through " + args.value("url");
        printRenewReport(report, o.json);
        return finish(0);
    }

    // _makeNewCert fills the new certificate, its key and the issuing CA certificate, checking
    // against the keystore's trusted store; nothing in the keystore changes until the rolloverCert
    // below.
    AutoCAClient client(args.value("url"), caPassword.value);
    vsk::UniquePtr<X509> newCert, caCert;
    vsk::UniquePtr<EVP_PKEY> newKey;
    vsk::UniquePtr<X509_STORE> trusted = keystore.getTrustedCertStore();
    vsk::Status result =
        CertificateRollover::_makeNewCert(current.get(), client, trusted.get(), newCert, newKey, caCert);
    if (!result) {
        std::fprintf(stderr, "%s: %s was not renewed: %s\n", where, o.file.c_str(), result.message().format().c_str());
        return finish(1);
    }
    // The new pair and the issuing CA certificate are both staged in memory and written together
    // by the single save below.
    if (keystore.rolloverCert(PKCS12Keystore::kEncryptionAlias, newCert.get(), newKey.get(), true) != 0 ||
        keystore.addCert(PKCS12Keystore::kCAAlias, caCert.get()) != 0) {
        std::fprintf(stderr, "%s: %s was not renewed: %s\n", where, o.file.c_str(),
                     keystore.getLastErrorMessage().format().c_str());
        return finish(1);
    }
    result = keystore.saveKeystore2();
    if (!result) {
        std::fprintf(stderr, "%s: %s was not renewed: %s\n", where, o.file.c_str(), result.message().format().c_str());
        return finish(1);
    }
    report.outcome = "renewed";
    report.renewed = std::make_unique<CertFacts>(newCert.get());
    report.why = "the old pair stays in the keystore's history";
    printRenewReport(report, o.json);
    return finish(0);
}

// Lower-case hex, two digits per byte: {0x0a, 0xff} gives "0aff"; a count of zero gives an empty
// string.
std::string hex(const unsigned char* p, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// certificate false marks a private-key bag, which holds only alias and key id; the alias is empty
// when the bag has no friendly name, and the key id is "-" when it has none.
struct Entry {
    bool certificate = false;
    std::string alias, keyId, subject, issuer, serial, expires;
    bool expired = false;
};

// Certificate bags that do not decode and bag types other than certificates, keys and nested
// contents are skipped; a key bag is recorded without ever being decoded.
void listBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth, std::vector<Entry>& entries) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        Entry e;
        char* friendly = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag));
        e.alias = friendly ? friendly : "";
        OPENSSL_free(friendly);
        // A local key id is shown only when it is an octet string; any other type counts as
        // absent.
        const ASN1_TYPE* keyIdAttr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        const ASN1_OCTET_STRING* keyId =
            keyIdAttr && keyIdAttr->type == V_ASN1_OCTET_STRING ? keyIdAttr->value.octet_string : nullptr;
        e.keyId = keyId ? hex(keyId->data, keyId->length) : std::string("-");
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_certBag: {
                vsk::UniquePtr<X509> cert(PKCS12_SAFEBAG_get1_cert(bag));
                if (!cert) break;
                vsk::UniquePtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
                char* serialText = serial ? BN_bn2dec(serial.get()) : nullptr;
                e.certificate = true;
                e.subject = nameText(X509_get_subject_name(cert.get()));
                e.issuer = nameText(X509_get_issuer_name(cert.get()));
                e.serial = serialText ? serialText : "?";
                e.expires = isoTime(X509_get0_notAfter(cert.get()));
                e.expired = OpenSSLCertManager::isExpired(cert.get());
                OPENSSL_free(serialText);
                entries.push_back(e);
                break;
            }
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag:
                entries.push_back(e);
                break;
            case NID_safeContentsBag:
                // Recursion stops at depth 8, so nested contents deeper than that are skipped
                // without a message.
                if (depth < 8) listBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, entries);
                break;
            default:
                break;
        }
    }
}

// Without JSON, each entry is a block of indented lines. With it, a comma comes before every entry
// but the first, and the closing newline only when there are entries, so an empty keystore gives
// {"file": ..., "entries": []}.
void printEntries(const std::string& file, const std::vector<Entry>& entries, bool json) {
    if (!json) {
        std::printf("keystore %s\n", file.c_str());
        for (const Entry& e : entries) {
            if (e.certificate) {
                std::printf("certificate  alias \"%s\"\n    subject  %s\n    issuer   %s\n    serial   %s\n"
                            "    expires  %s%s\n    key id   %s\n",
                            e.alias.c_str(), e.subject.c_str(), e.issuer.c_str(), e.serial.c_str(), e.expires.c_str(),
                            e.expired ? " (expired)" : "", e.keyId.c_str());
            } else {
                std::printf("private key  alias \"%s\"  key id %s\n", e.alias.c_str(), e.keyId.c_str());
            }
        }
        return;
    }
    std::printf("{\"file\": %s, \"entries\": [", jsonString(file).c_str());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        std::printf("%s\n  {\"kind\": \"%s\", \"alias\": %s, \"keyId\": %s", i ? "," : "",
                    e.certificate ? "certificate" : "privateKey", jsonString(e.alias).c_str(),
                    jsonString(e.keyId).c_str());
        if (e.certificate) {
            std::printf(", \"subject\": %s, \"issuer\": %s, \"serial\": %s, \"expires\": %s, \"expired\": %s",
                        jsonString(e.subject).c_str(), jsonString(e.issuer).c_str(), jsonString(e.serial).c_str(),
                        jsonString(e.expires).c_str(), jsonBool(e.expired));
        }
        std::printf("}");
    }
    std::printf("%s]}\n", entries.empty() ? "" : "\n");
}

// Reads the file directly as PKCS#12, not through PKCS12Keystore, so any such file can be listed
// and no lock is taken.
int list(const Options& o) {
    ProviderConfiguration::initialiseCrypto();
    // A missing file, an unreadable one and one that is not a keystore each
    // call for something else from the operator.
    FILE* f = std::fopen(o.file.c_str(), "rb");
    if (!f) {
        // errno is saved at once, before the printing calls can change it.
        const int error = errno;
        if (error == ENOENT) std::fprintf(stderr, "vskctl keystore list: %s does not exist\n", o.file.c_str());
        else std::fprintf(stderr, "vskctl keystore list: cannot read %s: %s\n", o.file.c_str(), std::strerror(error));
        return 1;
    }
    // With BIO_CLOSE the BIO owns the FILE and closes it when freed; only if the BIO cannot be
    // made is the FILE closed here.
    BIO* in = BIO_new_fp(f, BIO_CLOSE);
    if (!in) std::fclose(f);
    vsk::UniquePtr<PKCS12> p12(in ? d2i_PKCS12_bio(in, nullptr) : nullptr);
    BIO_free(in);
    // Parse errors are dropped from the queue; a null p12 is reported in the tool's own words.
    ERR_clear_error();
    if (!p12) {
        std::fprintf(stderr, "vskctl keystore list: %s is damaged or not a PKCS#12 keystore\n", o.file.c_str());
        return 1;
    }
    const char* pw = o.password.value.c_str();
    int pwLen = static_cast<int>(o.password.value.size());
    // When the typed password fails and is empty, a file made with no password at all is tried
    // too; if that MAC passes, the encrypted contents are opened with a null password.
    if (!PKCS12_verify_mac(p12.get(), pw, pwLen)) {
        if (!o.password.value.empty() || !PKCS12_verify_mac(p12.get(), nullptr, 0)) {
            std::fprintf(stderr, "vskctl keystore list: wrong password for %s\n", o.file.c_str());
            return 1;
        }
        pw = nullptr;
        pwLen = 0;
    }
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    if (!safes) {
        std::fprintf(stderr, "vskctl keystore list: %s is damaged: its contents cannot be read\n", o.file.c_str());
        return 1;
    }
    std::vector<Entry> entries;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        int nid = OBJ_obj2nid(p7->type);
        // Plain contents are read as they are and encrypted ones with the password; any other
        // content type is skipped, and so is a part that fails to decrypt, since bags stays null.
        if (nid == NID_pkcs7_data) bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted) bags = PKCS12_unpack_p7encdata(p7, pw, pwLen);
        if (bags) listBags(bags, 0, entries);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    printEntries(o.file, entries, o.json);
    return 0;
}

// The identity's certificate and the CA certificates above it, as PEM. Only
// certificates go into the memory BIO: no key is ever asked of the keystore.
int exportChain(const Options& o, const std::string& outName) {
    // Export only reads, so the file is loaded without taking the keystore's lock.
    PKCS12Keystore keystore(o.file, o.password.value);
    if (!keystore.loadKeystore()) {
        std::fprintf(stderr, "vskctl keystore export: %s\n", keystore.getLastErrorMessage().format().c_str());
        return 1;
    }
    vsk::UniquePtr<X509> identity = keystore.getCert(PKCS12Keystore::kEncryptionAlias);
    vsk::UniquePtr<X509> ca = keystore.getCert(PKCS12Keystore::kCAAlias);
    std::vector<X509*> chain;
    // The verified chain is used when getCertChain builds one; otherwise the fallback below
    // applies.
    X509StackPtr built = identity ? X509StackPtr(keystore.getCertChain(identity.get())) : nullptr;
    if (built) {
        for (int i = 0; i < sk_X509_num(built.get()); ++i) chain.push_back(sk_X509_value(built.get(), i));
    } else {
        // An expired or not yet valid chain does not verify; the file's own
        // identity and CA certificates are what the operator asked for.
        if (identity) chain.push_back(identity.get());
        // The CA is added unless it is the identity certificate itself, so one certificate is
        // never written twice; with no identity, only the CA goes out.
        if (ca && (!identity || X509_cmp(ca.get(), identity.get()) != 0)) chain.push_back(ca.get());
    }
    if (chain.empty()) {
        std::fprintf(stderr, "vskctl keystore export: %s holds no identity or CA certificate\n", o.file.c_str());
        return 1;
    }
    // The whole PEM is assembled in memory first, so a certificate that cannot be written leaves
    // the destination untouched; each certificate is preceded by a "# subject" line.
    vsk::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio) return 1;
    for (X509* cert : chain) {
        char subject[512] = "";
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        BIO_printf(bio.get(), "# %s\n", subject);
        if (PEM_write_bio_X509(bio.get(), cert) != 1) {
            std::fputs("vskctl keystore export: a certificate could not be written as PEM\n", stderr);
            return 1;
        }
    }
    char* data = nullptr;
    // data points into the BIO's buffer and stays valid only while bio lives, which covers both
    // writes below.
    long length = BIO_get_mem_data(bio.get(), &data);
    // "-", which is also the default for --out, sends the PEM to standard output with no count
    // message.
    if (outName == "-") {
        std::fwrite(data, 1, static_cast<size_t>(length), stdout);
        return 0;
    }
    AtomicOutputFile out;
    // commit must come after a full write; any failed step reports out's own error message.
    if (!out.open(outName) || !out.write(data, static_cast<size_t>(length)) || !out.commit()) {
        std::fprintf(stderr, "vskctl keystore export: cannot write %s: %s\n", outName.c_str(),
                     out.getLastErrorMessage().c_str());
        return 1;
    }
    // The count goes to standard error, not standard output.
    std::fprintf(stderr, "vskctl keystore export: %zu certificates written to %s\n", chain.size(), outName.c_str());
    return 0;
}

}  // namespace

// Options are parsed before the verb is looked at, so a bad password option exits with 2 for every
// verb; any verb other than rollover, renew, export or create, including an unknown one, lists the
// keystore.
int commandKeystore(const std::string& verb, const ParsedArgs& args) {
    Options o;
    if (!parseOptions(args, o)) return 2;
    ProviderConfiguration::initialiseCrypto();
    if (verb == "rollover") return rollover(o);
    if (verb == "renew") return renew(o, args);
    if (verb == "export") return exportChain(o, args.value("out", "-"));
    return verb == "create" ? create(o) : list(o);
}
