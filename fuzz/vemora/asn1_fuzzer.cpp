// The ASN.1 object model on arbitrary bytes: the element parser, the split of a content into elements, the
// typed decoders and the Name, validity and algorithm decoders on every element found.
#include <cstddef>
#include <cstdint>

#include "vemora/asn1/algorithm_identifier.h"
#include "vemora/asn1/asn1_primitives.h"
#include "vemora/asn1/x509_name.h"
#include "vemora/asn1/x509_validity.h"

using namespace vemora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteString in(data, static_cast<u32>(size));
  Asn1Object element;
  if (Asn1Object::dump(in, element)) element.getValue();
  Asn1ItemList list;
  list.decode(in);
  for (u32 i = 0; i < list.count(); ++i) {
    const Asn1Object &item = list[i];
    Asn1BitString bits;
    bits.decode(item);
    bits.make();
    Asn1ContextTag context;
    if (context.decode(item)) context.make();
    X509Name name;
    if (name.decode(item)) name.make();
    X509Validity validity;
    validity.decode(item);
    DateTime time;
    X509Validity::parseTime(item, time);
    AlgorithmIdentifier algorithm;
    algorithm.decode(item);
  }
  return 0;
}
