// Document actions through the C table, beside their floors:
//   CipherStream: 1 MiB in 64 KiB pieces into a file and the closing call
//     (the set-info before it is not timed); floor: the same AES-256-CBC pass
//     over 1 MiB in memory.
//     CipherStreamToDevNull and CipherStreamWithWrites split the difference
//     into the provider's own work (output to /dev/null, floor the cipher) and
//     the file system's (floor: the cipher plus write(2) to the same file).
//   ValidateURL: a 2 KiB web link checked against a domain list; floor: the
//     web-link pattern alone, matched by RE2.
//   ValidateURLHostile: relative links of 256 KiB to 1 MiB of nested segments
//     that fail at their last character (quadratic or worse for a
//     backtracking matcher); floor: the relative-link pattern alone. Linear
//     time shows as the O(N) fit and the per-size times.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchHost.h"
#include "TestSupport.h"
#include "keys/CSKStoreAdmin.h"
#include "keys/CSKStoreReader.h"
#include "documents/PersistentValidateURLAction.h"
#include "core/ProviderConfiguration.h"

namespace {

constexpr size_t kStreamLength = 1 << 20;
constexpr size_t kPieceLength = 64 * 1024;
constexpr size_t kURLLength = 2048;

struct Setup {
    vsktest::TempInstall install;
    std::string storeFile = install.path("csk.store");
    std::string streamFile = install.path("stream.bin");
    ProviderSessionHandle validate = nullptr;
    std::vector<uint8_t> data = std::vector<uint8_t>(kStreamLength, 0x5A);
    std::vector<uint8_t> key;
    std::string url;

    Setup() {
        const ProviderInterface& t = vskbench::table();
        CSKStoreAdmin admin;
        if (admin.create(storeFile, "pw", "aes-256-cbc") != 0) throw std::runtime_error(admin.getLastErrorText());

        if (t.ProviderOpenSession(&validate, nullptr) != 0) throw std::runtime_error("open session");
        const std::string doc = "<setInfoDocument><action>ValidateURL</action><configuration><CAFEnabled>true"
                                "</CAFEnabled><CAFValidDomains><CAFValidDomain>.example.com</CAFValidDomain>"
                                "<CAFValidDomain>reports.example.org:8443</CAFValidDomain></CAFValidDomains>"
                                "</configuration></setInfoDocument>";
        if (t.ProviderSetInfoDocument(validate, doc.c_str(), nullptr) != 0) throw std::runtime_error("set-info");
        url = "https://www.example.com/bi/v1/reports/";
        while (url.size() < kURLLength - 64) url += "folder-" + std::to_string(url.size()) + "/";
        url += "report.html?ui.action=run&ui.object=storeID(%22i0F2E%22)&run.outputFormat=HTML";
        url.resize(kURLLength, 'x');
        if (validateOnce(url) != 0) throw std::runtime_error("the benchmark URL is refused");

        key = vskbench::currentCskKey(storeFile);
    }

