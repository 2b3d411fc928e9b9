// Tolvane.dll as an outside caller sees it: loaded with LoadLibraryA, bound by its exported
// names. The decoder is faked: a device interface of the class registered in this Wine prefix,
// its device path linked to a named pipe whose server end the test holds.
#include <doctest.h>
#include <windows.h>
#include <setupapi.h>
#include <winternl.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoder/Tolvane.h"

namespace {

const GUID kDecoderClass = {0x927D26C0, 0xDF8B, 0x11D3, {0xB8, 0xFF, 0x48, 0x54, 0xE8, 0x29, 0x98, 0x1B}};
const char kClassKey[] = "System\\CurrentControlSet\\Control\\DeviceClasses\\{927D26C0-DF8B-11D3-B8FF-4854E829981B}";

void* Proc(HMODULE dll, const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); }

//--- the library, bound the way a caller binds it

struct Tolvane {
  HMODULE dll = LoadLibraryA("Tolvane.dll");
  decltype(&fnTolvane) fn = Bind<decltype(&fnTolvane)>("_Z9fnTolvanev");
  decltype(&open_decoder) open = Bind<decltype(&open_decoder)>("_Z12open_decoderRt");
  decltype(&read_decoder) read = Bind<decltype(&read_decoder)>("_Z12read_decoderPvS_t");
  decltype(&write_decoder) write = Bind<decltype(&write_decoder)>("_Z13write_decoderPvS_t");

  template <class F> F Bind(const char* name) {
    return dll ? reinterpret_cast<F>(Proc(dll, name)) : nullptr;
  }
  bool Bound() const { return fn && open && read && write; }
};

Tolvane& Lib() {
  static Tolvane lib;
  return lib;
}

//--- fake decoder devices

// Removes every device of the class, also those that an aborted earlier run left behind.
void RemoveDecoders() {
  HDEVINFO set = SetupDiGetClassDevsA(&kDecoderClass, nullptr, nullptr, 0);
  if (set != INVALID_HANDLE_VALUE) {
    SP_DEVINFO_DATA dev = {sizeof(dev)};
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) SetupDiRemoveDevice(set, &dev);
    SetupDiDestroyDeviceInfoList(set);
  }
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kClassKey);
}

// Device path of the first present interface of the class, as SetupAPI enumerates them.
std::string FirstPresentPath() {
  std::string path;
  HDEVINFO set = SetupDiGetClassDevsA(&kDecoderClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA iface = {sizeof(iface)};
  if (set != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInterfaces(set, nullptr, &kDecoderClass, 0, &iface)) {
    char buf[512] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf);
    detail->cbSize = sizeof(*detail);
    if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, sizeof(buf), nullptr, nullptr))
      path = detail->DevicePath;
  }
  if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  return path;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// One registered, present decoder interface. Serve() puts a named pipe behind its device path;
// the test plays the driver on the pipe's server end.
struct FakeDecoder {
  std::string path;  // "\\?\root#tolvanetest#0000#{...}"
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE link = nullptr;
  OVERLAPPED connect = {};

