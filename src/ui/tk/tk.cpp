#include "ui/tk/tk.hpp"

#include <tk.h>
// Xlib defines Status as a macro; ours is kelvora::Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "ui/tk/utf.hpp"
#include "ui/tk/focus_repair.hpp"
#include "ui/tk/window_names.hpp"

namespace kelvora::ui::tk {

// ---------------------------------------------------------------- Word

namespace {
Tcl_Obj* new_text(std::string_view s) {
  std::string t = to_tcl(s);
  return Tcl_NewStringObj(t.data(), static_cast<int>(t.size()));
}

std::string obj_text(Tcl_Obj* o) {
  int len = 0;
  const char* p = Tcl_GetStringFromObj(o, &len);
  return from_tcl(std::string_view(p, static_cast<size_t>(len)));
}
}  // namespace

Word::Word(Tcl_Obj* adopted) : obj_(adopted) { Tcl_IncrRefCount(obj_); }
Word::Word(const char* s) : Word(new_text(s ? std::string_view(s) : std::string_view())) {}
Word::Word(std::string_view s) : Word(new_text(s)) {}
Word::Word(const std::string& s) : Word(new_text(s)) {}
Word::Word(long long v, int) : Word(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))) {}
Word::Word(double v) : Word(Tcl_NewDoubleObj(v)) {}
Word::Word(const Word& o) : obj_(o.obj_) { Tcl_IncrRefCount(obj_); }
Word::Word(Word&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
Word& Word::operator=(Word o) noexcept {
  std::swap(obj_, o.obj_);
  return *this;
}
Word::~Word() {
  if (obj_) Tcl_DecrRefCount(obj_);
}

Word Word::list(const std::vector<std::string>& items) {
  Tcl_Obj* l = Tcl_NewListObj(0, nullptr);
  for (const auto& s : items) Tcl_ListObjAppendElement(nullptr, l, new_text(s));
  return Word(l);
}

Word Word::nested_list(const std::vector<Word>& items) {
  Tcl_Obj* l = Tcl_NewListObj(0, nullptr);
  for (const auto& w : items) Tcl_ListObjAppendElement(nullptr, l, w.obj());
  return Word(l);
}

// ---------------------------------------------------------------- state

namespace detail {

struct Entry;

// What a scope leaves to Tcl when it goes: its pending timers, its lines of
// bindings and its commands.
struct Leftovers {
  std::vector<std::string> timers;
  struct Line {
    std::string tag, sequence, script;
  };
  std::vector<Line> bindings;
  std::vector<std::shared_ptr<Entry>> commands;
};

struct State {
  Tcl_Interp* interp = nullptr;
  Tk* owner = nullptr;
  std::thread::id thread;
  bool quit = false;
  std::optional<int> exit_code;
  uint64_t next_id = 0;

  // A scope that dies on another thread (its owner released last by a worker)
  // must not reach Tcl there: the interpreter belongs to the UI thread, and
  // Tcl run on two threads at once corrupts it (for example its timer lists
  // and its preserve/release counts). Such a scope marks its commands dead and
  // leaves its clean-up here; the UI thread does it before it next runs Tcl.
  // The lock also orders a dying scope against a callback that is starting.
  std::recursive_mutex handover_mu;
  Leftovers handed_over;
  std::atomic<bool> has_handed_over{false};

  // Work that other threads handed to the UI thread (UiThread::run): last
  // releases of objects that hold Tk widgets. Under handover_mu; `work_closed`
  // once the bridge is going (later work runs where it is handed over).
  std::vector<std::function<void()>> handed_work;
  std::atomic<bool> has_handed_work{false};
  bool work_closed = false;
  Tcl_ThreadId tcl_thread = nullptr;

  // Colours held for the interpreter's life (Tk::keep_colour); null for a
  // text Tk could not read, so it is not asked again.
  std::unordered_map<std::string, XColor*> kept_colours;

  bool on_ui_thread() const { return std::this_thread::get_id() == thread; }

  void request_exit(int code) {
    exit_code = code;
    quit = true;
  }
};

struct Entry {
  Callback fn;
  std::weak_ptr<State> state;
  Scope* scope = nullptr;     // null once the scope is gone
  std::string name;
  std::string timer_id;       // set for one-shot timer commands
  bool break_on_result = false;
  bool dead = false;          // its scope died on another thread: never runs again
  Tcl_Command token = nullptr;
};

}  // namespace detail

namespace {

thread_local Tk* g_current = nullptr;

void log_error(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "kelvora: %s: %s\n", where.c_str(), what.c_str());
  std::fflush(stderr);
}

// clientData of every registered command: a heap-held shared_ptr, so that a
// callback that deletes its own command (or its scope) keeps running safely.
using Holder = std::shared_ptr<detail::Entry>;

void delete_proc(ClientData cd) { delete static_cast<Holder*>(cd); }

int command_proc(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  Holder entry = *static_cast<Holder*>(cd);  // keeps the entry alive during the call
  auto state = entry->state.lock();
  Args args;
  args.reserve(objc > 1 ? static_cast<size_t>(objc - 1) : 0);
  for (int i = 1; i < objc; ++i) args.push_back(obj_text(objv[i]));

  {
    std::unique_lock<std::recursive_mutex> lock;
    if (state) lock = std::unique_lock(state->handover_mu);
    if (entry->dead) {
      Tcl_ResetResult(interp);
      return TCL_OK;
    }
    if (!entry->timer_id.empty()) {
      // A one-shot timer: forget it before running, so the callback may schedule again.
      if (entry->scope) entry->scope->timer_done(entry->timer_id);
      entry->scope = nullptr;
    }
  }

  std::string result;
  int code = TCL_OK;
  try {
    if (entry->fn) result = entry->fn(args);
  } catch (const ExitRequest& e) {
    if (state) state->request_exit(e.code());
  } catch (const std::exception& e) {
    log_error("callback " + entry->name + " failed", e.what());
  } catch (...) {
    log_error("callback " + entry->name + " failed", "unknown exception");
  }
  if (entry->break_on_result && result == "break") code = TCL_BREAK;
  std::string t = to_tcl(result);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(t.data(), static_cast<int>(t.size())));
  return code;
}

