// A Windows host for the Wine suite: loads QENCOM00.dll with LoadLibraryA, finds its exports by
// name and by ordinal, and runs one case named on the command line. It prints one line per call
// ("QenSend 0"), so that the suite on the Linux side, which plays the remote station, can check
// the results beside the bytes on the line. The exit code is 0 unless a check of its own fails
// (then a line starting with FAIL says which).
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/ExportTable.h"
#include "qencom00.h"

namespace {

constexpr char kLibrary[] = "QENCOM00.dll";

using qencom::testing::ExportEntry;
using qencom::testing::kExports;

int g_failures = 0;

void Fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  ++g_failures;
}

void Print(const char* call, long value) {
  std::printf("%s %ld\n", call, value);
}

HMODULE g_library = nullptr;

// An export as the function type the header declares.
template <class Function>
Function As(FARPROC found) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(found));
}

FARPROC Export(const char* name) {
  FARPROC found = GetProcAddress(g_library, name);
  if (found == nullptr) {
    Fail(std::string("no export ") + name);
    std::exit(2);
  }
  return found;
}

// The exports the cases call, typed from the public header.
#define QEN_FN(name) As<decltype(&name)>(Export(#name))

bool Load() {
  g_library = LoadLibraryA(kLibrary);
  if (g_library == nullptr) {
    Fail("LoadLibraryA " + std::to_string(GetLastError()));
    return false;
  }
  return true;
}

std::vector<uint8_t> PatternBlock(size_t size, uint8_t first) {
  std::vector<uint8_t> block(size);
  for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(first + i);
  return block;
}

// Calls fn with count zero arguments and returns how many bytes it removed from the stack.
int32_t BytesRemovedBy(FARPROC fn, int count) {
  int32_t delta;
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "movl %[count], %%ecx\n\t"
      "1:\n\t"
      "testl %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "pushl $0\n\t"
      "decl %%ecx\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "call *%[fn]\n\t"
      "movl %%esp, %%edx\n\t"
      "subl %%esi, %%edx\n\t"
      "movl %%esi, %%esp\n\t"
      : "=d"(delta)
      : [fn] "b"(fn), [count] "D"(count)
      : "eax", "ecx", "esi", "memory", "cc");
  return 4 * count + delta;
}

// Each export by name is the export of its ordinal, and each removes 4 bytes per argument when
// called with zeros (slot 0 and null pointers: every export refuses them without touching
// anything).
int CaseExports() {
  if (!Load()) return 1;
  int checked = 0;
  for (const ExportEntry& entry : kExports) {
    FARPROC byName = GetProcAddress(g_library, entry.name);
    FARPROC byOrdinal = GetProcAddress(g_library, MAKEINTRESOURCEA(entry.ordinal));
    if (byName == nullptr || byName != byOrdinal) {
      Fail(std::string(entry.name) + " by name and by ordinal differ");
      continue;
    }
    const int32_t removed = BytesRemovedBy(byName, entry.arguments);
    if (removed != 4 * entry.arguments)
      Fail(std::string(entry.name) + " removed " + std::to_string(removed) + " bytes");
    ++checked;
  }
  Print("exports", checked);
  Print("FreeLibrary", FreeLibrary(g_library) ? 1 : 0);
  return g_failures == 0 ? 0 : 1;
}

// The five bytes written, with the byte after them untouched.
int CaseVersion() {
  if (!Load()) return 1;
  auto getVersion =
      As<decltype(&QenGetDllVersion)>(GetProcAddress(g_library, MAKEINTRESOURCEA(22)));
  unsigned char buffer[8];
  std::memset(buffer, 0xAA, sizeof buffer);
  const int32_t result = getVersion(reinterpret_cast<char*>(buffer));
  std::printf("QenGetDllVersion %d", result);
  for (int i = 0; i < 6; ++i) std::printf(" %02X", buffer[i]);
  std::printf("\n");
  return 0;
}

// The value text, or "untouched" when the destination kept every byte.
int CaseRegistry(const char* valueName) {
  if (!Load()) return 1;
  auto lookUp = QEN_FN(RegistryGetValue);
  char destination[300];
  std::memset(destination, 0x7F, sizeof destination);
  lookUp(valueName, destination);
  bool untouched = true;
  for (char c : destination) untouched = untouched && c == 0x7F;
  if (untouched)
    std::printf("RegistryGetValue untouched\n");
  else
    std::printf("RegistryGetValue '%.256s'\n", destination);
  return 0;
}

