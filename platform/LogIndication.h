// Records handed to the logging library: the common fields of every record,
// and the audit form that also carries the host's request context.
#pragma once

#include <string>

class LogIndication {
public:
    // `component` names the writer ("CRP"); `version` is the record layout
    // version the writer was built against.
    LogIndication(const std::string& component, int version);
    LogIndication(const LogIndication&) = default;
    LogIndication& operator=(const LogIndication&) = default;
    virtual ~LogIndication() = default;

    void setLevel(int level) { m_level = level; }
    void setStatus(const std::string& status) { m_status = status; }
    void setObjectType(const std::string& objectType) { m_objectType = objectType; }
    void setOperation(const std::string& operation) { m_operation = operation; }
    void setLogData(const std::string& logData) { m_logData = logData; }

    const std::string& getComponent() const { return m_component; }
    int getVersion() const { return m_version; }
    int getLevel() const { return m_level; }
    const std::string& getStatus() const { return m_status; }
    const std::string& getObjectType() const { return m_objectType; }
    const std::string& getOperation() const { return m_operation; }
    const std::string& getLogData() const { return m_logData; }

private:
    std::string m_component;
    int m_version;
    int m_level = 0;
    std::string m_status;
    std::string m_objectType;
    std::string m_operation;
    std::string m_logData;
};

// A call record with the request context of the host (empty where absent).
class LogAuditIndication : public LogIndication {
public:
    LogAuditIndication(const std::string& component, int version);

    void setSessionId(const std::string& id) { m_sessionId = id; }
    void setRequestId(const std::string& id) { m_requestId = id; }
    void setSubRequestId(const std::string& id) { m_subRequestId = id; }
    void setStepId(const std::string& id) { m_stepId = id; }

    const std::string& getSessionId() const { return m_sessionId; }
    const std::string& getRequestId() const { return m_requestId; }
    const std::string& getSubRequestId() const { return m_subRequestId; }
    const std::string& getStepId() const { return m_stepId; }

private:
    std::string m_sessionId;
    std::string m_requestId;
    std::string m_subRequestId;
    std::string m_stepId;
};

// An access record without request context: every record operation's form.
class LogAuditAccessIndication : public LogIndication {
public:
    LogAuditAccessIndication(const std::string& component, int version);
};
