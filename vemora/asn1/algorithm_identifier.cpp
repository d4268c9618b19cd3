/*
 * Holds an algorithm OID with its parameters and converts the pair to and from a DER SEQUENCE. The
 * OID comes from the caller, from a built-in table or from decode, and make wraps it again with
 * the parameters held at that moment.
 */
#include "vemora/asn1/algorithm_identifier.h"

namespace vemora {
namespace {

const u8 kDerNull[] = {0x05, 0x00};

struct KnownOid {
  u8 bytes[9];
  u32 length;
};

// Indexed directly by KnownAlgorithm, so the rows must stay in the order of that enum.
const KnownOid kKnownOids[] = {
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, 9},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}, 9},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02}, 9},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x03}, 9},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}, 9},
    {{0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D}, 8},
};

}  // namespace

AlgorithmIdentifier::AlgorithmIdentifier() : parameters_(kDerNull, sizeof kDerNull) {}

ByteString &AlgorithmIdentifier::setAlgorithmOID(const ByteString &oid) {
  algorithm_ = oid;
  return algorithm_;
}

ByteString AlgorithmIdentifier::knownAlgorithmOID(int algorithm) {
  if (algorithm < kRsaEncryption || algorithm > kSm2) return ByteString();
  const KnownOid &oid = kKnownOids[algorithm];
  return ByteString(oid.bytes, oid.length);
}

int AlgorithmIdentifier::setKnownAlgorithm(int algorithm) {
  ByteString oid = knownAlgorithmOID(algorithm);
  if (oid.isEmpty()) return 0;
  // The parameters stay as they are: if decode left them absent, make writes none.
  algorithm_ = oid;
  return 1;
}

int AlgorithmIdentifier::decode(const Asn1Object &element) {
  if (element.getTag() != 16) return 0;
  Asn1ItemList items;
  // ECDSA identifiers carry no parameters and SM2-with-SM3 ones mostly none: absent parameters stay absent.
  if (!items.decode(element) || items.count() < 1 || items.count() > 2) return 0;
  // The OID is stored without its header but the parameters with theirs, because make adds a
  // header to the OID alone.
  algorithm_ = items[0].getValue();
  parameters_ = items.count() == 2 ? items[1].getEncoding() : ByteString();
  return 1;
}

ByteString AlgorithmIdentifier::make() const {
  if (algorithm_.isEmpty()) return ByteString();
  Asn1Object oid(6);
  oid.setValue(algorithm_);
  Asn1Object sequence(16);
  // For RSA with the default NULL, 11 bytes of OID element and 2 of parameters give a SEQUENCE
  // starting 30 0D.
  sequence.setValue(oid.getEncoding() + parameters_);
  return sequence.getEncoding();
}

}  // namespace vemora
