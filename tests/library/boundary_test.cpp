// Nothing raised below the exports crosses into the host's code: the export answers with its
// failure value and the trace names the export and the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fixtures/Pty.h"
#include "qencom00.h"

namespace {

using qencom::testing::Pty;

constexpr int32_t kSlot = 91;
constexpr char kReason[] = "raised below the export";

// A host callback that raises, as any code below an export might: it runs when the export lets
// the thread's messages run.
void Raise(void*) {
  throw std::runtime_error(kReason);
}

// What the library traced while fn ran, with QENCOM_TRACE naming a fresh file.
std::string TraceOf(const std::function<void()>& fn) {
  char path[] = "/tmp/qencom-trace-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0) << "no temporary file for the trace";
  if (fd < 0) return {};
  close(fd);
  ::setenv("QENCOM_TRACE", path, 1);
  fn();
  ::unsetenv("QENCOM_TRACE");
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::remove(path);
  return text.str();
}

struct Case {
  const char* name;  // the export, as the trace names it
  int32_t failure;   // what it answers
  std::function<int32_t()> call;
};

TEST(Boundary, AnErrorRaisedBelowAnExportStopsThereAndIsTraced) {
  Pty line(kSlot);
  ASSERT_EQ(QenOpen(kSlot, 9600, 128, 1), QEN_OK);
  uint8_t block[128];
  char reply[256];
  const Case cases[] = {
      {"qencom_process_messages", QEN_OK,
       [] {
         qencom_process_messages();
         return int32_t{QEN_OK};
       }},
      {"RecvBlock", QEN_PORT_ERROR, [&] { return RecvBlock(kSlot, block, 1); }},
      {"RecvAt", QEN_PORT_ERROR, [&] { return RecvAt(kSlot, reply, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(qencom_post(kSlot, Raise, nullptr), QEN_OK);
    int32_t result = -1;
    const std::string trace = TraceOf([&] {
      try {
        result = c.call();
      } catch (...) {
        ADD_FAILURE() << "an error crossed the export";
      }
    });
    EXPECT_EQ(result, c.failure);
    EXPECT_NE(trace.find(std::string(c.name) + ": " + kReason), std::string::npos) << trace;
  }
  // The link that the errors met is still there, its port open.
  qencom_port_status_t status{};
  ASSERT_EQ(qencom_port_status(kSlot, &status), QEN_OK);
  EXPECT_EQ(status.open, 1);
  QenPortClose(kSlot);
}

}  // namespace