// Opens the link and says so, so that the remote station starts only once the port is open.
// QENCOM_HOST_DEVICE names the port's device where it is not a COM port of the prefix: a
// terminal server's port (rfc2217://HOST:PORT, socket://HOST:PORT).
bool Open(int32_t port, int32_t blockSize, uint8_t noFlow) {
  if (const char* device = std::getenv("QENCOM_HOST_DEVICE"); device != nullptr && *device)
    QEN_FN(qencom_set_device)(port, device);
  const int32_t opened = QEN_FN(QenOpen)(port, 9600, blockSize, noFlow);
  Print("QenOpen", opened);
  return opened == QEN_OK;
}

// Waits until the last bytes have left for the line: closing the port drops what is queued.
void Drain(int32_t port) {
  while (QEN_FN(GetTransLength)(port) > 0) Sleep(1);
  Sleep(200);
}

// Hands count raw pattern pieces to the port one after the other, without waiting (piece i has
// 1 + (i * 97) % 600 bytes and starts at i * 37): the first ones the host's thread writes itself,
// those behind a write still pending queue for the worker. Closes once they have left.
int CaseTrans(int32_t port, int count) {
  if (!Load() || !Open(port, 128, 1)) return 1;
  int taken = 0;
  for (int i = 0; i < count; ++i) {
    auto piece = PatternBlock(1 + static_cast<size_t>(i * 97) % 600, static_cast<uint8_t>(i * 37));
    taken += QEN_FN(TransBlock)(port, piece.data(), static_cast<int32_t>(piece.size())) ? 1 : 0;
  }
  Print("TransBlock", taken);
  Drain(port);
  QEN_FN(QenPortClose)(port);
  Print("QenPortClose", 0);
  return 0;
}

// Reads count bytes with one ReceiveBlock, started before any of them are there (the remote
// station sends them a moment after this host says its port is open), and prints what it got
// and how long the read took.
int CaseRead(int32_t port, int count) {
  if (!Load() || !Open(port, 16, 1)) return 1;
  std::vector<uint8_t> buffer(static_cast<size_t>(count));
  const DWORD start = GetTickCount();
  const int32_t got = QEN_FN(ReceiveBlock)(port, buffer.data(), count);
  const DWORD elapsed = GetTickCount() - start;
  Print("ReceiveBlock", got);
  std::printf("bytes");
  for (int32_t i = 0; i < got; ++i) std::printf(" %02X", buffer[static_cast<size_t>(i)]);
  std::printf("\n");
  Print("ms", static_cast<long>(elapsed));
  QEN_FN(QenPortClose)(port);
  return 0;
}

// Sends count pattern blocks (block i starts at i * 37) and closes.
int CaseSend(int32_t port, int32_t blockSize, int count) {
  if (!Load() || !Open(port, blockSize, 0)) return 1;
  for (int i = 0; i < count; ++i) {
    auto block = PatternBlock(static_cast<size_t>(blockSize), static_cast<uint8_t>(i * 37));
    Print("QenSend", QEN_FN(QenSend)(port, block.data()));
  }
  Print("QenClose", QEN_FN(QenClose)(port));
  return 0;
}

// Receives until a result other than 0, writing the blocks to outPath, and closes.
int CaseReceive(int32_t port, int32_t blockSize, const char* outPath) {
  if (!Load() || !Open(port, blockSize, 0)) return 1;
  FILE* out = std::fopen(outPath, "wb");
  if (out == nullptr) {
    Fail(std::string("cannot write ") + outPath);
    return 1;
  }
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  int32_t result;
  while ((result = QEN_FN(QenRecv)(port, block.data())) == QEN_OK)
    std::fwrite(block.data(), 1, block.size(), out);
  std::fclose(out);
  Print("QenRecv", result);
  Print("QenClose", QEN_FN(QenClose)(port));
  return 0;
}

struct AbortRequest {
  int32_t port;
  DWORD afterMs;
};

DWORD WINAPI AbortLater(void* context) {
  const auto* request = static_cast<AbortRequest*>(context);
  Sleep(request->afterMs);
  Print("QenGetPutAbort", QEN_FN(QenGetPutAbort)(request->port, 1));
  return 0;
}

