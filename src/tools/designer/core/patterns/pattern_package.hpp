#pragma once
// Whether the pattern package (the registry of generator classes) could be
// initialised. In this build the registry is always linked, so initialisation
// only fails when a test forces it; the designer then works from its own
// runtime table alone, as it must when the package is missing: the registry
// answers nothing, defaults come from the designer's table, and the
// stabiliser has no generator to render candidates with.
namespace kelvora::designer {

bool pattern_package_available();

// Makes the package's initialisation report failure, process-wide, while the
// object lives. For tests only; nests.
class ScopedPatternPackageFailure {
 public:
  ScopedPatternPackageFailure();
  ~ScopedPatternPackageFailure();
  ScopedPatternPackageFailure(const ScopedPatternPackageFailure&) = delete;
  ScopedPatternPackageFailure& operator=(const ScopedPatternPackageFailure&) = delete;
};

}  // namespace kelvora::designer
