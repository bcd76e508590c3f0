// The capability canonical form: the documented examples, the end-of-document
// bounds, agreement with a literal position-by-position scan on generated
// documents, and linear time on documents built to make a rescanning
// implementation quadratic.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tokens/CapabilityCanonicalForm.h"

namespace {

std::string form(const std::string& document) {
    // An exact-size copy, so that a read past the end shows under ASan.
    std::vector<uint8_t> bytes(document.begin(), document.end());
    std::string out = "stale";
    EXPECT_TRUE(CapabilityCanonicalForm::compute(bytes.data(), bytes.size(), out));
    return out;
}

// The steps read literally: every position examined one by one, every marker
// tested under its own bound p < L - |marker|.
std::string literalForm(const std::string& x) {
    const long L = static_cast<long>(x.size());
    auto occurs = [&](const char* m, long p) {
        const long n = static_cast<long>(std::strlen(m));
        return p >= 0 && p < L - n && x.compare(static_cast<size_t>(p), static_cast<size_t>(n), m) == 0;
    };
    std::string out;
    long i = 0;
    for (;;) {
        long s = -1;
        if (i < L - 5) {
            for (long p = i;;) {
                if (occurs("<item", p) || occurs("userCapabilities", p)) {
                    s = p;
                    break;
                }
                ++p;
                if (p >= L - 5 || p >= L - 16) break;
            }
        }
        if (s < 0) return out;
        const bool itemMode = occurs("<item", s);
        long j = -1;
        for (long p = s + 1;; ++p) {
            if (occurs("<", p) || occurs("<item", p) || occurs("</item>", p) || occurs("userCapabilities", p) ||
                occurs("</userCapabilities>", p)) {
                j = p;
                break;
            }
            if (p >= L - 19) break;
        }
        if (j < 0) return out;
        i = j;
        if (occurs("<item", j) || occurs("userCapabilities", j)) continue;
        if (!occurs(itemMode ? "</item>" : "</userCapabilities>", j)) continue;
        for (long g = s; g < j; ++g) {
            if (occurs(">", g)) {
                out.append(x, static_cast<size_t>(g + 1), static_cast<size_t>(j - g - 1));
                out += ':';
                break;
            }
        }
    }
}

TEST(CapabilityCanonicalFormTest, DocumentedExamples) {
    struct Case {
        const char* name;
        std::string document, expected;
    } cases[] = {
        {"two items", "<userCapabilities><item>a</item><item>b</item></userCapabilities>", "a:b:"},
        {"attributes on items", "<userCapabilities><item id=\"1\" x='y'>a</item><item z=\"\">b</item></userCapabilities>",
         "a:b:"},
        {"re-indented with a prolog",
         "<?xml version=\"1.0\"?>\n<root>\r\n  <userCapabilities>\n\t<item>a</item>\n\t<item>b</item>\n"
         "  </userCapabilities>\n</root>\n",
         "a:b:"},
        {"text, markup and entities taken as they stand",
         "<userCapabilities><item> a &amp; b </item><item></item></userCapabilities>", " a &amp; b ::"},
        {"element inside an item is not an item text",
         "<userCapabilities><item><b>x</b></item><item>y</item></userCapabilities>", "y:"},
        {"text held directly, one byte after it", "<userCapabilities>abc</userCapabilities>\n", "abc:"},
        // The closing tag then ends on the last byte and is not seen.
        {"text held directly, nothing after it", "<userCapabilities>abc</userCapabilities>", ""},
        // The next "<item" starts within the last 16 bytes, past where the
        // start search looks.
        {"ends exactly in </item>", "<userCapabilities><item>a</item><item>b</item>", "a:"},
        {"last item's close within the last 19 bytes", "<item>a</item>\n", ""},
        {"empty", "", ""},
        {"no markers", std::string(100, 'x'), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form(c.document), c.expected) << c.name;
    EXPECT_EQ(form(cases[0].document), form(cases[2].document)) << "indentation does not change the form";
}

TEST(CapabilityCanonicalFormTest, AgreesWithTheLiteralScanOnGeneratedDocuments) {
    const char* pieces[] = {"<item>", "<item a='1'>", "<item b=\">\">", "</item>", "<userCapabilities>",
                            "</userCapabilities>", "userCapabilities", "<", ">", "a", "bc", " ", "\n",
                            "<x>", "</x>", "<ite", "</item", "m>"};
    std::mt19937 random(20240611);
    for (int n = 0; n < 20000; ++n) {
        std::string document;
        const int count = static_cast<int>(random() % 40);
        for (int k = 0; k < count; ++k) document += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        ASSERT_EQ(form(document), literalForm(document)) << document;
    }
    // Every prefix of a realistic document: each end-of-document bound is crossed.
    const std::string document =
        "<capabilities>\n <userCapabilities>\n  <item>canUseReportStudio</item>\n  <item id=\"2\">canRun</item>\n"
        " </userCapabilities>\n</capabilities>\n";
    for (size_t length = 0; length <= document.size(); ++length)
        ASSERT_EQ(form(document.substr(0, length)), literalForm(document.substr(0, length))) << length;
}

TEST(CapabilityCanonicalFormTest, LinearOnDocumentsThatDefeatRescanning) {
    const size_t size = 8u << 20;
    auto repeat = [&](const std::string& unit) {
        std::string s;
        s.reserve(size + unit.size());
        while (s.size() < size) s += unit;
        return s;
    };
    struct Case {
        const char* name;
        std::string document;
        size_t expectedLength;
    } cases[] = {
        // No "userCapabilities" anywhere: a search for it from every item would scan to the end each time.
        {"many items", repeat("<item>a</item>"), 2 * ((size + 13) / 14 - 1)},
        {"only openers", repeat("<"), 0},
        {"only marker names", repeat("userCapabilities"), 0},
        {"items without closers", repeat("<item>"), 0},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        std::string out;
        ASSERT_TRUE(CapabilityCanonicalForm::compute(reinterpret_cast<const uint8_t*>(c.document.data()),
                                                     c.document.size(), out));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(out.size(), c.expectedLength) << c.name;
        // Linear work is a few milliseconds here; quadratic work would take hours.
        EXPECT_LT(seconds, 5.0) << c.name;
    }
}

}  // namespace
