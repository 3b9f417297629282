#pragma once
// A view of the dual-background module that remembers what it was told, for
// the presenter's tests (headless and threaded).
#include <map>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "tools/dual_layer/core/phantom_tank_presenter.hpp"

namespace kelvora::dual_layer::testing {

class RecordingTankView final : public PhantomTankView {
 public:
  std::map<TankSlot, imaging::Image> pictures;
  std::map<TankSlot, std::string> texts;
  std::map<TankButton, std::string> button_texts;
  std::map<TankButton, bool> enabled = {{TankButton::Generate, false}, {TankButton::Save, false}};
  std::vector<std::string> status_texts, status_bar;
  int calls = 0;  // every call, to tell that a late outcome touched nothing

  void show_preview(TankSlot slot, const imaging::Image& picture) override {
    ++calls;
    pictures[slot] = picture;
    texts[slot] = "";
  }
  void show_preview_text(TankSlot slot, const std::string& text) override {
    ++calls;
    pictures.erase(slot);
    texts[slot] = text;
  }
  void set_button_text(TankButton button, const std::string& text) override {
    ++calls;
    button_texts[button] = text;
  }
  void set_button_enabled(TankButton button, bool on) override {
    ++calls;
    enabled[button] = on;
  }
  void set_status_text(const std::string& text) override {
    ++calls;
    status_texts.push_back(text);
  }
  void set_status_bar(const std::string& text) override {
    ++calls;
    status_bar.push_back(text);
  }
};

}  // namespace kelvora::dual_layer::testing
