// Key records to and from RSAPublicKey, RSAPrivateKey, uncompressed points and SM2 INTEGER d.
#include <cstring>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/qe_ber.h"
#include "common/asn1/qe_der.h"
#include "common/asn1/qe_der_key.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

namespace {

using namespace asn1;

constexpr u32 kPubKeyWorkArea = 2048;
constexpr u32 kPriKeyWorkArea = 4096;

// Appends one DER element to a work area; false when it does not fit or is refused.
struct DerWriter {
  u8 *buf;
  u32 size;
  u32 used = 0;
  bool Put(u32 tag, const u8 *value, u32 len) {
    u32 n = DerEncodeBounded(tag, value, len, buf + used, size - used);
    used += n;
    return n != 0;
  }
};

// Wraps the elements written so far (from offset 4 on) in a SEQUENCE header placed just before them.
u32 WrapSequence(u8 *buf, u32 contentLen, const u8 **start) {
  u32 lf = QeBerEncodeLen(contentLen, 0, nullptr);
  u8 *p = buf + 4 - 1 - lf;
  p[0] = 0x30;
  QeBerEncodeLen(contentLen, 0, p + 1);
  *start = p;
  return 1 + lf + contentLen;
}

// The value of one INTEGER of an RSA key: one leading zero byte dropped, at most max bytes.
u32 ReadRsaInteger(const u8 *data, u32 len, u32 *pos, u32 max, const u8 **value, u32 *valueLen) {
  BlkBerElementTag element;
  u32 rc = QeBerParse(data + *pos, len - *pos, &element);
  if (rc != QE_OK) return rc;
  if (element.tag != 2) return QE_ERR_INVALID_DATA;
  const u8 *v = data + *pos + element.headerLength;
  u32 n = element.length;
  if (n > 0 && v[0] == 0) {
    ++v;
    --n;
  }
  // A longer value has no room in its field: refused rather than left as a zero field with a length.
  if (n > max) return QE_ERR_INVALID_DATA;
  *pos += element.headerLength + element.length;
  *value = v;
  *valueLen = n;
  return QE_OK;
}

u32 DecodeRsaPublic(const u8 *data, u32 len, BlkAsymKeyTag *key) {
  BlkBerElementTag outer;
  if (data[0] != 0x30 || QeBerParse(data, len, &outer) != QE_OK) return QE_ERR_INVALID_DATA;
  const u8 *content = data + outer.headerLength;
  u32 contentLen = outer.length;
  u32 pos = 0;
  const u8 *n = nullptr, *e = nullptr;
  u32 nLen = 0, eLen = 0;
  u32 rc = ReadRsaInteger(content, contentLen, &pos, sizeof(key->body.rsa.n), &n, &nLen);
  if (rc == QE_OK) rc = ReadRsaInteger(content, contentLen, &pos, sizeof(key->body.rsa.e), &e, &eLen);
  if (rc != QE_OK) return QE_ERR_INVALID_DATA;
  key->type = ASYM_ALG_RSA;
  key->length = nLen;
  std::memcpy(key->body.rsa.n, n, nLen);
  key->body.rsa.eLen = eLen;
  std::memcpy(key->body.rsa.e, e, eLen);
  return QE_OK;
}

u32 DecodeSm2Point(const u8 *data, u32 len, BlkAsymKeyTag *key) {
  if (len != 65 || data[0] != 0x04) return QE_ERR_INVALID_DATA;
  key->type = ASYM_ALG_SM2;
  key->length = 32;
  std::memcpy(key->body.sm2.x, data + 1, 32);
  std::memcpy(key->body.sm2.y, data + 33, 32);
  return QE_OK;
}

// Curve points carry field-length coordinates; the record keeps order-length ones. The wider form that
// earlier versions wrote for secp224k1 (order-length coordinates) is still read.
u32 DecodeCurvePoint(const u8 *data, u32 len, u32 type, BlkAsymKeyTag *key) {
  u32 order = CurveOrderLength(type);
  u32 field = CurveFieldLength(type);
  if (order == 0 || len == 0 || data[0] != 0x04) return QE_ERR_INVALID_DATA;
  u32 coordinate;
  if (len == 2 * field + 1) {
    coordinate = field;
  } else if (len == 2 * order + 1) {
    coordinate = order;
  } else {
    return QE_ERR_INVALID_DATA;
  }
  key->type = type;
  key->length = order;
  std::memcpy(key->body.ecc.x + order - coordinate, data + 1, coordinate);
  std::memcpy(key->body.ecc.y + order - coordinate, data + 1 + coordinate, coordinate);
  return QE_OK;
}

}  // namespace

