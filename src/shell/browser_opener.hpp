#pragma once
// Opening a web page in the user's browser. A seam: the application starts
// xdg-open with an argument vector (never through a shell); tests use a fake.
#include <memory>
#include <string>

#include "core/result.hpp"

namespace kelvora::shell {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Blocks the calling thread while the opener starts; a failure when no
  // browser could be started.
  virtual Status open(const std::string& url) = 0;
};

// Runs `program url` (xdg-open by default) and waits up to a few seconds for
// it: exit code 0, or still running then, counts as opened.
class XdgOpenBrowser final : public BrowserOpener {
 public:
  explicit XdgOpenBrowser(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open(const std::string& url) override;

 private:
  std::string program_;
};

std::shared_ptr<BrowserOpener> default_browser_opener();

}  // namespace kelvora::shell
