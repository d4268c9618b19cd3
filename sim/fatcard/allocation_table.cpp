/*
 * Keeps a small file system inside the card's byte arrays: a header, two copies of a block bitmap,
 * a chain table and the blocks themselves, with certificates held apart in units of their own.
 * format writes the header, and later calls read the geometry back from it instead of caching it.
 * Token files are found by scanning for first blocks and then followed along the chain. The block
 * helpers that need the geometry use layout() unchecked, so a caller must have seen it succeed
 * first.
 */
#include "sim/fatcard/allocation_table.h"

#include <cstring>

namespace sim::fatcard {

namespace {

// m must not be zero. For example, 50 rounded to a multiple of 64 gives 113 / 64 * 64 = 64.
uint32_t roundUp(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

constexpr uint16_t kFormatMark = 0x55AA;
// Serves both as the end mark of a chain and as the mask that strips the first-block flag from a
// link.
constexpr uint16_t kLastBlock = 0x3FFF;
constexpr uint16_t kFirstBlock = 0x8000;
constexpr size_t kBitmapOffset = 481;

}  // namespace

// One bit per block over both regions. The default layout has 352 + 48 = 400 blocks, so 50 bytes,
// rounded up to 64.
uint8_t TableLayout::bitmapLength() const {
    uint32_t bits = blocks1() + blocks2();
    return uint8_t(roundUp((bits + 7) / 8, blockSize));
}

// Two bytes per block: 800 bytes for the 400 default blocks, rounded up to 832.
uint16_t TableLayout::chainLength() const { return uint16_t(roundUp(2 * (blocks1() + blocks2()), blockSize)); }

// Wipes all three card files. The header and the size of region 2 must be complete before the
// first createFile, which reads them back through layout() and refuses a table that does not pass.
void AllocationTable::format(const TableLayout& l, const std::string& label, uint32_t containerCount) {
    Bytes& table = state_.files[fid::Table];
    table.assign(l.tableFileSize(), 0);
    state_.files[fid::Region2].assign(l.region2, 0);
    state_.files[fid::Certificates].assign(size_t(l.certUnits) * l.unitSize, 0);
    uint8_t* h = table.data();
    setLe32(h, 1);
    std::memcpy(h + 8, state_.serial.data(), std::min<size_t>(state_.serial.size(), 33));
    h[0x39] = l.keyPairs;
    h[0x3A] = l.bitmapLength();
    setLe16(h + 0x3B, l.chainLength());
    setLe32(h + 0x3D, l.region1);
    setLe32(h + 0x41, l.region2);
    setLe16(h + 0x45, l.blockSize);
    setLe16(h + 0x97, kFormatMark);
    h[kCertStoreOffset] = l.certSlots;
    h[kCertStoreOffset + 1] = l.certUnits;
    setLe16(h + kCertStoreOffset + 2, l.unitSize);

    Bytes info(56, 0);
    setLe32(info.data(), 1);
    // A longer label is cut to 32 bytes; the length kept at byte 36 is that of the cut label.
    size_t labelLength = std::min<size_t>(label.size(), 32);
    std::memcpy(info.data() + 4, label.data(), labelLength);
    info[36] = uint8_t(labelLength);
    setLe32(info.data() + 40, containerCount);
    setLe32(info.data() + 44, 0x80000);  // the user PIN is still to be changed
    createFile(fid::TokenInfo, 1, 56);
    writeFile(fid::TokenInfo, 1, 0, info);
    createFile(fid::Containers, 1, containerCount * uint32_t(kContainerRecord));
}

// The gate for the other methods: it accepts a header only if the sizes it states agree with each
// other and with the table and region 2 files, so that block numbers below the total stay within
// those files.
std::optional<TableLayout> AllocationTable::layout() const {
    auto it = state_.files.find(fid::Table);
    if (it == state_.files.end() || it->second.size() < kHeaderSize) return std::nullopt;
    ByteView h = it->second;
    if (le16(h, 0x97) != kFormatMark) return std::nullopt;
    TableLayout l;
    l.keyPairs = h[0x39];
    l.region1 = le32(h, 0x3D);
    l.region2 = le32(h, 0x41);
    l.blockSize = le16(h, 0x45);
    l.certSlots = h[kCertStoreOffset];
    l.certUnits = h[kCertStoreOffset + 1];
    l.unitSize = le16(h, kCertStoreOffset + 2);
    // A zero block size must be refused before the lengths below divide by it. Eight slots are
    // what the 72-byte certificate store holds (8 + 8 * 8), and 32 units are what its 32-bit masks
    // can name.
    if (l.blockSize == 0 || l.blockSize > 256 || l.certSlots > 8 || l.certUnits > 32) return std::nullopt;
    if (h[0x3A] != l.bitmapLength() || le16(h, 0x3B) != l.chainLength()) return std::nullopt;
    if (it->second.size() < l.tableFileSize()) return std::nullopt;
    auto r2 = state_.files.find(fid::Region2);
    if (r2 == state_.files.end() || r2->second.size() < l.region2) return std::nullopt;
    return l;
}

bool AllocationTable::valid() const { return layout().has_value(); }

// Block numbers run on from region 1, inside the table file, into region 2, a file of its own. By
// default block 1 lies at 481 + 128 + 832 + 64 = 1505 of the table, and block 360 at (360 - 352) *
// 64 = 512 of region 2.
const uint8_t* AllocationTable::blockAt(uint32_t b) const {
    TableLayout l = *layout();
    if (b < l.blocks1())
        return state_.files.at(fid::Table).data() + kBitmapOffset + 2 * l.bitmapLength() + l.chainLength() +
               size_t(b) * l.blockSize;
    return state_.files.at(fid::Region2).data() + size_t(b - l.blocks1()) * l.blockSize;
}

uint8_t* AllocationTable::blockAt(uint32_t b) {
    return const_cast<uint8_t*>(static_cast<const AllocationTable*>(this)->blockAt(b));
}

// Gives the raw entry, first-block flag included; to follow it as a link, mask it with kLastBlock.
uint16_t AllocationTable::chain(uint32_t b) const {
    TableLayout l = *layout();
    return le16(state_.files.at(fid::Table), kBitmapOffset + 2 * l.bitmapLength() + 2 * b);
}

void AllocationTable::setChain(uint32_t b, uint16_t v) {
    TableLayout l = *layout();
    setLe16(state_.files[fid::Table].data() + kBitmapOffset + 2 * l.bitmapLength() + 2 * b, v);
}

// Reads the first bitmap copy, lowest bit first: block 10 is bit 2 of byte 1.
bool AllocationTable::used(uint32_t b) const {
    return state_.files.at(fid::Table)[kBitmapOffset + b / 8] >> (b % 8) & 1;
}

// Sets the bit in both bitmap copies, which have to stay equal.
void AllocationTable::setUsed(uint32_t b) {
    TableLayout l = *layout();
    Bytes& t = state_.files[fid::Table];
    t[kBitmapOffset + b / 8] |= uint8_t(1 << (b % 8));
    t[kBitmapOffset + l.bitmapLength() + b / 8] |= uint8_t(1 << (b % 8));
}

// The type chooses the region to scan and is not compared with the one stored in the entry, so the
// same id can exist once in each region.
std::optional<AllocationTable::Entry> AllocationTable::find(uint16_t id, uint32_t type) const {
    auto l = layout();
    if (!l) return std::nullopt;
    uint32_t first = type == 1 ? 0 : l->blocks1();
    uint32_t last = type == 1 ? l->blocks1() : l->blocks1() + l->blocks2();
    for (uint32_t b = first; b < last; ++b) {
        // Later blocks of a chain hold file content that could look like an id, so only blocks
        // flagged as first are read as entries.
        if (!used(b) || !(chain(b) & kFirstBlock)) continue;
        ByteView e(blockAt(b), l->blockSize);
        if (l->blockSize >= 17 && le16(e, 8) == id) return Entry{b, le32(e, 4), e[15]};
    }
    return std::nullopt;
}

bool AllocationTable::createFile(uint16_t id, uint32_t type, uint32_t size) {
    auto l = layout();
    if (!l || find(id, type)) return false;
    uint32_t first = type == 1 ? 0 : l->blocks1();
    uint32_t last = type == 1 ? l->blocks1() : l->blocks1() + l->blocks2();
    // The 17-byte entry shares the first block with the content: 56 bytes need 73, so two blocks
    // of 64.
    uint32_t needed = (17 + size + l->blockSize - 1) / l->blockSize;
    std::vector<uint32_t> taken;
    for (uint32_t b = first; b < last && taken.size() < needed; ++b)
        if (!used(b)) taken.push_back(b);
    // Nothing has been written up to here, so a full region leaves the table as it was.
    if (taken.size() < needed) return false;
    for (size_t i = 0; i < taken.size(); ++i) {
        // A file in blocks 0 and 1 gets the links 0x8001 and 0x3FFF; a file of one block gets
        // 0xBFFF, first and last at once.
        uint16_t next = i + 1 < taken.size() ? uint16_t(taken[i + 1]) : kLastBlock;
        setChain(taken[i], uint16_t(next | (i == 0 ? kFirstBlock : 0)));
        setUsed(taken[i]);
        // Clears what the block held before, which also leaves the name length at byte 15 zero, so
        // content starts right after the entry.
        std::memset(blockAt(taken[i]), 0, l->blockSize);
    }
    uint8_t* e = blockAt(taken[0]);
    setLe32(e, type);
    setLe32(e + 4, size);
    setLe16(e + 8, id);
    setLe32(e + 10, taken[0]);
    e[14] = 0x5A;
    return true;
}

// Writes within the size fixed by createFile and never grows the file; a range past its end is
// refused before any byte changes.
bool AllocationTable::writeFile(uint16_t id, uint32_t type, uint32_t offset, ByteView data) {
    auto l = layout();
    auto e = find(id, type);
    if (!l || !e || offset + data.size() > e->size) return false;
    uint32_t block = e->firstBlock;
    // Counted from the start of the first block: with 64-byte blocks and no name, offset 50 gives
    // 67, which is byte 3 of the second block.
    size_t position = 17 + e->nameLength + offset;
    while (position >= l->blockSize) {
        block = chain(block) & kLastBlock;
        position -= l->blockSize;
    }
    for (uint8_t c : data) {
        blockAt(block)[position++] = c;
        if (position == l->blockSize) {
            // When the data ends exactly with the last block, this loads the end mark, but the
            // loop is over before it is used as a block.
            block = chain(block) & kLastBlock;
            position = 0;
        }
    }
    return true;
}

std::optional<Bytes> AllocationTable::readFile(uint16_t id, uint32_t type) const {
    auto l = layout();
    auto e = find(id, type);
    if (!l || !e) return std::nullopt;
    Bytes out;
    uint32_t block = e->firstBlock;
    size_t position = 17 + e->nameLength;
    while (out.size() < e->size) {
        // Moves on only when another byte is needed, so a file that fills its last block does not
        // run into the end mark. A chain that ends too early gives nullopt.
        if (position == l->blockSize) {
            block = chain(block) & kLastBlock;
            position = 0;
            if (block >= l->blocks1() + l->blocks2()) return std::nullopt;
        }
        out.push_back(blockAt(block)[position++]);
    }
    return out;
}

void AllocationTable::setKeyPairUsed(unsigned pair, bool on) {
    // Pairs count from 1, and numbers outside 1 to 32 are ignored. Pair 10 is bit 1 of the second
    // flag byte.
    if (pair == 0 || pair > 32) return;
    uint8_t& byte = state_.files[fid::Table][kKeyPairFlagsOffset + (pair - 1) / 8];
    uint8_t bit = uint8_t(1 << ((pair - 1) % 8));
    byte = on ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
}

bool AllocationTable::storeCertificate(unsigned slot, ByteView cert) {
    auto l = layout();
    if (!l || slot == 0 || slot > l->certSlots || cert.empty()) return false;
    uint8_t* store = state_.files[fid::Table].data() + kCertStoreOffset;
    // The store keeps the mask of units in use at byte 4, then eight bytes per slot from byte 8:
    // the slot's unit mask and its length.
    uint32_t inUse = le32(ByteView(store, 72), 4);
    uint32_t mine = 0;
    size_t left = cert.size();
    // Only picks units, so a certificate that does not fit changes nothing. With units of 512
    // bytes, 1200 bytes take three, the last one holding 176.
    for (unsigned u = 0; u < l->certUnits && left > 0; ++u) {
        if (inUse >> u & 1) continue;
        mine |= 1u << u;
        left -= std::min<size_t>(left, l->unitSize);
    }
    if (left > 0) return false;
    Bytes& units = state_.files[fid::Certificates];
    size_t done = 0;
    for (unsigned u = 0; u < 32 && done < cert.size(); ++u) {
        if (!(mine >> u & 1)) continue;
        size_t n = std::min<size_t>(l->unitSize, cert.size() - done);
        std::memcpy(units.data() + size_t(u) * l->unitSize, cert.data() + done, n);
        done += n;
    }
    setLe32(store + 4, inUse | mine);
    setLe32(store + 8 * slot, mine);
    setLe32(store + 8 * slot + 4, uint32_t(cert.size()));
    return true;
}

// The mask keeps no order, so units are joined from the lowest up, as storeCertificate filled
// them. A slot never filled since format gives empty bytes, not nullopt; nullopt means a bad slot
// or table, or a length its units cannot supply.
std::optional<Bytes> AllocationTable::certificate(unsigned slot) const {
    auto l = layout();
    if (!l || slot == 0 || slot > l->certSlots) return std::nullopt;
    ByteView store(state_.files.at(fid::Table).data() + kCertStoreOffset, 72);
    uint32_t units = le32(store, 8 * slot);
    size_t length = le32(store, 8 * slot + 4);
    const Bytes& unitFile = state_.files.at(fid::Certificates);
    Bytes out;
    for (unsigned u = 0; u < 32 && out.size() < length; ++u) {
        if (!(units >> u & 1)) continue;
        size_t n = std::min<size_t>(l->unitSize, length - out.size());
        out.insert(out.end(), unitFile.begin() + long(u) * l->unitSize, unitFile.begin() + long(u) * l->unitSize + long(n));
    }
    if (out.size() != length) return std::nullopt;
    return out;
}

}  // namespace sim::fatcard
