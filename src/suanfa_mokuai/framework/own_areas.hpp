#pragma once
// For tools that build their own design area and function column in place of
// the framework's preview card and control panel (from create_controls).
//
// With the card gone the module's `canvas` is empty and the card's buttons
// are cleared, so the framework's preview passes have nothing to draw on and
// export nothing. UI thread.
namespace kelvora::modules {

class BaseAlgorithmModule;

// Destroys the preview card, forgets the canvas, the card's buttons and the
// control panel, and destroys every child of the design and function frames.
void remove_framework_areas(BaseAlgorithmModule& module);

}  // namespace kelvora::modules
