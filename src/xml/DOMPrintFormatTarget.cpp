/*
 * Copies the formatter's encoded bytes, unchanged, onto the stream it was given.
 */
#include "xml/DOMPrintFormatTarget.h"

#include <limits>

DOMPrintFormatTarget::DOMPrintFormatTarget(std::ostream& out) : m_out(out) {}

DOMPrintFormatTarget::~DOMPrintFormatTarget() = default;

void DOMPrintFormatTarget::writeChars(const XMLByte* const toWrite, const XMLSize_t count,
                                      xercesc::XMLFormatter* const /*formatter*/) {
    if (!toWrite || count == 0) return;
    // The formatter hands over chunks of its buffer, far below streamsize's range.
    if (count > static_cast<XMLSize_t>(std::numeric_limits<std::streamsize>::max())) {
        m_out.setstate(std::ios::badbit);
        return;
    }
    m_out.write(reinterpret_cast<const char*>(toWrite), static_cast<std::streamsize>(count));
}