  FakeDecoder() {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kDecoderClass, nullptr);
    SP_DEVINFO_DATA dev = {sizeof(dev)};
    SP_DEVICE_INTERFACE_DATA iface = {sizeof(iface)};
    char buf[512] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buf);
    detail->cbSize = sizeof(*detail);
    REQUIRE(set != INVALID_HANDLE_VALUE);
    REQUIRE(SetupDiCreateDeviceInfoA(set, "TolvaneTest", &kDecoderClass, nullptr, nullptr, DICD_GENERATE_ID, &dev));
    REQUIRE(SetupDiRegisterDeviceInfo(set, &dev, 0, nullptr, nullptr, nullptr));
    REQUIRE(SetupDiCreateDeviceInterfaceA(set, &dev, &kDecoderClass, nullptr, 0, &iface));
    REQUIRE(SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, sizeof(buf), nullptr, nullptr));
    SetupDiDestroyDeviceInfoList(set);
    path = detail->DevicePath;

    // Without a driver nobody marks the interface as enabled; DIGCF_PRESENT looks for this.
    std::string key = std::string(kClassKey) + "\\##?#" + path.substr(4) + "\\#\\Control";
    HKEY control;
    DWORD linked = 1;
    REQUIRE(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &control,
                            nullptr) == ERROR_SUCCESS);
    RegSetValueExA(control, "Linked", 0, REG_DWORD, reinterpret_cast<BYTE*>(&linked), sizeof(linked));
    RegCloseKey(control);
  }

  ~FakeDecoder() {
    if (pipe != INVALID_HANDLE_VALUE) {
      CancelIo(pipe);
      CloseHandle(pipe);
      CloseHandle(connect.hEvent);
    }
    if (link) CloseHandle(link);
  }

  // Towards the device the pipe buffers 4 KiB only, so a large write ends only as the test
  // reads it; the other way it holds more than one whole block.
  void Serve() {
    static int serial = 0;
    std::string name = "tolvane-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial);
    pipe = CreateNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 17, 4096, 0, nullptr);
    REQUIRE(pipe != INVALID_HANDLE_VALUE);
    connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ConnectNamedPipe(pipe, &connect) && GetLastError() == ERROR_PIPE_CONNECTED) SetEvent(connect.hEvent);

    // \??\<path> -> \Device\NamedPipe\<name>; the link lives while its handle is open.
    using CreateLink = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, UNICODE_STRING*);
    void* proc = Proc(GetModuleHandleA("ntdll.dll"), "NtCreateSymbolicLinkObject");
    REQUIRE(proc != nullptr);
    auto create = reinterpret_cast<CreateLink>(proc);
    std::wstring from = L"\\??\\" + Wide(path.substr(4)), to = L"\\Device\\NamedPipe\\" + Wide(name);
    UNICODE_STRING fromName = {USHORT(from.size() * 2), USHORT(from.size() * 2), &from[0]};
    UNICODE_STRING toName = {USHORT(to.size() * 2), USHORT(to.size() * 2), &to[0]};
    OBJECT_ATTRIBUTES attr;
    InitializeObjectAttributes(&attr, &fromName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    REQUIRE(create(&link, 0xF0001 /* SYMBOLIC_LINK_ALL_ACCESS */, &attr, &toName) >= 0);
  }

  bool Opened(DWORD ms = 10000) const { return WaitForSingleObject(connect.hEvent, ms) == WAIT_OBJECT_0; }

  // One overlapped request on the server end, waited for at most ms; -1 when it did not end.
  long Transfer(bool write, void* data, DWORD n, DWORD ms) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = write ? WriteFile(pipe, data, n, nullptr, &ov) : ReadFile(pipe, data, n, nullptr, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(ov.hEvent, ms) != WAIT_OBJECT_0) {
      CancelIo(pipe);
    }
    ok = GetOverlappedResult(pipe, &ov, &done, TRUE);
    CloseHandle(ov.hEvent);
    return ok ? long(done) : -1;
  }
  bool Send(const std::string& bytes) {
    return Transfer(true, const_cast<char*>(bytes.data()), DWORD(bytes.size()), 5000) == long(bytes.size());
  }
  std::string Receive(DWORD n, DWORD ms = 5000) {
    std::string got(n, '\0');
    DWORD have = 0;
    for (long r; have < n && (r = Transfer(false, &got[have], n - have, ms)) > 0;) have += DWORD(r);
    got.resize(have);
    return got;
  }
};

