// An algorithm OID (its content bytes) with its parameters (a whole DER element, DER NULL by default; empty
// when a decoded identifier has none).
#pragma once

#include "vemora/asn1/asn1_object.h"

namespace vemora {

enum KnownAlgorithm : int {
  kRsaEncryption = 0,
  kSha1WithRsaEncryption = 1,
  kMd2WithRsaEncryption = 2,
  kMd4WithRsaEncryption = 3,
  kMd5WithRsaEncryption = 4,
  kSm2 = 5,
};

class AlgorithmIdentifier {
 public:
  AlgorithmIdentifier();
  ByteString &setAlgorithmOID(const ByteString &oid);
  ByteString getAlgorithmOID() const { return algorithm_; }
  ByteString getParameters() const { return parameters_; }
  void setParameters(const ByteString &parameters) { parameters_ = parameters; }
  // 0 (nothing stored) for a value outside KnownAlgorithm.
  int setKnownAlgorithm(int algorithm);
  static ByteString knownAlgorithmOID(int algorithm);
  // A SEQUENCE of the OID and, when present, the parameters.
  int decode(const Asn1Object &element);
  // Empty for an empty algorithm; without parameters the SEQUENCE holds the OID alone.
  ByteString make() const;
  void print() const {}

 private:
  ByteString algorithm_;
  ByteString parameters_;
};

}  // namespace vemora
