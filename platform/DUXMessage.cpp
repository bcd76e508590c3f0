/*
 * Keeps a process-wide, mutex-guarded map from message file to id to text, filled by catalogue
 * constructors and read when a message is formatted.
 */
#include "platform/DUXMessage.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {
struct Registry {
    std::mutex lock;
    std::map<std::string, std::map<uint32_t, const char*>> files;
};
Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: messages may be formatted at exit
    return *r;
}
}  // namespace

DUXMessageCatalog::DUXMessageCatalog(const char* messageFile, const DUXMessageText* texts, size_t count) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // operator[] creates the file's table on first use; a repeated id overwrites the earlier text,
    // and only the pointer is stored.
    auto& table = r.files[messageFile];
    for (size_t i = 0; i < count; ++i) table[texts[i].id] = texts[i].text;
}

const char* DUXMessageCatalog::lookup(const std::string& messageFile, uint32_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto file = r.files.find(messageFile);
    if (file == r.files.end()) return nullptr;
    auto entry = file->second.find(id);
    return entry == file->second.end() ? nullptr : entry->second;
}

void DUXMessage::format(const std::string& /*locale*/, std::string& out) const {
    char prefix[32];
    // Eight upper-case hex digits: id 0x1A gives "VSK-0000001A: ".
    std::snprintf(prefix, sizeof prefix, "VSK-%08X: ", static_cast<unsigned>(m_id));
    out = prefix;
    const char* text = DUXMessageCatalog::lookup(m_file, m_id);
    // Without a text, the parameters still follow, separated by spaces.
    if (!text) {
        out += "Unknown message in ";
        out += m_file.empty() ? "(no message file)" : m_file;
        out += ".";
        for (const auto& p : m_parms) {
            out += " ";
            out += p;
        }
        return;
    }
    for (const char* p = text; *p; ++p) {
        // "%2" inserts the second parameter; a missing one inserts nothing, and "%0" or "%x" are
        // copied as written.
        if (*p == '%' && p[1] >= '1' && p[1] <= '9') {
            size_t index = static_cast<size_t>(p[1] - '1');
            if (index < m_parms.size()) out += m_parms[index];
            // Skips the digit just consumed.
            ++p;
        } else {
            out += *p;
        }
    }
}
