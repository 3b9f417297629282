#pragma once
// The batch-export panel of a tool: what the preview card's "批量导出"
// button opens and closes. The tool's base class holds one binding and
// forwards its toggle, control-panel rebuild and teardown to it.
#include <memory>

namespace kelvora::tools {

class BaseAlgorithmModule;

class ModuleBatchBinding {
 public:
  virtual ~ModuleBatchBinding() = default;
  // Opens the panel when closed (showing the function column first), else
  // closes it (stopping a running batch).
  virtual void toggle_batch_export() = 0;
  virtual bool batch_export_visible() const = 0;
  // The control panel was rebuilt: the panel and its settings are gone.
  virtual void reset_for_new_control_panel() = 0;
  // Stops a running batch and waits for its thread (the tool is going away).
  virtual void shutdown() = 0;
};

// A binding for `module`; it keeps only a weak reference to the tool for
// the batch thread, which renders each variant with the tool's
// generate_image from a private copy of the snapshot taken after the check.
std::unique_ptr<ModuleBatchBinding> make_module_batch_binding(BaseAlgorithmModule& module);

}  // namespace kelvora::tools