namespace asn1 {

u32 EncodePoint(const BlkAsymKeyTag *key, u8 *out) {
  if (key->type == ASYM_ALG_SM2) {
    if (key->length != 32) return 0;
    out[0] = 0x04;
    std::memcpy(out + 1, key->body.sm2.x, 32);
    std::memcpy(out + 33, key->body.sm2.y, 32);
    return 65;
  }
  if (!IsCurveType(key->type)) return 0;
  u32 order = CurveOrderLength(key->type);
  u32 field = CurveFieldLength(key->type);
  if (order == 0 || key->length != order) return 0;
  // The record's coordinates are order-length: a field shorter than the order drops their leading zeros.
  u32 skip = order - field;
  for (u32 i = 0; i < skip; ++i) {
    if (key->body.ecc.x[i] != 0 || key->body.ecc.y[i] != 0) return 0;
  }
  out[0] = 0x04;
  std::memcpy(out + 1, key->body.ecc.x + skip, field);
  std::memcpy(out + 1 + field, key->body.ecc.y + skip, field);
  return 2 * field + 1;
}

}  // namespace asn1

QE_API void QeDerEncodePubKey(const BlkAsymKeyTag *key, u8 *out, u32 *outLen) {
  if (key == nullptr || outLen == nullptr) return;
  u8 work[kPubKeyWorkArea];
  const u8 *start = work;
  u32 size = 0;
  if (key->type == ASYM_ALG_SM2 || IsCurveType(key->type)) {
    size = EncodePoint(key, work);
  } else if (key->type == ASYM_ALG_RSA && key->length <= sizeof(key->body.rsa.n) &&
             key->body.rsa.eLen <= sizeof(key->body.rsa.e)) {
    DerWriter w{work + 4, kPubKeyWorkArea - 4};
    if (w.Put(2, key->body.rsa.n, key->length) && w.Put(2, key->body.rsa.e, key->body.rsa.eLen)) {
      size = WrapSequence(work, w.used, &start);
    }
  }
  QeGetReturnData(start, size, out, outLen);
}

QE_API u32 QeDerDecodePubKey(const u8 *data, u32 len, BlkAsymKeyTag *key) {
  if (data == nullptr || len == 0 || key == nullptr) return QE_ERR_INVALID_PARAM;
  std::memset(key, 0, sizeof(*key));
  BlkBerElementTag element;
  bool wholeElement = QeBerParse(data, len, &element) == QE_OK && element.headerLength + element.length == len;
  if (len == 65 || !wholeElement) return DecodeSm2Point(data, len, key);
  return DecodeRsaPublic(data, len, key);
}

QE_API u32 QeDerDecodePubKeyEx(const u8 *data, u32 len, u32 type, BlkAsymKeyTag *key) {
  if (data == nullptr || len == 0 || key == nullptr) return QE_ERR_INVALID_PARAM;
  std::memset(key, 0, sizeof(*key));
  if (type == ASYM_ALG_SM2) return DecodeSm2Point(data, len, key);
  if (type == ASYM_ALG_RSA) return DecodeRsaPublic(data, len, key);
  if (IsCurveType(type)) return DecodeCurvePoint(data, len, type, key);
  return QE_ERR_INVALID_DATA;
}

