/*
 * Builds throwables and raises the DUXAssertError that DUX_ASSERT expands into.
 */
#include "platform/DUXException.h"

DUXThrowable::DUXThrowable(std::string text, DUXSeverity severity)
    : m_text(std::move(text)), m_severity(severity) {}

// A null file becomes "?" and a null tag becomes empty, so frames and tags always stay
// index-aligned.
void DUXThrowable::addBackTrace(const char* file, int line, const char* tag) {
    m_backTrace.push_back(std::string(file ? file : "?") + ":" + std::to_string(line));
    m_backTraceTags.emplace_back(tag ? tag : "");
}

void DUXThrowAssert(const char* text, const char* file, int line) {
    DUXAssertError failure(text, DUXSeverity::Fatal);
    failure.addBackTrace(file, line, "DUX_THROW");
    throw failure;
}
