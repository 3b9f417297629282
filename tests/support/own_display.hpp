#pragma once

// Gives a test process an X server of its own.
//
// Tests that run in parallel on one shared display disturb each other through
// what a display holds for all its clients: the clipboard (one test pastes what
// another just copied), window stacking (a screen grab reads another test's
// window) and the keyboard focus. When KELVORA_OWN_DISPLAY=1 is set (ctest sets
// it for every display test), the process starts a private Xvfb before any test
// runs and points DISPLAY at it; the server ends with the process.

namespace kelvora::testing {

// Starts the private server when asked to. Returns false (after saying why on
// stderr) when it was asked for and could not be started; the caller then keeps
// the inherited DISPLAY, if any.
bool start_own_display_if_asked();

// Starts a private server whose screen is `screen` ("1366x768x24") and points
// DISPLAY at it, whatever was asked: for a test that needs a screen of
// another size than the one every GUI test was written for. Start it before
// Tk. Each test runs in a process of its own, so the server ends with it.
bool start_display_with_screen(const char* screen);

}  // namespace kelvora::testing
