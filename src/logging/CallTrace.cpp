/*
 * Builds an XML text of a traced function's name and parameters inside a CallTrace and logs it as
 * CallStart and CallEnd records through the logger chosen in begin. begin must come first: it
 * decides once whether tracing is on, and every later call does nothing when it is off.
 * addParameter appends to the text, while callStart and callEnd add a closing suffix to a copy, so
 * one text serves both records. Each step catches exceptions and turns tracing off or skips the
 * record instead of throwing to the caller.
 */
#include "logging/CallTrace.h"

#include "logging/CGILoggingSwitch.h"
#include "logging/VSKLog.h"
#include "platform/LogIndication.h"
#include "platform/LogTypedLogger.h"

namespace {

const char kComponent[] = "CRP";
constexpr int kIndicationVersion = 7;
const char kCallStart[] = "CallStart";
const char kCallEnd[] = "CallEnd";
// The start record closes the parameters and the function with no return value.
const char kStartSuffix[] = "</parameters></function>";

// Kept local so that tracing depends on nothing but the logging library.
void appendEscaped(std::string& out, const char* text) {
    // The five XML special characters become entities; example: a<b"c becomes a&lt;b&quot;c.
    if (!text) return;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += *p; break;
        }
    }
}

}  // namespace

void CallTrace::begin(int index, const char* functionName) {
    // Cleared first so that a reused object keeps no earlier call's text or state when begin
    // returns early.
    m_on = false;
    m_text.clear();
    try {
        m_logger = vsklog::logger(index);
        if (!m_logger) return;
        // A missing logger keeps tracing off even when CGI logging is on, since _log writes
        // through m_logger.
        if (!m_logger->isEnabled(vsklog::kLevelDebug) && !CGILoggingSwitch::isOn()) return;
        m_text = "<function name=\"";
        appendEscaped(m_text, functionName);
        m_text += "\"><parameters>";
        // Set only once the opening text is complete, so an exception while building it leaves
        // tracing off.
        m_on = true;
    } catch (...) {
        m_on = false;
    }
}

void CallTrace::addParameter(const char* name, const char* value, const char* address) {
    if (!m_on) return;
    try {
        m_text += "<parameter name=\"";
        appendEscaped(m_text, name);
        m_text += '"';
        if (address) {
            m_text += " address=\"";
            appendEscaped(m_text, address);
            m_text += '"';
        }
        if (value) {
            m_text += '>';
            appendEscaped(m_text, value);
            m_text += "</parameter>";
        } else {
            m_text += "/>";
        }
    } catch (...) {
        // Turning tracing off here keeps a half-built text from being logged.
        m_on = false;
    }
}

// Example: -13 gives "</parameters><returnvalue>-13</returnvalue></function>".
std::string CallTrace::_endText(int returnValue) {
    return "</parameters><returnvalue>" + std::to_string(returnValue) + "</returnvalue></function>";
}

std::string CallTrace::_endText(bool returnValue) {
    return std::string("</parameters><returnvalue>") + (returnValue ? "true" : "false") + "</returnvalue></function>";
}

void CallTrace::callStart() {
    if (m_on) _log(kCallStart, kStartSuffix);
}

void CallTrace::callEnd(int returnValue) {
    if (m_on) _log(kCallEnd, _endText(returnValue));
}

void CallTrace::callEnd(bool returnValue) {
    if (m_on) _log(kCallEnd, _endText(returnValue));
}

void CallTrace::callStart(const CallTraceRequestContext& context) {
    if (m_on) _log(kCallStart, kStartSuffix, context);
}

void CallTrace::callEnd(int returnValue, const CallTraceRequestContext& context) {
    if (m_on) _log(kCallEnd, _endText(returnValue), context);
}

void CallTrace::callEnd(bool returnValue, const CallTraceRequestContext& context) {
    if (m_on) _log(kCallEnd, _endText(returnValue), context);
}

void CallTrace::_log(const char* operation, const std::string& suffix) {
    try {
        // A copy, so m_text still ends at the parameters for the later callEnd.
        std::string data = m_text + suffix;
        LogAuditAccessIndication indication(kComponent, kIndicationVersion);
        indication.setLevel(vsklog::kLevelDebug);
        indication.setStatus("Info");
        indication.setOperation(operation);
        indication.setLogData(data);
        m_logger->log(indication);
        // CGI logging is asked again here; index -1 makes the internal line carry the logger name
        // "unspecified", with the operation and the data separated by a tab.
        if (CGILoggingSwitch::isOn()) internalLog(-1, (std::string(operation) + "\t" + data).c_str());
    } catch (...) {
    }
}

void CallTrace::_log(const char* operation, const std::string& suffix, const CallTraceRequestContext& context) {
    try {
        LogAuditIndication indication(kComponent, kIndicationVersion);
        indication.setLevel(vsklog::kLevelDebug);
        indication.setStatus("Info");
        indication.setOperation(operation);
        indication.setLogData(m_text + suffix);
        indication.setSessionId(context.sessionId);
        indication.setRequestId(context.requestId);
        indication.setSubRequestId(context.subRequestId);
        indication.setStepId(context.stepId);
        m_logger->log(indication);
    } catch (...) {
    }
}
