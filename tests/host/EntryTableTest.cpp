/*
 * Loads the provider library's GetInterface, fills a table of function slots with it, and calls
 * those slots directly. Before each call, slots and out pointers are filled with a sentinel or a
 * non-null junk value, so each test can tell a slot that was written from one that was left alone.
 * The HostTest fixture supplies an initialised table `t` and open/close helpers, while
 * GetInterfaceTest and PlaceholderSlotsTest load their own table. The bad-handle tests use
 * callEverySessionSlot to send one handle through each session slot and collect every status and
 * error document.
 */
#include <cstring>
#include <string>

#include "HostFixture.h"

using vsktest::HostTest;

namespace {

// Prefix that each bad-handle error document must contain after its error code.
constexpr const char* kInvalidHandleText = "VSK-9579D143: ";

// Sentinel that GetInterface never has a reason to write, so a slot still holding it was not
// touched.
void* const kUntouched = reinterpret_cast<void*>(0x5a5a5a5a);

TEST(GetInterfaceTest, FillsThirteenOrSeventeenSlotsAndRefusesOtherVersions) {
    GetInterfaceFn getInterface = vsktest::loadGetInterface();
    ASSERT_NE(getInterface, nullptr);

    // Sized for the version 2 table so that both accepted versions fit in the same array.
    void* table[VSK_INTERFACE_SLOTS_V2];
    for (auto& slot : table) slot = kUntouched;
    // Version 0x100 must fill exactly the first 13 slots and leave slots 13 to 16 holding the
    // sentinel.
    ASSERT_EQ(getInterface(0x100, table), 0);
    for (int i = 0; i < 13; ++i) EXPECT_NE(table[i], kUntouched) << i;
    for (int i = 13; i < 17; ++i) EXPECT_EQ(table[i], kUntouched) << i;

    ASSERT_EQ(getInterface(0x200, table), 0);
    for (int i = 0; i < 17; ++i) {
        EXPECT_NE(table[i], kUntouched) << i;
        EXPECT_NE(table[i], nullptr) << i;
    }

    // Reset before the refused versions, so the check after the loop proves a refusal writes no
    // slot.
    for (auto& slot : table) slot = kUntouched;
    // Values on each side of both accepted versions, plus zero and a negative, so only 0x100 and
    // 0x200 exactly are accepted.
    for (int32_t version : {0, 1, 0xFF, 0x101, 0x1FF, 0x201, 0x300, -256}) {
        EXPECT_EQ(getInterface(version, table), -1) << version;
    }
    for (auto* slot : table) EXPECT_EQ(slot, kUntouched);
    EXPECT_EQ(getInterface(0x100, nullptr), -1);
    EXPECT_EQ(getInterface(0x200, nullptr), -1);
}

TEST(GetInterfaceTest, LibraryExportsOnlyGetInterface) {
    std::string out;
    // nm -D --defined-only lists the dynamic symbols the library defines, one per line, with the
    // name after the last space.
    ASSERT_EQ(vsktest::runCommand(std::string("nm -D --defined-only ") + VSK_PROVIDER_LIB, &out), 0);
    std::vector<std::string> symbols;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        std::string name = line.substr(line.find_last_of(' ') + 1);
        symbols.push_back(name);
    }
    ASSERT_EQ(symbols.size(), 1u) << out;
    EXPECT_EQ(symbols[0], "GetInterface");
}

TEST(PlaceholderSlotsTest, AnswerNotImplementedAndNullTheirOutPointerBeforeInitialisation) {
    GetInterfaceFn getInterface = vsktest::loadGetInterface();
    // Value-initialised so that any slot GetInterface skipped would stay null; the struct is
    // filled as an array of void pointers.
    ProviderInterface t{};
    ASSERT_EQ(getInterface(0x200, reinterpret_cast<void**>(&t)), 0);
    // The junk arguments point at a local int; the placeholders must answer -11 without using them
    // and must set the out pointer to null.
    int dummy = 0;
    void* junk = &dummy;
    void* out = &dummy;
    EXPECT_EQ(t.Unsupported2(junk, &out), -11);
    EXPECT_EQ(out, nullptr);
    out = &dummy;
    EXPECT_EQ(t.Unsupported5(junk, junk, &out), -11);
    EXPECT_EQ(out, nullptr);
    out = &dummy;
    EXPECT_EQ(t.Unsupported6(junk, junk, junk, junk, junk, junk, junk, junk, &out), -11);
    EXPECT_EQ(out, nullptr);
    out = &dummy;
    EXPECT_EQ(t.Unsupported7(junk, junk, junk, junk, junk, junk, &out), -11);
    EXPECT_EQ(out, nullptr);
    out = &dummy;
    EXPECT_EQ(t.Unsupported8(junk, junk, junk, junk, &out), -11);
    EXPECT_EQ(out, nullptr);
    // A null out pointer is tolerated.
    EXPECT_EQ(t.Unsupported2(nullptr, nullptr), -11);
    EXPECT_EQ(t.Unsupported8(nullptr, nullptr, nullptr, nullptr, nullptr), -11);
}

