// Null data and buffer pointers on an open link: a clear result, nothing sent or written.
#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/RemoteStation.h"
#include "qencom00.h"

namespace {

using namespace std::chrono_literals;

TEST(NullArguments, GiveTheirDocumentedResultAndSendNothing) {
  constexpr int32_t kSlot = 9;
  qencom::testing::RemoteStation remote(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 16, 1), QEN_OK);
  EXPECT_EQ(QenSend(kSlot, nullptr), QEN_PORT_ERROR);
  EXPECT_EQ(QenSendMoto(kSlot, nullptr), QEN_PORT_ERROR);
  EXPECT_EQ(QenRecv(kSlot, nullptr), QEN_PORT_ERROR);
  EXPECT_EQ(RecvBlock(kSlot, nullptr, 1), QEN_PORT_ERROR);
  EXPECT_EQ(SendBlock(kSlot, nullptr, 4, 1), QEN_PORT_ERROR);
  EXPECT_EQ(SendBlock(kSlot, nullptr, 0, 0), QEN_OK);  // nothing to send
  EXPECT_EQ(TransBlock(kSlot, nullptr, 4), 0);
  EXPECT_EQ(TransBlock(kSlot, nullptr, 0), 1);
  EXPECT_EQ(ReceiveBlock(kSlot, nullptr, 4), -1);
  EXPECT_EQ(SendAt(kSlot, nullptr, 0, 1), QEN_PORT_ERROR);
  EXPECT_EQ(RecvAt(kSlot, nullptr, 1), QEN_PORT_ERROR);
  EXPECT_EQ(CheckModem(kSlot, nullptr), QEN_PORT_ERROR);
  char field[32];
  EXPECT_EQ(QenGetPrefix(kSlot, nullptr, field, field, field, field, field, field, field, field),
            QEN_PREFIX_KIND);
  EXPECT_TRUE(remote.ReceiveUntilQuiet(300ms).empty());
  QenPortClose(kSlot);
}

}  // namespace
