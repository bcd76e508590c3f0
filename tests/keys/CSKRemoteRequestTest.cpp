// The CSK request to the content manager against a loopback content manager:
// the URI rules, the bytes on the wire, failover, faults, and the limits on
// how often and under which lock the content manager is asked.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CSKIdentityFixture.h"
#include "CSKStoreTestSupport.h"
#include "ContentManagerPeer.h"
#include "TlsTestPki.h"
#include "keys/CSKRemoteRequest.h"
#include "keys/CSKRequestGate.h"
#include "keys/CSKStoreReader.h"
#include "keys/OpenSSLCSKEncodingImpl.h"

namespace {

using Fault = vsktest::ContentManagerPeer::Fault;
// Trace channels that expected messages are looked up on; each fault row names the one its message
// appears on.
const int kIndex0 = vsklog::kAudit;
const int kIndex3 = vsklog::kAuditPersistent;
// Every expected trace in this file is attributed to this source.
const char kName[] = "CSKStoreReader::_requestRemoteCSKFromURI";
const char kPassword[] = "store-pass";

// Returns n random bytes, NULs included, compared byte for byte with what the store hands back.
std::string randomKey(size_t n) {
    std::string k(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&k[0]), static_cast<int>(n));
    return k;
}

// Points at the refusing loopback port with the usual path, so connecting fails and the next URI
// is tried.
std::string refusingUri() {
    return "http://127.0.0.1:" + std::to_string(vsktest::refusingLoopbackPort()) + "/p2pd/servlet/dispatch";
}

class CSKRemoteRequestTest : public csktest::CSKIdentityTest {
protected:
    // Each reader uses the test password, the given URIs in failover order and an encoder bound to
    // the fixture's manager. The last two strings reach the content manager joined as
    // "en-us|INSTALLID_42".
    std::unique_ptr<CSKStoreReader> store(const std::vector<std::string>& uris, bool cached = true,
                                          const std::string& file = "csk.store") {
        return std::make_unique<CSKStoreReader>(install.path(file), kPassword, 3650, cached, uris,
                                                std::make_unique<OpenSSLCSKEncodingImpl>(&manager), "en-us",
                                                "INSTALLID_42");
    }
    // An empty string stands for a null entry, so a failed lookup never equals a key from
    // randomKey with n above zero.
    std::string keyOf(const std::shared_ptr<const CskEntry>& e) {
        return e ? std::string(reinterpret_cast<const char*>(e->key()), e->keyLength()) : "";
    }
};

// The scheme is matched without regard to case and leading blanks are skipped. An absent port
// becomes 80 or 443, and IPv6 brackets are stripped. A port must be all digits in 1..65535, a path
// is required, and a CR, LF or space anywhere is refused.
TEST(CSKRemoteURITest, UriRules) {
    struct Case {
        const char* uri;
        bool ok;
        bool secure;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://cm.example:9300/p2pd/servlet/dispatch", true, false, "cm.example", 9300, "/p2pd/servlet/dispatch"},
        {"http://cm.example/p", true, false, "cm.example", 80, "/p"},
        {"HTTP://cm.example/p", true, false, "cm.example", 80, "/p"},
        {"https://cm.example/p", true, true, "cm.example", 443, "/p"},
        {"HttpS://cm.example:9443/a/b", true, true, "cm.example", 9443, "/a/b"},
        {"  \thttps://cm.example:1/", true, true, "cm.example", 1, "/"},
        {"http://[::1]:8080/p", true, false, "::1", 8080, "/p"},
        {"ftp://cm.example/p", false, false, "", 0, ""},   // no port to take by default
        {"cm.example:80/p", false, false, "", 0, ""},      // no "//"
        {"http://cm.example:80", false, false, "", 0, ""},  // no path
        {"http://cm.example", false, false, "", 0, ""},
        {"http://:80/p", false, false, "", 0, ""},
        {"http://cm.example:0/p", false, false, "", 0, ""},
        {"http://cm.example:65536/p", false, false, "", 0, ""},
        {"http://cm.example:80x/p", false, false, "", 0, ""},
        {"http://cm.example:80/p\r\nX-Injected: 1", false, false, "", 0, ""},
        {"http://cm.example:80/p q", false, false, "", 0, ""},
    };
    // One capture spans every case, so the checks after the loop see the traces of all rejected
    // URIs.
    csktest::TraceCapture traces;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        CSKRemoteRequest::Endpoint e;
        vsk::Status status = CSKRemoteRequest::parseURI(c.uri, e);
        EXPECT_EQ(status.isOk(), c.ok);
        if (!c.ok) {
            // Every rejected form yields the same code and message, whatever the reason.
            EXPECT_EQ(status.code(), -13);
            EXPECT_EQ(status.message().getId(), 0x9574B3A4u);
            continue;
        }
        EXPECT_EQ(e.secure, c.secure);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.path, c.path);
    }
    // The test requires a trace for the ftp URI and none for the one without "//", so only some
    // rejections are traced.
    EXPECT_TRUE(traces.has(kIndex3, kName, "The URL 'ftp://cm.example/p' was bad when attempting to make a CSK request."));
    EXPECT_FALSE(traces.has(kIndex3, kName, "The URL 'cm.example:80/p' was bad when attempting to make a CSK request."));
}

