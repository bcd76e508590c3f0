/*
 * Constructors of the record classes: both audit forms hand component and version to the base,
 * whose other fields keep their defaults.
 */
#include "platform/LogIndication.h"

LogIndication::LogIndication(const std::string& component, int version)
    : m_component(component), m_version(version) {}

LogAuditIndication::LogAuditIndication(const std::string& component, int version)
    : LogIndication(component, version) {}

LogAuditAccessIndication::LogAuditAccessIndication(const std::string& component, int version)
    : LogIndication(component, version) {}
