#pragma once
// The one bridge between C++ and Tcl/Tk.
//
// Rules this bridge enforces:
// - Commands are built word by word as Tcl objects and run with Tcl_EvalObjv,
//   so no text (user input, paths, numbers) is ever parsed as a script.
//       tk.call({"label", ".l", "-text", user_text});
// - C++ callbacks become Tcl commands with generated names, owned by a Scope.
//   When the Scope dies (with the widget or service that holds it) its
//   commands are deleted and its timers cancelled, so a late event never
//   reaches a dead object.
// - No C++ exception crosses into Tcl: a callback that throws is logged to
//   stderr; a callback that throws ExitRequest records its exit code and
//   ends the event loop.
// - Text in both directions is converted (see utf.hpp), so emoji arrive in
//   C++ as standard UTF-8.
// - Only the thread that created the bridge may use it (the UI thread); a
//   call from another thread is refused with an error and never reaches Tcl.
#include <tcl.h>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.hpp"

namespace kelvora::ui::tk {

class WindowNameRepair;
class DisplayFocusRepair;

// One word of a Tcl command. It is always handed to Tcl as one object, never
// parsed, whatever characters it holds.
class Word {
 public:
  Word(const char* s);
  Word(std::string_view s);
  Word(const std::string& s);
  template <std::integral T>
  Word(T v) : Word(static_cast<long long>(v), 0) {}
  Word(double v);
  Word(float v) : Word(static_cast<double>(v)) {}
  // A Tcl list made of the given texts (one word holding a list).
  static Word list(const std::vector<std::string>& items);
  // A Tcl list whose elements are the given words (lists stay lists: nested).
  static Word nested_list(const std::vector<Word>& items);

  Word(const Word& o);
  Word(Word&& o) noexcept;
  Word& operator=(Word o) noexcept;
  ~Word();
  Tcl_Obj* obj() const { return obj_; }

 private:
  Word(long long v, int);
  explicit Word(Tcl_Obj* adopted);
  Tcl_Obj* obj_;
};

using Words = std::vector<Word>;
using Args = std::vector<std::string>;
using Callback = std::function<std::string(const Args&)>;

// Thrown inside a callback to end the application with a code: the bridge
// records the code and stops the event loop.
class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return "exit requested"; }

 private:
  int code_;
};

struct TkOptions {
  // The application name Tk shows (and `tk appname`).
  std::string app_name = "kelvora";
  // Hide the root window "." right after start (tests that build their own toplevels).
  bool withdraw_root = false;
};

namespace detail {
struct State;
struct Entry;
}  // namespace detail

class Scope;

// A handle on the UI thread that any thread may hold and use, for the last
// release of an object that holds Tk widgets or callbacks: such an object is
// destroyed on the UI thread only, since its clean-up reaches Tcl, and Tcl run
// on two threads at once corrupts the interpreter.
class UiThread {
 public:
  UiThread() = default;
  // Runs `work` at once on the UI thread. Anywhere else it is queued, the UI
  // thread's event loop is woken, and the loop (mainloop() or do_one_event(),
  // never Tcl's own `update` or `vwait`) runs it before it handles its next
  // event; the bridge runs what is left when it goes. Once the bridge is
  // gone it runs at once on the calling thread: no Tcl is left to reach.
  void run(std::function<void()> work) const;

 private:
  friend class Tk;
  explicit UiThread(std::weak_ptr<detail::State> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::State> state_;
};

// A deleter for std::shared_ptr<T>: the object's last release, wherever it
// happens, destroys it on the UI thread (see UiThread).
template <class T>
struct DeleteOnUiThread {
  UiThread ui;
  void operator()(T* p) const {
    ui.run([p] { delete p; });
  }
};

class Tk {
 public:
  // Creates the interpreter and Tk on the calling thread, which becomes the UI thread.
  // Fails (with Tk's own message, e.g. no display) when Tk cannot start.
  // Tk's own dialogs use the Chinese message catalogue whatever the locale.
  static Result<std::unique_ptr<Tk>> create(const TkOptions& options = {});
  // The bridge of the calling thread, or nullptr.
  static Tk* current();

  ~Tk();
  Tk(const Tk&) = delete;
  Tk& operator=(const Tk&) = delete;

  Tcl_Interp* interp() const;

  // Runs one command; the result text on success, the Tcl error message on failure.
  Result<std::string> call(std::initializer_list<Word> words);
  Result<std::string> call(const Words& words);
  // For commands that cannot fail in correct code (configuring our own widgets):
  // an error is written to stderr and "" returned.
  std::string run(std::initializer_list<Word> words);
  std::string run(const Words& words);
  // Splits a Tcl list (e.g. a `winfo children` result).
  Result<std::vector<std::string>> split_list(const std::string& list);

  // Keeps a colour allocated on the X server for the interpreter's life.
  // Tk frees a colour when the last widget using it goes, so a window built
  // again (a list refilled, a dialog reopened) would ask the server for every
  // colour once more, one round trip each; a kept colour stays in Tk's cache
  // under this exact text. At most kKeptColoursMax texts are kept (colours
  // computed from arbitrary values must not grow the set without bound); any
  // beyond are left to Tk's own cache. Text Tk cannot read as a colour is
  // ignored. Tk's black and white, which it asks for itself to shade the
  // borders of very dark and very light fills, are kept from the start.
  static constexpr size_t kKeptColoursMax = 256;
  void keep_colour(const std::string& colour);
  size_t kept_colour_count() const;

