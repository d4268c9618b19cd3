// Every name of the SKF interface, its vendor extensions and the e-seal extension, and the device-layer, card-
// family and PKCS #12 names of the lower layers, that other software looks up in libtalvHelper.so. The table is kept here on purpose, not read from the export lists: the symbol check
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

// Functions of the device layer, the USB transports, the card families and the PKCS #12 reader that are
// exported under their own names, with the helpers of the family that the library keeps exported.
const char *const kLowerLayerNames[] = {
    // device access API and its helpers
    "GetTokenViaSlotId", "GetShmViaIndex", "GetVidPidViaName", "ListAndConnectDevices", "ListCallbackCheckDevice",
    "ListCallbackInsertDevice", "OsGetLastWakeTime", "OsCheckSleepResume",
    // USB device manager and transports
    "GetSingletonUsbDeviceManager", "ReleaseSingletonUsbDeviceManager", "HidCheckInterface", "ScsiSet", "ScsiGet",
    "CheckDrvConfig", "MergrVidPid", "HidSetFeature", "HidGetFeature", "HidCommandZOzuvCos", "HidCommandGMCos",
    "HidFeatureZOzuvCOS", "HidUnpackResponseZOzuvCOS", "HidPackCommandZOzuvCOS", "HidNegotiateKey", "HidCommandSm",
    "QeScsiCommand", "GmScsiCommand", "SwBootScsiCommand",
    // GM lists and containers
    "GMTokenNewNode", "GMFileNewNode", "GMSymmKeyNewNode", "GMSm2CtxNewNode", "GMTokenFreeNode", "GMFileCmpNode",
    "GMSymmKeyCmpNode", "GMSm2CtxCmpNode", "GMFileDeleteNodeCmpAppName", "GMSymmKeyDeleteNodeCmpAppIndex",
    "GMSm2CtxDeleteNodeCmpAppIndex", "GMConvertCntInfo", "GMCosHashCode", "gmUpdateMngInfo",
    "UnblockPinGM",
    // Fat card hash codes and key lookups
    "_HashAlgId2Cos", "_AssurePriKeyExist", "GetPubKeyIndex",
    // PKCS #12 reader
    "QePfxParse", "QePfxParse2", "QePKCS12_PBE_keyivgen", "PKCS12_gen_key", "PKCS8_parse_prikey", "PKCS12_parse_bags",
};

// C++ names of the lower layers (mangled, as a caller links them): functions in the namespace qecrypto whose C
// namesakes are libcrypto's, and members of the USB classes (QeUsb) and of the message channel (qe::channel).
const char *const kLowerLayerCxxNames[] = {
    // qecrypto::MD5_SetIv, SHA256_GetIv, SHA384_SetIv, SM3_GetIv, SHA3_SetIv
    "_ZN8qecrypto9MD5_SetIvEP11MD5state_stPKhm", "_ZN8qecrypto12SHA256_GetIvEP14SHA256state_stPhPm",
    "_ZN8qecrypto12SHA384_SetIvEP14SHA512state_stPKhm", "_ZN8qecrypto9SM3_GetIvEP11SM3state_stPhPm",
    "_ZN8qecrypto10SHA3_SetIvEP14KECCAK1600_CTXPKhm",
    // qecrypto::SM3_Transform, SHA3_Init
    "_ZN8qecrypto13SM3_TransformEP11SM3state_stPKh", "_ZN8qecrypto9SHA3_InitEP14KECCAK1600_CTXmh",
    // qecrypto::RSA_generate_key_ex, RSA_PQGetKey, RSA_private_decrypt, PKCS1_MGF1
    "_ZN8qecrypto19RSA_generate_key_exEiP9bignum_st", "_ZN8qecrypto12RSA_PQGetKeyEPK9bignum_stS2_S2_i",
    "_ZN8qecrypto19RSA_private_decryptEPKhPhP6rsa_st", "_ZN8qecrypto10PKCS1_MGF1EjPKhjPhj",
    // qecrypto::RAND_bytes, RAND_status, ERR_put_error, err_clear_last_constant_time
    "_ZN8qecrypto10RAND_bytesEPhi", "_ZN8qecrypto11RAND_statusEv", "_ZN8qecrypto13ERR_put_errorEiiiPKci",
    "_ZN8qecrypto28err_clear_last_constant_timeEi",
    // QeUsb::CQeRef::AddRef, CQeUsbDevice::IsValid, CQeUsbDevice::ClaimInterface, CQeUsbDeviceCcid::PackCmd,
    // CQeUsbDeviceHid::TransmitGet, CQeUsbDeviceManager::ListDevices, CQeUsbDeviceManagerOS::Start
    "_ZN5QeUsb6CQeRef6AddRefEv", "_ZN5QeUsb12CQeUsbDevice7IsValidERKNS_15BlkUsbDeviceTagE",
    "_ZN5QeUsb12CQeUsbDevice14ClaimInterfaceERNS_15BlkUsbDeviceTagE",
    "_ZN5QeUsb16CQeUsbDeviceCcid7PackCmdEhPKhjbPhRj", "_ZN5QeUsb15CQeUsbDeviceHid11TransmitGetEPhRjj",
    "_ZN5QeUsb19CQeUsbDeviceManager11ListDevicesEPPNS_12IQeUsbDeviceERjNS_17EnUsbClassCodeTagE",
    "_ZN5QeUsb21CQeUsbDeviceManagerOS5StartERK18BlkDriverConfigTag",
    // QeUsb::BuildDevicePathName, CQeUsbDeviceManager::IsSupportedDevice
    "_ZN5QeUsb19BuildDevicePathNameERNS_15BlkUsbDeviceTagE", "_ZN5QeUsb19CQeUsbDeviceManager17IsSupportedDeviceEj",
    // qe::channel::CQeShmCommunication::InnerCommit, Request; CCommShmSessionRecord<BlkCommShmInfoTag>::Insert;
    // CLock::Lock
    "_ZN2qe7channel19CQeShmCommunication11InnerCommitEPNS0_17BlkCommShmInfoTagERK19BlkShmCommHeaderTagPKvjj",
    "_ZN2qe7channel19CQeShmCommunication7RequestEPvPKvjS2_j",
    "_ZN2qe7channel21CCommShmSessionRecordINS0_17BlkCommShmInfoTagEE6InsertEPvRKSt10shared_ptrIS2_E",
    "_ZN2qe7channel5CLock4LockEv",
};

