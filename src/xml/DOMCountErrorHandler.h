// Writes parser warnings and errors to a text stream and remembers whether
// an error or fatal error was seen.
#pragma once

#include <ostream>

#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

class DOMCountErrorHandler : public xercesc::ErrorHandler {
public:
    explicit DOMCountErrorHandler(std::ostream& out);
    ~DOMCountErrorHandler() override;

    DOMCountErrorHandler(const DOMCountErrorHandler&) = delete;
    DOMCountErrorHandler& operator=(const DOMCountErrorHandler&) = delete;

    void warning(const xercesc::SAXParseException& exc) override;
    void error(const xercesc::SAXParseException& exc) override;
    void fatalError(const xercesc::SAXParseException& exc) override;
    void resetErrors() override;

    bool getSawErrors() const { return m_bSawErrors; }

private:
    void _report(const char* heading, const xercesc::SAXParseException& exc);

    std::ostream& m_out;
    bool m_bSawErrors = false;
};
