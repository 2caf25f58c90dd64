#include "tasks/tasks.h"

#include <exception>
#include <thread>

#include "main/log.h"

namespace tasks {

void Start(std::function<void()> work) {
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            logging::Linef("task failed: %v", error.what());
        } catch (...) {
            logging::Line("task failed");
        }
    }).detach();
}

}  // namespace tasks