// Replaces Tcl's `exit`, which would end the process from deep inside a callback.
int exit_proc(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* state = static_cast<detail::State*>(cd);
  int code = 0;
  if (objc > 1 && Tcl_GetIntFromObj(interp, objv[1], &code) != TCL_OK) return TCL_ERROR;
  state->request_exit(code);
  return TCL_OK;
}

// Errors of scripts run from the event loop: to stderr, never a dialog.
int bgerror_proc(ClientData, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) {
  log_error("background error", objc > 1 ? obj_text(objv[1]) : std::string("?"));
  return TCL_OK;
}

std::once_flag g_tcl_once;

// On the UI thread: cancels the timers, removes our lines of the bindings
// (other scripts bound to the same event stay) and deletes the commands.
void release_in_tcl(detail::State& state, const detail::Leftovers& left) {
  Tcl_Interp* interp = state.interp;
  if (!interp) return;
  for (const auto& id : left.timers) {
    Tcl_Obj* objv[3] = {Tcl_NewStringObj("after", -1), Tcl_NewStringObj("cancel", -1),
                        Tcl_NewStringObj(id.c_str(), -1)};
    for (auto* o : objv) Tcl_IncrRefCount(o);
    Tcl_EvalObjv(interp, 3, objv, TCL_EVAL_GLOBAL);
    for (auto* o : objv) Tcl_DecrRefCount(o);
    Tcl_ResetResult(interp);
  }
  if (state.owner)
    for (const auto& b : left.bindings) {
      auto cur = state.owner->call({"bind", b.tag, b.sequence});
      if (!cur || cur.value().find(b.script) == std::string::npos) continue;
      std::string kept, line;
      std::istringstream in(cur.value());
      while (std::getline(in, line))
        if (line != b.script && !line.empty()) kept += (kept.empty() ? "" : "\n") + line;
      state.owner->call({"bind", b.tag, b.sequence, kept});
    }
  for (const auto& entry : left.commands)
    if (state.interp) Tcl_DeleteCommandFromToken(state.interp, entry->token);
}

