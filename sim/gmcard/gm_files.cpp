// Files and attribute files of a GM application. Rights 0xFF let anyone read or write; any other value
// needs the user PIN verified in the application.
#include "sim/gmcard/gm_card_os.h"

#include <algorithm>

namespace sim::gmcard {

using namespace fatcard;

namespace {

constexpr uint16_t kWrongOffset = 0x6B00;

// Reads a zero-padded field up to its first zero, or whole when it has none, so a name may fill
// its field completely.
std::string textField(ByteView field) {
    size_t n = 0;
    while (n < field.size() && field[n] != 0) ++n;
    return std::string(field.begin(), field.begin() + long(n));
}

// File commands without a binary header in their data carry the application id in P1 and P2: P1
// 01, P2 02 means 0x0102.
uint16_t appOfHeader(const Command& c) { return uint16_t(c.p1 << 8 | c.p2); }

}  // namespace

Response GmCardOs::createFile(const Command& c) {
    const uint16_t id = appOfHeader(c);
    // openAppOf reads the id from the first two data bytes, so the id from the header is put into
    // that form first. The other commands that carry it in P1 and P2 do the same.
    Bytes idBytes;
    putBe16(idBytes, id);
    uint16_t status = 0;
    GmApp* a = openAppOf(idBytes, &status);
    if (a == nullptr) return Response::status(status);
    if (c.data.size() != 44 && c.data.size() != 76) return Response::status(gsw::WrongLength);
    // The right to create belongs to the application, as no file exists yet to ask. It is tested
    // before the name, so a caller without the PIN does not learn here which names are taken.
    if (a->createFileRights != kRightsEveryone && !userVerified_.count(a->id))
        return Response::status(gsw::SecurityNotSatisfied);
    // The last 12 bytes are size, read rights and write rights, four bytes each. What is left is
    // the name field: 32 bytes of 44, or 64 of 76.
    const size_t field = c.data.size() - 12;
    const std::string name = textField(ByteView(c.data).first(field));
    if (name.empty()) return Response::status(gsw::WrongData);
    if (a->files.count(name)) return Response::status(gsw::Exists);
    GmFile f;
    // The file gets its full size now, filled with zeros. writeFile overwrites within that size
    // and does not extend it.
    f.data.assign(be32(c.data, field), 0);
    f.readRights = be32(c.data, field + 4);
    f.writeRights = be32(c.data, field + 8);
    a->files[name] = std::move(f);
    return Response::status(gsw::Ok);
}

Response GmCardOs::deleteFile(const Command& c) {
    Bytes idBytes;
    putBe16(idBytes, appOfHeader(c));
    uint16_t status = 0;
    GmApp* a = openAppOf(idBytes, &status);
    if (a == nullptr) return Response::status(status);
    // The whole data field is the name, without padding. Stored names end before their first zero,
    // so a name sent with a trailing zero is not found.
    auto it = a->files.find(std::string(c.data.begin(), c.data.end()));
    if (it == a->files.end()) return Response::status(gsw::FileNotFound);
    // Deleting counts as writing. The rights belong to the file, so it has to be found first, and
    // a missing name answers 6A82 even when the PIN is not verified.
    if (it->second.writeRights != kRightsEveryone && !userVerified_.count(a->id))
        return Response::status(gsw::SecurityNotSatisfied);
    a->files.erase(it);
    return Response::status(gsw::Ok);
}

Response GmCardOs::enumFiles(const Command& c) {
    Bytes idBytes;
    putBe16(idBytes, appOfHeader(c));
    uint16_t status = 0;
    GmApp* a = openAppOf(idBytes, &status);
    if (a == nullptr) return Response::status(status);
    Bytes out;
    // The map yields names in sorted order, not in order of creation. Each ends with a zero and
    // one more zero closes the list: files A and BC give 41 00 42 43 00 00, and no files give a
    // single 00.
    for (const auto& [name, f] : a->files) {
        append(out, ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
        out.push_back(0);
    }
    out.push_back(0);
    return Response::ok(std::move(out));
}

Response GmCardOs::fileInfo(const Command& c) {
    Bytes idBytes;
    putBe16(idBytes, appOfHeader(c));
    uint16_t status = 0;
    GmApp* a = openAppOf(idBytes, &status);
    if (a == nullptr) return Response::status(status);
    auto it = a->files.find(std::string(c.data.begin(), c.data.end()));
    if (it == a->files.end()) return Response::status(gsw::FileNotFound);
    Bytes out;
    // The knob alters the size reported, not the file, so a later read still stops at the true
    // end.
    putBe32(out, fileSize.value_or(uint32_t(it->second.data.size())));
    putBe32(out, it->second.readRights);
    putBe32(out, it->second.writeRights);
    return Response::ok(std::move(out));
}

Response GmCardOs::readFile(const Command& c) {
    // app, u16 offset, u16 length, u16 name length, name; offset bits 16-23 in P2.
    const Bytes& d = c.data;
    uint16_t status = 0;
    GmApp* a = openAppOf(d, &status);
    if (a == nullptr) return Response::status(status);
    // The fixed part is 8 bytes and the name must fill the rest exactly. The first test keeps the
    // subtraction from going below zero.
    if (d.size() < 8 || be16(d, 6) != d.size() - 8) return Response::status(gsw::WrongLength);
    auto it = a->files.find(std::string(d.begin() + 8, d.end()));
    if (it == a->files.end()) return Response::status(gsw::FileNotFound);
    if (it->second.readRights != kRightsEveryone && !userVerified_.count(a->id))
        return Response::status(gsw::SecurityNotSatisfied);
    // P2 extends the 16-bit offset: P2 01 with offset 0x0010 means 0x010010, or 65,552.
    const size_t offset = size_t(c.p2) << 16 | be16(d, 2), length = be16(d, 4);
    const Bytes& f = it->second.data;
    if (offset > f.size()) return Response::status(kWrongOffset);
    // A read past the end is shortened, not refused: from a 100-byte file, offset 90 and length 20
    // return 10 bytes. Offset 100 returns no data with 9000, and 101 was refused above.
    const size_t n = std::min(length, f.size() - offset);
    return Response::ok(Bytes(f.begin() + long(offset), f.begin() + long(offset + n)));
}

Response GmCardOs::writeFile(const Command& c) {
    // app, u16 offset, u16 name length, name, u16 data length, data.
    const Bytes& d = c.data;
    uint16_t status = 0;
    GmApp* a = openAppOf(d, &status);
    if (a == nullptr) return Response::status(status);
    if (d.size() < 8) return Response::status(gsw::WrongLength);
    const size_t nlen = be16(d, 4);
    // The data length sits behind the name, at offset 6 plus the name length, so the first test
    // must prove that it is there before it is read. With a 3-byte name it is at offset 9 and the
    // data starts at 11.
    if (d.size() < 8 + nlen || be16(d, 6 + nlen) != d.size() - 8 - nlen) return Response::status(gsw::WrongLength);
    auto it = a->files.find(std::string(d.begin() + 6, d.begin() + 6 + long(nlen)));
    if (it == a->files.end()) return Response::status(gsw::FileNotFound);
    if (it->second.writeRights != kRightsEveryone && !userVerified_.count(a->id))
        return Response::status(gsw::SecurityNotSatisfied);
    const size_t offset = size_t(c.p2) << 16 | be16(d, 2);
    ByteView data = ByteView(d).subspan(8 + nlen);
    Bytes& f = it->second.data;
    // A write must fit completely or nothing is changed: at offset 96 of a 100-byte file 4 bytes
    // pass and 5 are refused. The offset is tested first so that the subtraction cannot wrap.
    if (offset > f.size() || data.size() > f.size() - offset) return Response::status(kWrongOffset);
    std::copy(data.begin(), data.end(), f.begin() + long(offset));
    return Response::status(gsw::Ok);
}

Response GmCardOs::attrFile(uint8_t sub, ByteView d) {
    // Sub-command, length (two bytes for E8), app, container, then: E5 file, u32 size, three access words;
    // E6 nothing (the sizes of files 1..6 and a zero word come back); E7 file, u32 size wanted; E8 file,
    // u32 length, data; E9 file, a byte.
    const size_t head = sub == 0xE8 ? 3 : 2;
    if (d.size() < head + 4) return Response::status(gsw::WrongLength);
    const size_t stated = sub == 0xE8 ? be16(d, 1) : d[1];
    // The stated length covers everything behind the head, ids included: an E5 message states 4 +
    // 17 = 21.
    if (stated != d.size() - head) return Response::status(gsw::WrongLength);
    uint16_t status = 0;
    GmApp* a = openAppOf(d.subspan(head), &status);
    if (a == nullptr) return Response::status(status);
    const uint16_t cnt = be16(d, head + 2);
    ByteView rest = d.subspan(head + 4);
    if (sub == 0xE6) {
        if (!rest.empty()) return Response::status(gsw::WrongLength);
        Bytes out;
        // The answer has 28 bytes whatever exists: six sizes and the closing zero word. A missing
        // file reports 0, just as an empty one does.
        for (uint8_t file = 1; file <= 6; ++file) {
            auto f = a->attrFiles.find({cnt, file});
            putBe32(out, attrFileSize.value_or(f == a->attrFiles.end() ? 0 : uint32_t(f->second.data.size())));
        }
        putBe32(out, 0);
        return Response::ok(std::move(out));
    }
    if (rest.empty()) return Response::status(gsw::WrongLength);
    const uint8_t file = rest[0];
    if (file < 1 || file > 6) return Response::status(gsw::WrongData);
    // One lookup serves all cases below: E5 needs the number to be free, the others need the file
    // to exist.
    auto it = a->attrFiles.find({cnt, file});
    switch (sub) {
    case 0xE5: {
        // The 17 bytes are the file number, the size at offset 1 and the three access words at
        // offsets 5, 9 and 13.
        if (rest.size() != 17) return Response::status(gsw::WrongLength);
        if (it != a->attrFiles.end()) return Response::status(gsw::Exists);
        GmAttrFile f;
        f.data.assign(be32(rest, 1), 0);
        for (size_t i = 0; i < 3; ++i) f.words[i] = be32(rest, 5 + 4 * i);
        a->attrFiles[{cnt, file}] = std::move(f);
        return Response::status(gsw::Ok);
    }
    case 0xE7: {
        if (rest.size() != 5) return Response::status(gsw::WrongLength);
        if (it == a->attrFiles.end()) return Response::status(gsw::AttrFileMissing);
        // The size asked for (0: the whole file), at most what the file holds.
        const Bytes& f = it->second.data;
        const size_t n = be32(rest, 1) == 0 ? f.size() : std::min<size_t>(be32(rest, 1), f.size());
        Bytes out;
        // The count sent ahead is the number of bytes that follow, not the number asked for:
        // asking 20 of a 10-byte file gives a count of 10 and 14 bytes in all.
        putBe32(out, uint32_t(n));
        append(out, ByteView(f).first(n));
        return Response::ok(std::move(out));
    }
    case 0xE8:
        if (rest.size() < 5 || be32(rest, 1) != rest.size() - 5) return Response::status(gsw::WrongLength);
        if (it == a->attrFiles.end()) return Response::status(gsw::AttrFileMissing);
        // This replaces the whole content and with it the size, unlike writeFile: a file created
        // with 100 bytes and written with 20 holds 20 afterwards.
        it->second.data.assign(rest.begin() + 5, rest.end());
        return Response::status(gsw::Ok);
    // E9 is what remains of the codes vendor sends here, since E6 returned earlier. The byte after
    // the file number must be present, but its value is not looked at.
    default:
        if (rest.size() != 2) return Response::status(gsw::WrongLength);
        if (it == a->attrFiles.end()) return Response::status(gsw::AttrFileMissing);
        a->attrFiles.erase(it);
        return Response::status(gsw::Ok);
    }
}

}  // namespace sim::gmcard
