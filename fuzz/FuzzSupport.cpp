/*
 * Builds one throwaway installation per fuzz process and wraps the provider's C table so that each
 * target reaches its parsers quickly. doInitialise runs once and in a fixed order: it makes a
 * temporary root and a scratch folder, sets the environment, writes a CSK store and a PKCS#12
 * keystore from fixed keys and PEMs, then fetches and initialises the provider table. That table
 * and the two paths are shared by every later helper, so initialise must come before any session,
 * document or path call. The session helpers hide the host allocator, free each error document and
 * clear OpenSSL's error queue, and configuredSession caches one session per configuration
 * document. The replacements for connect and getaddrinfo keep fuzzed input off the network.
 */
#include "FuzzSupport.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "FuzzPeer.h"
#include "FuzzPki.h"
#include "keys/CskStoreFile.h"
#include "keys/CskEntry.h"
#include "keys/VSKCryptoCskFmFile.h"
#include "platform/VSKUniquePtr.h"
#include "codec/VSKBase64.h"

// No fuzz input reaches the network: a fuzzed document may name peers, a
// content manager or a CA, and a fuzzed token may ask for a remote key. These
// definitions take the place of the C library's in every fuzz process: no
// name but the loopback address 127.0.0.1 is looked up, and only local
// (AF_UNIX) sockets and the harness's own loopback peer (FuzzPeer.h) connect.
// Exported, so that the libraries the process loads call them too.
#define VSK_FUZZ_EXPORT __attribute__((visibility("default")))

// The real call goes straight to the kernel through syscall, because calling connect here would
// call this same definition again. A refused address fails the way a closed port does: -1 with
// errno set to ECONNREFUSED.
extern "C" VSK_FUZZ_EXPORT int connect(int fd, const struct sockaddr* address, socklen_t length) {
    if ((address && address->sa_family == AF_UNIX) || vskfuzz::isPeerAddress(address, length))
        return static_cast<int>(syscall(SYS_connect, fd, address, length));
    errno = ECONNREFUSED;
    return -1;
}

// The service argument is never read, so the port in the returned address stays at the zero that
// calloc gave it.
extern "C" VSK_FUZZ_EXPORT int getaddrinfo(const char* node, const char*, const struct addrinfo* hints,
                                           struct addrinfo** found) {
    // Clearing the result first means that the caller sees null after every failure return below.
    if (found) *found = nullptr;
    if (!found || !node || std::strcmp(node, "127.0.0.1") != 0 ||
        (hints && hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET))
        return EAI_NONAME;
    // One block, as the C library's freeaddrinfo expects: the address lies
    // behind the entry and there is no canonical name.
    auto* entry = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
    // calloc zeroes the whole block, so ai_next, ai_canonname and the port are already null or
    // zero.
    if (!entry) return EAI_MEMORY;
    // entry + 1 is the first byte past the addrinfo inside the same allocation, and the
    // sockaddr_in is placed there.
    auto* address = reinterpret_cast<sockaddr_in*>(entry + 1);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    entry->ai_family = AF_INET;
    entry->ai_socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
    entry->ai_protocol = IPPROTO_TCP;
    entry->ai_addrlen = sizeof(sockaddr_in);
    entry->ai_addr = reinterpret_cast<sockaddr*>(address);
    *found = entry;
    return 0;
}

namespace vskfuzz {

namespace {

// Zero until GetInterface fills it in doInitialise. Every provider call below goes through it.
ProviderInterface g_table{};
// Both paths stay empty until doInitialise sets them. removeRoot skips an empty one, and the path
// helpers would build paths from an empty root.
std::string g_root;
std::string g_scratch;

// Printing before abort puts the failing step in the crash log.
[[noreturn]] void harnessFailure(const std::string& what) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what.c_str());
    std::abort();
}

// This is registered with atexit. The error_code overload keeps a failed removal from throwing
// during exit.
void removeRoot() {
    std::error_code ec;
    if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
    if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ec);
}

// Inputs written to files go to memory when it can: rewriting a file on disk
// for every input would measure the file system's write-back.
std::string makeScratchDirectory() {
    // mkdtemp replaces the XXXXXX in place, which works because std::string::data() is writable.
    std::string templ = "/dev/shm/vsk-fuzz-XXXXXX";
    // When /dev/shm is missing or mkdtemp fails, scratch goes under the root, so g_root must
    // already be set. The fallback folder is then removed together with the root.
    if (std::filesystem::is_directory("/dev/shm") && mkdtemp(templ.data())) return templ;
    std::filesystem::create_directories(g_root + "/scratch");
    return g_root + "/scratch";
}

