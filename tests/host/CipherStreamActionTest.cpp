// CipherStream through the C table: the framing and the header read back with
// OpenSSL's PKCS#7 decoder, header and pieces decrypted by the openssl command
// line with the store's key, empty pieces, write failures and argument checks,
// and an output that takes the place of the old one only when the stream ends.
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CSKHostFixture.h"
#include "ErrorDocuments.h"
#include "OutputFiles.h"

namespace {

using vsktest::CSKHostTest;
using vsktest::messageId;

// Set after the last piece: the tests then make one more protect call, which returns 0 even for
// empty input, whose data is not part of the expected stream, and after which the output file is
// in place.
const std::string kFinish = "<setInfoDocument><dataLocation>file</dataLocation></setInfoDocument>";

// With n of 0 it returns an empty string without calling RAND_bytes. RAND_bytes takes an int, so n
// must fit in one.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    if (n) {
        EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(n)), 1);
    }
    return s;
}

// A stream file taken apart.
struct StreamFile {
    // True only when the header parsed as PKCS#7 encrypted data whose content is longer than 20
    // bytes: the identifier plus at least one byte of ciphertext.
    bool ok = false;
    std::string header;      // the CSK encryption result
    std::string ciphertext;  // everything after it
    std::string iv;          // from the header's algorithm parameters
    std::string content;     // the header's encrypted content: identifier, ciphertext
    // Stays NID_undef when the header is not of the encrypted type.
    int cipherNid = NID_undef;
};

// Framing: a five-byte tag, a four-byte big-endian header length n, the header, then the
// ciphertext. For example, length bytes 00 00 01 2c give n = 300, so the header is bytes 9 to 308.
StreamFile split(const std::string& file) {
    StreamFile f;
    // Nine bytes is the tag plus the length field, the least a stream file can hold.
    EXPECT_GE(file.size(), 9u);
    if (file.size() < 9) return f;
    EXPECT_EQ(file.substr(0, 5), std::string("CESH\x01", 5));
    const size_t n = (static_cast<size_t>(static_cast<uint8_t>(file[5])) << 24) |
                     (static_cast<size_t>(static_cast<uint8_t>(file[6])) << 16) |
                     (static_cast<size_t>(static_cast<uint8_t>(file[7])) << 8) | static_cast<uint8_t>(file[8]);
    EXPECT_LE(9 + n, file.size());
    if (9 + n > file.size()) return f;
    f.header = file.substr(9, n);
    f.ciphertext = file.substr(9 + n);

    // d2i_PKCS7 advances p past what it parsed, so comparing p with the header's end shows that no
    // bytes trail the structure.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(f.header.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(f.header.size()));
    EXPECT_NE(p7, nullptr) << "the header is a DER PKCS#7 structure";
    if (!p7) return f;
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(f.header.data()) + f.header.size()) << "and nothing else";
    // Other PKCS#7 types are not taken apart and leave ok false.
    if (PKCS7_type_is_encrypted(p7)) {
        PKCS7_ENC_CONTENT* ec = p7->d.encrypted->enc_data;
        const ASN1_OBJECT* algorithm = nullptr;
        int type = 0;
        const void* param = nullptr;
        // The IV is taken only when the algorithm's parameter is an OCTET STRING; otherwise it
        // stays empty and expectStream fails on its size.
        X509_ALGOR_get0(&algorithm, &type, &param, ec->algorithm);
        f.cipherNid = OBJ_obj2nid(algorithm);
        if (type == V_ASN1_OCTET_STRING) {
            auto* iv = static_cast<const ASN1_OCTET_STRING*>(param);
            f.iv.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(iv)),
                        static_cast<size_t>(ASN1_STRING_length(iv)));
        }
        if (ec->enc_data) {
            f.content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ec->enc_data)),
                             static_cast<size_t>(ASN1_STRING_length(ec->enc_data)));
        }
        // 20 is the SHA-1 length, which is the identifier that sharedCSKKeyFor matches.
        f.ok = f.content.size() > 20;
    }
    PKCS7_free(p7);
    return f;
}

class CipherStreamActionTest : public CSKHostTest {
protected:
    std::string output() { return install.path("stream.bin"); }
    ProviderSessionHandle streamSession(const std::string& file) {
        return session("CipherStream", "<fileOutput>" + file + "</fileOutput>");
    }

    // A piece is accepted without output: the check fails if the provider hands back any buffer.
    int32_t piece(ProviderSessionHandle s, const std::string& data, std::string* error = nullptr) {
        std::string out = "unset";
        int32_t status = protect(s, data, &out, error);
        EXPECT_EQ(out, "") << "nothing is returned";
        return status;
    }

