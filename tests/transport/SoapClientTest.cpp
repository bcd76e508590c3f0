// The automatic-CA client and the content-manager request against scripted
// loopback servers: the bytes each server receives, the statuses each kind
// of answer gives, and the faults (silence, cut-off, garbage, oversize,
// refusal), each ending as -13 within its time bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "ScriptedServer.h"
#include "TestSupport.h"
#include "transport/AutoCAClient.h"
#include "transport/ContentManagerRequest.h"
#include "transport/SoapEndpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
using vsktest::ScriptedServer;

// The status both clients return for every failure these tests provoke; success is 0.
constexpr int32_t kFailed = -13;

// Fixed SOAP prologue up to the opening Body tag, with CRLF line ends; expectedEnvelope appends
// the rest so the whole body can be compared byte for byte with what the server received.
const std::string kEnvelopeHead =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:bus=\"http://www.vskprovider.example/schemas/ravbus/3/\">\r\n"
    "<SOAP-ENV:Header>\r\n"
    "<bus:ravbusHeader xsi:type=\"bus:ravbusHeader\">\r\n"
    "</bus:ravbusHeader>\r\n"
    "</SOAP-ENV:Header>\r\n"
    "<SOAP-ENV:Body>\r\n";

// Builds the exact body AutoCAClient should post: the HMAC goes into the sha1HMAC attribute and
// the request text into pkcs10data, with no escaping here, so both arguments must already be
// XML-safe.
std::string expectedEnvelope(const std::string& hmac, const std::string& request) {
    return kEnvelopeHead + "<caRequest xmlns=\"http://www.vskprovider.example/schemas/autoCAService/1/\">" +
           "<certRequest sha1HMAC=\"" + hmac + "\"><pkcs10data>" + request +
           "</pkcs10data></certRequest></caRequest></SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>\r\n";
}

// A server answering every request with the same bytes.
ScriptedServer::Handler answer(const std::string& bytes) {
    // Capturing bytes by value keeps the reply alive after answer returns, because the server runs
    // the handler later, when a connection arrives.
    return [bytes](ScriptedServer::Connection& c) {
        // Reading the request first lets the server record it, and the reply only follows a
        // complete send.
        c.readRequest();
        c.send(bytes);
    };
}

// Each row gives a URL and the fields parse must produce; invalid rows carry empty placeholders
// for the other fields.
TEST(SoapEndpoint, ParsesTheClientURLs) {
    struct Case {
        const char* url;
        bool valid;
        const char* host;
        int port;
        const char* path;
        bool secure;
    };
    const Case cases[] = {
        {"https://ca.example.com:9443/autoca/dispatch", true, "ca.example.com", 9443, "/autoca/dispatch", true},
        {"http://10.0.0.5:9300/p2pd/servlet", true, "10.0.0.5", 9300, "/p2pd/servlet", false},
        {"http://cm:80", true, "cm", 80, "", false},
        {"cm.example.com:9300/bi/", true, "cm.example.com", 9300, "/bi/", false},
        {"http://[::1]:9300/x", true, "::1", 9300, "/x", false},
        {"http://h:9300/x?next=https://y", true, "h", 9300, "/x?next=https://y", true},
        {"http://cm.example.com/bi/", false, "", 0, "", false},
        {"http://cm.example.com/a:b", false, "", 0, "", false},
        {"http://[::1/x", false, "", 0, "", false},
        {"", false, "", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SoapEndpoint e = SoapEndpoint::parse(c.url);
        EXPECT_EQ(e.valid, c.valid);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.path, c.path);
        // The original text is kept in url whether or not parsing succeeded.
        EXPECT_EQ(e.url, c.url);
        // secure is only checked for valid rows, since the invalid rows hold placeholder values.
        if (c.valid) {
            EXPECT_EQ(e.secure, c.secure);
        }
    }
}

