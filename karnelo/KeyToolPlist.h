// Version of the vendor's key tool, from its XML property list: the reader the three key libraries share.
#pragma once

#include "platform/keytool/key_tool.h"

namespace Tokra {

inline constexpr const char* KEY_TOOL_PLIST = "Applications/KRN_TALV_UsbKeyTools.app/Contents/Info.plist";
inline constexpr const char* KEY_TOOL_VERSION_KEY = talv::keytool::kVersionKey;

using talv::keytool::CopyTextCut;
using talv::keytool::PlistStringFromXml;
using talv::keytool::ReadPlistString;

}  // namespace Tokra
