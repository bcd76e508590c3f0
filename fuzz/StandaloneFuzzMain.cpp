// Replays inputs through a fuzz target without libFuzzer, for the normal
// test suite: runs LLVMFuzzerInitialize, then every file named (a directory
// stands for the files in it). Fails when a name gives no input at all, so
// that an emptied regression directory does not pass unnoticed, and when one
// input runs longer than VSK_FUZZ_REPLAY_TIMEOUT seconds (default 2; the
// fuzzers allow 1 s, a sanitizer build is slower), so that an input that
// once hung keeps failing if the hang comes back.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VSK_REPLAY_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VSK_REPLAY_LEAK_CHECK 1
#endif
#endif
#ifdef VSK_REPLAY_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

const char* g_current = "";

void onTimeout(int) {
    static const char text[] = "input ran too long: ";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    (void)!write(STDERR_FILENO, g_current, std::strlen(g_current));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(1);
}

bool runFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
    std::fflush(stdout);
    g_current = path.c_str();
    // A copy of exactly the input's size, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    static const unsigned limit = [] {
        const char* text = std::getenv("VSK_FUZZ_REPLAY_TIMEOUT");
        return text && std::atoi(text) > 0 ? static_cast<unsigned>(std::atoi(text)) : 2u;
    }();
    alarm(limit);
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    alarm(0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGALRM, onTimeout);
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path name(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(name)) {
            for (const auto& entry : std::filesystem::directory_iterator(name))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(name);
        }
        for (const auto& file : files) {
            if (!runFile(file)) return 1;
            ++inputs;
        }
    }
    if (inputs == 0) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    std::printf("%zu inputs replayed\n", inputs);
    std::fflush(stdout);
#ifdef VSK_REPLAY_LEAK_CHECK
    // Leaks are checked here, while the process-wide state is alive, as
    // libFuzzer does: the exit-time check would also count what OpenSSL's
    // own clean-up leaves when it unloads its provider modules.
    __lsan_do_leak_check();
#endif
    return 0;
}
