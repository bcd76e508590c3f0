/*
 * Collects status and message pairs and prints them as one errorDetail XML document. Each message
 * is formatted in the current locale only when first printed, and a NUL-ended copy is handed to
 * the host.
 */
#include "action/CCryptoError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xercesc/dom/DOM.hpp>

#include "xml/XMLUtils.h"

using namespace xercesc;

void CCryptoError::add(int32_t status, const CCryptoMessage& message) {
    // getLastStatus reports the status of the most recent add.
    m_lastStatus = status;
    ErrorEntry entry;
    entry.status = status;
    entry.message = message;
    m_entries.push_back(std::move(entry));
}

namespace {

void appendTextElement(DOMDocument* doc, DOMElement* parent, const char* name, const std::string& text) {
    DOMElement* element = doc->createElement(VSK_X(name));
    element->appendChild(doc->createTextNode(VSK_X(text)));
    parent->appendChild(element);
}

void describe(DOMDocument* doc, DOMElement* parent, ErrorEntry& entry, const std::string& locale) {
    // 16 bytes hold any int32 in decimal: "-2147483648" is 11 characters plus the NUL.
    char code[16];
    std::snprintf(code, sizeof code, "%d", entry.status);
    appendTextElement(doc, parent, "errorCode", code);
    // The formatted text is kept in the entry, so later prints reuse it and do not format again.
    if (entry.text.empty()) entry.message.format(locale, entry.text);
    appendTextElement(doc, parent, "errorMessage", entry.text);
}

}  // namespace

std::string CCryptoError::toXML() {
    VSK_InitXerces();
    DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(VSK_X("Core"));
    vsk::DOMDocumentPtr doc(impl->createDocument(nullptr, VSK_X("errorDetail"), nullptr));
    DOMElement* root = doc->getDocumentElement();
    // With no entries, a default entry (status 0 and the no-error-recorded message) fills the
    // document.
    if (m_entries.empty()) {
        ErrorEntry none;
        describe(doc.get(), root, none, m_locale);
    } else {
        describe(doc.get(), root, m_entries.back(), m_locale);
        DOMElement* parent = root;
        // Walks from the second newest down to the oldest: with three entries, entry 2 sits under
        // the root, entry 1 in the first errorStack and entry 0 inside that one.
        for (size_t i = m_entries.size() - 1; i-- > 0;) {
            DOMElement* stack = doc->createElement(VSK_X("errorStack"));
            parent->appendChild(stack);
            describe(doc.get(), stack, m_entries[i], m_locale);
            parent = stack;
        }
    }
    return VSK_NodeToString(doc.get());
}

void CCryptoError::serialise(char** out) {
    if (!out) return;
    *out = nullptr;
    std::string text = toXML();
    void* buffer = m_allocator ? m_allocator(text.size() + 1) : std::malloc(text.size() + 1);
    if (!buffer) return;
    std::memset(buffer, 0, text.size() + 1);
    std::memcpy(buffer, text.data(), text.size());
    *out = static_cast<char*>(buffer);
}