// On the UI thread: what scopes that died on other threads left behind.
void release_handed_over(detail::State& state) {
  if (!state.has_handed_over.load(std::memory_order_acquire)) return;
  detail::Leftovers left;
  {
    std::lock_guard lock(state.handover_mu);
    std::swap(left, state.handed_over);
    state.has_handed_over.store(false, std::memory_order_release);
  }
  release_in_tcl(state, left);
}

// On the UI thread, at the top of its event loop: the work other threads
// handed over. Returns false when there was none.
bool run_handed_work(detail::State& state) {
  if (!state.has_handed_work.load(std::memory_order_acquire)) return false;
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(state.handover_mu);
    std::swap(work, state.handed_work);
    state.has_handed_work.store(false, std::memory_order_release);
  }
  for (auto& w : work) {
    try {
      w();
    } catch (const std::exception& e) {
      log_error("work handed to the UI thread failed", e.what());
    } catch (...) {
      log_error("work handed to the UI thread failed", "unknown exception");
    }
  }
  return !work.empty();
}

// An empty Tcl event: it only wakes the UI thread's event loop, which then
// runs the handed-over work at its top.
int wake_proc(Tcl_Event*, int) { return 1; }

void wake_ui_thread(Tcl_ThreadId thread) {
  auto* ev = reinterpret_cast<Tcl_Event*>(Tcl_Alloc(sizeof(Tcl_Event)));
  ev->proc = wake_proc;
  ev->nextPtr = nullptr;
  // Tcl frees the event itself when the thread has no notifier any more.
  Tcl_ThreadQueueEvent(thread, ev, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(thread);
}

}  // namespace

void UiThread::run(std::function<void()> work) const {
  if (!work) return;
  if (auto state = state_.lock(); state && !state->on_ui_thread()) {
    std::unique_lock lock(state->handover_mu);
    if (!state->work_closed) {
      state->handed_work.push_back(std::move(work));
      state->has_handed_work.store(true, std::memory_order_release);
      const Tcl_ThreadId thread = state->tcl_thread;
      lock.unlock();
      wake_ui_thread(thread);
      return;
    }
  }
  work();
}

// ---------------------------------------------------------------- Tk

namespace {
// Tk's own dialogs (the file and folder choosers, the colour chooser and the
// warnings they show) speak Chinese whatever the system's language: the
// message catalogue's locale is set before any dialog exists. Tk's Chinese
// catalogue words "Yes" and "No" as "确定" and "取消"; the application's
// questions answer "是" and "否".
void use_chinese_dialog_texts(Tk& tk) {
  if (!tk.call({"package", "require", "msgcat"})) return;
  tk.call({"::msgcat::mclocale", "zh_cn"});
  const std::pair<const char*, const char*> own[] = {{"&Yes", "&是"}, {"&No", "&否"}, {"yes", "是"}, {"no", "否"}};
  for (const auto& [english, chinese] : own)
    tk.call({"namespace", "eval", "::tk", Word::list({"::msgcat::mcset", "zh_cn", english, chinese})});
}
}  // namespace

