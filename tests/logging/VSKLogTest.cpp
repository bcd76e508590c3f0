/*
 * Tests the VSK logging layer: how the CGI switch is read from the gateway configuration and
 * cached, and the fields and XML of each record operation. It also covers how VSK_LOG_LEVEL
 * filters the provider log and the line layout of both the provider log and the internal log. The
 * helpers hasShape, parseInternalLine and parseProviderLine check a line's layout and split it
 * into fields, so tests can compare fields without knowing the time or ids. Each test runs on the
 * LoggingTest fixture, which gives it a fresh installation, level and record observer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "LoggingFixture.h"
#include "OutputFiles.h"
#include "TestSupport.h"
#include "platform/DUXHighResolutionTime.h"
#include "platform/DUXThread.h"

namespace {

const char kFatalText[] = "CSKStoreReader::load: no current key";
const char kFatalData[] =
    "<messages><message><messageString><![CDATA[CSKStoreReader::load: no current key]]></messageString>"
    "</message></messages>";

using vsktest::endsWith;

// True when `text` has the shape `shape`: '9' is one digit, '+' one or more
// digits, anything else stands for itself.
bool hasShape(const std::string& text, const char* shape) {
    // Walks shape and text together, and text left over after the shape ends fails the match, so
    // "12a" does not match "+" while "12" does.
    size_t at = 0;
    for (const char* s = shape; *s; ++s) {
        if (*s == '9' || *s == '+') {
            size_t digits = 0;
            // A '9' stops after one digit, while a '+' takes every digit in a row, so "+:+"
            // matches "12:345".
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) &&
                   (*s == '+' || digits < 1)) {
                ++at;
                ++digits;
            }
            if (digits == 0) return false;
        } else if (at >= text.size() || text[at++] != *s) {
            return false;
        }
    }
    return at == text.size();
}

struct InternalLine {
    unsigned long processId = 0;
    std::string loggerName;
    std::string data;
};

// pid:tid yyyy-mm-dd hh:mm:ss.mmm <name>\t <data>
bool parseInternalLine(const std::string& line, InternalLine* out) {
    // The first tab-space pair separates the logger name from the data, so a tab later in the data
    // does not disturb the split.
    size_t tab = line.find("\t ");
    if (tab == std::string::npos) return false;
    // The name runs from the last space before that tab, and an empty name is rejected.
    size_t nameStart = line.rfind(' ', tab);
    if (nameStart == std::string::npos || nameStart + 1 == tab) return false;
    // The prefix, up to and including that space, must be pid:tid followed by the local time with
    // milliseconds.
    if (!hasShape(line.substr(0, nameStart + 1), "+:+ 9999-99-99 99:99:99.999 ")) return false;
    // The process id is the digits before the first colon, already checked by the shape.
    out->processId = std::stoul(line.substr(0, line.find(':')));
    out->loggerName = line.substr(nameStart + 1, tab - nameStart - 1);
    out->data = line.substr(tab + 2);
    return true;
}

struct ProviderLine {
    std::string time, processId, threadId, session, loggerName, level, operation, data;
};

// time \t pid=P \t tid=T \t session=S \t name \t level \t operation \t data
bool parseProviderLine(const std::string& line, ProviderLine* out) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Takes exactly seven tab-ended fields; the eighth is the rest of the line so a stray tab in
    // it can be rejected.
    for (int i = 0; i < 7; ++i) {
        size_t tab = line.find('\t', start);
        if (tab == std::string::npos) return false;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    // Yields the text after "key=", or an empty string when the prefix is missing, which the digit
    // checks below then reject.
    auto value = [&](size_t i, const char* key) {
        const std::string prefix = std::string(key) + "=";
        return fields[i].compare(0, prefix.size(), prefix) == 0 ? fields[i].substr(prefix.size()) : std::string();
    };
    ProviderLine l{fields[0], value(1, "pid"), value(2, "tid"), value(3, "session"),
                   fields[4], fields[5], fields[6], fields[7]};
    // The zone offset's sign, then the digits ('+' in a shape means digits).
    std::string time = l.time;
    // The time must be 29 characters, with the offset's sign at index 23, right after the date,
    // time and milliseconds.
    if (time.size() != 29 || (time[23] != '+' && time[23] != '-')) return false;
    // Replacing the sign with a fixed letter lets one shape accept both plus and minus offsets.
    time[23] = 'z';
    if (!hasShape(time, "9999-99-99T99:99:99.999z99:99")) return false;
    // The session must be present but may be any text, such as "-" outside a SessionScope.
    if (!hasShape(l.processId, "+") || !hasShape(l.threadId, "+") || l.session.empty() ||
        fields[7].find('\t') != std::string::npos)
        return false;
    *out = l;
    return true;
}
}  // namespace

// --- CGI logging switch ---------------------------------------------------

struct CGICase {
    const char* name;
    bool fileExists;
    std::string content;
    bool expectedOn;
};

// Runs the same test once per CGICase on the LoggingTest fixture.
class CGISwitchTest : public LoggingTest, public ::testing::WithParamInterface<CGICase> {};

TEST_P(CGISwitchTest, ReadsTheGatewayConfiguration) {
    const CGICase& c = GetParam();
    // A missing-file case writes nothing, so the switch must read off when the file is absent.
    if (c.fileExists) setCGIConfig(c.content);
    // Cleared again so the answer comes from the file, not from an earlier cached read.
    vsklog::resetCGILoggingCache();
    EXPECT_EQ(vsklog::isCGILoggingOn(), c.expectedOn);
}

// The cases pin the rules. The name counts only when no '#' comes before it on its line, a CR
// alone ends a line, and a bare name with no "=1" still turns logging on. Only the first 10240
// bytes are searched: the last two cases put the 18-character name just past that window and
// ending exactly at its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, CGISwitchTest,
    ::testing::Values(
        CGICase{"MissingFile", false, "", false},
        CGICase{"Empty", true, "", false},
        CGICase{"NoSuchLine", true, "gwOtherSetting=1\nlogging=on\n", false},
        CGICase{"Plain", true, "a=1\ngwCGILoggingConfig=1\nb=2\n", true},
        CGICase{"FirstByteOfFile", true, "gwCGILoggingConfig", true},
        CGICase{"HashEarlierOnLine", true, "a=1\nx=1 # gwCGILoggingConfig=1\n", false},
        CGICase{"HashAtLineStart", true, "#gwCGILoggingConfig=1\n", false},
        CGICase{"HashOnPreviousLineOnly", true, "# logging switch\ngwCGILoggingConfig=1\n", true},
        CGICase{"HashAfterName", true, "gwCGILoggingConfig=1 # on\n", true},
        CGICase{"CRLineEnds", true, "# comment\rgwCGILoggingConfig=1\r", true},
        CGICase{"CRLFCommented", true, "a=1\r\n  # gwCGILoggingConfig=1\r\n", false},
        CGICase{"CommentedThenActive", true, "#gwCGILoggingConfig=0\ngwCGILoggingConfig=1\n", true},
        CGICase{"BeyondFirst10240Bytes", true, std::string(10240, ' ') + "gwCGILoggingConfig\n", false},
        CGICase{"EndsAtByte10240", true, std::string(10240 - 18, ' ') + "gwCGILoggingConfig", true}),
    [](const ::testing::TestParamInfo<CGICase>& info) { return std::string(info.param.name); });

TEST_F(LoggingTest, CGISwitchIsCachedForTenMilliseconds) {
    cgiOn();
    ASSERT_TRUE(vsklog::isCGILoggingOn());
    // The time taken before the removal bounds how far the next answer can be trusted to come from
    // the cache.
    auto read = std::chrono::steady_clock::now();
    std::filesystem::remove(cgiConfigPath());
    // Unless this thread was descheduled for the whole window, the answer comes from the cache.
    bool cached = vsklog::isCGILoggingOn();
    // The cache is checked only when the second read came within 5 ms, half the 10 ms window, so a
    // slow machine does not fail the test.
    if (std::chrono::steady_clock::now() - read < std::chrono::milliseconds(5)) {
        EXPECT_TRUE(cached) << "answer must come from the cache";
    }
    // 30 ms is well past the window, so this read must see the file gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(vsklog::isCGILoggingOn()) << "the file must be read again after 10 ms";
}

// --- Record operations ------------------------------------------------------

TEST_F(LoggingTest, FatalRecordWithCGIOnAppendsInternalLine) {
    // The library is off, yet a fatal record still reaches the internal log because the CGI switch
    // is on.
    setLevel("off");
    cgiOn();
    logFatal(vsklog::kAuditPersistent, kFatalText);

    std::string text = internalLogText();
    EXPECT_TRUE(endsWith(text, std::string("Audit.RTUsage.VSK.CRP.Persistent\t ") + kFatalData + "\n")) << text;
    InternalLine line;
    // The trailing newline is dropped first, since the parser takes a single line.
    ASSERT_TRUE(parseInternalLine(text.substr(0, text.size() - 1), &line)) << text;
    EXPECT_EQ(line.processId, static_cast<unsigned long>(getpid()));
    EXPECT_FALSE(vsktest::fileExists(providerLogPath())) << "the library is off";
}

TEST_F(LoggingTest, NothingWrittenWhenLibraryOffAndSwitchCommentedOut) {
    setLevel("off");
    setCGIConfig("# gwCGILoggingConfig=1\n");
    logFatal(3, "a");
    logAudit(0, "b");
    logFailure(3, "c", "op", "type");
    logDebug(3, "d");
    logTrace(3, "e");
    logDebugFormat(3, "%d", 1);
    // isLogging must agree with the files, which stay absent.
    EXPECT_FALSE(vsklog::isLogging(3, vsklog::kLevelAudit));
    EXPECT_FALSE(vsktest::fileExists(providerLogPath()));
    EXPECT_FALSE(vsktest::fileExists(internalLogPath()));
    EXPECT_TRUE(seen().empty()) << "nothing may even be handed to the library";
}

TEST_F(LoggingTest, InternalLineHasTwoDigitMonthAndDay) {
    I18NCalendar fifthOfJanuary;
    fifthOfJanuary.year = 2024;
    fifthOfJanuary.month = 1;
    fifthOfJanuary.date = 5;
    fifthOfJanuary.hour = 3;
    fifthOfJanuary.minute = 4;
    fifthOfJanuary.second = 5;
    fifthOfJanuary.millisecond = 7;
    EXPECT_EQ(vsklog::formatInternalLogLine(12, 345, fifthOfJanuary, "Trace.VSK.CRP", "<trace/>"),
              "12:345 2024-01-05 03:04:05.007 Trace.VSK.CRP\t <trace/>\n");
    // A null name and null data each print as "(NULL)", so the line keeps its layout.
    EXPECT_EQ(vsklog::formatInternalLogLine(1, 2, fifthOfJanuary, nullptr, nullptr),
              "1:2 2024-01-05 03:04:05.007 (NULL)\t (NULL)\n");
}

TEST_F(LoggingTest, InternalLogNamesIndexMinusOneUnspecified) {
    // Index -1 is named "unspecified", and the data is copied as given, tab included.
    internalLog(-1, "CallStart\tx");
    // Index 6 is the last logger, the one with the Kerberos suffix.
    internalLog(6, "y");
    std::vector<std::string> lines = splitLines(internalLogText());
    ASSERT_EQ(lines.size(), 2u);
    InternalLine line;
    ASSERT_TRUE(parseInternalLine(lines[0], &line)) << lines[0];
    EXPECT_EQ(line.loggerName, "unspecified");
    EXPECT_EQ(line.data, "CallStart\tx");
    ASSERT_TRUE(parseInternalLine(lines[1], &line)) << lines[1];
    EXPECT_EQ(line.loggerName, "Trace.VSK.CRP.Transient.Kerberos");
}

TEST_F(LoggingTest, LoggerNames) {
    const char* expected[] = {"Audit.RTUsage.VSK.CRP",           "Trace.VSK.CRP",
                              "Audit.RTUsage.VSK.CRP.Transient",  "Audit.RTUsage.VSK.CRP.Persistent",
                              "Trace.VSK.CRP.Transient",          "Trace.VSK.CRP.Persistent",
                              "Trace.VSK.CRP.Transient.Kerberos"};
    // expected holds one name per index, and every logger takes audit indications.
    for (int i = 0; i < vsklog::kLoggerCount; ++i) {
        EXPECT_STREQ(vsklog::loggerName(i), expected[i]);
        ASSERT_NE(vsklog::logger(i), nullptr);
        EXPECT_EQ(vsklog::logger(i)->getName(), expected[i]);
        EXPECT_EQ(vsklog::logger(i)->getType(), "LogAuditIndication");
    }
    EXPECT_STREQ(vsklog::loggerName(-1), "unspecified");
    // An index past the list also falls back to "unspecified" and has no logger.
    EXPECT_STREQ(vsklog::loggerName(7), "unspecified");
    EXPECT_EQ(vsklog::logger(7), nullptr);
}

struct RecordCase {
    const char* name;
    std::function<void()> write;
    int level;
    const char* status;
    const char* objectType;
    const char* operation;
    std::string logData;
};

TEST_F(LoggingTest, RecordFieldsPerOperation) {
    const std::string msg = "<messages><message><messageString><![CDATA[t]]></messageString></message></messages>";
    const std::string trc = "<trace><message><![CDATA[t]]></message></trace>";
    // Each case pairs a writer call with the fields its record must carry. Audit and fatal wrap
    // the text in a messages element at level 50000, while debug and trace use a trace element at
    // 10000 and 20000. The Named and Failure variants move their extra arguments into operation
    // and object type.
    const RecordCase cases[] = {
        {"logAudit", [] { logAudit(3, "t"); }, 50000, "Notify", "VSKCryptoAudit", "audit", msg},
        {"logFatal", [] { logFatal(3, "t"); }, 50000, "Failure", "CryptoObject", "fatal", msg},
        {"logFailure", [] { logFailure(3, "t", "open", "Keystore"); }, 50000, "Failure", "Keystore", "open", msg},
        {"logDebug", [] { logDebug(3, "t"); }, 10000, "Info", "", "debug", trc},
        {"logDebugNamed", [] { logDebugNamed(3, "t", "CSKStore"); }, 10000, "Info", "CSKStore", "CSKStore", trc},
        {"logTrace", [] { logTrace(3, "t"); }, 20000, "Info", "", "trace", trc},
        {"logTraceNamed", [] { logTraceNamed(3, "t", "load", "CSKStore"); }, 20000, "Info", "CSKStore", "load", trc},
        {"logDebugFormat", [] { logDebugFormat(3, "%c", 't'); }, 10000, "Info", "", "debug", trc},
        {"logTraceFormat", [] { logTraceFormat(3, "%s", "t"); }, 20000, "Info", "", "trace", trc},
    };
    setLevel("debug");
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting from the current size makes each case check only the one record its call adds.
        size_t before = seen().size();
        c.write();
        std::vector<SeenRecord> records = seen();
        ASSERT_EQ(records.size(), before + 1);
        const SeenRecord& r = records.back();
        // Logger index 3 is the Persistent audit logger, and every record is an access record with
        // version 7.
        EXPECT_EQ(r.logger, "Audit.RTUsage.VSK.CRP.Persistent");
        EXPECT_EQ(r.kind, "access");
        EXPECT_EQ(r.fields.getComponent(), "CRP");
        EXPECT_EQ(r.fields.getVersion(), 7);
        EXPECT_EQ(r.fields.getLevel(), c.level);
        EXPECT_EQ(r.fields.getStatus(), c.status);
        EXPECT_EQ(r.fields.getObjectType(), c.objectType);
        EXPECT_EQ(r.fields.getOperation(), c.operation);
        EXPECT_EQ(r.fields.getLogData(), c.logData);
    }
}

TEST_F(LoggingTest, LogDataForms) {
    struct Case {
        const char* text;
        std::string message;
        std::string trace;
    } cases[] = {
        {nullptr, "<messages><message><messageString>(NULL)</messageString></message></messages>",
         "<trace><message>(NULL)</message></trace>"},
        {"", "<messages><message><messageString><![CDATA[]]></messageString></message></messages>",
         "<trace><message><![CDATA[]]></message></trace>"},
        {"a<b>&", "<messages><message><messageString><![CDATA[a<b>&]]></messageString></message></messages>",
         "<trace><message><![CDATA[a<b>&]]></message></trace>"},
        // "]]>" would close the section early.
        {"x]]>y", "<messages><message><messageString><![CDATA[x]]]]><![CDATA[>y]]></messageString></message></messages>",
         "<trace><message><![CDATA[x]]]]><![CDATA[>y]]></message></trace>"},
    };
    // A null text becomes "(NULL)" outside any CDATA section, and other text is wrapped unchanged.
    // In the "]]>" case the section is closed after "]]" and a new one opened before ">".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(vsklog::messageLogData(c.text), c.message);
        EXPECT_EQ(vsklog::traceLogData(c.text), c.trace);
    }
    setLevel("debug");
    // The cast makes the null a text pointer, so the call takes the text form of logDebug.
    logDebug(3, static_cast<const char*>(nullptr));
    // A null text, operation and object type together still give the message form of a null text.
    logFailure(3, nullptr, nullptr, nullptr);
    std::vector<SeenRecord> records = seen();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fields.getLogData(), "<trace><message>(NULL)</message></trace>");
    EXPECT_EQ(records[1].fields.getLogData(), cases[0].message);
}

TEST_F(LoggingTest, FormattedTextIsTruncatedTo10240Bytes) {
    setLevel("debug");
    std::string big(20000, 'x');
    logDebugFormat(3, "%s", big.c_str());
    std::vector<SeenRecord> records = seen();
    ASSERT_EQ(records.size(), 1u);
    // 20000 characters go in and 10239 come out, one less than the 10240 bytes in the test's name.
    EXPECT_EQ(records[0].fields.getLogData(),
              "<trace><message><![CDATA[" + std::string(10239, 'x') + "]]></message></trace>");
}

// --- VSK_LOG_LEVEL ----------------------------------------------------------

TEST_F(LoggingTest, LevelFilteringOfProviderLog) {
    struct Case {
        const char* level;  // null: unset
        std::set<std::string> written;
    } cases[] = {
        {nullptr, {"audit", "fatal"}},
        {"audit", {"audit", "fatal"}},
        {"bogus", {"audit", "fatal"}},
        {"trace", {"audit", "fatal", "trace"}},
        {"TRACE", {"audit", "fatal", "trace"}},
        {"debug", {"audit", "fatal", "trace", "debug"}},
        {"off", {}},
    };
    // An unset or unknown level acts like "audit", letter case is ignored, each level also writes
    // everything above it, and "off" writes nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "unset");
        // The log is removed before each case so only that case's lines are counted.
        std::filesystem::remove(providerLogPath());
        setLevel(c.level);
        logDebug(3, "d");
        logTrace(3, "t");
        logFatal(3, "f");
        logAudit(0, "a");
        std::set<std::string> written;
        for (const std::string& line : splitLines(providerLog())) {
            ProviderLine fields;
            ASSERT_TRUE(parseProviderLine(line, &fields)) << line;
            written.insert(fields.operation);
        }
        EXPECT_EQ(written, c.written);
        // isLogging at debug level must agree with whether a debug line was written.
        EXPECT_EQ(vsklog::isLogging(3, vsklog::kLevelDebug), c.written.count("debug") == 1);
    }
    EXPECT_FALSE(vsktest::fileExists(internalLogPath())) << "CGI logging is off";
}

TEST_F(LoggingTest, ProviderLogLineFields) {
    setLevel("debug");
    logFatal(3, kFatalText);
    // Logger 0 is the base audit logger, and the embedded newline is written as a backslash and an
    // n so the record stays on one line.
    logDebug(0, "two\nlines");
    std::vector<std::string> lines = splitLines(providerLog());
    ASSERT_EQ(lines.size(), 2u);
    ProviderLine line;
    ASSERT_TRUE(parseProviderLine(lines[0], &line)) << lines[0];
    EXPECT_EQ(line.loggerName, "Audit.RTUsage.VSK.CRP.Persistent");
    EXPECT_EQ(line.level, "audit");
    EXPECT_EQ(line.operation, "fatal");
    EXPECT_EQ(line.data, kFatalData);
    ASSERT_TRUE(parseProviderLine(lines[1], &line)) << lines[1];
    EXPECT_EQ(line.loggerName, "Audit.RTUsage.VSK.CRP");
    EXPECT_EQ(line.level, "debug");
    EXPECT_EQ(line.operation, "debug");
    EXPECT_EQ(line.data, "<trace><message><![CDATA[two\\nlines]]></message></trace>");
}

TEST_F(LoggingTest, ProviderLogLineNamesProcessThreadAndSession) {
    setLevel("debug");
    logAudit(0, "outside");
    uint32_t worker = 0;
    // The worker's id is read on the worker itself, so its lines can be told apart from the main
    // thread's.
    std::thread([&worker] {
        worker = static_cast<uint32_t>(DUXThread::currentThreadId());
        vsklog::SessionScope outer(41);
        {
            // The inner scope replaces the session and brings back 41 when it ends; outside any
            // scope the session is "-".
            vsklog::SessionScope inner(7);
            logAudit(0, "inner");
        }
        logAudit(0, "outer");
    }).join();
    logAudit(0, "after");
    std::vector<std::string> lines = splitLines(providerLog());
    ASSERT_EQ(lines.size(), 4u);
    struct Expect {
        const char* text;
        std::string session;
        bool worker;
    } expected[] = {{"outside", "-", false}, {"inner", "7", true}, {"outer", "41", true}, {"after", "-", false}};
    for (size_t i = 0; i < 4; ++i) {
        ProviderLine line;
        ASSERT_TRUE(parseProviderLine(lines[i], &line)) << lines[i];
        EXPECT_NE(line.data.find(expected[i].text), std::string::npos) << lines[i];
        EXPECT_EQ(line.processId, std::to_string(::getpid()));
        EXPECT_EQ(line.session, expected[i].session) << lines[i];
        // Only the worker's two lines may carry its thread id.
        EXPECT_EQ(line.threadId == std::to_string(worker), expected[i].worker) << lines[i];
    }
}

TEST_F(LoggingTest, IsoTimeCarriesTheZoneOffset) {
    // The value is in milliseconds, and the extra 42 checks that milliseconds survive every
    // offset.
    const int64_t noonUtc = 1736078400000LL + 42;  // 2025-01-05T12:00:00.042Z
    struct Case {
        long offset;
        const char* text;
    } cases[] = {{0, "2025-01-05T12:00:00.042+00:00"},
                 {3600, "2025-01-05T13:00:00.042+01:00"},
                 {-(9 * 3600 + 30 * 60), "2025-01-05T02:30:00.042-09:30"},
                 {13 * 3600 + 45 * 60, "2025-01-06T01:45:00.042+13:45"}};
    // The offset is in seconds east of UTC: 3600 gives +01:00, the negative half-hour offset moves
    // back into the morning, and +13:45 carries into the next day.
    for (const Case& c : cases) EXPECT_EQ(LogTypedLogger::isoTime(noonUtc, c.offset), c.text);
}

TEST_F(LoggingTest, MissingLogsFolderIsCreatedPrivate) {
    setLevel("debug");
    cgiOn();
    // Both logs share this folder, so removing it checks that each writer recreates it.
    std::filesystem::remove_all(m_install.path("logs"));
    logFatal(3, "x");
    // The recreated folder is open to its owner only.
    EXPECT_EQ(vsktest::permissionBits(m_install.path("logs")), 0700);
    EXPECT_NE(providerLog().find("<![CDATA[x]]>"), std::string::npos);
    std::filesystem::remove_all(m_install.path("logs"));
    internalLog(-1, "y");
    EXPECT_NE(internalLogText().find("unspecified\t y"), std::string::npos) << internalLogText();
}

TEST_F(LoggingTest, UnwritableLogIsReportedOnceOnStderr) {
    setLevel("debug");
    // A folder at the file's path makes every open of the log fail.
    std::filesystem::create_directories(providerLogPath());  // a folder where the file should be
    ::testing::internal::CaptureStderr();
    logFatal(3, "first");
    logFatal(3, "second");
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string line = "cannot write the log " + providerLogPath() + ": Is a directory";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    // The first and last matches sit at the same place, so the error was printed once for both
    // records.
    EXPECT_EQ(said.find(line), said.rfind(line)) << "said once: " << said;
    EXPECT_EQ(said.find("first"), std::string::npos) << "never the record itself";
}

TEST_F(LoggingTest, ConcurrentRecordsStayWholeLines) {
    setLevel("debug");
    cgiOn();
    constexpr int kThreads = 4;
    constexpr int kRecords = 150;
    const std::string payload(5000, 'p');  // larger than a stdio buffer
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes its records at the same time as the others, so any record not written
        // in one piece would interleave with another thread's.
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kRecords; ++i) {
                // Each record begins with a unique "thread/index" id before the shared payload.
                logDebugFormat(3, "%d/%d %s", t, i, payload.c_str());
            }
        });
    }
    for (std::thread& th : threads) th.join();

    // Every line must end with the whole payload and closing tags, so no record was cut or
    // spliced.
    const std::string tail = " " + payload + "]]></message></trace>";
    for (bool internal : {false, true}) {
        SCOPED_TRACE(internal ? "cryptointernal_cpp.log" : "vskprovider.log");
        std::string text = internal ? internalLogText() : providerLog();
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        std::vector<std::string> lines = splitLines(text);
        // 4 threads times 150 records gives 600 lines.
        ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
        std::set<std::string> ids;
        for (const std::string& line : lines) {
            std::string logData;
            if (internal) {
                InternalLine fields;
                ASSERT_TRUE(parseInternalLine(line, &fields)) << line.substr(0, 200);
                logData = fields.data;
            } else {
                ProviderLine fields;
                ASSERT_TRUE(parseProviderLine(line, &fields)) << line.substr(0, 200);
                logData = fields.data;
            }
            ASSERT_TRUE(endsWith(logData, tail)) << line.substr(0, 200);
            // The id is the log data up to the first space, for example "2/17".
            ids.insert(logData.substr(0, logData.find(' ')));
        }
        // 600 distinct ids mean no record was lost or written twice.
        EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kRecords));
    }
}