QE_API void QeDerEncodePriKey(const BlkAsymKeyTag *key, u8 *out, u32 *outLen) {
  if (key == nullptr || outLen == nullptr) return;
  u8 work[kPriKeyWorkArea];
  const u8 *start = work;
  u32 size = 0;
  if (key->type == ASYM_ALG_SM2) {
    size = DerEncodeBounded(2, key->body.sm2.d, 32, work, sizeof(work));
  } else if (key->type == ASYM_ALG_RSA) {
    const BlkRsaKeyTag &rsa = key->body.rsa;
    u32 half = key->length / 2;
    if (key->length > sizeof(rsa.n) || rsa.eLen > sizeof(rsa.e) || half > sizeof(rsa.p)) return;
    static const u8 kVersion = 0;
    DerWriter w{work + 4, kPriKeyWorkArea - 4};
    bool ok = w.Put(2, &kVersion, 1) && w.Put(2, rsa.n, key->length) && w.Put(2, rsa.e, rsa.eLen) &&
              w.Put(2, rsa.d, key->length) && w.Put(2, rsa.p, half) && w.Put(2, rsa.q, half) &&
              w.Put(2, rsa.dp, half) && w.Put(2, rsa.dq, half) && w.Put(2, rsa.qinv, half);
    if (ok) size = WrapSequence(work, w.used, &start);
  } else {
    return;
  }
  QeGetReturnData(start, size, out, outLen);
  QeMemSafeClear(work, sizeof(work));
}

QE_API u32 QeDerDecodePriKey(const u8 *data, u32 len, BlkAsymKeyTag *key) {
  if (data == nullptr || len == 0 || key == nullptr) return QE_ERR_INVALID_PARAM;
  BlkBerElementTag outer;
  u32 rc = QeBerParse(data, len, &outer);
  if (rc != QE_OK) return rc;
  if (outer.tag != 2 && outer.tag != 0x30) return QE_ERR_INVALID_DATA;
  // Fields the encoding does not cover must not keep a previous key's values.
  QeMemSafeClear(key, sizeof(*key));
  const u8 *value = data + outer.headerLength;
  u32 n = outer.length;
  if (outer.tag == 2) {
    if (n > 0 && value[0] == 0) {
      ++value;
      --n;
    }
    if (n > sizeof(key->body.sm2.d)) return QE_ERR_INVALID_DATA;
    key->type = ASYM_ALG_SM2;
    key->length = 32;
    std::memcpy(key->body.sm2.d + sizeof(key->body.sm2.d) - n, value, n);
    // The public half comes from d, so that Za and signatures never use another key's point.
    rc = QeSm2ExportPubKey(key->body.sm2.d, key->body.sm2.x, key->body.sm2.y);
    if (rc != QE_OK) QeMemSafeClear(key, sizeof(*key));
    return rc;
  }
  BlkRsaKeyTag &rsa = key->body.rsa;
  key->type = ASYM_ALG_RSA;
  const u8 *p = value;
  u32 remaining = n;
  rc = QeDerSkipTlv(&p, &remaining, 2);
  struct Field {
    u8 *dst;
    u32 room;
    u32 *count;
  };
  u32 nLen = 0, eLen = 0, counts[6] = {};
  Field fields[] = {{rsa.n, sizeof(rsa.n), &nLen}, {rsa.e, sizeof(rsa.e), &eLen}, {rsa.d, sizeof(rsa.d), &counts[0]},
                    {rsa.p, sizeof(rsa.p), &counts[1]}, {rsa.q, sizeof(rsa.q), &counts[2]},
                    {rsa.dp, sizeof(rsa.dp), &counts[3]}, {rsa.dq, sizeof(rsa.dq), &counts[4]},
                    {rsa.qinv, sizeof(rsa.qinv), &counts[5]}};
  for (Field &f : fields) {
    if (rc != QE_OK) break;
    *f.count = f.room;
    rc = QeDerDecodeBigInt(&p, &remaining, f.dst, f.count);
  }
  if (rc == QE_OK) {
    key->length = nLen;
    rsa.eLen = eLen;
    // d to the modulus length, the CRT values to half of it, right-aligned behind zero bytes.
    u32 targets[6] = {nLen, nLen / 2, nLen / 2, nLen / 2, nLen / 2, nLen / 2};
    for (u32 i = 0; i < 6 && rc == QE_OK; ++i) {
      u32 outLen = fields[2 + i].room;
      if (counts[i] > targets[i]) {
        rc = QE_ERR_INVALID_PARAM;
      } else {
        rc = QePadding(fields[2 + i].dst, counts[i], PADDING_ZERO, targets[i], fields[2 + i].dst, &outLen);
      }
    }
  }
  if (rc != QE_OK) QeMemSafeClear(key, sizeof(*key));
  return rc;
}