// The first join for an id becomes the leader and later joins get the same flight object. A failed
// finish is remembered per id, so a later join finds the flight already finished.
TEST(CSKRequestGateTest, OverlappingCallersShareAFlightAndFailuresAreRememberedPerIdWithinABound) {
    CSKRequestGate gate;
    const vsk::Status failed(-13, CCryptoMessage(0x957F18EB));
    bool leader = false;
    auto first = gate.join("id-a", leader);
    EXPECT_TRUE(leader);
    auto second = gate.join("id-a", leader);
    EXPECT_FALSE(leader);
    EXPECT_EQ(first, second);
    // The waiter blocks on the shared flight while finish runs on this thread; joining it shows
    // wait returns once the flight is finished.
    std::thread waiter([&] { CSKRequestGate::wait(*second); });
    gate.finish("id-a", first, failed, nullptr);
    waiter.join();
    EXPECT_EQ(second->status.code(), -13);
    // Remembered: asking again answers at once, without a new exchange.
    EXPECT_EQ(gate.recentFailure("id-a").message().getId(), 0x957F18EBu);
    auto third = gate.join("id-a", leader);
    EXPECT_FALSE(leader);
    EXPECT_TRUE(third->finished);
    // The current CSK (empty id) is never held back.
    auto current = gate.join("", leader);
    ASSERT_TRUE(leader);
    gate.finish("", current, failed, nullptr);
    EXPECT_TRUE(gate.recentFailure("").isOk());
    // Made-up ids cannot grow it without bound.
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "made-up-" + std::to_string(i);
        auto f = gate.join(id, leader);
        ASSERT_TRUE(leader);
        gate.finish(id, f, failed, nullptr);
    }
    EXPECT_EQ(gate.rememberedFailures(), CSKRequestGate::kMaxRememberedFailures);
    EXPECT_FALSE(gate.recentFailure("made-up-999").isOk());
}

