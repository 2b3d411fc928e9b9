// The benchmark's ceiling: accept, one thread per connection, read the
// header, send the file in 8195-byte sends, close. Nothing else; the same
// listen backlog (100) and stack reservation (64 KB) as the engine.
// Usage: bench_ceiling PORT ROOT
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Serves files from Root over HTTP/1.0 on the loopback address. main binds the port, accepts in a
// loop and gives each socket its own Serve thread with a 64 KB stack reservation. Serve reads the
// request, takes the path between the first two spaces, and sends either a 200 header with the
// file's length followed by the file, or a 404. Root is written once, before any thread starts.
static std::string Root;

static DWORD WINAPI Serve(LPVOID Param) {
  SOCKET s = (SOCKET)(UINT_PTR)Param;
  std::string Header;
  char Buffer[4096];
  // Stops at the blank line, once at least 4096 bytes have come, or on close or error.
  while (Header.find("\r\n\r\n") == std::string::npos && Header.size() < 4096) {
    int n = recv(s, Buffer, sizeof Buffer, 0);
    if (n <= 0) break;
    Header.append(Buffer, n);
  }
  size_t Start = Header.find(' ');
  size_t End = Start == std::string::npos ? Start : Header.find(' ', Start + 1);
  if (End != std::string::npos) {
    // Start + 2 skips the space and the leading slash: in "GET /a.txt HTTP/1.0", Start is 3 and
    // End is 10, giving "a.txt".
    std::string Path = Root + Header.substr(Start + 2, End - Start - 2);
    HANDLE f = CreateFileA(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      LARGE_INTEGER Size;
      GetFileSizeEx(f, &Size);
      std::string Reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(Size.QuadPart) + "\r\nConnection: close\r\n\r\n";
      send(s, Reply.data(), (int)Reply.size(), 0);
      // Read as the engine does, 32768 bytes at a time, and send 8195 at a time.
      static thread_local char File[32768];
      DWORD Got;
      bool Ok = true;
      while (Ok && ReadFile(f, File, sizeof File, &Got, nullptr) && Got) {
        for (DWORD Done = 0; Ok && Done < Got;) {
          // A full 32768-byte read goes out as 8195, 8195, 8195 and 8183 bytes.
          int Piece = (int)(Got - Done < 8195 ? Got - Done : 8195);
          int n = send(s, File + Done, Piece, 0);
          // A partial send advances Done by what was taken; zero or an error ends both loops.
          Ok = n > 0;
          if (Ok) Done += n;
        }
      }
      CloseHandle(f);
    } else {
      const char* NotFound = "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nnot found";
      send(s, NotFound, (int)strlen(NotFound), 0);
    }
  }
  shutdown(s, SD_SEND);
  closesocket(s);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_ceiling PORT ROOT\n");
    return 2;
  }
  Root = argv[2];
  // Lets Root + path join: "C:\files" becomes "C:\files\".
  if (!Root.empty() && Root.back() != '\\' && Root.back() != '/') Root += '\\';
  WSADATA Data;
  WSAStartup(MAKEWORD(2, 2), &Data);
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((u_short)atoi(argv[1]));
  if (bind(l, (sockaddr*)&a, sizeof a) != 0 || listen(l, 100) != 0) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  for (;;) {
    SOCKET s = accept(l, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    HANDLE t = CreateThread(nullptr, 64 * 1024, Serve, (LPVOID)(UINT_PTR)s,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // The thread runs on without its handle; if it could not be created, the socket is closed
    // here.
    if (t)
      CloseHandle(t);
    else
      closesocket(s);
  }
}
