#include "CskCommands.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "PasswordInput.h"
#include "keys/CSKStoreAdmin.h"
#include "core/ProviderConfiguration.h"

namespace {

void cskUsage() {
    std::fputs(
        "usage: vskctl csk create --file F [PASSWORD] [--cipher NAME]\n"
        "       vskctl csk rotate --file F [PASSWORD] [--cipher NAME] [--force]\n"
        "       vskctl csk list   --file F [PASSWORD] [--lifetime DAYS]\n",
        stderr);
    std::fputs(PasswordInput::kUsage, stderr);
    std::fputs(
        "Ciphers: aes-128-cbc, aes-256-cbc (default), des-ede3-cbc, des-cbc, rc4, rc4-40, rc2-cbc, rc2-40-cbc\n"
        "(rc4-40 and rc2-40-cbc are weak, kept only for peers that know nothing else).\n"
        "rotate refuses a store without keys or with keys it cannot read; --force starts over with the keys\n"
        "it can read and keeps the old file beside the store.\n"
        "New keys are sealed as V4 blocks when the installation's FIPS policy is on (VSK_INSTALL_DIR),\n"
        "as V3 blocks otherwise.\n",
        stderr);
}

std::optional<int32_t> parseDays(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > INT_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace

int commandCsk(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    if (!args.empty() && args[0] == "csk") args.erase(args.begin());
    if (args.empty()) {
        cskUsage();
        return 2;
    }
    const std::string verb = args[0];
    std::map<std::string, std::string> options;
    bool force = false;
    PasswordInput passwordInput;
    std::string error;
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (name == "--force" && verb == "rotate" && !force) {
            force = true;
            --i;  // a flag: no value follows
            continue;
        }
        bool known = name == "--file" || PasswordInput::isOption(name) || name == "--cipher" || name == "--lifetime";
        if (!known || i + 1 >= args.size() || options.count(name)) {
            std::fprintf(stderr, "vskctl csk: unexpected or incomplete option '%s'\n", name.c_str());
            cskUsage();
            return 2;
        }
        if (PasswordInput::isOption(name)) {
            if (!passwordInput.add(name, args[i + 1], error)) {
                std::fprintf(stderr, "vskctl csk: %s\n", error.c_str());
                return 2;
            }
            continue;
        }
        options[name] = args[i + 1];
    }
    bool listing = verb == "list";
    if ((verb != "create" && verb != "rotate" && !listing) || !options.count("--file") ||
        (listing && options.count("--cipher")) || (!listing && options.count("--lifetime"))) {
        cskUsage();
        return 2;
    }
    SecretText password;
    if (!passwordInput.read(password, error)) {
        std::fprintf(stderr, "vskctl csk: %s\n", error.c_str());
        return 2;
    }
    std::optional<int32_t> lifetime;
    if (options.count("--lifetime")) {
        lifetime = parseDays(options["--lifetime"]);
        if (!lifetime) {
            std::fprintf(stderr, "vskctl csk: --lifetime takes a number of days\n");
            return 2;
        }
    }
    // The operator names the file from the current directory.
    std::error_code ec;
    std::string file = std::filesystem::absolute(options["--file"], ec).string();
    if (ec) file = options["--file"];
    std::string cipher = options.count("--cipher") ? options["--cipher"] : CSKStoreAdmin::kDefaultCipher;

    ProviderConfiguration::initialiseCrypto();
    CSKStoreAdmin admin;
    if (listing) {
        std::vector<CSKStoreAdmin::KeyInfo> keys;
        if (admin.list(file, password.value, lifetime, keys) != 0) {
            std::fprintf(stderr, "vskctl csk list: %s\n", admin.getLastErrorText().c_str());
            return 1;
        }
        for (const auto& k : keys) {
            std::string flags;
            if (k.current) flags += " current";
            if (k.expired) flags += " expired";
            std::printf("%s  %-12s  %s%s\n", k.id.c_str(), k.cipher.c_str(), k.creationTime.c_str(), flags.c_str());
        }
        return 0;
    }
    if (CSKStoreAdmin::isWeakCipher(cipher)) {
        std::fprintf(stderr,
                     "vskctl csk %s: warning: %s is a 40-bit cipher that can be broken by exhaustive search; use it only "
                     "for peers that know no other (the default is %s).\n",
                     verb.c_str(), cipher.c_str(), CSKStoreAdmin::kDefaultCipher);
    }
    std::string id;
    int32_t status = verb == "create" ? admin.create(file, password.value, cipher, &id)
                                      : admin.rotate(file, password.value, cipher, &id, force);
    if (status != 0) {
        std::fprintf(stderr, "vskctl csk %s: %s\n", verb.c_str(), admin.getLastErrorText().c_str());
        return 1;
    }
    if (!admin.setAsideFile().empty()) {
        std::fprintf(stderr, "vskctl csk rotate: the previous store file was kept as %s\n",
                     admin.setAsideFile().c_str());
    }
    std::printf("%s: new current CSK %s (%s) in %s\n", verb == "create" ? "created" : "rotated", id.c_str(),
                CSKStoreAdmin::cipherName(CSKStoreAdmin::cipherByName(cipher)), file.c_str());
    return 0;
}
