#pragma once
#include "tools/designer/core/patterns/base_generator.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelvora::designer {

// The 52 registry keys in registration order, each with its class (a null
// factory for a key whose class this build lacks).
std::vector<std::pair<std::string, GeneratorFactory>> builtin_generator_entries();

}  // namespace kelvora::designer
