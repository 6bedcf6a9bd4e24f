// The built library's dynamic symbol table and its unload.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "fixtures/Pty.h"

namespace {

const std::set<std::string> kExports = {"QenSendMoto",
                                        "RegistryGetValue",
                                        "IsCtsSignal",
                                        "IsDsrSignal",
                                        "IsRlsdSignal",
                                        "QenPortClose",
                                        "IsOpen",
                                        "SetDtrEnable",
                                        "SetRtsEnable",
                                        "ReceiveBlock",
                                        "TransBlock",
                                        "GetTimeOutTrans",
                                        "GetTimeOutReceive",
                                        "SetTimeOutTrans",
                                        "SetTimeOutReceive",
                                        "GetTransLength",
                                        "GetReceiveLength",
                                        "DiscardOutBuffer",
                                        "DiscardInBuffer",
                                        "QencomSetCommPortExist",
                                        "QenOpenArgClr",
                                        "QenGetDllVersion",
                                        "QenClose_Rev_PrefixSend",
                                        "QenOpen_PrefixRecv",
                                        "QenGetPrefix",
                                        "QenGetPutAbort",
                                        "CheckModem",
                                        "InitModem",
                                        "RecvAt",
                                        "SendAt",
                                        "QenConnect",
                                        "QenOnline",
                                        "RecvBlock",
                                        "SendBlock",
                                        "ChangeBlockSize",
                                        "QenGetNewQenEnq",
                                        "QenRecv",
                                        "QenSend",
                                        "QenAbort",
                                        "QenClose",
                                        "QenClose_Private00",
                                        "QenOpen"};

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char address[64], type[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(Exports, LibraryExportsExactlyTheFunctionsAndTheExtensions) {
  std::set<std::string> names = DefinedDynamicSymbols(QENCOM_LIBRARY_PATH);
  ASSERT_FALSE(names.empty()) << "nm (binutils) is needed to read " << QENCOM_LIBRARY_PATH;
  ASSERT_EQ(kExports.size(), 42u);
  std::set<std::string> extensions;
  for (const auto& name : names) {
    if (kExports.count(name)) continue;
    EXPECT_EQ(name.rfind("qencom_", 0), 0u) << "unexpected export " << name;
    extensions.insert(name);
  }
  for (const auto& name : kExports) EXPECT_TRUE(names.count(name)) << "missing export " << name;
  EXPECT_EQ(extensions,
            (std::set<std::string>{"qencom_post", "qencom_process_messages", "qencom_result_text",
                                   "qencom_port_status", "qencom_block_retries",
                                   "qencom_set_device", "qencom_list_ports", "qencom_send_files",
                                   "qencom_receive_files", "qencom_request_file", "qencom_serve",
                                   "qencom_last_error", "qencom_last_error_hint",
                                   "qencom_set_numbered", "qencom_last_answer",
                                   "qencom_prefix_block_size", "qencom_prefix_file",
                                   "qencom_last_error_path", "qencom_last_error_errno",
                                   "qencom_block_retry_cause"}));
}

TEST(Exports, LibraryLoadsAndUnloadsWithLinkObjects) {
  void* library = dlopen(QENCOM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using CloseFn = int32_t (*)(int32_t);
  using IsOpenFn = uint8_t (*)(int32_t);
  auto close = reinterpret_cast<CloseFn>(dlsym(library, "QenClose"));
  auto isOpen = reinterpret_cast<IsOpenFn>(dlsym(library, "IsOpen"));
  ASSERT_NE(close, nullptr);
  ASSERT_NE(isOpen, nullptr);
  for (int32_t slot : {1, 100, 256}) {
    EXPECT_EQ(close(slot), 0);
    EXPECT_EQ(isOpen(slot), 1);
  }
  EXPECT_EQ(dlclose(library), 0);
}

// Descriptors of this process that refer to path.
int OpenDescriptorsOf(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target == path) ++count;
  }
  return count;
}

TEST(Exports, UnloadClosesThePortsOfOpenLinks) {
  qencom::testing::Pty line(8);
  const int before = OpenDescriptorsOf(line.SlavePath());
  void* library = dlopen(QENCOM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using OpenFn = int32_t (*)(int32_t, int32_t, int32_t, uint8_t);
  auto open = reinterpret_cast<OpenFn>(dlsym(library, "QenOpen"));
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(open(8, 9600, 128, 1), 0);
  EXPECT_EQ(OpenDescriptorsOf(line.SlavePath()), before + 1) << "the link did not open the port";
  EXPECT_EQ(dlclose(library), 0);
  EXPECT_EQ(OpenDescriptorsOf(line.SlavePath()), before) << "unload left the port open";
}

}  // namespace
