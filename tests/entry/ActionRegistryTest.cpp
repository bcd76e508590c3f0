// The factory, the action list get-info answers, the `action` setting and
// each action's schema are all made from the registry's descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "action/ActionCatalogue.h"
#include "action/OpenSSLProviderAction.h"
#include "entry/ActionFactory.h"
#include "entry/ActionRegistry.h"
#include "infodoc/XMLSchemaContainer.h"
#include "infodoc/XMLSchemaMultiContainer.h"
#include "infodoc/XMLSchemaProperty.h"
#include "infodoc/XMLSchemaVisitor.h"

namespace {

// Gives a test the schema roots of a built action.
class Roots : public OpenSSLProviderAction {
public:
    // Forms a member pointer inside this derived class and calls it on the given action, returning
    // the root of that action's set-info or get-info schema tree.
    static const XMLSchemaDocument& setInfo(OpenSSLProviderAction* action) { return (action->*(&Roots::setInfoRoot))(); }
    static const XMLSchemaDocument& getInfo(OpenSSLProviderAction* action) { return (action->*(&Roots::getInfoRoot))(); }
};

// Every property of a tree by id, with its element path and allowed values.
class Properties : public XMLSchemaVisitor {
public:
    // One occurrence of a property: its slash-joined element path ending in the property's name,
    // the id of the innermost enclosing list (empty when there is none), and its allowed values.
    struct Found {
        std::string path;
        std::string listId;
        std::vector<std::string> allowed;
    };
    // A list adds one path step made of its name and item name, such as "name/itemName", and
    // pushes its id so that properties inside it know their list.
    void visitMultiStart(const XMLSchemaMultiContainer& list) override {
        m_path.push_back(list.getName() + "/" + list.getItemName());
        m_list.push_back(list.getId());
    }
    void visitContainerStart(const XMLSchemaContainer& container) override { m_path.push_back(container.getName()); }
    // Document start and end add nothing, so paths begin at the first container below the root.
    void visitDocumentStart(const XMLSchemaDocument&) override {}
    // Each end callback pops exactly what the matching start pushed, which keeps the path and list
    // stacks in step with the nesting.
    void visitMultiEnd(const XMLSchemaMultiContainer&) override {
        m_path.pop_back();
        m_list.pop_back();
    }
    void visitContainerEnd(const XMLSchemaContainer&) override { m_path.pop_back(); }
    void visitDocumentEnd(const XMLSchemaDocument&) override {}
    // Joins the current path with slashes before the property's name, so container "csk" holding
    // property "lifetime" gives "csk/lifetime".
    void visitProperty(const XMLSchemaProperty& property) override {
        std::string path;
        for (const std::string& part : m_path) path += part + "/";
        // Occurrences are kept in a vector per id, so a property that appears twice shows up as
        // size 2 instead of being overwritten.
        found[property.getId()].push_back(
            {path + property.getName(), m_list.empty() ? "" : m_list.back(), property.getAllowedValues()});
    }
    std::map<std::string, std::vector<Found>> found;

private:
    std::vector<std::string> m_path;
    std::vector<std::string> m_list;
};

// Visits the whole tree from the root and returns every property found, keyed by id.
std::map<std::string, std::vector<Properties::Found>> walk(const XMLSchemaDocument& root) {
    Properties properties;
    root.accept(properties);
    return properties.found;
}

// Every registry entry needs a unique name and a factory entry with the same name and the same
// constructor. The answered entries, in registry order, must equal actionNames, so the order is
// checked too.
TEST(ActionRegistryTest, FactoryActionListAndActionSettingAreTheRegistrysNames) {
    std::vector<std::string> answered;
    std::set<std::string> all;
    for (const ActionRegistryEntry& entry : actionRegistry()) {
        const vsk::ActionDescription& d = *entry.description;
        EXPECT_TRUE(all.insert(d.name).second) << "named twice: " << d.name;
        if (entry.answered) answered.push_back(d.name);
        const ActionFactoryEntry* factory = findActionFactoryEntry(d.name);
        ASSERT_NE(factory, nullptr) << d.name;
        EXPECT_EQ(factory->name, d.name);
        EXPECT_EQ(factory->construct, d.construct) << d.name;
    }
    // A name outside the registry has no factory entry.
    EXPECT_EQ(findActionFactoryEntry("Nonesuch"), nullptr);
    EXPECT_EQ(answered, vsk::actionNames());
    // What hosts have always been answered, in this order.
    EXPECT_EQ(vsk::actionNames(),
              (std::vector<std::string>{"Sign", "Encrypt", "SignAndEncrypt", "BasicEncrypt", "BasicDigest", "CSKHMAC",
                                        "CSKEncrypt", "TMPEncrypt", "DSServiceAccess", "Hash", "PasswordHMAC",
                                        "ReportSpecSign", "SecureStateSign", "CDSSign", "PDFEncrypt", "PDFEncrypt2",
                                        "UserSessionID", "GenericTrusted", "ValidateURL", "FileSignature",
                                        "CipherStream", "PasswordEncrypt"}));
    // Recognised and refused, never answered.
    for (const char* name : {"XMLSign", "XMLEncrypt", "BrevondTrustedRequest", "BasicEncrypt", "BasicDigest"}) {
        // Each of these names must have a factory entry whose constructor is null.
        ASSERT_NE(findActionFactoryEntry(name), nullptr) << name;
        EXPECT_EQ(findActionFactoryEntry(name)->construct, nullptr) << name;
    }

    // The `action` setting of a built action admits exactly the answered names.
    auto action = findActionFactoryEntry("Hash")->construct(nullptr, &std::malloc);
    // The real Hash action is built with no context and with malloc as its allocator, then its
    // set-info schema is walked.
    auto* built = static_cast<OpenSSLProviderAction*>(action.get());
    const auto setInfo = walk(Roots::setInfo(built));
    ASSERT_EQ(setInfo.count("set_action"), 1u);
    // The set_action property's allowed values must be the action list itself, in the same order.
    EXPECT_EQ(setInfo.at("set_action").front().allowed, vsk::actionNames());
}

TEST(ActionRegistryTest, EveryBuiltActionHasItsDescriptionsSettingsInItsSchema) {
    for (const ActionRegistryEntry& entry : actionRegistry()) {
        const vsk::ActionDescription& d = *entry.description;
        // Entries without a constructor build nothing, so they have no schema to check.
        if (!d.construct) continue;
        auto action = d.construct(nullptr, &std::malloc);
        auto* built = static_cast<OpenSSLProviderAction*>(action.get());
        // The built action must point to the registry's own description object, compared by
        // address.
        ASSERT_EQ(built->description(), &d) << d.name;
        const auto setInfo = walk(Roots::setInfo(built));
        const auto getInfo = walk(Roots::getInfo(built));
        for (const vsk::SettingDescription& s : d.settings) {
            SCOPED_TRACE(d.name + " " + s.id);
            EXPECT_FALSE(s.meaning.empty());
            // Exactly once in the get-info tree, at its path, in its list,
            // with its allowed values; in the set-info tree unless get-info only.
            ASSERT_EQ(getInfo.count(s.id), 1u);
            // count checks that the id is present; size checks that it occurs only once in the
            // tree.
            ASSERT_EQ(getInfo.at(s.id).size(), 1u);
            const Properties::Found& found = getInfo.at(s.id).front();
            EXPECT_EQ(found.path, s.path);
            EXPECT_EQ(found.listId, s.listId);
            EXPECT_EQ(found.allowed, s.allowed);
            // Settable settings must appear once in the set-info tree, and get-info-only settings
            // must not appear in it at all.
            EXPECT_EQ(setInfo.count(s.id), s.settable ? 1u : 0u);
            // A default is checked only when both a default and an allowed list are given; a
            // default outside the allowed values then fails.
            if (!s.defaultValue.empty() && !s.allowed.empty()) {
                EXPECT_NE(std::find(s.allowed.begin(), s.allowed.end(), s.defaultValue), s.allowed.end());
            }
        }
    }
}

}  // namespace
