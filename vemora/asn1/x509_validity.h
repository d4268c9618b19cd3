// The notBefore and notAfter of a certificate, and the parser of its UTCTime and GeneralizedTime values.
#pragma once

#include "vemora/asn1/asn1_object.h"
#include "vemora/asn1/date_time.h"

namespace vemora {

class X509Validity {
 public:
  // A SEQUENCE of two times whose second is later than the first; on failure the period stays as it was.
  int decode(const Asn1Object &element);
  // YYMMDDHHMMSSZ (years 50..99 are 19xx) or YYYYMMDDHHMMSSZ, digits only. The element's tag is not
  // examined: the content length decides the form.
  static int parseTime(const Asn1Object &element, DateTime &out);
  int setPeriod(const DateTime &notBefore, const DateTime &notAfter);
  DateTime getNotBefore() const { return notBefore_; }
  DateTime getNotAfter() const { return notAfter_; }
  void print() const {}

 private:
  DateTime notBefore_, notAfter_;
};

}  // namespace vemora
