// Traces the entry and exit of a function with its parameters:
//   CallTrace trace;
//   trace.begin(vsklog::kAuditPersistent, "PersistentHMACAction::protectData");
//   trace.addParameter("length", "20", nullptr);
//   trace.callStart();
//   ...
//   trace.callEnd(status);
// Nothing is built while tracing is off; callers that compute parameter texts
// can ask isOn() first. Never pass secrets as parameter values.
#pragma once

#include <string>

class LogTypedLogger;

// The host's request context of a traced call; empty texts where absent.
struct CallTraceRequestContext {
    std::string sessionId;
    std::string requestId;
    std::string subRequestId;
    std::string stepId;
};

class CallTrace {
public:
    CallTrace() = default;
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

    // Tracing is on when the logger of `index` exists and is enabled at the
    // debug level, or CGI logging is on.
    void begin(int index, const char* functionName);
    // `value` null writes an empty element; `address` null leaves the attribute out.
    void addParameter(const char* name, const char* value, const char* address);

    void callStart();
    void callEnd(int returnValue);
    void callEnd(bool returnValue);

    // The same records as LogAuditIndication with the request context, and no
    // internal log line.
    void callStart(const CallTraceRequestContext& context);
    void callEnd(int returnValue, const CallTraceRequestContext& context);
    void callEnd(bool returnValue, const CallTraceRequestContext& context);

    bool isOn() const { return m_on; }
    // The function and parameters written so far (without the closing tags).
    const std::string& text() const { return m_text; }

private:
    static std::string _endText(int returnValue);
    static std::string _endText(bool returnValue);
    void _log(const char* operation, const std::string& suffix);
    void _log(const char* operation, const std::string& suffix, const CallTraceRequestContext& context);

    LogTypedLogger* m_logger = nullptr;
    bool m_on = false;
    std::string m_text;
};
