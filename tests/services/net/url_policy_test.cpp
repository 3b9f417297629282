/*
 * The first test passes the kind of build as an argument, so one binary can check the rules for
 * both the source run and the packaged build. The second uses the shorter functions, which take
 * the kind from the running build, and checks that sanitize_remote_download_url returns a usable
 * address trimmed and a refused one as an empty string. Nothing here opens a connection: the
 * addresses are judged as text.
 */
#include "services/net/url_policy.hpp"

#include <gtest/gtest.h>

#include "services/settings/data_paths.hpp"

using kelvora::services::is_allowed_network_url;
using kelvora::services::is_allowed_network_url_for;
using kelvora::services::sanitize_remote_download_url;

TEST(UrlPolicy, AddressesByKindOfBuild) {
  // url and mailto are what goes in; source_run and packaged are the answers expected for the two
  // kinds of build.
  struct Case {
    const char* url;
    bool mailto;
    bool source_run;
    bool packaged;
  };
  const Case cases[] = {
      {"https://example.com/pages/tutorials.html", false, true, true},
      {"HTTPS://Example.com", false, true, true},        // scheme compared without case
      {"http://example.com/", false, true, false},       // plain http only from the source tree
      {"HtTp://example.com:8080/x?y#z", false, true, false},
      {"  https://example.com/a  ", false, true, true},  // trimmed
      {"\thttps://example.com\n", false, true, true},
      {"https://exa mple.com", false, false, false},     // blank inside
      {"https://example.com/a\tb", false, false, false},
      {"https://example.com/\nx", false, false, false},
      {"https://example.com/\rx", false, false, false},
      {"", false, false, false},
      {"   ", false, false, false},
      {"https://", false, false, false},                 // no host
      {"https:///path", false, false, false},
      {"https://:443/path", false, false, false},
      {"https://example.com:443/path", false, true, true},
      {"https:example.com", false, false, false},
      {"https://user@example.com", false, false, false},
      {"https://user:pw@example.com", false, false, false},
      {"https://@example.com", false, false, false},     // an empty user name is still one
      {"https://:pw@example.com", false, false, false},
      {"https://example.com/path@not-a-user", false, true, true},
      {"file:///etc/passwd", false, false, false},
      {"ftp://example.com", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"example.com", false, false, false},
      {"https://exa[mple.com", false, false, false},     // malformed host
      {"mailto:someone@example.com", false, false, false},
      {"mailto:someone@example.com", true, true, true},
      {"MAILTO:someone@example.com", true, true, true},
      {"mailto:", true, false, false},
      {"https://example.com", true, true, true},         // mail links allowed does not refuse the web
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The same address and mail flag go in twice, so a difference between the two results comes
    // from the kind of build alone.
    EXPECT_EQ(is_allowed_network_url_for(c.url, c.mailto, false), c.source_run);
    EXPECT_EQ(is_allowed_network_url_for(c.url, c.mailto, true), c.packaged);
  }
}

TEST(UrlPolicy, DefaultFollowsThisBuildAndSanitizeTrims) {
  // Read at run time so that the test holds in both builds: plain http is expected to pass exactly
  // when the build is not packaged.
  const bool packaged = kelvora::services::is_packaged_build();
  EXPECT_EQ(is_allowed_network_url("http://example.com"), !packaged);
  EXPECT_TRUE(is_allowed_network_url("https://example.com"));
  // Without the second argument mail links are refused; a caller has to ask for them, as the next
  // line does.
  EXPECT_FALSE(is_allowed_network_url("mailto:a@b.c"));
  EXPECT_TRUE(is_allowed_network_url("mailto:a@b.c", true));
  EXPECT_EQ(sanitize_remote_download_url("  https://example.com/k.zip \n"), "https://example.com/k.zip");
  EXPECT_EQ(sanitize_remote_download_url("https://u:p@example.com/k.zip"), "");
  // A well-formed mail link is still no download address, so it comes back empty even though the
  // check above can be told to allow it.
  EXPECT_EQ(sanitize_remote_download_url("mailto:a@b.c"), "");
  EXPECT_EQ(sanitize_remote_download_url("file:///tmp/x"), "");
}
