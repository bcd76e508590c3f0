#include "xml/XMLBoundedDOMParser.h"

#include <string>

#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "xml/XMLParseMemoryManager.h"

using namespace xercesc;

XMLBoundedDOMParser::XMLBoundedDOMParser(ErrorHandler* errorHandler)
    : XercesDOMParser(nullptr, &XMLParseMemoryManager::instance()) {
    setValidationScheme(Val_Auto);
    setDoNamespaces(true);
    setErrorHandler(errorHandler);
    // Nothing outside the document is read: no external DTD or entity, hence no network.
    setLoadExternalDTD(false);
    setDisableDefaultEntityResolution(true);
    m_securityManager.setEntityExpansionLimit(kEntityExpansionLimit);
    setSecurityManager(&m_securityManager);
}

XMLBoundedDOMParser::~XMLBoundedDOMParser() = default;

void XMLBoundedDOMParser::startElement(const XMLElementDecl& elemDecl, const unsigned int urlId,
                                       const XMLCh* const elemPrefix, const RefVectorOf<XMLAttr>& attrList,
                                       const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) {
    // Checked before the DOM is touched: adding attributes and resolving
    // prefixes both cost time proportional to these counts.
    if (attrCount > kMaxAttributesPerElement)
        _refuse(u"an element has more than '", kMaxAttributesPerElement, u"' attributes");
    if (m_depth >= kMaxElementDepth)
        _refuse(u"elements are nested more than '", kMaxElementDepth, u"' levels deep");
    ++m_depth;
    XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
}

void XMLBoundedDOMParser::endElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                                     const XMLCh* const elemPrefix) {
    if (m_depth > 0) --m_depth;
    XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
}

void XMLBoundedDOMParser::_refuse(const char16_t* before, XMLSize_t limit, const char16_t* after) {
    const std::string number = std::to_string(limit);
    std::u16string message = before;
    message.append(number.begin(), number.end());
    message += after;
    message += u"; this is the limit imposed by the application";

    // Reported like any fatal error, then the scan is stopped the way the
    // scanner stops on its own first fatal error.
    const Locator* locator = getScanner() ? getScanner()->getLocator() : nullptr;
    error(XMLErrs::NoError, XMLUni::fgXMLErrDomain, XMLErrorReporter::ErrType_Fatal, message.c_str(),
          locator ? locator->getSystemId() : nullptr, locator ? locator->getPublicId() : nullptr,
          locator ? locator->getLineNumber() : 0, locator ? locator->getColumnNumber() : 0);
    // The scanner catches any XMLErrs::Codes value as "stop after first fatal error".
    throw XMLErrs::Codes(XMLErrs::NoError);
}
