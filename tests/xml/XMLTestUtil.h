// Small helpers shared by the XML tests.
#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "xml/XMLUtils.h"

namespace xmltest {

// Parses text that the test expects to be well-formed and valid.
inline vsk::DOMDocumentPtr parse(const std::string& text) {
    vsk::DOMDocumentPtr doc;
    std::ostringstream errors;
    const int rc = VSK_LoadXMLFromBuffer(text.data(), text.size(), &doc, errors);
    EXPECT_EQ(rc, 0) << errors.str();
    EXPECT_TRUE(doc) << errors.str();
    return doc;
}

inline vsk::DOMDocumentPtr newDocument() {
    VSK_InitXerces();
    return vsk::DOMDocumentPtr(xercesc::DOMImplementation::getImplementation()->createDocument());
}

inline const xercesc::DOMElement* root(const vsk::DOMDocumentPtr& doc) {
    return doc ? doc->getDocumentElement() : nullptr;
}

}  // namespace xmltest
