// A host that misuses the table: wild, closed and reused handles, null
// arguments, unknown actions and malformed documents. Each gets its status
// and an error document naming its message, and never a crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "CSKHostFixture.h"

namespace {

using vsktest::CSKHostTest;

// Digest settings appended after cskSetInfoXml to configure a Hash session, as in configuredHash
// and the final set-info of the malformed-document test.
const std::string kHashSettings =
    "<version>2</version><qopInfo><digestAlgs><digestAlg>SHA-256</digestAlg></digestAlgs></qopInfo>";

// Checks that `document` is a one-entry error document for `status` whose
// message carries `id` ("VSK-XXXXXXXX: " at the start of its text).
::testing::AssertionResult isErrorDocument(const char* document, int32_t status, const char* id) {
    if (!document) return ::testing::AssertionFailure() << "no error document";
    const std::string text = document;
    // Builds the expected prefix from the decimal status. For -4 it reads
    // "<errorDetail><errorCode>-4</errorCode><errorMessage>", and it must sit at offset 0.
    const std::string head = "<errorDetail><errorCode>" + std::to_string(status) + "</errorCode><errorMessage>";
    if (text.rfind(head, 0) != 0) return ::testing::AssertionFailure() << "unexpected start: " << text;
    // Anchored at both ends, so the rest of the document must be exactly: eight upper-case hex
    // digits after "VSK-", a colon and space, non-empty text without '<', and the two closing
    // tags. Compiled once because it is static.
    static const std::regex anyId("^VSK-[0-9A-F]{8}: [^<]+</errorMessage></errorDetail>$");
    const std::string message = text.substr(head.size());
    if (!std::regex_search(message, anyId)) return ::testing::AssertionFailure() << "no message id: " << text;
    // Only after that general shape holds does the id have to be the one the case expects.
    if (message.rfind(std::string("VSK-") + id + ": ", 0) != 0)
        return ::testing::AssertionFailure() << "expected VSK-" << id << ": " << text;
    return ::testing::AssertionSuccess();
}

// One refused call: a trace name, the call itself (given the error-document pointer, possibly
// null), the status it must return, and the message id of its error document.
struct Case {
    std::string name;
    std::function<int32_t(char** errorDocument)> call;
    int32_t status;
    const char* id;
};

// Runs each case with an error-document pointer (status and document) and
// without one (the same status, nothing written).
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer starts at a non-null sentinel, so a slot that writes an error document
        // visibly replaces it. It is freed only when replaced.
        char* error = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(c.call(&error), c.status);
        EXPECT_TRUE(isErrorDocument(error, c.status, c.id));
        if (error != reinterpret_cast<char*>(0x1)) std::free(error);
        // Each case runs a second time with no error-document pointer and must return the same
        // status. Every call must therefore be repeatable.
        EXPECT_EQ(c.call(nullptr), c.status);
    }
}

class TableMisuseTest : public CSKHostTest {
protected:
    // Every slot that takes a handle, each expected to refuse it.
    std::vector<Case> refusedHandle(const std::string& what, void* handle) {
        // Buffers are held in shared_ptrs because the returned lambdas copy them and run later in
        // runCases, after this function has returned. The input is the fixture's one byte.
        auto in = std::make_shared<ProviderBuffer>(ProviderBuffer{reinterpret_cast<uint8_t*>(m_byte), 1});
        auto out = std::make_shared<ProviderBuffer>();
        auto result = std::make_shared<char*>(nullptr);
        const ProviderInterface& t = this->t;
        // Every case built here expects VSK_E_INVALID_HANDLE with message id 9579D143.
        auto c = [&](const char* slot, std::function<int32_t(char**)> call) {
            return Case{what + " " + slot, std::move(call), VSK_E_INVALID_HANDLE, "9579D143"};
        };
        // Nine slots that take a handle: set-info, get-info, the two one-shot calls, the four
        // update and final calls, and close.
        return {
            c("set-info", [=, &t](char** e) { return t.ProviderSetInfoDocument(handle, "<setInfoDocument/>", e); }),
            c("get-info",
              [=, &t](char** e) { return t.ProviderGetInfoDocument(handle, "<getInfoDocument/>", result.get(), e); }),
            c("protect", [=, &t](char** e) {
                return t.ProviderProtectData(handle, in.get(), nullptr, nullptr, nullptr, out.get(), e);
            }),
            c("unprotect", [=, &t](char** e) {
                return t.ProviderUnprotectData(handle, in.get(), nullptr, nullptr, nullptr, out.get(), e);
            }),
            c("protect update", [=, &t](char** e) { return t.ProviderProtectDataUpdate(handle, in.get(), out.get(), e); }),
            c("protect final", [=, &t](char** e) { return t.ProviderProtectDataFinal(handle, out.get(), e); }),
            c("unprotect update",
              [=, &t](char** e) { return t.ProviderUnprotectDataUpdate(handle, in.get(), out.get(), e); }),
            c("unprotect final", [=, &t](char** e) { return t.ProviderUnprotectDataFinal(handle, out.get(), e); }),
            c("close", [=, &t](char** e) { return t.ProviderCloseSession(handle, e); }),
        };
    }

