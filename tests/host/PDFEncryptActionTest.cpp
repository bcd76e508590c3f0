// PDFEncrypt (the standard security handler) through the C table, against
// qpdf: the same passwords, permissions and file identifier give qpdf's O and
// U values and file key, and a PDF laid out around the provider's values and
// encrypted string opens in qpdf with either password.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "ErrorDocuments.h"
#include "HostFixture.h"
#include "TokenBytes.h"

#if defined(__SANITIZE_ADDRESS__)
// Run by ctest under ASan, the qpdf comparison passes and then LeakSanitizer's
// exit-time tracer dies with a signal (no leak report; run directly it never
// does). The process that ran only that test skips the exit leak check; every
// other test of this binary keeps it.
static bool g_skipExitLeakCheck = false;
// LeakSanitizer calls this hook at process exit and skips its leak check when it returns nonzero,
// so the answer depends on whether the qpdf comparison test ran in this process.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() { return g_skipExitLeakCheck ? 1 : 0; }
#endif

namespace {

using vsktest::messageId;

using vsktest::fromHex;
using vsktest::hexOf;
using vsktest::littleEndian;

// Sixteen characters, so sizeof kText - 1 is 16: one whole AES block, which is why an AES token's
// data is 16 IV bytes, 16 text bytes and a full 16-byte padding block, 48 in all.
const char kText[] = "Hello PDF string";

// A PDF file with objects 1..n and a trailer; the cross-reference table is
// computed from the text.
std::string pdfFile(const std::vector<std::string>& objects, const std::string& trailer) {
    // Object i of the vector is written as object i + 1, generation 0, and its offset is recorded
    // before its text is appended, so each offset points at the "N 0 obj" line.
    std::string pdf = "%PDF-1.6\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // The byte offset of the "xref" keyword, written after startxref so a reader can find the
    // table.
    const size_t xref = pdf.size();
    // One subsection from object 0 whose count includes the free head entry: three objects give "0
    // 4", then the free entry, then one in-use entry per object.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        // Each entry must be exactly 20 bytes: a ten-digit zero-padded offset, a five-digit
        // generation, the n flag, and a space plus newline ending, so offset 9 becomes "0000000009
        // 00000 n ".
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    // The root is always object 1, so the first element of objects must be the catalog; the
    // trailer argument adds further entries such as /Info, /Encrypt and /ID.
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// The fields of a provider token, read with bounds checks.
struct Token {
    // Raw bytes, each taken at the length its four-byte prefix in the token gives.
    std::string o, u, data;
    // Read from four little-endian bytes, so bytes 28 00 00 00 give 40.
    uint32_t keyBits = 0;
    // Stays -1 until a token parses; the tests expect 1 for RC4 and 2 for AES.
    int algorithm = -1;
};

// Walks the token front to back: a nine-byte marker, a version byte of 1, three length-prefixed
// fields for O, U and data, four bytes of key bits, one algorithm byte and the same nine-byte
// marker again. It returns false on any shortfall or trailing byte, and out may be partly filled
// when it does.
bool parseToken(const std::string& t, Token& out) {
    size_t at = 0;
    auto take = [&](size_t n, std::string& field) {
        // Comparing the remaining length against n rather than at + n against the size keeps a
        // huge length prefix from wrapping around; at never passes t.size(), so the subtraction
        // cannot underflow.
        if (t.size() - at < n) return false;
        field = t.substr(at, n);
        at += n;
        return true;
    };
    auto number = [&](uint32_t& value) {
        std::string field;
        if (!take(4, field)) return false;
        value = 0;
        // Builds the value from the last byte down, so byte 0 ends up least significant.
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(field[i]);
        return true;
    };
    std::string magic, version, code, end;
    uint32_t n = 0;
    if (!take(9, magic) || magic != "V5KCRYP70" || !take(1, version) || version != "\x01") return false;
    if (!number(n) || !take(n, out.o) || !number(n) || !take(n, out.u) || !number(n) || !take(n, out.data)) return false;
    // The at != t.size() check rejects a token with bytes after the closing marker.
    if (!number(out.keyBits) || !take(1, code) || !take(9, end) || end != "V5KCRYP70" || at != t.size()) return false;
    out.algorithm = static_cast<unsigned char>(code[0]);
    return true;
}

// Gives the 16-byte MD5 of data, with n set by EVP_Digest to the digest length.
std::string md5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), n);
}

