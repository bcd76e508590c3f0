/*
 * Checks the schema tree apart from any visitor's own logic. It covers how the resettable flag
 * passes from a container to the nodes under it, and how nodes shared between documents are
 * counted and freed. It also covers the order in which accept calls a visitor's hooks and how the
 * walk stops at the first failure. ProbeProperty reports its destruction through a flag the test
 * owns. LoggingVisitor records every hook and can fail at a chosen entry.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infodoc/XMLSchemaDocument.h"
#include "infodoc/XMLSchemaFactory.h"
#include "infodoc/XMLSchemaVisitor.h"

namespace {

// Reports its own destruction, to watch the reference counting.
class ProbeProperty : public XMLSchemaProperty {
public:
    // The flag must outlive the property, since the destructor writes through the pointer.
    ProbeProperty(bool* destroyed) : XMLSchemaProperty("probe", "probe"), m_destroyed(destroyed) {}
    ~ProbeProperty() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

TEST(XMLSchemaModelTest, ResettableFlagFollowsTheContainerAtAddTime) {
    // Resettable container first, child added afterwards.
    XMLSchemaDocument root("setInfoDocument");
    XMLSchemaContainer* resettable = newContainer("qopInfo");
    resettable->setResettable(true);
    XMLSchemaProperty* early = newProperty("sort", "keySort");
    resettable->addChild(early);
    root.addChild(resettable);
    // Added to an already resettable container, the child takes the flag at once.
    EXPECT_TRUE(early->isResettable());

    // Plain container first, then a resettable one: the second add sets it.
    XMLSchemaContainer* plain = newContainer("csk");
    XMLSchemaProperty* shared = newProperty("file", "CSKFile");
    plain->addChild(shared);
    root.addChild(plain);
    EXPECT_FALSE(shared->isResettable());
    resettable->addChild(shared);
    // The first add, to a plain container, left the flag off. The second add, to a resettable one,
    // turns it on.
    EXPECT_TRUE(shared->isResettable());

    // A resettable property added to a plain container loses its flag.
    XMLSchemaProperty* loser = newProperty("lifetime", "CSKLifetime");
    loser->setResettable(true);
    plain->addChild(loser);
    // A plain container clears a flag set beforehand, so a node's flag reflects its containers,
    // not its own setter.
    EXPECT_FALSE(loser->isResettable());

    // Set after the children are added: reaches grandchildren too.
    XMLSchemaMultiContainer* list = newMultiContainer("identities", "identity", "identities");
    XMLSchemaContainer* encryption = newContainer("encryption");
    XMLSchemaProperty* subject = newProperty("subject", "encrIdentitySubject");
    encryption->addChild(subject);
    list->addChild(encryption);
    root.addChild(list);
    EXPECT_FALSE(subject->isResettable());
    list->setResettable(true);
    EXPECT_TRUE(encryption->isResettable());
    // Setting the flag after the adds reaches both the child container and the property inside it.
    EXPECT_TRUE(subject->isResettable());

    // A schema document passes no flag on.
    XMLSchemaProperty* topLevel = newProperty("productLocale", "productLocale");
    topLevel->setResettable(true);
    root.addChild(topLevel);
    // A document root, unlike a plain container, leaves the property's own flag alone.
    EXPECT_TRUE(topLevel->isResettable());
}

TEST(XMLSchemaModelTest, SharedNodeLivesUntilItsLastHolderGoes) {
    bool destroyed = false;
    auto first = std::make_unique<XMLSchemaDocument>("setInfoDocument");
    auto second = std::make_unique<XMLSchemaDocument>("getInfoDocument");
    XMLSchemaContainer* container = newContainer("csk");
    // A new node starts at 0 references. Each parent that adds it takes one, so after both
    // documents add it the count is 2.
    EXPECT_EQ(0u, container->getReferenceCount());
    // The container takes the raw pointer. The probe is freed only when the container goes, which
    // the destroyed flag reveals.
    container->addChild(new ProbeProperty(&destroyed));
    first->addChild(container);
    second->addChild(container);
    EXPECT_EQ(2u, container->getReferenceCount());

    first.reset();
    EXPECT_FALSE(destroyed);
    // Dropping one holder releases one reference (2 to 1) and leaves the children intact.
    EXPECT_EQ(1u, container->getReferenceCount());
    ASSERT_EQ(1u, container->getChildren().size());
    EXPECT_EQ("probe", container->getChildren()[0]->getName());

    // A copy and a take-over each hold their own references.
    {
        XMLSchemaDocument copy(*second);
        XMLSchemaDocument other("getInfoDocument");
        other.takeChildren(*second);
        // 1 held by second, plus 1 by copy, plus 1 by other gives 3. So takeChildren gives other
        // its own reference rather than taking second's.
        EXPECT_EQ(3u, container->getReferenceCount());
    }
    // Leaving the scope releases the copy's and other's references, 3 down to 1.
    EXPECT_EQ(1u, container->getReferenceCount());
    EXPECT_FALSE(destroyed);

    second.reset();
    // The last reference goes, and destruction reaches the probe through the container.
    EXPECT_TRUE(destroyed);
}

// Logs the hooks to check the walk every visitor relies on.
class LoggingVisitor : public XMLSchemaVisitor {
public:
    std::vector<std::string> log;
    // Left empty, it matches no entry, since every entry starts with a hook name; the visitor then
    // never fails.
    std::string failAt;

    void visitMultiStart(const XMLSchemaMultiContainer& l) override { note("multiStart " + l.getName()); }
    void visitContainerStart(const XMLSchemaContainer& c) override { note("containerStart " + c.getName()); }
    void visitDocumentStart(const XMLSchemaDocument& d) override { note("documentStart " + d.getName()); }
    void visitMultiEnd(const XMLSchemaMultiContainer& l) override { note("multiEnd " + l.getName()); }
    void visitContainerEnd(const XMLSchemaContainer& c) override { note("containerEnd " + c.getName()); }
    void visitDocumentEnd(const XMLSchemaDocument& d) override { note("documentEnd " + d.getName()); }
    void visitProperty(const XMLSchemaProperty& p) override { note("property " + p.getId()); }

private:
    void note(const std::string& entry) {
        log.push_back(entry);
        // A failure records status -13 and ends the walk after this hook returns.
        if (entry == failAt) fail(-13, CCryptoMessage(1), "stop");
    }
};

TEST(XMLSchemaModelTest, AcceptWalksInOrderAndStopsAtTheFirstFailure) {
    XMLSchemaDocument root("setInfoDocument");
    XMLSchemaContainer* csk = newContainer("csk");
    csk->addChild(newProperty("file", "CSKFile"));
    XMLSchemaMultiContainer* list = newMultiContainer("peerURIs", "peerURI", "peerUris");
    list->addChild(newProperty("", "peerUri"));
    csk->addChild(list);
    root.addChild(csk);
    root.addChild(newProperty("productLocale", "productLocale"));

    LoggingVisitor all;
    root.accept(all);
    // Each node gets a start and an end, with its children between in add order. The list's child
    // is visited once, from the schema, since no document is involved.
    EXPECT_EQ((std::vector<std::string>{"documentStart setInfoDocument", "containerStart csk", "property CSKFile",
                                        "multiStart peerURIs", "property peerUri", "multiEnd peerURIs",
                                        "containerEnd csk", "property productLocale",
                                        "documentEnd setInfoDocument"}),
              all.log);

    LoggingVisitor stopped;
    stopped.failAt = "property CSKFile";
    root.accept(stopped);
    // Nothing after the failing hook is logged, not even the end hooks of the open container and
    // document.
    EXPECT_EQ((std::vector<std::string>{"documentStart setInfoDocument", "containerStart csk", "property CSKFile"}),
              stopped.log);
    EXPECT_EQ(-13, stopped.status());
}

}  // namespace
