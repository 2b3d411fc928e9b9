// The program's one server: start and stop from the settings, and the two
// request hooks that the engine calls on connection threads.
#include "server/PellicotMainUnit.h"

#include "server/HttpCriticalUnit.h"

HttpServerType HttpServer;
AuthDefRec AuthDefs;
TConnectionHook ResponseHeaderHook = nullptr;
TServerEndedHook ServerEndedHook = nullptr;

bool StartServer(bool Retry) {
  {
    // A connection of an earlier run may still reach HandleRequest and
    // read the record.
    HttpLockHold Hold;
    HttpServer.ServerName = ShortStr(CfgServer, 127);
    HttpServer.ListingEnabled = CfgListing;
    HttpServer.MimeTypes = CfgMIME;
    HttpServer.IndexFile = ShortStr(CfgIndex, 31);
    HttpServer.OnEnded = ServerEndedHook;
    BuildAuthDefs(CfgAuthDir, CfgAuthUser, AuthDefs);
    ApplyListingLook();
  }
  return StartHttpServer(&HttpServer, (uint16_t)CfgPort, Retry, HandleRequestHeader, nullptr,
                         HandleRequest);
}

void StopServer() { StopHttpServer(&HttpServer); }

void ApplyListingLook() {
  HttpServer.ListingTitle = CfgListingTitle;
  HttpServer.ListingInfo = CfgListingInfo;
  HttpServer.ListingBg = URLEncode(ShortStr(ToURLPath(CfgListingBg), 255));
}

void HandleRequestHeader(THttpServerThread* Conn) {
  Conn->OnResponseHeader = ResponseHeaderHook;
  // The program serves no request body: one larger than this drops the
  // request, so that a waiting client holds little memory.
  Conn->MaxBytes = RequestBytesLimit;
  // Nothing here reads a body: it is let go as it comes, so that it holds
  // no memory that other requests may need.
  Conn->DiscardBody = true;
  // Anything but GET and HEAD is dropped: no reply, and no log line, since
  // the response hook is never reached.
  if (Conn->Method != MethodHead && Conn->Method != MethodGet) {
    Conn->Status = Status400;
    Conn->State = 2;
  }
}

void HandleRequest(THttpServerThread* Conn) {
  // No protected folder: no protection data, so nothing ever asks for a login.
  AuthDefRec* Defs = AuthDefs.Dirs.empty() ? nullptr : &AuthDefs;
  ResolveRequest(Conn, CfgRoot, Defs);
}