// The URL has no port, so the constructor rejects it and records the error before anything touches
// the network.
TEST(AutoCAClient, BadURLIsRefusedBeforeAnyConnection) {
    AutoCAClient client("http://127.0.0.1/autoca", "");
    EXPECT_EQ(client.getLastError().getId(), 0x9574B3A4u);
    ASSERT_EQ(client.getLastError().getParameters().size(), 1u);
    EXPECT_EQ(client.getLastError().getParameters()[0], "http://127.0.0.1/autoca");
    // The formatted message must quote the rejected URL, as its single parameter does.
    EXPECT_NE(client.getLastError().format().find("http://127.0.0.1/autoca"), std::string::npos);
    std::string response = "stale";
    // A refused client still clears the caller's response string, so stale text never reads as an
    // answer.
    EXPECT_EQ(client.exchange("h", "b", response), kFailed);
    EXPECT_EQ(response, "");
    EXPECT_EQ(client.getLastError().getId(), 0x9574B3A4u);

    // The content-manager request rejects a port-less URL with the same error id, and its send
    // fails the same way.
    ContentManagerRequest request("cm.example.com/bi");
    EXPECT_EQ(request.getLastError().getId(), 0x9574B3A4u);
    EXPECT_EQ(request.send(response), kFailed);
}

// The DER bytes include 0x00, 0xfe and 0xff, so the test shows binary input reaching the envelope
// intact.
TEST(AutoCAClient, SendsTheRequestBytesExactly) {
    // Content-Length 14 is the 13 characters of the caResponse tag plus the newline.
    ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n<caResponse/>\n"));
    const std::string url = server.base() + "/bi/v1/autoca";
    AutoCAClient client(url, "");
    const std::vector<uint8_t> der = {0x30, 0x82, 0x01, 0x0a, 0xfe, 0xff, 0x00, 0x41};
    std::string response;
    // The expected HMAC below is computed with SHA-256, matching the algorithm name passed here.
    ASSERT_EQ(client.requestCertificate(der, "SHA256", response), 0) << client.getLastError().format();
    EXPECT_EQ(response, "<caResponse/>\n");
    server.stop();

    // The HMAC as the openssl command line makes it, keyed with the default password.
    const std::string requestText = "MIIBCv7/AEE=";
    std::string hmac;
    // printf %s adds no trailing newline, -binary gives the raw digest, and base64 -A keeps the
    // encoding on one line, so the result can go straight into the attribute.
    ASSERT_EQ(vsktest::runCommand("printf %s '" + requestText +
                                      "' | openssl dgst -sha256 -hmac kvrtwe -binary | openssl base64 -A",
                                  &hmac),
              0);
    const std::string body = expectedEnvelope(hmac, requestText);
    // Header order is fixed: request line, SOAPAction, host, Content-Type, then Content-Length;
    // the host header carries no port even though the server listens on one.
    const std::string expected = "POST /bi/v1/autoca HTTP/1.1\r\n"
                                 "SOAPAction: \"http://www.vskprovider.example/schemas/autoCAService/1\"\r\n"
                                 "host: 127.0.0.1\r\n"
                                 "Content-Type: text/xml\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected);
    // One exchange opens exactly one connection.
    EXPECT_EQ(server.connections(), 1);
}

TEST(AutoCAClient, SoapActionFollowsThePathOnly) {
    const char* finder = "SOAPAction: \"http://www.vskprovider.example/schemas/autoCAFinder/1\"\r\n";
    const char* service = "SOAPAction: \"http://www.vskprovider.example/schemas/autoCAService/1\"\r\n";
    struct Case {
        const char* url;
        const char* action;
    };
    // The first URL's path contains dispatch and gets the finder action; the third has dispatch
    // only in its host name and still gets the service action.
    for (const Case& c : {Case{"https://ca:9443/bi/dispatch/autoca", finder}, Case{"http://ca:9300/bi/autoca", service},
                          Case{"http://dispatch.example:9300/bi/autoca", service}}) {
        SCOPED_TRACE(c.url);
        AutoCAClient client(c.url, "pw");
        // The header is searched rather than compared, so only the SOAPAction line is pinned here.
        EXPECT_NE(client.buildHeader(10).find(c.action), std::string::npos) << client.buildHeader(10);
    }
    // ForceSSLStatus reads ON for the https URL and OFF for the http one.
    EXPECT_EQ(std::string(AutoCAClient("https://ca:9443/x", "").sessionDocument()),
              "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n<ForceSSLStatus>ON</ForceSSLStatus>"
              "</sessionConfigDocument>");
    EXPECT_EQ(std::string(AutoCAClient("http://ca:9300/x", "").sessionDocument()),
              "<sessionConfigDocument>\n<serviceID>CPP_CAClientCode</serviceID>\n<ForceSSLStatus>OFF</ForceSSLStatus>"
              "</sessionConfigDocument>");
    // The content-manager document comes from a static call with no URL, and its status reads ON.
    EXPECT_EQ(std::string(ContentManagerRequest::sessionDocument()),
              "<sessionConfigDocument>\n<serviceID>VSKCRYPTO</serviceID>\n<ForceSSLStatus>ON</ForceSSLStatus>"
              "</sessionConfigDocument>");
}