// Decrypts a PDF string the way a reader does, from the file key.
std::string decryptObject(const std::string& fileKey, uint32_t object, bool aes, const std::string& data) {
    // The per-object key: file key, the low three bytes of the object number little-endian, a
    // two-byte generation that is always 0 here, and for AES the four-byte "sAlT" suffix, all
    // hashed with MD5.
    std::string key = md5(fileKey + littleEndian(object, 3) + littleEndian(0, 2) + (aes ? "sAlT" : ""));
    // Cuts the digest to the file key length plus 5, at most 16: a 5-byte (40-bit) file key gives
    // a 10-byte object key, and a 16-byte key gives 16.
    key.resize(std::min<size_t>(fileKey.size() + 5, 16));
    // RC4 is found only because SetUp loads the legacy provider.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, aes ? "AES-128-CBC" : "RC4", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // One spare block so the output buffer is large enough for any decrypt call.
    std::string out(data.size() + 16, '\0');
    int n = 0, m = 0;
    // For AES the first 16 bytes of the string are the IV: they are passed as the IV pointer and
    // skipped from the ciphertext. RC4 uses the whole string and takes no IV.
    const size_t skip = aes ? 16 : 0;
    // The cipher is set up first and the key length set before the key goes in, because RC4 takes
    // a variable key length. With AES, a wrong key almost always fails the padding check in the
    // final step; RC4 has no padding and never fails there.
    bool ok = cipher && data.size() >= skip && EVP_DecryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
              EVP_DecryptInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                reinterpret_cast<const unsigned char*>(data.data()) + skip,
                                static_cast<int>(data.size() - skip)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    // A marker that can never equal kText, so a failed decryption shows up as a mismatch in the
    // assertion that called this.
    if (!ok) return "(does not decrypt)";
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Returns the first capture group of the first match, or an empty string when nothing matches;
// every expression passed here must contain one group.
std::string match(const std::string& text, const std::string& expression) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(expression))) return "";
    return m[1];
}

class PDFEncryptActionTest : public vsktest::HostTest {
protected:
    // The static locals load each provider once per process. Once any provider is loaded
    // explicitly, OpenSSL no longer loads the default one by itself, so default must be loaded
    // alongside legacy for AES and MD5 to stay available.
    void SetUp() override {
        HostTest::SetUp();
        // RC4 for the test's own decryption.
        static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
        ASSERT_NE(legacy, nullptr);
        ASSERT_NE(base, nullptr);
    }
    void TearDown() override {
        // Closes every session that session() opened for this test.
        for (ProviderSessionHandle s : m_sessions) close(s);
    }

    // Wraps the body in a setInfoDocument for the PDFEncrypt action and expects it to be accepted.
    // Bodies with bad values are still accepted here; the refusal tests rely on this and only see
    // the error at protect time.
    ProviderSessionHandle session(const std::string& body, std::string* error = nullptr) {
        ProviderSessionHandle s = open();
        m_sessions.push_back(s);
        std::string text;
        EXPECT_EQ(setInfo(s, "<setInfoDocument><action>PDFEncrypt</action>" + body + "</setInfoDocument>", &text), 0)
            << text;
        if (error) *error = text;
        return s;
    }
    int32_t protect(ProviderSessionHandle s, const std::string& data, std::string* out, std::string* error = nullptr) {
        std::string in = data;
        // An empty string is passed as a null pointer with length 0.
        ProviderBuffer input{reinterpret_cast<uint8_t*>(in.empty() ? nullptr : &in[0]), in.size()};
        // The output starts as a non-null dummy pointer with a nonzero length, so the checks below
        // can see that the provider overwrote it, and on failure that it left a null pointer.
        ProviderBuffer output{reinterpret_cast<uint8_t*>(1), 9};
        char* errorDocument = nullptr;
        // The error document is asked for only when the caller wants it, so a test can check that
        // a failure without one allocates nothing.
        int32_t status = t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, &output,
                                               error ? &errorDocument : nullptr);
        // The token is copied out before the buffer is released two lines down.
        if (out) *out = output.data ? std::string(reinterpret_cast<char*>(output.data), output.length) : "";
        if (status != 0) {
            EXPECT_EQ(output.data, nullptr);
        }
        std::free(output.data);
        if (error) *error = errorDocument ? errorDocument : "";
        std::free(errorDocument);
        return status;
    }
    // Merges qpdf's stderr into the returned text, so both regex matching and failure messages see
    // everything; a nonzero exit fails the current test without stopping it.
    std::string qpdf(const std::string& args) {
        std::string out;
        int rc = vsktest::runCommand("qpdf " + args + " 2>&1", &out);
        EXPECT_EQ(rc, 0) << args << ": " << out;
        return out;
    }
    // The provider's log; several tests search it for fatal messages or for passwords that must be
    // absent.
    std::string log() { return vsktest::readFileText(install.path("logs/vskprovider.log")); }

    std::vector<ProviderSessionHandle> m_sessions;
};

