// Version of the vendor's key tool, from its property list (XML or binary): the reader the three key libraries share.
#pragma once

#include "platform/keytool/key_tool.h"

namespace Tokra {

// The key tool's folder below the tools root: where Orvessa checks, installs and starts the tool (its program
// /opt/KRN_TALV_UsbKeyTools/KRN_TALV_UsbKeyTools), with the version in its Contents/Info.plist.
inline constexpr const char* KEY_TOOL_FOLDER = "/opt/KRN_TALV_UsbKeyTools";
inline constexpr const char* KEY_TOOL_VERSION_KEY = talv::keytool::kVersionKey;

using talv::keytool::BundleVersion;
using talv::keytool::CopyTextCut;
using talv::keytool::PlistStringFromXml;
using talv::keytool::ReadPlistString;
using talv::keytool::UnderRoot;

}  // namespace Tokra
