/*
 * Converts schema names to Xerces text and drops references on schema nodes, deleting each node
 * whose count reaches zero.
 */
#include "infodoc/XMLSchemaElement.h"

#include "xml/XMLUtils.h"

std::u16string schemaXMLText(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) {
        // Any byte at or above 0x80 sends the whole text through the UTF-8 converter; pure ASCII
        // is widened byte by byte.
        if (static_cast<unsigned char>(c) >= 0x80) return VSK_FromUTF8(text);
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

void XMLSchemaElement::releaseReference(XMLSchemaElement* element) {
    // A node whose count is already zero, because it was never added anywhere, is left alone.
    if (element == nullptr || element->m_nReferenceCount == 0) return;
    if (--element->m_nReferenceCount == 0) {
        // A failing child must not stop the release of its siblings.
        try {
            delete element;
        } catch (...) {
        }
    }
}

void XMLSchemaElement::releaseAll(std::vector<XMLSchemaElement*>& elements) {
    for (XMLSchemaElement* element : elements) releaseReference(element);
    elements.clear();
}
