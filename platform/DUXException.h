// Core-library failures: the throwable hierarchy the entry table catches.
#pragma once

#include <string>
#include <vector>

#include "platform/DUXMessage.h"

enum class DUXSeverity { Info, Warning, Error, Fatal };

// Root of every core-library exception. Carries a text, the messages that
// describe it and a back-trace list that each handler passing it on extends.
class DUXThrowable {
public:
    explicit DUXThrowable(std::string text, DUXSeverity severity = DUXSeverity::Error);
    virtual ~DUXThrowable() = default;

    const std::string& getText() const { return m_text; }
    DUXSeverity getSeverity() const { return m_severity; }

    const std::vector<std::string>& getBackTrace() const { return m_backTrace; }
    // Frame text is "file:line"; the tag (DUX_THROW, DUX_RETHROW) is kept beside it.
    void addBackTrace(const char* file, int line, const char* tag);
    const std::vector<std::string>& getBackTraceTags() const { return m_backTraceTags; }

    const DUXMessageSet& getMessages() const { return m_messages; }
    void addMessage(const DUXMessage& message) { m_messages.push_back(message); }

private:
    std::string m_text;
    DUXSeverity m_severity;
    std::vector<std::string> m_backTrace;
    std::vector<std::string> m_backTraceTags;
    DUXMessageSet m_messages;
};

class DUXException : public DUXThrowable {
public:
    using DUXThrowable::DUXThrowable;
};

class DUXAssertError : public DUXException {
public:
    using DUXException::DUXException;
};
class DUXIllegalArgumentError : public DUXException {
public:
    using DUXException::DUXException;
};
class DUXIllegalStateError : public DUXException {
public:
    using DUXException::DUXException;
};
class DUXUnexpectedError : public DUXException {
public:
    using DUXException::DUXException;
};
class DUXUnsupportedOperationError : public DUXException {
public:
    using DUXException::DUXException;
};
class DUXOutOfMemoryError : public DUXException {
public:
    using DUXException::DUXException;
};
// Wraps a standard exception so that it can travel as a core-library throwable.
class DUXStdExceptionError : public DUXException {
public:
    using DUXException::DUXException;
};

[[noreturn]] void DUXThrowAssert(const char* text, const char* file, int line);

// Throws DUXAssertError whose text is the literal assertion, e.g.
// "DUX_ASSERT(m_nPort > 0 && m_nPort < 65536);".
#define DUX_ASSERT(expression)                                                   \
    do {                                                                         \
        if (!(expression)) ::DUXThrowAssert("DUX_ASSERT(" #expression ");", __FILE__, __LINE__); \
    } while (0)

// In a handler that passes the exception on: records the hop and rethrows.
#define DUX_RETHROW(throwable)                                                   \
    do {                                                                         \
        (throwable).addBackTrace(__FILE__, __LINE__, "DUX_RETHROW");             \
        throw;                                                                   \
    } while (0)
