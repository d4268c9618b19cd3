#pragma once
// The common names of the certificates in the customer's certificate store. On Linux that store is the system's
// trust store as p11-kit offers it: the PKCS#11 modules p11-kit has registered (its trust module serves the
// trust anchors) are searched for X.509 certificate objects.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

namespace orvessa {

// listCertificates: writes "common name = <name>" to the log for every X.509 certificate object of every token
// of the registered modules. A step that fails is reported with logMessageForStatus and the name of the
// function that failed: when the modules cannot be loaded nothing is searched, a token whose search cannot
// start is passed over, and a certificate that cannot be read is skipped.
void listCertificates();

// The same search over the modules of a null-terminated list that the caller has initialized (listCertificates
// hands it those p11-kit has registered).
void listCertificatesIn(CK_FUNCTION_LIST* const* modules);

// logMessageForStatus: writes "error after <function>: <the text of the PKCS#11 status>" to the log.
void logMessageForStatus(uint32_t status, const std::string& functionName);

}  // namespace orvessa
