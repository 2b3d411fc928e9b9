// Helpers of the window tests: a fresh Form1 with clean globals, a root
// folder with files, a free port, a raw HTTP client on 127.0.0.1 and a
// message pump.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/Unit1.h"

// A folder under the temp folder, removed with its files at the end.
struct TTempRoot {
  TTempRoot();
  ~TTempRoot();
  std::string Path;  // with a final backslash
  void Write(const std::string& Name, size_t Size, char Fill = 'x');
  std::vector<std::string> Files;
};

uint16_t FreePort();

// Dispatches messages until Done() holds or Ms have passed; returns Done().
bool PumpUntil(const std::function<bool()>& Done, int Ms = 15000);
void Pump(int Ms);

// A key pressed and let go as the keyboard queues it to the focused window
// (WM_SYSKEYDOWN with Alt), with Shift and Alt held in the thread's key
// state meanwhile; Application translates and dispatches it.
void PressKey(WORD Vk, bool Shift = false, bool Alt = false);
void TypeKeys(const std::string& Text);

// The shell calls of the tray icon, counted instead of made.
extern int TrayAdds, TrayDeletes;

// A fresh window with the settings of a test: port given, root set, no
// options, nothing answered; the server is stopped and the hooks are reset
// when it goes.
struct TWindowFixture {
  explicit TWindowFixture(const std::string& Root = std::string(), uint16_t Port = 0);
  ~TWindowFixture();
  std::unique_ptr<TForm1> Form;
  std::vector<std::string> Boxes;  // text of every box asked, in order
  std::vector<int> Answers;        // answers given to the boxes, in order; then mrCancel
  std::string IniFile;
  // Line i's fields.
  std::string Status(int i) const;
  std::string Message(int i) const;
  char Class(int i) const;
  int Lines() const { return Form->LogBox.Count(); }
  int Capacity() const { return Form->LogBox.ClientHeight() / Form->LogBox.ItemHeight(); }
};

// A raw HTTP client on 127.0.0.1.
struct TRawClient {
  explicit TRawClient(uint16_t Port);
  ~TRawClient();
  void Send(const std::string& Text);
  // Reads what has arrived without waiting; returns the byte count read.
  size_t ReadAvailable();
  void Close();
  SOCKET Socket = INVALID_SOCKET;
  std::string Received;
};

// The connections that LogRequest saw last, kept while they are alive.
extern THttpServerThread* LastConnection;
void InstallRecordingHook();