struct PeerCase {
    const char* name;
    const char* qpdfOptions;
    int revision;
    const char* algorithm;
    int keyBits;
    // An empty string means no OwnerPassword element is sent.
    const char* owner;
    const char* permissions;  // Allow settings, or empty to send qpdf's P
};

// Each qpdf option string ends with "--" before the file names. The last case gives qpdf an empty
// owner password and omits one from the provider too.
const PeerCase kPeerCases[] = {
    {"RC4 40-bit, revision 2", "--allow-weak-crypto --encrypt U O 40 --print=n --", 2, "RC4", 40, "O",
     "<AllowPrint>false</AllowPrint><AllowCopyContent>true</AllowCopyContent>"
     "<AllowEditAnnotation>true</AllowEditAnnotation><AllowEditContent>true</AllowEditContent>"},
    {"RC4 128-bit, revision 3", "--allow-weak-crypto --encrypt U O 128 --use-aes=n --", 3, "RC4", 128, "O",
     "<AllowPrint>true</AllowPrint><AllowCopyContent>true</AllowCopyContent>"
     "<AllowEditAnnotation>true</AllowEditAnnotation><AllowEditContent>true</AllowEditContent>"},
    {"AES-128, revision 4", "--encrypt U O 128 --use-aes=y --print=none --modify=none --", 4, "AES", 128, "O", ""},
    {"RC4 128-bit, no owner password", "--allow-weak-crypto --encrypt U '' 128 --use-aes=n --extract=n --", 3, "RC4",
     128, "", ""},
};

