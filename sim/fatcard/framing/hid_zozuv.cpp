#include "sim/fatcard/framing/hid_zozuv.h"

namespace sim::fatcard {

namespace zozuv {

size_t frameLength(uint8_t c) {
    if (c <= 0x22) return 8u * c;
    if (c <= 0x26) return 272u + 64u * (c - 0x22u);
    if (c <= 0x2A) return 528u + 128u * (c - 0x26u);
    return (1040u + 256u * (c - 0x2Au)) % 65536u;
}

std::pair<uint8_t, size_t> frameFor(size_t payload) {
    size_t need = payload + 3;
    auto up = [](size_t v, size_t m) { return (v + m - 1) / m * m; };
    if (need <= 272) { size_t f = std::max<size_t>(8, up(need, 8)); return {uint8_t(f / 8), f}; }
    if (need <= 528) { size_t f = 272 + up(need - 272, 64); return {uint8_t(0x22 + (f - 272) / 64), f}; }
    if (need <= 1040) { size_t f = 528 + up(need - 528, 128); return {uint8_t(0x26 + (f - 528) / 128), f}; }
    size_t f = 1040 + up(need - 1040, 256);
    return {uint8_t(0x2A + (f - 1040) / 256), f};
}

Bytes pack(uint8_t type, ByteView payload) {
    auto [c, f] = frameFor(payload.size());
    Bytes frame{c, uint8_t(f - payload.size() - 3), type};
    append(frame, payload);
    frame.resize(f, 0);
    return frame;
}

}  // namespace zozuv

namespace {

// The padding a receiver accepts for a class.
size_t maxPadding(uint8_t c) { return c <= 0x22 ? 7 : c <= 0x26 ? 63 : c <= 0x2A ? 127 : 0xFFFF; }

Bytes padForLink(ByteView message, uint8_t& q) {
    Bytes padded(message.begin(), message.end());
    q = uint8_t(message.size() % 8 ? 8 - message.size() % 8 : 0);
    if (q) {
        padded.push_back(0x80);
        padded.resize(padded.size() + q - 1, 0);
    }
    return padded;
}

}  // namespace

bool HidZozuvFraming::setFeature(ByteView r) {
    if (r.size() < 3) return false;
    size_t f = zozuv::frameLength(r[0]);
    size_t n = r[1];
    if (f < 3 || r.size() < f || n > maxPadding(r[0]) || n + 3 > f) return false;
    ByteView payload = r.subspan(3, f - n - 3);
    switch (r[2]) {
    case 0x04:
        lastType_ = 0x04;
        queued_.reset();
        card_.submit(payload);
        return true;
    case 0x08:
        queued_ = zozuv::pack(0x08, card_.answerToReset());
        linkSession_.clear();
        linkKey_.wipe();
        return true;
    case 0x20: {
        // Key exchange: the host's RSA-1024 modulus; the answer carries session id and 3DES key under it.
        if (payload.size() != 129 || payload[0] != 0) return false;
        Bytes block = crypto::randomBytes(128);
        block[0] = 0;
        linkSession_.assign(block.end() - 20, block.end() - 16);
        linkKey_.assign(ByteView(block).last(16));
        auto cipher = crypto::rsaPublicRaw(payload.subspan(1), Bytes{0x01, 0x00, 0x01}, block);
        OPENSSL_cleanse(block.data(), block.size());
        if (!cipher) return false;
        Bytes answer{0x00};
        append(answer, *cipher);
        queued_ = zozuv::pack(0x20, answer);
        return true;
    }
    case 0x24:
        lastType_ = 0x24;
        queued_.reset();
        return linkCommand(payload);
    default: return false;
    }
}

bool HidZozuvFraming::linkCommand(ByteView p) {
    if (p.size() < 13 || linkKey_.empty() || !std::equal(linkSession_.begin(), linkSession_.end(), p.begin() + 1))
        return false;
    auto plain = crypto::decrypt(crypto::Cipher::Des2, false, linkKey_.view(), {}, p.subspan(5));
    if (!plain || p[0] >= 8 || p[0] > plain->size()) return false;
    plain->resize(plain->size() - p[0]);
    card_.submit(*plain);
    OPENSSL_cleanse(plain->data(), plain->size());
    return true;
}

Bytes HidZozuvFraming::getFeature(uint8_t, size_t maxLength) {
    Bytes frame;
    if (queued_) {
        frame = std::move(*queued_);
        queued_.reset();
    } else {
        ApduEngine::Collected c = card_.collect();
        if (c.busy) {
            frame = {0x01, 0x00, 0x00, 0x00, 0x00, busyUnit, busyValue, 0x60};
        } else if (lastType_ == 0x24 && !linkKey_.empty()) {
            uint8_t q = 0;
            Bytes padded = padForLink(c.answer, q);
            auto cipher = crypto::encrypt(crypto::Cipher::Des2, false, linkKey_.view(), {}, padded);
            Bytes payload{q};
            append(payload, linkSession_);
            if (cipher) append(payload, *cipher);
            frame = zozuv::pack(0x24, payload);
        } else {
            frame = zozuv::pack(0x04, c.answer);
        }
    }
    if (frame.size() > maxLength) frame.resize(maxLength);
    return frame;
}

}  // namespace sim::fatcard
