// qencomd: drives the lines of one configuration until it is told to end.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "qencomd/Config.h"
#include "qencomd/Daemon.h"
#include "qencom/OpenFiles.h"
#include "qencomd/Log.h"

namespace {

constexpr int kExitConfig = 2;

}  // namespace

int main(int argc, char** argv) {
  using namespace qencom::daemon;
  CLI::App app{"qencomd: drives many serial lines from one configuration"};
  app.set_version_flag("--version", std::string("qencomd ") + QENCOM_DAEMON_VERSION);
  std::string configPath;
  bool check = false;
  std::string format = "text";
  app.add_option("config", configPath, "the configuration (TOML)")->required();
  app.add_flag("--check", check, "only check the configuration");
  app.add_option("--log-format", format, "text (syslog priorities) or json")
      ->check(CLI::IsMember({"text", "json"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return error.get_exit_code() == 0 ? code : kExitConfig;
  }
  SetLogFormat(format == "json" ? LogFormat::kJson : LogFormat::kText);
  const Loaded loaded = LoadConfig(configPath);
  if (!loaded.config) {
    for (const ConfigError& error : loaded.errors) std::fprintf(stderr, "%s\n", error.text.c_str());
    return kExitConfig;
  }
  if (check) {
    std::printf("%s: %zu lines, fine\n", configPath.c_str(), loaded.config->lines.size());
    return 0;
  }
  // A line holds five descriptors (its device, the link's two wakes, its thread's two): 256
  // lines need more than the common soft limit of 1,024.
  qencom::host::RaiseOpenFileLimit();
  Daemon::BlockSignals();
  Daemon daemon(configPath);
  return daemon.Run(*loaded.config);
}
