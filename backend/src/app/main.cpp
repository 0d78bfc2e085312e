#include <string>
#include <vector>

#include "app/backend_main.hpp"

int main(int argc, char** argv) {
  return tarn::backend::backend_main(std::vector<std::string>(argv + 1, argv + argc));
}