// A receive that waits for an enquiry without limit ends when another thread sets the abort.
int CaseAbort(int32_t port) {
  if (!Load() || !Open(port, 16, 0)) return 1;
  AbortRequest request{port, 1500};
  HANDLE thread = CreateThread(nullptr, 0, &AbortLater, &request, 0, nullptr);
  std::vector<uint8_t> block(16);
  const DWORD start = GetTickCount();
  Print("QenRecv", QEN_FN(QenRecv)(port, block.data()));
  const DWORD elapsed = GetTickCount() - start;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (elapsed < 1000) Fail("the receive ended before the abort: " + std::to_string(elapsed));
  QEN_FN(QenGetPutAbort)(port, 0);
  QEN_FN(QenPortClose)(port);
  return g_failures == 0 ? 0 : 1;
}

// Answers the remote station's request for FILE2 (at path) and sends that file in blocks of
// the request's block size.
int CasePrefixRequest(int32_t port, const char* path, int32_t blockSize) {
  if (!Load() || !Open(port, 64, 1)) return 1;
  Print("QenOpen_PrefixRecv", QEN_FN(QenOpen_PrefixRecv)(port, nullptr, path, nullptr, nullptr,
                                                         nullptr, nullptr, 0, 0, 0, 0, 0));
  FILE* in = std::fopen(path, "rb");
  if (in == nullptr) {
    Fail(std::string("cannot read ") + path);
    return 1;
  }
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  for (;;) {
    std::fill(block.begin(), block.end(), 0);
    if (std::fread(block.data(), 1, block.size(), in) == 0) break;
    Print("QenSend", QEN_FN(QenSend)(port, block.data()));
  }
  std::fclose(in);
  Drain(port);
  Print("QenClose", QEN_FN(QenClose)(port));
  return 0;
}

constexpr int kThreadEndLimitMs = 3000;
constexpr int kThreadPollMs = 20;

int ThreadsOfThisProcess() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

// FreeLibrary with a link open: the port is closed (it opens again here at once) and no thread
// of the library is left.
int CaseUnload(int32_t port) {
  const int before = ThreadsOfThisProcess();
  if (!Load() || !Open(port, 16, 0)) return 1;
  const int during = ThreadsOfThisProcess();
  const DWORD start = GetTickCount();
  Print("FreeLibrary", FreeLibrary(g_library) ? 1 : 0);
  Print("unload ms below 5000", GetTickCount() - start < 5000 ? 1 : 0);
  // The workers end their threads once the library is gone: give them a moment to do so.
  int after = ThreadsOfThisProcess();
  for (int waited = 0; after > before && waited < kThreadEndLimitMs; waited += kThreadPollMs) {
    Sleep(kThreadPollMs);
    after = ThreadsOfThisProcess();
  }
  Print("workers while open", during - before);
  Print("threads left", after - before);
  const std::string device = "\\\\.\\COM" + std::to_string(port);
  HANDLE again = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  Print("port free", again != INVALID_HANDLE_VALUE ? 1 : 0);
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  // Loaded again, the library starts afresh: no slot has a link object.
  if (!Load()) return 1;
  Print("IsOpen after reload", QEN_FN(IsOpen)(port));
  FreeLibrary(g_library);
  return 0;
}

void Usage() {
  std::printf(
      "usage: qencom-winhost exports | version | registry NAME | send PORT SIZE COUNT |\n"
      "       recv PORT SIZE OUTFILE | abort PORT | prefix-request PORT PATH SIZE | "
      "unload PORT | trans PORT COUNT | read PORT COUNT\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string what = argc > 1 ? argv[1] : "";
  auto number = [&](int index) { return index < argc ? std::atoi(argv[index]) : 0; };
  auto text = [&](int index) { return index < argc ? argv[index] : ""; };
  if (what == "exports") return CaseExports();
  if (what == "version") return CaseVersion();
  if (what == "registry") return CaseRegistry(text(2));
  if (what == "send") return CaseSend(number(2), number(3), number(4));
  if (what == "recv") return CaseReceive(number(2), number(3), text(4));
  if (what == "abort") return CaseAbort(number(2));
  if (what == "prefix-request") return CasePrefixRequest(number(2), text(3), number(4));
  if (what == "unload") return CaseUnload(number(2));
  if (what == "trans") return CaseTrans(number(2), number(3));
  if (what == "read") return CaseRead(number(2), number(3));
  Usage();
  return 64;
}
