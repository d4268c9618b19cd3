// Writes a token state file for tests and the demo, and the factory public key lines the library's settings
// take. Options: kUsage.
#include "sim/fatcard/token_factory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/cli_args.h"

using namespace sim::fatcard;
namespace cli = talv::sim::cli;

namespace {

constexpr const char* kProgram = "fatcard-state";

constexpr const char* kUsage =
    "usage: fatcard-state (ready|blank) STATE_FILE [--factory-keys FILE] [--factory-from STATE_FILE]\n"
    "                     [--serial HEX16] [--label TEXT] [--user-pin PIN] [--seed N]\n"
    "Writes the state of a Fat token for the emulator (talv-usbhost's fat plug) to STATE_FILE, mode 0600.\n"
    "  ready                 an initialised token: label set, user PIN changed, an SM2 key pair and a\n"
    "                        self-signed certificate in container 1\n"
    "  blank                 a personalised token with empty files, before initialisation\n"
    "  --factory-keys FILE   also writes the token's factory public keys, the lines \"sm2.<version> <X||Y hex>\"\n"
    "                        and \"rsa.<version> <modulus hex>\" that the library reads from $TALV_FACTORY_KEYS\n"
    "                        or $XDG_CONFIG_HOME/talv/factory_keys\n"
    "  --factory-from STATE  takes the factory keys of another state file (tokens of one library set-up)\n"
    "  --serial HEX16        the serial number, 8 bytes as 16 hexadecimal digits\n"
    "  --label TEXT          the token's label, at most 32 bytes (ready tokens)\n"
    "  --user-pin PIN        the ready token's user PIN, 1 to 64 bytes (default 123456)\n"
    "  --seed N              a decimal seed that makes the token's random numbers repeatable (default 0:\n"
    "                        random numbers from the system)\n"
    "  -h, --help            this text\n";

// A symbolic link as the last path component is refused by O_NOFOLLOW, and a file that is already
// there is emptied first. Mode 0644, less the umask, applies only when the file is created. A
// short write counts as a failure, and close comes first in the return expression so that the
// descriptor is released even then.
bool writeText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && cli::isHelp(argv[1])) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The kind and the state file are positional, so a help option is looked for before this only
    // when it is the sole argument.
    if (argc < 3) return cli::refuse(kProgram, "the kind (ready or blank) and the state file are required");
    std::string kind = argv[1], statePath = argv[2], keysPath;
    if (kind != "ready" && kind != "blank") return cli::refuse(kProgram, "unknown kind " + kind + " (ready or blank)");
    TokenOptions options;
    // Options start at index 3 and are taken from left to right; a repeated one replaces the
    // earlier value.
    for (int i = 3; i < argc; ++i) {
        std::string option = argv[i];
        if (cli::isHelp(option)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Each remaining option takes a value, so a last word with nothing after it is refused
        // here before its name is looked at.
        if (i + 1 >= argc) return cli::refuse(kProgram, "unknown option or missing value: " + option);
        // Moves the index past the value, which is why a value may itself begin with dashes.
        std::string value = argv[++i];
        if (option == "--factory-keys") {
            keysPath = value;
        } else if (option == "--factory-from") {
            CardState other;
            if (!other.load(value)) return cli::refuse(kProgram, "--factory-from " + value + ": not a readable state file");
            options.factoryKey = other.factorySmKey;
            // The RSA key is taken over only if the other state has a modulus; otherwise the
            // option keeps its default.
            if (!other.factoryRsaKey.n.empty()) options.factoryRsaKey = other.factoryRsaKey;
        } else if (option == "--serial") {
            bool ok = true;
            Bytes serial = fromHex(value, &ok);
            // Both tests are needed: fourteen valid digits parse without error but give only 7
            // bytes.
            if (!ok || serial.size() != 8)
                return cli::refuse(kProgram, "--serial " + value + ": not 8 bytes in 16 hexadecimal digits");
            options.serial = serial;
        } else if (option == "--label") {
            // The limit counts bytes, not characters: eleven characters of three UTF-8 bytes each
            // make 33 and are refused.
            if (value.size() > 32) return cli::refuse(kProgram, "--label " + value + ": longer than 32 bytes");
            options.label = value;
        } else if (option == "--user-pin") {
            // The PIN itself is never echoed.
            if (value.empty() || value.size() > 64) return cli::refuse(kProgram, "--user-pin: the PIN must have 1 to 64 bytes");
            options.userPin = value;
        } else if (option == "--seed") {
            auto seed = cli::parseNumber(value, 0, UINT64_MAX);
            if (!seed) return cli::refuse(kProgram, "--seed " + value + ": not a decimal number");
            options.randomSeed = *seed;
        } else {
            return cli::refuse(kProgram, "unknown option " + option);
        }
    }
    // The token is built only after all options have been accepted, so a refused command line
    // leaves both output files as they were.
    CardState state = kind == "ready" ? readyToken(options) : blankToken(options);
    if (!state.save(statePath)) {
        std::fprintf(stderr, "%s: cannot write %s\n", kProgram, statePath.c_str());
        return 1;
    }
    // The keys are read from the finished state rather than from the options, so they match the
    // saved token with or without --factory-from. The state file is written first and stays in
    // place if this step fails.
    if (!keysPath.empty() && !writeText(keysPath, factoryPublicKeys(state))) {
        std::fprintf(stderr, "%s: cannot write %s\n", kProgram, keysPath.c_str());
        return 1;
    }
    return 0;
}
