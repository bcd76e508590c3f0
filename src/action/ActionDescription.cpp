/*
 * Builds schema nodes from an action's setting descriptions and fills settings structs from stored
 * values. addToSchema walks each setting's slash path, reuses or creates container nodes keyed by
 * parent and name, and attaches the final property. fillSettings passes values through each
 * setting's store or storeAt callback and resizes each list's vector once.
 */
#include "action/ActionDescription.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "action/InfoDocumentHandler.h"
#include "infodoc/XMLSchemaDocument.h"
#include "infodoc/XMLSchemaFactory.h"

namespace vsk {

namespace {

// Empty parts are kept: "a//b" gives "a", "", "b", and "" gives one empty part, so parts.back()
// always exists.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

}  // namespace

SettingDescription schemaSetting(const char* path, const char* id, const char* meaning) {
    SettingDescription d;
    d.path = path;
    d.id = id;
    d.meaning = meaning;
    return d;
}

void ActionDescription::addToSchema(XMLSchemaDocument& setInfoRoot, XMLSchemaDocument& getInfoRoot) const {
    // Containers this description made, by parent and element name, so that
    // settings sharing a container land in one node.
    std::map<std::pair<const XMLSchemaElement*, std::string>, XMLSchemaElement*> made;
    for (const SettingDescription& s : settings) {
        const std::vector<std::string> parts = splitPath(s.path);
        XMLSchemaElement* parent = nullptr;
        // A top-level node always goes under the get-info root, and under the set-info root only
        // when the setting is settable; both trees share that one node.
        auto attach = [&](XMLSchemaElement* node) {
            if (parent) {
                parent->addChild(node);
            } else {
                if (s.settable) setInfoRoot.addChild(node);
                getInfoRoot.addChild(node);
            }
        };
        // The flag is set before children come: adding a child gives it the
        // container's flag.
        auto enter = [&](const std::string& key, XMLSchemaElement* (*make)(const SettingDescription&, size_t),
                         size_t index) {
            // A new key inserts null, so the node is made once and reused by later settings with
            // the same parent and key.
            XMLSchemaElement*& node = made[{parent, key}];
            if (!node) {
                node = make(s, index);
                node->setResettable(s.resettable);
                attach(node);
            }
            parent = node;
        };
        size_t first = 0;
        // "recipients/recipient/subject" makes one multi-container for the first two parts; the
        // "[]" prefix keeps its key apart from a plain container named "recipients".
        if (!s.listId.empty() && parts.size() >= 3) {
            enter("[]" + parts[0],
                  [](const SettingDescription& d, size_t) -> XMLSchemaElement* {
                      const std::vector<std::string> p = splitPath(d.path);
                      return newMultiContainer(p[0], p[1], d.listId);
                  },
                  0);
            first = 2;
        }
        for (size_t i = first; i + 1 < parts.size(); ++i) {
            enter(parts[i],
                  [](const SettingDescription& d, size_t index) -> XMLSchemaElement* {
                      return newContainer(splitPath(d.path)[index]);
                  },
                  i);
        }
        XMLSchemaProperty* property = newProperty(parts.back(), s.id);
        for (const std::string& value : s.allowed) addAllowedValue(property, value);
        property->setResettable(s.resettable);
        attach(property);
    }
}

void fillSettings(const std::vector<SettingDescription>& settings, const InfoDocumentHandler& handler,
                  void* target) {
    if (!target) return;
    // A handful of lists: a short vector beats a set of copied names.
    std::vector<const std::string*> resized;
    for (const SettingDescription& s : settings) {
        if (s.listId.empty()) {
            if (!s.store) continue;
            const std::string& value = handler.value(s.id);
            // Both an absent value and an empty one take the default.
            s.store(target, value.empty() ? s.defaultValue : value);
            continue;
        }
        if (!s.storeAt) continue;
        const size_t n = handler.count(s.listId);
        // Only a list's first setting resizes its vector; later settings of that list fill the
        // items it made.
        const bool first = std::none_of(resized.begin(), resized.end(),
                                        [&s](const std::string* id) { return *id == s.listId; });
        if (first) {
            resized.push_back(&s.listId);
            if (s.resize) s.resize(target, n);
        }
        for (size_t i = 0; i < n; ++i) {
            const std::string& value = handler.valueAt(s.id, i, s.listId);
            s.storeAt(target, i, value.empty() ? s.defaultValue : value);
        }
    }
}

void ActionDescription::fill(const InfoDocumentHandler& handler, void* target) const {
    fillSettings(settings, handler, target);
}

}  // namespace vsk