TEST(ContentManagerRequest, SendsTheRequestBytesExactly) {
    // The chunked reply holds one 5-byte chunk, so the decoded response must be exactly the five
    // characters of the ok tag.
    ScriptedServer server(answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<ok/>\r\n0\r\n\r\n"));
    ContentManagerRequest request(server.base() + "/bi/v1/disp");
    // Added headers follow Content-Length in the order added, and the blank line comes after the
    // last of them.
    request.addHeader(ContentManagerRequest::serviceSoapActionHeader());
    request.addHeader("X-Extra: 1");
    const std::string body = "<SOAP-ENV:Envelope>\n  <query/>\n</SOAP-ENV:Envelope>\n";
    request.setBody(body);
    std::string response;
    ASSERT_EQ(request.send(response), 0);
    EXPECT_EQ(response, "<ok/>");
    server.stop();
    ASSERT_EQ(server.requests().size(), 1u);
    // Unlike the automatic-CA request, host comes straight after the request line, and SOAPAction
    // only appears because it was added above.
    EXPECT_EQ(server.requests()[0],
              "POST /bi/v1/disp HTTP/1.1\r\n"
              "host: 127.0.0.1\r\n"
              "Content-Type: text/xml\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "SOAPAction: \"http://www.vskprovider.example/xmlns/prod/brevond/contentManagerService/201505/\"\r\n"
                  "X-Extra: 1\r\n"
                  "\r\n" +
                  body);
}

TEST(ContentManagerRequest, HeaderLinesCannotSmuggleHTTP) {
    ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    std::string response;
    ContentManagerRequest injected(server.base() + "/bi");
    // A header value carrying CRLF would add a second Content-Length line, so send must refuse it.
    injected.addHeader("X-A: 1\r\nContent-Length: 0");
    injected.setBody("<a/>");
    EXPECT_EQ(injected.send(response), kFailed);
    ContentManagerRequest longer(server.base() + "/bi");
    // A length of 40 for a four-byte body must also be refused rather than sent.
    longer.setBody("<a/>", 40);
    EXPECT_EQ(longer.send(response), kFailed);
    server.stop();
    // Zero connections shows that both refusals happen before connecting.
    EXPECT_EQ(server.connections(), 0);
}

// One server behaviour, and what each client answers to it.
struct Fault {
    const char* name;
    ScriptedServer::Handler handler;
    int32_t autoCA;
    int32_t contentManager;
    const char* body;  // expected response body on success
};

// The table shows where the clients differ: a 204 fails the automatic-CA client but gives the
// content-manager request an empty success. Both skip one 100 Continue but fail on two in a row,
// read a close-delimited HTTP/1.0 body to the end, and fail on a redirect, a negative chunk size
// or a declared length over the cap.
TEST(SoapClients, StatusOfEveryKindOfAnswer) {
    const Fault faults[] = {
        {"200", answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"), 0, 0, "yes"},
        {"204", answer("HTTP/1.1 204 No Content\r\n\r\n"), kFailed, 0, ""},
        {"100 then 200", answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), 0, 0,
         "ok"},
        {"100 then 100", answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"), kFailed, kFailed, ""},
        {"close-delimited 200", answer("HTTP/1.0 200 OK\r\n\r\nall of it"), 0, 0, "all of it"},
        {"500", answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"), kFailed, kFailed, ""},
        {"302", answer("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"), kFailed,
         kFailed, ""},
        {"garbage", answer("hello there, this is not HTTP\r\n\r\n"), kFailed, kFailed, ""},
        {"closed at once", [](ScriptedServer::Connection& c) { c.readRequest(); }, kFailed, kFailed, ""},
        {"closed mid-body", answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"), kFailed, kFailed, ""},
        {"bad chunk size", answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabcde\r\n0\r\n\r\n"),
         kFailed, kFailed, ""},
        {"declared body over the cap", answer("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc"), kFailed,
         kFailed, ""},
        {"endless header",
         [](ScriptedServer::Connection& c) {
             c.readRequest();
             // The header value is never ended, so the client can only stop by limiting what it
             // reads or by its time-out.
             c.send("HTTP/1.1 200 OK\r\nX-Endless: ");
             c.sendForever(std::string(1024, 'h'));
         },
         kFailed, kFailed, ""},
        {"endless body",
         [](ScriptedServer::Connection& c) {
             c.readRequest();
             c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             // The chunk size 4000 is hex for 16384, the length of the data that follows, so each
             // repetition is a well-formed chunk and only the total is endless.
             c.sendForever("4000\r\n" + std::string(0x4000, 'b') + "\r\n");
         },
         kFailed, kFailed, ""},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        ScriptedServer server(f.handler);
        const std::string url = server.base() + "/bi/service";
        std::string response;

        // Each case gets a fresh server and fresh clients, so the connection count below covers
        // this row only.
        AutoCAClient client(url, "secret");
        const auto start = Clock::now();
        EXPECT_EQ(client.exchange(client.buildHeader(4), "<a/>", response), f.autoCA);
        if (f.autoCA == 0) {
            EXPECT_EQ(response, f.body);
            EXPECT_EQ(client.getLastError().getId(), 0u);
        } else {
            // Every failure of the automatic-CA client leaves the same error id, with the URL as
            // its only parameter.
            EXPECT_EQ(client.getLastError().getId(), 0x9575D624u);
            ASSERT_EQ(client.getLastError().getParameters().size(), 1u);
            EXPECT_EQ(client.getLastError().getParameters()[0], url);
        }

        ContentManagerRequest request(url);
        request.setBody("<a/>");
        EXPECT_EQ(request.send(response), f.contentManager);
        if (f.contentManager == 0) {
            EXPECT_EQ(response, f.body);
        }
        // The content-manager request records no error for network or HTTP faults; only a rejected
        // URL sets one.
        EXPECT_EQ(request.getLastError().getId(), 0u) << "only a bad URL leaves a message";
        // The bound runs from before the automatic-CA exchange, so both clients together, endless
        // streams included, must finish within 30 seconds.
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30.0);
        server.stop();
        // Two connections, one per client, shows that no connection is reused between the two
        // exchanges.
        EXPECT_EQ(server.connections(), 2) << "one unpooled connection per exchange";
    }
}

TEST(SoapClients, SilentServerEndsWithTheTimeout) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        c.readRequest();
        c.holdUntilClosed();
    });
    const std::string url = server.base() + "/bi/service";
    std::string response;
    AutoCAClient client(url, "");
    // With a 2-second time-out the wait must reach about 2 seconds, allowing 0.1 second of timer
    // slack, and end well before 15.
    client.setTimeout(2);
    auto start = Clock::now();
    EXPECT_EQ(client.exchange(client.buildHeader(4), "<a/>", response), kFailed);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 15.0);
    EXPECT_EQ(client.getLastError().getId(), 0x9575D624u);

    ContentManagerRequest request(url);
    // The content-manager request gets 1 second here, checked the same way with a 0.9 lower bound.
    request.setTimeout(1);
    request.setBody("<a/>");
    start = Clock::now();
    EXPECT_EQ(request.send(response), kFailed);
    waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 15.0);
}

