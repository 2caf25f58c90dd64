// The error reply that every module sends: {"command":"error","message":...},
// broadcast forced to all pages. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace notice {

struct ErrorReply {
    std::string command = "error";
    std::string message;
};
constexpr auto jsonFields(const ErrorReply*) {
    return std::tuple{json::field("command", &ErrorReply::command),
                      json::field("message", &ErrorReply::message)};
}

void SendError(std::string_view text);

}  // namespace notice