    // `openssl enc -d` with the store's key for `id`.
    std::string opensslDecrypt(const std::string& id, const std::string& iv, const std::string& ciphertext) {
        // The key is found by hashing each key the fixture recorded. pt.bin is removed first so
        // that a failed run cannot leave an earlier plaintext to be read. The cipher is fixed to
        // aes-256-cbc; expectStream checks the header's NID before calling this.
        const std::string key = vsktest::sharedCSKKeyFor(id);
        EXPECT_FALSE(key.empty()) << "no key of the store has the header's identifier";
        vsktest::writeFileText(install.path("ct.bin"), ciphertext);
        std::filesystem::remove(install.path("pt.bin"));
        std::string out;
        int rc = vsktest::runCommand("openssl enc -d -aes-256-cbc -K " + key + " -iv " + vsktest::hexOf(iv) +
                                         " -in '" + install.path("ct.bin") + "' -out '" + install.path("pt.bin") +
                                         "' 2>&1",
                                     &out);
        EXPECT_EQ(rc, 0) << out;
        return vsktest::readFileText(install.path("pt.bin"));
    }

    // Checks the whole file: framing, a header whose content is the CSK
    // block of no data, and pieces that decrypt under the header's key and IV.
    void expectStream(const std::string& file, const std::string& data) {
        const StreamFile f = split(vsktest::readFileText(file));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.cipherNid, NID_aes_256_cbc);
        ASSERT_EQ(f.iv.size(), 16u);
        // The first 20 bytes name the key, and the rest is the header's own ciphertext under the
        // same IV.
        const std::string id = f.content.substr(0, 20);
        const std::string block = opensslDecrypt(id, f.iv, f.content.substr(20));
        // 23 bytes in all; only the first seven are compared, against a fixed prefix.
        ASSERT_EQ(block.size(), 7u + 16) << "the header carries the block of no data";
        EXPECT_EQ(vsktest::hexOf(block.substr(0, 7)), "0056534b000110");
        // The pieces form one CBC stream with PKCS padding, so n bytes give (n/16 + 1) * 16. For
        // example, 100 gives 112, 3 gives 16 and 0 gives 16.
        EXPECT_EQ(f.ciphertext.size(), (data.size() / 16 + 1) * 16) << "the pieces and one final block";
        EXPECT_EQ(opensslDecrypt(id, f.iv, f.ciphertext), data);
    }
};

TEST_F(CipherStreamActionTest, PiecesDecryptWithOpensslUnderTheHeadersKeyAndIV) {
    ProviderSessionHandle s = streamSession(output());
    ASSERT_NE(s, nullptr);
    // The sizes cover one byte, less than a block, and many blocks, so pieces end at arbitrary
    // block offsets.
    const std::vector<std::string> pieces = {randomBytes(1), randomBytes(1000), randomBytes(70000), "tail"};
    std::string all;
    // The allocation count is taken before the pieces so it can show that the provider never
    // allocates a buffer for the host.
    const size_t before = vsktest::hostAllocations();
    for (const std::string& p : pieces) {
        std::string error;
        ASSERT_EQ(piece(s, p, &error), 0) << error;
        all += p;
    }
    EXPECT_FALSE(vsktest::fileExists(output())) << "the output appears when the stream ends";
    ASSERT_EQ(setInfo(s, kFinish), 0);
    std::string error;
    // The call that ends the stream; "not encrypted" must not appear in the decrypted data that
    // expectStream checks.
    ASSERT_EQ(piece(s, "not encrypted", &error), 0) << error;
    EXPECT_EQ(vsktest::hostAllocations(), before) << "no buffer is handed to the host";
    expectStream(output(), all);
}

TEST_F(CipherStreamActionTest, EmptyPieceIsRefusedWithoutWriting) {
    ProviderSessionHandle s = streamSession(output());
    ASSERT_NE(s, nullptr);
    const size_t before = vsktest::folderEntries(install.root()).size();
    // The first call opens the stream (header written) even so.
    EXPECT_EQ(piece(s, ""), -11);
    EXPECT_EQ(vsktest::folderEntries(install.root()).size(), before + 1) << "the stream's file, not yet in place";
    EXPECT_EQ(piece(s, "abc"), 0);
    EXPECT_EQ(piece(s, ""), -11);
    ASSERT_EQ(setInfo(s, kFinish), 0);
    // After kFinish an empty input is accepted, since it only ends the stream.
    EXPECT_EQ(piece(s, ""), 0);
    // One header, then only "abc" and the padding: one block.
    expectStream(output(), "abc");
}

