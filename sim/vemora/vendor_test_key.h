// The private half of the test vendor key that signs emulated tokens' channel keys. Its public modulus is the
// default vendor_key setting of libVEMOUkeyAPI, so the demo and the tests work without configuration.
#pragma once

namespace talv::sim::vemora {

inline constexpr const char kTestVendorKeyPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBANEl/AiU5XxMTTq4\n"
    "SYbVDh+OJ+nw4lo2EIYgL7yR13Auuc3Hfajw+9Oxrx+TYZoF0fwgywZvoEDnQCL0\n"
    "cyutbzfgj0h2+cQcftX+BMVzMzoDuUECJ8hjjOh+LmRjCWR+lq7srDFAHZm6ajS6\n"
    "fPvC7RSEwDiHmfZszfPIC82wwwDnAgMBAAECgYEAtD3W8RJYnwEmwUcWXnN4A2vA\n"
    "LBUjDPlwzhYo7YqGLrCmAZg9S/26GJsVP9IEl/cSGwWr0fUbFzPziuw94NNLdz3F\n"
    "I0QK+k1PrJk45fvJpAKpuYPw6oJF7DY8JUR+XZNXVWESz9XKZU/MgPAFPMegGa2M\n"
    "oBKp39u+9cQzPC/shFkCQQD0sfK5vBbqV33D1fKZP/IVUFXrzqnq/fGndLn5tn7o\n"
    "/SbreZ13q3AAYb3ppqLRcfin8/BKWs4j8G5YsWK1C8qbAkEA2s+ecl+4Q2svcoor\n"
    "W4N2Eob6ZBzsXI3Bnr/1ka4DEhXG+HQFLHw2II22PSdHaV2fXZVAvazfXW0girQI\n"
    "BWFxpQJAYYBumXfLIcGPCXO84TfLvJZwRi/pIQvjOLiYSlpfo3MMCRRCnKahUGWi\n"
    "CPIvOonRbQsUmmwoa8WoEotMK5vxNQJBAIt+81+tQHbSvZQDHDMic0LKhJUQj2tO\n"
    "AFMpw+/VBSYhdhDtPmMm6QcF8Vm5UeCNjE0IGxcRP/F64dUrgzWS8vUCQQCqDOZb\n"
    "tqsMVDMEg5lRJSJmlven4V0JjwohtPIahRFqLIu3i9lKtpid+wGuGUR+A9HvBdAe\n"
    "yaKxNw0rbMFSKpeJ\n"
    "-----END PRIVATE KEY-----\n"
    ;

}  // namespace talv::sim::vemora
