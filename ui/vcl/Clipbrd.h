// The clipboard, as text.
#pragma once
#include <string>

class TClipboard {
 public:
  void SetAsText(const std::string& Text);
  std::string AsText() const;  // empty when it holds no text
};

TClipboard& Clipboard();
