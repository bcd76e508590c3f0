// The DOM parser every provider document goes through. Documents come from
// the host and from the network, so besides the usual settings (validation
// "auto", namespaces) it reads nothing beyond the bytes it is given, caps
// entity expansion, and refuses shapes that make Xerces' DOM building
// quadratic (deep nesting, huge attribute lists).
#pragma once

#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/util/SecurityManager.hpp>

class XMLBoundedDOMParser : public xercesc::XercesDOMParser {
public:
    static constexpr XMLSize_t kEntityExpansionLimit = 10000;
    static constexpr XMLSize_t kMaxElementDepth = 256;
    static constexpr XMLSize_t kMaxAttributesPerElement = 256;

    explicit XMLBoundedDOMParser(xercesc::ErrorHandler* errorHandler);
    ~XMLBoundedDOMParser() override;

    XMLBoundedDOMParser(const XMLBoundedDOMParser&) = delete;
    XMLBoundedDOMParser& operator=(const XMLBoundedDOMParser&) = delete;

    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                      const XMLCh* const elemPrefix, const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                      const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override;
    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const elemPrefix) override;

private:
    [[noreturn]] void _refuse(const char16_t* before, XMLSize_t limit, const char16_t* after);

    xercesc::SecurityManager m_securityManager;
    XMLSize_t m_depth = 0;
};
