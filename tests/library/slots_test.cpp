// The slot check and the four call frames, seen through the exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "library/Globals.h"
#include "qencom00.h"

namespace {

constexpr int32_t kBadSlot = QEN_BAD_SLOT;

// A fresh copy of the library, whatever the tests before have done to the linked one.
class FreshLibrary {
 public:
  FreshLibrary() : handle_(dlopen(QENCOM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~FreshLibrary() {
    if (handle_) dlclose(handle_);
  }
  template <class Fn>
  Fn* Get(const char* name) {
    return handle_ ? reinterpret_cast<Fn*>(dlsym(handle_, name)) : nullptr;
  }

 private:
  void* handle_;
};

TEST(SlotTable, NoSlotHasALinkObjectAfterLoad) {
  FreshLibrary library;
  auto* isOpen = library.Get<uint8_t(int32_t)>("IsOpen");
  ASSERT_NE(isOpen, nullptr) << dlerror();
  for (int32_t slot = 1; slot <= 256; ++slot) ASSERT_EQ(isOpen(slot), 0) << "slot " << slot;
}

TEST(SlotTable, OpenOutsideTheRangeCreatesNothing) {
  FreshLibrary library;
  auto* open = library.Get<int32_t(int32_t, int32_t, int32_t, uint8_t)>("QenOpen");
  auto* isOpen = library.Get<uint8_t(int32_t)>("IsOpen");
  ASSERT_NE(open, nullptr) << dlerror();
  ASSERT_NE(isOpen, nullptr) << dlerror();
  for (int32_t slot : {0, -1, 257, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(open(slot, 9600, 128, 0), kBadSlot) << "slot " << slot;
    EXPECT_EQ(isOpen(slot), 0);
  }
  for (int32_t slot = 1; slot <= 256; ++slot) ASSERT_EQ(isOpen(slot), 0);
}

TEST(SlotTable, GuardedExportsOnAFreshSlotReturn15AndCreateNothing) {
  const int32_t slot = 7;
  char text[300] = {};
  char field[32] = {};
  uint8_t block[16] = {};
  const std::vector<std::pair<const char*, std::function<int32_t()>>> guarded = {
      {"QenSend", [&] { return QenSend(slot, block); }},
      {"QenSendMoto", [&] { return QenSendMoto(slot, block); }},
      {"QenRecv", [&] { return QenRecv(slot, block); }},
      {"QenGetNewQenEnq", [&] { return QenGetNewQenEnq(slot); }},
      {"QenAbort", [&] { return QenAbort(slot, 0); }},
      {"QenGetPutAbort", [&] { return QenGetPutAbort(slot, 1); }},
      {"QenOpenArgClr", [&] { return QenOpenArgClr(slot); }},
      {"QencomSetCommPortExist", [&] { return QencomSetCommPortExist(slot, 0); }},
      {"SendBlock", [&] { return SendBlock(slot, block, 4, 1); }},
      {"RecvBlock", [&] { return RecvBlock(slot, block, 1); }},
      {"SendAt", [&] { return SendAt(slot, "ATZ", 0, 1); }},
      {"RecvAt", [&] { return RecvAt(slot, text, 1); }},
      {"QenOnline", [&] { return QenOnline(slot, "ATDT1", 1, nullptr); }},
      {"QenConnect", [&] { return QenConnect(slot, 1); }},
      {"InitModem", [&] { return InitModem(slot, "ATE1"); }},
      {"CheckModem", [&] { return CheckModem(slot, "ATZ"); }},
      {"QenOpen_PrefixRecv",
       [&] { return QenOpen_PrefixRecv(slot, "a", "b", "c", "d", "e", "f", 0, 0, 0, 0, 0); }},
      {"QenGetPrefix",
       [&] {
         return QenGetPrefix(slot, "S", field, field, field, field, field, field, field, field);
       }},
      {"QenClose_Rev_PrefixSend", [&] { return QenClose_Rev_PrefixSend(slot); }},
  };
  for (const auto& [name, call] : guarded) {
    EXPECT_EQ(call(), kBadSlot) << name;
    EXPECT_EQ(IsOpen(slot), 0) << name << " created a link object";
  }
  ChangeBlockSize(slot, 64);
  EXPECT_EQ(IsOpen(slot), 0);
  EXPECT_EQ(qencom_post(
                slot, [](void*) {}, nullptr),
            kBadSlot);
}

TEST(SlotTable, UnguardedExportsWithoutAPortDoNothing) {
  uint8_t buffer[8] = {};
  for (int32_t slot : {0, 5, 257}) {
    EXPECT_EQ(ReceiveBlock(slot, buffer, 8), 0);
    EXPECT_EQ(TransBlock(slot, buffer, 8), 0);
    EXPECT_EQ(GetReceiveLength(slot), 0);
    EXPECT_EQ(GetTransLength(slot), 0);
    EXPECT_EQ(GetTimeOutTrans(slot), 0);
    EXPECT_EQ(GetTimeOutReceive(slot), 0);
    EXPECT_EQ(IsCtsSignal(slot), 0);
    EXPECT_EQ(IsDsrSignal(slot), 0);
    EXPECT_EQ(IsRlsdSignal(slot), 0);
    SetTimeOutTrans(slot, 10);
    SetTimeOutReceive(slot, 10);
    SetRtsEnable(slot, 1);
    SetDtrEnable(slot, 1);
    DiscardInBuffer(slot);
    DiscardOutBuffer(slot);
    EXPECT_EQ(IsOpen(slot), 0);
  }
}

TEST(SlotTable, CloseOnAFreshSlotCreatesAClosedLinkObject) {
  for (int32_t slot : {1, 256}) {
    EXPECT_EQ(QenClose(slot), QEN_OK);
    EXPECT_EQ(IsOpen(slot), 1);
    EXPECT_EQ(QenClose(slot), QEN_OK);
    EXPECT_EQ(QenClose_Private00(slot, 1), QEN_OK);
    EXPECT_EQ(IsOpen(slot), 1);
  }
  QenPortClose(9);
  EXPECT_EQ(IsOpen(9), 1);
  EXPECT_EQ(QenClose(0), kBadSlot);
  EXPECT_EQ(QenClose_Private00(257, 0), kBadSlot);
  QenPortClose(-3);
  EXPECT_EQ(IsOpen(-3), 0);
}

TEST(SlotTable, AbortFlagKeepsOnlyTheLowByteAndStartsClearAfterOpen) {
  const int32_t slot = 12;
  ASSERT_EQ(QenClose(slot), QEN_OK);
  const std::vector<std::pair<int32_t, int32_t>> cases = {{-1, 0},  {1, 1},       {-1, 1}, {256, 0},
                                                          {257, 1}, {0x1FF, 255}, {0, 0}};
  for (auto [value, expected] : cases)
    EXPECT_EQ(QenGetPutAbort(slot, value), expected) << "value " << value;
  QenGetPutAbort(slot, 1);
  QenOpen(slot, 9600, 128, 0);  // a new link object, whatever the port does
  EXPECT_EQ(QenGetPutAbort(slot, -1), 0);
}

TEST(SlotTable, ModemUseMarkIsClearedByTheClosingFrames) {
  using qencom::library::ModemUseMark;
  using qencom::library::SetModemUseMark;
  const int32_t slot = 20;
  ASSERT_EQ(QenClose(slot), QEN_OK);
  SetModemUseMark(slot, 1);
  QenClose(slot);
  EXPECT_EQ(ModemUseMark(slot), 0);
  SetModemUseMark(slot, 1);
  QenClose_Private00(slot, 0);
  EXPECT_EQ(ModemUseMark(slot), 0);
  SetModemUseMark(slot, 1);
  QenPortClose(slot);  // an existing link object: the mark stays
  EXPECT_EQ(ModemUseMark(slot), 1);
}

TEST(SlotTable, VersionIsFiveBytes) {
  char version[8];
  std::memset(version, 0x7F, sizeof version);
  EXPECT_EQ(QenGetDllVersion(version), QEN_OK);
  const uint8_t expected[] = {0x32, 0x2E, 0x31, 0x39, 0x00, 0x7F};
  EXPECT_EQ(std::memcmp(version, expected, sizeof expected), 0);
  EXPECT_EQ(QenGetDllVersion(nullptr), QEN_PORT_ERROR);
}

}  // namespace
