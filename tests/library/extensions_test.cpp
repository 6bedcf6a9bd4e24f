// The extensions that every host needs for its messages: the text of a result code, and whether
// a slot's port is open and, if not, why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "fixtures/Pty.h"
#include "qencom00.h"

namespace {

using qencom::testing::Pty;

TEST(ResultText, EveryResultCodeHasItsOwnMeaning) {
  const int32_t codes[] = {0,  1,  2,  3,  4,  5,  6,  7,  9,   10,  11,  12,  13,  14,  15,  16,
                           17, 18, 19, 20, 21, 66, 82, 83, 100, 101, 102, 103, 104, 105, 106, 107};
  const std::string unknown = qencom_result_text(8);
  std::set<std::string> texts;
  for (int32_t code : codes) {
    const char* text = qencom_result_text(code);
    ASSERT_NE(text, nullptr) << code;
    EXPECT_NE(text, unknown) << code;
    EXPECT_TRUE(texts.insert(text).second) << "the text of " << code << " is not its own";
  }
  EXPECT_EQ(std::string(qencom_result_text(QEN_TIMEOUT)).rfind("time-out", 0), 0u);
  EXPECT_NE(std::string(qencom_result_text(QEN_NOT_ALLOWED)).find("not allowed"),
            std::string::npos);
  for (int32_t code : {-1, 8, 22, 65, 99, 108, 1 << 30})
    EXPECT_EQ(std::string(qencom_result_text(code)), "unknown result code") << code;
}

void Map(int32_t port, const std::string& device) {
  ::setenv(("QENCOM_COM" + std::to_string(port)).c_str(), device.c_str(), 1);
}

void Unmap(int32_t port) {
  ::unsetenv(("QENCOM_COM" + std::to_string(port)).c_str());
}

TEST(PortStatus, RefusesABadSlotOrNoRecordAndWritesNothing) {
  qencom_port_status_t status;
  std::memset(&status, 0x5A, sizeof status);
  for (int32_t slot : {0, -1, 257}) EXPECT_EQ(qencom_port_status(slot, &status), QEN_BAD_SLOT);
  EXPECT_EQ(status.open, 0x5A);
  EXPECT_EQ(qencom_port_status(1, nullptr), QEN_BAD_SLOT);
}

TEST(PortStatus, AMissingDeviceIsNamedWithTheSystemsError) {
  constexpr int32_t kPort = 71;
  const std::string device = "/nonexistent/qencom-tty71";
  Map(kPort, device);
  ASSERT_EQ(QenOpen(kPort, 9600, 128, 1), QEN_OK);  // the open is left pending
  qencom_port_status_t status{};
  ASSERT_EQ(qencom_port_status(kPort, &status), QEN_OK);
  EXPECT_EQ(status.open, 0);
  EXPECT_EQ(std::string(status.device), device);
  EXPECT_EQ(status.system_error, ENOENT);
  EXPECT_EQ(std::string(status.error_text), std::strerror(ENOENT));
  QenPortClose(kPort);
  Unmap(kPort);
}

TEST(PortStatus, ABusyDeviceSaysBusyAndAnOpenPortClearsTheFailure) {
  constexpr int32_t kFirst = 72, kSecond = 73;
  Pty line(kFirst);
  Map(kSecond, line.SlavePath());  // two slots, one device
  ASSERT_EQ(QenOpen(kFirst, 9600, 128, 1), QEN_OK);
  ASSERT_EQ(QenOpen(kSecond, 9600, 128, 1), QEN_OK);
  qencom_port_status_t first{}, second{};
  ASSERT_EQ(qencom_port_status(kFirst, &first), QEN_OK);
  ASSERT_EQ(qencom_port_status(kSecond, &second), QEN_OK);
  EXPECT_EQ(first.open, 1);
  EXPECT_EQ(first.system_error, 0);
  EXPECT_EQ(first.error_text[0], '\0');
  EXPECT_EQ(std::string(first.device), line.SlavePath());
  EXPECT_EQ(second.open, 0);
  EXPECT_EQ(second.system_error, EBUSY);
  EXPECT_EQ(std::string(second.error_text), std::strerror(EBUSY));

  QenPortClose(kFirst);
  ASSERT_EQ(QenOpen(kSecond, 9600, 128, 1), QEN_OK);
  ASSERT_EQ(qencom_port_status(kSecond, &second), QEN_OK);
  EXPECT_EQ(second.open, 1);
  EXPECT_EQ(second.system_error, 0);
  QenPortClose(kSecond);
  Unmap(kSecond);
}

TEST(PortStatus, ADeviceThatIsNoTerminalIsRefusedWithItsReason) {
  constexpr int32_t kPort = 74;
  char path[] = "/tmp/qencom-not-a-tty-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  Map(kPort, path);
  ASSERT_EQ(QenOpen(kPort, 9600, 128, 1), QEN_OK);
  qencom_port_status_t status{};
  ASSERT_EQ(qencom_port_status(kPort, &status), QEN_OK);
  EXPECT_EQ(status.open, 0);
  EXPECT_EQ(status.system_error, ENOTTY);
  QenPortClose(kPort);
  Unmap(kPort);
  ::close(fd);
  ::unlink(path);
}

TEST(PortStatus, ASlotWithoutALinkObjectNamesItsDevice) {
  constexpr int32_t kPort = 75;
  Unmap(kPort);
  qencom_port_status_t status{};
  ASSERT_EQ(qencom_port_status(kPort, &status), QEN_OK);
  EXPECT_EQ(status.open, 0);
  EXPECT_EQ(std::string(status.device), "/dev/ttyS74");
}

TEST(PortStatus, ALongDevicePathIsCutToTheField) {
  constexpr int32_t kPort = 76;
  const std::string device = "/nonexistent/" + std::string(400, 'x');
  Map(kPort, device);
  qencom_port_status_t status{};
  ASSERT_EQ(qencom_port_status(kPort, &status), QEN_OK);
  EXPECT_EQ(std::string(status.device), device.substr(0, QENCOM_TEXT_MAX - 1));
  Unmap(kPort);
}

}  // namespace
