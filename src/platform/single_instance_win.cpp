// Windows form of the single-instance guard: a named mutex in the user's
// log-on namespace, which the system frees when the owner ends in any way.
// (Built only on Windows; the Linux form is single_instance.cpp.)
#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/single_instance.hpp"
#include "platform/version.hpp"

namespace kelvora::platform {

namespace {

constexpr DWORD kErrorAlreadyExists = 183;
HANDLE g_held = nullptr;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The length is passed explicitly, so n counts no terminator and the second call fills w
  // exactly.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

struct Search {
  std::wstring marker;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM lp) {
  auto* s = reinterpret_cast<Search*>(lp);
  int len = GetWindowTextLengthW(hwnd);
  if (len <= 0) return TRUE;
  // Leaves room for the terminator GetWindowTextW writes; the NULs left at the end do not disturb
  // find.
  std::wstring title(static_cast<size_t>(len) + 2, L'\0');
  GetWindowTextW(hwnd, title.data(), len + 2);
  if (title.find(s->marker) != std::wstring::npos && IsWindowVisible(hwnd)) {
    s->found = hwnd;
    // FALSE ends EnumWindows at the first visible match.
    return FALSE;
  }
  return TRUE;
}

}  // namespace

std::string instance_name() {
  char* v = nullptr;
  size_t n = 0;
  std::string t;
  if (_dupenv_s(&v, &n, "KLVR_SINGLE_INSTANCE_NAME") == 0 && v) {
    t = v;
    free(v);
  }
  const char* ws = " \t\r\n\f\v";
  auto b = t.find_first_not_of(ws);
  if (b == std::string::npos) return std::string(BASE_INSTANCE_NAME);
  // b is a non-blank here, so a last one exists too: "  ab " gives b = 2, last = 3 and a length of
  // 2.
  return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

bool acquire_single_instance(bool activate_existing) {
  const std::wstring name = widen(instance_name());
  HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
  // Read at once, before another call can overwrite it: CreateMutexW also succeeds for an existing
  // name, and only this code tells the two cases apart.
  const DWORD err = GetLastError();
  // Without a handle nothing can be checked, so the start is allowed.
  if (!h) return true;
  if (err == kErrorAlreadyExists) {
    CloseHandle(h);
    if (activate_existing) signal_existing_instance();
    return false;
  }
  // The handle stays open until release_single_instance; closing it sooner would drop the name and
  // let a second launch through.
  g_held = h;
  return true;
}

void release_single_instance() {
  HANDLE h = g_held;
  g_held = nullptr;
  if (!h) return;
  ReleaseMutex(h);
  CloseHandle(h);
}

bool signal_existing_instance(std::optional<pid_t>, std::string_view title_marker) {
  Search s{widen(title_marker)};
  EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
  if (!s.found) return false;
  ShowWindow(s.found, 9);  // SW_RESTORE
  SetForegroundWindow(s.found);
  return true;
}

}  // namespace kelvora::platform
#endif  // _WIN32
