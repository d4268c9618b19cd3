// The card's own writer of the allocation table that the library keeps on the Fat card: the card writes the
// header and the token files at initialisation, and the ready-token fixture fills containers, keys and
// certificates the same way the library would. Written from the table format alone.
#pragma once

#include "sim/fatcard/card_state.h"

#include <optional>

namespace sim::fatcard {

namespace fid {
constexpr uint16_t Table = 0x3C71;
constexpr uint16_t Region2 = 0x1000;
constexpr uint16_t Certificates = 0x5555;
constexpr uint16_t TokenInfo = 0xF001;
constexpr uint16_t Containers = 0xF002;
constexpr uint16_t PublicKeyBase = 0x8000;
constexpr uint16_t PrivateKeyBase = 0x9000;
}  // namespace fid

struct TableLayout {
    uint8_t keyPairs = 8;        // S
    uint16_t blockSize = 64;     // E
    uint32_t region1 = 0x5800, region2 = 0x0C00;
    uint8_t certSlots = 8, certUnits = 32;
    uint16_t unitSize = 512;

    uint32_t blocks1() const { return region1 / blockSize; }
    uint32_t blocks2() const { return region2 / blockSize; }
    uint8_t bitmapLength() const;     // N, rounded up to a multiple of E
    uint16_t chainLength() const;     // T, rounded up to a multiple of E
    uint32_t tableFileSize() const { return 481u + 2u * bitmapLength() + chainLength() + region1; }
};

class AllocationTable {
public:
    static constexpr size_t kHeaderSize = 225;
    static constexpr size_t kCertStoreOffset = 0x99;
    static constexpr size_t kCertIndexOffset = 225;
    static constexpr size_t kKeyPairFlagsOffset = 353;
    static constexpr size_t kContainerRecord = 112;

    explicit AllocationTable(CardState& state) : state_(state) {}

    // Writes a fresh table (the card files are sized and zeroed first) with the token information file
    // 0xF001 and the container file 0xF002 of containerCount records.
    void format(const TableLayout& layout, const std::string& label, uint32_t containerCount = 4);

    bool valid() const;
    std::optional<TableLayout> layout() const;

    // Region 1 for type 1, region 2 otherwise. false when the id exists or the region is full.
    bool createFile(uint16_t id, uint32_t type, uint32_t size);
    bool writeFile(uint16_t id, uint32_t type, uint32_t offset, ByteView data);
    std::optional<Bytes> readFile(uint16_t id, uint32_t type) const;

    void setKeyPairUsed(unsigned pair, bool used);
    // Stores a certificate in slot (1-based) taking the first free units; false when it does not fit.
    bool storeCertificate(unsigned slot, ByteView cert);
    std::optional<Bytes> certificate(unsigned slot) const;

private:
    struct Entry { uint32_t firstBlock; uint32_t size; uint8_t nameLength; };
    std::optional<Entry> find(uint16_t id, uint32_t type) const;
    uint8_t* blockAt(uint32_t block);
    const uint8_t* blockAt(uint32_t block) const;
    uint16_t chain(uint32_t block) const;
    void setChain(uint32_t block, uint16_t value);
    bool used(uint32_t block) const;
    void setUsed(uint32_t block);

    CardState& state_;
};

}  // namespace sim::fatcard
