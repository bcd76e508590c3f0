/*
 * Gets a password in one of four ways: the value given with --password, an environment variable
 * named by --password-env, the first line of the file named by --password-file, or an echo-free
 * prompt when no option was given and stdin is a terminal. add accepts a single option and read
 * dispatches on it. The file and prompt paths read at most kMaxPassword bytes into a stack buffer
 * that is cleansed afterwards, and keep only the text before the first newline. SecretText and
 * PasswordInput both pass their strings through wipe when destroyed.
 */
#include "PasswordInput.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kMaxPassword = 4096;

void wipe(std::string& s) {
    // The whole capacity is cleansed, not just the size, so bytes left behind by an earlier,
    // longer value are cleared too; &s[0] is only taken when there is storage to point at.
    if (s.capacity() > 0) OPENSSL_cleanse(&s[0], s.capacity());
    s.clear();
}

// Keeps the bytes up to the first line end; the buffer is wiped by the caller.
void takeFirstLine(const char* bytes, size_t n, std::string& out) {
    size_t end = 0;
    while (end < n && bytes[end] != '\n') ++end;
    // A CRLF line end leaves no trailing '\r': "abc\r\ndef" stops at index 4, steps back to 3, and
    // gives "abc".
    if (end > 0 && bytes[end - 1] == '\r') --end;
    out.assign(bytes, end);
}

bool readFirstLine(const std::string& path, std::string& out, std::string& error) {
    // No stream buffer: the file's bytes stay in one buffer that is wiped.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read the password file " + path;
        return false;
    }
    char buffer[kMaxPassword];
    size_t n = 0;
    // The loop stops when the buffer is full, at end of file or on an error. A file longer than
    // kMaxPassword bytes is cut there without complaint, and a first line with no newline is taken
    // whole.
    while (n < sizeof buffer) {
        ssize_t got = ::read(fd, buffer + n, sizeof buffer - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    ::close(fd);
    // Reserving kMaxPassword first means the assign of at most that many bytes never reallocates,
    // so wipe's cleanse of the capacity covers every byte the string held.
    out.reserve(kMaxPassword);
    takeFirstLine(buffer, n, out);
    OPENSSL_cleanse(buffer, sizeof buffer);
    return true;
}

// Written only by noteSignal and read by prompt's loop; volatile sig_atomic_t is the type a signal
// handler may safely store into.
volatile sig_atomic_t g_interrupted = 0;

void noteSignal(int signal) { g_interrupted = signal; }

// Reads one line from the terminal on stdin with echo off. A signal on the
// way (Ctrl-C) restores the terminal before it takes effect.
bool prompt(std::string& out, std::string& error) {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
        error = "cannot switch the terminal's echo off";
        return false;
    }
    const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
    struct sigaction previous[sizeof signals / sizeof signals[0]];
    struct sigaction catcher {};
    // Without SA_RESTART the blocked read fails with EINTR. The continue then goes back to the
    // loop condition, which sees g_interrupted and stops reading.
    catcher.sa_handler = noteSignal;  // no SA_RESTART: the read returns
    sigemptyset(&catcher.sa_mask);
    g_interrupted = 0;
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) ::sigaction(signals[i], &catcher, &previous[i]);

    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // ECHONL still echoes the newline, so the cursor moves down after Enter even though the typed
    // characters stay hidden.
    quiet.c_lflag |= ECHONL;
    // Echo off before the prompt shows: what is typed after it is never echoed.
    bool ok = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (ok) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
    } else {
        error = "cannot switch the terminal's echo off";
    }

    char buffer[kMaxPassword];
    size_t n = 0;
    bool ended = false;
    // One byte per read, so nothing after the newline is taken from stdin.
    while (ok && !g_interrupted && n < sizeof buffer) {
        char c = 0;
        ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        buffer[n++] = c;
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) ::sigaction(signals[i], &previous[i], nullptr);

    // Input that ended without a newline (end of file or a full buffer) got no echoed newline, so
    // one is printed here.
    if (ok && !ended && !g_interrupted) std::fputs("\n", stderr);
    if (ok && !g_interrupted) {
        out.reserve(kMaxPassword);
        takeFirstLine(buffer, n, out);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (g_interrupted) {
        ::raise(g_interrupted);  // its own disposition again, with the terminal back as it was
        error = "interrupted";
        return false;
    }
    return ok;
}

}  // namespace

SecretText::~SecretText() { wipe(value); }

PasswordInput::~PasswordInput() { wipe(m_value); }

bool PasswordInput::isOption(const std::string& name) {
    return name == "--password" || name == "--password-file" || name == "--password-env";
}

bool PasswordInput::add(const std::string& name, const std::string& value, std::string& error) {
    // A second password option is refused even when it repeats the first one's name.
    if (!m_option.empty()) {
        error = "give the password once: --password-file, --password-env or --password";
        return false;
    }
    m_option = name;
    m_value = value;
    return true;
}

bool PasswordInput::read(SecretText& password, std::string& error) const {
    // The previous contents are wiped before being overwritten; an option that fails leaves the
    // value empty.
    wipe(password.value);
    if (m_option == "--password") {
        password.value = m_value;
        return true;
    }
    if (m_option == "--password-env") {
        const char* value = std::getenv(m_value.c_str());
        if (!value) {
            error = "the environment variable " + m_value + " is not set";
            return false;
        }
        password.value = value;
        return true;
    }
    if (m_option == "--password-file") return readFirstLine(m_value, password.value, error);
    // With no option given, the prompt is only tried on a terminal, so a pipe or redirected stdin
    // gets an error instead of a hanging read.
    if (!::isatty(STDIN_FILENO)) {
        error = "no password: give --password-file PATH or --password-env VAR, or run on a terminal to be asked";
        return false;
    }
    return prompt(password.value, error);
}