// Each test case starts and ends without any decoder in the prefix.
struct CleanPrefix {
  CleanPrefix() { RemoveDecoders(); }
  ~CleanPrefix() { RemoveDecoders(); }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
  return s;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST_CASE("the library loads and exports its four functions by name and ordinal") {
  Tolvane& lib = Lib();
  REQUIRE(lib.dll);
  REQUIRE(lib.Bound());
  CHECK(lib.fn() == 42);

  // The export directory as the loader reads it.
  auto* base = reinterpret_cast<const BYTE*>(lib.dll);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  CHECK(std::string(reinterpret_cast<const char*>(base + exp->Name)) == "Tolvane.dll");
  CHECK(exp->Base == 1);
  REQUIRE(exp->NumberOfFunctions == 4);
  REQUIRE(exp->NumberOfNames == 4);
  const char* expected[] = {"_Z9fnTolvanev", "_Z12open_decoderRt", "_Z12read_decoderPvS_t", "_Z13write_decoderPvS_t"};
  auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  auto* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  for (int ordinal = 1; ordinal <= 4; ++ordinal) {
    CAPTURE(ordinal);
    const char* name = nullptr;
    for (DWORD i = 0; i < exp->NumberOfNames; ++i)
      if (ordinals[i] + exp->Base == DWORD(ordinal)) name = reinterpret_cast<const char*>(base + names[i]);
    REQUIRE(name);
    CHECK(std::string(name) == expected[ordinal - 1]);
    CHECK(Proc(lib.dll, MAKEINTRESOURCEA(ordinal)) == Proc(lib.dll, name));
  }
  // No plain names beside the mangled ones.
  CHECK(Proc(lib.dll, "fnTolvane") == nullptr);
  CHECK(Proc(lib.dll, "open_decoder") == nullptr);
}

TEST_CASE("open_decoder without a device, with an unreachable one, and with two") {
  Tolvane& lib = Lib();
  REQUIRE(lib.Bound());
  CleanPrefix clean;
  unsigned short status = 99;
  CHECK(lib.open(status) == nullptr);
  CHECK(status == 11);
  CHECK(lib.fn() == 42);

  FakeDecoder a, b;
  std::string first = FirstPresentPath();
  REQUIRE((first == a.path || first == b.path));
  FakeDecoder& one = first == a.path ? a : b;
  FakeDecoder& other = first == a.path ? b : a;

  SUBCASE("only the first interface is tried") {
    other.Serve();
    status = 99;
    CHECK(lib.open(status) == nullptr);
    CHECK(status == 20);
    CHECK_FALSE(other.Opened(200));
  }
  SUBCASE("the first interface is opened") {
    one.Serve();
    other.Serve();
    status = 99;
    HANDLE h = lib.open(status);
    REQUIRE(h != nullptr);
    CHECK(status == 0);
    CHECK(one.Opened());
    CHECK_FALSE(other.Opened(200));
    CloseHandle(h);
  }
}

TEST_CASE("read_decoder and write_decoder on the device") {
  Tolvane& lib = Lib();
  REQUIRE(lib.Bound());
  CleanPrefix clean;
  FakeDecoder dev;
  dev.Serve();
  unsigned short status = 99;
  HANDLE h = lib.open(status);
  REQUIRE(h != nullptr);
  CHECK(status == 0);
  REQUIRE(dev.Opened());
  std::vector<char> buf(70000, 'x');

  SUBCASE("a write returns its count, also one that the device takes late") {
    CHECK(lib.write(h, const_cast<char*>("hello"), 5) == 5);
    CHECK(dev.Receive(5) == "hello");

    // 65535 bytes fill the pipe many times over: the write ends only as the device reads.
    std::string block = Pattern(65535), got;
    std::thread device([&] {
      Sleep(300);
      got = dev.Receive(65535);
    });
    auto t0 = std::chrono::steady_clock::now();
    CHECK(lib.write(h, &block[0], 65535) == 65535);
    CHECK(SecondsSince(t0) > 0.2);
    device.join();
    CHECK(got == block);

    CHECK(lib.write(h, &block[0], 0) == 0);
  }

  SUBCASE("a read returns what the device delivered, a short block too") {
    REQUIRE(dev.Send("abc"));
    CHECK(lib.read(h, buf.data(), 100) == 3);
    CHECK(std::string(buf.data(), 4) == "abcx");

    // All 65535 asked for are passed on, and no byte beyond them is taken.
    std::string block = Pattern(65536);
    REQUIRE(dev.Send(block));
    CHECK(lib.read(h, buf.data(), 65535) == 65535);
    CHECK(std::string(buf.data(), 65535) == block.substr(0, 65535));
    CHECK(buf[65535] == 'x');
    CHECK(lib.read(h, buf.data(), 100) == 1);
    CHECK(buf[0] == block[65535]);

    // Length 0 asks the device for nothing.
    REQUIRE(dev.Send("z"));
    CHECK(lib.read(h, buf.data(), 0) == 0);
    CHECK(lib.read(h, buf.data(), 100) == 1);
    CHECK(buf[0] == 'z');
  }

  SUBCASE("a read with no data ready gives -1 at once and leaves nothing pending") {
    for (unsigned short length : {100, 0}) {
      CAPTURE(length);
      std::fill(buf.begin(), buf.end(), 'x');
      auto t0 = std::chrono::steady_clock::now();
      int r = lib.read(h, buf.data(), length);
      CHECK(r == -1);
      CHECK(SecondsSince(t0) < 5);
    }
    // A request left pending would take these bytes into the old buffer.
    REQUIRE(dev.Send("late"));
    Sleep(200);
    CHECK(buf[0] == 'x');
    std::vector<char> fresh(10, 'y');
    CHECK(lib.read(h, fresh.data(), 10) == 4);
    CHECK(std::string(fresh.data(), 4) == "late");
  }

  CloseHandle(h);
}

TEST_CASE("an invalid handle fails at once") {
  Tolvane& lib = Lib();
  REQUIRE(lib.Bound());
  char buf[16] = {};
  for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
    auto t0 = std::chrono::steady_clock::now();
    CHECK(lib.read(h, buf, sizeof(buf)) == -1);
    CHECK(lib.write(h, buf, sizeof(buf)) == -1);
    CHECK(SecondsSince(t0) < 5);
  }
}
