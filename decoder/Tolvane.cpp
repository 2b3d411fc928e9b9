// Tolvane: finds the decoder by its device-interface class and moves blocks of bytes on it.
// No state, no thread, no lock: every call builds what it needs and gives it back.
#include <windows.h>
#include <setupapi.h>
#include <cstdlib>

#include "decoder/Tolvane.h"

// The record sizes SetupAPI checks: 28 and 5 in the 32-bit layout, 32 and 8 in the 64-bit one.
#ifdef _WIN64
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "64-bit interface record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "64-bit detail record");
#else
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "32-bit interface record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "32-bit detail record");
#endif

namespace {

// {927D26C0-DF8B-11D3-B8FF-4854E829981B}, the class that the decoder's driver registers.
GUID DecoderClass() {
  return GUID{0x927D26C0, 0xDF8B, 0x11D3, {0xB8, 0xFF, 0x48, 0x54, 0xE8, 0x29, 0x98, 0x1B}};
}

// Detail record with the device path; null and status 12 when it cannot be read.
// The caller frees the result.
SP_DEVICE_INTERFACE_DETAIL_DATA_A* ReadInterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* iface) {
  DWORD needed = 0;
  // Expected to fail for want of a buffer; only the size it reports counts.
  SetupDiGetDeviceInterfaceDetailA(set, iface, nullptr, 0, &needed, nullptr);
  // The fixed part plus at least the path's terminating zero.
  if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return nullptr;
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(needed));
  if (!detail) return nullptr;
  // The layout's own size of the fixed part: 5 on 32-bit, 8 on 64-bit, which SetupAPI insists on.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, iface, detail, needed, &needed, nullptr)) {
    std::free(detail);
    return nullptr;
  }
  return detail;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

int fnTolvane() { return 42; }

void* open_decoder(unsigned short& status) {
  status = 0;
  GUID cls = DecoderClass();
  HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    status = 10;
    return nullptr;
  }
  SP_DEVICE_INTERFACE_DATA iface = {};
  iface.cbSize = sizeof(iface);
  // Only the first interface is ever tried.
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 0, &iface)) {
    SetupDiDestroyDeviceInfoList(set);
    status = 11;
    return nullptr;
  }
  SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = ReadInterfaceDetail(set, &iface);
  SetupDiDestroyDeviceInfoList(set);
  if (!detail) {
    status = 12;
    return nullptr;
  }
  HANDLE h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED, nullptr);
  std::free(detail);
  if (h == INVALID_HANDLE_VALUE) {
    status = 20;
    return nullptr;
  }
  return h;
}

int read_decoder(void* handle, void* buffer, unsigned short length) {
  OVERLAPPED ov = {};
  DWORD count = 0;
  if (ReadFile(handle, buffer, length, &count, &ov)) {
    DWORD ended = 0;
    GetOverlappedResult(handle, &ov, &ended, TRUE);
    return static_cast<int>(count);
  }
  bool pending = GetLastError() == ERROR_IO_PENDING;
  CancelIo(handle);
  if (!pending) return -1;
  // The request must have ended before ov and the caller's buffer go out of use. When it
  // completed before the cancel took hold, its bytes are in the buffer and are not thrown away.
  if (GetOverlappedResult(handle, &ov, &count, TRUE)) return static_cast<int>(count);
  return -1;
}

int write_decoder(void* handle, void* buffer, unsigned short length) {
  OVERLAPPED ov = {};
  DWORD count = 0;
  if (!WriteFile(handle, buffer, length, &count, &ov) && GetLastError() != ERROR_IO_PENDING) return -1;
  if (!GetOverlappedResult(handle, &ov, &count, TRUE)) return -1;
  return static_cast<int>(count);
}
