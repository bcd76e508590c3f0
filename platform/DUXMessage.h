// Messages of the core library: a message file, a numeric id and text
// parameters, formatted from a registered catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DUXMessage {
public:
    DUXMessage() = default;
    DUXMessage(std::string messageFile, uint32_t id) : m_file(std::move(messageFile)), m_id(id) {}

    const std::string& getMessageFile() const { return m_file; }
    uint32_t getId() const { return m_id; }
    const std::vector<std::string>& getParameters() const { return m_parms; }

    DUXMessage& addParm(const std::string& text) {
        m_parms.push_back(text);
        return *this;
    }

    // "VSK-XXXXXXXX: " followed by the catalogue text with %1..%9 replaced by
    // the parameters. Only English texts exist; every locale name (the empty
    // one included) gets them.
    void format(const std::string& locale, std::string& out) const;
    std::string format(const std::string& locale = "en_US") const {
        std::string out;
        format(locale, out);
        return out;
    }

private:
    std::string m_file;
    uint32_t m_id = 0;
    std::vector<std::string> m_parms;
};

using DUXMessageSet = std::vector<DUXMessage>;

struct DUXMessageText {
    uint32_t id;
    const char* text;
};

// One catalogue per message file; tables are registered by static objects of
// the file that owns them.
class DUXMessageCatalog {
public:
    DUXMessageCatalog(const char* messageFile, const DUXMessageText* texts, size_t count);
    static const char* lookup(const std::string& messageFile, uint32_t id);
};
