// The addresses under which the server can be reached: the machine's own
// IPv4 addresses, the LAN address among them, and a guess of the Internet
// address, falling back to the log of the dynamic-DNS update client (DUC).
// GUI thread only; nothing here shows a message, and nothing found is an
// empty text.
#pragma once
#include <string>

//--- Unit globals
extern std::string InternetIP;       // at most 19 characters; also written by the main window
extern double InternetIPTime;        // time of day (fraction of a day) of the last computation
extern std::string DUCLogFile;       // set by the main window once the user agreed to its use
extern std::string WindowsUserName;  // looked up once by FindDUCLogFile

// The update client's entry name under the Uninstall key of HKEY_LOCAL_MACHINE.
extern const char* const DUCUninstallKey;

//--- Operations
// The machine's IPv4 addresses in dotted form, joined by ","; empty when none.
std::string GetLocalIPs();
// The first "192.168." address of LocalIPSource, else the last one not under
// "127.0.", else empty.
void FindLanIP(std::string& IP);
// The machine's addresses as FindLanIP sees them: GetLocalIPs; tests put a
// list of their own here.
extern std::string (*LocalIPSource)();
// Sets InternetIP, keeping a non-empty one for 30 s.
void FindInternetIP();
std::string GetWindowsUserName();
// The update client's install folder with a trailing backslash, or empty.
std::string FindDUCFolder();
// The full path of the update client's log file when it exists, or empty.
std::string FindDUCLogFile();
// The address of the newest successful report in the file DUCLogFile names.
std::string ReadIPFromDUCLog();

//--- The choices over a comma list of dotted addresses
std::string ChooseLanIP(const std::string& IPs);
// The first address outside "192.168." and "127.0.", cut to 19 characters.
std::string ChooseInternetIP(const std::string& IPs);
// FindInternetIP at the time of day TimeOfDay, with the machine's addresses from LocalIPs.
void FindInternetIPAt(double TimeOfDay, std::string (*LocalIPs)());
// The local time of day as a fraction of a day.
double TimeOfDayNow();
