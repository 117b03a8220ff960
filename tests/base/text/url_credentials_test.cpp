// Credentials in addresses: found wherever an address stands, removed with nothing else.
#include "base/text/url_credentials.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string input;
  std::string without;  // the input when nothing is removed
};

TEST(UrlCredentials, TheUserPartGoesWhereItCarriesACredential) {
  const std::vector<Case> cases = {
      {"https://user:pw@github.com/o/r.git", "https://github.com/o/r.git"},
      {"https://ghp_TOKEN@github.com/o/r", "https://github.com/o/r"},
      {"HTTP://x-access-token:T@host:8080/", "HTTP://host:8080/"},
      {"postgres://app:secret@db.local/app", "postgres://db.local/app"},
      {"url = https://a:b@h/x # and http://c:d@e", "url = https://h/x # and http://e"},
      {"[url \"https://oauth2:T@gitlab.com/\"]", "[url \"https://gitlab.com/\"]"},
      {"https://u:p@ss@host/", "https://host/"},  // the last "@" ends the user part
      {"proxy=http://u:p@proxy:3128 next", "proxy=http://proxy:3128 next"},
      // Without a scheme, a user part that holds a password.
      {"u:PW@proxy.example:3128", "proxy.example:3128"},
      {"proxy = u:PW@proxy:3128 next", "proxy = proxy:3128 next"},
      {"-X main.dsn=app:PW@tcp(db:3306)/app", "-X main.dsn=tcp(db:3306)/app"},
      {"u:p@ss@[::1]:8080", "[::1]:8080"},
      // Nothing to remove.
      {"ssh://git@github.com/o/r", "ssh://git@github.com/o/r"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"ftp://user:@host/", "ftp://user:@host/"},  // an empty password
      {"https://github.com/o/r@v1", "https://github.com/o/r@v1"},
      {"mail me@x.org :// nothing", "mail me@x.org :// nothing"},
      {"TOKEN@proxy:3128", "TOKEN@proxy:3128"},  // a user alone, no scheme: a login name
      {"a:b@/path", "a:b@/path"},                // no host
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::without_url_credentials(c.input), c.without) << c.input;
    EXPECT_EQ(text::has_url_credentials(c.input), c.without != c.input) << c.input;
  }
}

// Shown to code that is not trusted with secrets, an address loses its query as well: a token
// passed as "?private_token=..." goes, the path and the fragment stay.
TEST(UrlCredentials, SecretsGoWithTheUserPartAndTheQuery) {
  const std::vector<Case> cases = {
      {"https://gitlab.example/r.git?private_token=T", "https://gitlab.example/r.git"},
      {"https://u:p@h.example/a/b?x=1&sig=T#part", "https://h.example/a/b#part"},
      {"url = https://h/x?t=1 and http://e/?k=2 end", "url = https://h/x and http://e/ end"},
      {"https://h.example?token=T", "https://h.example"},
      {"\"https://h/p?tok=T\"", "\"https://h/p\""},
      // A path that holds a token goes whole, with its query and fragment.
      {"https://pypi.corp/t/Xk29fQ8LmZ3pR7tW/simple", "https://pypi.corp/"},
      {"index-url = https://dl.corp/basic/1b4e28ba-2fa1-11d2-883f-0016d3cca427/py/simple/ next",
       "index-url = https://dl.corp/ next"},
      {"https://npm.corp/_authToken/abc/pkg?x=1#f end", "https://npm.corp/ end"},
      {"sparse+https://crates.corp/token/t1/index/", "sparse+https://crates.corp/"},
      // Nothing to remove.
      {"https://goproxy.example/path/", "https://goproxy.example/path/"},
      {"https://pypi.corp/api/pypi/python-packages-2024/simple",
       "https://pypi.corp/api/pypi/python-packages-2024/simple"},
      {"https://github.com/o/auth-service.git", "https://github.com/o/auth-service.git"},
      {"https://h/token", "https://h/token"},  // a place named, nothing in it
      {"what? no address", "what? no address"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::without_url_secrets(c.input), c.without) << c.input;
}

// A proxy's address loses any user part, however it is written.
TEST(UrlCredentials, AProxyLosesItsLoginInEveryForm) {
  const std::vector<Case> cases = {
      {"http://u:PW@proxy:3128", "http://proxy:3128"},
      {"u:PW@proxy:3128", "proxy:3128"},
      {"TOKEN@proxy:3128", "proxy:3128"},
      {"socks5://TOKEN@proxy:1080", "socks5://proxy:1080"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::without_login(c.input), c.without) << c.input;
}

}  // namespace
