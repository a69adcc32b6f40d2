// Content sniffing of the first 512 bytes in the WHATWG manner (the
// MIME Sniffing Standard's rules for HTML, XML, text, images, audio, video,
// archives and fonts). Answers such as "image/png", "text/html; charset=utf-8",
// "text/plain; charset=utf-8", "application/octet-stream".
#pragma once
#include <string>
#include <string_view>

namespace tavio {
std::string sniffContentType(std::string_view data);
}