    int32_t validateOnce(const std::string& text) {
        ProviderBuffer in{reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())), text.size()}, out{nullptr, 0};
        return vskbench::table().ProviderProtectData(validate, &in, nullptr, nullptr, nullptr, &out, nullptr);
    }

    // A CipherStream session writing `file`, ready for its first piece.
    ProviderSessionHandle streamSession(const std::string& file) {
        const ProviderInterface& t = vskbench::table();
        ProviderSessionHandle s = nullptr;
        if (t.ProviderOpenSession(&s, nullptr) != 0) return nullptr;
        std::string doc = "<setInfoDocument><action>CipherStream</action><fileOutput>" + file +
                          "</fileOutput><csk><file>" + storeFile + "</file><cached>true</cached><lifetime>30"
                          "</lifetime><password><value>pw</value></password></csk></setInfoDocument>";
        if (t.ProviderSetInfoDocument(s, doc.c_str(), nullptr) != 0) {
            t.ProviderCloseSession(s, nullptr);
            return nullptr;
        }
        return s;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// What the web-link and relative-link patterns are compiled with by the action.
const RE2& floorPattern(const char* pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    return *new RE2(pattern, options);
}

// `toFile`: into a file of the temporary installation; otherwise into
// /dev/null, which leaves the provider's own cost beside the cipher.
void CipherStream_provider(benchmark::State& state, bool toFile) {
    Setup& s = setup();
    const std::string file = toFile ? s.streamFile : "/dev/null";
    const ProviderInterface& t = vskbench::table();
    const std::string finish = "<setInfoDocument><dataLocation>file</dataLocation></setInfoDocument>";
    for (auto _ : state) {
        state.PauseTiming();
        ProviderSessionHandle session = s.streamSession(file);
        state.ResumeTiming();
        bool ok = session != nullptr;
        for (size_t at = 0; ok && at < kStreamLength; at += kPieceLength) {
            ProviderBuffer in{s.data.data() + at, kPieceLength}, out{nullptr, 0};
            ok = t.ProviderProtectData(session, &in, nullptr, nullptr, nullptr, &out, nullptr) == 0;
        }
        // The finishing set-info is the shared document protocol's cost
        // (parsing and visitors), the same for every action: not timed.
        state.PauseTiming();
        ok = ok && t.ProviderSetInfoDocument(session, finish.c_str(), nullptr) == 0;
        state.ResumeTiming();
        ProviderBuffer none{nullptr, 0}, out{nullptr, 0};
        ok = ok && t.ProviderProtectData(session, &none, nullptr, nullptr, nullptr, &out, nullptr) == 0;
        state.PauseTiming();
        if (session) t.ProviderCloseSession(session, nullptr);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("stream failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStreamLength));
}

// `toFile`: the ciphertext also written to the same file with plain POSIX
// calls, the least any stream into a file costs.
void CipherStream_floor(benchmark::State& state, bool toFile) {
    Setup& s = setup();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(kPieceLength + 16);
    const uint8_t iv[16] = {7};
    EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        int n = 0;
        const int fd = toFile ? ::open(s.streamFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        bool ok = (!toFile || fd >= 0) && EVP_EncryptInit_ex2(ctx, nullptr, s.key.data(), iv, nullptr) == 1;
        for (size_t at = 0; ok && at < kStreamLength; at += kPieceLength) {
            ok = EVP_EncryptUpdate(ctx, out.data(), &n, s.data.data() + at, static_cast<int>(kPieceLength)) == 1 &&
                 (!toFile || ::write(fd, out.data(), static_cast<size_t>(n)) == n);
            benchmark::DoNotOptimize(out.data());
        }
        ok = ok && EVP_EncryptFinal_ex(ctx, out.data(), &n) == 1 &&
             (!toFile || ::write(fd, out.data(), static_cast<size_t>(n)) == n);
        if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError("cipher failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStreamLength));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void ValidateURL_provider(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        if (s.validateOnce(s.url) != 0) {
            state.SkipWithError("refused");
            break;
        }
    }
}

void ValidateURL_floor(benchmark::State& state) {
    Setup& s = setup();
    const RE2& web = floorPattern(PersistentValidateURLAction::kWebLinkPattern);
    for (auto _ : state) {
        if (!RE2::PartialMatch(s.url, web)) {
            state.SkipWithError("no match");
            break;
        }
    }
}

// "x" then "a/" repeated, ending in "//": every split of the nested segments
// is tried by a backtracking matcher before it gives up.
std::string hostileURL(size_t length) {
    std::string url = "x";
    while (url.size() + 2 < length) url += "a/";
    url += "/";
    return url;
}

void ValidateURLHostile_provider(benchmark::State& state) {
    Setup& s = setup();
    const std::string url = hostileURL(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (s.validateOnce(url) != VSK_E_FAIL) {
            state.SkipWithError("accepted");
            break;
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void ValidateURLHostile_floor(benchmark::State& state) {
    const std::string url = hostileURL(static_cast<size_t>(state.range(0)));
    const RE2& relative = floorPattern(PersistentValidateURLAction::kRelativeLinkPattern);
    for (auto _ : state) {
        if (RE2::PartialMatch(url, relative)) {
            state.SkipWithError("matched");
            break;
        }
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// The stated floor is the cipher alone; the two further pairs split the
// difference into the provider's own work and the file system's.
BENCHMARK_CAPTURE(CipherStream_provider, file, true)->Name("CipherStream/provider")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CipherStream_floor, cipher, false)->Name("CipherStream/floor")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CipherStream_provider, null, false)
    ->Name("CipherStreamToDevNull/provider")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CipherStream_floor, cipher, false)->Name("CipherStreamToDevNull/floor")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CipherStream_provider, file, true)
    ->Name("CipherStreamWithWrites/provider")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CipherStream_floor, write, true)->Name("CipherStreamWithWrites/floor")->Unit(benchmark::kMicrosecond);
BENCHMARK(ValidateURL_provider)->Name("ValidateURL/provider");
BENCHMARK(ValidateURL_floor)->Name("ValidateURL/floor");
BENCHMARK(ValidateURLHostile_provider)
    ->Name("ValidateURLHostile/provider")
    ->RangeMultiplier(2)
    ->Range(1 << 18, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ValidateURLHostile_floor)
    ->Name("ValidateURLHostile/floor")
    ->RangeMultiplier(2)
    ->Range(1 << 18, 1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
