/*
 * Runs Windows programs under Wine for the tests and gives them serial ports that lead to Unix
 * devices. Each start goes through one fork-and-exec helper, which makes the child the leader of
 * its own process group, so that a time-out can kill it with whatever it started. The Wine prefix
 * must exist first: WineUnavailable makes it, or returns the reason it can't, and belongs before
 * any program or port. A port is a symbolic link in the prefix, removed with its object. A running
 * program's output is read line by line through a pipe, and waiting for its end drains that pipe
 * first.
 */
#include "wine/WineHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace qencom::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFirstComPort = 20;
constexpr int kLastComPort = 250;
constexpr auto kPrefixCreationLimit = 300s;

// A variable that is set but empty counts as unset and gives the fallback.
std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::string Prefix() {
  return FromEnvironment("QENCOM_WINE_PREFIX", QENCOM_WINE_PREFIX);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Tries the PATH entries in order. With "/usr/bin:/bin" the first entry ends at 8 and the second
// runs from 9 to the size, 13; start then becomes 14 and ends the loop.
std::optional<std::string> FindOnPath(const std::string& program) {
  std::string path = FromEnvironment("PATH", "/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The environment of every Wine program of the suite; the modem-line shim only for the programs
// that open ports.
std::vector<std::string> WineEnvironment(bool withShim) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Inherited values are dropped, so the ones appended below are the sole entries for their
    // names. DISPLAY gets no replacement.
    if (text.rfind("WINEPREFIX=", 0) == 0 || text.rfind("WINEDEBUG=", 0) == 0 ||
        text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("WINEDLLOVERRIDES=", 0) == 0 ||
        text.rfind("DISPLAY=", 0) == 0)
      continue;
    env.push_back(text);
  }
  env.push_back("WINEPREFIX=" + Prefix());
  env.push_back("WINEDEBUG=-all");
  // No Mono or Gecko installer when the prefix is made; no window needed.
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  if (withShim)
    env.push_back("LD_PRELOAD=" + FromEnvironment("QENCOM_MODEM_SHIM", QENCOM_MODEM_SHIM));
  return env;
}

// Starts program with arguments; its standard output on a pipe when output is given.
int Spawn(const std::vector<std::string>& arguments, int* output, bool withShim = false) {
  std::vector<std::string> env = WineEnvironment(withShim);
  int pipeFds[2] = {-1, -1};
  // The close-on-exec flag keeps both pipe ends out of the started program; the copy that dup2
  // puts on standard output does not carry the flag and stays open.
  if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // the program and whatever it starts end together
    if (output) {
      ::dup2(pipeFds[1], STDOUT_FILENO);
    } else {
      // The prefix's own tools, and the server that outlives them, keep quiet and hold no pipe
      // of the test open.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // execvpe takes null-terminated arrays. The pointers lead into the strings of arguments and
    // env, which live on in the child until the exec replaces it.
    std::vector<char*> argv, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent must give up its write end, or reading would never meet the end of the output. A
  // failed fork closes the read end too and leaves *output untouched.
  if (output) {
    ::close(pipeFds[1]);
    if (pid < 0) {
      ::close(pipeFds[0]);
      return -1;
    }
    *output = pipeFds[0];
  }
  return pid;
}

// Returns the exit code, or -1 for death by a signal, a failed waitpid or the time limit. At the
// limit it kills the whole group, which works because Spawn made the child its leader, then reaps
// the child. A program that could not be executed shows up as 127.
int WaitFor(int pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Makes the prefix once (under a lock shared by the parallel test processes) and keeps one
// wineserver alive for the run, so that each program starts in well under a second.
std::optional<std::string> PreparePrefix() {
  if (!FindOnPath("wine") || !FindOnPath("wineserver") || !FindOnPath("wineboot"))
    return "Wine is not installed (wine, wineserver, wineboot): scripts/run-wine-tests.sh "
           "installs it";
  const std::string prefix = Prefix();
  // The lock lies beside the prefix, not in it, because the prefix may not exist yet.
  const std::string lockPath = prefix + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return "cannot create " + lockPath + ": " + std::strerror(errno);
  ::flock(lock, LOCK_EX);
  std::optional<std::string> problem;
  // Written once wineboot has made the prefix (the server writes the registry files later).
  const std::string ready = prefix + "/qencom-prefix-ready";
  // The marker decides, not the directory: a wineboot that was cut short may leave a partial
  // prefix, and the next run then starts it again.
  if (!Exists(ready)) {
    const int pid = Spawn({"wineboot", "-i"}, nullptr);
    const int code = pid > 0 ? WaitFor(pid, kPrefixCreationLimit) : -1;
    if (code == 0 && Exists(prefix + "/dosdevices"))
      std::ofstream(ready) << "made by wineboot -i\n";
    else
      problem = "Wine cannot run on this machine: wineboot -i in " + prefix + " ended with " +
                std::to_string(code);
  }
  if (!problem) {
    // Starts the server, or finds it running already; it stays until wineserver -k.
    const int pid = Spawn({"wineserver", "-p"}, nullptr);
    // The exit code is ignored, so a failure here is not reported as a problem.
    if (pid > 0) WaitFor(pid, 30s);
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return problem;
}

}  // namespace

std::string WindowsBuildDir() {
  return FromEnvironment("QENCOM_WINDOWS_BUILD", QENCOM_WINDOWS_BUILD_DIR);
}

std::string WindowsHostDir() {
  return WindowsBuildDir() + "/tests/winhost";
}

// Wine maps drive Z: to the Unix root, so the path must be absolute: "/tmp/a" becomes "Z:\tmp\a".
std::string WindowsPath(const std::string& path) {
  std::string windows = "Z:" + path;
  for (char& c : windows)
    if (c == '/') c = '\\';
  return windows;
}

// The prefix is prepared once per process. Later calls return the stored outcome, so a failure is
// not tried again.
std::optional<std::string> WineUnavailable() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] { reason = PreparePrefix(); });
  return reason;
}

