// The XML loader every provider document goes through (bounded DOM parser),
// and the printer on what it built: printed output of a loaded document must
// load again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "xml/XMLUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    VSK_InitXerces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VSK_InitXerces();
    std::ostringstream errors;
    vsk::DOMDocumentPtr doc;
    if (VSK_LoadXMLFromBuffer(reinterpret_cast<const char*>(data), size, &doc, errors) != 0 || !doc) return 0;
    const std::string printed = VSK_NodeToString(doc->getDocumentElement());
    std::ostringstream again;
    vsk::DOMDocumentPtr reloaded;
    if (VSK_LoadXMLFromBuffer(printed.data(), printed.size(), &reloaded, again) != 0) {
        std::fprintf(stderr, "printed document does not load again:\n%s\n%s\n", printed.c_str(), again.str().c_str());
        std::abort();
    }
    return 0;
}
