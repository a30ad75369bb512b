#include "tests/labdevice/adb_wire.h"

#include <gtest/gtest.h>

#include <array>

namespace labdevice {
namespace {

std::array<std::uint8_t, kHeaderSize> Head(std::string_view bytes) {
  std::array<std::uint8_t, kHeaderSize> h{};
  std::copy(bytes.begin(), bytes.begin() + kHeaderSize, h.begin());
  return h;
}

TEST(AdbWire, EncodesTheHeaderAsSixLittleEndianWords) {
  // OKAY(1, 7) with no data: command, arg0, arg1, length 0, checksum 0, magic.
  const std::string want("OKAY\x01\0\0\0\x07\0\0\0\0\0\0\0\0\0\0\0\xb0\xb4\xbe\xa6", 24);
  EXPECT_EQ(Encode({kOkay, 1, 7, ""}), want);
  // The checksum is the plain sum of the data's bytes, and the data follows the header.
  std::string wrte = Encode({kWrte, 2, 3, "\xff\x01hi"});
  ASSERT_EQ(wrte.size(), kHeaderSize + 4);
  EXPECT_EQ(Word(wrte, 12), 4u);
  EXPECT_EQ(Word(wrte, 16), 0xffu + 1 + 'h' + 'i');
  EXPECT_EQ(wrte.substr(kHeaderSize), "\xff\x01hi");
}

TEST(AdbWire, ReadsWhatItWrites) {
  std::string m = Encode({kCnxn, kVersion, kMaxPayload, "host::"});
  auto h = ReadHeader(Head(m));
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->command, kCnxn);
  EXPECT_EQ(h->arg0, kVersion);
  EXPECT_EQ(h->arg1, kMaxPayload);
  EXPECT_EQ(h->length, 6u);
  EXPECT_EQ(h->check, Checksum("host::"));
}

TEST(AdbWire, RefusesHeadersThatCannotBeRight) {
  std::string bad_magic = Encode({kOpen, 1, 0, ""});
  bad_magic[20] ^= 1;
  std::string too_long = Encode({kWrte, 1, 1, ""});
  too_long.replace(12, 4, std::string("\x01\x00\x04\x00", 4));  // 256 KiB + 1
  struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"magic is not the command's complement", bad_magic, "bad magic for command OPEN"},
      {"data longer than our largest message", too_long,
       "WRTE carries 262145 bytes, more than 262144"},
  };
  for (const auto& c : cases) {
    auto h = ReadHeader(Head(c.bytes));
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().text, c.error) << c.name;
  }
  // The largest allowed body passes.
  std::string max = Encode({kWrte, 1, 1, ""});
  max.replace(12, 4, std::string("\x00\x00\x04\x00", 4));
  EXPECT_TRUE(ReadHeader(Head(max)));
}

TEST(AdbWire, NamesCommands) {
  EXPECT_EQ(CommandName(kClse), "CLSE");
  EXPECT_EQ(CommandName(0x01020304), "0x01020304");
}

TEST(AdbWire, SyncMessages) {
  EXPECT_EQ(SyncMessage(kSyncOkay, 0), std::string("OKAY\0\0\0\0", 8));
  EXPECT_EQ(SyncMessage(kSyncFail, 2, "no"), std::string("FAIL\x02\0\0\0no", 10));
}

}  // namespace
}  // namespace labdevice
