#include <gtest/gtest.h>

#include "tools/framework/framework_fakes.hpp"
#include "tools/framework/preview_choice.hpp"

namespace kelvora::testing {
namespace {

class ChoiceTool : public FlatTool {
 public:
  using FlatTool::FlatTool;
  bool simple() const { return should_use_simple_preview(); }
};

using FrameworkPreviewChoice = FrameworkTest;

TEST_F(FrameworkPreviewChoice, BaseAsksThePreviewChoiceUnlessTheToolDecides) {
  auto tool = make_tool<ChoiceTool>();
  EXPECT_TRUE(tool->simple());  // not in the table: the card
  tools::preview_config::set_module_simple_preview("choicetool", false);
  EXPECT_FALSE(tool->simple());  // asked under the class name in lower case
  tool->module_name = "其他";
  EXPECT_TRUE(tool->simple());
  tools::preview_config::set_module_simple_preview("其他", false);
  EXPECT_FALSE(tool->simple());
  tool->use_simple_preview = true;  // the tool's own choice wins
  EXPECT_TRUE(tool->simple());
  tools::preview_config::reset_to_shipped();
}

}  // namespace
}  // namespace kelvora::testing
