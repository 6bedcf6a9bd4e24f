// cmake --install puts the library, its header, qencom00.pc and a CMake package under a prefix,
// and a small host builds against them both ways and runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Outcome {
  int status;
  std::string output;
};

Outcome Shell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  return {pclose(pipe), output};
}

// A sanitised library brings its runtime as a dependency; a plain host loads it late.
const std::string kRunEnv = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 ";

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qencom-install-XXXXXX";
    root_ = ::mkdtemp(pattern) ? pattern : "";
    install_ = Shell("cmake --install '" QENCOM_BUILD_DIR "' --prefix '" + root_ + "/prefix'");
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(install_.status, 0) << install_.output;
  }
  static std::string Prefix() { return root_ + "/prefix"; }
  static std::string LibDir() {
    // GNUInstallDirs may choose lib or lib64 or a multiarch folder: find the library.
    Outcome found = Shell("dirname \"$(find '" + Prefix() + "' -name libqencom00.so | head -n1)\"");
    std::string dir = found.output;
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    return dir;
  }

  static std::string root_;
  static Outcome install_;
};
std::string Installed::root_;
Outcome Installed::install_;

TEST_F(Installed, TheTreeHoldsLibraryHeaderPkgConfigAndPackage) {
  Outcome listing = Shell("cd '" + Prefix() + "' && find . -type f | sort");
  for (const char* file : {"include/qencom00.h", "libqencom00.so", "pkgconfig/qencom00.pc",
                           "cmake/qencom00/qencom00Config.cmake",
                           "cmake/qencom00/qencom00ConfigVersion.cmake", "bin/qencom",
                           "wireshark/plugins/qencom.lua"})
    EXPECT_NE(listing.output.find(file), std::string::npos) << file << "\n" << listing.output;
}

TEST_F(Installed, AHostBuildsWithPkgConfig) {
  Outcome which = Shell("command -v pkg-config && command -v cc");
  ASSERT_EQ(which.status, 0) << "pkg-config and a C compiler are needed: " << which.output;
  const std::string env = "PKG_CONFIG_PATH='" + LibDir() + "/pkgconfig' ";
  // The include directory it names is the installed one, wherever the prefix lies.
  Outcome include =
      Shell("realpath \"$(" + env + "pkg-config --variable=includedir qencom00)\" && realpath '" +
            Prefix() + "/include'");
  ASSERT_EQ(include.status, 0) << include.output;
  const auto lineEnd = include.output.find('\n');
  EXPECT_EQ(include.output.substr(0, lineEnd + 1), include.output.substr(lineEnd + 1))
      << include.output;
  Outcome build = Shell(env + "cc '" QENCOM_SOURCE_DIR "/tests/install/consumer/consumer.c' -o '" +
                        root_ + "/pc-consumer' $(" + env + "pkg-config --cflags --libs qencom00)");
  ASSERT_EQ(build.status, 0) << build.output;
  Outcome run = Shell(kRunEnv + "LD_LIBRARY_PATH='" + LibDir() + "' '" + root_ + "/pc-consumer'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.rfind("2.19 time-out", 0), 0u) << run.output;
}

TEST_F(Installed, AHostBuildsWithFindPackage) {
  const std::string build = root_ + "/cmake-consumer";
  Outcome configure = Shell("cmake -S '" QENCOM_SOURCE_DIR "/tests/install/consumer' -B '" + build +
                            "' -DCMAKE_PREFIX_PATH='" + Prefix() + "'");
  ASSERT_EQ(configure.status, 0) << configure.output;
  Outcome make = Shell("cmake --build '" + build + "'");
  ASSERT_EQ(make.status, 0) << make.output;
  Outcome run = Shell(kRunEnv + "LD_LIBRARY_PATH='" + LibDir() + "' '" + build + "/consumer'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.rfind("2.19 time-out", 0), 0u) << run.output;
}

TEST_F(Installed, TheInstalledHostFindsItsLibrary) {
  Outcome run = Shell(kRunEnv + "env -u LD_LIBRARY_PATH '" + Prefix() + "/bin/qencom' --version");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("library QENCOM00 2.19"), std::string::npos) << run.output;
}

}  // namespace
