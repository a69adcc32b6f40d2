// Writing addresses: a path keeps the escapes it came with, and what may not
// stand unescaped in a path is escaped, so a written address never holds a
// blank, a quote or a raw byte outside ASCII, and it reads back to itself.
#include <gtest/gtest.h>

#include "core/http_url.h"

namespace tavio::http {
namespace {

TEST(UrlWriting, PathsAreWrittenAsValidEscapes) {
  struct Row {
    int line;
    std::string in, out;
  } rows[] = {
      {__LINE__, "https://a.example/a%2Fb", "https://a.example/a%2Fb"},
      {__LINE__, "https://a.example/a%20b", "https://a.example/a%20b"},
      {__LINE__, "https://a.example/it's(x)!*;=@:", "https://a.example/it's(x)!*;=@:"},
      {__LINE__, "https://a.example/a b", "https://a.example/a%20b"},
      {__LINE__, "https://a.example/a%2Fb c", "https://a.example/a%2Fb%20c"},
      {__LINE__, "https://a.example/a`b\"c", "https://a.example/a%60b%22c"},
      {__LINE__, "https://a.example/中", "https://a.example/%E4%B8%AD"},
      {__LINE__, "https://a.example/b #", "https://a.example/b%20"},
      // An IPv6 zone is escaped once, however often the address is written.
      {__LINE__, "http://[fe80::1%25eth0]:8080/x", "http://[fe80::1%25eth0]:8080/x"},
      {__LINE__, "http://[::1%aaz]/", "http://[::1%AAz]/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto u = parseUrl(r.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->str(), r.out);
    auto again = parseUrl(u->str());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->str(), r.out);
    EXPECT_EQ(again->path, u->path);
    EXPECT_EQ(again->host, u->host);
  }
}

}  // namespace
}  // namespace tavio::http
