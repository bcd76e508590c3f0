// Session cycles of every action through the C table: the shared recipe table
// holds (each check passes on a fresh token and fails on a damaged one), and
// many cycles of open, set-info, protect, unprotect, close leave the resident
// memory flat. LeakSanitizer (the sanitizer build) checks at exit that the
// cycles lost nothing.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ActionRecipes.h"

namespace {

namespace rc = vsktest::recipes;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Resident bytes of this process.
long residentBytes() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// Bytes the C heap hands out at the moment (every arena, mmapped blocks too).
long heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

long envCount(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return end && *end == '\0' && value > 0 ? value : fallback;
}

class SessionCycleTest : public vsktest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        m = rc::Materials::make(install.root());
    }
    rc::Materials m;
};

TEST_F(SessionCycleTest, EveryActionTheProviderBuildsHasARecipe) {
    std::string actions;
    ProviderSessionHandle fresh = open();
    ASSERT_EQ(getInfo(fresh, "<getInfoDocument><actions/></getInfoDocument>", &actions), 0);
    close(fresh);
    int listed = 0, built = 0;
    for (size_t at = 0; (at = actions.find("<action>", at)) != std::string::npos; ++listed) {
        at += 8;
        const std::string name = actions.substr(at, actions.find('<', at) - at);
        if (rc::find(name)) {
            ++built;
            continue;
        }
        // Without a recipe the provider must refuse the name, or the load tests miss an action.
        ProviderSessionHandle s = open();
        EXPECT_NE(setInfo(s, "<setInfoDocument><action>" + name + "</action></setInfoDocument>"), 0) << name;
        close(s);
    }
    EXPECT_EQ(listed, 22);
    EXPECT_EQ(built, static_cast<int>(rc::all().size())) << "every recipe names a listed action";
}

TEST_F(SessionCycleTest, EveryRecipeHoldsAndItsCheckCatchesDamage) {
    for (const rc::Recipe& r : rc::all()) {
        SCOPED_TRACE(r.action);
        rc::Sample first = rc::cycle(t, m, r, true);
        ASSERT_EQ(first.failure, "");
        if (r.deterministic) {
            EXPECT_EQ(rc::cycle(t, m, r, false).token, first.token) << "same settings and input, same token";
        }
        if (r.sameSession) {
            // The key lives with the session that made it.
            EXPECT_NE(rc::verifyLater(t, m, first), "");
            continue;
        }
        EXPECT_EQ(rc::verifyLater(t, m, first), "") << "a new session checks it too";
        if (first.token.empty()) continue;  // a decision or a file check: nothing to damage
        // Inside the token: some leading bytes (an IV, a version byte) are not
        // looked at, and a base64 text's last character may carry only padding bits.
        for (size_t at : {first.token.size() / 2, first.token.size() * 3 / 4}) {
            rc::Sample damaged = first;
            damaged.token[at] = static_cast<char>(damaged.token[at] ^ 0x04);
            if (r.shape == rc::Shape::kDeterministic) {
                EXPECT_NE(damaged.token, rc::cycle(t, m, r, false).token);
                continue;
            }
            EXPECT_NE(rc::verifyLater(t, m, damaged), "") << "damage at byte " << at << " went unnoticed";
        }
    }
}

