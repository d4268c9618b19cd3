// Elementary files: SELECT, READ, WRITE, DELETE and (personalisation) CREATE.
#include "sim/fatcard/fat_card_os.h"

namespace sim::fatcard {

namespace {

bool isPrivateKeyFile(uint16_t id) { return (id & 0xF000) == fid::PrivateKeyBase; }

// Region 2 of the table holds the private files (read and write rights of the user PIN).
bool needsUserPin(uint16_t id) { return id == fid::Region2; }

constexpr uint8_t kRecordFileType = 0x05;

}  // namespace

Response FatCardOs::selectFile(const Command& c) {
    if (c.p1 != 0 || c.p2 != 0 || c.data.size() != 2) return Response::status(sw::WrongP1P2);
    uint16_t id = be16(c.data, 0);
    if (!state_.files.count(id)) return Response::status(sw::FileNotFound);
    selected_ = id;
    return Response::status(sw::Ok);
}

Response FatCardOs::readFile(const Command& c) {
    if (!selected_ || !state_.files.count(*selected_)) return Response::status(0x6986);
    if (isPrivateKeyFile(*selected_)) return Response::status(sw::SecurityNotSatisfied);
    if (needsUserPin(*selected_) && !verified(pinref::User)) return Response::status(sw::SecurityNotSatisfied);
    const Bytes& file = state_.files[*selected_];
    size_t offset = size_t(c.p1) << 8 | c.p2;
    size_t length = c.hasLe ? c.le : 0;
    if (!c.data.empty()) return Response::status(sw::WrongLength);
    if (offset > file.size() || length > file.size() - offset) return Response::status(sw::WrongOffset);
    return Response::ok(Bytes(file.begin() + long(offset), file.begin() + long(offset + length)));
}

Response FatCardOs::writeFile(const Command& c) {
    if (!selected_ || !state_.files.count(*selected_)) return Response::status(0x6986);
    if (needsUserPin(*selected_) && !verified(pinref::User)) return Response::status(sw::SecurityNotSatisfied);
    Bytes& file = state_.files[*selected_];
    size_t offset = size_t(c.p1) << 8 | c.p2;
    if (offset > file.size() || c.data.size() > file.size() - offset) return Response::status(sw::WrongOffset);
    std::copy(c.data.begin(), c.data.end(), file.begin() + long(offset));
    return Response::status(sw::Ok);
}

Response FatCardOs::deleteFile(const Command& c) {
    if (c.data.empty()) {
        // Erase everything: back to a personalised token without table, keys or PIN state.
        state_.files.clear();
        personalise(state_);
        selected_.reset();
        verified_.clear();
        return Response::status(sw::Ok);
    }
    if (c.data.size() != 2) return Response::status(sw::WrongLength);
    uint16_t id = be16(c.data, 0);
    if (!state_.files.erase(id)) return Response::status(sw::FileNotFound);
    if (selected_ == id) selected_.reset();
    return Response::status(sw::Ok);
}

// 80 E0 00 00 0D: 00, fid, type, 01 00, size, 00, two access bytes, 00, key flag.
Response FatCardOs::createFile(const Command& c) {
    if (c.data.size() != 13) return Response::status(sw::WrongLength);
    uint16_t id = be16(c.data, 1);
    uint16_t size = be16(c.data, 6);
    if (state_.files.count(id)) return Response::status(0x6A89);
    state_.files[id].assign(size, 0);
    if (c.data[3] == kRecordFileType) recordFile_ = id;
    return Response::status(sw::Ok);
}

// 00 DC n 04 Lc data: record n (1-based, records of Lc bytes) of the last record file created.
Response FatCardOs::updateRecord(const Command& c) {
    if (c.p2 != 0x04 || c.p1 == 0 || c.data.empty()) return Response::status(sw::WrongP1P2);
    if (!recordFile_ || !state_.files.count(*recordFile_)) return Response::status(0x6986);
    Bytes& file = state_.files[*recordFile_];
    const size_t offset = size_t(c.p1 - 1) * c.data.size();
    if (offset + c.data.size() > file.size()) return Response::status(sw::WrongOffset);
    std::copy(c.data.begin(), c.data.end(), file.begin() + long(offset));
    return Response::status(sw::Ok);
}

}  // namespace sim::fatcard
