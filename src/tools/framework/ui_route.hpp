#pragma once
// The way back from a tool's worker to the tool's UI thread, without the
// worker ever holding the tool.
//
// A worker that locked a weak reference to its module could end up holding
// the last one, and the module would then be destroyed on the worker, off the
// UI thread. A route instead holds a plain pointer under a lock, which the
// module clears (close) when it is destroyed: a post either reaches a
// standing module's ui_after, which drops the call once the module is
// destroyed, or nothing at all.
//
//   route_ = tools::UiRoute::open(*this);              // UI thread
//   ... on a worker:  route->post([..] { ... });         // any thread
//   ... in release_tool_resources:  route_->close();    // UI thread
//
// post and close are thread-safe; close waits for a post under way.
#include <functional>
#include <memory>
#include <mutex>

namespace kelvora::tools {

class BaseAlgorithmModule;

class UiRoute {
 public:
  static std::shared_ptr<UiRoute> open(BaseAlgorithmModule& module);
  // Runs fn on the module's UI thread after `ms`; false when the route is
  // closed or the module refuses it (the call then never runs).
  bool post(std::function<void()> fn, int ms = 0);
  void close();
  bool closed() const;

 private:
  explicit UiRoute(BaseAlgorithmModule* module) : module_(module) {}
  mutable std::mutex mu_;
  BaseAlgorithmModule* module_;
};

}  // namespace kelvora::tools
