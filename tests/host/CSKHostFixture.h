// One CSK store per test process, shared by every test of a host binary: the
// provider configures its store once per process. A child process of a test
// (runInChildProcess, or a re-executing death test) reuses its parent's store,
// found through the environment.
//
// The store file is written with the openssl command line (V4 blocks, which
// both FIPS and normal mode read), so the tests know the key bytes and can
// compute expected values outside the provider.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HostFixture.h"
#include "TestSupport.h"
#include "TokenBytes.h"

namespace vsktest {

struct SharedCSK {
    std::string file;  // absolute path of the store file
    std::string password;
};

namespace cskfixture {

// The trace checks read debug records from the log: set before the provider
// first reads its level.
inline const bool kDebugTraceLog = (setenv("VSK_LOG_LEVEL", "debug", 1), true);

constexpr const char* kDirVariable = "VSKTEST_SHARED_CSK_DIR";
constexpr const char* kPassword = "csk-host-password";

struct StoreDir {
    std::string path;
    bool owner = false;
    ~StoreDir() {
        if (!owner) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline size_t keyLengthOf(const std::string& cipher) {
    if (cipher == "aes-128-cbc") return 16;
    if (cipher == "des-ede3-cbc") return 24;
    return cipher == "aes-256-cbc" ? 32 : 0;
}

// Writes a new block for `cipher` in front of the store file (the current
// CSK for whoever loads the file next) and records its key. The new key in
// hex, or "" when the openssl command line failed.
inline std::string prependKey(const std::string& dir, const std::string& cipher) {
    std::string keyHex;
    size_t length = keyLengthOf(cipher);
    if (!length || runCommand("openssl rand -hex " + std::to_string(length), &keyHex) != 0) return "";
    keyHex = withoutLineEnds(keyHex);

    char created[16];
    time_t now = std::time(nullptr) - 60;
    struct tm tm {};
    gmtime_r(&now, &tm);
    std::strftime(created, sizeof created, "%y%m%d%H%M%SZ", &tm);
    writeFileText(dir + "/block.cnf", "asn1=SEQUENCE:csk\n[csk]\nc=OID:" + cipher + "\nt=UTCTIME:" + created +
                                          "\nk=FORMAT:HEX,OCTETSTRING:" + keyHex + "\n");
    // Sealed record: 24 salt bytes, then 0x01 and the DER entry under
    // AES-128-ECB keyed by the first 16 bytes of SHA-256(password).
    std::string script = "cd '" + dir + "' && openssl asn1parse -genconf block.cnf -out block.der -noout && "
                         "printf '\\001' > block.rec && cat block.der >> block.rec && "
                         "K=$(printf %s '" + std::string(kPassword) + "' | openssl dgst -sha256 -r | cut -c1-32) && "
                         "openssl enc -aes-128-ecb -K $K -in block.rec -out block.ct && "
                         "openssl rand -out block.salt 24 && cat block.salt block.ct | openssl base64 -A";
    std::string body;
    if (runCommand(script + " 2>/dev/null", &body) != 0 || body.empty()) return "";
    body = withoutLineEnds(body);

    const std::string file = dir + "/csk.store";
    std::string text = "-----BEGIN CSK V4.0-----\n" + body + "\n-----END CSK V4.0-----\n";
    writeFileText(file + ".new", text + readFileText(file));
    std::filesystem::rename(file + ".new", file);
    writeFileText(dir + "/keys", cipher + " " + keyHex + "\n" + readFileText(dir + "/keys"));
    for (const char* scratch : {"block.cnf", "block.der", "block.rec", "block.ct", "block.salt"})
        std::filesystem::remove(dir + "/" + scratch);
    return keyHex;
}

inline StoreDir& storeDir() {
    static StoreDir dir = [] {
        StoreDir d;
        if (const char* inherited = std::getenv(kDirVariable)) {
            if (fileExists(std::string(inherited) + "/csk.store")) {
                d.path = inherited;
                return d;
            }
        }
        std::string templ = (std::filesystem::temp_directory_path() / "vsk-csk-XXXXXX").string();
        if (!mkdtemp(templ.data())) return d;
        d.path = templ;
        d.owner = true;
        if (prependKey(d.path, "aes-256-cbc").empty()) ADD_FAILURE() << "could not write the shared CSK store";
        setenv(kDirVariable, d.path.c_str(), 1);
        return d;
    }();
    return dir;
}

}  // namespace cskfixture

// The shared store (created on first use).
inline SharedCSK sharedCSK() {
    return {cskfixture::storeDir().path + "/csk.store", cskfixture::kPassword};
}

// Scratch directory beside the store, shared with re-executed children.
inline std::string sharedCSKDir() { return cskfixture::storeDir().path; }
// A file there, by name: how a test hands data to or from its children.
inline std::string sharedFile(const std::string& name) { return sharedCSKDir() + "/" + name; }

// The <csk> element of a set-info document that configures the shared store.
inline std::string cskSetInfoXml() {
    SharedCSK csk = sharedCSK();
    return "<csk><file>" + csk.file + "</file><cached>true</cached><lifetime>3650</lifetime><password><value>" +
           csk.password + "</value></password></csk>";
}

// Keys of the store as "<cipher> <hex>", the one first in the file first.
inline std::vector<std::string> sharedCSKKeys() {
    std::vector<std::string> keys;
    std::string text = readFileText(sharedCSKDir() + "/keys");
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) keys.push_back(text.substr(start, end - start));
    }
    return keys;
}

// Puts a new key first in the store file; earlier keys stay. A process that
// already loaded the store keeps its current key. Returns the key in hex.
inline std::string rotateSharedCSK(const std::string& cipher = "aes-256-cbc") {
    return cskfixture::prependKey(sharedCSKDir(), cipher);
}

// The HMAC of `data` as the openssl command line computes it (raw bytes);
// `scratch` is a directory for the input file.
inline std::string opensslMac(const std::string& digest, const std::string& keyHex, const std::string& data,
                              const std::string& scratch) {
    const std::string in = scratch + "/mac.in";
    writeFileText(in, data);
    std::string out;
    int rc = runCommand("openssl mac -digest " + digest + " -macopt hexkey:" + keyHex + " -in '" + in + "' HMAC", &out);
    EXPECT_EQ(rc, 0) << out;
    return fromHex(withoutLineEnds(out));
}

// The hex key (of the store's keys) whose identifier, SHA-1 of the key
// bytes, is `identifier`; "" when none is.
inline std::string sharedCSKKeyFor(const std::string& identifier) {
    for (const std::string& entry : sharedCSKKeys()) {
        std::string hex = entry.substr(entry.find(' ') + 1);
        std::string key = fromHex(hex);
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
        if (identifier == std::string(reinterpret_cast<const char*>(digest), sizeof digest)) return hex;
    }
    return "";
}

// Runs the tests matching `filter` of this binary in a fresh process with
// `environment` ("NAME=value ...") added; returns its exit status and keeps
// its output. The child finds the shared store through the environment.
inline int runInChildProcess(const std::string& filter, const std::string& environment, std::string* output) {
    sharedCSK();
    return runThisBinary(filter, environment, output);
}

// A host test whose sessions work with the shared store: configure an
// action, run protect and unprotect through the table, read the trace log.
class CSKHostTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        sharedCSK();
    }
    void TearDown() override {
        for (ProviderSessionHandle s : m_sessions) close(s);
    }

    // A session for `action` configured with the shared store and `settings`
    // (more set-info elements); null when set-info fails.
    ProviderSessionHandle session(const std::string& action, const std::string& settings = "") {
        ProviderSessionHandle s = open();
        m_sessions.push_back(s);
        std::string error;
        int32_t status = setInfo(s, "<setInfoDocument><action>" + action + "</action>" + cskSetInfoXml() + settings +
                                        "</setInfoDocument>", &error);
        EXPECT_EQ(status, 0) << error;
        return status == 0 ? s : nullptr;
    }

    // Protect or unprotect with `first` as input and `second` as the output
    // descriptor's content (a second input for some actions). `result`
    // receives what the provider returned there, `error` the error document.
    int32_t call(bool protect, ProviderSessionHandle s, const std::string& first, const std::string* second,
                 std::string* result, std::string* error = nullptr) {
        std::string in = first, in2 = second ? *second : std::string();
        ProviderBuffer input{reinterpret_cast<uint8_t*>(in.empty() ? nullptr : &in[0]), in.size()};
        ProviderBuffer output{second ? reinterpret_cast<uint8_t*>(&in2[0]) : nullptr, second ? in2.size() : 0};
        char* errorDocument = nullptr;
        auto fn = protect ? t.ProviderProtectData : t.ProviderUnprotectData;
        int32_t status = fn(s, &input, nullptr, nullptr, nullptr, &output, &errorDocument);
        bool returned = output.data && output.data != reinterpret_cast<uint8_t*>(second ? &in2[0] : nullptr);
        if (result) *result = returned ? std::string(reinterpret_cast<char*>(output.data), output.length) : "";
        if (returned) std::free(output.data);
        if (error) *error = errorDocument ? errorDocument : "";
        std::free(errorDocument);
        return status;
    }
    int32_t protect(ProviderSessionHandle s, const std::string& in, std::string* out, std::string* error = nullptr) {
        return call(true, s, in, nullptr, out, error);
    }
    // Unprotect for the actions that only verify: `first` as input, `second`
    // in the output descriptor; nothing may come back.
    int32_t verifyOnly(ProviderSessionHandle s, const std::string& first, const std::string& second,
                       std::string* error = nullptr) {
        std::string returned = "none";
        int32_t status = call(false, s, first, &second, &returned, error);
        EXPECT_EQ(returned, "") << "unprotect returns nothing";
        return status;
    }

    // True when the provider's trace log of this test holds `text`.
    bool traced(const std::string& text) {
        return readFileText(install.path("logs/vskprovider.log")).find(text) != std::string::npos;
    }

private:
    std::vector<ProviderSessionHandle> m_sessions;
};

}  // namespace vsktest
