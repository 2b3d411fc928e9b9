// Binds the four functions of the x86 Tolvane.dll by the declarations that callers use.
// Never run here (no 32-bit code runs on these machines); its import table is checked.
#include "decoder/Tolvane.h"

int main() {
  unsigned short status = 0;
  void* h = open_decoder(status);
  char block[16];
  int got = h ? read_decoder(h, block, sizeof block) : -1;
  int put = h ? write_decoder(h, block, sizeof block) : -1;
  return fnTolvane() + got + put + status;
}
