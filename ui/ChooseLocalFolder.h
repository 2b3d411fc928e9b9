// The folder chooser and the shell's special folders.
#pragma once
#include <windows.h>

#include <string>

// Path of a shell special folder (a CSIDL number), or empty when the shell
// cannot give one. Owner is the window that owns any shell interaction.
std::string GetSpecialFolderPath(int Csidl, HWND Owner);
