// Saving and loading token states: a ready token survives the round trip, bad files are refused whole.
#include "sim/fatcard/allocation_table.h"
#include "tests/sim/fatcard/test_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

// Writes token states to a file, loads them back and compares both the serialized text and what a
// card built on the loaded state answers. The path carries the process id, so test processes
// running side by side do not overwrite each other's file, and it is removed after each test.
// Loading has to be all or nothing: a refused file leaves the state it was loaded into as it was.
struct FatCardStateFile : ::testing::Test {
    std::string path = ::testing::TempDir() + "fatcard-state-" + std::to_string(::getpid());
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(FatCardStateFile, ReadyTokenRoundTrip) {
    const CardState& ready = testing::sharedReady();
    ASSERT_TRUE(ready.save(path));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CardState loaded;
    ASSERT_TRUE(loaded.load(path));
    EXPECT_EQ(loaded.serialize(), ready.serialize());

    // The loaded token still answers with its label, PIN and certificate.
    AllocationTable table(loaded);
    auto info = table.readFile(fid::TokenInfo, 1);
    ASSERT_TRUE(info);
    // The label starts at byte 4 and its length stands in byte 36, here 10 for "TALV Token".
    EXPECT_EQ(std::string(info->begin() + 4, info->begin() + 4 + (*info)[36]), "TALV Token");
    EXPECT_EQ(le32(*info, 44), 0u);
    auto cert = table.certificate(1);
    ASSERT_TRUE(cert);
    // 0x30 is the DER tag of a SEQUENCE, with which every X.509 certificate begins.
    EXPECT_EQ((*cert)[0], 0x30);
    auto record = table.readFile(fid::Containers, 1);
    ASSERT_TRUE(record);
    // The name ends at the first zero byte, as the string is built from a bare pointer; the
    // certificate's length stands at offset 72 of the same record.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->data())), "Container1");
    EXPECT_EQ(le32(*record, 64 + 8), cert->size());
    FatCard card{loaded};
    testing::TestHost host{card};
    ASSERT_TRUE(host.agree());
    EXPECT_EQ(host.verifyUserPin("123456", loaded.serial).sw, sw::Ok);
}

// Most cases add one bad line to a good text, so the loader has accepted everything before it when
// it fails; it must not have touched the state by then. The bad values include 9 tries remaining
// of at most 5 and a file id of 70000, beyond 16 bits.
TEST_F(FatCardStateFile, MalformedFilesAreRefusedAndChangeNothing) {
    const std::string good = testing::sharedBlank().serialize();
    struct Case { const char* name; std::string text; };
    const Case cases[] = {
        {"empty", ""},
        {"other magic", "fatcard-state 2\n" + good.substr(good.find('\n') + 1)},
        {"bad hex", good + "serial 12345G\n"},
        {"unknown line", good + "colour blue\n"},
        {"remaining above maximum", good + "pin 1 5 9 0 00112233445566778899AABBCCDDEEFF\n"},
        {"file id out of range", good + "file 70000 00\n"},
        {"short serial", good + "serial 0102\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unnamed stream is destroyed at the end of this statement, which writes out and
        // closes the file before load reads it.
        std::ofstream(path) << c.text;
        // Starting from the ready token, not the blank one the texts are made from, makes even a
        // partial load show in the comparison.
        CardState s = testing::sharedReady();
        std::string before = s.serialize();
        EXPECT_FALSE(s.load(path));
        EXPECT_EQ(s.serialize(), before);
    }
    EXPECT_FALSE(CardState().load(path + ".missing"));
}

TEST_F(FatCardStateFile, SavedStateKeepsChangesMadeThroughTheCard) {
    FatCard card{testing::sharedBlank()};
    testing::TestHost host{card};
    ASSERT_TRUE(host.agree());
    host.wrapped(testing::hex("80330000" "0488023E5D"));
    // The result must be collected before saving, so that the command has finished and its changes
    // are in the card's state.
    ASSERT_EQ(host.wait().sw, sw::Ok);
    ASSERT_TRUE(card.save(path));
    CardState loaded;
    ASSERT_TRUE(loaded.load(path));
    EXPECT_TRUE(AllocationTable(loaded).valid());
}

}  // namespace
}  // namespace sim::fatcard
