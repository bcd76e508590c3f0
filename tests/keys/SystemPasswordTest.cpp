// Configured passwords encrypted under the machine-bound or the seeded key:
// the keys and the blob form against the openssl command line, headers that
// fall through to the bare form, refusals, the FIPS policy and the log.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "TokenBytes.h"
#include "keys/SystemPasswordProtection.h"
#include "platform/LogTypedLogger.h"
#include "core/ProviderConfiguration.h"

namespace {

using SPP = SystemPasswordProtection;

const char kMachineIdContent[] = " \t5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5\r\n\n";
const char kMachineIdTrimmed[] = "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5";

// Gives every process of this binary (re-executed children too) the same
// known machine identifier, set before anything computes the key.
class MachineIdEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* inherited = std::getenv(SPP::kMachineIdFileVariable);
        if (inherited && vsktest::readFileText(inherited) == kMachineIdContent) return;
        std::string templ = (std::filesystem::temp_directory_path() / "vsk-machine-XXXXXX").string();
        if (!mkdtemp(templ.data())) return;
        m_dir = templ;
        vsktest::writeFileText(m_dir + "/machine-id", kMachineIdContent);
        setenv(SPP::kMachineIdFileVariable, (m_dir + "/machine-id").c_str(), 1);
    }
    void TearDown() override {
        if (m_dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

private:
    std::string m_dir;
};
::testing::Environment* const g_machineId = ::testing::AddGlobalTestEnvironment(new MachineIdEnvironment);

using vsktest::hexOf;
using vsktest::le32;

std::string keyBytes(const SPP::Key& key) { return std::string(key.begin(), key.end()); }

std::string blobHeader(uint32_t type, uint32_t length, unsigned char marker = 0x01) {
    std::string h(7, '\0');
    h += static_cast<char>(marker);
    h += le32(type) + le32(length);
    return h;
}

// The openssl command line as the independent peer; files go to `dir`.
class OpenSSLPeer {
public:
    explicit OpenSSLPeer(std::string dir) : m_dir(std::move(dir)) { std::filesystem::create_directories(m_dir); }

    // Runs `openssl <args>` with {in} and {out} replaced by files; returns what it wrote.
    std::string run(std::string args, const std::string& input) {
        std::string in = m_dir + "/in" + std::to_string(m_count);
        std::string out = m_dir + "/out" + std::to_string(m_count++);
        vsktest::writeFileText(in, input);
        args.replace(args.find("{in}"), 4, in);
        args.replace(args.find("{out}"), 5, out);
        std::string messages;
        int rc = vsktest::runCommand("openssl " + args + " 2>&1", &messages);
        EXPECT_EQ(rc, 0) << args << ": " << messages;
        return vsktest::readFileText(out);
    }
    std::string sha256Prefix(const std::string& data) {
        return run("dgst -sha256 -binary -out {out} {in}", data).substr(0, 16);
    }
    std::string base64(const std::string& data) { return vsktest::withoutLineEnds(run("enc -base64 -A -in {in} -out {out}", data)); }
    std::string unbase64(const std::string& text) { return run("enc -d -base64 -A -in {in} -out {out}", text + "\n"); }
    std::string cipher(const std::string& options, const std::string& keyHex, const std::string& data) {
        return run("enc " + options + " -K " + keyHex + " -in {in} -out {out}", data);
    }
    std::string machineKey() { return sha256Prefix(kMachineIdTrimmed); }
    std::string seededKey(uint32_t seed) { return sha256Prefix(vsktest::seededKeySource(seed)); }

private:
    std::string m_dir;
    int m_count = 0;
};

struct DecryptCase {
    std::string name;
    std::string configured;
    std::string expected;
};

void expectOpens(const std::vector<DecryptCase>& cases) {
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(SPP::decryptSystemPassword(c.configured, out), 0) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

// Runs `body` in a fresh process (this test alone, re-executed): the FIPS
// policy and the log level are fixed per process, and a plain fork would
// inherit whatever earlier tests of this binary already fixed.
#define EXPECT_ZERO_IN_FRESH_PROCESS(body)                         \
    do {                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");            \
        EXPECT_EXIT(_exit(body), ::testing::ExitedWithCode(0), ""); \
    } while (0)

TEST(SystemPasswordKeyTest, MachineKeyIsDigestOfTrimmedMachineId) {
    vsktest::TempInstall scratch;
    OpenSSLPeer peer(scratch.path("peer"));
    SPP::Key key{};
    ASSERT_TRUE(SPP::systemProtectionKey(key));
    EXPECT_EQ(hexOf(keyBytes(key)), hexOf(peer.machineKey()));

    struct {
        const char* name;
        const char* content;  // null: no file
        std::string digested;
    } cases[] = {
        {"missing file", nullptr, ""},
        {"blanks only", " \r\n\t \n", ""},
        {"inner blanks stay", "\t a b \r\n", "a b"},
        {"form feed is no blank", "\fid\f", "\fid\f"},
    };
    for (const auto& c : cases) {
        std::string path = scratch.path(std::string("machine-id-") + c.name);
        if (c.content) vsktest::writeFileText(path, c.content);
        SPP::Key k{};
        ASSERT_TRUE(SPP::computeSystemProtectionKey(path, k)) << c.name;
        EXPECT_EQ(hexOf(keyBytes(k)), hexOf(peer.sha256Prefix(c.digested))) << c.name;
    }
}

TEST(SystemPasswordKeyTest, SeededRawKeyIsDigestOfLcgStream) {
    vsktest::TempInstall scratch;
    OpenSSLPeer peer(scratch.path("peer"));
    for (uint32_t seed : {0u, 1u, 42u, 0x80000000u, 0xFFFFFFFFu}) {
        SPP::Key key{};
        ASSERT_TRUE(SPP::seededRawKey(seed, key));
        EXPECT_EQ(hexOf(keyBytes(key)), hexOf(peer.seededKey(seed))) << seed;
    }
}

TEST(SystemPasswordEncryptTest, HelperWritesBlobsTheCommandLineOpens) {
    vsktest::TempInstall scratch;
    OpenSSLPeer peer(scratch.path("peer"));
    const std::string clear = "Operator-Pässwort-1";
    for (int type : {3, 4}) {
        std::string text;
        ASSERT_EQ(SPP::encryptSystemPassword(clear, type, 0xA1B2C3D4u, text), 0);
        std::string blob = peer.unbase64(text);
        const size_t seedLength = type == 4 ? 4 : 0;
        ASSERT_EQ(blob.size(), 16 + seedLength + 32) << type;
        EXPECT_EQ(blob.substr(0, 16), blobHeader(type, static_cast<uint32_t>(blob.size() - 16))) << type;
        std::string keyHex;
        if (type == 4) {
            EXPECT_EQ(hexOf(blob.substr(16, 4)), "d4c3b2a1");
            keyHex = hexOf(peer.seededKey(0xA1B2C3D4u));
        } else {
            keyHex = hexOf(peer.machineKey());
        }
        EXPECT_EQ(peer.cipher("-d -aes-128-ecb", keyHex, blob.substr(16 + seedLength)), clear) << type;
    }

    struct {
        const char* name;
        size_t length;
        int type;
        int32_t status;
    } limits[] = {
        {"type 3 fills 1024 bytes", 1007, 3, 0},
        {"type 3 over 1024 bytes", 1008, 3, -13},
        {"type 4 fills 1012 bytes", 991, 4, 0},
        {"type 4 over 1024 bytes", 992, 4, -13},
        {"unknown type 1", 5, 1, -13},
        {"unknown type 5", 5, 5, -13},
    };
    for (const auto& c : limits) {
        std::string text;
        EXPECT_EQ(SPP::encryptSystemPassword(std::string(c.length, 'p'), c.type, 7, text), c.status) << c.name;
    }
}

TEST(SystemPasswordDecryptTest, OpensBlobsAndBareCiphertexts) {
    vsktest::TempInstall scratch;
    OpenSSLPeer peer(scratch.path("peer"));
    const std::string machineKeyHex = hexOf(peer.machineKey());
    auto helper = [](const std::string& clear, int type, uint32_t seed) {
        std::string text;
        EXPECT_EQ(SPP::encryptSystemPassword(clear, type, seed, text), 0);
        return text;
    };

    std::string seededCiphertext = peer.cipher("-aes-128-ecb", hexOf(peer.seededKey(42)), "Cli-Seeded-Secret");
    std::string seededBlob = blobHeader(4, static_cast<uint32_t>(4 + seededCiphertext.size()));
    seededBlob += le32(42);
    seededBlob += seededCiphertext;
    std::string machineCiphertext = peer.cipher("-aes-128-ecb", machineKeyHex, "Cli-Machine-Secret");
    std::string machineBlob = blobHeader(3, static_cast<uint32_t>(machineCiphertext.size())) + machineCiphertext;
    std::string bare = peer.cipher("-aes-128-cbc -iv 00000000000000000000000000000000", machineKeyHex,
                                   "Cli-Bare-Secret");
    std::string wrapped = helper("Wrapped-Secret", 4, 99);
    for (size_t at = 10; at < wrapped.size(); at += 11) wrapped.insert(at, at % 2 ? "\r\n" : " \t");

    expectOpens({
        {"type 4, helper", helper("Seeded-Secret-Ä1", 4, 0xDEADBEEF), "Seeded-Secret-Ä1"},
        {"type 4, command line", peer.base64(seededBlob), "Cli-Seeded-Secret"},
        {"type 3, helper", helper("Machine-Secret", 3, 0), "Machine-Secret"},
        {"type 3, command line", peer.base64(machineBlob), "Cli-Machine-Secret"},
        {"bare ciphertext, command line", peer.base64(bare), "Cli-Bare-Secret"},
        {"empty password in a blob", helper("", 4, 7), ""},
        {"1024-byte blob", helper(std::string(1007, 'x'), 3, 0), std::string(1007, 'x')},
        {"base64 broken by white space", wrapped, "Wrapped-Secret"},
    });

    std::string sameObject = helper("Same-Object", 4, 5);
    EXPECT_EQ(SPP::decryptSystemPassword(sameObject, sameObject), 0);
    EXPECT_EQ(sameObject, "Same-Object");
}

// Each header is followed by one block chosen so that the whole value is a
// valid CBC ciphertext under the machine key: when the header is not taken
// as a blob, the value opens as bare ciphertext to D(header) + "secret!".
TEST(SystemPasswordDecryptTest, HeadersThatDoNotOpenFallThroughToBareCiphertext) {
    vsktest::TempInstall scratch;
    OpenSSLPeer peer(scratch.path("peer"));
    const std::string keyHex = hexOf(peer.machineKey());
    const std::string lastPlain = "secret!" + std::string(9, '\x09');

    struct {
        const char* name;
        std::string header;
    } cases[] = {
        {"type 1", blobHeader(1, 16)},
        {"type 0", blobHeader(0, 16)},
        {"length one too long", blobHeader(4, 17)},
        {"length one too short", blobHeader(3, 15)},
        {"type 3 whose payload does not decrypt", blobHeader(3, 16)},
        {"type 4 whose ciphertext is not whole blocks", blobHeader(4, 16)},
        {"marker 0x02", blobHeader(3, 16, 0x02)},
        {"non-zero lead byte", std::string(1, '\x01') + blobHeader(3, 16).substr(1)},
    };
    for (const auto& c : cases) {
        std::string chained = lastPlain;
        for (size_t i = 0; i < 16; ++i) chained[i] = static_cast<char>(chained[i] ^ c.header[i]);
        std::string lastBlock = peer.cipher("-aes-128-ecb -nopad", keyHex, chained);
        std::string firstPlain = peer.cipher("-d -aes-128-ecb -nopad", keyHex, c.header);
        ASSERT_EQ(firstPlain.size(), 16u) << c.name;
        expectOpens({{c.name, peer.base64(c.header + lastBlock), firstPlain + "secret!"}});
    }
}

TEST(SystemPasswordDecryptTest, UnreadableOrOversizedBase64IsRefused) {
    vsktest::TempInstall scratch;
    OpenSSLPeer peer(scratch.path("peer"));
    struct {
        const char* name;
        std::string configured;
    } cases[] = {
        {"not base64", "not base64!"},
        {"incomplete group", "QUJDRA="},
        {"single character", "Q"},
        {"padding inside", "QQ==QUJD"},
        {"padding in place of data", "===="},
        {"three padding characters", "Q==="},
        {"url-safe alphabet", "a-b_"},
        {"control character", std::string("QUJD\x01", 5)},
        {"1025 bytes", peer.base64(std::string(1025, 'z'))},
        {"1026 bytes", peer.base64(std::string(1026, 'z'))},
        {"a megabyte", std::string(1 << 20, 'A')},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(SPP::decryptSystemPassword(c.configured, out), -13) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
    }
}

// Values no key of this host opens: the configured text itself with the
// FIPS policy off, -13 with it on; the DES fallback only with it off.
int fallThroughInChild(bool fipsOn) {
    int failures = 0;
    {
        vsktest::TempInstall install;
        if (fipsOn) vsktest::writeFileText(install.path("configuration/FIPS.mode"), "");
        ProviderConfiguration::initialiseCrypto();
        if (ProviderConfiguration::isFipsEnabled() != fipsOn) return 100;
        OpenSSLPeer peer(install.path("peer"));
        const std::string machineKey = peer.machineKey();
        std::string parityKey = machineKey.substr(0, 8);
        for (char& b : parityKey) {
            int ones = 0;
            for (int bit = 1; bit < 8; ++bit) ones += (b >> bit) & 1;
            b = static_cast<char>((b & 0xFE) | (ones % 2 == 0 ? 1 : 0));
        }
        const std::string des = "-des-ecb -provider legacy -provider default";
        std::string seeded;
        SPP::encryptSystemPassword("Seeded-Anywhere", 4, 3, seeded);
        // The same blob with one header field changed no longer opens.
        auto altered = [&](size_t offset, uint32_t value) {
            std::string blob = peer.unbase64(seeded);
            blob.replace(offset, 4, le32(value));
            return peer.base64(blob);
        };
        const uint32_t payloadLength = static_cast<uint32_t>(peer.unbase64(seeded).size() - 16);
        const std::string relabelled1 = altered(8, 1), relabelled3 = altered(8, 3), relabelled5 = altered(8, 5);
        const std::string shortLength = altered(12, payloadLength - 1), longLength = altered(12, payloadLength + 1);

        struct {
            const char* name;
            std::string configured;
            int32_t status;
            std::string expected;
        } cases[] = {
            {"plain password that is base64", "NeverEncryptedPw", fipsOn ? -13 : 0, "NeverEncryptedPw"},
            {"one block of text", "bm90IGEgY2lwaGVydGV4dA==", fipsOn ? -13 : 0, "bm90IGEgY2lwaGVydGV4dA=="},
            {"white space only", " \r\n", fipsOn ? -13 : 0, " \r\n"},
            {"DES, odd-parity key", peer.base64(peer.cipher(des, hexOf(parityKey), "OldPwd1")), fipsOn ? -13 : 0,
             "OldPwd1"},
            {"DES, key bytes as they are", peer.base64(peer.cipher(des, hexOf(machineKey.substr(0, 8)), "OldPwd2")),
             fipsOn ? -13 : 0, "OldPwd2"},
            {"type 4 blob", seeded, 0, "Seeded-Anywhere"},
            {"type 4 blob relabelled type 1", relabelled1, fipsOn ? -13 : 0, relabelled1},
            {"type 4 blob relabelled type 3", relabelled3, fipsOn ? -13 : 0, relabelled3},
            {"type 4 blob relabelled type 5", relabelled5, fipsOn ? -13 : 0, relabelled5},
            {"type 4 blob, length one short", shortLength, fipsOn ? -13 : 0, shortLength},
            {"type 4 blob, length one long", longLength, fipsOn ? -13 : 0, longLength},
        };
        for (const auto& c : cases) {
            std::string out = "untouched";
            int32_t status = SPP::decryptSystemPassword(c.configured, out);
            std::string expected = c.status == 0 ? c.expected : "untouched";
            if (status != c.status || out != expected) {
                std::cerr << c.name << ": status " << status << ", out '" << out << "'\n";
                ++failures;
            }
        }
    }
    return failures;
}

TEST(SystemPasswordPolicyTest, FallThroughAnswerDependsOnFipsPolicy) {
    EXPECT_ZERO_IN_FRESH_PROCESS(fallThroughInChild(false));
    EXPECT_ZERO_IN_FRESH_PROCESS(fallThroughInChild(true));
}

// The machine key is computed once even when its first users race: the
// value is made by the command line so that nothing here computed it before.
int concurrentFirstUseInChild() {
    int failures = 0;
    {
        vsktest::TempInstall install;
        OpenSSLPeer peer(install.path("peer"));
        std::string ciphertext = peer.cipher("-aes-128-ecb", hexOf(peer.machineKey()), "Concurrent-Secret");
        const std::string value =
            peer.base64(blobHeader(3, static_cast<uint32_t>(ciphertext.size())) + ciphertext);
        std::vector<int> opened(8, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                std::string out;
                opened[i] = SPP::decryptSystemPassword(value, out) == 0 && out == "Concurrent-Secret";
            });
        for (auto& t : threads) t.join();
        for (int ok : opened) failures += ok ? 0 : 1;
    }
    return failures;
}

TEST(SystemPasswordKeyTest, ConcurrentFirstUseAgrees) { EXPECT_ZERO_IN_FRESH_PROCESS(concurrentFirstUseInChild()); }

std::vector<std::string> persistentRecords(const std::string& logText, size_t& seenLines) {
    std::vector<std::string> records;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < logText.size()) {
        size_t end = logText.find('\n', start);
        if (end == std::string::npos) end = logText.size();
        lines.push_back(logText.substr(start, end - start));
        start = end + 1;
    }
    for (size_t i = seenLines; i < lines.size(); ++i) {
        // time, pid, tid, session, logger, level, operation, log data
        size_t afterTime = 0;
        for (int field = 0; field < 4 && afterTime != std::string::npos; ++field)
            afterTime = lines[i].find('\t', field == 0 ? 0 : afterTime + 1);
        if (afterTime == std::string::npos) continue;
        size_t afterLogger = lines[i].find('\t', afterTime + 1);
        if (lines[i].compare(afterTime + 1, afterLogger - afterTime - 1, "Audit.RTUsage.VSK.CRP.Persistent") != 0)
            continue;
        records.push_back(lines[i].substr(afterLogger + 1));
    }
    seenLines = lines.size();
    return records;
}

std::string debugRecord(const std::string& text) {
    return "debug\tdebug\t<trace><message><![CDATA[" + text + "]]></message></trace>";
}

int tracesInChild() {
    int failures = 0;
    {
        vsktest::TempInstall install;
        setenv("VSK_LOG_LEVEL", "debug", 1);
        LogTypedLogger::reloadConfiguration();
        ProviderConfiguration::initialiseCrypto();
        OpenSSLPeer peer(install.path("peer"));
        const std::string machineKey = peer.machineKey();
        std::string seeded;
        SPP::encryptSystemPassword("Trace-Secret-Seeded", 4, 11, seeded);
        std::string machine;
        SPP::encryptSystemPassword("Trace-Secret-Machine", 3, 0, machine);
        std::string bare = peer.base64(
            peer.cipher("-aes-128-cbc -iv 00000000000000000000000000000000", hexOf(machineKey), "Trace-Secret-Bare"));
        std::string des =
            peer.base64(peer.cipher("-des-ecb -provider legacy -provider default", hexOf(machineKey.substr(0, 8)),
                                    "TrcDES7"));
        const std::string invalid =
            "audit\tfatal\t<messages><message><messageString><![CDATA[An invalid Base-64 encoded password was "
            "encountered in the configuration file.]]></messageString></message></messages>";
        const std::string adjusted = debugRecord("OpenSSLCertManager: Trying with adjusted parity.");
        const std::string nonParity = debugRecord("OpenSSLCertManager: Trying with non-parity.");

        struct {
            const char* name;
            std::string configured;
            int32_t status;
            std::string expected;
            std::vector<std::string> records;
        } cases[] = {
            {"empty", "", 0, "", {debugRecord("Configured password was *empty* - possible security hazard.")}},
            {"invalid base64", "Trace-Secret-Invalid!", -13, "untouched", {invalid}},
            {"too long", std::string(2000, 'A'), -13, "untouched", {invalid}},
            {"type 4", seeded, 0, "Trace-Secret-Seeded", {}},
            {"type 3", machine, 0, "Trace-Secret-Machine", {}},
            {"bare", bare, 0, "Trace-Secret-Bare", {}},
            {"DES", des, 0, "TrcDES7", {adjusted}},
            {"never encrypted",
             "TraceSecretPlain",
             0,
             "TraceSecretPlain",
             {adjusted, nonParity, debugRecord("Decryption decryptSystemPassword failed.")}},
        };
        const std::string logPath = install.path("logs/vskprovider.log");
        size_t seenLines = 0;
        for (const auto& c : cases) {
            std::string out = "untouched";
            int32_t status = SPP::decryptSystemPassword(c.configured, out);
            std::vector<std::string> records = persistentRecords(vsktest::readFileText(logPath), seenLines);
            if (status != c.status || out != c.expected || records != c.records) {
                std::cerr << c.name << ": status " << status << ", " << records.size() << " records\n";
                for (const auto& r : records) std::cerr << "  " << r << "\n";
                ++failures;
            }
        }
        std::string log = vsktest::readFileText(logPath);
        for (const std::string& secret :
             {std::string("Trace-Secret"), std::string("TraceSecretPlain"), std::string("TrcDES7"), hexOf(machineKey)}) {
            if (log.find(secret) != std::string::npos) {
                std::cerr << "the log holds " << secret << "\n";
                ++failures;
            }
        }
    }
    return failures;
}

TEST(SystemPasswordLogTest, TracesAsWrittenAndNoPasswordInTheLog) { EXPECT_ZERO_IN_FRESH_PROCESS(tracesInChild()); }

}  // namespace