Result<std::unique_ptr<Tk>> Tk::create(const TkOptions& options) {
  std::call_once(g_tcl_once, [] { Tcl_FindExecutable(nullptr); });
  Tcl_Interp* interp = Tcl_CreateInterp();
  auto fail = [&](const std::string& what) {
    std::string msg = from_tcl(Tcl_GetStringResult(interp));
    Tcl_DeleteInterp(interp);
    return Result<std::unique_ptr<Tk>>::fail(what + (msg.empty() ? "" : ": " + msg));
  };
  if (Tcl_Init(interp) != TCL_OK) return fail("Tcl could not start");
  Tcl_SetVar2Ex(interp, "argv0", nullptr, Tcl_NewStringObj(options.app_name.c_str(), -1), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "argv", nullptr, Tcl_NewListObj(0, nullptr), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(interp, "argc", nullptr, Tcl_NewIntObj(0), TCL_GLOBAL_ONLY);
  if (Tk_Init(interp) != TCL_OK) return fail("Tk could not start");

  std::unique_ptr<Tk> tk(new Tk());
  tk->state_ = std::make_shared<detail::State>();
  tk->state_->interp = interp;
  tk->state_->owner = tk.get();
  tk->state_->thread = std::this_thread::get_id();
  tk->state_->tcl_thread = Tcl_GetCurrentThread();
  Tcl_CreateObjCommand(interp, "exit", exit_proc, tk->state_.get(), nullptr);
  Tcl_CreateObjCommand(interp, "::kelvora_bgerror", bgerror_proc, nullptr, nullptr);
  tk->run({"interp", "bgerror", "", "::kelvora_bgerror"});
  tk->window_names_ = std::make_unique<WindowNameRepair>(interp);
  tk->focus_repair_ = std::make_unique<DisplayFocusRepair>(interp);
  if (options.withdraw_root) tk->run({"wm", "withdraw", "."});
  for (const char* shade : {"black", "white"}) tk->keep_colour(shade);
  tk->global_ = std::make_unique<Scope>(*tk);
  g_current = tk.get();
  use_chinese_dialog_texts(*tk);
  return Result<std::unique_ptr<Tk>>::ok(std::move(tk));
}

Tk* Tk::current() { return g_current; }

Tk::~Tk() {
  // What other threads handed over runs here while Tcl is still up; work
  // handed over from now on runs where it is handed over.
  for (;;) {
    {
      std::lock_guard lock(state_->handover_mu);
      if (state_->handed_work.empty()) {
        state_->work_closed = true;
        break;
      }
    }
    run_handed_work(*state_);
  }
  global_.reset();
  window_names_.reset();
  focus_repair_.reset();
  for (auto& [name, colour] : state_->kept_colours)
    if (colour) Tk_FreeColor(colour);
  state_->kept_colours.clear();
  Tcl_Interp* interp = state_->interp;
  state_->interp = nullptr;
  if (interp) Tcl_DeleteInterp(interp);
  if (g_current == this) g_current = nullptr;
}

Tcl_Interp* Tk::interp() const { return state_->interp; }

void Tk::keep_colour(const std::string& colour) {
  auto& kept = state_->kept_colours;
  if (colour.empty() || kept.size() >= kKeptColoursMax || kept.count(colour) || !state_->on_ui_thread()) return;
  Tk_Window main = state_->interp ? Tk_MainWindow(state_->interp) : nullptr;
  if (!main) return;
  const std::string text = to_tcl(colour);
  kept.emplace(colour, Tk_GetColor(nullptr, main, Tk_GetUid(text.c_str())));
}

size_t Tk::kept_colour_count() const { return state_->kept_colours.size(); }

Result<std::string> Tk::call(std::initializer_list<Word> words) {
  return call(Words(words));
}

Result<std::string> Tk::call(const Words& words) {
  if (std::this_thread::get_id() != state_->thread) {
    log_error("refused", "Tcl call from a thread other than the UI thread");
    return Result<std::string>::fail("Tcl call from a thread other than the UI thread");
  }
  release_handed_over(*state_);
  Tcl_Interp* interp = state_->interp;
  if (!interp || words.empty()) return Result<std::string>::fail("no interpreter or empty command");
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const auto& w : words) objv.push_back(w.obj());
  int rc = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  std::string text = obj_text(Tcl_GetObjResult(interp));
  Tcl_ResetResult(interp);
  if (rc == TCL_OK) return Result<std::string>::ok(std::move(text));
  return Result<std::string>::fail(std::move(text));
}

std::string Tk::run(std::initializer_list<Word> words) { return run(Words(words)); }

