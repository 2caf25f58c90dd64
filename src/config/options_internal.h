// Parts of the settings shared between the files of the config module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace config::detail {

// The gateway address that `text` names: the lower-case scheme, "://" and the
// host with its port as written; none for text that is not an absolute URL
// with a host.
std::optional<std::string> GatewayAddressOf(std::string_view text);

// Queues an autostart change; a task of its own applies the queued changes
// one after another, in the order they were made.
void ApplyAutostartLater(bool on);

}  // namespace config::detail