// The program's output is discarded and it runs without the modem-line shim. -1 stands for a
// failed start as well as for a time-out.
int RunWine(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"wine"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const int pid = Spawn(all, nullptr);
  return pid > 0
             ? WaitFor(pid, std::chrono::duration_cast<std::chrono::seconds>(kWineStartLimit + 30s))
             : -1;
}

// symlink fails when the name exists, so a number in use is passed over: with com20 taken, com21
// is tried. If no number can be had, link_ stays empty and the destructor removes nothing.
WineComPort::WineComPort(const std::string& device) {
  const std::string folder = Prefix() + "/dosdevices/";
  for (int n = kFirstComPort; n <= kLastComPort; ++n) {
    const std::string link = folder + "com" + std::to_string(n);
    if (::symlink(device.c_str(), link.c_str()) == 0) {
      number_ = n;
      link_ = link;
      return;
    }
    // A link left by a run that was killed, to a pty that is gone: take its number.
    if (errno == EEXIST && !Exists(link) && ::unlink(link.c_str()) == 0 &&
        ::symlink(device.c_str(), link.c_str()) == 0) {
      number_ = n;
      link_ = link;
      return;
    }
  }
}

WineComPort::~WineComPort() {
  if (!link_.empty()) ::unlink(link_.c_str());
}

WineProcess::WineProcess(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"wine"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  pid_ = Spawn(all, &output_, true);
  // A failed start counts as ended, so neither Wait nor the destructor waits for a process that
  // never was.
  ended_ = pid_ < 0;
}

WineProcess::~WineProcess() {
  // Once Wait has reaped the process, its number may belong to another one, so no signal is sent
  // then.
  if (!ended_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (output_ >= 0) ::close(output_);
}

// Returns the next line without its line ending, or nothing at the time-out or at the end of the
// output. Buffered lines come first, even when no time is left: "a\r\nb" yields "a" and keeps "b"
// for the next call.
std::optional<std::string> WineProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (size_t end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (output_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{output_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, and the deadline check above decides.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    // End of output or a read error closes the pipe for good. An unfinished last line is still
    // delivered, as it stands.
    if (n <= 0) {
      ::close(output_);
      output_ = -1;
      if (!pending_.empty()) {
        std::string line = pending_;
        pending_.clear();
        return line;
      }
      return std::nullopt;
    }
    pending_.append(chunk, static_cast<size_t>(n));
  }
}

int WineProcess::Wait(std::chrono::milliseconds timeout, std::vector<std::string>* rest) {
  const auto deadline = Clock::now() + timeout;
  // Reading comes before waiting, because a program blocked on a full pipe would never exit. Lines
  // still buffered after the pipe has closed are collected too.
  while (output_ >= 0 || !pending_.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto line = ReadLine(left);
    if (!line) break;
    if (rest) rest->push_back(*line);
  }
  if (ended_) return exitCode_;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  // The cast drops fractions, so 2.7 s left become 2 s. At least one second is granted, so a
  // program that closed its output just before the deadline can still exit; the call may therefore
  // outlast its timeout.
  exitCode_ = WaitFor(pid_, std::max(left, std::chrono::seconds(1)));
  ended_ = true;
  return exitCode_;
}

// A host killed at the time limit gives exit code -1, together with the lines read until then.
HostRun RunHost(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  std::vector<std::string> all = {WindowsHostDir() + "/qencom-winhost.exe"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  WineProcess process(all);
  HostRun run;
  run.exitCode = process.Wait(timeout, &run.lines);
  return run;
}

}  // namespace qencom::testing
