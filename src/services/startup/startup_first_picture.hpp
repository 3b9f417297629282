#pragma once
// An opt-in report of the moment the designer's first picture is handed to
// Tk, for measuring start-up from outside the process (the start-up bench
// starts the real program and waits for the line).
//
// KELVORA_FIRST_PICTURE_REPORT names a file (a named pipe works too). When it
// is set, the first call of report_first_picture() in the process appends one
// line to it: "first_picture " + the monotonic clock (CLOCK_MONOTONIC, the
// clock every process of the machine shares) in seconds. Later calls do
// nothing. Unset: nothing is ever written.
//
// arm_first_picture_report() reads the variable once, on the main thread
// before any other thread starts (environment reads then race no writer);
// report_first_picture() runs on the UI thread.
#include <filesystem>
#include <string>

namespace kelvora::services {

inline constexpr const char* kFirstPictureReportVariable = "KELVORA_FIRST_PICTURE_REPORT";

// Takes the report's target from the environment (nothing when unset or empty).
void arm_first_picture_report();
// Takes `target` as the report's target (empty: no report) and forgets any
// earlier report, so the next report_first_picture() writes again.
void arm_first_picture_report(const std::filesystem::path& target);

// Writes the line once per arming; failures are ignored (a missing reader of
// a named pipe included: the program never waits for one).
void report_first_picture();

// The line as written, for a clock reading in seconds.
std::string first_picture_line(double monotonic_seconds);

}  // namespace kelvora::services
