// What an action declares about itself in one place: its name, how it is
// built, its settings (where each sits in an info document, what it may hold,
// its default, whether it is a secret) and which algorithm selectors it reads.
// The factory, the action list, the schema trees and the action's settings
// struct are all made from this.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/VSKWipe.h"
#include "vsk/provider.h"

class IOpenSSLProviderImpl;
class InfoDocumentHandler;
class XMLSchemaDocument;

using ActionConstructor = std::unique_ptr<IOpenSSLProviderImpl> (*)(void* hostContext, ProviderAllocFunction allocator);

namespace vsk {

struct ActionSchema;

// Where a description keeps the schema trees made from it (see
// ActionSchema.h). A copy starts empty; the trees stay until the description
// goes, since sessions point at them.
class SchemaSlot {
public:
    SchemaSlot();
    SchemaSlot(const SchemaSlot&);
    SchemaSlot& operator=(const SchemaSlot&);
    ~SchemaSlot();

private:
    friend const ActionSchema& actionSchema(const struct ActionDescription* description);
    std::atomic<const ActionSchema*> m_current{nullptr};
    std::vector<std::unique_ptr<ActionSchema>> m_owned;
};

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
    // A shared setting: the configuration steps and selectors that read it
    // (ConfigurationSteps and Selector bits); none: it is only stored.
    unsigned readBySteps = 0, readBySelectors = 0;
    // Stores the filled value into the action's settings struct; empty for a
    // setting only the schema knows.
    std::function<void(void* settings, const std::string& value)> store;
    // A list item setting: `resize` gives the struct's vector `n` fresh items
    // (every setting of one list fills the same vector), `storeAt` fills
    // item `index`.
    std::function<void(void* settings, size_t n)> resize;
    std::function<void(void* settings, size_t index, const std::string& value)> storeAt;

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
    SettingDescription& readBy(unsigned steps, unsigned selectors = 0) {
        readBySteps = steps;
        readBySelectors = selectors;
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

// An item setting of a list that fills `field` of every item of the
// vector `list` (mark the list with inList). Items are made afresh in a new
// vector, never copied or moved, so secrets in them leave no copies.
template <class S, class Item, class Field>
SettingDescription listSetting(const char* path, const char* id, std::vector<Item> S::*list, Field Item::*field,
                               const char* meaning) {
    SettingDescription d;
    d.path = path;
    d.id = id;
    d.meaning = meaning;
    d.secret = std::is_same<Field, SecretSetting>::value;
    d.resize = [list](void* settings, size_t n) { std::vector<Item>(n).swap(static_cast<S*>(settings)->*list); };
    d.storeAt = [list, field](void* settings, size_t index, const std::string& value) {
        Field& target = (static_cast<S*>(settings)->*list)[index].*field;
        if constexpr (std::is_same<Field, SecretSetting>::value) target.assign(value);
        else target = value;
    };
    return d;
}

// The same for a list whose items are one text each.
template <class S>
SettingDescription listSetting(const char* path, const char* id, std::vector<std::string> S::*list,
                               const char* meaning) {
    SettingDescription d;
    d.path = path;
    d.id = id;
    d.meaning = meaning;
    d.resize = [list](void* settings, size_t n) { std::vector<std::string>(n).swap(static_cast<S*>(settings)->*list); };
    d.storeAt = [list](void* settings, size_t index, const std::string& value) {
        (static_cast<S*>(settings)->*list)[index] = value;
    };
    return d;
}

// A setting that only the schema knows (get-info answers what the action
// put there).
SettingDescription schemaSetting(const char* path, const char* id, const char* meaning);

// Fills a settings struct from the handler's stored values: a setting never
// sent (or sent empty) takes its default; a list's vector holds one item
// per stored item.
void fillSettings(const std::vector<SettingDescription>& settings, const InfoDocumentHandler& handler,
                  void* target);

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
    // Filled once, on the first session of the action.
    mutable SchemaSlot schemaSlot;

    // Adds the settings to the set-info and get-info roots (shared nodes,
    // containers merged by name), in order.
    void addToSchema(XMLSchemaDocument& setInfoRoot, XMLSchemaDocument& getInfoRoot) const;
    // Fills a settings struct from the handler's stored values; a setting
    // never sent (or sent empty) takes its default.
    void fill(const InfoDocumentHandler& handler, void* settings) const;
};

}  // namespace vsk
