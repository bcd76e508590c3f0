// The "VSK_Crypto" ids and their texts are kept whole: every named id has a
// text, every text belongs to a named id, and no id has two names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "TestPaths.h"
#include "core/CCryptoMessage.h"
#include "core/MessageIds.h"
#include "platform/DUXMessage.h"

namespace {

// name -> id of every constant the header defines, read from its source so
// that a constant added without a text is seen.
std::map<std::string, uint32_t> headerIds() {
    std::ifstream in(std::string(VSK_SOURCE_DIR) + "/src/core/MessageIds.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    std::map<std::string, uint32_t> ids;
    const std::regex constant(R"(constexpr uint32_t (k\w+) = (0x[0-9A-Fa-f]{8});)");
    for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it) {
        ids[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16));
    }
    return ids;
}

TEST(MessageCatalogTest, EveryNamedIdHasOneNameAndOneText) {
    const auto ids = headerIds();
    ASSERT_GE(ids.size(), 70u);
    std::set<uint32_t> seen;
    for (const auto& [name, id] : ids) {
        EXPECT_TRUE(seen.insert(id).second) << name << " repeats an id";
        const char* text = DUXMessageCatalog::lookup(CCryptoMessage::kMessageFile, id);
        EXPECT_TRUE(text && *text) << name << " has no text";
    }
}

TEST(MessageCatalogTest, EveryTextBelongsToANamedId) {
    std::set<uint32_t> named;
    for (const auto& entry : headerIds()) named.insert(entry.second);
    size_t count = 0;
    const DUXMessageText* texts = vsk::msg::texts(count);
    std::set<uint32_t> listed;
    for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(named.count(texts[i].id)) << std::hex << texts[i].id << " has a text but no name";
        EXPECT_TRUE(listed.insert(texts[i].id).second) << std::hex << texts[i].id << " has two texts";
    }
    EXPECT_EQ(listed.size(), named.size());
}

TEST(MessageCatalogTest, ConstantsFormatAsTheirIds) {
    struct Case {
        uint32_t id;
        const char* formatted;
    };
    const Case cases[] = {
        {vsk::msg::kInvalidSessionHandle, "VSK-9579D143: The session handle is not valid."},
        {vsk::msg::kRotateEmptyStore, "VSK-957C5A01: The CSK store file 'f' holds no key"},
        {vsk::msg::kOpenSSLReported, "VSK-957E0551: OpenSSL reported: f"},
    };
    for (const Case& c : cases) {
        const std::string text = CCryptoMessage(c.id).add("f").format();
        EXPECT_EQ(text.rfind(c.formatted, 0), 0u) << text;
    }
}

}  // namespace
