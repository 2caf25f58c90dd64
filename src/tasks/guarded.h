// Runs one piece of work and logs what escapes it.
#pragma once

#include <exception>
#include <functional>

#include "main/log.h"

namespace tasks::detail {

inline void RunGuarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        logging::Linef("task failed: %v", error.what());
    } catch (...) {
        logging::Line("task failed");
    }
}

}  // namespace tasks::detail
