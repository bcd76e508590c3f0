// How the csk and keystore commands take a password: --password P (readable
// by every user through ps and /proc/PID/cmdline), --password-file PATH (its
// first line), --password-env VAR, or, when none is given and stdin is a
// terminal, a prompt that does not echo.
#pragma once

#include <string>

// A password that is wiped when it goes.
struct SecretText {
    std::string value;

    SecretText() = default;
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
};

class PasswordInput {
public:
    // The usage lines' words for the choices.
    static constexpr const char* kUsage =
        "PASSWORD is --password-file PATH (its first line), --password-env VAR, or, with neither, a prompt on\n"
        "the terminal; --password P still works but shows the password to every user of the machine.\n";
    // The warning `--password` earns.
    static constexpr const char* kWarning =
        "vskctl: warning: --password puts the password on the command line, where every user of this machine "
        "can read it (ps, /proc/PID/cmdline); use --password-file PATH, --password-env VAR or the prompt "
        "instead\n";

    PasswordInput() = default;
    ~PasswordInput();  // --password's value is the password itself
    PasswordInput(const PasswordInput&) = delete;
    PasswordInput& operator=(const PasswordInput&) = delete;

    static bool isOption(const std::string& name);
    // Notes a password option; false with the reason when one was given already.
    bool add(const std::string& name, const std::string& value, std::string& error);
    // The password from the option given, or from the terminal when none
    // was; false with the reason in `error`.
    bool read(SecretText& password, std::string& error) const;

private:
    std::string m_option;
    std::string m_value;
};
