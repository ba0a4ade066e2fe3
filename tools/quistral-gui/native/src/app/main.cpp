#include "app/standard_descriptors.hpp"
#include "app/start_application.hpp"

int main() {
  // Before anything opens a descriptor: one of 0-2 left closed would be taken by it.
  quistral::app::ensure_standard_descriptors();
  return quistral::app::start_application();
}
