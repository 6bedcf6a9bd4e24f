// The serial-port lookup behind RegistryGetValue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "qencom00.h"

namespace {

TEST(RegistryGetValue, NamesTheMappedPortOfAnExistingDevice) {
  ::setenv("QENCOM_COM5", "/dev/null", 1);
  char dest[257];
  std::memset(dest, 'x', sizeof dest);
  RegistryGetValue("/dev/null", dest);
  EXPECT_STREQ(dest, "COM5");
  ::unsetenv("QENCOM_COM5");
}

TEST(RegistryGetValue, UnknownNamesLeaveTheDestinationAsItWas) {
  ::setenv("QENCOM_COM5", "/nonexistent/qencom-tty", 1);
  for (const char* name :
       {"/nonexistent/qencom-tty", "/dev/zero", "", static_cast<const char*>(nullptr)}) {
    char dest[257];
    std::memset(dest, 'x', sizeof dest);
    RegistryGetValue(name, dest);
    for (char c : dest) ASSERT_EQ(c, 'x') << (name ? name : "(null)");
  }
  RegistryGetValue("/dev/null", nullptr);  // no destination: nothing happens
  ::unsetenv("QENCOM_COM5");
}

}  // namespace