// Every slot that takes a session handle, called with the given handle.
std::vector<std::pair<const char*, int32_t>> callEverySessionSlot(const ProviderInterface& t, void* handle,
                                                                  bool withErrorDocument,
                                                                  std::vector<std::string>* documents) {
    // Pairs each slot name with its status. When withErrorDocument is set, the error pointer
    // starts at a non-null junk value, so a document or null must be written, and the collected
    // text is freed with std::free. Without it, a null error pointer is passed.
    std::vector<std::pair<const char*, int32_t>> results;
    // A one-byte input buffer, so a refusal cannot be blamed on empty input.
    ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>("x")), 1};
    ProviderBuffer out{};
    char* result = nullptr;
    auto call = [&](const char* name, auto&& fn) {
        char* error = reinterpret_cast<char*>(0x1);
        char** errorArg = withErrorDocument ? &error : nullptr;
        int32_t status = fn(errorArg);
        results.emplace_back(name, status);
        if (withErrorDocument) {
            documents->push_back(error ? error : "");
            std::free(error);
        }
    };
    call("SetInfo", [&](char** e) { return t.ProviderSetInfoDocument(handle, "<setInfoDocument/>", e); });
    call("GetInfo", [&](char** e) { return t.ProviderGetInfoDocument(handle, "<getInfoDocument/>", &result, e); });
    call("Protect", [&](char** e) { return t.ProviderProtectData(handle, &in, nullptr, nullptr, nullptr, &out, e); });
    call("Unprotect",
         [&](char** e) { return t.ProviderUnprotectData(handle, &in, nullptr, nullptr, nullptr, &out, e); });
    call("ProtectUpdate", [&](char** e) { return t.ProviderProtectDataUpdate(handle, &in, &out, e); });
    call("ProtectFinal", [&](char** e) { return t.ProviderProtectDataFinal(handle, &out, e); });
    call("UnprotectUpdate", [&](char** e) { return t.ProviderUnprotectDataUpdate(handle, &in, &out, e); });
    call("UnprotectFinal", [&](char** e) { return t.ProviderUnprotectDataFinal(handle, &out, e); });
    call("Close", [&](char** e) { return t.ProviderCloseSession(handle, e); });
    // A refused call must leave every output untouched: no info document and no data buffer.
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(out.data, nullptr);
    return results;
}

class BadHandleTest : public HostTest {};

TEST_F(BadHandleTest, NullOrWrongMagicIsRefusedWithOneErrorEntry) {
    // A block shaped like a live handle except for its first word.
    alignas(16) unsigned char fake[256] = {};
    // One more than the magic that live handles carry, so the check must compare the whole first
    // word.
    const uint32_t wrongMagic = 0x8398E9;
    std::memcpy(fake, &wrongMagic, sizeof wrongMagic);

    for (void* handle : {static_cast<void*>(nullptr), static_cast<void*>(fake)}) {
        std::vector<std::string> documents;
        auto results = callEverySessionSlot(t, handle, true, &documents);
        ASSERT_EQ(results.size(), documents.size());
        for (size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(results[i].first);
            EXPECT_EQ(results[i].second, -4);
            const std::string& doc = documents[i];
            // Each document must start with the errorDetail element carrying code -4 and must have
            // no errorStack.
            EXPECT_EQ(doc.rfind("<errorDetail><errorCode>-4</errorCode><errorMessage>", 0), 0u) << doc;
            EXPECT_NE(doc.find(kInvalidHandleText), std::string::npos) << doc;
            EXPECT_EQ(doc.find("errorStack"), std::string::npos) << doc;
        }
        // Without an error-document pointer: the same status and nothing written.
        for (auto& r : callEverySessionSlot(t, handle, false, nullptr)) EXPECT_EQ(r.second, -4) << r.first;
    }
}

// With a null handle out pointer, OpenSession returns -1 and writes a document with code -1 and
// the VSK-9579329A text. It still returns -1 when no error pointer is given.
TEST_F(BadHandleTest, OpenSessionWithNullOutPointerIsReported) {
    char* error = reinterpret_cast<char*>(0x1234);
    EXPECT_EQ(t.ProviderOpenSession(nullptr, &error), -1);
    ASSERT_NE(error, reinterpret_cast<char*>(0x1234));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error).rfind("<errorDetail><errorCode>-1</errorCode><errorMessage>VSK-9579329A: ", 0), 0u)
        << error;
    std::free(error);
    EXPECT_EQ(t.ProviderOpenSession(nullptr, nullptr), -1);
}

TEST_F(HostTest, InitializeAndTerminateClearTheErrorDocument) {
    // Preset to a non-null value so that the slot setting it to null on success is seen.
    char* error = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(t.ProviderInitialize(nullptr, &vsktest::countingAlloc, &error), 0);
    EXPECT_EQ(error, nullptr);
    error = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(t.ProviderTerminate(nullptr, &error), 0);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(t.ProviderTerminate(nullptr, nullptr), 0);
    // Initialising again is allowed.
    EXPECT_EQ(t.ProviderInitialize(&hostContext, &vsktest::countingAlloc, nullptr), 0);
}

// All 16 sessions stay open together before any is closed; each handle's first word must be the
// live magic.
TEST_F(HostTest, SessionsOpenAndCloseIndependently) {
    std::vector<ProviderSessionHandle> handles;
    for (int i = 0; i < 16; ++i) handles.push_back(open());
    for (size_t i = 0; i < handles.size(); ++i) {
        ASSERT_NE(handles[i], nullptr);
        uint32_t magic;
        std::memcpy(&magic, handles[i], sizeof magic);
        EXPECT_EQ(magic, 0x8398E8u);
    }
    for (auto h : handles) close(h);
}

}  // namespace
