// Fixture of the logging tests: a throwaway installation, VSK_LOG_LEVEL and
// the CGI switch set per test, and the records handed to the loggers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "logging/VSKLog.h"
#include "platform/LogIndication.h"
#include "platform/LogTypedLogger.h"

// Holds one record as handed to LogTypedLogger, copied by the fixture's observer so tests can
// check the logger name, the fields and, for audit records, the request ids.
struct SeenRecord {
    std::string logger;
    std::string kind;  // "access", "audit" (with request context) or "other"
    LogIndication fields{"", 0};
    std::string sessionId, requestId, subRequestId, stepId;
};

class LoggingTest : public ::testing::Test {
protected:
    // Saves the caller's VSK_LOG_LEVEL for TearDown and starts each test with it unset and the CGI
    // cache cleared. It then installs an observer that copies every record under m_seenLock, since
    // records may arrive from other threads.
    void SetUp() override {
        if (const char* level = std::getenv("VSK_LOG_LEVEL")) {
            m_hadLevel = true;
            m_savedLevel = level;
        }
        setLevel(nullptr);
        vsklog::resetCGILoggingCache();
        LogTypedLogger::setRecordObserver([this](const std::string& logger, const LogIndication& indication) {
            SeenRecord r;
            r.logger = logger;
            r.fields = indication;
            r.kind = "other";
            // The audit cast runs last, so an indication matching both casts is classed "audit".
            if (dynamic_cast<const LogAuditAccessIndication*>(&indication)) r.kind = "access";
            if (auto* audit = dynamic_cast<const LogAuditIndication*>(&indication)) {
                r.kind = "audit";
                r.sessionId = audit->getSessionId();
                r.requestId = audit->getRequestId();
                r.subRequestId = audit->getSubRequestId();
                r.stepId = audit->getStepId();
            }
            std::lock_guard<std::mutex> guard(m_seenLock);
            m_seen.push_back(r);
        });
    }

    void TearDown() override {
        // Removes the observer first so no record reaches this fixture after it is gone. It then
        // restores the level and reloads so later tests see the caller's setting.
        LogTypedLogger::setRecordObserver({});
        if (m_hadLevel) setenv("VSK_LOG_LEVEL", m_savedLevel.c_str(), 1);
        else unsetenv("VSK_LOG_LEVEL");
        LogTypedLogger::reloadConfiguration();
        vsklog::resetCGILoggingCache();
    }

    // Reloads right after changing the environment, because the level only takes effect on reload.
    static void setLevel(const char* level) {
        if (level) setenv("VSK_LOG_LEVEL", level, 1);
        else unsetenv("VSK_LOG_LEVEL");
        LogTypedLogger::reloadConfiguration();
    }

    void setCGIConfig(const std::string& content) {
        vsktest::writeFileText(cgiConfigPath(), content);
        // The switch is cached, so without this reset the new content could be ignored for a
        // while.
        vsklog::resetCGILoggingCache();
    }
    void cgiOn() { setCGIConfig("gwCGILoggingConfig=1\n"); }

    std::string cgiConfigPath() const { return m_install.path("cgi-bin/brevondcgi.conf"); }
    std::string providerLogPath() const { return m_install.path("logs/vskprovider.log"); }
    std::string internalLogPath() const { return m_install.path("logs/cryptointernal_cpp.log"); }
    std::string providerLog() const { return vsktest::readFileText(providerLogPath()); }
    std::string internalLogText() const { return vsktest::readFileText(internalLogPath()); }

    std::vector<SeenRecord> seen() {
        std::lock_guard<std::mutex> guard(m_seenLock);
        // Returns a copy, so callers can read it while other threads still log.
        return m_seen;
    }

    vsktest::TempInstall m_install;

private:
    bool m_hadLevel = false;
    std::string m_savedLevel;
    std::mutex m_seenLock;
    std::vector<SeenRecord> m_seen;
};

// A final newline yields no empty last line, empty text yields no lines, and "a\n\nb" yields "a",
// "" and "b".
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));  // an unterminated last line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
