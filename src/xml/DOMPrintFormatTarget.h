// Format target that passes the formatter's UTF-8 output straight to a stream.
#pragma once

#include <ostream>

#include <xercesc/framework/XMLFormatter.hpp>

class DOMPrintFormatTarget : public xercesc::XMLFormatTarget {
public:
    explicit DOMPrintFormatTarget(std::ostream& out);
    ~DOMPrintFormatTarget() override;

    DOMPrintFormatTarget(const DOMPrintFormatTarget&) = delete;
    DOMPrintFormatTarget& operator=(const DOMPrintFormatTarget&) = delete;

    void writeChars(const XMLByte* const toWrite, const XMLSize_t count,
                    xercesc::XMLFormatter* const formatter) override;

private:
    std::ostream& m_out;
};
