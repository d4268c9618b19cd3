/*
 * Writes the card state as text, one named row per value, and reads it back. save() puts what
 * serialize() returns into a file, and load() hands a file's text to deserialize(). Both sides
 * must agree on row names, number format and field order, so a new value needs a row in
 * serialize() and a branch in deserialize(), which refuses unknown names. Reading fills a separate
 * CardState that replaces the current one only after the checks have passed, so a failed load
 * changes nothing.
 */
#include "sim/fatcard/card_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sim::fatcard {

namespace {

// Compared as a whole with the first line, so a text with another heading is refused before any
// row is read.
constexpr const char* kMagic = "fatcard-state 1";

// An empty value leaves just the name and a space, which reads back as an empty byte string.
void line(std::ostringstream& out, const std::string& name, ByteView v) { out << name << ' ' << toHex(v) << '\n'; }
// Taking uint64_t makes narrow integers print as decimal numbers, not as characters.
void line(std::ostringstream& out, const std::string& name, uint64_t v) { out << name << ' ' << v << '\n'; }

// An RSA key on one line: n, d, p, q, dp, dq, qinv (exponent 65537).
void line(std::ostringstream& out, const std::string& name, const crypto::RsaKey& k) {
    // A missing key gets no row at all, because deserialize() refuses a row with an empty n.
    if (k.n.empty()) return;
    out << name;
    // The rsa reader in deserialize() takes the parts in this same order.
    for (ByteView v : {ByteView(k.n), k.d.view(), k.p.view(), k.q.view(), k.dp.view(), k.dq.view(), k.qinv.view()})
        out << ' ' << toHex(v);
    out << '\n';
}

}  // namespace

std::string CardState::serialize() const {
    std::ostringstream out;
    out << kMagic << '\n';
    line(out, "vid", vid);
    line(out, "pid", pid);
    line(out, "serial", serial);
    line(out, "media-id", mediaId);
    line(out, "cos-version", cosVersion);
    line(out, "max-answer", maxAnswer);
    line(out, "max-command", maxCommand);
    line(out, "further-byte", furtherByte);
    line(out, "capability", capability);
    line(out, "flag-byte", flagByte);
    line(out, "card-class", cardClass);
    line(out, "b3-word1", b3Word1);
    line(out, "b3-word2", b3Word2);
    line(out, "token-config", tokenConfig);
    line(out, "software-setting", softwareSetting);
    line(out, "sign-timeout", signTimeoutSeconds);
    line(out, "charsets", charsets);
    line(out, "languages", languages);
    line(out, "charset", charset);
    line(out, "language", language);
    line(out, "protect-key-info", protectKeyInfo);
    line(out, "token-sm-d", tokenSmKey.d.view());
    line(out, "token-sm-x", tokenSmKey.x);
    line(out, "token-sm-y", tokenSmKey.y);
    line(out, "factory-sm-d", factorySmKey.d.view());
    line(out, "factory-sm-x", factorySmKey.x);
    line(out, "factory-sm-y", factorySmKey.y);
    line(out, "token-rsa", tokenRsaKey);
    line(out, "factory-rsa", factoryRsaKey);
    line(out, "factory-key-version", factoryKeyVersion);
    line(out, "token-cert-prefix", tokenCertPrefix);
    line(out, "transport-key", transportKey.view());
    // Hex keeps blanks or line breaks in the label from splitting the row.
    line(out, "init-label", ByteView(reinterpret_cast<const uint8_t*>(initLabel.data()), initLabel.size()));
    line(out, "default-user-key", defaultUserKey.view());
    line(out, "default-admin-key", defaultAdminKey.view());
    line(out, "random-seed", randomSeed);
    for (const auto& [ref, pin] : pins) {
        // unsigned() keeps the 8-bit fields from being printed as characters.
        out << "pin " << unsigned(ref) << ' ' << unsigned(pin.maxTries) << ' ' << unsigned(pin.remaining) << ' '
            << unsigned(pin.state) << ' ' << toHex(pin.key.view()) << '\n';
    }
    for (const auto& [fid, content] : files) out << "file " << fid << ' ' << toHex(content) << '\n';
    return out.str();
}

