#pragma once
// A section card of a tool's own function column: a rounded frame with a
// 2-pixel border and a bold 16-point title at its top left, optionally a
// coloured "●" at the title's right end. Tools that build their own column
// in place of the framework's control panel make their cards here, so every
// such column looks alike. UI thread only.
#include <optional>
#include <string>

#include "ui/themed/color.hpp"

namespace kelvora::ui::themed {
class Widget;
class Frame;
}  // namespace kelvora::ui::themed

namespace kelvora::tools {

struct SectionCard {
  ui::themed::Frame* card = nullptr;  // packed into the column, filling its width
  ui::themed::Frame* head = nullptr;  // the title row (more labels may go to its right end)
};

SectionCard add_section_card(ui::themed::Widget& column, const std::string& title,
                             const std::optional<ui::themed::Color>& mark = std::nullopt);

}  // namespace kelvora::tools