TEST_F(PDFEncryptActionTest, OAndUAndFileKeyAgreeWithQpdf) {
#if defined(__SANITIZE_ADDRESS__)
    // Only this test sets the flag read by the exit hook above.
    g_skipExitLeakCheck = true;
#endif
    const std::string plain = install.path("plain.pdf"), encrypted = install.path("qpdf.pdf");
    vsktest::writeFileText(plain, pdfFile({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                                           "<< /Title (" + std::string(kText) + ") >>"},
                                          "/Info 3 0 R"));
    for (const PeerCase& c : kPeerCases) {
        SCOPED_TRACE(c.name);
        // Object streams are disabled so that the encrypted Info object stays as a plain "N 0 obj"
        // block the regex below can find in the file text.
        qpdf("--object-streams=disable " + std::string(c.qpdfOptions) + " '" + plain + "' '" + encrypted + "'");
        const std::string trailer = qpdf("--password=U --show-object=trailer '" + encrypted + "'");
        const std::string encryptObject = match(trailer, "/Encrypt (\\d+) 0 R");
        const std::string infoObject = match(trailer, "/Info (\\d+) 0 R");
        // Only the first element of the trailer's /ID array is used as the FileId.
        const std::string fileId = match(trailer, "/ID \\[ <([0-9a-f]+)>");
        const std::string dictionary = qpdf("--password=U --show-object=" + encryptObject + " '" + encrypted + "'");
        const std::string o = fromHex(match(dictionary, "/O <([0-9a-f]+)>"));
        const std::string u = fromHex(match(dictionary, "/U <([0-9a-f]+)>"));
        // P can be negative, so the optional sign is part of the capture.
        const std::string p = match(dictionary, "/P (-?\\d+)");
        ASSERT_EQ(match(dictionary, "/R (\\d)"), std::to_string(c.revision));
        const std::string fileKey = fromHex(match(
            qpdf("--password=U --show-encryption-key --show-encryption '" + encrypted + "'"), "Encryption key = ([0-9a-f]+)"));
        // The file key length in bytes must match the case: 40 bits give 5 bytes, 128 give 16.
        ASSERT_EQ(fileKey.size(), static_cast<size_t>(c.keyBits / 8));
        ASSERT_FALSE(fileId.empty());

        // The test's reading of the file key opens qpdf's own encrypted string.
        const std::string qpdfString = match(vsktest::readFileText(encrypted),
                                             "\n" + infoObject + " 0 obj\\s*<<\\s*/Title <([0-9a-f]+)>");
        ASSERT_FALSE(qpdfString.empty());
        const bool aes = std::string(c.algorithm) == "AES";
        ASSERT_EQ(decryptObject(fileKey, static_cast<uint32_t>(std::stoul(infoObject)), aes, fromHex(qpdfString)),
                  kText);

        std::string body = "<PDFRevision>" + std::to_string(c.revision) + "</PDFRevision><UserPassword>U</UserPassword>"
                           "<FileId>" + fileId + "</FileId><PDFEncryptionInfo><algorithm>" + c.algorithm +
                           "</algorithm><keylength>" + std::to_string(c.keyBits) + "</keylength></PDFEncryptionInfo>"
                           "<object>" + infoObject + "</object><generation>0</generation>";
        // An empty owner is left out of the request rather than sent as an empty element.
        if (*c.owner) body += std::string("<OwnerPassword>") + c.owner + "</OwnerPassword>";
        // A case with no Allow settings sends qpdf's own P number instead, so the provider's U is
        // computed from the same permissions qpdf used.
        body += *c.permissions ? std::string(c.permissions) : "<permissions>" + p + "</permissions>";
        ProviderSessionHandle s = session(body);
        std::string token;
        const size_t before = vsktest::hostAllocations();
        ASSERT_EQ(protect(s, kText, &token), 0);
        // Exactly one host allocation for a successful protect: the token itself.
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "the token comes from the host allocator";
        Token fields;
        ASSERT_TRUE(parseToken(token, fields)) << hexOf(token);
        EXPECT_EQ(hexOf(fields.o), hexOf(o));
        // From revision 3 on only the first 16 bytes of U are defined.
        const size_t defined = c.revision == 2 ? 32 : 16;
        // U is always 32 bytes in the token, even where fewer bytes are defined.
        ASSERT_EQ(fields.u.size(), 32u);
        EXPECT_EQ(hexOf(fields.u.substr(0, defined)), hexOf(u.substr(0, defined)));
        EXPECT_EQ(fields.keyBits, static_cast<uint32_t>(c.keyBits));
        // The algorithm byte is 2 for AES and 1 for RC4.
        EXPECT_EQ(fields.algorithm, aes ? 2 : 1);
        // The IV, then 16 text bytes and a whole block of padding.
        EXPECT_EQ(fields.data.size(), aes ? 48u : sizeof kText - 1);
        // Decrypting the provider's data with qpdf's file key shows that both derive the same key
        // and use the same per-object key.
        EXPECT_EQ(decryptObject(fileKey, static_cast<uint32_t>(std::stoul(infoObject)), aes, fields.data), kText);
    }
}

