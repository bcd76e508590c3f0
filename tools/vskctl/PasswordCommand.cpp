// vskctl password protect: the machine-bound form of a password, for the
// <password><value> elements of configuration files (with
// <encrypted>true</encrypted>). Only a process on this machine opens it.
#include <cstdio>
#include <string>

#include "CommandLine.h"
#include "PasswordInput.h"
#include "VskctlCommands.h"
#include "core/ProviderConfiguration.h"
#include "keys/SystemPasswordProtection.h"

int commandPasswordProtect(const ParsedArgs& args) {
    SecretText password;
    std::string error;
    if (!readPassword(args, password, error)) {
        std::fprintf(stderr, "vskctl password protect: %s\n", error.c_str());
        return 2;
    }
    if (password.value.empty()) {
        std::fputs("vskctl password protect: the password is empty\n", stderr);
        return 2;
    }
    ProviderConfiguration::initialiseCrypto();
    SystemPasswordProtection::Key key;
    if (!SystemPasswordProtection::systemProtectionKey(key)) {
        std::fputs("vskctl password protect: this machine's key cannot be made (is /etc/machine-id readable?)\n",
                   stderr);
        return 1;
    }
    std::string protectedText;
    if (SystemPasswordProtection::encryptSystemPassword(password.value, SystemPasswordProtection::kSystemKeyType, 0,
                                                        protectedText) != 0) {
        std::fputs("vskctl password protect: the password is too long to protect\n", stderr);
        return 1;
    }
    // What the provider will do with it: open it again, here, now.
    SecretText opened;
    if (SystemPasswordProtection::decryptSystemPassword(protectedText, opened.value) != 0 ||
        opened.value != password.value) {
        std::fprintf(stderr, "vskctl password protect: the provider on this machine could not open the result%s\n",
                     ProviderConfiguration::isFipsEnabled()
                         ? " (the FIPS policy is on: stored passwords are not decrypted under it; configure the "
                           "password in clear text in a file only the server's account may read)"
                         : "");
        return 1;
    }
    std::printf("%s\n", protectedText.c_str());
    return 0;
}
