// What an action declares about itself in one place: its name, how it is
// built, its settings (where each sits in an info document, what it may hold,
// its default, whether it is a secret) and which algorithm selectors it reads.
// The factory, the action list, the schema trees and the action's settings
// struct are all made from this.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/VSKWipe.h"
#include "vsk/provider.h"

class IOpenSSLProviderImpl;
class InfoDocumentHandler;
class XMLSchemaDocument;

using ActionConstructor = std::unique_ptr<IOpenSSLProviderImpl> (*)(void* hostContext, ProviderAllocFunction allocator);

namespace vsk {

// A settings field that holds a secret: wiped when replaced and when the
// settings struct goes.
class SecretSetting {
public:
    SecretSetting() = default;
    SecretSetting(const SecretSetting&) = delete;
    SecretSetting& operator=(const SecretSetting&) = delete;
    ~SecretSetting() { wipe(m_text); }
    void assign(const std::string& text) {
        wipe(m_text);
        m_text = text;
    }
    const std::string& get() const { return m_text; }
    bool empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

struct SettingDescription {
    // Element path below the document root, "/" between elements
    // ("encryptionInfo/blocksize"). For a list setting the first two
    // elements are the list and its item ("recipients/recipient/subject").
    std::string path;
    std::string id;
    // The list holding the setting, or empty for a single value.
    std::string listId;
    // Values the set-info walk admits; empty admits any.
    std::vector<std::string> allowed;
    // What the settings struct holds when the setting was never sent.
    std::string defaultValue;
    std::string meaning;
    bool secret = false;      // wiped, and never answered by get-info
    bool resettable = false;  // may be sent again with another value
    bool settable = true;     // false: only get-info knows it (the action fills it)
    // Stores the filled value into the action's settings struct; empty for a
    // setting the action reads some other way (list items).
    std::function<void(void* settings, const std::string& value)> store;

    bool answered() const { return !secret; }

    SettingDescription& allow(std::initializer_list<const char*> values) {
        for (const char* value : values) allowed.emplace_back(value);
        return *this;
    }
    SettingDescription& byDefault(const char* value) {
        defaultValue = value;
        return *this;
    }
    SettingDescription& secretValue() {
        secret = true;
        return *this;
    }
    SettingDescription& mayReset() {
        resettable = true;
        return *this;
    }
    SettingDescription& inList(const char* list) {
        listId = list;
        return *this;
    }
    SettingDescription& getInfoOnly() {
        settable = false;
        return *this;
    }
};

// A setting that fills `field` of the action's settings struct `S`.
template <class S>
SettingDescription setting(const char* path, const char* id, std::string S::*field, const char* meaning) {
    SettingDescription d;
    d.path = path;
    d.id = id;
    d.meaning = meaning;
    d.store = [field](void* settings, const std::string& value) { static_cast<S*>(settings)->*field = value; };
    return d;
}

template <class S>
SettingDescription setting(const char* path, const char* id, SecretSetting S::*field, const char* meaning) {
    SettingDescription d;
    d.path = path;
    d.id = id;
    d.meaning = meaning;
    d.secret = true;
    d.store = [field](void* settings, const std::string& value) { (static_cast<S*>(settings)->*field).assign(value); };
    return d;
}

// A setting that only the schema knows (the action reads it by list index).
SettingDescription schemaSetting(const char* path, const char* id, const char* meaning);

// Which of the shared selectors an action reads.
enum Selector : unsigned {
    kNoSelector = 0,
    kSelectsDigest = 1,  // qopInfo/digestAlgs: the first names a row of the digest table
    kSelectsCipher = 2,  // qopInfo/confAlgs: the first names a row of the cipher table
};

// Which shared configuration steps a set-info document runs.
enum ConfigurationSteps : unsigned {
    kNoConfiguration = 0,
    kConfiguration = 1,     // identities, CA, peers, CAF, locale
    kCSKConfiguration = 2,  // the CSK store
};

struct ActionDescription {
    std::string name;
    std::string meaning;
    // Null for a name that is recognised but not built here.
    ActionConstructor construct = nullptr;
    unsigned steps = kNoConfiguration;
    unsigned selectors = kNoSelector;
    std::vector<SettingDescription> settings;

    // Adds the settings to the set-info and get-info roots (shared nodes,
    // containers merged by name), in order.
    void addToSchema(XMLSchemaDocument& setInfoRoot, XMLSchemaDocument& getInfoRoot) const;
    // Fills a settings struct from the handler's stored values; a setting
    // never sent (or sent empty) takes its default.
    void fill(const InfoDocumentHandler& handler, void* settings) const;
};

}  // namespace vsk