    // A session with Hash chosen and configured for SHA-256. A failed set-info is reported as a
    // test failure without stopping the test.
    ProviderSessionHandle configuredHash() {
        ProviderSessionHandle s = open();
        std::string error;
        EXPECT_EQ(setInfo(s, "<setInfoDocument><action>Hash</action>" + vsktest::cskSetInfoXml() + kHashSettings +
                                 "</setInfoDocument>",
                          &error),
                  0)
            << error;
        return s;
    }

    bool works(ProviderSessionHandle s) {
        // A session counts as working when the provider query succeeds and its answer names
        // OpenSSL_libcrypto. Tests use this to check that misuse left nearby sessions intact.
        std::string result;
        return getInfo(s, "<getInfoDocument><provider/></getInfoDocument>", &result) == 0 &&
               result.find("OpenSSL_libcrypto") != std::string::npos;
    }

    // The single byte every non-empty input buffer points to.
    char m_byte[1] = {'x'};
};

TEST_F(TableMisuseTest, WildForgedAndClosedHandlesAreRefusedUntouched) {
    ProviderSessionHandle live = open();
    // The right magic word at an address that is no session.
    alignas(16) unsigned char forged[512] = {};
    // Zeroed memory whose first four bytes are copied from a live handle. This matches the test's
    // "magic word" while the rest is not a session.
    std::memcpy(forged, live, sizeof(uint32_t));
    // A handle that was valid, then closed before any case uses it.
    ProviderSessionHandle closed = open();
    close(closed);

    std::vector<Case> cases;
    // Five bad handles times nine slots gives 45 cases, each run twice by runCases.
    for (auto& [what, handle] : std::vector<std::pair<std::string, void*>>{
             {"wild 0x10", reinterpret_cast<void*>(0x10)},
             {"wild all ones", reinterpret_cast<void*>(~uintptr_t{0})},
             {"inside a live session", static_cast<char*>(live) + 8},
             {"forged magic word", forged},
             {"closed", closed},
         }) {
        auto more = refusedHandle(what, handle);
        cases.insert(cases.end(), more.begin(), more.end());
    }
    runCases(cases);
    // The live session next to them is unharmed.
    EXPECT_TRUE(works(live));
    close(live);
}

TEST_F(TableMisuseTest, AClosedHandleDoesNotDriveTheSessionsOpenedAfterIt) {
    // The stale handle once had an action chosen, so a refusal cannot come from an empty session.
    ProviderSessionHandle stale = configuredHash();
    close(stale);
    // Many sessions come and go after it; none answers to the old handle.
    std::vector<ProviderSessionHandle> later;
    // 300 sessions open, and every third (i = 0, 3, …, 297: 100 sessions) is kept while the rest
    // close at once. Session memory is churned while the stale handle keeps being tried.
    for (int i = 0; i < 300; ++i) {
        ProviderSessionHandle s = open();
        ASSERT_NE(s, stale) << "session " << i << " reuses a closed handle";
        if (i % 3 == 0) later.push_back(s);
        else close(s);
        std::string error;
        // After every new session, set-info on the stale handle must still be refused with the
        // invalid-handle status and id.
        ASSERT_EQ(setInfo(stale, "<setInfoDocument><action>Hash</action></setInfoDocument>", &error), -4) << i;
        ASSERT_TRUE(isErrorDocument(error.c_str(), -4, "9579D143")) << i;
    }
    // Finally every slot is tried on the stale handle.
    runCases(refusedHandle("stale after reuse", stale));
    for (ProviderSessionHandle s : later) {
        EXPECT_TRUE(works(s));
        close(s);
    }
    // Closing twice is refused the same way.
    for (ProviderSessionHandle s : later) {
        char* error = nullptr;
        EXPECT_EQ(t.ProviderCloseSession(s, &error), -4);
        EXPECT_TRUE(isErrorDocument(error, -4, "9579D143"));
        std::free(error);
    }
}

