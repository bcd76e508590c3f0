/*
 * Checks the call-trace helper from start to finish. beginSample fills one trace with a function
 * name and three parameters. The tests then call callStart and callEnd and compare three outputs:
 * the records the fixture's observer saw, the provider log and the internal log. The expected XML
 * is built from kStart and kEndPrefix, so a change in the trace's layout shows up in every test at
 * once. Which outputs appear depends on VSK_LOG_LEVEL and the CGI switch, both set through the
 * fixture before the trace begins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "LoggingFixture.h"
#include "logging/CallTrace.h"

namespace {

// This is the CallStart text for beginSample's trace. A parameter with neither value nor address
// becomes a self-closing element, and a missing address drops the attribute.
const char kStart[] =
    "<function name=\"PersistentHMACAction::protectData\"><parameters>"
    "<parameter name=\"in\" address=\"0x1000\">20 bytes</parameter>"
    "<parameter name=\"errorDocument\"/>"
    "<parameter name=\"mode\">v2</parameter>"
    "</parameters></function>";
// This is the same as kStart through the parameters but left open, so each CallEnd case appends
// its return value and the closing tags.
const char kEndPrefix[] =
    "<function name=\"PersistentHMACAction::protectData\"><parameters>"
    "<parameter name=\"in\" address=\"0x1000\">20 bytes</parameter>"
    "<parameter name=\"errorDocument\"/>"
    "<parameter name=\"mode\">v2</parameter>"
    "</parameters><returnvalue>";

void beginSample(CallTrace& trace) {
    trace.begin(vsklog::kAuditPersistent, "PersistentHMACAction::protectData");
    trace.addParameter("in", "20 bytes", "0x1000");
    // Value and address are both null, so only the name is written.
    trace.addParameter("errorDocument", nullptr, nullptr);
    trace.addParameter("mode", "v2", nullptr);
}

}  // namespace

TEST_F(LoggingTest, CallTraceRecords) {
    setLevel("debug");
    CallTrace trace;
    beginSample(trace);
    ASSERT_TRUE(trace.isOn());
    // Each callEnd below makes a separate record from the same trace; int results render as "-13"
    // and "0", bool results as "true" and "false".
    trace.callStart();
    trace.callEnd(-13);
    trace.callEnd(0);
    trace.callEnd(true);
    trace.callEnd(false);

    struct Expected {
        const char* operation;
        std::string data;
    } expected[] = {
        {"CallStart", kStart},
        {"CallEnd", std::string(kEndPrefix) + "-13</returnvalue></function>"},
        {"CallEnd", std::string(kEndPrefix) + "0</returnvalue></function>"},
        {"CallEnd", std::string(kEndPrefix) + "true</returnvalue></function>"},
        {"CallEnd", std::string(kEndPrefix) + "false</returnvalue></function>"},
    };
    std::vector<SeenRecord> records = seen();
    // The test expects five records, one start and four ends, all on the Persistent logger as
    // access records at level 10000.
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const SeenRecord& r = records[i];
        EXPECT_EQ(r.logger, "Audit.RTUsage.VSK.CRP.Persistent");
        EXPECT_EQ(r.kind, "access");
        EXPECT_EQ(r.fields.getComponent(), "CRP");
        EXPECT_EQ(r.fields.getLevel(), 10000);
        EXPECT_EQ(r.fields.getStatus(), "Info");
        EXPECT_EQ(r.fields.getOperation(), expected[i].operation);
        EXPECT_EQ(r.fields.getLogData(), expected[i].data);
    }
    // One provider-log line per record shows nothing was dropped or split between the observer and
    // the file.
    EXPECT_EQ(splitLines(providerLog()).size(), std::size(expected));
    EXPECT_FALSE(vsktest::fileExists(internalLogPath())) << "CGI logging is off";
}

TEST_F(LoggingTest, CallTraceWithCGIOnlyWritesInternalLines) {
    setLevel("audit");
    cgiOn();
    CallTrace trace;
    beginSample(trace);
    ASSERT_TRUE(trace.isOn()) << "CGI logging alone turns tracing on";
    trace.callStart();
    trace.callEnd(-13);

    std::vector<std::string> lines = splitLines(internalLogText());
    ASSERT_EQ(lines.size(), 2u);
    // Internal lines carry "unspecified", the name index -1 gets, then the operation and a tab
    // before the XML.
    const std::string start = std::string(" unspecified\t CallStart\t") + kStart;
    const std::string end = std::string(" unspecified\t CallEnd\t") + kEndPrefix + "-13</returnvalue></function>";
    // Only the tail is compared, so the pid, thread and time prefix is ignored; the min keeps
    // substr in range when a line is shorter than expected.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), start.size())), start);
    EXPECT_EQ(lines[1].substr(lines[1].size() - std::min(lines[1].size(), end.size())), end);
    EXPECT_FALSE(vsktest::fileExists(providerLogPath())) << "debug records are below the audit level";
}

TEST_F(LoggingTest, CallTraceEscapesNamesAndValues) {
    setLevel("debug");
    CallTrace trace;
    // The function name, parameter name, value and address each hold characters that must become
    // one of the five XML entities.
    trace.begin(3, "f<\"x\">");
    trace.addParameter("a\"b", "<x&'y'>", "0x\"1");
    trace.callStart();
    std::vector<SeenRecord> records = seen();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields.getLogData(),
              "<function name=\"f&lt;&quot;x&quot;&gt;\"><parameters>"
              "<parameter name=\"a&quot;b\" address=\"0x&quot;1\">&lt;x&amp;&apos;y&apos;&gt;</parameter>"
              "</parameters></function>");
}

TEST_F(LoggingTest, CallTraceOffBuildsAndLogsNothing) {
    // A commented-out switch with an unset level leaves tracing off, so begin and addParameter
    // build no text.
    setCGIConfig("# gwCGILoggingConfig\n");
    CallTrace trace;
    beginSample(trace);
    EXPECT_FALSE(trace.isOn());
    EXPECT_TRUE(trace.text().empty());
    trace.callStart();
    trace.callEnd(-1);
    EXPECT_TRUE(seen().empty());
    EXPECT_FALSE(vsktest::fileExists(providerLogPath()));
    EXPECT_FALSE(vsktest::fileExists(internalLogPath()));

    CallTrace outOfRange;
    // Logger index 9 is out of range, which keeps the trace off; callStart must then do nothing.
    outOfRange.begin(9, "f");
    EXPECT_FALSE(outOfRange.isOn());
    outOfRange.callStart();
}

TEST_F(LoggingTest, CallTraceWithRequestContext) {
    setLevel("debug");
    cgiOn();
    CallTrace trace;
    trace.begin(3, "f");
    // With a request context each record becomes an audit record carrying the four ids. Each call
    // passes its own context, so start and end differ in sub-request and step.
    trace.callStart(CallTraceRequestContext{"s1", "r2", "", "st4"});
    trace.callEnd(true, CallTraceRequestContext{"s1", "r2", "sub3", ""});

    std::vector<SeenRecord> records = seen();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "audit");
    EXPECT_EQ(records[0].fields.getOperation(), "CallStart");
    // The parameters element is written even when no addParameter ran.
    EXPECT_EQ(records[0].fields.getLogData(), "<function name=\"f\"><parameters></parameters></function>");
    EXPECT_EQ(records[0].sessionId, "s1");
    EXPECT_EQ(records[0].requestId, "r2");
    EXPECT_EQ(records[0].subRequestId, "");
    EXPECT_EQ(records[0].stepId, "st4");
    EXPECT_EQ(records[1].kind, "audit");
    EXPECT_EQ(records[1].fields.getOperation(), "CallEnd");
    EXPECT_EQ(records[1].fields.getLogData(),
              "<function name=\"f\"><parameters></parameters><returnvalue>true</returnvalue></function>");
    EXPECT_EQ(records[1].subRequestId, "sub3");
    EXPECT_FALSE(vsktest::fileExists(internalLogPath())) << "request-context records have no internal line";
}
