/*
 * Holds one shared factory map, built on first use.
 */
#include "suanfa_mokuai/framework/host_api.hpp"

namespace kelvora::modules {

std::map<std::string, ModuleFactory>& module_factories() {
  static std::map<std::string, ModuleFactory> factories;
  return factories;
}

}  // namespace kelvora::modules