TEST_F(TableMisuseTest, NullArgumentsOfEverySlotAreReported) {
    // `fresh` has no action chosen and `hash` has Hash configured. Several expectations differ
    // only by that.
    ProviderSessionHandle fresh = open();
    ProviderSessionHandle hash = configuredHash();
    ProviderBuffer in{reinterpret_cast<uint8_t*>(m_byte), 1};
    ProviderBuffer empty{nullptr, 0};
    ProviderBuffer out{};
    char* result = nullptr;
    const ProviderInterface& t = this->t;
    const char* query = "<getInfoDocument><provider/></getInfoDocument>";
    // Builds a one-shot protect or unprotect call. The buffer pointers are copied into the
    // returned lambda and point at locals that outlive runCases.
    auto protectCall = [&](bool protect, ProviderSessionHandle s, ProviderBuffer* input, ProviderBuffer* output) {
        return [=, &t](char** e) {
            return (protect ? t.ProviderProtectData : t.ProviderUnprotectData)(s, input, nullptr, nullptr, nullptr,
                                                                              output, e);
        };
    };
    // The same null argument can give a different status depending on whether an action is chosen.
    // For example, a null get-info query gives -13 on `fresh` and -1 on `hash`. Update and final
    // calls on the Hash session all expect -11 with one id.
    runCases({
        {"open session, no out handle", [&](char** e) { return t.ProviderOpenSession(nullptr, e); }, -1, "9579329A"},
        {"close, null handle", [&](char** e) { return t.ProviderCloseSession(nullptr, e); }, -4, "9579D143"},
        {"set-info, fresh, no document", [&](char** e) { return t.ProviderSetInfoDocument(fresh, nullptr, e); }, -13,
         "9579329A"},
        {"get-info, fresh, no query",
         [&](char** e) { return t.ProviderGetInfoDocument(fresh, nullptr, &result, e); }, -13, "9579329A"},
        {"get-info, fresh, no result", [&](char** e) { return t.ProviderGetInfoDocument(fresh, query, nullptr, e); },
         -13, "9579329A"},
        {"get-info, chosen, no query", [&](char** e) { return t.ProviderGetInfoDocument(hash, nullptr, &result, e); },
         -1, "9579329A"},
        {"get-info, chosen, no result", [&](char** e) { return t.ProviderGetInfoDocument(hash, query, nullptr, e); },
         -1, "9579329A"},
        {"protect, fresh, no buffers", protectCall(true, fresh, nullptr, nullptr), -11, "957D0A13"},
        // The hash action reads the output descriptor as its second input.
        {"protect, chosen, no input", protectCall(true, hash, nullptr, &out), -19, "9579329A"},
        {"protect, chosen, no output", protectCall(true, hash, &in, nullptr), -19, "9579329A"},
        {"protect, chosen, empty input", protectCall(true, hash, &empty, &out), -19, "957D0A15"},
        {"unprotect, chosen, no input", protectCall(false, hash, nullptr, &out), -13, "9579329A"},
        {"unprotect, chosen, no output", protectCall(false, hash, &in, nullptr), -13, "9579329A"},
        // A failure the action leaves undescribed still names its status.
        {"unprotect, chosen, empty input", protectCall(false, hash, &empty, &out), -13, "957D0A16"},
        {"protect update, fresh", [&](char** e) { return t.ProviderProtectDataUpdate(fresh, nullptr, nullptr, e); },
         -11, "957D0A13"},
        {"protect update, chosen", [&](char** e) { return t.ProviderProtectDataUpdate(hash, nullptr, nullptr, e); },
         -11, "957D0A14"},
        {"protect final, chosen", [&](char** e) { return t.ProviderProtectDataFinal(hash, nullptr, e); }, -11,
         "957D0A14"},
        {"unprotect update, chosen",
         [&](char** e) { return t.ProviderUnprotectDataUpdate(hash, nullptr, nullptr, e); }, -11, "957D0A14"},
        {"unprotect final, chosen", [&](char** e) { return t.ProviderUnprotectDataFinal(hash, nullptr, e); }, -11,
         "957D0A14"},
    });
    // None of the refused calls may have written a get-info result or an output buffer.
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(out.data, nullptr);
    // Both sessions still work.
    EXPECT_TRUE(works(fresh));
    EXPECT_TRUE(works(hash));
    close(fresh);
    close(hash);
}

