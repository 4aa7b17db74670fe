// One call of the page's invoke bridge as the shell delivers it to the
// dispatcher: the command name, the page's argument object and the reply
// channel, which is used exactly once and may be used from any thread.
#pragma once

#include <functional>
#include <string>

#include "core/json/value.hpp"

namespace quorin::shell {

struct InvokeAnswer {
  bool ok = false;
  std::string text;  // ok: the answer's JSON text; otherwise the failure text

  static InvokeAnswer value(std::string json) { return {true, std::move(json)}; }
  static InvokeAnswer failure(std::string message) { return {false, std::move(message)}; }
};

using ReplyFn = std::function<void(InvokeAnswer)>;

struct InvokeMessage {
  std::string command;
  json::Value args;  // an object (members sorted by key)
  ReplyFn reply;
};

}  // namespace quorin::shell
