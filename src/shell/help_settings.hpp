#pragma once
// The maker's contact data and web addresses shown or opened by the help
// entries. They are installation settings: empty by default, read from the
// user settings file, and an empty one hides what it would fill.
#include <string>

namespace kelvora::shell {

struct HelpSettings {
  std::string qq;                 // the maker's QQ number
  std::string wechat;             // the maker's WeChat id
  std::string tutorial_url;       // an https address ending in /pages/tutorials.html
  std::string official_site_url;  // an https address

  // Keys "contact_qq", "contact_wechat", "tutorial_url" and
  // "official_site_url" of the user settings file; missing or non-text
  // values stay empty.
  static HelpSettings from_user_config();
};

}  // namespace kelvora::shell