// The provider allocates what it hands back with this, so the harness releases out, error and
// outBuffer.data with std::free.
void* hostAlloc(size_t size) { return std::malloc(size); }

// VSK_FUZZ_VERBOSE=1 prints every error document (for checking the harness).
const bool g_verbose = std::getenv("VSK_FUZZ_VERBOSE") != nullptr;

// A null error is fine: nothing is printed and free(nullptr) does nothing.
void releaseError(char* error) {
    if (g_verbose && error) std::fprintf(stderr, "%s\n", error);
    std::free(error);
    // Whatever a failure left in this thread's OpenSSL error queue would count
    // as memory kept from one input to the next, and make libFuzzer run its
    // whole-heap leak check after every such input.
    ERR_clear_error();
}

// Fixed key bytes: tokens made in one run open in the next.
const uint8_t kCurrentKey[32] = {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x44, 0x18, 0xbd, 0x6f, 0x20, 0xc9,
                                 0x73, 0x0e, 0xa5, 0x52, 0x8b, 0xd4, 0x39, 0x61, 0xf0, 0x2c, 0x87,
                                 0x15, 0xae, 0x4b, 0x98, 0x03, 0xde, 0x76, 0x5a, 0xc1, 0x2f};
// 24 bytes is the three-key DES EDE key size used with EVP_des_ede3_cbc below, and the 32-byte key
// matches AES-256.
const uint8_t kOlderKey[24] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                               0xdd, 0xee, 0xf0, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87};

// The creation time is set one hour before now, so the entry already exists at the time of use.
// Returns null if the UTCTIME cannot be allocated.
std::unique_ptr<CskEntry> fixedEntry(const uint8_t* key, size_t length, const EVP_CIPHER* cipher) {
    vsk::UniquePtr<ASN1_STRING> created(ASN1_UTCTIME_set(nullptr, std::time(nullptr) - 3600));
    if (!created) return nullptr;
    return CskEntry::create(key, length, std::move(created), cipher);
}

// Any failed step aborts through harnessFailure, so a returning call has written both blocks.
void writeCSKStore(const std::string& path) {
    auto current = fixedEntry(kCurrentKey, sizeof kCurrentKey, EVP_aes_256_cbc());
    auto older = fixedEntry(kOlderKey, sizeof kOlderKey, EVP_des_ede3_cbc());
    if (!current || !older) harnessFailure("CSK entries");
    CskStoreFile writer(path, kCSKPassword);
    VSKCryptoCskFmFile file;
    if (!file.open(path, DUXFmFile::CreateAlways, DUXFmFile::Write)) harnessFailure("open " + path);
    // The current key first, in the newer block format; the older one in the other.
    if (writer.writeBlock(file, current.get(), 4) != 0 || writer.writeBlock(file, older.get(), 3) != 0)
        harnessFailure("write " + path);
}

