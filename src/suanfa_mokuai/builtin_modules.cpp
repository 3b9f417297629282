#include "suanfa_mokuai/framework/host_api.hpp"

namespace kelvora::modules {

// One line per tool: module_factories()["key"] = factory. Keys without a line
// are shown as the framework's placeholder page.
void register_builtin_modules() {}

}  // namespace kelvora::modules
