// Every name of the SKF interface, its vendor extensions and the e-seal extension that other software looks up
// in libtalvHelper.so. The table is kept here on purpose, not read from the export lists: the symbol check
// compares the library with those lists, so a name missing from a list is missing from both and only a table
// of its own catches it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Operations whose SKF_ export forwards to the QeSKF_ operation of the same suffix; both names are exported.
const char *const kForwardedSuffixes[] = {
    // devices, events and access control
    "WaitForDevEvent", "CancelWaitForDevEvent", "EnumDev", "ConnectDev", "DisConnectDev", "GetDevState", "SetLabel",
    "GetDevInfo", "LockDev", "UnlockDev", "Transmit", "ChangeDevAuthKey", "DevAuth", "ChangePIN", "GetPINInfo",
    "VerifyPIN", "UnblockPIN", "ClearSecureState",
    // applications, files and containers
    "CreateApplication", "EnumApplication", "DeleteApplication", "OpenApplication", "CloseApplication",
    "CreateFile", "DeleteFile", "EnumFiles", "GetFileInfo", "ReadFile", "WriteFile", "CreateContainer",
    "DeleteContainer", "OpenContainer", "CloseContainer", "EnumContainer", "GetContainerType", "ImportCertificate",
    "ExportCertificate",
    // key pairs, signatures and session keys
    "GenRandom", "GenRSAKeyPair", "ImportRSAKeyPair", "RSASignData", "RSAVerify", "RSAExportSessionKey",
    "GenECCKeyPair", "ImportECCKeyPair", "ECCSignData", "ECCVerify", "ECCExportSessionKey", "ExtECCEncrypt",
    "GenerateAgreementDataWithECC", "GenerateKeyWithECC", "GenerateAgreementDataAndKeyWithECC", "ExportPublicKey",
    "ImportSessionKey", "SignData",
    // ciphers, digests and MACs
    "EncryptInit", "Encrypt", "EncryptUpdate", "EncryptFinal", "DecryptInit", "Decrypt", "DecryptUpdate",
    "DecryptFinal", "DigestInit", "Digest", "DigestUpdate", "DigestFinal", "MacInit", "Mac", "MacUpdate", "MacFinal",
    "CloseHandle",
    // vendor extensions
    "GenExtRSAKey", "ExtRSAPubKeyOperation", "ExtRSAPriKeyOperation", "ExtECCDecrypt", "ExtECCSign", "ExtECCVerify",
    "SetSymmKey", "RSASignHash", "ECCSignHash", "ECCDecrypt", "RSADecrypt", "GetDevInfoP0", "Ex_ChangeDevAuthKey",
    "Ex_GenerateKey", "Ex_ECCExportSessionKeyByHandle", "Ex_RSAExportSessionKeyByHandle", "Ex_RSAPrvKeyDecrypt", "Ex_FpEnum", "Ex_HasFingerprint", "Ex_FpGetInfo", "Ex_FpRegister", "Ex_FpUnregister",
    "Ex_FpVerify", "Ex_GetSessionKey", "Ex_GenRSAKeyPair", "Ex_GenECCKeyPair",
};

// Names without such a pair: front ends of a shared operation, operations without an SKF_ name, exported data,
// the hook functions of this build's SKF hook table, and the e-seal extension.
const char *const kOtherNames[] = {
    "SKF_RSASignDataEx", "SKF_ECCSignDataEx", "QeSKF_SignDataEx", "SKF_AsyPrvKeyDecrypt", "SKF_Ex_PrvKeyDecrypt",
    "g_blkSkfEventInfo", "g_blkSkfCfg", "gc_blkCustFunSkf",
    "CustSkfVerifyPin", "CustPkcsVerifyPinStdWithFp", "PlatformSkfGenKeyPairBefore", "PlatformSkfSignBefore",
    "PlatformSkfVerifyCachePin", "PlatformSkfWrappedDataToEncSKey",
    "EPS_ImportSymmKey", "EPS_WriteESealData", "EPS_ReadESealData", "EPS_Encrypt", "EPS_Decrypt", "EPS_Mac",
    "QeEPS_ImportSymmKey", "QeEPS_WriteESealData", "QeEPS_ReadESealData", "QeEPS_Encrypt", "QeEPS_Decrypt",
    "QeEPS_Mac", "XSendApdu",
};

// Operations that nothing outside the library reaches: the key-spec operation behind SKF_Ex_PrvKeyDecrypt, the
// media id and the raw private-key operation. They stay unexported.
const char *const kUnexportedNames[] = {"QeSKF_Ex_PrvKeyDecrypt", "QeSKF_Ex_SetDevSn", "QeSKF_Ex_RsaPriKeyEncrypt"};

TEST(SkfExportNamesTest, EveryNameOfTheInterfaceIsFoundInTheBuiltLibrary) {
  void *library = dlopen(TALV_HELPER_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  std::vector<std::string> names;
  for (const char *suffix : kForwardedSuffixes) {
    names.push_back(std::string("SKF_") + suffix);
    names.push_back(std::string("QeSKF_") + suffix);
  }
  names.insert(names.end(), std::begin(kOtherNames), std::end(kOtherNames));
  std::vector<std::string> missing;
  for (const std::string &name : names)
    if (dlsym(library, name.c_str()) == nullptr) missing.push_back(name);
  EXPECT_EQ(missing, std::vector<std::string>{});
  std::vector<std::string> exported;
  for (const char *name : kUnexportedNames)
    if (dlsym(library, name) != nullptr) exported.push_back(name);
  EXPECT_EQ(exported, std::vector<std::string>{});
  dlclose(library);
}

}  // namespace
