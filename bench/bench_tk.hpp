#pragma once
// The Tk interpreter the benchmarks on the UI thread share (under Xvfb): the
// current one, else one made on first use and kept for the run. nullptr, with
// the reason on stderr, when Tk cannot start (no display).
#include <cstdio>
#include <memory>

#include "ui/tk/tk.hpp"

namespace kelvora::bench {

inline ui::tk::Tk* shared_tk() {
  if (ui::tk::Tk* t = ui::tk::Tk::current()) return t;
  static std::unique_ptr<ui::tk::Tk> own = [] {
    auto r = ui::tk::Tk::create();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return std::unique_ptr<ui::tk::Tk>();
    }
    return std::move(r).value();
  }();
  return own.get();
}

}  // namespace kelvora::bench