// Every revision and key length the action offers: a PDF laid out around the
// provider's O and U and its encrypted string and stream opens in qpdf with
// the owner and with the user password, and gives both back.
TEST_F(PDFEncryptActionTest, QpdfOpensAFileBuiltFromTheProvidersValues) {
    // A fixed 16-byte identifier, written into both elements of the PDF's /ID so it matches the
    // FileId the provider used.
    const std::string fileId = "00112233445566778899aabbccddeeff";
    // The owner password contains an ampersand, so it is sent as &amp; in the XML; the user
    // password is longer than 32 bytes, and only its first 32 bytes count.
    const std::string owner = "Own&er", user = "Us3r-password-longer-than-thirty-two-bytes";
    // Text for object 5, written with no /Filter, so the raw stream data qpdf gives back is the
    // decrypted text itself.
    const std::string stream = "BT /F1 12 Tf 72 712 Td (Hello PDF stream) Tj ET\n";
    struct {
        const char* name;
        int revision;
        const char* algorithm;
        int keyBits;
        const char* encryptEntries;
    } cases[] = {
        {"RC4 40-bit, revision 2", 2, "RC4", 40, "/V 1 /R 2 /Length 40"},
        {"RC4 40-bit, revision 3", 3, "RC4", 40, "/V 2 /R 3 /Length 40"},
        {"RC4 128-bit, revision 3", 3, "RC4", 128, "/V 2 /R 3 /Length 128"},
        {"AES-128, revision 4", 4, "AES", 128,
         "/V 4 /R 4 /Length 128 /CF << /StdCF << /AuthEvent /DocOpen /CFM /AESV2 /Length 16 >> >> "
         "/StmF /StdCF /StrF /StdCF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderSessionHandle s = session(
            "<PDFRevision>" + std::to_string(c.revision) + "</PDFRevision><OwnerPassword>Own&amp;er</OwnerPassword>"
            "<UserPassword>" + user + "</UserPassword><FileId>" + fileId +
            "</FileId><PDFEncryptionInfo><algorithm>" + c.algorithm + "</algorithm><keylength>" +
            std::to_string(c.keyBits) + "</keylength></PDFEncryptionInfo><object>3</object><permissions>-3904"
            "</permissions>");
        std::string stringToken, streamToken;
        ASSERT_EQ(protect(s, kText, &stringToken), 0);
        // Changing only the object number keeps the other settings, so the stream is encrypted for
        // object 5, its position in the file built below.
        ASSERT_EQ(setInfo(s, "<setInfoDocument><object>5</object></setInfoDocument>"), 0);
        ASSERT_EQ(protect(s, stream, &streamToken), 0);
        Token fields, streamFields;
        ASSERT_TRUE(parseToken(stringToken, fields));
        ASSERT_TRUE(parseToken(streamToken, streamFields));
        // O and U depend on passwords, permissions and file identifier, not on the object, so both
        // tokens must carry the same values.
        EXPECT_EQ(streamFields.o, fields.o);
        EXPECT_EQ(streamFields.u, fields.u);
        const std::string file = install.path("provider.pdf");
        // Objects 1 to 5 are catalog, pages, Info with the encrypted title as a hex string, the
        // unencrypted Encrypt dictionary, and the stream. /Length is the encrypted byte count,
        // which for AES includes the IV and padding.
        vsktest::writeFileText(
            file, pdfFile({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                           "<< /Title <" + hexOf(fields.data) + "> >>",
                           "<< /Filter /Standard " + std::string(c.encryptEntries) + " /O <" + hexOf(fields.o) +
                               "> /U <" + hexOf(fields.u) + "> /P -3904 >>",
                           "<< /Length " + std::to_string(streamFields.data.size()) + " >>\nstream\n" +
                               streamFields.data + "\nendstream"},
                          "/Info 3 0 R /Encrypt 4 0 R /ID [ <" + fileId + "> <" + fileId + "> ]"));
        for (const std::string& password : {owner, user}) {
            SCOPED_TRACE(password == owner ? "owner password" : "user password");
            // The password is single-quoted for the shell, since the ampersand in the owner
            // password would otherwise end the command.
            const std::string as = "--password='" + password + "' ";
            const std::string check = qpdf(as + "--check '" + file + "'");
            EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
            EXPECT_NE(check.find(password == owner ? "Supplied password is owner password"
                                                   : "Supplied password is user password"),
                      std::string::npos)
                << check;
            EXPECT_NE(check.find("P = -3904"), std::string::npos) << check;
            if (password == owner) {
                // Recovered through O: the user password as the file holds it, 32 bytes.
                EXPECT_NE(check.find("User password = " + user.substr(0, 32) + "\n"), std::string::npos) << check;
            }
            EXPECT_NE(qpdf(as + "--show-object=3 '" + file + "'").find(std::string("/Title (") + kText + ")"),
                      std::string::npos);
            // --raw-stream-data skips filter decoding but still decrypts, so the result must be
            // the plaintext stream byte for byte.
            EXPECT_EQ(qpdf(as + "--show-object=5 --raw-stream-data '" + file + "'"), stream);
        }
    }
}

