// Socket streams over a real plain socket to a loopback server: reads and
// writes, the time-out and cancel rules, and reads ended by a silent peer's
// time-out or by a cancel from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ScriptedServer.h"
#include "TestSupport.h"
#include "transport/DUXCrypto.h"
#include "transport/RVTKSocketNonSSL.h"
#include "transport/RavbusTKSocketInputStream.h"
#include "transport/RVTKSocketOutputStream.h"

namespace {

using Clock = std::chrono::steady_clock;
using vsktest::ScriptedServer;

using vsktest::secondsSince;

// A plain socket connected to the server.
std::unique_ptr<RVTKSocketNonSSL> connectTo(const ScriptedServer& server) {
    RVTKSocketAddress address;
    // The resolve result is checked with EXPECT, so on failure Open still runs with whatever
    // address holds.
    EXPECT_TRUE(DUXCrypto::VSK_ResolveAddress(server.host(), static_cast<uint32_t>(server.port()), &address));
    auto socket = std::make_unique<RVTKSocketNonSSL>();
    socket->Open(static_cast<uint32_t>(server.port()), address);
    return socket;
}

TEST(SocketStream, WritesReachThePeerAndReadsEndWithItsClose) {
    ScriptedServer server([](ScriptedServer::Connection& c) {
        std::string got = c.readRequest();
        c.send("echo:" + got);
    });
    auto socket = connectTo(server);
    WZSOutputStream* out = socket->getOutputStream();
    WZSInputStream* in = socket->getInputStream();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    // Repeated calls return the same pointer, so callers must not delete the stream.
    EXPECT_EQ(socket->getInputStream(), in) << "the socket hands out the one stream it owns";
    // A 10-second time-out keeps the read loop below from hanging if the peer never closes.
    ASSERT_TRUE(in->setTimeout(10));

    // The two writes carry 16 and 24 bytes, the 40 bytes the server echoes back after its prefix.
    out->write("GET / HTTP/1.1\r\n", 16);
    out->write("Content-Length: 3\r\n\r\nabc", 24);
    // A zero-length write must be accepted without effect.
    out->write("", 0);
    out->flush();

    std::vector<uint8_t> received;
    // Each read appends up to 7 bytes to received and returns a positive count until the peer
    // closes.
    while (in->read(received, 7) > 0) {
    }
    EXPECT_EQ(std::string(received.begin(), received.end()), "echo:GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    char byte;
    // Once the peer has closed, the pointer-based read returns -1 again, not an exception.
    EXPECT_EQ(in->read(&byte, 1), -1) << "after the peer's close every read is the end";
    server.stop();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
}

TEST(SocketStream, TimeoutAndCancelModeRules) {
    ScriptedServer server([](ScriptedServer::Connection& c) { c.holdUntilClosed(); });
    auto socket = connectTo(server);
    WZSInputStream* in = socket->getInputStream();

    // Fresh: no time-out, cancel possible, cancel refused until cancel mode.
    EXPECT_TRUE(in->canTimeout());
    EXPECT_EQ(in->getTimeout(), 0);
    EXPECT_TRUE(in->canCancel());
    EXPECT_FALSE(in->getCancel());
    // cancel is only legal in cancel mode, so a fresh stream throws.
    EXPECT_THROW(in->cancel(), DUXIllegalStateError);

    // A time-out installs the wait callback and rules cancel out.
    EXPECT_TRUE(in->setTimeout(30));
    EXPECT_EQ(in->getTimeout(), 30);
    // The time-out is installed on the socket as a wait time-out, with the stream itself as the
    // callback argument.
    EXPECT_EQ(socket->getWaitTimeout(), 30u);
    EXPECT_EQ(socket->getWaitCallbackArgument(), in);
    EXPECT_FALSE(in->canCancel());
    // Time-out mode and cancel mode exclude each other; turning on cancel while a time-out is set
    // throws.
    EXPECT_THROW(in->setCancel(true), DUXUnsupportedOperationError);

    // Below one second removes it again.
    EXPECT_FALSE(in->setTimeout(0));
    EXPECT_EQ(socket->getWaitCallback(), nullptr);
    EXPECT_EQ(socket->getWaitTimeout(), 0u);

    // Cancel mode polls every second and hides the time-out.
    EXPECT_TRUE(in->setCancel(true));
    EXPECT_TRUE(in->getCancel());
    // Cancel mode installs a 1-second wait so a pending cancel is noticed at the next expiry.
    EXPECT_EQ(socket->getWaitTimeout(), 1u);
    EXPECT_EQ(in->getTimeout(), 0);
    EXPECT_FALSE(in->canTimeout());
    EXPECT_TRUE(in->canCancel());
    EXPECT_THROW(in->setTimeout(5), DUXUnsupportedOperationError);
    // A zero time-out in cancel mode does not throw, unlike a positive one, but leaves the
    // 1-second wait in place.
    EXPECT_FALSE(in->setTimeout(0)) << "in cancel mode setTimeout answers false and leaves the callback";
    EXPECT_EQ(socket->getWaitTimeout(), 1u);
    EXPECT_NO_THROW(in->cancel());

    // Leaving cancel mode removes the callback, after which cancel is illegal again.
    EXPECT_TRUE(in->setCancel(false));
    EXPECT_FALSE(in->getCancel());
    EXPECT_EQ(socket->getWaitCallback(), nullptr);
    EXPECT_THROW(in->cancel(), DUXIllegalStateError);
}

TEST(SocketStream, MissingSocketOrStreamIsAnAssertion) {
    // A stream built without a socket fails its assertion on the first read; the exact text is
    // part of the contract.
    RavbusTKSocketInputStream in(nullptr);
    char byte;
    try {
        in.read(&byte, 1);
        ADD_FAILURE() << "read without a socket";
    } catch (const DUXAssertError& e) {
        EXPECT_EQ(e.getText(), "DUX_ASSERT(m_mp_soap_socket);");
    }
    RVTKSocketOutputStream out(nullptr);
    EXPECT_THROW(out.write("x", 1), DUXAssertError);
    try {
        // The static time-out handler asserts its instance argument, which the socket passes back
        // as the callback argument.
        RavbusTKSocketInputStream::timeoutHandler(nullptr);
        ADD_FAILURE() << "handler without a stream";
    } catch (const DUXAssertError& e) {
        EXPECT_EQ(e.getText(), "DUX_ASSERT(instancePointer);");
    }
}

TEST(SocketStream, SilentPeerTimesOutAfterTheConfiguredSeconds) {
    ScriptedServer server([](ScriptedServer::Connection& c) { c.holdUntilClosed(); });
    auto socket = connectTo(server);
    WZSInputStream* in = socket->getInputStream();
    in->setTimeout(2);
    char buffer[16];
    const auto start = Clock::now();
    // A silent peer ends the read with a time-out exception, not a return value.
    EXPECT_THROW(in->read(buffer, sizeof buffer), WZSIOTimeoutException);
    const double waited = secondsSince(start);
    // About 2 seconds must pass, allowing 0.1 second of slack.
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 15.0);
}

TEST(SocketStream, CancelFromAnotherThreadEndsAReadAndIsCleared) {
    std::promise<void> sendNow;
    std::shared_future<void> sendSignal = sendNow.get_future().share();
    ScriptedServer server([sendSignal](ScriptedServer::Connection& c) {
        // Polling every 100 ms lets the handler leave when the server stops, even if sendNow is
        // never set.
        while (sendSignal.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready && !c.stopping()) {
        }
        c.send("x");
        c.holdUntilClosed();
    });
    auto socket = connectTo(server);
    WZSInputStream* in = socket->getInputStream();
    ASSERT_TRUE(in->setCancel(true));

    Clock::time_point cancelledAt;
    std::thread canceller([&] {
        // The delay makes sure the read below is already blocked when the cancel arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancelledAt = Clock::now();
        in->cancel();
    });
    char buffer[16];
    EXPECT_THROW(in->read(buffer, sizeof buffer), WZSIOCancelException);
    const auto readEndedAt = Clock::now();
    canceller.join();
    const double afterCancel = std::chrono::duration<double>(readEndedAt - cancelledAt).count();
    EXPECT_GE(afterCancel, 0.0) << "the read ended only after the cancel";
    // A cancel is only seen at a 1-second expiry, so the read should end within about a second; 5
    // seconds allows for slow machines.
    EXPECT_LT(afterCancel, 5.0) << "a cancel ends the read at the next one-second expiry";

    // The request was used up: the next read waits for data instead of failing.
    sendNow.set_value();
    EXPECT_EQ(in->read(buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(in->getCancel());
}

}  // namespace
