#pragma once
#include <string>
#include <vector>

namespace tarn::backend {

// Runs the service until SIGTERM/SIGINT or until the owner process is gone; the exit status.
int backend_main(const std::vector<std::string>& args);

}  // namespace tarn::backend