TEST_F(CSKRemoteRequestTest, EmptyStoreGetsTheCurrentKeyWithTheExactRequestAndSavesIt) {
    vsktest::ContentManagerPeer cm(caPem);
    ASSERT_TRUE(cm.ok());
    const std::string key = randomKey(32);
    const std::string id = cm.addKey("aes-256-cbc", key);
    csktest::TraceCapture traces;
    auto s = store({cm.uri()});
    ASSERT_EQ(s->init().code(), 0);
    EXPECT_EQ(keyOf(s->getCSK()), key);

    // init alone makes exactly one request. The signature check and record parse are done by the
    // peer, and the empty id asks for the current key.
    ASSERT_EQ(cm.requestCount(), 1u);
    const auto request = cm.requests()[0];
    EXPECT_TRUE(request.signatureVerified);
    EXPECT_TRUE(request.recordParsed);
    EXPECT_EQ(request.id, "");
    EXPECT_EQ(request.names, "en-us|INSTALLID_42");
    EXPECT_EQ(request.address, OpenSSLCSKEncodingImpl::localIPv4Address());

    // The wire bytes: HTTP/1.0 header in this order, then the SOAP body.
    const std::string& http = request.rawHttp;
    // The header ends at the first blank line; everything after it is the body, whose size the
    // Content-Length must match.
    const size_t split = http.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string body = http.substr(split + 4);
    const std::string port = cm.uri().substr(17, cm.uri().find('/', 17) - 17);
    EXPECT_EQ(http.substr(0, split + 4),
              "POST /p2pd/servlet/dispatch HTTP/1.0\r\n"
              "SOAPAction: \"http://www.vskprovider.example/xmlns/prod/brevond/contentManagerService/201505/\"\r\n"
              "Content-Type: text/xml\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n"
              "Host: 127.0.0.1:" + port + "\r\n\r\n");
    // 42 is the length of the opening trustedValue tag, so valueAt is where the base64 value
    // starts. Swapping the value for "BLOB" lets the rest of the envelope be compared exactly,
    // including the space inside the closing tag.
    const size_t valueAt = body.find("<trustedValue xsi:type=\"xsd:base64Binary\">") + 42;
    const size_t valueEnd = body.find("</trustedValue >");
    ASSERT_NE(valueEnd, std::string::npos);
    EXPECT_EQ(body.substr(0, valueAt) + "BLOB" + body.substr(valueEnd),
              "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
              "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
              "xmlns:bus=\"http://www.vskprovider.example/schemas/ravbus/3/\">\n"
              "  <SOAP-ENV:Header>\n"
              "    <bus:ravbusHeader xsi:type=\"bus:ravbusHeader\">\n"
              "      <VSK xsi:nil=\"true\"/>\n"
              "      <VSKProtect xsi:type=\"bus:VSKProtect\">\n"
              "        <trustedValue xsi:type=\"xsd:base64Binary\">BLOB</trustedValue >\n"
              "        <serviceId xsi:type=\"xsd:string\">VSKconfig</serviceId>\n"
              "      </VSKProtect>\n"
              "    </bus:ravbusHeader>\n"
              "  </SOAP-ENV:Header>\n"
              "  <SOAP-ENV:Body>\n"
              "    <cm:query xmlns:cm=\"http://www.vskprovider.example/schemas/ravbus/3/\">\n"
              "      <search xsi:type=\"xsd:string\">/directory</search>\n"
              "      <properties xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cm:propEnum[1]\">\n"
              "        <item xsi:type=\"cm:propEnum\">commonSymmetricKey</item>\n"
              "      </properties>\n"
              "    </cm:query>\n"
              "  </SOAP-ENV:Body>\n"
              "</SOAP-ENV:Envelope>\n");

    EXPECT_TRUE(traces.has(kIndex3, kName, "Requesting the current CSK from " + cm.uri()));
    EXPECT_TRUE(traces.has(kIndex3, kName, "CSK was successfully obtained."));
    // Saved: a fresh reader of the file finds it as the current CSK.
    const csktest::FileView view = csktest::viewFile(install.path("csk.store"), kPassword);
    EXPECT_EQ(view.first, id);
    EXPECT_EQ(view.ids.size(), 1u);
}

