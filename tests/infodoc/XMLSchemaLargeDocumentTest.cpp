// Documents of a megabyte must go through the visitors in linear time.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "TestSchema.h"
#include "TestSupport.h"
#include "infodoc/XMLSchemaGetInfoVisitor.h"
#include "infodoc/XMLSchemaSetInfoVisitor.h"

using namespace infodoctest;

namespace {

// A repeated search or print per element takes minutes here (about 245 s
// once); a linear walk a fraction of a second. The limit leaves room for a
// loaded two-core machine running other tests beside this one.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kLimit = 30.0;
#else
constexpr double kLimit = 10.0;
#endif

using vsktest::secondsSince;

TEST(XMLSchemaLargeDocumentTest, MegabyteDocumentsTakeWellUnderASecond) {
    TestSchema schema;
    XMLSchemaValues values;
    XMLSchemaLists lists;

    const size_t kItems = 10000;
    std::string xml = "<setInfoDocument><identities>";
    for (size_t i = 0; i < kItems; ++i) {
        const std::string n = std::to_string(i);
        xml += "<identity><encryption><subject>CN=user" + n + ",O=example</subject><file>/certs/u" + n +
               ".pem</file></encryption><signing><subject>CN=signer" + n + "</subject></signing></identity>";
    }
    xml += "</identities><productLocale>" + std::string(200000, 'x') + "</productLocale></setInfoDocument>";
    ASSERT_GT(xml.size(), 1000000u);
    vsk::DOMDocumentPtr document = parse(xml);

    auto start = std::chrono::steady_clock::now();
    XMLSchemaSetInfoVisitor setInfo(document.get(), values, lists);
    schema.setRoot.accept(setInfo);
    const double setSeconds = secondsSince(start);
    ASSERT_EQ(0, setInfo.status()) << setInfo.detailText().substr(0, 200);
    ASSERT_EQ(kItems, lists["identities"].size());
    EXPECT_EQ("CN=signer9999", lists["identities"][kItems - 1]["signIdentitySubject"]);
    EXPECT_LT(setSeconds, kLimit);

    vsk::DOMDocumentPtr query = parse("<getInfoDocument><identities/><productLocale/></getInfoDocument>");
    start = std::chrono::steady_clock::now();
    XMLSchemaGetInfoVisitor getInfo(query.get(), values, lists);
    schema.getRoot.accept(getInfo);
    const std::string answer = VSK_NodeToString(getInfo.answerDocument());
    const double getSeconds = secondsSince(start);
    ASSERT_EQ(0, getInfo.status()) << getInfo.detailText();
    EXPECT_GT(answer.size(), 1000000u);
    EXPECT_LT(getSeconds, kLimit);

    // A refused document: the leftover is named once, at the end, by its
    // first paths only.
    std::string unknown = "<setInfoDocument>";
    for (size_t i = 0; i < 40000; ++i) unknown += "<unknown>" + std::to_string(i) + "</unknown>";
    unknown += "</setInfoDocument>";
    vsk::DOMDocumentPtr refused = parse(unknown);
    start = std::chrono::steady_clock::now();
    XMLSchemaSetInfoVisitor failing(refused.get(), values, lists);
    schema.setRoot.accept(failing);
    EXPECT_LT(secondsSince(start), kLimit);
    EXPECT_EQ(0x957F16AAu, failing.message().getId());
    EXPECT_NE(failing.detailText().find(": setInfoDocument/unknown, setInfoDocument/unknown, "), std::string::npos);
    EXPECT_LT(failing.detailText().size(), 2048u);
}

}  // namespace
