// The texts of the Windows proxy settings: which proxy a list names for a
// scheme, and which hosts a bypass list sends around it.
#include "platform/proxy_rules.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ProxyFromList, PicksTheSchemesEntryElseTheCommonOne) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* want;
  } cases[] = {
      {"", "https", ""},
      {"proxy.corp.example:8080", "https", "http://proxy.corp.example:8080"},
      {"proxy.corp.example:8080", "http", "http://proxy.corp.example:8080"},
      // Internet Options with "one proxy for all" unticked
      {"http=web.corp:3128;https=tls.corp:3129", "https", "http://tls.corp:3129"},
      {"http=web.corp:3128;https=tls.corp:3129", "http", "http://web.corp:3128"},
      {"HTTPS=tls.corp:3129", "https", "http://tls.corp:3129"},
      {"http=web.corp:3128", "https", ""},
      {"ftp=f.corp:21;socks=s.corp:1080", "https", ""},
      // the scheme's own entry wins wherever it stands
      {"every.corp:1;https=tls.corp:2", "https", "http://tls.corp:2"},
      // a PAC script's choice of several: the first
      {"p1.corp:8080; p2.corp:8080", "https", "http://p1.corp:8080"},
      {"  ;p1.corp:8080;;", "https", "http://p1.corp:8080"},
      // no port: Internet Options' 80, not libcurl's 1080
      {"proxy.corp", "https", "http://proxy.corp:80"},
      {"https=proxy.corp", "https", "http://proxy.corp:80"},
      {"[fd00::5]:3128", "https", "http://[fd00::5]:3128"},
      {"[fd00::5]", "https", "http://[fd00::5]:80"},
      {"10.1.2.3:8080", "https", "http://10.1.2.3:8080"},
      // a proxy given with its own scheme is taken as it is
      {"https=https://tls.corp:443", "https", "https://tls.corp:443"},
      {"http://proxy.corp:3128", "https", "http://proxy.corp:3128"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxyFromList(c.list, c.scheme), c.want) << '"' << c.list << "\" for " << c.scheme;
}

TEST(ProxyBypassed, NamesWildcardsPortsAndLocal) {
  struct Case {
    const char* list;
    const char* host;
    long port;
    bool want;
  } cases[] = {
      {"", "bridge.example", 443, false},
      {"bridge.example", "bridge.example", 443, true},
      {"BRIDGE.Example", "bridge.example", 443, true},
      {"bridge.example", "bridge.example.org", 443, false},
      {"bridge.example", "www.bridge.example", 443, false},
      {"*.corp.example", "files.corp.example", 443, true},
      {"*.corp.example", "a.b.corp.example", 443, true},
      {"*.corp.example", "corp.example", 443, false},
      {"*corp*", "my-corp-bridge.example", 443, true},
      {"10.*", "10.20.30.40", 443, true},
      {"10.*", "110.20.30.40", 443, false},
      {"*", "anything.example", 443, true},
      // separators as Internet Options and group policies write them
      {"a.example;b.example", "b.example", 443, true},
      {"a.example, b.example", "b.example", 443, true},
      {"a.example b.example", "b.example", 443, true},
      {";;", "b.example", 443, false},
      // "<local>": names without a dot, not addresses
      {"<local>", "intranet", 443, true},
      {"<local>", "bridge.example", 443, false},
      {"<LOCAL>", "intranet", 443, true},
      {"<local>", "[fd00::5]", 443, false},
      {"*.corp.example;<local>", "intranet", 443, true},
      {"<-loopback>", "intranet", 443, false},
      // a port or a scheme given narrows the entry
      {"bridge.example:443", "bridge.example", 443, true},
      {"bridge.example:8443", "bridge.example", 443, false},
      {"https://bridge.example", "bridge.example", 443, true},
      {"http://bridge.example", "bridge.example", 443, false},
      {"https://*.corp.example:443", "files.corp.example", 443, true},
      {"[fd00::5]", "[fd00::5]", 443, true},
      {"[fd00::5]:443", "[fd00::5]", 443, true},
      {"[fd00::5]:80", "[fd00::5]", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxyBypassed(c.list, "https", c.host, c.port), c.want)
        << '"' << c.list << "\" for " << c.host << ":" << c.port;
}

}  // namespace
}  // namespace qv