TEST_F(CSKRemoteRequestTest, KeyByIdentifierIsFiledUnderItAndUnknownIdsAreNotAskedAgainSoon) {
    vsktest::ContentManagerPeer cm(caPem);
    ASSERT_TRUE(cm.ok());
    const std::string current = randomKey(16);
    cm.addKey("aes-128-cbc", current);
    auto s = store({cm.uri()});
    ASSERT_EQ(s->init().code(), 0);
    const std::string older = randomKey(24);
    // Added after init, so the store can only get it by asking for it by id.
    const std::string olderId = cm.addKey("des-ede3-cbc", older);

    // Asked twice, but the second answer comes from the store: the count below is init's request
    // plus one.
    EXPECT_EQ(keyOf(s->getCSK(olderId)), older);
    EXPECT_EQ(keyOf(s->getCSK(olderId)), older);
    EXPECT_EQ(s->getCSKCipher(olderId), EVP_des_ede3_cbc());
    ASSERT_EQ(cm.requestCount(), 2u);
    EXPECT_EQ(cm.requests()[1].id, olderId);
    EXPECT_EQ(keyOf(s->getCSK()), current) << "a key asked for by id does not become current";
    const csktest::FileView view = csktest::viewFile(install.path("csk.store"), kPassword);
    EXPECT_EQ(view.ids.size(), 2u);

    // An id the content manager does not have: one request, then none for a while.
    const std::string unknown = csktest::newKey()->identifier();
    // Ten lookups in all (getCSK and getCSKCipher five times each) make only one new request,
    // bringing the total to three; the rest are answered from the remembered failure.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(s->getCSK(unknown));
        EXPECT_FALSE(s->getCSKCipher(unknown));
    }
    EXPECT_EQ(cm.requestCount(), 3u);
    // The remembered failure carries the same message as the failure recorded in the gate test.
    EXPECT_EQ(s->getCSK(unknown).message().getId(), 0x957F18EBu);
}

TEST_F(CSKRemoteRequestTest, KeyWhoseIdentifierIsNotTheAskedOneIsRefused) {
    // An answer for `askedId` that carries another key (anyone holding this
    // server's certificate can make one).
    const std::string wrongKey = randomKey(16);
    // A fresh id that the encoded entry does not carry.
    const std::string askedId = csktest::newKey()->identifier();
    const std::string uri = "http://127.0.0.1:1/p";
    std::unique_ptr<CskEntry> entry;
    // What the peer would answer for askedId with wrongKey inside.
    OpenSSLCSKEncodingImpl encoder(&manager);
    // The entry is encrypted to the identity's public key with the default RSA padding. The first
    // EVP_PKEY_encrypt call only reports the output size.
    const std::string encoded = vsktest::encodeCskEntry(NID_aes_128_cbc, wrongKey, std::time(nullptr));
    std::string cipher;
    {
        vsk::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(idKey.get(), nullptr));
        size_t n = 0;
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(encoded.data()),
                                   encoded.size()), 1);
        cipher.resize(n);
        ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&cipher[0]), &n,
                                   reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size()), 1);
        cipher.resize(n);
    }
    // The two fixed bytes come before the ciphertext, making the raw answer handed to openAnswer.
    std::string answer = std::string("\x01\x00", 2) + cipher;
    const std::vector<uint8_t> r(answer.begin(), answer.end());
    std::mutex lock;
    // openAnswer gets bytes directly; the URI here is only passed along with them.
    CSKRemoteRequest::Context context{&encoder, &lock, "en-us", "INSTALLID_42"};
    // Decryption works, but the entry's identifier differs from askedId, so the entry is refused
    // and left null.
    EXPECT_EQ(CSKRemoteRequest::openAnswer(askedId, r, uri, context, entry).code(), -13);
    EXPECT_FALSE(entry);
    // The same answer for the current CSK (no identifier to check) is taken.
    EXPECT_EQ(CSKRemoteRequest::openAnswer("", r, uri, context, entry).code(), 0);
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->key()), entry->keyLength()), wrongKey);
}

// The refused URI fails, and first answers. The list is reordered with first in front while the
// others keep their order, and second is never asked.
TEST_F(CSKRemoteRequestTest, FailoverInListOrderAndTheUriThatAnsweredIsAskedFirstNextTime) {
    vsktest::ContentManagerPeer first(caPem), second(caPem);
    ASSERT_TRUE(first.ok() && second.ok());
    const std::string key = randomKey(32);
    first.addKey("aes-256-cbc", key);
    second.addKey("aes-256-cbc", key);
    const std::string refused = refusingUri();
    csktest::TraceCapture traces;
    auto s = store({refused, first.uri(), second.uri()});
    ASSERT_EQ(s->init().code(), 0);
    EXPECT_EQ(s->getCMURIs(), (std::vector<std::string>{first.uri(), refused, second.uri()}));
    EXPECT_EQ(first.requestCount(), 1u);
    EXPECT_EQ(second.requestCount(), 0u);
    EXPECT_TRUE(traces.has(kIndex3, kName, "An error occurred when attempting to make CSK HTTP request to '" + refused + "'"));

    // A later request goes straight to first; the trace checks show the refused URI was not tried
    // again.
    const std::string otherId = first.addKey("aes-128-cbc", randomKey(16));
    ASSERT_TRUE(s->getCSK(otherId));
    EXPECT_EQ(first.requestCount(), 2u);
    const std::string b64 = csktest::b64(otherId);
    EXPECT_TRUE(traces.has(kIndex3, kName, "Requesting CSK with ID '" + b64 + "' from " + first.uri()));
    EXPECT_FALSE(traces.has(kIndex3, kName, "Requesting CSK with ID '" + b64 + "' from " + refused));
}