TEST_F(TableMisuseTest, UnknownActionsAndMalformedDocumentsAreReported) {
    ProviderSessionHandle fresh = open();
    ProviderSessionHandle hash = configuredHash();
    const ProviderInterface& t = this->t;
    // Both factories copy the document into the lambda, so each case owns its string across both
    // runs. The get factory frees any result a call produced.
    auto set = [&t](ProviderSessionHandle s, std::string document) {
        return [&t, s, document](char** e) { return t.ProviderSetInfoDocument(s, document.c_str(), e); };
    };
    auto get = [&t](ProviderSessionHandle s, std::string query) {
        return [&t, s, query](char** e) {
            char* result = nullptr;
            int32_t status = t.ProviderGetInfoDocument(s, query.c_str(), &result, e);
            std::free(result);
            return status;
        };
    };
    // An action name must match exactly: case, spaces and unknown names give -13 with one id,
    // while XMLSign is recognized but refused with -11. Only an action directly under the root
    // counts. Once Hash is chosen, unparsable documents give -1 instead of -13, and choosing a
    // different action gives VSK_E_PROPERTY_RESET.
    runCases({
        // Choosing the action.
        {"lower-case name", set(fresh, "<setInfoDocument><action>sign</action></setInfoDocument>"), -13, "95757270"},
        {"name with a space", set(fresh, "<setInfoDocument><action> Hash</action></setInfoDocument>"), -13,
         "95757270"},
        {"made-up name", set(fresh, "<setInfoDocument><action>Teleport</action></setInfoDocument>"), -13, "95757270"},
        {"refused name", set(fresh, "<setInfoDocument><action>XMLSign</action></setInfoDocument>"), -11, "957D0A11"},
        {"empty action", set(fresh, "<setInfoDocument><action/></setInfoDocument>"), -13, "957D0A12"},
        {"no action", set(fresh, "<setInfoDocument/>"), -13, "957D0A12"},
        {"action one level down", set(fresh, "<setInfoDocument><x><action>Hash</action></x></setInfoDocument>"), -13,
         "957D0A12"},
        {"not XML", set(fresh, "not xml at all"), -13, "95724F3A"},
        {"empty document", set(fresh, ""), -13, "95724F3A"},
        {"unclosed root", set(fresh, "<setInfoDocument><action>Hash</action>"), -13, "95724F3A"},
        {"wrong root", set(fresh, "<getInfoDocument><action>Hash</action></getInfoDocument>"), -13, "9572906D"},
        // An action already chosen reads the document itself.
        {"chosen: not XML", set(hash, "not xml at all"), -1, "95724F3A"},
        {"chosen: empty document", set(hash, ""), -1, "95724F3A"},
        {"chosen: wrong root", set(hash, "<getInfoDocument/>"), -13, "9572906D"},
        {"chosen: another action", set(hash, "<setInfoDocument><action>Sign</action></setInfoDocument>"),
         VSK_E_PROPERTY_RESET, "957A6096"},
        // Queries.
        {"query not XML", get(fresh, "not xml"), -1, "95724F3A"},
        {"empty query", get(hash, ""), -1, "95724F3A"},
        {"query with the wrong root", get(hash, "<setInfoDocument/>"), -13, "9572906D"},
    });
    // The refusals left the fresh session free to choose.
    std::string error;
    // Every refusal left `fresh` without an action, so choosing and configuring Hash must still
    // succeed.
    EXPECT_EQ(setInfo(fresh, "<setInfoDocument><action>Hash</action>" + vsktest::cskSetInfoXml() + kHashSettings +
                                 "</setInfoDocument>",
                      &error),
              0)
        << error;
    close(fresh);
    close(hash);
}

}  // namespace
