// The main window's commands that other code calls besides the handlers.
#pragma once
#include <string>

// Loads a settings file and restarts the server with it; a missing file
// gives the error box and changes nothing.
void LoadConfigAndRestart(const std::string& FileName);
// Saves the current settings file. A file that another program changed
// since this copy read or wrote it is written over only after a Yes; a
// save that fails shows the error box with the file's path. True when saved.
bool SaveSettingsReported();
// The members editor; logs when it applied edited members.
void EditMembersAndLog();

// FindInternetIP, as the address command calls it. Tests put a function
// here that looks at addresses of their own choosing.
extern void (*FindInternetIPProc)();
