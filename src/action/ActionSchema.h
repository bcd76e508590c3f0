// The schema trees of one action, made once per process from its description
// and the shared settings, then only read: every session of the action points
// at the same trees (the nodes' reference counts are not atomic, so a session
// never takes or drops references to them).
#pragma once

#include <string>
#include <vector>

#include "infodoc/XMLSchemaDocument.h"
#include "infodoc/XMLSchemaVisitor.h"
#include "action/ActionDescription.h"

namespace vsk {

struct ActionSchema {
    XMLSchemaDocument setInfo{"setInfoDocument"};
    XMLSchemaDocument getInfo{"getInfoDocument"};
    // Settings get-info never answers: the shared passwords and the
    // description's secrets.
    std::vector<std::string> secretIds;
    // What get-info answers the same for every session (the provider's
    // version and the action list); a session's own values come first.
    XMLSchemaValues fixedValues;
    XMLSchemaLists fixedLists;
    // The action names the `action` setting admits were taken from here.
    const std::vector<std::string>* names = nullptr;
};

// The trees of `description`, or of the shared schema alone for null. Made
// again only when the registry installs other action names.
const ActionSchema& actionSchema(const ActionDescription* description);

}  // namespace vsk