// Two sessions end without a single piece. Each file must hold a header and one padding block, and
// their IVs must differ.
TEST_F(CipherStreamActionTest, StreamOfNoPiecesAndFreshIVPerStream) {
    const std::string first = install.path("first.bin"), second = install.path("second.bin");
    ProviderSessionHandle a = streamSession(first);
    ProviderSessionHandle b = streamSession(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (ProviderSessionHandle s : {a, b}) {
        ASSERT_EQ(setInfo(s, kFinish), 0);
        EXPECT_EQ(piece(s, "x"), 0);
    }
    expectStream(first, "");
    expectStream(second, "");
    EXPECT_NE(split(vsktest::readFileText(first)).iv, split(vsktest::readFileText(second)).iv);
}

TEST_F(CipherStreamActionTest, FailuresAndArguments) {
    std::string error;
    // No output file configured.
    ProviderSessionHandle none = session("CipherStream");
    ASSERT_NE(none, nullptr);
    // -13 is the status for each output failure below; the error document carries the message id.
    EXPECT_EQ(piece(none, "data", &error), -13);
    EXPECT_NE(error.find(messageId(0x9577a132)), std::string::npos) << error;

    // An output file that cannot be opened.
    ProviderSessionHandle missingDir = streamSession(install.path("no/such/dir/stream.bin"));
    ASSERT_NE(missingDir, nullptr);
    EXPECT_EQ(piece(missingDir, "data", &error), -13);
    EXPECT_NE(error.find(messageId(0x95783dcb)), std::string::npos) << error;

    // A device is no place for a stream: refused before anything is written.
    ProviderSessionHandle full = streamSession("/dev/full");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(piece(full, std::string(256 * 1024, 'x'), &error), -13);
    EXPECT_NE(error.find(messageId(0x95783dcb)), std::string::npos) << error;
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;

    // Staying usable: after a failure the next call starts a new stream.
    ProviderSessionHandle s = streamSession(output());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(piece(s, "one"), 0);
    std::string out;
    // Unprotect is refused on a CipherStream session with -11, and the stream stays open for the
    // later pieces.
    EXPECT_EQ(call(false, s, "one", nullptr, &out, &error), -11);
    ProviderBuffer in{nullptr, 0};
    // A null output descriptor, and then a null input descriptor, give -1.
    EXPECT_EQ(t.ProviderProtectData(s, &in, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(t.ProviderProtectData(s, nullptr, nullptr, nullptr, nullptr, &in, nullptr), -1);
    ASSERT_EQ(setInfo(s, kFinish), 0);
    // The stream holds only "one": the refused unprotect and the argument failures added nothing.
    EXPECT_EQ(piece(s, ""), 0);
    expectStream(output(), "one");
}

TEST_F(CipherStreamActionTest, OutputTakesThePlaceOfTheOldOneOnlyWhenTheStreamEnds) {
    const std::string victim = install.path("victim");
    vsktest::writeFileText(victim, "precious");
    // Each case ends a stream differently; in every case, the file at the target changes only on
    // Finish, and the victim the link points to is never written.
    enum End { Finish, CloseSession, WriteFails, Link };
    struct Case {
        const char* what;
        End end;
    } cases[] = {
        {"finished", Finish},
        {"session closed mid-stream", CloseSession},
        {"a piece cannot be written", WriteFails},
        {"the output is a link", Link},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ++n gives each case its own folder, out1 to out4, so leftovers of one case cannot mix
        // with another.
        const std::string folder = install.path("out" + std::to_string(++n)), target = folder + "/stream.bin";
        std::filesystem::create_directories(folder);
        if (c.end == Link) {
            ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
        } else {
            vsktest::writeFileText(target, "old output");
        }
        // The session is opened directly, not through session(), so that close at the end of the
        // loop ends it; for CloseSession that close is the mid-stream end.
        ProviderSessionHandle s = open();
        ASSERT_EQ(setInfo(s, "<setInfoDocument><action>CipherStream</action>" + vsktest::cskSetInfoXml() +
                                 "<fileOutput>" + target + "</fileOutput></setInfoDocument>"),
                  0);
        std::string error;
        if (c.end == Link) {
            EXPECT_EQ(piece(s, "abc", &error), -13);
            EXPECT_NE(error.find(messageId(0x95783dcb)), std::string::npos) << error;
            EXPECT_NE(error.find(target), std::string::npos) << error;
        } else {
            EXPECT_EQ(piece(s, std::string(100, 'p'), &error), 0) << error;
            EXPECT_EQ(vsktest::readFileText(target), "old output") << "untouched while the stream runs";
        }
        if (c.end == WriteFails) {
            // The limit lives only in this block, so it covers the 256 KiB piece only; the 100
            // bytes written before it stay below 65536.
            vsktest::FileSizeLimit limit(65536);
            EXPECT_EQ(piece(s, std::string(256 * 1024, 'x'), &error), -13);
            EXPECT_NE(error.find(messageId(0x95783dcb)), std::string::npos) << error;
        }
        if (c.end == Finish) {
            ASSERT_EQ(setInfo(s, kFinish), 0);
            EXPECT_EQ(piece(s, ""), 0);
        }
        close(s);
        if (c.end == Finish) {
            expectStream(target, std::string(100, 'p'));
            // A finished output is readable by its owner only.
            EXPECT_EQ(vsktest::permissionBits(target), 0600);
        } else if (c.end == Link) {
            EXPECT_TRUE(vsktest::isSymlink(target));
        } else {
            EXPECT_EQ(vsktest::readFileText(target), "old output");
        }
        // The folder must hold only the target: no temporary stream file remains after any kind of
        // end.
        EXPECT_EQ(vsktest::folderEntries(folder), std::set<std::string>{"stream.bin"}) << "no temporary left";
    }
    EXPECT_EQ(vsktest::readFileText(victim), "precious");
}

}  // namespace
