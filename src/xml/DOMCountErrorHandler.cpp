/*
 * Writes each parser warning, error and fatal error to the given stream as a heading, system id,
 * line, column and message. Errors and fatal errors also set the flag that getSawErrors reads;
 * warnings leave it unchanged.
 */
#include "xml/DOMCountErrorHandler.h"

#include "xml/XMLUtils.h"

DOMCountErrorHandler::DOMCountErrorHandler(std::ostream& out) : m_out(out) {}

DOMCountErrorHandler::~DOMCountErrorHandler() = default;

void DOMCountErrorHandler::warning(const xercesc::SAXParseException& exc) {
    _report("\nWarning at file ", exc);
}

void DOMCountErrorHandler::error(const xercesc::SAXParseException& exc) {
    m_bSawErrors = true;
    _report("\nError at file ", exc);
}

void DOMCountErrorHandler::fatalError(const xercesc::SAXParseException& exc) {
    m_bSawErrors = true;
    _report("\nFatal Error at file ", exc);
}

// The flag is never cleared here, so one handler serves one parse.
void DOMCountErrorHandler::resetErrors() {}

void DOMCountErrorHandler::_report(const char* heading, const xercesc::SAXParseException& exc) {
    // Called from inside the scanner: a stream that throws must not unwind through Xerces.
    try {
        m_out << heading << VSK_ToUTF8(exc.getSystemId()) << ", line " << exc.getLineNumber() << ", char "
              << exc.getColumnNumber() << "\n  Message: " << VSK_ToUTF8(exc.getMessage()) << std::endl;
    } catch (...) {
    }
}
