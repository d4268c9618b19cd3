// Certificate times (UTCTime and GeneralizedTime) as seconds since 1970-01-01 UTC.
#pragma once

#include <openssl/asn1.h>

#include <ctime>

#include "karnelo/Bin/krn_types.h"

inline constexpr int ASN1_TIME_GET_OK = 0;
inline constexpr int ASN1_TIME_GET_MALFORMED = 1;
inline constexpr int ASN1_TIME_GET_UNREPRESENTABLE = 2;

// The time in seconds since 1970 (64-bit, so years after 2038 come out right); *error (may be null) gets
// 0 ok, 1 malformed, 2 not representable; every error answers 0.
KRN_API time_t ASN1_TIME_get(const ASN1_TIME* time, int* error);
// Reads `digits` decimal digits at *position and advances it; a non-digit or a value outside [minimum,
// maximum] sets *error to 1 (a non-digit also answers 0).
KRN_API int mypint(const unsigned char** position, int digits, int minimum, int maximum, int* error);
