// Writes a token state file for tests and the demo, and the factory public key lines the library's settings
// take. Usage:
//   fatcard-state (ready|blank) STATE_FILE [--factory-keys FILE] [--factory-from STATE_FILE]
//                 [--serial HEX16] [--label TEXT] [--user-pin PIN] [--seed N]
#include "sim/fatcard/token_factory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace sim::fatcard;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: fatcard-state (ready|blank) STATE_FILE [--factory-keys FILE] [--factory-from STATE_FILE]\n"
                 "                     [--serial HEX16] [--label TEXT] [--user-pin PIN] [--seed N]\n");
    return 2;
}

bool writeText(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string kind = argv[1], statePath = argv[2], keysPath;
    TokenOptions options;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--factory-keys") {
            keysPath = value;
        } else if (arg == "--factory-from") {
            CardState other;
            if (!other.load(value)) {
                std::fprintf(stderr, "fatcard-state: cannot read %s\n", value.c_str());
                return 1;
            }
            options.factoryKey = other.factorySmKey;
            if (!other.factoryRsaKey.n.empty()) options.factoryRsaKey = other.factoryRsaKey;
        } else if (arg == "--serial") {
            bool ok = true;
            Bytes serial = fromHex(value, &ok);
            if (!ok || serial.size() != 8) return usage();
            options.serial = serial;
        } else if (arg == "--label") {
            if (value.size() > 32) return usage();
            options.label = value;
        } else if (arg == "--user-pin") {
            if (value.empty() || value.size() > 64) return usage();
            options.userPin = value;
        } else if (arg == "--seed") {
            options.randomSeed = std::strtoull(value.c_str(), nullptr, 10);
        } else {
            return usage();
        }
    }
    if (kind != "ready" && kind != "blank") return usage();
    CardState state = kind == "ready" ? readyToken(options) : blankToken(options);
    if (!state.save(statePath)) {
        std::fprintf(stderr, "fatcard-state: cannot write %s\n", statePath.c_str());
        return 1;
    }
    if (!keysPath.empty() && !writeText(keysPath, factoryPublicKeys(state))) {
        std::fprintf(stderr, "fatcard-state: cannot write %s\n", keysPath.c_str());
        return 1;
    }
    return 0;
}