bool CardState::deserialize(const std::string& text) {
    std::istringstream in(text);
    std::string first;
    if (!std::getline(in, first) || first != kMagic) return false;
    CardState s;
    // Whatever files and PINs a new CardState starts with are dropped, so these maps hold just
    // what the text lists.
    s.files.clear();
    s.pins.clear();
    std::string row;
    // Rows may come in any order, and for a repeated name the last one wins. A value without a row
    // keeps what a new CardState gives it.
    while (std::getline(in, row)) {
        if (row.empty()) continue;
        std::istringstream fields(row);
        std::string name;
        fields >> name;
        // A row without a value passes as empty bytes, so a required length has to be checked by
        // the caller.
        auto hex = [&](Bytes& to) {
            std::string v;
            fields >> v;
            bool ok = true;
            to = fromHex(v, &ok);
            return ok;
        };
        auto secret = [&](SecretBytes& to) {
            Bytes v;
            if (!hex(v)) return false;
            to.assign(v);
            // v is an ordinary vector that would leave the secret behind in freed memory.
            OPENSSL_cleanse(v.data(), v.size());
            return true;
        };
        auto number = [&](auto& to) {
            uint64_t v = 0;
            if (!(fields >> v)) return false;
            to = static_cast<std::remove_reference_t<decltype(to)>>(v);
            // The value must survive the cast: for a 16-bit target 70000 becomes 4464, differs
            // from v and is refused.
            return uint64_t(to) == v;
        };
        auto rsa = [&](crypto::RsaKey& to) {
            Bytes n;
            if (!hex(n) || n.empty() || n.size() > 512) return false;
            to.n = n;
            // The exponent is not in the row; 01 00 01 is 65537.
            to.e = {0x01, 0x00, 0x01};
            for (SecretBytes* part : {&to.d, &to.p, &to.q, &to.dp, &to.dq, &to.qinv})
                if (!secret(*part)) return false;
            // An n of 256 bytes needs a d of 256 and a p of 128.
            return to.d.size() == n.size() && to.p.size() * 2 == n.size();
        };
        bool ok = true;
        if (name == "vid") ok = number(s.vid);
        else if (name == "token-rsa") ok = rsa(s.tokenRsaKey);
        else if (name == "factory-rsa") ok = rsa(s.factoryRsaKey);
        else if (name == "pid") ok = number(s.pid);
        else if (name == "serial") ok = hex(s.serial) && s.serial.size() == 8;
        else if (name == "media-id") ok = hex(s.mediaId) && s.mediaId.size() <= 32;
        else if (name == "cos-version") ok = number(s.cosVersion);
        else if (name == "max-answer") ok = number(s.maxAnswer) && s.maxAnswer >= 64;
        else if (name == "max-command") ok = number(s.maxCommand) && s.maxCommand >= 64;
        else if (name == "further-byte") ok = number(s.furtherByte);
        else if (name == "capability") ok = hex(s.capability) && s.capability.size() == 4;
        else if (name == "flag-byte") ok = number(s.flagByte);
        else if (name == "card-class") ok = number(s.cardClass);
        else if (name == "b3-word1") ok = number(s.b3Word1);
        else if (name == "b3-word2") ok = number(s.b3Word2);
        else if (name == "token-config") ok = hex(s.tokenConfig) && (s.tokenConfig.empty() || s.tokenConfig.size() == 128);
        else if (name == "software-setting") ok = number(s.softwareSetting);
        else if (name == "sign-timeout") ok = number(s.signTimeoutSeconds);
        else if (name == "charsets") ok = hex(s.charsets) && s.charsets.size() <= 32;
        else if (name == "languages") ok = hex(s.languages) && s.languages.size() <= 32;
        else if (name == "charset") ok = number(s.charset);
        else if (name == "language") ok = number(s.language);
        else if (name == "protect-key-info") ok = hex(s.protectKeyInfo) && s.protectKeyInfo.size() <= 24;
        else if (name == "token-sm-d") ok = secret(s.tokenSmKey.d);
        else if (name == "token-sm-x") ok = hex(s.tokenSmKey.x);
        else if (name == "token-sm-y") ok = hex(s.tokenSmKey.y);
        else if (name == "factory-sm-d") ok = secret(s.factorySmKey.d);
        else if (name == "factory-sm-x") ok = hex(s.factorySmKey.x);
        else if (name == "factory-sm-y") ok = hex(s.factorySmKey.y);
        else if (name == "factory-key-version") ok = number(s.factoryKeyVersion);
        else if (name == "token-cert-prefix") ok = hex(s.tokenCertPrefix) && s.tokenCertPrefix.size() == 4;
        else if (name == "transport-key") ok = secret(s.transportKey);
        else if (name == "init-label") {
            Bytes v;
            ok = hex(v) && v.size() <= 32;
            s.initLabel.assign(v.begin(), v.end());
        } else if (name == "default-user-key") ok = secret(s.defaultUserKey);
        else if (name == "default-admin-key") ok = secret(s.defaultAdminKey);
        else if (name == "random-seed") ok = number(s.randomSeed);
        else if (name == "pin") {
            unsigned ref = 0, max = 0, remaining = 0, state = 0;
            PinRecord pin;
            // The numbers are read before they are compared, and the key comes last in the row. A
            // maximum of 3 with 4 remaining is refused, as no more tries can be left than were
            // granted.
            ok = bool(fields >> ref >> max >> remaining >> state) && ref <= 255 && max <= 15 && remaining <= max &&
                 state <= 255 && secret(pin.key);
            pin.maxTries = uint8_t(max);
            pin.remaining = uint8_t(remaining);
            pin.state = uint8_t(state);
            if (ok) s.pins[uint8_t(ref)] = pin;
        } else if (name == "file") {
            unsigned fid = 0;
            Bytes content;
            // fid is written in decimal, so 16128 stands for 0x3F00, and it has to fit the 16-bit
            // map key.
            ok = bool(fields >> fid) && fid <= 0xFFFF && hex(content) && content.size() <= 0xFFFF;
            if (ok) s.files[uint16_t(fid)] = std::move(content);
        } else {
            ok = false;
        }
        if (!ok) return false;
    }
    // Checked after the loop because a text that lacks one of these rows altogether would pass the
    // row checks unnoticed.
    if (s.serial.size() != 8 || s.tokenSmKey.d.size() != 32 || s.factorySmKey.d.size() != 32) return false;
    *this = std::move(s);
    return true;
}

bool CardState::save(const std::string& path) const {
    // The file holds keys and PIN material: owner-only, never through a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = serialize();
    size_t done = 0;
    while (done < text.size()) {
        // write() may take fewer bytes than offered, so done moves on by what it reports and the
        // loop offers the rest.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) { ::close(fd); return false; }
        done += size_t(n);
    }
    OPENSSL_cleanse(text.data(), text.size());
    // close() can still report a failed write, so its result counts.
    return ::close(fd) == 0;
}

bool CardState::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    // The result is held back so that text is wiped whether or not it parsed.
    bool ok = deserialize(text);
    OPENSSL_cleanse(text.data(), text.size());
    return ok;
}

}  // namespace sim::fatcard
