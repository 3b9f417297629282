#pragma once
// Why a file could not be written, as the user reads it: one short Chinese
// sentence per system error (no space, read-only, no permission, ...). The
// technical text stays in the log.
#include <string>

namespace kelvora::services {

// `error_number` is an errno value; 0 (unknown) gives a general sentence.
std::string save_failure_reason(int error_number);

}  // namespace kelvora::services