std::string Tk::run(const Words& words) {
  auto r = call(words);
  if (r) return std::move(r).value();
  std::string cmd;
  for (const auto& w : words) {
    if (!cmd.empty()) cmd += ' ';
    cmd += obj_text(w.obj());
    if (cmd.size() > 200) break;
  }
  log_error("Tcl command failed (" + cmd + ")", r.error());
  return {};
}

Result<std::vector<std::string>> Tk::split_list(const std::string& list) {
  Word w(list);
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(state_->interp, w.obj(), &n, &items) != TCL_OK) {
    std::string msg = obj_text(Tcl_GetObjResult(state_->interp));
    Tcl_ResetResult(state_->interp);
    return Result<std::vector<std::string>>::fail(msg);
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(obj_text(items[i]));
  return Result<std::vector<std::string>>::ok(std::move(out));
}

Result<std::string> Tk::get_var(const std::string& name) { return call({"set", name}); }

Status Tk::set_var(const std::string& name, std::string_view value) {
  auto r = call({"set", name, value});
  return r ? Status::success() : Status::failure(r.error());
}

int Tk::mainloop() {
  state_->quit = false;
  while (!state_->quit && state_->interp && Tk_GetNumMainWindows() > 0) {
    // Handed-over work may end the loop (or close the last window): look
    // again before waiting, or the loop sleeps on until some later event.
    if (run_handed_work(*state_)) continue;
    release_handed_over(*state_);
    Tcl_DoOneEvent(TCL_ALL_EVENTS);
  }
  state_->quit = false;
  return state_->exit_code.value_or(0);
}

void Tk::quit(int code) { state_->request_exit(code); }

std::optional<int> Tk::exit_code() const { return state_->exit_code; }

void Tk::update() { run({"update"}); }
void Tk::update_idletasks() { run({"update", "idletasks"}); }

bool Tk::do_one_event(bool wait) {
  // Work that ran counts as the event: the caller's condition may hold now.
  const bool ran = run_handed_work(*state_);
  release_handed_over(*state_);
  if (ran) return true;
  return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0;
}

Scope& Tk::global_scope() { return *global_; }

// ---------------------------------------------------------------- Scope

Scope::Scope(Tk& tk) : state_(tk.state_) {}

Scope::~Scope() {
  auto state = state_.lock();
  if (!state) {  // the interpreter is gone, and every command with it
    for (auto& [name, entry] : commands_) entry->scope = nullptr;
    return;
  }
  detail::Leftovers left;
  for (auto& [id, cmd] : timers_) left.timers.push_back(id);
  for (auto& b : bindings_) left.bindings.push_back({b.tag, b.sequence, b.script});
  for (auto& [name, entry] : commands_) left.commands.push_back(entry);
  if (!state->on_ui_thread()) {
    // Dying on another thread: nothing here reaches Tcl (see State).
    std::lock_guard lock(state->handover_mu);
    for (auto& entry : left.commands) {
      entry->scope = nullptr;
      entry->dead = true;
    }
    auto& to = state->handed_over;
    to.timers.insert(to.timers.end(), left.timers.begin(), left.timers.end());
    to.bindings.insert(to.bindings.end(), left.bindings.begin(), left.bindings.end());
    to.commands.insert(to.commands.end(), left.commands.begin(), left.commands.end());
    state->has_handed_over.store(true, std::memory_order_release);
    return;
  }
  // the callback itself stays alive until a running call returns
  for (auto& entry : left.commands) entry->scope = nullptr;
  release_in_tcl(*state, left);
}

Tk* Scope::tk() const {
  auto s = state_.lock();
  return s && s->interp ? s->owner : nullptr;
}

std::string Scope::add_command(Callback fn, bool break_on_result) {
  auto state = state_.lock();
  if (!state || !state->interp) return {};
  if (!state->on_ui_thread()) {
    std::fprintf(stderr, "kelvora: refused: a callback registered from a thread other than the UI thread\n");
    return {};
  }
  auto entry = std::make_shared<detail::Entry>();
  entry->fn = std::move(fn);
  entry->state = state;
  entry->scope = this;
  entry->break_on_result = break_on_result;
  entry->name = "::kelvora_cb" + std::to_string(++state->next_id);
  entry->token = Tcl_CreateObjCommand(state->interp, entry->name.c_str(), command_proc, new Holder(entry), delete_proc);
  commands_[entry->name] = entry;
  return entry->name;
}