// Open, set-info, protect, unprotect, close; VSK_SOAK_CYCLES per action.
TEST_F(SessionCycleTest, CyclesLoseNothingAndMemoryStaysFlat) {
    // Under the sanitizers a short run suffices: LeakSanitizer sees any loss.
    const long cycles = envCount("VSK_SOAK_CYCLES", kSanitized ? 200 : 2000);
    const long warmUp = std::min<long>(1000, cycles);
    auto run = [&](const char* phase, long from, long to) {
        for (const rc::Recipe& r : rc::all()) {
            const auto started = std::chrono::steady_clock::now();
            for (long i = from; i < to; ++i) {
                rc::Sample s = rc::cycle(t, m, r, true);
                if (!s.failure.empty()) {
                    ADD_FAILURE() << r.action << " cycle " << i << ": " << s.failure;
                    return false;
                }
            }
            if (std::getenv("VSK_SOAK_TIMES") && to > from)
                std::printf(
                    "[ soak ] %-8s %-16s %8.1f us/cycle\n", phase, r.action,
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() /
                        static_cast<double>(to - from));
        }
        return true;
    };
    ASSERT_TRUE(run("warm-up", 0, warmUp));
    const long residentAfterWarmUp = residentBytes(), heapAfterWarmUp = heapInUse();
    ASSERT_TRUE(run("steady", warmUp, cycles));
    const long residentAtEnd = residentBytes(), heapAtEnd = heapInUse();
    const long growth = residentAtEnd - residentAfterWarmUp, heapGrowth = heapAtEnd - heapAfterWarmUp;

    // What an open session costs, bare and configured for an action. The
    // resident delta reads 0 while the heap still has free pages from the
    // cycles; the heap in use says what the sessions hold.
    constexpr int kHeld = 2000;
    std::vector<ProviderSessionHandle> held;
    const long residentBefore = residentBytes(), heapBefore = heapInUse();
    for (int i = 0; i < kHeld; ++i) held.push_back(open());
    const long residentOpen = residentBytes(), heapOpen = heapInUse();
    const std::string doc = rc::setInfoDocument(*rc::find("CSKHMAC"), m);
    for (ProviderSessionHandle h : held) EXPECT_EQ(setInfo(h, doc), 0);
    const long residentConfigured = residentBytes(), heapConfigured = heapInUse();
    for (ProviderSessionHandle h : held) close(h);

    // The same for every action: the heap a configured session holds beyond a bare one.
    constexpr int kHeldEach = 200;
    std::vector<std::pair<std::string, long>> perAction;
    for (const rc::Recipe& r : rc::all()) {
        std::vector<ProviderSessionHandle> sessions;
        for (int i = 0; i < kHeldEach; ++i) sessions.push_back(open());
        const long bare = heapInUse();
        const std::string actionDoc = rc::setInfoDocument(r, m);
        bool configured = true;
        for (ProviderSessionHandle h : sessions) configured = setInfo(h, actionDoc) == 0 && configured;
        perAction.emplace_back(r.action, configured ? (heapInUse() - bare) / kHeldEach : -1);
        for (ProviderSessionHandle h : sessions) close(h);
    }

    std::printf("[ soak ] %ld cycles of each of %zu actions (%ld in all)\n", cycles, rc::all().size(),
                cycles * static_cast<long>(rc::all().size()));
    std::printf("[ soak ] resident after %ld cycles each: %ld KiB, at the end: %ld KiB, growth %ld KiB\n", warmUp,
                residentAfterWarmUp / 1024, residentAtEnd / 1024, growth / 1024);
    std::printf("[ soak ] heap in use after %ld cycles each: %ld KiB, at the end: %ld KiB, growth %ld bytes\n", warmUp,
                heapAfterWarmUp / 1024, heapAtEnd / 1024, heapGrowth);
    std::printf(
        "[ soak ] bytes per open session (%d held): resident %ld bare, %ld configured for CSKHMAC; "
        "heap %ld bare, %ld configured\n",
        kHeld, (residentOpen - residentBefore) / kHeld, (residentConfigured - residentBefore) / kHeld,
        (heapOpen - heapBefore) / kHeld, (heapConfigured - heapBefore) / kHeld);
    for (const auto& [action, bytes] : perAction) {
        if (bytes < 0) std::printf("[ soak ] heap per configured session: %-16s (set-info refused)\n", action.c_str());
        else std::printf("[ soak ] heap per configured session: %-16s %6ld bytes\n", action.c_str(), bytes);
    }
    if (kSanitized) {
        // Shadow memory, quarantine and the sanitizer's own allocator make these sizes meaningless.
        std::printf("[ soak ] sanitizer build: the sizes above mean nothing; LeakSanitizer checks at exit\n");
        return;
    }
    // A leak of a few bytes per cycle shows over the steady phase; allocator
    // caches settle within the warm-up.
    EXPECT_LT(growth, 8L << 20) << "resident memory grew by " << growth << " bytes after the warm-up";
    EXPECT_LT(heapGrowth, 256L << 10) << "the heap in use grew by " << heapGrowth << " bytes after the warm-up";
}

}  // namespace
