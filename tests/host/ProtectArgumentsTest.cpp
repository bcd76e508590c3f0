// How each action opens protect and unprotect on missing or empty
// descriptors: the status, the message leading the error document (or none),
// whether the output descriptor was emptied or left as the host gave it, and
// the one trace line the call adds. Checks that come before the descriptors'
// (a missing password, a file location) keep their place.
#include <cstdint>
#include <string>
#include <vector>

#include "ActionRecipes.h"
#include "ErrorDocuments.h"

namespace {

namespace rc = vsktest::recipes;

// How a row hands over a descriptor: kNone passes a null pointer, kEmpty a descriptor with null
// data and zero length, and kData one over ten bytes of a local array.
enum class Buffer { kNone, kEmpty, kData };
// kEmptied means the call set the output descriptor to null data and zero length. kAsGiven means
// it left the host's pointer and length untouched.
enum class Output { kEmptied, kAsGiven };

// One call to check: the recipe and its settings, the direction, the two descriptors, and
// everything the call must leave behind.
struct Row {
    const char* action;      // a recipe
    const char* settings;    // replaces the recipe's own settings; null keeps them
    bool protect;
    Buffer input;
    Buffer output;
    int32_t status;
    uint32_t message;        // leads the error document; 0: no document
    Output outputAfter;      // only looked at when an output descriptor is given
    const char* trace;       // the call's trace line; null: none looked for
};

// Short names so that each row of the table fits on one or two lines.
constexpr bool kProtect = true, kUnprotect = false;
constexpr Buffer kNone = Buffer::kNone, kEmpty = Buffer::kEmpty, kData = Buffer::kData;
constexpr Output kEmptied = Output::kEmptied, kAsGiven = Output::kAsGiven;
// Message identifiers expected at the start of the error document. Each is compared through
// messageId and firstMessage.
constexpr uint32_t kMissingArgument = 0x9579329A, kNoInputData = 0x957D0A15, kFailed = 0x957D0A16,
                   kNotProvided = 0x957D0A14, kNoPassword = 0x957670C5, kNoInputFile = 0x9578F6AD,
                   kNotSigned = 0x9579131E;

class ProtectArgumentsTest : public vsktest::CSKHostTest {
protected:
    void SetUp() override {
        CSKHostTest::SetUp();
        // The recipe materials for the install root, which setInfoDocument turns into each
        // recipe's settings document.
        m = rc::Materials::make(install.root());
    }

    // Opens a session for a row's recipe. An unknown recipe is reported and gives null, and the
    // caller's ASSERT_NE then stops on it.
    ProviderSessionHandle configured(const Row& row) {
        const rc::Recipe* recipe = rc::find(row.action);
        EXPECT_NE(recipe, nullptr) << row.action;
        if (!recipe) return nullptr;
        // The recipe is copied, so a row's own settings never change the shared recipe for later
        // rows.
        rc::Recipe changed = *recipe;
        if (row.settings) {
            const std::string settings = row.settings;
            // The settings string is captured by value, so the lambda owns its own copy of the
            // row's text.
            changed.settings = [settings](const rc::Materials&) { return settings; };
        }
        ProviderSessionHandle s = open();
        std::string error;
        // The setInfo status is only expected, not asserted, so a refused configuration still lets
        // the row run and report its own mismatches.
        EXPECT_EQ(setInfo(s, rc::setInfoDocument(changed, m), &error), 0) << error;
        return s;
    }

    // Rereads the whole provider log; the caller compares sizes to isolate what one call appended.
    std::string log() { return vsktest::readFileText(install.path("logs/vskprovider.log")); }