  // Global Tcl variables (array elements as "name(key)").
  Result<std::string> get_var(const std::string& name);
  Status set_var(const std::string& name, std::string_view value);

  // Processes events until quit() (or an ExitRequest, or the Tcl `exit`
  // command) or until the last Tk window is gone; returns the exit code.
  int mainloop();
  // Ends mainloop() with `code`; callable from callbacks.
  void quit(int code = 0);
  // The code recorded by the last quit/ExitRequest, if any.
  std::optional<int> exit_code() const;
  // Handles all pending events (`update`) / only idle work (`update idletasks`).
  void update();
  void update_idletasks();
  // Handles one event; returns false when there was nothing to do (wait=false).
  bool do_one_event(bool wait);

  // A scope for callbacks that live as long as the interpreter.
  Scope& global_scope();

  // The UI thread as a handle for other threads (see UiThread).
  UiThread ui_thread() const { return UiThread(state_); }

 private:
  Tk() = default;
  std::shared_ptr<detail::State> state_;
  std::unique_ptr<Scope> global_;
  std::unique_ptr<WindowNameRepair> window_names_;
  std::unique_ptr<DisplayFocusRepair> focus_repair_;
  friend class Scope;
};

// Owner of callbacks. Destroying it deletes its Tcl commands and cancels its
// timers at once. Hold one as a member of each object that registers
// callbacks; it may safely outlive the Tk bridge. Destroyed on another thread
// (its owner released last by a worker), it never reaches Tcl there: its
// commands stop running at once, and the UI thread deletes them and cancels
// the timers before it next runs Tcl or handles an event.
class Scope {
 public:
  explicit Scope(Tk& tk);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Registers `fn` as a Tcl command and returns its name. `fn` may take
  // `const Args&` (the command's arguments) or nothing, and may return a
  // std::string (the command's result) or nothing.
  template <class F>
  std::string command(F&& fn) {
    return add_command(adapt(std::forward<F>(fn)), false);
  }
  // Deletes one command made by this scope.
  void forget(const std::string& command_name);

  // Tk `after`: runs `fn` once after `ms` milliseconds; returns the timer id.
  std::string after(int ms, std::function<void()> fn);
  std::string after_idle(std::function<void()> fn);
  // True when the timer was still pending (it will not run now).
  bool after_cancel(const std::string& id);
  bool timer_pending(const std::string& id) const;

  // Tk `bind` on a widget path, class or "all". `fields` are the % codes
  // whose values are passed as arguments ("%x", "%y", "%D", "%W", ...).
  // A callback that returns "break" stops further bindings of the event.
  // With `add` the binding is added to the existing ones of the sequence.
  // Commands of this scope that the event's script no longer runs (replaced
  // by this bind or an earlier one) are deleted here, so rebinding an event
  // again and again registers no more commands.
  template <class F>
  Status bind(const std::string& tag, const std::string& sequence, F&& fn,
              const std::vector<std::string>& fields = {}, bool add = false) {
    return bind_command(tag, sequence, add_command(adapt(std::forward<F>(fn)), true), fields, add);
  }

  // The bridge, or nullptr once the interpreter is gone.
  Tk* tk() const;
  // Expires when this scope dies: for deferred work that is not a Tcl callback.
  std::weak_ptr<const void> token() const { return alive_; }

  // Bridge use: a one-shot timer command is about to run.
  void timer_done(const std::string& id);

 private:
  template <class F>
  static Callback adapt(F&& fn) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_invocable_v<Fn&, const Args&>) {
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&, const Args&>>)
        return [f = Fn(std::forward<F>(fn))](const Args& a) mutable {
          f(a);
          return std::string();
        };
      else
        return [f = Fn(std::forward<F>(fn))](const Args& a) mutable { return std::string(f(a)); };
    } else {
      static_assert(std::is_invocable_v<Fn&>, "callback must take (const Args&) or nothing");
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>)
        return [f = Fn(std::forward<F>(fn))](const Args&) mutable {
          f();
          return std::string();
        };
      else
        return [f = Fn(std::forward<F>(fn))](const Args&) mutable { return std::string(f()); };
    }
  }
  std::string add_command(Callback fn, bool break_on_result);
  Status bind_command(const std::string& tag, const std::string& sequence, const std::string& cmd,
                      const std::vector<std::string>& fields, bool add);
  std::string schedule(const char* kind, int ms, std::function<void()> fn);

  std::weak_ptr<detail::State> state_;
  std::map<std::string, std::shared_ptr<detail::Entry>> commands_;
  std::map<std::string, std::string> timers_;  // after id -> command name
  void release_replaced_bindings(Tk& tk, const std::string& tag, const std::string& sequence);
  struct Binding {
    std::string tag, sequence, script;
    std::string command;  // ours, named first in the script
  };
  std::vector<Binding> bindings_;  // removed with the scope
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  friend struct detail::Entry;
};

}  // namespace kelvora::ui::tk
