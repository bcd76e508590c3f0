/*
 * Builds and caches the read-only schema trees of each action. buildSharedSchema fills the
 * set-info and get-info roots with the shared settings, the action's description then adds its own
 * elements and secret ids, and setInfoPlan runs before the result is published. actionSchema keeps
 * one result per SchemaSlot. It checks the slot without the lock, builds under one process-wide
 * mutex, and rebuilds when actionNames() hands back a different vector. Every tree a slot has
 * built stays owned by it, so a session still holding an older schema keeps valid references.
 */
#include "action/ActionSchema.h"

#include <initializer_list>
#include <mutex>

#include "infodoc/XMLSchemaContainer.h"
#include "infodoc/XMLSchemaFactory.h"
#include "infodoc/XMLSchemaMultiContainer.h"
#include "infodoc/XMLSchemaProperty.h"
#include "action/ActionCatalogue.h"
#include "core/ProviderConfiguration.h"

namespace vsk {

namespace {

// Sets the flag on the new container before any child is added, then adds the children in the
// order given.
XMLSchemaContainer* container(const char* name, std::initializer_list<XMLSchemaElement*> children,
                              bool resettable = false) {
    XMLSchemaContainer* c = newContainer(name);
    if (resettable) c->setResettable(true);
    for (XMLSchemaElement* child : children) c->addChild(child);
    return c;
}

// `id` is the key the list's items are stored under, the one wasSent and fixedLists use, such as
// "confList" or "actions"; each child describes one item.
XMLSchemaMultiContainer* list(const char* name, const char* itemName, const char* id,
                              std::initializer_list<XMLSchemaElement*> children, bool resettable = false) {
    XMLSchemaMultiContainer* l = newMultiContainer(name, itemName, id);
    if (resettable) l->setResettable(true);
    for (XMLSchemaElement* child : children) l->addChild(child);
    return l;
}

XMLSchemaProperty* property(const char* name, const char* id) { return newProperty(name, id); }

// "encryption" or "signing" inside an identity item.
XMLSchemaContainer* identityContainer(const char* name, const std::string& prefix) {
    // Ids are the prefix plus a suffix, so "encrIdentity" with "KeyPassword" gives
    // "encrIdentityKeyPassword", one of the secret ids set at the end of buildSharedSchema.
    auto id = [&](const char* suffix) { return prefix + suffix; };
    return container(name, {
        newProperty("subject", id("Subject")),
        newProperty("file", id("CertFile")),
        newProperty("format", id("Format")),
        newProperty("x509Data", id("X509Data")),
        container("keyInfo", {
            newProperty("file", id("KeyFile")),
            newProperty("format", id("KeyFormat")),
            container("password", {
                newProperty("value", id("KeyPassword")),
                newProperty("encrypted", id("KeyPasswordEncrypted")),
            }),
        }),
    });
}

void buildSharedSchema(ActionSchema& schema, const std::vector<std::string>& names) {
    XMLSchemaDocument& setInfoRoot = schema.setInfo;
    XMLSchemaDocument& getInfoRoot = schema.getInfo;
    // The same element object goes into both roots, so the two trees share it rather than holding
    // copies.
    auto addToBothRoots = [&](XMLSchemaElement* element) {
        setInfoRoot.addChild(element);
        getInfoRoot.addChild(element);
    };

    // Only get-info has the provider element: its values come from fixedValues below and cannot be
    // set.
    getInfoRoot.addChild(container("provider", {
        property("version", "providerVersion"),
        property("type", "providerType"),
        property("name", "providerName"),
    }));

    addToBothRoots(container("qopInfo", {
        property("sort", "keySort"),
        list("confAlgs", "confAlg", "confList", {property("", "confAlg")}),
        list("digestAlgs", "digestAlg", "digestList", {property("", "digestAlg")}),
        list("cipherSuites", "cipherSuite", "cipherSuites", {property("", "cipherSuite")}),
        list("keyAlgs", "keyAlg", "keyList", {property("", "keyAlg")}),
        list("sigAlgs", "sigAlg", "sigList", {property("", "sigAlg")}),
    }, true));

    // Each identity item holds an encryption and a signing container whose ids differ only by
    // prefix.
    addToBothRoots(list("identities", "identity", "identities", {
        identityContainer("encryption", "encrIdentity"),
        identityContainer("signing", "signIdentity"),
    }, true));

    addToBothRoots(container("csk", {
        property("file", "CSKFile"),
        property("cached", "CSKCached"),
        property("lifetime", "CSKLifetime"),
        container("password", {
            property("value", "CSKPassword"),
            property("encrypted", "CSKPasswordEncrypted"),
        }),
    }));

    addToBothRoots(list("caInfo", "ca", "caList", {
        property("subject", "caCertSubject"),
        property("file", "caCertFile"),
        property("certs", "sslCertsDirectory"),
        property("x509Data", "caCertX509Data"),
        container("keyInfo", {
            container("password", {
                property("value", "caPassword"),
                property("encrypted", "caPasswordEncrypted"),
            }),
        }),
    }, true));

    addToBothRoots(container("autoCA", {
        container("password", {
            property("value", "autoCaPass"),
            property("encrypted", "autoCaPassEncrypted"),
        }),
        container("uri", {property("value", "autoCaUrl")}),
    }));

    addToBothRoots(property("productLocale", "productLocale"));

    // Both configuration containers are fixed once set, and adding a child
    // clears its flag: their lists are marked resettable only once inside.
    XMLSchemaMultiContainer* peerURIs = list("peerURIs", "peerURI", "peerUris", {property("", "peerUri")});
    // Both roots receive two sibling containers named "configuration" (this one and the one
    // below), each with its own children.
    addToBothRoots(container("configuration", {
        property("dispURI", "dispURI"),
        property("EnableSecureUserCapabilitiesCache", "enableSecureUserCapabilitiesCache"),
        peerURIs,
        property("usingThirdPartyCA", "usingThirdPartyCA"),
    }));
    peerURIs->setResettable(true);

    addToBothRoots(container("PDFEncryptionInfo", {
        property("algorithm", "PDFAlgorithm"),
        property("keylength", "PDFKeylength"),
    }));

    XMLSchemaMultiContainer* validDomains =
        list("CAFValidDomains", "CAFValidDomain", "CAFValidDomains", {property("", "CAFValidDomain")});
    addToBothRoots(container("configuration", {
        property("CAFEnabled", "CAFEnabled"),
        validDomains,
    }));
    validDomains->setResettable(true);

    // Get-info only: its items are the action names placed in fixedLists below.
    getInfoRoot.addChild(list("actions", "action", "actions", {property("", "action")}));
    schema.fixedValues = {{"providerVersion", ProviderConfiguration::kProviderVersion},
                          {"providerType", ProviderConfiguration::kProviderType},
                          {"providerName", ProviderConfiguration::kProviderName}};
    // One item per name, each mapping "action" to that name: two names give two items.
    std::vector<XMLSchemaValues>& actions = schema.fixedLists["actions"];
    for (const auto& name : names) actions.push_back({{"action", name}});

    // The set-info "action" element is stored under "set_action" and admits only the registered
    // names.
    XMLSchemaProperty* action = property("action", "set_action");
    for (const auto& name : names) addAllowedValue(action, name);
    addToBothRoots(action);

    // getInfo leaves these ids out of its answer; the description's secret settings are appended
    // to them in actionSchema.
    schema.secretIds = {"CSKPassword", "caPassword", "autoCaPass", "encrIdentityKeyPassword",
                        "signIdentityKeyPassword"};
}

// One mutex for every slot, so no two schema builds run at the same time, even for different
// actions.
std::mutex g_building;

// The slot of the shared schema alone (the initial action).
SchemaSlot& sharedOnlySlot() {
    // Created on the first call; the null-description case of actionSchema uses it.
    static SchemaSlot slot;
    return slot;
}

}  // namespace

SchemaSlot::SchemaSlot() = default;
// Copies nothing from the other slot: the copy owns no trees and builds its own.
SchemaSlot::SchemaSlot(const SchemaSlot&) {}
// m_owned is left as it is, so the next actionSchema call for this slot builds a new schema while
// the old trees stay alive.
SchemaSlot& SchemaSlot::operator=(const SchemaSlot&) {
    // Trees made for the old settings no longer fit; sessions may still use them.
    m_current.store(nullptr);
    return *this;
}
SchemaSlot::~SchemaSlot() = default;

const ActionSchema& actionSchema(const ActionDescription* description) {
    // A null description uses the one static slot of the shared schema alone.
    SchemaSlot& slot = description ? description->schemaSlot : sharedOnlySlot();
    const std::vector<std::string>& names = actionNames();
    const ActionSchema* current = slot.m_current.load(std::memory_order_acquire);
    // Fast path without the lock: a schema counts as current only when it was built from the very
    // vector actionNames() returns now, compared by address and not by content.
    if (current && current->names == &names) return *current;

    std::lock_guard<std::mutex> lock(g_building);
    // Checked again under the lock, because another thread may have built and published the schema
    // while this one waited.
    current = slot.m_current.load(std::memory_order_acquire);
    if (current && current->names == &names) return *current;
    auto made = std::make_unique<ActionSchema>();
    made->names = &names;
    buildSharedSchema(*made, names);
    // The description's elements are added after the shared ones, and its secret settings join the
    // shared secret ids.
    if (description) {
        description->addToSchema(made->setInfo, made->getInfo);
        for (const SettingDescription& setting : description->settings)
            if (setting.secret) made->secretIds.push_back(setting.id);
    }
    // The set-info steps are made here, before any session shares the tree.
    made->setInfo.setInfoPlan();
    current = made.get();
    slot.m_owned.push_back(std::move(made));
    // Published with release only after the tree is complete, pairing with the acquire loads, so a
    // reader that sees the pointer sees the finished schema; the previous schema stays in m_owned.
    slot.m_current.store(current, std::memory_order_release);
    return *current;
}

}  // namespace vsk