    rc::Materials m;
};

TEST_F(ProtectArgumentsTest, MissingAndEmptyDescriptors) {
    const std::string streamFile = install.path("stream.out");
    const std::string stream = "<fileOutput>" + streamFile + "</fileOutput>";
    // With data in a file, the empty-input row for CSKEncrypt fails with the no-input-file message
    // instead of the in-memory no-input-data one.
    const char* cskFile = "<dataLocation>file</dataLocation><fileOutput>out.bin</fileOutput>";
    // An empty settings string replaces the recipe's settings, so the password actions are
    // configured without a password.
    const char* noPassword = "";
    // Statuses are written as raw numbers. For example, PasswordHMAC with no password and an empty
    // input gives -13 with the no-password message rather than -19 with no input data, which shows
    // the password is checked first.
    const std::vector<Row> rows = {
        // PKCS#7: protect wants data; unprotect leaves empty input to the parse.
        {"Sign", nullptr, kProtect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"Sign", nullptr, kProtect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"Sign", nullptr, kProtect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentSignAction::protectData: invalid unprotect data"},
        {"Encrypt", nullptr, kProtect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentEncryptAction::protectData: invalid unprotect data"},
        {"SignAndEncrypt", nullptr, kProtect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentSignAndEncryptAction::protectData: invalid unprotect data"},
        {"Sign", nullptr, kUnprotect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"Sign", nullptr, kUnprotect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"Sign", nullptr, kUnprotect, kEmpty, kData, -13, kNotSigned, kEmptied, nullptr},
        // CSK encryption: the empty check only in memory.
        {"CSKEncrypt", nullptr, kProtect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"CSKEncrypt", nullptr, kProtect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"CSKEncrypt", nullptr, kProtect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentCSKEncryptAction::protectData: invalid unprotect data"},
        {"CSKEncrypt", nullptr, kUnprotect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"CSKEncrypt", nullptr, kUnprotect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentCSKEncryptAction::unprotectData: invalid unprotect data"},
        {"CSKEncrypt", cskFile, kProtect, kEmpty, kData, -19, kNoInputFile, kEmptied, nullptr},
        // The stream: an empty piece is no piece; unprotect is not offered.
        {"CipherStream", stream.c_str(), kProtect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"CipherStream", stream.c_str(), kProtect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"CipherStream", stream.c_str(), kProtect, kEmpty, kData, -11, kNotProvided, kEmptied, nullptr},
        {"CipherStream", stream.c_str(), kUnprotect, kNone, kData, -11, kNotProvided, kEmptied, nullptr},
        {"CipherStream", stream.c_str(), kUnprotect, kData, kNone, -11, kNotProvided, kAsGiven, nullptr},
        {"TMPEncrypt", nullptr, kProtect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"TMPEncrypt", nullptr, kProtect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"TMPEncrypt", nullptr, kProtect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentTMPEncryptAction::protectData: invalid unprotect data"},
        {"TMPEncrypt", nullptr, kUnprotect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"TMPEncrypt", nullptr, kUnprotect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentTMPEncryptAction::unprotectData: invalid unprotect data"},
        // PDF strings: protect empties the output before it looks at the input.
        {"PDFEncrypt", nullptr, kProtect, kNone, kData, -1, kMissingArgument, kEmptied, nullptr},
        {"PDFEncrypt", nullptr, kProtect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"PDFEncrypt", nullptr, kProtect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentPDFEncryptAction::protectData: invalid unprotect data"},
        {"PDFEncrypt", nullptr, kUnprotect, kNone, kData, -11, kNotProvided, kEmptied, nullptr},
        // Password actions: the password first, then the descriptors.
        {"PasswordHMAC", nullptr, kProtect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"PasswordHMAC", nullptr, kProtect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"PasswordHMAC", nullptr, kProtect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentPasswordHMACAction::protectData: invalid unprotect data"},
        {"PasswordHMAC", noPassword, kProtect, kEmpty, kData, -13, kNoPassword, kEmptied, nullptr},
        {"PasswordHMAC", nullptr, kUnprotect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"PasswordHMAC", nullptr, kUnprotect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"PasswordHMAC", nullptr, kUnprotect, kEmpty, kData, -13, kFailed, kAsGiven,
         "PersistentPasswordHMACAction::unprotectData: protectedText invalid"},
        {"PasswordHMAC", nullptr, kUnprotect, kData, kEmpty, -13, kFailed, kAsGiven,
         "PersistentPasswordHMACAction::unprotectData: unprotectedText invalid"},
        {"PasswordHMAC", noPassword, kUnprotect, kEmpty, kEmpty, -13, kNoPassword, kAsGiven, nullptr},
        {"PasswordEncrypt", nullptr, kProtect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"PasswordEncrypt", nullptr, kProtect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"PasswordEncrypt", nullptr, kProtect, kEmpty, kData, -19, kNoInputData, kEmptied,
         "PersistentPasswordEncryptAction::protectData: invalid unprotect data"},
        {"PasswordEncrypt", noPassword, kProtect, kEmpty, kData, -13, kNoPassword, kEmptied, nullptr},
        {"PasswordEncrypt", nullptr, kUnprotect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"PasswordEncrypt", nullptr, kUnprotect, kEmpty, kData, -13, kFailed, kEmptied,
         "PersistentPasswordEncryptAction::unprotectData: protectedText invalid"},
        {"PasswordEncrypt", noPassword, kUnprotect, kEmpty, kData, -13, kNoPassword, kEmptied, nullptr},
        // File signatures: only unprotect, on a file name.
        {"FileSignature", nullptr, kProtect, kNone, kData, -11, kNotProvided, kEmptied, nullptr},
        {"FileSignature", nullptr, kUnprotect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"FileSignature", nullptr, kUnprotect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"FileSignature", nullptr, kUnprotect, kEmpty, kData, -13, kFailed, kEmptied,
         "PersistentFileSignatureAction::unprotectData: no usable file name"},
        // URL validation answers without touching the output; an empty URL is refused.
        {"ValidateURL", nullptr, kProtect, kNone, kData, -1, kMissingArgument, kAsGiven, nullptr},
        {"ValidateURL", nullptr, kProtect, kData, kNone, -1, kMissingArgument, kAsGiven, nullptr},
        {"ValidateURL", nullptr, kProtect, kEmpty, kData, -1, 0, kAsGiven, nullptr},
        {"ValidateURL", nullptr, kUnprotect, kNone, kNone, 0, 0, kAsGiven, nullptr},
    };
    // Every row opens its own session and closes it at the end, so the order of the rows does not
    // matter.
    for (const Row& row : rows) {
        // The enums print as numbers in the trace: 0 for none, 1 for empty, 2 for data.
        SCOPED_TRACE(std::string(row.action) + (row.settings ? " (own settings)" : "") +
                     (row.protect ? " protect" : " unprotect") + " input " +
                     std::to_string(static_cast<int>(row.input)) + " output " +
                     std::to_string(static_cast<int>(row.output)));
        ProviderSessionHandle s = configured(row);
        ASSERT_NE(s, nullptr);
        // Both arrays hold ten characters and a terminator. The descriptors use the size minus
        // one, so the terminator is never part of the data.
        char inputBytes[] = "some input";
        char outputBytes[] = "the host's";
        ProviderBuffer input{row.input == kData ? reinterpret_cast<uint8_t*>(inputBytes) : nullptr,
                             row.input == kData ? sizeof inputBytes - 1 : 0};
        ProviderBuffer output{row.output == kData ? reinterpret_cast<uint8_t*>(outputBytes) : nullptr,
                              row.output == kData ? sizeof outputBytes - 1 : 0};
        // A copy of the output descriptor as given, used to tell an emptied descriptor from one
        // that was left alone.
        const ProviderBuffer given = output;
        // The log's size before the call; only text appended past it is searched for the row's
        // trace line.
        const size_t logged = log().size();
        char* errorDocument = nullptr;
        // The two table entries share one signature, so the direction only picks the function. The
        // three nulls between the descriptors are parameters no row uses.
        const int32_t status = (row.protect ? t.ProviderProtectData : t.ProviderUnprotectData)(
            s, row.input == kNone ? nullptr : &input, nullptr, nullptr, nullptr,
            row.output == kNone ? nullptr : &output, &errorDocument);
        const std::string document = vsktest::takeDocument(errorDocument);
        EXPECT_EQ(status, row.status);
        if (row.message) {
            // rfind at position 0 returns 0 only when the first message starts with the
            // identifier, so an identifier appearing later in the message does not count.
            EXPECT_EQ(vsktest::firstMessage(document).rfind(vsktest::messageId(row.message), 0), 0u) << document;
        } else {
            // Rows with message 0 demand that no error document came back at all, not just one
            // without the identifier.
            EXPECT_EQ(document, "");
        }
        // With no output descriptor there is nothing to compare, so outputAfter is ignored for
        // those rows.
        if (row.output != kNone) {
            const ProviderBuffer expected = row.outputAfter == kEmptied ? ProviderBuffer{nullptr, 0} : given;
            EXPECT_EQ(output.data, expected.data);
            EXPECT_EQ(output.length, expected.length);
        }
        // Rows with a null trace check no log text. The other rows need their line among what this
        // one call appended.
        const std::string added = log().substr(logged);
        if (row.trace) {
            EXPECT_NE(added.find(row.trace), std::string::npos) << added;
        }
        close(s);
    }
}

}  // namespace
