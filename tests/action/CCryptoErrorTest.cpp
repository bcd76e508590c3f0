/*
 * Exercises CCryptoError, which collects status/message entries and serialises them into an
 * errorDetail XML document whose buffer comes from its allocator, and guardEntry, which runs a
 * callable and turns any exception into status -1 with such a document. In the serialised form the
 * newest entry sits directly under the root and each older one is nested one errorStack deeper.
 * Text is XML-escaped, and the buffer holds exactly the text plus one NUL.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "action/CCryptoError.h"
#include "entry/ProviderEntryGuard.h"

namespace {

// Remembers the size of the last request, so a test can compare it with the serialised length.
size_t g_lastAllocation = 0;
void* recordingAlloc(size_t size) {
    g_lastAllocation = size;
    return std::malloc(size);
}

// Serialises into a new buffer, copies it into a std::string and releases it with std::free. A
// null result gives "".
std::string serialise(CCryptoError& error) {
    char* out = reinterpret_cast<char*>(0x1);
    error.serialise(&out);
    EXPECT_NE(out, nullptr);
    std::string text = out ? out : "";
    std::free(out);
    return text;
}

TEST(CCryptoErrorTest, OneEntryHasCodeAndMessageAndNoStack) {
    CCryptoError error;
    error.add(-4, CCryptoMessage(0x9579D143));
    EXPECT_EQ(error.getLastStatus(), -4);
    std::string expected = "<errorDetail><errorCode>-4</errorCode><errorMessage>" +
                           CCryptoMessage(0x9579D143).format("en_US") + "</errorMessage></errorDetail>";
    EXPECT_EQ(serialise(error), expected);
    // The message starts with its "VSK-" id, and that id is the first "VSK-" anywhere in the
    // document.
    EXPECT_EQ(expected.find("VSK-9579D143: "), std::string(expected).find("VSK-"));
}

TEST(CCryptoErrorTest, OlderEntriesNestDeeperInErrorStack) {
    CCryptoError error;
    error.add(-13, CCryptoMessage(0x95724F3A));                        // oldest
    error.add(-19, CCryptoMessage(0x9579329A));
    // 0x8200005C reinterpreted as int32_t is 2181038172 − 4294967296 = −2113929124, the errorCode
    // checked below.
    error.add(static_cast<int32_t>(0x8200005C), CCryptoMessage(0x957A6096).add("action"));  // newest
    std::string doc = serialise(error);
    auto at = [&](const std::string& s) { return doc.find(s); };
    // Newest directly under the root, then each older one one level deeper.
    EXPECT_EQ(doc.rfind("<errorDetail><errorCode>-2113929124</errorCode><errorMessage>VSK-957A6096: ", 0), 0u) << doc;
    EXPECT_NE(at("'action'"), std::string::npos);
    EXPECT_LT(at("VSK-957A6096"), at("<errorStack><errorCode>-19</errorCode>"));
    EXPECT_LT(at("<errorStack><errorCode>-19</errorCode>"), at("<errorStack><errorCode>-13</errorCode>"));
    // Two older entries give two errorStack levels, closed back to back before the root closes.
    EXPECT_NE(at("</errorStack></errorStack></errorDetail>"), std::string::npos) << doc;
}

TEST(CCryptoErrorTest, EmptyBuilderDescribesTheDefaultEntry) {
    CCryptoError error;
    std::string doc = serialise(error);
    // With no entries added, the document still describes a default entry with code 0.
    EXPECT_EQ(doc.rfind("<errorDetail><errorCode>0</errorCode><errorMessage>VSK-957F54B4: ", 0), 0u) << doc;
}

TEST(CCryptoErrorTest, BufferComesFromTheAllocatorWithExactlyOneNul) {
    CCryptoError error(&recordingAlloc);
    error.add(-13, CCryptoMessage(0x9572906D).add("setInfoDocument"));
    char* out = nullptr;
    error.serialise(&out);
    ASSERT_NE(out, nullptr);
    // The allocation is exactly strlen + 1. serialise(nullptr) must return without building
    // anything.
    EXPECT_EQ(g_lastAllocation, std::strlen(out) + 1);
    std::free(out);
    error.serialise(nullptr);  // nothing built, nothing crashes
}

TEST(CCryptoErrorTest, TextIsEscaped) {
    CCryptoError error;
    error.add(-1, CCryptoMessage(0x95717E9D).add("a<b & \"c\""));
    std::string doc = serialise(error);
    // The < and & characters become entities, while the double quotes in element text are left as
    // they are.
    EXPECT_NE(doc.find("a&lt;b &amp; \"c\""), std::string::npos) << doc;
}

struct GuardCase {
    const char* name;
    void (*thrower)();
    const char* expectedId;
    // When this is null, only the message id is checked.
    const char* expectedText;
};

// The condition is false, so DUX_ASSERT throws. Its message carries the asserted source text.
void throwAssert() { DUX_ASSERT(1 + 1 == 3); }
void throwThrowable() { throw DUXIllegalStateError("the store is closed"); }
void throwStd() { throw std::runtime_error("boom"); }
void throwInt() { throw 42; }

TEST(ProviderEntryGuardTest, EachExceptionKindBecomesMinusOneWithItsMessage) {
    const GuardCase cases[] = {
        {"assert", &throwAssert, "VSK-957181F3: ", "DUX_ASSERT(1 + 1 == 3);"},
        {"throwable", &throwThrowable, "VSK-95717E9D: ", "the store is closed"},
        {"std", &throwStd, "VSK-957069E1: ", nullptr},
        {"int", &throwInt, "VSK-957069E1: ", nullptr},
    };
    // Each thrown kind gives status −1. std::exception and a thrown int share one message id. With
    // a null document pointer the status is the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char* error = nullptr;
        int32_t status = guardEntry(&error, [&]() -> int32_t {
            c.thrower();
            return 0;
        });
        EXPECT_EQ(status, -1);
        ASSERT_NE(error, nullptr);
        std::string doc = error;
        std::free(error);
        EXPECT_EQ(doc.rfind("<errorDetail><errorCode>-1</errorCode><errorMessage>", 0), 0u) << doc;
        EXPECT_NE(doc.find(c.expectedId), std::string::npos) << doc;
        if (c.expectedText) {
            EXPECT_NE(doc.find(c.expectedText), std::string::npos) << doc;
        }
        // Without a document pointer the status is the same and nothing is written.
        EXPECT_EQ(guardEntry(nullptr, [&]() -> int32_t {
                      c.thrower();
                      return 0;
                  }),
                  -1);
    }
}

TEST(ProviderEntryGuardTest, AssertionCarriesItsFirstBackTraceFrame) {
    char* error = nullptr;
    guardEntry(&error, []() -> int32_t {
        throwAssert();
        return 0;
    });
    ASSERT_NE(error, nullptr);
    std::string doc = error;
    std::free(error);
    // The error text includes this source file's path followed by ":", the first back-trace frame
    // of the failed assertion.
    EXPECT_NE(doc.find("tests/action/CCryptoErrorTest.cpp:"), std::string::npos) << doc;
}

}  // namespace