void Scope::forget(const std::string& name) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return;
  auto entry = it->second;
  commands_.erase(it);
  auto state = state_.lock();
  if (state && !state->on_ui_thread()) {
    std::lock_guard lock(state->handover_mu);
    entry->scope = nullptr;
    entry->dead = true;
    state->handed_over.commands.push_back(entry);
    state->has_handed_over.store(true, std::memory_order_release);
    return;
  }
  entry->scope = nullptr;
  if (state && state->interp) Tcl_DeleteCommandFromToken(state->interp, entry->token);
}

std::string Scope::schedule(const char* kind, int ms, std::function<void()> fn) {
  auto state = state_.lock();
  if (!state || !state->interp) return {};
  std::string name = add_command(
      [f = std::move(fn)](const Args&) {
        f();
        return std::string();
      },
      false);
  Tk* tk = state->owner;
  Result<std::string> r = kind[0] == 'i' ? tk->call({"after", "idle", name}) : tk->call({"after", ms, name});
  if (!r) {
    forget(name);
    return {};
  }
  commands_[name]->timer_id = r.value();
  timers_[r.value()] = name;
  return r.value();
}

std::string Scope::after(int ms, std::function<void()> fn) { return schedule("after", ms < 0 ? 0 : ms, std::move(fn)); }

std::string Scope::after_idle(std::function<void()> fn) { return schedule("idle", 0, std::move(fn)); }

bool Scope::after_cancel(const std::string& id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  std::string name = it->second;
  timers_.erase(it);
  if (Tk* tk = this->tk()) tk->call({"after", "cancel", id});
  forget(name);
  return true;
}

bool Scope::timer_pending(const std::string& id) const { return timers_.count(id) != 0; }

void Scope::timer_done(const std::string& id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  std::string name = it->second;
  timers_.erase(it);
  forget(name);
}

Status Scope::bind_command(const std::string& tag, const std::string& sequence, const std::string& cmd,
                           const std::vector<std::string>& fields, bool add) {
  Tk* tk = this->tk();
  if (!tk || cmd.empty()) return Status::failure("no interpreter");
  for (const auto& f : fields)
    if (f.size() != 2 || f[0] != '%') {
      forget(cmd);
      return Status::failure("not a % field: " + f);
    }
  // The script is a proper list of our command name and fixed % codes; Tk
  // substitutes each code with list quoting, so event values stay data.
  std::vector<std::string> script{cmd};
  script.insert(script.end(), fields.begin(), fields.end());
  Word w = Word::list(script);
  std::string text = obj_text(w.obj());
  auto r = add ? tk->call({"bind", tag, sequence, "+" + text}) : tk->call({"bind", tag, sequence, text});
  if (!r) {
    forget(cmd);
    return Status::failure(r.error());
  }
  release_replaced_bindings(*tk, tag, sequence);
  bindings_.push_back({tag, sequence, text, cmd});
  return Status::success();
}

void Scope::release_replaced_bindings(Tk& tk, const std::string& tag, const std::string& sequence) {
  // Our earlier lines for this event that its script no longer holds (this
  // bind or another one replaced them) can never run again: their commands go.
  auto current = tk.call({"bind", tag, sequence});
  std::vector<std::string> lines;
  if (current) {
    std::istringstream in(current.value());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  for (auto it = bindings_.begin(); it != bindings_.end();) {
    const bool replaced = it->tag == tag && it->sequence == sequence &&
                          std::find(lines.begin(), lines.end(), it->script) == lines.end();
    if (!replaced) {
      ++it;
      continue;
    }
    const std::string command = it->command;
    it = bindings_.erase(it);
    forget(command);
  }
}

}  // namespace kelvora::ui::tk