// A length of -1 makes the BIO read the PEM text up to its NUL. The caller owns the parsed object,
// and the result is null when either the BIO or the parse fails.
template <class T>
T* readPem(const char* pem, T* (*reader)(BIO*, T**, pem_password_cb*, void*)) {
    vsk::UniquePtr<BIO> bio(BIO_new_mem_buf(pem, -1));
    return bio ? reader(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// Deleters that free each bag or PKCS7 and then the stack itself.
struct SafeBagsFree {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct SafesFree {
    void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};

// Both bags carry the same alias and the same local key id (the cert's SHA-1 digest), which is
// what ties each key to its cert in the keystore. The key bag is shrouded with AES-256-CBC and
// 2048 iterations. On the first failure this returns false, and bags already added stay on the
// stacks for the caller to free.
bool addPair(STACK_OF(PKCS12_SAFEBAG) * *certs, STACK_OF(PKCS12_SAFEBAG) * *keys, X509* cert, EVP_PKEY* key,
             const char* alias) {
    unsigned char id[EVP_MAX_MD_SIZE];
    unsigned int idLength = 0;
    if (!X509_digest(cert, EVP_sha1(), id, &idLength)) return false;
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(certs, cert);
    if (!bag || !PKCS12_add_friendlyname(bag, alias, -1) || !PKCS12_add_localkeyid(bag, id, int(idLength)))
        return false;
    PKCS12_SAFEBAG* keyBag = PKCS12_add_key(keys, key, 0, 2048, NID_aes_256_cbc, kKeystorePassword);
    return keyBag && PKCS12_add_friendlyname(keyBag, alias, -1) && PKCS12_add_localkeyid(keyBag, id, int(idLength));
}

// The identity keystore in the layout the provider saves: "ca" and "encryption".
void writeKeystore(const std::string& path) {
    vsk::UniquePtr<X509> caCert(readPem<X509>(kCACertPem, PEM_read_bio_X509));
    vsk::UniquePtr<EVP_PKEY> caKey(readPem<EVP_PKEY>(kCAKeyPem, PEM_read_bio_PrivateKey));
    vsk::UniquePtr<X509> idCert(readPem<X509>(kIdentityCertPem, PEM_read_bio_X509));
    vsk::UniquePtr<EVP_PKEY> idKey(readPem<EVP_PKEY>(kIdentityKeyPem, PEM_read_bio_PrivateKey));
    if (!caCert || !caKey || !idCert || !idKey) harnessFailure("fixed PKI");

    STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    // The && stops after a failed first pair, so the identity pair is then never added.
    bool ok = addPair(&certBags, &keyBags, caCert.get(), caKey.get(), "ca") &&
              addPair(&certBags, &keyBags, idCert.get(), idKey.get(), "encryption");
    // Ownership is taken whatever ok says, so both full and partial stacks are freed on return.
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagsFree> certOwner(certBags), keyOwner(keyBags);
    STACK_OF(PKCS7)* safes = nullptr;
    // The cert safe is encrypted with the keystore password. The key safe uses nid -1 and no
    // password, because its bags are already shrouded.
    ok = ok && PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, 2048, kKeystorePassword) &&
         PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
    std::unique_ptr<STACK_OF(PKCS7), SafesFree> safesOwner(safes);
    // The PKCS12 is built only when every step before it succeeded. Otherwise the null below ends
    // in harnessFailure.
    vsk::UniquePtr<PKCS12> p12(ok ? PKCS12_add_safes(safes, 0) : nullptr);
    // The MAC uses the keystore password, 2048 iterations and the default digest.
    if (!p12 || !PKCS12_set_mac(p12.get(), kKeystorePassword, -1, nullptr, 0, 2048, nullptr))
        harnessFailure("keystore");
    vsk::UniquePtr<BIO> out(BIO_new_file(path.c_str(), "wb"));
    if (!out || i2d_PKCS12_bio(out.get(), p12.get()) != 1) harnessFailure("write " + path);
}

// The lifetime of 3650 is the same value that FuzzStore passes to its reader.
std::string cskXml() {
    return "<csk><file>" + cskStoreFile() + "</file><cached>true</cached><lifetime>3650</lifetime><password><value>" +
           kCSKPassword + "</value></password></csk>";
}

// Names the signing identity by its DN and points the CA key info at the keystore written by
// writeKeystore, with its password.
std::string pkcs7Xml() {
    return std::string("<identities><identity><signing><subject>") + kIdentityDN +
           "</subject></signing></identity></identities><caInfo><ca><file>" + keystoreFile() +
           "</file><keyInfo><password><value>" + kKeystorePassword +
           "</value></password></keyInfo></ca></caInfo><dataLocation>memory</dataLocation>";
}

std::string document(const std::string& action, const std::string& body) {
    return "<setInfoDocument><action>" + action + "</action>" + body + "</setInfoDocument>";
}

std::string digest(const char* name) {
    return std::string("<qopInfo><digestAlgs><digestAlg>") + name + "</digestAlg></digestAlgs></qopInfo>";
}

// The root comes first because makeScratchDirectory and every path helper build on g_root. The
// environment and the key files are in place before ProviderInitialize runs.
void doInitialise() {
    std::string templ = (std::filesystem::temp_directory_path() / "vsk-fuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) harnessFailure("mkdtemp");
    g_root = templ;
    // Runs only on a normal exit. abort skips atexit handlers, so a failed set-up leaves its
    // folders behind.
    std::atexit(removeRoot);
    for (const char* dir : {"bin", "configuration", "logs"}) std::filesystem::create_directories(g_root + "/" + dir);
    g_scratch = makeScratchDirectory();
    // Logging off: a record per input would measure the disk, not the parsers.
    setenv("VSK_LOG_LEVEL", "off", 1);
    setenv("VSK_INSTALL_DIR", g_root.c_str(), 1);
    const std::string machineId = g_root + "/machine-id";
    writeFile(machineId, std::string("0123456789abcdef0123456789abcdef\n"));
    setenv("VSK_MACHINE_ID_FILE", machineId.c_str(), 1);

    writeCSKStore(cskStoreFile());
    writeKeystore(keystoreFile());

    // GetInterface fills the table through the void** it is given.
    if (GetInterface(VSK_INTERFACE_VERSION_2, reinterpret_cast<void**>(&g_table)) != 0) harnessFailure("GetInterface");
    // Static, so the context pointer handed to the provider stays valid for the whole process.
    static int hostContext = 0;
    char* error = nullptr;
    if (g_table.ProviderInitialize(&hostContext, &hostAlloc, &error) != 0) harnessFailure("ProviderInitialize");
    // The set-up error document is freed without being printed. A failure has already aborted
    // above.
    std::free(error);
}

}  // namespace

// call_once makes repeated calls from every target and every input cheap, and it also protects
// them across threads.
void initialise() {
    static std::once_flag once;
    std::call_once(once, doInitialise);
}

const ProviderInterface& table() { return g_table; }

std::string installPath(const std::string& relative) { return g_root + "/" + relative; }
std::string scratchPath(const std::string& name) { return g_scratch + "/" + name; }

// With size 0 nothing is written, so data may be null. fclose is checked because a buffered write
// can fail only when the file is closed.
bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

bool writeFile(const std::string& path, const std::string& data) {
    return writeFile(path, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string keystoreFile() { return installPath("configuration/identity.p12"); }
std::string cskStoreFile() { return installPath("configuration/csk.store"); }

// InfoDocumentFuzzer picks an entry by index, so the order of this list decides what each selector
// byte reaches.
const std::vector<std::string>& actionNames() {
    static const std::vector<std::string> names = {
        "XMLSign",         "XMLEncrypt",  "Sign",          "Encrypt",         "SignAndEncrypt",
        "BasicEncrypt",    "BasicDigest", "CSKHMAC",       "CSKEncrypt",      "TMPEncrypt",
        "BrevondTrustedRequest", "DSServiceAccess", "Hash", "PasswordHMAC",  "ReportSpecSign",
        "SecureStateSign", "CDSSign",     "PDFEncrypt2",   "PDFEncrypt",      "UserSessionID",
        "GenericTrusted",  "ValidateURL", "FileSignature", "CipherStream",    "PasswordEncrypt"};
    return names;
}

// The map is built on the first call and keeps the paths it read then, so this must run after
// initialise. An action with no entry gets an empty body, e.g. "XMLSign" gives only
// <setInfoDocument><action>XMLSign</action></setInfoDocument>.
std::string configurationDocument(const std::string& action) {
    static const std::map<std::string, std::string> bodies = {
        {"Sign", pkcs7Xml()},
        {"Encrypt", pkcs7Xml() + "<recipients><recipient><subject>" + kIdentityDN + "</subject></recipient></recipients>"},
        {"SignAndEncrypt",
         pkcs7Xml() + "<recipients><recipient><subject>" + kIdentityDN + "</subject></recipient></recipients>"},
        {"CSKHMAC", cskXml()},
        {"CSKEncrypt", cskXml() + "<dataLocation>memory</dataLocation>"},
        {"TMPEncrypt", "<dataLocation>memory</dataLocation><qopInfo><confAlgs><confAlg>AES-256-CBC</confAlg></confAlgs></qopInfo>"},
        {"DSServiceAccess", cskXml()},
        {"Hash", cskXml()},
        {"PasswordHMAC", cskXml() + "<PasswordHMAC>fuzz-hmac-password</PasswordHMAC>"},
        {"ReportSpecSign", cskXml()},
        {"SecureStateSign", cskXml() + "<validationFlag>true</validationFlag><externalFlag>false</externalFlag>"},
        {"CDSSign", "<dataLocation>memory</dataLocation><PasswordCDS>fuzz-cds</PasswordCDS>"},
        {"PDFEncrypt2",
         "<algorithm>AES-128-CBC</algorithm><keydata>AAECAwQFBgcICQoLDA0ODw==</keydata><keylength>128</keylength>"},
        {"PDFEncrypt", "<PDFRevision>3</PDFRevision><UserPassword>u</UserPassword><FileId>abcd</FileId>"},
        {"UserSessionID", cskXml()},
        {"GenericTrusted", cskXml() + "<passportID>fuzz-passport-1</passportID>"},
        {"ValidateURL", std::string("<configuration><CAFEnabled>true</CAFEnabled><CAFValidDomains><CAFValidDomain>") +
                            kValidDomain + "</CAFValidDomain></CAFValidDomains></configuration>"},
        {"FileSignature", "<dataLocation>file</dataLocation>"},
        {"CipherStream", cskXml()},
        {"PasswordEncrypt", cskXml() + "<EncryptionPassword>fuzz-encryption-password</EncryptionPassword>"},
    };
    auto found = bodies.find(action);
    return document(action, found == bodies.end() ? std::string() : found->second);
}

// A nonzero status returns null, whatever the provider left in session.
ProviderSessionHandle openSession() {
    ProviderSessionHandle session = nullptr;
    char* error = nullptr;
    int32_t status = g_table.ProviderOpenSession(&session, &error);
    releaseError(error);
    return status == 0 ? session : nullptr;
}

// 1100 opens and closes go past the 1024 that the pool holds, so later sessions come from the
// pool. Only the first call does this.
void warmSessionPool() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The pool hands out a block once more than 1024 wait in it.
        for (int i = 0; i < 1100; ++i)
            if (ProviderSessionHandle session = openSession()) closeSession(session);
    });
}

void closeSession(ProviderSessionHandle session) {
    char* error = nullptr;
    g_table.ProviderCloseSession(session, &error);
    releaseError(error);
}

// An empty document skips setInfo and keeps the fresh session. A failed configuration is cached as
// null too, so the same document is not tried again.
ProviderSessionHandle configuredSession(const std::string& doc) {
    // Sessions live until the process ends, like the host's long-lived ones;
    // the map is never destroyed, so they stay reachable for the leak check
    // that runs after static destructors.
    static auto* sessions = new std::map<std::string, ProviderSessionHandle>;
    auto found = sessions->find(doc);
    if (found != sessions->end()) return found->second;
    ProviderSessionHandle session = openSession();
    if (session && !doc.empty() && setInfo(session, doc) != 0) {
        closeSession(session);
        session = nullptr;
    }
    (*sessions)[doc] = session;
    return session;
}

// Used where the harness needs a working configuration rather than a possibly refused one.
ProviderSessionHandle requiredSession(const std::string& doc) {
    ProviderSessionHandle session = configuredSession(doc);
    if (!session) harnessFailure("configuring a session with " + doc);
    return session;
}

int32_t setInfo(ProviderSessionHandle session, const std::string& doc) {
    char* error = nullptr;
    int32_t status = g_table.ProviderSetInfoDocument(session, doc.c_str(), &error);
    releaseError(error);
    return status;
}

// result gets an empty string when the provider returned no answer. The answer is copied before it
// is freed with std::free.
int32_t getInfo(ProviderSessionHandle session, const std::string& query, std::string* result) {
    char* out = nullptr;
    char* error = nullptr;
    int32_t status = g_table.ProviderGetInfoDocument(session, query.c_str(), &out, &error);
    if (result) *result = out ? out : "";
    std::free(out);
    releaseError(error);
    return status;
}

// The three null arguments are passed the same way for protect and unprotect. fn picks the
// direction.
int32_t call(bool protect, ProviderSessionHandle session, const uint8_t* input, size_t inputLength,
             const uint8_t* second, size_t secondLength, std::string* result) {
    // Private copies: the provider may not write into the caller's buffers,
    // and an overread past them is then caught.
    std::vector<uint8_t> in(input, input + inputLength), in2;
    if (second) in2.assign(second, second + secondLength);
    ProviderBuffer inBuffer{in.empty() ? nullptr : in.data(), in.size()};
    // A second buffer that is present but empty still gets a non-null pointer, e.g. second != null
    // with secondLength 0 passes &emptySecond with length 0. This keeps it apart from no second
    // buffer, which passes null.
    static uint8_t emptySecond;
    uint8_t* given = second ? (in2.empty() ? &emptySecond : in2.data()) : nullptr;
    ProviderBuffer outBuffer{given, second ? in2.size() : 0};
    char* error = nullptr;
    auto fn = protect ? g_table.ProviderProtectData : g_table.ProviderUnprotectData;
    int32_t status = fn(session, &inBuffer, nullptr, nullptr, nullptr, &outBuffer, &error);
    // Only a pointer the provider put in place of the one given is its own allocation. Output
    // written into the given buffer leaves result empty and nothing freed.
    const bool handedOver = outBuffer.data && outBuffer.data != given;
    if (g_verbose) std::fprintf(stderr, "%s: %d\n", protect ? "protect" : "unprotect", status);
    if (result) {
        *result = handedOver ? std::string(reinterpret_cast<const char*>(outBuffer.data), outBuffer.length)
                             : std::string();
    }
    if (handedOver) std::free(outBuffer.data);
    releaseError(error);
    return status;
}

// Built on the first call from cskXml and configurationDocument, so it depends on initialise as
// well.
const std::vector<TokenSession>& tokenSessions() {
    static const std::vector<TokenSession> sessions = [] {
        const std::string csk = cskXml();
        return std::vector<TokenSession>{
            {"CSKHMAC", configurationDocument("CSKHMAC"), true, false},
            {"CSKHMAC", document("CSKHMAC", csk + "<version>2</version>" + digest("SHA-256")), true, false},
            {"CSKEncrypt", configurationDocument("CSKEncrypt"), false, false},
            {"TMPEncrypt", configurationDocument("TMPEncrypt"), false, false},
            {"DSServiceAccess", configurationDocument("DSServiceAccess"), false, false},
            {"Hash", configurationDocument("Hash"), true, false},
            {"PasswordHMAC", configurationDocument("PasswordHMAC"), true, false},
            {"ReportSpecSign", configurationDocument("ReportSpecSign"), false, false},
            {"SecureStateSign", configurationDocument("SecureStateSign"), true, false},
            {"UserSessionID", configurationDocument("UserSessionID"), false, false},
            {"UserSessionID", document("UserSessionID", csk + "<version>1</version>"), false, false},
            {"GenericTrusted", configurationDocument("GenericTrusted"), true, false},
            {"GenericTrusted",
             document("GenericTrusted", csk + "<version>2</version><passportID>fuzz-passport-1</passportID>" +
                                            digest("SHA-512")),
             true, false},
            {"PasswordEncrypt", configurationDocument("PasswordEncrypt"), false, false},
            {"PDFEncrypt2", configurationDocument("PDFEncrypt2"), false, false},
            {"FileSignature", configurationDocument("FileSignature"), true, true},
        };
    }();
    return sessions;
}

const std::vector<std::string>& pkcs7Actions() {
    static const std::vector<std::string> actions = {"Sign", "Encrypt", "SignAndEncrypt"};
    return actions;
}

const std::vector<std::string>& validateURLDocuments() {
    static const std::vector<std::string> documents = {
        configurationDocument("ValidateURL"),
        document("ValidateURL", "<configuration><CAFEnabled>true</CAFEnabled></configuration>"),
    };
    return documents;
}

// For example, 03 00 61 62 63 64 65 declares 3: first is "abc" and second is "de". The same bytes
// with 10 00 declared exceed the five left, so all five bytes are first and there is no second.
// Fewer than two bytes are all first, even zero bytes.
Split splitInput(const uint8_t* data, size_t size) {
    Split split;
    if (size < 2) {
        split.first = data;
        split.firstLength = size;
        return split;
    }
    const size_t declared = size_t(data[0]) | size_t(data[1]) << 8;
    split.first = data + 2;
    // Equality counts: a declared length equal to the rest gives hasSecond with an empty second
    // buffer.
    if (declared <= size - 2) {
        split.firstLength = declared;
        split.second = data + 2 + declared;
        split.secondLength = size - 2 - declared;
        split.hasSecond = true;
    } else {
        split.firstLength = size - 2;
    }
    return split;
}

// join("ab", &"c") gives 02 00 61 62 63. Without a second buffer, 0xffff is written, which is more
// than any shorter remainder, so splitInput sees no second.
std::string joinInput(const std::string& first, const std::string* second) {
    const size_t length = second ? first.size() : 0xffff;
    std::string out{static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
    return out + first + (second ? *second : std::string());
}

// Uses the same password as the store written by writeCSKStore, and the 3650 that cskXml gives.
FuzzStore::FuzzStore(const std::string& file) : CSKStoreReader(file, kCSKPassword, 3650, true, {}) {}

// The load runs under m_storeLock, the same lock that checksum takes.
int32_t FuzzStore::load() {
    DUXThreadGuard<DUXThreadCriticalSection> guard(m_storeLock);
    return _loadCSK();
}

// Adds up the current key's length and, for each mapped entry, every key byte, its identifier
// size, the low bit of its creation time and its cipher's key length. Reading each byte is what
// lets a sanitizer catch a length that overstates its buffer.
size_t FuzzStore::checksum() {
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

// Every remote-key request is refused with -13, so loading a store never asks a content manager
// for a key.
vsk::Status FuzzStore::_requestRemoteCSK(std::string_view) { return vsk::Status(-13, CCryptoMessage()); }

}  // namespace vskfuzz