// Each fault: its status, message and trace; nothing stored, the next URI tried.
TEST_F(CSKRemoteRequestTest, FaultsTable) {
    // "%U" in a trace text stands for the failing URI.
    struct Case {
        const char* name;
        Fault fault;
        uint32_t message;
        int index;
        std::string traceText;
    } cases[] = {
        {"refused", Fault::None, 0x95777FFB, kIndex3, "An error occurred when attempting to make CSK HTTP request to '%U'"},
        {"close mid-answer", Fault::CloseMidAnswer, 0x95777FFB, kIndex3,
         "An error occurred when attempting to make CSK HTTP request to '%U'"},
        {"answer past the cap", Fault::Oversized, 0x95777FFB, kIndex3,
         "An error occurred when attempting to make CSK HTTP request to '%U'"},
        {"HTTP 500", Fault::Http500, 0x95777FFB, kIndex3,
         "HTTP failure response code 500 was returned from server at '%U' when attempting to make a CSK request."},
        {"not XML", Fault::NotXml, 0x95777FFB, kIndex0, "Initial parsing of the response to a CSK request failed."},
        {"no value", Fault::NoValue, 0x95777FFB, kIndex0, "Parsing of the response to a CSK request failed."},
        {"not base64", Fault::NotBase64, 0x95777FFB, kIndex0, "Parsing of the response to a CSK request failed."},
        {"server error", Fault::ServerError, 0x957F18EB, kIndex0, "Server returned error: no such key"},
        {"other certificate", Fault::OtherCertificate, 0x9571E30B, kIndex0, "Could not decrypt the CSK response."},
        {"undecodable entry", Fault::UndecodableEntry, 0x95777FFB, kIndex0, "Could not decode the CSK response."},
    };
    // Each row gets fresh peers and its own store file, so no row sees another row's key or file.
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vsktest::ContentManagerPeer cm(caPem), next(caPem);
        ASSERT_TRUE(cm.ok() && next.ok());
        cm.addKey("aes-256-cbc", randomKey(32));
        next.addKey("aes-256-cbc", randomKey(32));
        // The "refused" row has no peer fault; its failure comes from the refusing port instead.
        const bool refused = c.fault == Fault::None;
        cm.setFault(c.fault);
        // The last URI's failure is the one reported: the same kind of failure.
        next.setFault(refused ? Fault::CloseMidAnswer : c.fault);
        const std::string uri = refused ? refusingUri() : cm.uri();
        const std::string file = "faults-" + std::to_string(row++) + ".store";
        csktest::TraceCapture traces;
        auto s = store({uri, next.uri()}, true, file);
        vsk::Status status = s->init();
        EXPECT_EQ(status.code(), -13);
        EXPECT_EQ(status.message().getId(), c.message) << status.message().format();
        std::string text = c.traceText;
        // Only the first "%U" is replaced: "...request to '%U'" becomes "...request to '" followed
        // by the failing URI and "'".
        if (text.find("%U") != std::string::npos) text.replace(text.find("%U"), 2, uri);
        EXPECT_TRUE(traces.has(c.index, kName, text)) << traces.dump();
        // Every fault here leads to the next URI being tried, and none of them creates the store
        // file.
        EXPECT_EQ(next.requestCount(), 1u) << "the next URI is tried";
        EXPECT_FALSE(vsktest::fileExists(install.path(file))) << "nothing stored";
    }
}

