// A small copy of the schema every action shares, built the same way, plus
// helpers to parse and print documents in the tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infodoc/XMLSchemaDocument.h"
#include "infodoc/XMLSchemaFactory.h"
#include "infodoc/XMLSchemaVisitor.h"
#include "xml/XMLUtils.h"

namespace infodoctest {

// The order matters: publishProviderValues fills the actions list in this order, and the get-info
// test expects this order in its answer. The static vector is built once and shared by every
// caller.
inline const std::vector<std::string>& actionNames() {
    static const std::vector<std::string> names = {
        "Sign",          "Encrypt",        "SignAndEncrypt", "BasicEncrypt", "BasicDigest",   "CSKHMAC",
        "CSKEncrypt",    "TMPEncrypt",     "DSServiceAccess", "Hash",        "PasswordHMAC",  "ReportSpecSign",
        "SecureStateSign", "CDSSign",      "PDFEncrypt",     "PDFEncrypt2",  "UserSessionID", "GenericTrusted",
        "ValidateURL",   "FileSignature",  "CipherStream",   "PasswordEncrypt"};
    return names;
}

// Nodes added through both() sit in both trees as one shared, reference-counted object. provider
// and actions go only into getRoot, and no node goes only into setRoot.
struct TestSchema {
    XMLSchemaDocument setRoot{"setInfoDocument"};
    XMLSchemaDocument getRoot{"getInfoDocument"};

    // Adds the same pointer to both roots, so any flag set later on the node shows through either
    // tree.
    void both(XMLSchemaElement* node) {
        setRoot.addChild(node);
        getRoot.addChild(node);
    }

    // Value ids are built from the prefix. For example, "encrIdentity" gives encrIdentitySubject,
    // encrIdentityCertFile, encrIdentityKeyFile and encrIdentityKeyPassword. Both identity parts
    // can therefore share one item's values without clashing.
    static XMLSchemaContainer* identityPart(const std::string& name, const std::string& prefix) {
        XMLSchemaContainer* part = newContainer(name);
        part->addChild(newProperty("subject", prefix + "Subject"));
        part->addChild(newProperty("file", prefix + "CertFile"));
        XMLSchemaContainer* keyInfo = newContainer("keyInfo");
        keyInfo->addChild(newProperty("file", prefix + "KeyFile"));
        XMLSchemaContainer* password = newContainer("password");
        password->addChild(newProperty("value", prefix + "KeyPassword"));
        keyInfo->addChild(password);
        part->addChild(keyInfo);
        return part;
    }

    TestSchema() {
        XMLSchemaContainer* provider = newContainer("provider");
        provider->addChild(newProperty("version", "providerVersion"));
        provider->addChild(newProperty("type", "providerType"));
        provider->addChild(newProperty("name", "providerName"));
        getRoot.addChild(provider);

        XMLSchemaContainer* qopInfo = newContainer("qopInfo");
        // The flag is set before any child is added; as the model test shows, each child added to
        // a resettable container takes the flag at add time.
        qopInfo->setResettable(true);
        qopInfo->addChild(newProperty("sort", "keySort"));
        // The three names are the element, its item element and the lists key. So
        // lists["confList"] items, each holding "confAlg", print as
        // <confAlgs><confAlg>...</confAlg></confAlgs>. The empty-named property is the item
        // element's own text.
        XMLSchemaMultiContainer* confAlgs = newMultiContainer("confAlgs", "confAlg", "confList");
        confAlgs->addChild(newProperty("", "confAlg"));
        qopInfo->addChild(confAlgs);
        XMLSchemaMultiContainer* digestAlgs = newMultiContainer("digestAlgs", "digestAlg", "digestList");
        digestAlgs->addChild(newProperty("", "digestAlg"));
        qopInfo->addChild(digestAlgs);
        both(qopInfo);

        XMLSchemaMultiContainer* identities = newMultiContainer("identities", "identity", "identities");
        identities->addChild(identityPart("encryption", "encrIdentity"));
        identities->addChild(identityPart("signing", "signIdentity"));
        // Here the flag is set after the children were added; the model test shows it still
        // reaches existing children and grandchildren.
        identities->setResettable(true);
        both(identities);

        XMLSchemaContainer* csk = newContainer("csk");
        csk->addChild(newProperty("file", "CSKFile"));
        csk->addChild(newProperty("cached", "CSKCached"));
        XMLSchemaContainer* cskPassword = newContainer("password");
        cskPassword->addChild(newProperty("value", "CSKPassword"));
        cskPassword->addChild(newProperty("encrypted", "CSKPasswordEncrypted"));
        csk->addChild(cskPassword);
        both(csk);

        both(newProperty("productLocale", "productLocale"));

        XMLSchemaContainer* configuration = newContainer("configuration");
        configuration->addChild(newProperty("dispURI", "dispURI"));
        XMLSchemaMultiContainer* peerURIs = newMultiContainer("peerURIs", "peerURI", "peerUris");
        peerURIs->addChild(newProperty("", "peerUri"));
        configuration->addChild(peerURIs);
        peerURIs->setResettable(true);
        both(configuration);

        // This is a second container with the same element name. Two <configuration/> queries are
        // answered by the two containers in schema order. In a set-info document, the first
        // configuration element is used up by the first container.
        XMLSchemaContainer* caf = newContainer("configuration");
        caf->addChild(newProperty("CAFEnabled", "CAFEnabled"));
        both(caf);

        XMLSchemaMultiContainer* actions = newMultiContainer("actions", "action", "actions");
        actions->addChild(newProperty("", "action"));
        getRoot.addChild(actions);

        // The element is named action but its value id is set_action, and only the names in
        // actionNames are allowed values.
        XMLSchemaProperty* action = newProperty("action", "set_action");
        for (const std::string& name : actionNames()) addAllowedValue(action, name);
        both(action);
    }
};

// The get-info values every action publishes.
inline void publishProviderValues(XMLSchemaValues& values, XMLSchemaLists& lists) {
    // These ids match the provider container's properties, so a <provider/> query prints all
    // three.
    values["providerVersion"] = "2.0";
    values["providerType"] = "Persistent";
    values["providerName"] = "OpenSSL_libcrypto";
    std::vector<XMLSchemaValues>& actions = lists["actions"];
    // One item per action name, each holding its name under "action", in actionNames order.
    actions.resize(actionNames().size());
    for (size_t i = 0; i < actions.size(); ++i) actions[i]["action"] = actionNames()[i];
}

// Failures are EXPECTs, not ASSERTs, so the calling test keeps running and gets back a null
// document along with the reported error text.
inline vsk::DOMDocumentPtr parse(const std::string& xml) {
    vsk::DOMDocumentPtr document;
    std::ostringstream errors;
    int rc = VSK_LoadXMLFromBuffer(xml.data(), xml.size(), &document, errors);
    EXPECT_EQ(0, rc) << errors.str();
    EXPECT_TRUE(document) << xml;
    return document;
}

}  // namespace infodoctest
