#include "infodoc/XMLSchemaElement.h"

void XMLSchemaElement::releaseReference(XMLSchemaElement* element) {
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