TEST_F(CSKRemoteRequestTest, StoreStaysUsableWhileTheContentManagerThinksAndOneExchangeServesAll) {
    vsktest::ContentManagerPeer cm(caPem);
    ASSERT_TRUE(cm.ok());
    const std::string current = randomKey(32);
    cm.addKey("aes-256-cbc", current);
    auto s = store({cm.uri()});
    ASSERT_EQ(s->init().code(), 0);
    const std::string wanted = randomKey(32);
    // The third argument false is passed to addKey for this key only.
    const std::string wantedId = cm.addKey("aes-256-cbc", wanted, false);
    cm.setFault(Fault::Hold);

    std::string got[3];
    std::vector<std::thread> waiting;
    waiting.emplace_back([&] { got[0] = keyOf(s->getCSK(wantedId)); });
    // Polls up to 500 times 10 ms for init's request plus the held one.
    for (int i = 0; i < 500 && cm.requestCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cm.requestCount(), 2u) << "the request is out";
    // The store lock is free meanwhile: local keys are handed out.
    EXPECT_EQ(keyOf(s->getCSK()), current);
    waiting.emplace_back([&] { got[1] = keyOf(s->getCSK(wantedId)); });
    waiting.emplace_back([&] { got[2] = keyOf(s->getCSK(wantedId)); });
    // Gives the two later callers time to join the held flight before it is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cm.release();
    for (auto& t : waiting) t.join();
    for (const std::string& k : got) EXPECT_EQ(k, wanted);
    // The three callers share one exchange: still init's request plus one.
    EXPECT_EQ(cm.requestCount(), 2u) << "one exchange for the three requests";
}

// The read time-out, shortened to two seconds.
TEST_F(CSKRemoteRequestTest, SilentContentManagerTimesOutAndNoFurtherUriIsTried) {
    // The silent peer is built with 120 as its second argument, next with the default.
    vsktest::ContentManagerPeer silent(caPem, 120), next(caPem);
    ASSERT_TRUE(silent.ok() && next.ok());
    silent.addKey("aes-256-cbc", randomKey(32));
    next.addKey("aes-256-cbc", randomKey(32));
    silent.setFault(Fault::Silent);
    csktest::TraceCapture traces;
    auto s = store({silent.uri(), next.uri()});
    // Must be set before init, the call that makes the first request.
    s->setRemoteReadTimeout(2);
    vsk::Status status = s->init();
    // A read timeout ends the request with its own code. Unlike the other faults, next is never
    // asked, and nothing is stored.
    EXPECT_EQ(status.code(), -54);
    EXPECT_EQ(status.message().getId(), 0x957E2B6Eu);
    EXPECT_EQ(next.requestCount(), 0u);
    EXPECT_TRUE(traces.has(kIndex3, kName,
                           "A socket read timed out while attempting to request the CSK from the remote CM at '" +
                               silent.uri() + "'."));
    EXPECT_TRUE(traces.has(kIndex3, kName,
                           "Could not request the CSK from the remote CM at '" + silent.uri() +
                               "' due to socket read timeout."));
    EXPECT_FALSE(vsktest::fileExists(install.path("csk.store")));
}

