/*
 * Tests the client end of the daemon connection where it can go wrong: closed peers, silent peers,
 * answers of the wrong size, unreachable paths and a listener of another user. The ClientOnPair
 * tests give the client one end of a socketpair and play the daemon by hand on the other. The
 * ClientSetup tests call ClientInitSession and then ClientSetupSession with a real path. A refused
 * setup must leave the client with the id 0.
 */
#include "karnelo/ClientSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/karnelo/daemon_fixture.h"

namespace {

using Tokra::ClientSocket;

class ClientOnPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    client = std::make_unique<ClientSocket>(pair[0]);
    peer = pair[1];
  }
  // A test that closes the peer itself sets it to -1, so the descriptor is not closed twice.
  void TearDown() override {
    client->ClientCloseSession();
    if (peer >= 0) close(peer);
  }
  std::unique_ptr<ClientSocket> client;
  int peer = -1;
};

TEST_F(ClientOnPair, SendingToAClosedPeerFailsWithoutKillingTheProcess) {
  close(peer);
  peer = -1;
  // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
  const Tokra::u8 data[4] = {1, 2, 3, 4};
  EXPECT_EQ(client->ClientSendData(data, sizeof data, 100), Tokra::CLIENT_ERROR);
}

TEST_F(ClientOnPair, ReceiveIsBoundedByItsTimeLimit) {
  Tokra::u8 buffer[16];
  Tokra::u32 length = sizeof buffer;
  // Running out of time has its own result, apart from CLIENT_ERROR, and the length is set to 0 so
  // that no stale size is used.
  EXPECT_EQ(client->ClientRecvData(buffer, &length, 20), Tokra::CLIENT_NOT_READY);
  EXPECT_EQ(length, 0u);
}

TEST_F(ClientOnPair, ReceiveOfZeroBytesAnswersAtOnce) {
  Tokra::u32 length = 0;
  // Nothing is ever written to the pair here, so a call that waited for data first would hang
  // without a time limit.
  EXPECT_EQ(client->ClientRecvData(nullptr, &length, Tokra::CLIENT_NO_TIME_LIMIT), 0);
}

TEST_F(ClientOnPair, AnswerThatOverflowsTheRoomIsRefused) {
  const Tokra::u8 answer[9] = {1, 2, 3, 4, 5, 6, 7, 0x90, 0x00};
  ASSERT_EQ(write(peer, answer, sizeof answer), 9);
  Tokra::u8 buffer[8];
  Tokra::u32 length = sizeof buffer;
  // An answer ends with its status bytes, here 90 00. Keeping the first 8 of the 9 bytes would cut
  // the status in half, so the whole answer is refused.
  EXPECT_EQ(client->ClientRecvData(buffer, &length, 100), Tokra::CLIENT_ERROR);
  EXPECT_EQ(length, 0u);
}

TEST_F(ClientOnPair, AnswerThatFillsTheRoomExactlyIsKept) {
  const Tokra::u8 answer[8] = {1, 2, 3, 4, 5, 6, 0x90, 0x00};
  ASSERT_EQ(write(peer, answer, sizeof answer), 8);
  Tokra::u8 buffer[8];
  Tokra::u32 length = sizeof buffer;
  // A full buffer alone is no sign of an overflow.
  EXPECT_EQ(client->ClientRecvData(buffer, &length, 100), 0);
  EXPECT_EQ(length, 8u);
}

TEST_F(ClientOnPair, ManagementMessageIsFramedWithABigEndianLength) {
  const Tokra::u8 payload[2] = {0xFF, 0xFF};
  ASSERT_EQ(client->ClientSendMessage(0x07, payload, 2, 100), 0);
  Tokra::u8 frame[8] = {};
  // The read offers room for 8 bytes, so anything sent beyond the 5 of the frame would show.
  ASSERT_EQ(read(peer, frame, sizeof frame), 5);
  const Tokra::u8 expected[5] = {0x07, 0x00, 0x02, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(frame, expected, 5), 0);
}

TEST_F(ClientOnPair, PeerOfTheSameUserIsTrusted) { EXPECT_TRUE(Tokra::PeerIsTrusted(client->GetClientID())); }

struct PathCase {
  const char* name;
  std::string path;
};

TEST(ClientSetup, RefusesPathsItCannotReachExactly) {
  // The last path has 125 characters and Linux keeps 108 bytes for one. Cutting it would name a
  // different socket.
  const PathCase cases[] = {{"missing", "/tmp/krn-no-such-folder/.KRN_TALV.sock"},
                            {"empty", ""},
                            {"longer than an address holds", "/tmp/" + std::string(120, 'a')}};
  for (const PathCase& c : cases) {
    ClientSocket client;
    ASSERT_EQ(client.ClientInitSession(), 0);
    EXPECT_EQ(client.ClientSetupSession(c.path.c_str()), 1) << c.name;
    EXPECT_EQ(client.GetClientID(), 0) << c.name;
  }
}

// A listener made by another user stands where the daemon should be: nothing may be sent to it.
TEST(ClientSetup, RefusesAPeerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  std::string folder = karnelo_test::MakeTempFolder();
  std::string path = folder + "/.KRN_TALV.sock";
  // The pipe tells the parent when the child is listening, so the connection cannot come too
  // early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    // The order matters. The temporary folder is open to its owner only, so bind comes before the
    // change of user, and the group must change while the process is still root. Linux reports the
    // peer's user as it was at listen, so that call comes last.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    if (listen(fd, 4) != 0) _exit(1);
    (void)!write(ready[1], "r", 1);
    int conn = accept(fd, nullptr, nullptr);
    char byte;
    _exit(read(conn, &byte, 1) > 0 ? 3 : 0);  // 3: something was sent to us
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ClientSocket client;
  ASSERT_EQ(client.ClientInitSession(), 0);
  EXPECT_EQ(client.ClientSetupSession(path.c_str()), 1);
  EXPECT_EQ(client.GetClientID(), 0);
  int status = 0;
  // The client object still exists here, so the child's read ends only if the setup itself closed
  // the refused connection.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
  std::filesystem::remove_all(folder);
}

}  // namespace
