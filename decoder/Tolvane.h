// Exported functions of Tolvane.dll. Callers bind them with GetProcAddress under their
// C++ linkage names (see Tolvane.def), so only these exact types fit.
#pragma once

// Always 42; touches no device.
int fnTolvane();

// Opens the first present decoder interface for exclusive overlapped reading and writing.
// status: 0 open, 10 no device set, 11 no interface, 12 no device path, 20 path not openable.
// Returns the handle (the caller closes it with CloseHandle), or null.
void* open_decoder(unsigned short& status);

// One block of at most 65535 bytes. Returns the count the device delivered at once, or -1
// after the pending request has been cancelled and has ended.
int read_decoder(void* handle, void* buffer, unsigned short length);

// Waits until the device has taken the block; returns the count written, or -1.
int write_decoder(void* handle, void* buffer, unsigned short length);