TEST(SoapClients, RefusedConnectionIsAFailureNotAnException) {
    int port;
    {
        // The server is destroyed at the end of this block, so the clients aim at a port whose
        // listener is gone.
        ScriptedServer gone([](ScriptedServer::Connection&) {});
        port = gone.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bi";
    std::string response;
    AutoCAClient client(url, "");
    // Even a minimal hand-written header fails with -13 and the usual error id instead of
    // throwing.
    EXPECT_EQ(client.exchange("POST / HTTP/1.1\r\n\r\n", "", response), kFailed);
    EXPECT_EQ(client.getLastError().getId(), 0x9575D624u);
    ContentManagerRequest request(url);
    EXPECT_EQ(request.send(response), kFailed);
}

TEST(SoapClients, IPv6Loopback) {
    // The second argument asks for the IPv6 loopback; when that cannot be set up the test is
    // skipped rather than failed.
    ScriptedServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"), true);
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    std::string response;
    AutoCAClient client(server.base() + "/ca", "");
    EXPECT_EQ(client.exchange(client.buildHeader(0), "", response), 0) << client.getLastError().format();
    EXPECT_EQ(response, "v6");
    ContentManagerRequest request(server.base() + "/cm");
    EXPECT_EQ(request.send(response), 0);
    server.stop();
    ASSERT_EQ(server.requests().size(), 2u);
    // The second recorded request is the content-manager one, and its host header must put the
    // IPv6 address back in brackets.
    EXPECT_NE(server.requests()[1].find("host: [::1]\r\n"), std::string::npos) << server.requests()[1];
}

}  // namespace
