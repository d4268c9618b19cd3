// The standard GM/T 0016 client program against libtalvHelper.so, one process per step as outside software
// runs: one process enumerates (and enrols a signing key), a fresh one connects by the name it was told,
// authenticates the device by challenge and response and signs; OpenSSL checks the signature with the
// default identity. On an emulated Fat token and an emulated GM token, served on the virtual bus by this test.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fatcard/fat_card.h"
#include "sim/fatcard/token_factory.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/gmcard/usb/gm_usb_token.h"
#include "sim/usbhost/usb_host.h"
#include "tests/sim/fatcard/test_host.h"
#include "tests/slot/skf/openssl_judge.h"
#include "tests/support/virtual_bus_folder.h"

extern char **environ;

namespace {

namespace fc = sim::fatcard;
namespace gc = sim::gmcard;
using talv::skf_testing::judge::Sm2Verifies;

enum class Family { Fat, Gm };

constexpr char kUserPin[] = "123456";
constexpr char kContainer[] = "StandardClientSign";

// What a run of the client printed (stdout and stderr together) and how it ended.
struct ClientRun {
  int status = -1;
  std::string output;
  // The hex after "<tag> " on its own line, or "" when there is none.
  std::string Value(const std::string &tag) const {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(tag + " ", 0) == 0) return line.substr(tag.size() + 1);
    return "";
  }
};

ClientRun RunClient(const std::vector<std::string> &args) {
  std::vector<std::string> all = {SKF_STANDARD_CLIENT, TALV_HELPER_LIBRARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ClientRun run;
  int out[2];
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

template <typename Blob>
bool FromHex(const std::string &hex, Blob *blob) {
  if (hex.size() != 2 * sizeof *blob) return false;
  auto *bytes = reinterpret_cast<unsigned char *>(blob);
  for (size_t i = 0; i < sizeof *blob; ++i) bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

std::string Hex(const fc::Bytes &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

class SkfStandardClientTest : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(busFolder_.Serve(host_, "skfstd", &error)) << error;
    if (GetParam() == Family::Fat) {
      fc::CardState state = fc::testing::sharedReady();
      state.pins.at(fc::pinref::User).key = fc::pinKey(kUserPin, state.serial);
      std::ofstream(busFolder_.FactoryKeys()) << fc::factoryPublicKeys(state);
      const auto key = state.pins.at(fc::pinref::Device).key.view();
      deviceKey_.assign(key.begin(), key.end());
      fatCard_ = std::make_shared<fc::FatCard>(std::move(state));
      auto device = fc::makeFatTokenDevice(fatCard_, "hid", &error);
      ASSERT_TRUE(device) << error;
      host_.Plug(std::move(*device));
    } else {
      // The shipped configuration lists the Fat token alone; a deployment for GM tokens names them.
      const std::string settings = busFolder_.Path() + "/settings.conf";
      std::ofstream(settings) << "devices.include = HID=3C71C101\n";
      ASSERT_EQ(chmod(settings.c_str(), 0600), 0);
      setenv("TALV_HELPER_SETTINGS", settings.c_str(), 1);
      gc::GmTokenOptions options;
      options.appName = "QelvuAppNetBankV2";  // the application the shipped configuration names
      options.userPin = kUserPin;
      gc::GmCardState state = gc::readyGmToken(options);
      std::ofstream(busFolder_.FactoryKeys()) << fc::factoryPublicKeys(state.sm);
      const auto key = state.deviceAuthKey.view();
      deviceKey_.assign(key.begin(), key.end());
      auto card = std::make_shared<gc::GmCard>(std::move(state));
      auto device = gc::makeGmTokenDevice(card, "hid", &error);
      ASSERT_TRUE(device) << error;
      host_.Plug(std::move(*device));
    }
  }
  void TearDown() override {
    host_.Shutdown();
    unsetenv("TALV_HELPER_SETTINGS");
  }

  // The Fat token asks for its button before it makes a key pair.
  void PressForTheNextConfirmation() {
    if (fatCard_) fatCard_->button().press();
  }

  talv::usbhost::UsbHost host_;
  talv::testing::VirtualBusFolder busFolder_;
  std::shared_ptr<fc::FatCard> fatCard_;
  fc::Bytes deviceKey_;
};

TEST_P(SkfStandardClientTest, AFreshProcessConnectsByNameAuthenticatesTheDeviceAndSigns) {
  PressForTheNextConfirmation();
  const ClientRun enrolled = RunClient({"enroll", kUserPin, kContainer});
  ASSERT_EQ(enrolled.status, 0) << enrolled.output;
  const std::string name = enrolled.Value("DEVICE");
  ASSERT_EQ(name.rfind("QETOKEN", 0), 0u) << enrolled.output;

  fc::Bytes message(300);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 13 + 5);
  const ClientRun signer = RunClient({"sign", name, kUserPin, kContainer, Hex(deviceKey_), Hex(message)});
  ASSERT_EQ(signer.status, 0) << signer.output;
  ECCPUBLICKEYBLOB pub{};
  ECCSIGNATUREBLOB sig{};
  ASSERT_TRUE(FromHex(signer.Value("PUB"), &pub)) << signer.output;
  ASSERT_TRUE(FromHex(signer.Value("SIG"), &sig)) << signer.output;
  EXPECT_TRUE(Sm2Verifies(pub, "1234567812345678", message, talv::skf_testing::judge::Rs(sig)));
  message[0] ^= 1;
  EXPECT_FALSE(Sm2Verifies(pub, "1234567812345678", message, talv::skf_testing::judge::Rs(sig)));
}

// A wrong device key: the device refuses the cryptogram and the client stops before the PIN.
TEST_P(SkfStandardClientTest, AWrongDeviceKeyIsRefused) {
  PressForTheNextConfirmation();
  const ClientRun enrolled = RunClient({"enroll", kUserPin, kContainer});
  ASSERT_EQ(enrolled.status, 0) << enrolled.output;
  fc::Bytes wrong = deviceKey_;
  wrong[0] ^= 0x80;
  const ClientRun signer = RunClient({"sign", enrolled.Value("DEVICE"), kUserPin, kContainer, Hex(wrong), "00"});
  EXPECT_EQ(signer.status, 1) << signer.output;
  EXPECT_NE(signer.output.find("DevAuth"), std::string::npos) << signer.output;
}

INSTANTIATE_TEST_SUITE_P(Families, SkfStandardClientTest, ::testing::Values(Family::Fat, Family::Gm),
                         [](const ::testing::TestParamInfo<Family> &info) {
                           return std::string(info.param == Family::Fat ? "Fat" : "Gm");
                         });

}  // namespace