// Fixed inputs give fixed O and U (and RC4 data): tokens that readers already
// hold stay what they were.
TEST_F(PDFEncryptActionTest, FixedVectors) {
    // RC4 128-bit at revision 3 and AES-128 at revision 4 share O and U here, because the same
    // passwords, permissions and identifier go into both.
    struct {
        const char* name;
        int revision;
        const char* algorithm;
        int keyBits;
        const char* o;
        const char* u;
        const char* data;  // RC4 only; AES data starts with a fresh IV
    } cases[] = {
        {"RC4 40-bit, revision 2", 2, "RC4", 40, "ba6a2f476f6f82aaad0408dcac0ab6824363d38973379e351991b833f48167f7",
         "43b21e3683104fa6d294ef5830a1a1c0ee8bae9ced77760097dd532f84cb81fa", "7619d65fdf3254e3970eb478c6c9314a"},
        {"RC4 40-bit, revision 3", 3, "RC4", 40, "22901b0c9e97a215aa6453acfb9bb064b9a90d412260435a33e2fc16dd7ea473",
         "5b54223d8d3d15454b87379f35696f0800000000000000000000000000000000", "d33e7df4312c9e105c91dfaeb5017b8e"},
        {"RC4 128-bit, revision 3", 3, "RC4", 128, "330688aae88dff104f3813005db9f3197101d417ea968535a82a61c4f908a951",
         "7653db53327c531d247711df8f54ba6900000000000000000000000000000000", "b70373958f4321df0b2a26374b1a24d2"},
        {"AES-128, revision 4", 4, "AES", 128, "330688aae88dff104f3813005db9f3197101d417ea968535a82a61c4f908a951",
         "7653db53327c531d247711df8f54ba6900000000000000000000000000000000", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderSessionHandle s = session(
            "<PDFRevision>" + std::to_string(c.revision) + "</PDFRevision><OwnerPassword>Own&amp;er</OwnerPassword>"
            "<UserPassword>Us3r</UserPassword><FileId>00112233445566778899aabbccddeeff</FileId>"
            "<PDFEncryptionInfo><algorithm>" + c.algorithm + "</algorithm><keylength>" + std::to_string(c.keyBits) +
            "</keylength></PDFEncryptionInfo><object>3</object><permissions>-3904</permissions>");
        std::string token;
        ASSERT_EQ(protect(s, kText, &token), 0);
        Token fields;
        ASSERT_TRUE(parseToken(token, fields));
        EXPECT_EQ(hexOf(fields.o), c.o);
        EXPECT_EQ(hexOf(fields.u), c.u);
        // AES cases carry no expected data, since each token starts with a fresh IV.
        if (c.data) {
            EXPECT_EQ(hexOf(fields.data), c.data);
        }
        EXPECT_EQ(fields.keyBits, static_cast<uint32_t>(c.keyBits));
    }
}

TEST_F(PDFEncryptActionTest, AesTokensCarryAFreshIVAndObjectIsResettable) {
    // 4294967292 is 2^32 - 4, and a two-byte FileId is enough for AES at revision 4.
    ProviderSessionHandle s = session("<PDFRevision>4</PDFRevision><UserPassword>u</UserPassword><FileId>0a0b</FileId>"
                                      "<PDFEncryptionInfo><algorithm>AES</algorithm><keylength>128</keylength>"
                                      "</PDFEncryptionInfo><permissions>4294967292</permissions><object>7</object>");
    std::string first, second, third;
    ASSERT_EQ(protect(s, kText, &first), 0);
    ASSERT_EQ(protect(s, kText, &second), 0);
    Token a, b, c;
    ASSERT_TRUE(parseToken(first, a));
    ASSERT_TRUE(parseToken(second, b));
    EXPECT_EQ(a.o, b.o);
    // Two protects for the same object must still start with different 16-byte IVs.
    EXPECT_NE(a.data.substr(0, 16), b.data.substr(0, 16)) << "a new IV for every object";
    ASSERT_EQ(setInfo(s, "<setInfoDocument><object>8</object></setInfoDocument>"), 0);
    ASSERT_EQ(protect(s, kText, &third), 0);
    ASSERT_TRUE(parseToken(third, c));
    EXPECT_EQ(c.u, a.u) << "the unsigned form of P -4";
    // The generation can be set once; a second setting is refused with VSK_E_PROPERTY_RESET, while
    // the object number was reset freely above.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><generation>1</generation></setInfoDocument>"), 0);
    EXPECT_EQ(setInfo(s, "<setInfoDocument><generation>2</generation></setInfoDocument>"), VSK_E_PROPERTY_RESET);
    std::string query;
    // Asked for a password and the object, the provider answers only the object.
    ASSERT_EQ(getInfo(s, "<getInfoDocument><UserPassword/><object/></getInfoDocument>", &query), 0);
    EXPECT_EQ(query, "<getInfoDocument><object>8</object></getInfoDocument>") << "passwords are never answered";
}

TEST_F(PDFEncryptActionTest, RefusalsCarryTheirMessages) {
    const std::string allow = "<AllowPrint>true</AllowPrint><AllowCopyContent>true</AllowCopyContent>"
                              "<AllowEditAnnotation>true</AllowEditAnnotation><AllowEditContent>true</AllowEditContent>";
    const std::string rc4 = "<PDFEncryptionInfo><algorithm>RC4</algorithm><keylength>128</keylength>"
                            "</PDFEncryptionInfo>";
    const std::string base = "<PDFRevision>3</PDFRevision><UserPassword>u</UserPassword><FileId>abcd</FileId>";
    // Both helpers act on the first occurrence only; if the part is absent, find returns npos and
    // replace throws std::out_of_range.
    auto without = [](std::string text, const std::string& part) { return text.replace(text.find(part), part.size(), ""); };
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::string body;
        std::vector<uint32_t> messages;
        // Text the provider's log must contain after the refusal, or null when the log is not
        // checked.
        const char* fatal;
    } cases[] = {
        {"no file identifier", without(base, "<FileId>abcd</FileId>") + allow + rc4, {0x9578C741},
         "PersistentPDFEncryptAction::protectData-Error getting file identifier. No FileId given."},
        {"file identifier not hex", with(base, "abcd", "abc") + allow + rc4, {0x9578C741}, nullptr},
        {"file identifier not hex digits", with(base, "abcd", "zz") + allow + rc4, {0x9578C741}, nullptr},
        {"no password", without(base, "<UserPassword>u</UserPassword>") + allow + rc4, {0x95721908},
         "PersistentPDFEncryptAction::protectData - No owner or user password."},
        {"AllowPrint yes", base + with(allow, ">true</AllowPrint", ">yes</AllowPrint") + rc4, {0x9578DB3E, 0x95755171},
         "PersistentPDFEncryptAction::protectData - bad allowprint value - not true of false"},
        {"AllowCopyContent TRUE", base + with(allow, ">true</AllowCopyContent", ">TRUE</AllowCopyContent") + rc4,
         {0x95767533, 0x95755171}, "bad allowcopy value - not true of false"},
        {"AllowEditAnnotation 1", base + with(allow, ">true</AllowEditAnnotation", ">1</AllowEditAnnotation") + rc4,
         {0x95752ACD, 0x95755171}, "bad alloweditannotation value - not true of false"},
        {"AllowEditContent no", base + with(allow, ">true</AllowEditContent", ">no</AllowEditContent") + rc4,
         {0x957DC36E, 0x95755171}, "bad allowedit value - not true of false"},
        {"three Allow settings, no permissions", base + without(allow, "<AllowPrint>true</AllowPrint>") + rc4,
         {0x9578DB3E, 0x95755171}, "PersistentPDFEncryptAction::protectData - permissions settings in SetInfo Document"},
        {"permissions not a number", base + "<permissions>-4x</permissions>" + rc4, {0x9578DB3E, 0x95755171}, nullptr},
        {"permissions out of range", base + "<permissions>4294967296</permissions>" + rc4, {0x9578DB3E}, nullptr},
        {"AES with 40 bits", base + allow + with(rc4, "RC4</algorithm><keylength>128", "AES</algorithm><keylength>40"),
         {0x9573E8C7}, nullptr},
        {"RC4 with 64 bits", base + allow + with(rc4, "128", "64"), {0x9573E8C7}, nullptr},
        {"no key length", base + allow + without(rc4, "<keylength>128</keylength>"), {0x9573E8C7}, nullptr},
        {"AES-128 named", base + allow + with(rc4, "RC4", "AES-128"), {0x9573E8C7}, nullptr},
        {"no revision", without(base, "<PDFRevision>3</PDFRevision>") + allow + rc4, {0x9578C741}, nullptr},
        {"revision 5", with(base, ">3<", ">5<") + allow + rc4, {0x9578C741}, nullptr},
        {"object not a number", base + allow + rc4 + "<object>x1</object>", {0x9578C741}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderSessionHandle s = session(c.body);
        std::string out, error;
        const size_t before = vsktest::hostAllocations();
        EXPECT_EQ(protect(s, kText, &out, &error), VSK_E_CRYPTO);
        // The only host allocation on refusal is the error document; no token is allocated.
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "only the error document";
        EXPECT_EQ(out, "");
        for (uint32_t id : c.messages) EXPECT_NE(error.find(messageId(id)), std::string::npos) << error;
        if (c.fatal) {
            EXPECT_NE(log().find(c.fatal), std::string::npos);
        }
        // The same refusal without an error pointer must allocate nothing further, so the count
        // stays at before + 1.
        EXPECT_EQ(protect(s, kText, nullptr), VSK_E_CRYPTO);
        EXPECT_EQ(vsktest::hostAllocations(), before + 1) << "nothing without an error document";
    }
    // The permission cases above together must have written this setup failure to the log at least
    // once.
    EXPECT_NE(log().find("PersistentPDFEncryptAction::protectData-error setting up permissions."), std::string::npos);

    // Protect arguments and the missing unprotect.
    ProviderSessionHandle s = session(base + allow + rc4);
    std::string out;
    // An empty input is refused as invalid data before any encryption.
    EXPECT_EQ(protect(s, "", &out), VSK_E_INVALID_DATA);
    std::string data = "x";
    // Dummy non-null output values, so the test can see that the unprotect call clears them.
    ProviderBuffer input{reinterpret_cast<uint8_t*>(&data[0]), 1}, output{reinterpret_cast<uint8_t*>(1), 5};
    // A null output buffer makes protect fail outright with VSK_E_FAIL.
    EXPECT_EQ(t.ProviderProtectData(s, &input, nullptr, nullptr, nullptr, nullptr, nullptr), VSK_E_FAIL);
    // A dummy non-null pointer that the call must replace with a real error document.
    char* error = reinterpret_cast<char*>(1);
    // Unprotect is not offered for this action: it returns VSK_E_NOT_IMPLEMENTED, zeroes the
    // output and hands back an error document.
    EXPECT_EQ(t.ProviderUnprotectData(s, &input, nullptr, nullptr, nullptr, &output, &error), VSK_E_NOT_IMPLEMENTED);
    EXPECT_EQ(output.length, 0u);
    EXPECT_NE(vsktest::takeDocument(error).find("VSK-957D0A14: "), std::string::npos);
    EXPECT_EQ(output.data, nullptr);
    // A dataLocation of file is refused with VSK_E_CRYPTO.
    EXPECT_EQ(setInfo(s, "<setInfoDocument><dataLocation>file</dataLocation></setInfoDocument>"), VSK_E_CRYPTO);
}

TEST_F(PDFEncryptActionTest, PasswordsNeverReachTheLog) {
    // A 64-bit RC4 key is refused at protect time, as in the refusal cases, so this session
    // exercises the failure logging path.
    ProviderSessionHandle s = session("<PDFRevision>3</PDFRevision><UserPassword>UserSecret-7781</UserPassword>"
                                      "<OwnerPassword>OwnerSecret-5521</OwnerPassword><FileId>abcd</FileId>"
                                      "<PDFEncryptionInfo><algorithm>RC4</algorithm><keylength>64</keylength>"
                                      "</PDFEncryptionInfo><permissions>-4</permissions>");
    std::string out;
    EXPECT_EQ(protect(s, kText, &out), VSK_E_CRYPTO);
    ProviderSessionHandle good = session("<PDFRevision>3</PDFRevision><UserPassword>UserSecret-7781</UserPassword>"
                                         "<OwnerPassword>OwnerSecret-5521</OwnerPassword><FileId>abcd</FileId>"
                                         "<PDFEncryptionInfo><algorithm>AES</algorithm><keylength>128</keylength>"
                                         "</PDFEncryptionInfo><permissions>-4</permissions>");
    // The second session takes the success path, so the log covers both outcomes.
    EXPECT_EQ(protect(good, kText, &out), 0);
    const std::string text = log();
    // The log must contain action entries, or the two absence checks below would pass on an empty
    // log.
    ASSERT_NE(text.find("PersistentPDFEncryptAction"), std::string::npos);
    EXPECT_EQ(text.find("UserSecret-7781"), std::string::npos);
    EXPECT_EQ(text.find("OwnerSecret-5521"), std::string::npos);
}

}  // namespace
