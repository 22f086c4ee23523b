// Text for JSON output and for terminals, whatever bytes a file name or a file's strings hold.
#pragma once

#include <string>

namespace tgahost {

// A JSON string literal (with its quotes) that is valid UTF-8 whatever `bytes` holds: well-formed
// UTF-8 sequences are kept, '"', '\\' and control characters are escaped (\n, \t, \u00XX), and
// every byte that is not part of a well-formed sequence (a stray continuation byte, a truncated
// or overlong sequence, a surrogate, a code point above U+10FFFF) becomes \ufffd.
std::string jsonString(const std::string& bytes);

// The bytes as printable ASCII: bytes 0x20-0x7E other than '\\' as they are, '\\' as "\\\\",
// every other byte as \xHH.
std::string printableText(const std::string& bytes);

}  // namespace tgahost
