#pragma once
// The designer's own generator table: the pattern types that have no
// generator class, and the designer's fallback versions of the registry
// types. `generate_pattern` looks a type up here after the registry has
// answered nothing for it; the fallback versions are therefore reached only
// when the pattern package cannot be initialised (pattern_package.hpp).
#include "tools/designer/core/patterns/pattern_engine.hpp"

#include <map>
#include <string>

namespace kelvora::designer {

using OwnGeneratorTable = std::map<std::string, OwnGenerator>;

// The types without a registry class ("二维码", "混沌", "砖块纹", ...).
const OwnGeneratorTable& legacy_pattern_generators();

// The fallback versions of registry types (and of the picker names "问心圆"
// and "鱼眼格"). Versions that draw exactly what their class draws run that
// class's drawing code without its re-seed, so they are present only for
// classes this build has.
const OwnGeneratorTable& fallback_pattern_generators();

// The legacy table merged over the fallback versions: what the dispatcher uses.
const OwnGeneratorTable& runtime_pattern_generators();


}  // namespace kelvora::designer
