// cmake --install puts the library, its header, qencom00.pc and a CMake package under a prefix,
// and a small host builds against them both ways and runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "install/Shell.h"

namespace {

using qencom::testing::Outcome;
using qencom::testing::Shell;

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

  // The name the dynamic section of an ELF file gives under tag, for instance SONAME or NEEDED
  // (the first such entry that mentions libqencom00).
  static std::string DynamicName(const std::string& file, const std::string& tag) {
    Outcome read = Shell("readelf -d '" + file + "' | sed -n 's/.*(" + tag +
                         ").*\\[\\(libqencom00[^]]*\\)\\]/\\1/p' | head -n1");
    std::string name = read.output;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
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
                           "share/man/man1/qencom.1.gz", "share/bash-completion/completions/qencom",
                           "wireshark/plugins/qencom.lua"})
    EXPECT_NE(listing.output.find(file), std::string::npos) << file << "\n" << listing.output;
}

// An install into a folder writes into that folder alone: a file given a path of its own would
// land on the machine (and race with every other install of the suite).
TEST_F(Installed, NothingIsWrittenOutsideThePrefix) {
  const std::regex written(R"(-- (?:Installing|Up-to-date): (\S+))");
  int files = 0;
  for (auto it = std::sregex_iterator(install_.output.begin(), install_.output.end(), written);
       it != std::sregex_iterator(); ++it, ++files) {
    const std::string path = (*it)[1];
    EXPECT_EQ(path.rfind(Prefix() + "/", 0), 0u) << path;
  }
  EXPECT_GT(files, 0) << install_.output;
}

// A host built against the library records its versioned name, which the runtime package
// alone provides; the unversioned one is the development link to it.
TEST_F(Installed, TheLibraryIsNamedForItsAbiWithTheLinksToIt) {
  const std::string soname = DynamicName(LibDir() + "/libqencom00.so", "SONAME");
  EXPECT_TRUE(std::regex_match(soname, std::regex(R"(libqencom00\.so\.[0-9]+)"))) << soname;
  Outcome links = Shell("cd '" + LibDir() + "' && readlink libqencom00.so && readlink '" + soname +
                        "' && test -f \"$(readlink '" + soname + "')\" && ! test -L \"$(readlink '" +
                        soname + "')\"");
  EXPECT_EQ(links.status, 0) << links.output;
  const auto lineEnd = links.output.find('\n');
  EXPECT_EQ(links.output.substr(0, lineEnd), soname) << links.output;
  EXPECT_TRUE(std::regex_match(links.output.substr(lineEnd + 1),
                               std::regex(R"(libqencom00\.so\.[0-9]+\.[0-9]+\n)")))
      << links.output;
  EXPECT_EQ(DynamicName(Prefix() + "/bin/qencom", "NEEDED"), soname);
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
  // Named plainly, without a way up and down through the pkgconfig folder.
  Outcome flags = Shell(env + "pkg-config --cflags qencom00");
  EXPECT_EQ(flags.output, "-I" + Prefix() + "/include \n") << flags.output;
  Outcome build = Shell(env + "cc '" QENCOM_SOURCE_DIR "/tests/install/consumer/consumer.c' -o '" +
                        root_ + "/pc-consumer' $(" + env + "pkg-config --cflags --libs qencom00)");
  ASSERT_EQ(build.status, 0) << build.output;
  Outcome run = Shell(kRunEnv + "LD_LIBRARY_PATH='" + LibDir() + "' '" + root_ + "/pc-consumer'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.rfind("2.19 time-out", 0), 0u) << run.output;
}

// The build tree's qencom00-uninstalled.pc, which pkg-config prefers there: the source tree's
// header and the built library.
TEST(BuildTree, AHostBuildsWithPkgConfigAgainstTheBuildTree) {
  char pattern[] = "/tmp/qencom-uninstalled-XXXXXX";
  const std::string work = ::mkdtemp(pattern) ? pattern : "";
  ASSERT_FALSE(work.empty());
  const std::string env = "PKG_CONFIG_PATH='" QENCOM_BUILD_DIR "' ";
  Outcome flags = Shell(env + "pkg-config --cflags --libs qencom00");
  EXPECT_EQ(flags.output, "-I" QENCOM_SOURCE_DIR "/include -L" QENCOM_BUILD_DIR " -lqencom00 \n")
      << flags.output;
  Outcome build = Shell("cc '" QENCOM_SOURCE_DIR "/tests/install/consumer/consumer.c' -o '" +
                        work + "/consumer' $(" + env + "pkg-config --cflags --libs qencom00)");
  EXPECT_EQ(build.status, 0) << build.output;
  Outcome run = Shell(kRunEnv + "LD_LIBRARY_PATH='" QENCOM_BUILD_DIR "' '" + work + "/consumer'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.rfind("2.19 time-out", 0), 0u) << run.output;
  std::system(("rm -rf '" + work + "'").c_str());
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

// A tree configured without a build type builds what it installs for use, not for debugging.
TEST(Configured, WithoutABuildTypeTheBuildIsRelease) {
  char pattern[] = "/tmp/qencom-configure-XXXXXX";
  const std::string dir = ::mkdtemp(pattern) ? pattern : "";
  ASSERT_FALSE(dir.empty());
  Outcome configure = Shell("cmake -S '" QENCOM_SOURCE_DIR "' -B '" + dir +
                            "' -DQENCOM_BUILD_TESTS=OFF && grep '^CMAKE_BUILD_TYPE:' '" + dir +
                            "/CMakeCache.txt'");
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_EQ(configure.status, 0) << configure.output;
  EXPECT_NE(configure.output.find("CMAKE_BUILD_TYPE:STRING=Release\n"), std::string::npos)
      << configure.output;
}

}  // namespace