// Over TLS: a content manager whose certificate chains to a CA the
// installation's transport bundle holds answers; one whose CA is unknown is
// refused in the handshake, before any request is sent, and the next URI is
// tried.
TEST_F(CSKRemoteRequestTest, CurrentKeyOverTlsFromATrustedServerOnly) {
    ::mkdir(install.path("pki").c_str(), 0700);
    ::mkdir(install.path("other").c_str(), 0700);
    const auto pki = vsktest::TlsTestPki::make(install.path("pki"));
    const auto other = vsktest::TlsTestPki::make(install.path("other"), "Unknown CA");
    // Only the first PKI's CA goes into the installation's transport bundle.
    vsktest::writeFileText(install.path("configuration/transport-ca.pem"), vsktest::readFileText(pki.caPem));
    vsktest::TlsServerContext trusted(pki), untrusted(other);
    vsktest::ContentManagerPeer stranger(caPem, 120, untrusted.get()), cm(caPem, 120, trusted.get());
    ASSERT_TRUE(stranger.ok() && cm.ok());
    ASSERT_EQ(cm.uri().rfind("https://127.0.0.1:", 0), 0u);
    const std::string key = randomKey(32);
    const std::string id = cm.addKey("aes-256-cbc", key);
    stranger.addKey("aes-256-cbc", randomKey(32));
    csktest::TraceCapture traces;
    auto s = store({stranger.uri(), cm.uri()});
    ASSERT_EQ(s->init().code(), 0);
    EXPECT_EQ(keyOf(s->getCSK()), key);
    // stranger's handshake fails, so it records no request; the next URI supplies the key.
    EXPECT_EQ(stranger.requestCount(), 0u);
    // The server notes the refused handshake on its own thread.
    for (int i = 0; i < 100 && stranger.failedHandshakes() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(stranger.failedHandshakes(), 1);
    EXPECT_TRUE(traces.has(kIndex3, kName,
                           "An error occurred when attempting to make CSK HTTP request to '" + stranger.uri() + "'"));
    ASSERT_EQ(cm.requestCount(), 1u);
    EXPECT_TRUE(cm.requests()[0].signatureVerified);
    EXPECT_TRUE(cm.requests()[0].recordParsed);
    // The peer recorded the plaintext HTTP after TLS, and it starts the same way as over plain
    // HTTP.
    EXPECT_EQ(cm.requests()[0].rawHttp.rfind("POST /p2pd/servlet/dispatch HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(csktest::viewFile(install.path("csk.store"), kPassword).first, id);
}

// An identity an outside CA issued is renewed by that CA's operators: when it
// has expired, a CSK request fails with the encryption certificate's code
// before anything is sent to the content manager or the automatic CA.
TEST_F(CSKRemoteRequestTest, ExpiredIdentityOfAnOutsideCARefusesTheRequestWithoutTraffic) {
    // The copy's validity runs from 400 days ago to one minute ago, and it is re-signed by the CA
    // because changing the dates breaks the old signature.
    vsk::UniquePtr<X509> expired(X509_dup(idCert.get()));
    X509_gmtime_adj(X509_getm_notBefore(expired.get()), -86400L * 400);
    X509_gmtime_adj(X509_getm_notAfter(expired.get()), -60);
    ASSERT_TRUE(X509_sign(expired.get(), caKey.get(), EVP_sha256()));
    const std::string keystore = install.path("expired.p12");
    ASSERT_TRUE(p12test::writeP12(keystore, {{caCert.get(), caKey.get(), "ca"}, {expired.get(), idKey.get(), "encryption"}},
                                  "ks-pass"));
    vsktest::ContentManagerPeer cm(caPem), autoCa(caPem);
    ASSERT_TRUE(cm.ok() && autoCa.ok());
    cm.addKey("aes-256-cbc", randomKey(32));
    OpenSSLCertManager outside;
    ASSERT_EQ(outside.setCAKeystore(keystore, "ks-pass", false).code(), 0);
    // The automatic CA is a counting peer too, so any contact with it would show in its request
    // count.
    ASSERT_EQ(outside.setAutoCaInfo(autoCa.uri(), false, "", true).code(), 0);
    CSKStoreReader s(install.path("outside.store"), kPassword, 3650, true, {cm.uri()},
                     std::make_unique<OpenSSLCSKEncodingImpl>(&outside), "en-us", "INSTALLID_42");
    vsk::Status status = s.init();
    EXPECT_EQ(status.code(), -13);
    // The check fails before any traffic: neither peer got a request, and no store file was made.
    EXPECT_EQ(status.message().getId(), 0x95726467u) << status.message().format();
    EXPECT_EQ(cm.requestCount(), 0u);
    EXPECT_EQ(autoCa.requestCount(), 0u);
    EXPECT_FALSE(vsktest::fileExists(install.path("outside.store")));
}

}  // namespace
