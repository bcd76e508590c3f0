#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/VSKRandom.h"

namespace {

std::string take(size_t n) {
    std::string out(n, '\0');
    VSKRandom::publicBytes(reinterpret_cast<uint8_t*>(&out[0]), n);
    return out;
}

}  // namespace

// Values read ahead must never be handed out twice: not by one thread, not by
// two threads, and not by a parent and its forked child.
TEST(VSKRandomTest, ReadAheadNeverRepeatsAcrossCallsThreadsOrFork) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(take(10)).second) << "call " << i;
    std::string fromThread;
    std::thread([&] { fromThread = take(10); }).join();
    EXPECT_TRUE(seen.insert(fromThread).second);
    EXPECT_TRUE(seen.insert(take(VSKRandom::kPublicMax)).second);
    EXPECT_TRUE(seen.insert(take(VSKRandom::kPublicMax + 1)).second) << "larger requests still served";

    take(10);  // the buffer now holds bytes a child would inherit
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string bytes = take(16);
        ssize_t written = ::write(pipeEnds[1], bytes.data(), bytes.size());
        ::_exit(written == 16 ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string fromChild(16, '\0');
    ssize_t got = ::read(pipeEnds[0], &fromChild[0], fromChild.size());
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 16);
    EXPECT_NE(take(16), fromChild) << "the child handed out its parent's next bytes";
}
