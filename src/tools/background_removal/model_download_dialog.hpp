#pragma once
// The modal prompt that makes sure an AI model is on disk before a feature
// uses it: it explains what is needed, downloads the model on request with
// progress, lets the user cancel and retry, and answers whether the model is
// usable. The free collage calls it before a layer's cut-out.
//
//   if (background_removal::prompt_and_download_model(tk, ".", "u2net", "自由拼图的图层去背景"))
//     cut_out(layer);
//
// UI thread only. The call blocks its caller in a nested event loop (the UI
// keeps running) until the dialog is gone. The download runs on a worker
// ("model-download-dialog") that touches no widget; the dialog drains its
// records on a timer. Tests of callers replace the whole prompt with
// set_model_prompt.
#include <functional>
#include <memory>
#include <string>

#include "tools/background_removal/engine/model_store.hpp"

namespace kelvora::ui::themed {
class Button;
class Label;
class ProgressBar;
}  // namespace kelvora::ui::themed
namespace kelvora::ui::tk {
class Tk;
}

namespace kelvora::background_removal {

inline constexpr const char* DEFAULT_MODEL = "u2net";

using ModelPrompt = std::function<bool(ui::tk::Tk& tk, const std::string& parent, const std::string& model,
                                       const std::string& feature_name)>;

// True when the model is ready (no dialog) or after a successful download;
// false when the user closes the dialog without one or no dialog can be shown.
// `parent` is a Tk window path ("" for none).
bool prompt_and_download_model(ui::tk::Tk& tk, const std::string& parent = "",
                               const std::string& model = DEFAULT_MODEL, const std::string& feature_name = "智能抠图");
// Replaces what prompt_and_download_model does (nullptr: the dialog over the
// process-wide store); returns the previous replacement.
ModelPrompt set_model_prompt(ModelPrompt prompt);

// The dialog's parts, for whoever watches it (tests).
struct ModelPromptWidgets {
  std::string window;
  ui::themed::Label* message = nullptr;
  ui::themed::Button* download = nullptr;
  ui::themed::Button* second = nullptr;  // "取消", then "关闭" after a failure
  ui::themed::ProgressBar* progress = nullptr;
  ui::themed::Label* progress_label = nullptr;
  ui::themed::Label* folder_hint = nullptr;  // where the model file belongs, shown after a failure
};

// The prompt over the given store; `on_open` is told the widgets once the
// dialog is built (before the nested wait begins).
bool show_model_download_prompt(ui::tk::Tk& tk, const std::string& parent, std::shared_ptr<ModelStore> store,
                                const std::string& model, const std::string& feature_name,
                                const std::function<void(const ModelPromptWidgets&)>& on_open = {});

}  // namespace kelvora::background_removal
