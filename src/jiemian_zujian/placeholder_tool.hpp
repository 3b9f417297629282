#pragma once
// A plain page for a tool key that has no tool registered yet, so that every
// sidebar entry leads somewhere: the tool's name in the centre column and a
// short note in the function column.
#include <memory>
#include <string>

#include "suanfa_mokuai/framework/host_api.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::shell {

std::shared_ptr<modules::HostedModule> make_placeholder_tool(ui::tk::Tk& tk, const std::string& key,
                                                             const std::string& display_name,
                                                             const std::string& design_parent,
                                                             const std::string& function_parent);

}  // namespace kelvora::shell
