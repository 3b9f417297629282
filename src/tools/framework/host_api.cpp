/*
 * Keeps the tool registry in a static that is built on first use.
 */
#include "tools/framework/host_api.hpp"

namespace kelvora::tools {

std::map<std::string, ModuleFactory>& module_factories() {
  static std::map<std::string, ModuleFactory> factories;
  return factories;
}

}  // namespace kelvora::tools