// Helpers of the card families and the PKCS#11 back end that no interface names: the library's own.
const char *const kLowerLayerUnexported[] = {"fatDisconnect",          "fatReloadTable",  "gmCntCacheDeletePrivate",
                                             "gmUpdateLastAccessTime", "pklibListObject", "FatHashAlgId2Cos",
                                             // the Fat family's internal PIN senders: plain names that would
                                             // interpose on other libraries' symbols
                                             "VerifyPin", "ChangePin", "UnblockPin",
                                             // QeUsb::CQeUsbDevice::BulkTransfer, a helper of the device
                                             // classes that no interface names
                                             "_ZN5QeUsb12CQeUsbDevice12BulkTransferEhPhjjPjb"};

std::vector<std::string> Missing(void *library, const std::vector<std::string> &names) {
  std::vector<std::string> missing;
  for (const std::string &name : names)
    if (dlsym(library, name.c_str()) == nullptr) missing.push_back(name);
  return missing;
}

std::vector<std::string> Found(void *library, const std::vector<std::string> &names) {
  std::vector<std::string> found;
  for (const std::string &name : names)
    if (dlsym(library, name.c_str()) != nullptr) found.push_back(name);
  return found;
}

TEST(LibraryExportNamesTest, EveryNameOfTheLowerLayersIsFoundInTheBuiltLibrary) {
  void *library = dlopen(TALV_HELPER_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_EQ(Missing(library, {std::begin(kLowerLayerNames), std::end(kLowerLayerNames)}),
            std::vector<std::string>{});
  EXPECT_EQ(Missing(library, {std::begin(kLowerLayerCxxNames), std::end(kLowerLayerCxxNames)}),
            std::vector<std::string>{});
  EXPECT_EQ(Found(library, {std::begin(kLowerLayerUnexported), std::end(kLowerLayerUnexported)}),
            std::vector<std::string>{});
  dlclose(library);
}

TEST(SkfExportNamesTest, EveryNameOfTheInterfaceIsFoundInTheBuiltLibrary) {
  void *library = dlopen(TALV_HELPER_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  std::vector<std::string> names;
  for (const char *suffix : kForwardedSuffixes) {
    names.push_back(std::string("SKF_") + suffix);
    names.push_back(std::string("QeSKF_") + suffix);
  }
  names.insert(names.end(), std::begin(kOtherNames), std::end(kOtherNames));
  EXPECT_EQ(Missing(library, names), std::vector<std::string>{});
  EXPECT_EQ(Found(library, {std::begin(kUnexportedNames), std::end(kUnexportedNames)}), std::vector<std::string>{});
  dlclose(library);
}

}  // namespace
